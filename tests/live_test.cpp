// The live stream against a client downloading as aMule and eMule do: a
// reader that waits at a gap gets the real bytes once they come; a range
// that does not come is left out, passed over or filled after the wait
// limit; a download at rest is never waited for; the reader's place holds
// across rewrites of the part.met; the stream ends when the download is
// complete, moved away or removed; a stop ends a wait at once. Every case
// runs in every gap mode, both client layouts, and both ways a watcher
// learns of a change: told by the system, or by its own look when the poll
// interval has passed. Time is a clock the test moves: a wait ends when the
// test says its limit has passed, never by chance of timing.
#include "client_simulation.h"
#include "fake_clock.h"
#include "live.h"
#include "outlook.h"
#include "mode_and_client.h"
#include "module_fixture.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Layout = ClientSimulation::Layout;

constexpr size_t chunk = 4096;
constexpr size_t chunks = 12;
constexpr auto poll = 20ms;

using LiveCase = std::tuple<ModeAndClient, bool>; // and whether the system tells of changes

std::string live_case_name(const ::testing::TestParamInfo<LiveCase> &info)
{
    return mode_and_client_name(::testing::TestParamInfo<ModeAndClient>(std::get<0>(info.param), info.index)) +
           (std::get<1>(info.param) ? "_told" : "_looked");
}

class LiveStreams : public ModuleFixture, public ::testing::WithParamInterface<LiveCase> {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        watch_with(poll);
        if (told() && !watchers->notified())
            GTEST_SKIP() << "the system tells of no change here";
    }

    dl::GapMode mode() const { return std::get<0>(GetParam()).mode; }
    Layout layout() const { return std::get<0>(GetParam()).layout; }
    bool told() const { return std::get<1>(GetParam()); }

    void watch_with(std::chrono::milliseconds interval)
    {
        dl::WatchOptions options;
        options.clock = clock;
        options.notifications = told();
        options.poll = interval;
        watchers = dl::Watchers::make(options);
    }

    // The client's download of the pattern, in chunks, started with the
    // chunks that hold these offsets.
    ClientSimulation &client(const std::vector<uint64_t> &received, unsigned seed = 1,
                             ClientSimulation::Options options = {})
    {
        client_ = std::make_unique<ClientSimulation>(dir.path(), "001", pattern(0, chunk * chunks), layout(), chunk,
                                                     seed, "film.bin", std::move(options));
        client_->start(received);
        return *client_;
    }

    std::unique_ptr<dl::LiveStream> open(std::chrono::milliseconds wait, const std::string &path = "")
    {
        dl::LiveOptions live;
        live.wait = wait;
        live.watchers = watchers;
        dl::Result<std::unique_ptr<dl::LiveStream>> stream =
            dl::LiveStream::open(module, path.empty() ? client_->met_path() : path, dl::OpenOptions::in_mode(mode()), live);
        EXPECT_TRUE(stream) << stream.reason();
        return stream ? std::move(*stream) : nullptr;
    }

    // After the client wrote: what lets the watcher see it. The system
    // tells it at once; else the look that comes when the poll interval has
    // passed.
    void seen()
    {
        if (!told())
            clock->advance(poll);
    }

    // Reads until the stream ends (or at most limit bytes).
    static Bytes read_all(dl::LiveStream &stream, size_t limit = SIZE_MAX, int32_t block = 1000)
    {
        Bytes all, buffer(static_cast<size_t>(block));
        while (all.size() < limit) {
            const auto want = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), limit - all.size()));
            const int32_t got = stream.read(buffer.data(), want);
            EXPECT_GE(got, 0);
            if (got <= 0)
                break;
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        }
        return all;
    }

    // What the mode delivers of the whole file when the chunks not in
    // arrived are never received: left out, or zeros at their offsets.
    Bytes without(const std::vector<size_t> &lost) const
    {
        const Bytes whole = pattern(0, chunk * chunks);
        Bytes expected;
        for (size_t c = 0; c < chunks; ++c) {
            const bool gone = std::find(lost.begin(), lost.end(), c) != lost.end();
            if (!gone)
                expected.insert(expected.end(), whole.begin() + c * chunk, whole.begin() + (c + 1) * chunk);
            else if (dl::row_of(mode()).keeps_offsets)
                expected.insert(expected.end(), chunk, 0);
        }
        return expected;
    }

    // Waits (by the real clock, which the stream does not count) until the
    // one live stream's place says so.
    bool until(const std::function<bool(const dl::Playhead &)> &condition) const
    {
        return wait_until(
            [&] {
                const std::vector<dl::Playhead> heads = watchers->playheads();
                return !heads.empty() && condition(heads.front());
            },
            20s);
    }
    bool until_waiting() const
    {
        return until([](const dl::Playhead &head) { return head.waiting; });
    }
    // Moves the clock on, a poll interval at a time, until the condition holds.
    bool until_ticking(const std::function<bool()> &condition) const
    {
        return wait_until(
            [&] {
                if (condition())
                    return true;
                clock->advance(poll);
                return false;
            },
            20s);
    }

    static std::vector<uint64_t> all_but(std::initializer_list<size_t> lost) { return all_chunks_but(chunk, chunks, lost); }
    // A client's folder and its Temp folder in it; its Incoming folder
    // comes beside Temp when the client moves a finished file there.
    struct ClientFolder {
        TempDir dir;
        std::string temp = dir.file("Temp");
        ClientFolder() { fs::create_directories(temp); }
    };
    // Reads as a server's connection does, never sleeping in the stream:
    // to its end, waiting for the watcher where it would wait; or, when
    // told not to wait, until it would (LiveStream::waits). The last result.
    static int32_t read_without_sleeping(dl::LiveStream &stream, Bytes &all, bool wait)
    {
        Bytes buffer(1000);
        for (;;) {
            dl::LiveStream::Pending pending;
            const int32_t got = stream.read_now(buffer.data(), static_cast<int32_t>(buffer.size()), &pending);
            if (got == dl::LiveStream::waits && wait) {
                stream.watcher().wait_newer(pending.seen, pending.until, {});
                continue;
            }
            if (got <= 0)
                return got;
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        }
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<dl::Watchers> watchers;
    std::unique_ptr<ClientSimulation> client_;
};

TEST_P(LiveStreams, AReaderWaitingAtAGapGetsItsBytesWhenTheyCome)
{
    ClientSimulation &c = client(all_but({3, 7}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::thread arrivals([&] {
        for (size_t missing : {3, 7}) {
            const auto place = static_cast<int64_t>(missing * chunk);
            if (until([place](const dl::Playhead &head) { return head.waiting && head.position == place; })) {
                c.receive(missing);
                seen();
            }
        }
    });
    const Bytes all = read_all(*stream);
    arrivals.join();
    EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
    EXPECT_EQ(stream->waits_begun(), 2);
    EXPECT_EQ(stream->waits_rewarded(), 2);
    EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
}

TEST_P(LiveStreams, ARangeThatDoesNotComeIsHandledAsTheModeSaysAfterTheLimit)
{
    client(all_but({2, 9}));
    auto stream = open(300ms);
    ASSERT_TRUE(stream);
    std::thread limit([&] {
        if (until_waiting())
            clock->advance(300ms);
    });
    const Bytes all = read_all(*stream);
    limit.join();
    EXPECT_TRUE(all == without({2, 9})) << all.size() << " bytes";
    // Active at the first gap (written just now); by the time the wait there
    // gave up, quiet for as long as the limit: the second is not waited for.
    EXPECT_EQ(stream->waits_begun(), 1);
    EXPECT_EQ(stream->waits_rewarded(), 0);
}

TEST_P(LiveStreams, ADownloadAtRestIsServedAtOnce)
{
    ClientSimulation &c = client(all_but({4}));
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const std::string &file : {c.met_path(), c.part_path()})
        fs::last_write_time(file, long_ago);
    if (fs::exists(c.met_path() + ".bak"))
        fs::last_write_time(c.met_path() + ".bak", long_ago);
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    const Bytes all = read_all(*stream);
    EXPECT_TRUE(all == without({4}));
    EXPECT_EQ(stream->waits_begun(), 0);
}

TEST_P(LiveStreams, AFollowingReaderLosesNoByteAtAGapsStartAcrossARewrite)
{
    // No waiting, and a look at the files at every read: the place alone
    // must hold, in remove mode too, where the gap's bytes come in before
    // the offsets the reader has passed.
    watch_with(0ms);
    ClientSimulation &c = client(all_but({5, 6}));
    auto stream = open(0ms);
    ASSERT_TRUE(stream);
    const Bytes head = read_all(*stream, 5 * chunk);
    ASSERT_EQ(head.size(), 5 * chunk);
    c.receive(6);
    c.receive(5);
    const Bytes rest = read_all(*stream);
    Bytes all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
}

TEST_P(LiveStreams, AReaderAheadOfTheDownloadGetsTheFinishedFile)
{
    const ClientSimulation::Finish finishes[] = {ClientSimulation::Finish::keep, ClientSimulation::Finish::move_away};
    for (const auto finish : finishes) {
        SCOPED_TRACE(finish == ClientSimulation::Finish::keep ? "kept" : "moved away");
        TempDir here;
        ClientSimulation c(here.path(), "001", pattern(0, chunk * chunks), layout(), chunk, 7, "film.bin");
        c.start({0, (chunks - 1) * chunk});
        client_.reset();
        auto stream = open(60s, c.met_path());
        ASSERT_TRUE(stream);
        std::thread client_thread([&] {
            // A chunk each time the reader has to wait.
            while (!c.complete()) {
                until_waiting();
                c.step();
                seen();
            }
            // The finished file stays while the client hashes it, longer
            // than the reader takes to see its last part.met.
            until([](const dl::Playhead &head) { return head.gaps == 0; });
            c.finish(finish);
        });
        const Bytes all = read_all(*stream, SIZE_MAX, 777);
        client_thread.join();
        EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
        EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
    }
}

TEST_P(LiveStreams, AFinishedDownloadTheClientMovedAwayIsReadToItsEndWhereItWent)
{
    for (const ClientEnd &k : ends_in_incoming) {
        SCOPED_TRACE(k.what);
        const ClientFolder client_dir;
        const std::string &temp = client_dir.temp;
        ClientSimulation c(temp, "001", pattern(0, chunk * chunks), layout(), chunk, 5, "film.bin");
        c.start(all_but({4, 8}));
        client_.reset();
        auto stream = open(60s, c.met_path());
        ASSERT_TRUE(stream);
        std::atomic<bool> read{false};
        std::thread client_thread([&] {
            if (!until_waiting())
                return;
            c.finish(k.finish); // the blocks still to come, then the end
            // Gone at two looks, then found where it went.
            until_ticking([&read] { return read.load(); });
        });
        const Bytes all = read_all(*stream);
        read = true;
        client_thread.join();
        EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
        EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
        EXPECT_EQ(fs::path(c.finished_path()).parent_path(), fs::path(client_dir.dir.file("Incoming")));
        // A reader that comes back finds it too, once the watcher has seen
        // the files go (the stream may have read every byte from its open
        // part file before).
        EXPECT_TRUE(until_ticking(
            [&] { return stream->watcher().current()->end == dl::Snapshot::End::moved; }));
        dl::LiveOptions live;
        live.watchers = watchers;
        dl::Result<std::unique_ptr<dl::LiveStream>> again =
            dl::LiveStream::open(module, c.met_path(), dl::OpenOptions::in_mode(mode()), live);
        ASSERT_TRUE(again) << again.reason();
        EXPECT_TRUE(read_all(**again) == pattern(0, chunk * chunks));
    }
}

TEST_P(LiveStreams, ANewDownloadUnderTheNumberAFinishedOneFreedIsReadAsItselfAtOnce)
{
    // aMule numbers the next link with the number a finished download
    // freed: 001 again, with nothing received yet.
    const ClientFolder client_dir;
    const std::string &temp = client_dir.temp;
    ClientSimulation old(temp, "001", pattern(0, chunk * chunks), layout(), chunk, 5, "Lecture 06.mp4");
    old.start(all_but({4}));
    client_.reset();
    {
        auto stream = open(60s, old.met_path());
        ASSERT_TRUE(stream);
        old.finish(ClientSimulation::Finish::move_to_incoming);
        ASSERT_TRUE(until_ticking([&] { return stream->watcher().current()->end == dl::Snapshot::End::moved; }));
        ASSERT_TRUE(watchers->finished(old.met_path()));
    }
    const Bytes fresh = pattern(977, chunk * (chunks - 4)); // other bytes, another size
    ClientSimulation next(temp, "001", fresh, layout(), chunk, 6, "Lecture 07.webm");
    next.start({});
    auto stream = open(60s, next.met_path());
    ASSERT_TRUE(stream);
    EXPECT_FALSE(watchers->finished(next.met_path())); // forgotten at the sight of the new part.met
    std::thread arrivals([&] {
        while (!next.complete()) {
            if (!until_waiting())
                return; // the reader went on without the bytes
            next.step();
            seen();
        }
    });
    const Bytes all = read_all(*stream);
    arrivals.join();
    EXPECT_TRUE(all == fresh) << all.size() << " bytes";
    // And when it finishes in turn, what is remembered is it, not the first.
    next.finish(ClientSimulation::Finish::move_to_incoming);
    ASSERT_TRUE(until_ticking([&] { return stream->watcher().current()->end == dl::Snapshot::End::moved; }));
    const std::shared_ptr<const dl::Reading> kept = watchers->finished(next.met_path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->read().download.name, "Lecture 07.webm");
    auto again = open(60s, next.met_path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(read_all(*again) == fresh);
}

TEST_P(LiveStreams, AFollowFromTheStartOfAManyPartDownloadGetsEveryPartInTheClientsOrder)
{
    // Six ED2K parts from nothing, in order (a size of whole parts) and in
    // aMule's order with one source (the shorter last part first, then from
    // the first on); the reader asks for its start as a pipe's follow does,
    // and catches up with what arrives a second at a time. A run from
    // the start stays one once it is a quarter in, whatever its start had
    // not received when it began.
    constexpr uint64_t part = ClientSimulation::ed2k_part_size;
    for (const uint64_t size : {6 * part, 6 * part - 300000}) {
        SCOPED_TRACE(size);
        TempDir here;
        ClientSimulation::Options options;
        options.order = ClientSimulation::Order::amule;
        const Bytes whole = pattern(0, static_cast<int64_t>(size));
        ClientSimulation c(here.path(), "001", whole, layout(), 2 << 20, 7, "film.bin", options);
        c.start({});
        client_.reset();
        auto stream = open(30s, c.met_path());
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->seek(0));
        std::thread client_thread([&] {
            while (!c.complete()) {
                if (!until_waiting())
                    return; // the reader went on without the bytes
                clock->advance(1s); // under the grace: only a look far ahead gives up here
                c.step();
                seen();
            }
        });
        const Bytes all = read_all(*stream, SIZE_MAX, 256 * 1024);
        client_thread.join();
        EXPECT_EQ(all.size(), whole.size());
        EXPECT_TRUE(all == whole);
        EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
    }
}

// As a server's connection reads: without sleeping, the stream put down
// while it waits, then read on by the next snapshot.
TEST_P(LiveStreams, AReaderWaitingWithoutSleepingWhenTheDownloadCompletesAndMovesAtOnceGetsItWhole)
{
    const Bytes whole = pattern(0, chunk * chunks);
    constexpr size_t half = chunk * chunks / 2;
    for (const ClientEnd &k : ends_in_incoming) {
        SCOPED_TRACE(k.what);
        const ClientFolder client_dir;
        const std::string &temp = client_dir.temp;
        // Started empty; then the first half, and the second with the end.
        ClientSimulation c(temp, "001", whole, layout(), half, 3, "film.bin");
        c.start({});
        client_.reset();
        auto stream = open(60s, c.met_path());
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->seek(0));
        std::atomic<bool> read{false};
        std::thread client_thread([&] {
            auto waiting_at = [&](int64_t place) {
                return until([place](const dl::Playhead &head) { return head.waiting && head.position == place; });
            };
            if (!waiting_at(0))
                return;
            c.receive(0);
            seen();
            if (!waiting_at(static_cast<int64_t>(half)))
                return;
            c.finish(k.finish);
            until_ticking([&read] { return read.load(); });
        });
        Bytes all;
        EXPECT_EQ(read_without_sleeping(*stream, all, true), 0);
        read = true;
        client_thread.join();
        EXPECT_TRUE(all == whole) << all.size() << " bytes of " << whole.size();
        EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
    }
}

// The same when the stream takes the part.met that lists no gap and the
// files have gone before it opens them again: it waits for the watcher to
// say where they went.
TEST_P(LiveStreams, AStreamPutDownWhileItWaitedThatOpensTooLateReadsOnWhereTheFinishedFileWent)
{
    const Bytes whole = pattern(0, chunk * chunks);
    constexpr size_t half = chunk * chunks / 2;
    for (const ClientEnd &k : ends_in_incoming) {
        SCOPED_TRACE(k.what);
        const ClientFolder client_dir;
        const std::string &temp = client_dir.temp;
        ClientSimulation c(temp, "001", whole, layout(), half, 3, "film.bin");
        c.start({0});
        client_.reset();
        auto stream = open(60s, c.met_path());
        ASSERT_TRUE(stream);
        Bytes all;
        auto read_on = [&] { return read_without_sleeping(*stream, all, false); };
        ASSERT_EQ(read_on(), dl::LiveStream::waits);
        ASSERT_EQ(all.size(), half);
        c.receive(1);
        ASSERT_TRUE(until_ticking([&] {
            const std::shared_ptr<const dl::Snapshot> now = stream->watcher().current();
            return now->reading && now->gaps().empty();
        }));
        c.finish(k.finish);
        // No look since the one that read the table without a gap.
        for (int looks = 0; looks < 10; ++looks) {
            if (read_on() != dl::LiveStream::waits)
                break;
            clock->advance(poll);
        }
        EXPECT_TRUE(all == whole) << all.size() << " bytes of " << whole.size();
        EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
    }
}

TEST_P(LiveStreams, ADownloadRemovedUnfinishedEndsTheStream)
{
    ClientSimulation &c = client(all_but({3}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::atomic<bool> ended{false};
    std::thread remover([&] {
        if (!until_waiting())
            return;
        c.remove();
        // Gone at two looks a poll interval apart: a part.met renamed into
        // place is missing for a moment.
        until_ticking([&ended] { return ended.load(); });
    });
    const Bytes all = read_all(*stream);
    ended = true;
    remover.join();
    EXPECT_TRUE(all == pattern(0, 3 * chunk)) << all.size() << " bytes";
    EXPECT_EQ(stream->end(), dl::LiveEnd::removed);
}

TEST_P(LiveStreams, ADownloadWithNothingReceivedWaitsForItsFirstBytes)
{
    ClientSimulation &c = client({});
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    // As a reader from the start asks: the start is where the first bytes
    // will be, not past the gap over the whole file.
    ASSERT_TRUE(stream->seek(0));
    std::thread arrivals([&] {
        while (!c.complete()) {
            if (!until_waiting())
                break; // the reader went on without the bytes
            c.step();
            seen();
        }
    });
    const Bytes all = read_all(*stream);
    arrivals.join();
    EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
}

TEST_P(LiveStreams, TheStartIsWaitedForWhileTheDownloadReceivesElsewhereLongerThanTheLimit)
{
    // As aMule with one source: the last part first, the start a while later.
    ClientSimulation &c = client({});
    auto stream = open(10s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->seek(0));
    std::thread arrivals([&] {
        for (size_t k = chunks; k-- > 0;) {
            if (!until_waiting())
                return; // the reader went on without the start
            c.receive(k);
            seen();
            // Read: told at once, or at the look a poll later (the clock
            // moved a poll at a time, and only while nothing has come).
            const uint64_t start = c.block(k).first;
            auto shown = [&] {
                const std::shared_ptr<const dl::Snapshot> now = stream->watcher().current(1h);
                return now->reading && now->reading->gaps().holding(start) == now->reading->gaps().end();
            };
            for (int polls = 0; !wait_until(shown, 100ms); ++polls) {
                if (polls == 100)
                    return;
                clock->advance(poll);
            }
            clock->advance(2s); // 12 blocks in 24 s, each well within 10 s of the one before
        }
    });
    const Bytes all = read_all(*stream);
    arrivals.join();
    EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
    EXPECT_EQ(stream->waits_rewarded(), stream->waits_begun());
}

TEST_P(LiveStreams, OneReadWaitsAtMostItsLimitInAllWhateverTheGapsItMeets)
{
    if (dl::row_of(mode()).keeps_offsets)
        GTEST_SKIP() << "a read of this mode ends with the fill of the first gap it meets";
    // A gap, then bytes the part.met says are there but the part file does
    // not hold yet: two missing ranges with nothing to deliver between.
    ClientSimulation &c = client(all_but({2}));
    fs::resize_file(c.part_path(), 3 * chunk);
    auto stream = open(300ms);
    ASSERT_TRUE(stream);
    Bytes buffer(chunk * chunks);
    ASSERT_EQ(stream->read(buffer.data(), static_cast<int32_t>(2 * chunk)), static_cast<int32_t>(2 * chunk));
    std::atomic<bool> returned{false};
    std::thread limit([&] {
        if (!until_waiting())
            return;
        // The client still at work when the limit passes: its part.met
        // written anew, as it is.
        clock->advance(200ms);
        const uint64_t reads = stream->watcher().reads();
        const Bytes met = read_file(c.met_path());
        std::ofstream(c.met_path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(met.data()), static_cast<std::streamsize>(met.size()));
        seen();
        wait_until([&] { return stream->watcher().reads() > reads; });
        clock->advance(100ms);
        if (!wait_until([&] { return returned.load(); }, 5s))
            clock->advance(1h); // a second wait: let it end, and the test fail
    });
    // Passed over, both, after one limit: the read that met them ends.
    EXPECT_EQ(stream->read(buffer.data(), static_cast<int32_t>(chunk)), 0);
    returned = true;
    limit.join();
    EXPECT_EQ(stream->waits_begun(), 1);
}

TEST_P(LiveStreams, APartFileCutShortOrGoneUnderAReaderIsSaid)
{
    ClientSimulation &c = client(all_but({6}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::vector<std::string> notes;
    std::mutex mutex;
    stream->on_note([&](const std::string &note) {
        std::lock_guard lock(mutex);
        notes.push_back(note);
    });
    dl::StopSource done;
    stream->set_stop({done.get_token(), nullptr});
    std::thread client_thread([&] {
        if (!until_waiting())
            return;
        fs::resize_file(c.part_path(), 2 * chunk);
        until_ticking([&] {
            std::lock_guard lock(mutex);
            return !notes.empty();
        });
#ifndef _WIN32 // a file open in a program is not removed there
        fs::remove(c.part_path());
        until_ticking([&] {
            std::lock_guard lock(mutex);
            return notes.size() >= 2;
        });
#endif
        done.request_stop();
    });
    Bytes buffer(chunk * chunks);
    while (stream->read(buffer.data(), static_cast<int32_t>(buffer.size())) > 0) {
    }
    client_thread.join();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0], "its part file was cut short to 8192 bytes: " + c.part_path());
#ifndef _WIN32
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1], "its part file is gone: " + c.part_path());
#endif
}

TEST_P(LiveStreams, APartMetAheadOfItsPartFileServesNoByteUntilTheFileHoldsIt)
{
    using PartFile = ClientSimulation::PartFile;
    for (const PartFile part_file : {PartFile::sparse, PartFile::preallocated}) {
        SCOPED_TRACE(part_file == PartFile::sparse ? "sparse" : "preallocated");
        TempDir here;
        ClientSimulation::Options options;
        options.part_file = part_file;
        ClientSimulation c(here.path(), "001", pattern(0, chunk * chunks), layout(), chunk, 3, "film.bin", options);
        c.start(all_but({5, 9}));
        client_.reset();
        auto stream = open(60s, c.met_path());
        ASSERT_TRUE(stream);
        std::thread client_thread([&] {
            if (!until_waiting())
                return;
            // The client's buffer takes the block: its part.met says it is
            // there, its part file does not hold it yet.
            const uint64_t reads = stream->watcher().reads();
            ASSERT_TRUE(c.claim_block(5));
            seen();
            until_ticking([&] { return stream->watcher().reads() > reads; });
            EXPECT_TRUE(until_waiting());
            c.flush();
            seen();
            until([](const dl::Playhead &head) { return head.waiting && head.position == 9 * chunk; });
            c.receive(9);
            seen();
        });
        const Bytes all = read_all(*stream);
        client_thread.join();
        EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
        EXPECT_EQ(stream->waits_rewarded(), 2);
    }
}

TEST_P(LiveStreams, ADownloadAtRestWithNothingReceivedSaysSoAtOnce)
{
    ClientSimulation &c = client({});
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const std::string &file : {c.met_path(), c.part_path(), c.met_path() + ".bak"}) {
        if (fs::exists(file))
            fs::last_write_time(file, long_ago);
    }
    dl::LiveOptions live;
    live.watchers = watchers;
    const dl::Result<std::unique_ptr<dl::LiveStream>> stream =
        dl::LiveStream::open(module, c.met_path(), dl::OpenOptions::in_mode(mode()), live);
    ASSERT_FALSE(stream);
    EXPECT_THAT(stream.reason(), ::testing::StartsWith("nothing has been received yet"));
}

TEST_P(LiveStreams, APartMetCaughtCutIsReadAgainNotTakenAsTheEnd)
{
    ClientSimulation &c = client(all_but({8}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::thread arrivals([&] {
        if (!until_waiting())
            return;
        // A cut copy (and no .bak to stand in) while the reader waits.
        const Bytes whole = read_file(c.met_path());
        fs::remove(c.met_path() + ".bak");
        std::ofstream(c.met_path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(whole.data()), static_cast<std::streamsize>(whole.size() / 2));
        // The watcher has looked at the cut part.met twice, and the stream
        // still waits.
        const uint64_t reads = stream->watcher().reads();
        until_ticking([&] { return stream->watcher().reads() >= reads + 2; });
        until_waiting();
        c.receive(8);
        seen();
    });
    const Bytes all = read_all(*stream);
    arrivals.join();
    EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
    EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
}

TEST_P(LiveStreams, AStopEndsAWaitAtOnceAndAnAskedStopWhenAsked)
{
    client(all_but({4}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    Bytes buffer(2 * chunk);
    // Told: the clock stands still, and the wait ends all the same.
    dl::StopSource stop;
    stream->set_stop({stop.get_token(), nullptr});
    ASSERT_TRUE(stream->seek(static_cast<int64_t>(3 * chunk)));
    std::thread stopper([&] {
        if (until_waiting())
            stop.request_stop();
    });
    EXPECT_EQ(stream->read(buffer.data(), static_cast<int32_t>(chunk)), static_cast<int32_t>(chunk));
    EXPECT_EQ(stream->read(buffer.data(), static_cast<int32_t>(chunk)), 0);
    stopper.join();
    EXPECT_EQ(stream->end(), dl::LiveEnd::none);
    // Asked: once the interval has passed, and not before.
    std::atomic<int> asked{0};
    std::atomic<bool> stop_now{false};
    stream->set_stop({{}, [&] {
                          ++asked;
                          return stop_now.load();
                      },
                      100ms});
    std::thread asker([&] {
        // The read asks once as it begins, then at the interval as it waits.
        if (!wait_until([&] { return asked.load() > 0; }, 20s) || !until_waiting())
            return;
        const int before = asked;
        clock->advance(99ms);
        EXPECT_EQ(asked, before);
        stop_now = true;
        until_ticking([&] { return asked > before; });
    });
    EXPECT_EQ(stream->read(buffer.data(), static_cast<int32_t>(chunk)), 0);
    asker.join();
}

TEST_P(LiveStreams, ReadersOfOneDownloadShareItsWatcherAndOneReadOfEachRewrite)
{
    // aMule 2.3.3's rewrite: the part.met removed, made anew, written a
    // little at a time and closed. Under wine a file removed while a reader
    // holds it keeps its name, and takes the one made anew under it with it
    // when the reader lets go: there, the rewrite in place of aMule before.
    ClientSimulation::Options anew;
#ifdef _WIN32
    anew.met_write = ClientSimulation::MetWrite::in_two_writes;
#else
    anew.met_write = ClientSimulation::MetWrite::anew;
#endif
    ClientSimulation &c = client(all_but({6}), 1, anew);
    constexpr int readers = 5;
    std::vector<std::unique_ptr<dl::LiveStream>> streams;
    for (int i = 0; i < readers; ++i) {
        streams.push_back(open(60s));
        ASSERT_TRUE(streams.back());
        ASSERT_TRUE(streams.back()->seek(static_cast<int64_t>(dl::row_of(mode()).keeps_offsets ? 6 * chunk : 0)));
    }
    for (const auto &stream : streams)
        EXPECT_EQ(&stream->watcher(), &streams.front()->watcher());
    std::vector<Bytes> got(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] { got[static_cast<size_t>(i)] = read_all(*streams[static_cast<size_t>(i)]); });
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<dl::Playhead> heads = watchers->playheads();
            return heads.size() == readers &&
                   std::all_of(heads.begin(), heads.end(), [](const dl::Playhead &head) { return head.waiting; });
        },
        20s));
    const uint64_t reads = streams.front()->watcher().reads();
    c.receive(6);
    seen();
    for (std::thread &thread : threads)
        thread.join();
    const Bytes whole = pattern(0, chunk * chunks);
    for (const Bytes &one : got) {
        const Bytes expected = dl::row_of(mode()).keeps_offsets ? Bytes(whole.begin() + 6 * chunk, whole.end()) : whole;
        EXPECT_TRUE(one == expected) << one.size() << " bytes";
    }
    EXPECT_EQ(streams.front()->watcher().reads() - reads, 1u);
    // The watcher goes with its last reader.
    std::weak_ptr<dl::Watcher> first = streams.front()->watcher().shared_from_this();
    streams.clear();
    EXPECT_TRUE(wait_until([&first] { return first.expired(); }));
    EXPECT_TRUE(watchers->playheads().empty());
}

// What a read waits for, by what the watcher saw arrive: a download of
// three ED2K parts, whose client works in one part while the reader stands
// in another. Looked for on a clock the test moves, in every gap mode.
class WaitingForWhatComes : public ModuleFixture, public ::testing::WithParamInterface<dl::GapMode> {
  protected:
    static constexpr size_t tenth = dl::ed2k_part_bytes / 10; // a block: ten to a part
    static constexpr size_t blocks = 30;

    void SetUp() override
    {
        ModuleFixture::SetUp();
        dl::WatchOptions options;
        options.clock = clock;
        options.notifications = false;
        options.poll = poll;
        watchers = dl::Watchers::make(options);
        begin(dir.path());
    }

    // The client's download in folder: part 0 and half of part 2 are
    // there; part 1 and the rest of part 2 are not.
    void begin(const std::string &folder)
    {
        fs::create_directories(folder);
        std::vector<uint64_t> received;
        for (size_t b : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 21, 22, 23, 24})
            received.push_back(b * tenth);
        client_ = std::make_unique<ClientSimulation>(folder, "001", pattern(0, tenth * blocks),
                                                     ClientSimulation::Layout::amule, tenth, 1, "film.bin");
        client_->start(received);
    }

    bool keeps_offsets() const { return dl::row_of(GetParam()).keeps_offsets; }

    std::unique_ptr<dl::LiveStream> open()
    {
        dl::LiveOptions live;
        live.wait = 30s;
        live.watchers = watchers;
        live.on_wait = [this](const dl::WaitEvent &event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
        auto stream = dl::LiveStream::open(module, client_->met_path(), dl::OpenOptions::in_mode(GetParam()), live);
        EXPECT_TRUE(stream) << stream.reason();
        return stream ? std::move(*stream) : nullptr;
    }

    // The client receives block b, and the watcher has read it (a part.met
    // caught in the middle of its rewrite is read at the next look).
    void arrives(dl::LiveStream &stream, size_t b)
    {
        client_->receive(b);
        const auto place = static_cast<uint64_t>(b * tenth);
        auto shown = [&] {
            const std::shared_ptr<const dl::Snapshot> now = stream.watcher().current();
            return now->gaps().holding(place) == now->gaps().end();
        };
        // A poll interval on the clock at a time, and only while no look
        // has shown it: a reader's grace runs on the same clock.
        for (int polls = 0; polls < 50; ++polls) {
            clock->advance(poll);
            if (wait_until(shown, 1s))
                return;
        }
        FAIL() << "block " << b << " never shown";
    }

    // The watcher long enough at work to tell what is not fetched.
    void judged() { clock->advance(11s); }

    bool waiting_at(size_t b) const
    {
        return wait_until(
            [&] {
                for (const dl::Playhead &head : watchers->playheads())
                    if (head.waiting && head.position == static_cast<int64_t>(b * tenth))
                        return true;
                return false;
            },
            20s);
    }

    std::vector<dl::WaitEvent> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<dl::Watchers> watchers;
    std::unique_ptr<ClientSimulation> client_;
    mutable std::mutex mutex_;
    std::vector<dl::WaitEvent> events_;
};

TEST_P(WaitingForWhatComes, ARangeNothingFetchesIsLeftAfterAShortGraceWhileTheClientWorksElsewhere)
{
    auto stream = open();
    ASSERT_TRUE(stream);
    arrives(*stream, 25); // in part 2
    judged();
    Bytes buffer(tenth);
    for (size_t b = 0; b < 10; ++b)
        ASSERT_EQ(stream->read(buffer.data(), static_cast<int32_t>(tenth)), static_cast<int32_t>(tenth));
    std::atomic<bool> returned{false};
    std::thread grace([&] {
        if (!waiting_at(10))
            return;
        clock->advance(2s);
        if (!wait_until([&] { return returned.load(); }, 5s))
            clock->advance(1h); // still held: let it end, and the test fail
    });
    const int32_t got = stream->read(buffer.data(), static_cast<int32_t>(tenth));
    returned = true;
    grace.join();
    ASSERT_EQ(got, static_cast<int32_t>(tenth));
    // Part 1 left out or passed over (the bytes of part 2 next), or filled.
    EXPECT_TRUE(keeps_offsets() ? buffer != pattern(10 * tenth, 11 * tenth) : buffer == pattern(20 * tenth, 21 * tenth));
    const std::vector<dl::WaitEvent> told = events();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_FALSE(told[1].came);
    EXPECT_FALSE(told[1].coming);
    EXPECT_NEAR(told[1].seconds, 2.0, 0.1);
}

TEST_P(WaitingForWhatComes, ARangeBeingFetchedIsWaitedForPastTheLimitAsLongAsItsPartKeepsReceiving)
{
    auto stream = open();
    ASSERT_TRUE(stream);
    judged();
    Bytes buffer(tenth);
    for (size_t b = 0; b < 10; ++b)
        ASSERT_EQ(stream->read(buffer.data(), static_cast<int32_t>(tenth)), static_cast<int32_t>(tenth));
    std::thread client([&] {
        if (!waiting_at(10))
            return;
        // Its part receives a block every 20 s for a minute, twice the
        // limit, then the block the reader waits for.
        for (size_t b : {13, 11, 12}) {
            arrives(*stream, b);
            clock->advance(20s);
        }
        arrives(*stream, 10);
    });
    const int32_t got = stream->read(buffer.data(), static_cast<int32_t>(tenth));
    client.join();
    ASSERT_EQ(got, static_cast<int32_t>(tenth));
    std::string waits;
    for (const dl::WaitEvent &event : events())
        waits += std::string(event.begins ? " begins" : event.came ? " came" : event.coming ? " gave up, coming" : " gave up") + " at " +
                 std::to_string(event.position) + " after " + std::to_string(event.seconds) + " s;";
    const auto latest = stream->watcher().current(1h);
    for (const dl::Arrival &arrival : latest->arrivals)
        waits += " arrived " + std::to_string(arrival.ranges.empty() ? 0 : arrival.ranges[0].start / tenth) +
                 " at " + std::to_string(std::chrono::duration<double>(arrival.at.time_since_epoch()).count());
    waits += " now " + std::to_string(std::chrono::duration<double>(clock->now().time_since_epoch()).count());
    EXPECT_TRUE(buffer == pattern(10 * tenth, 11 * tenth)) << waits;
    EXPECT_EQ(stream->waits_rewarded(), 1);
}

TEST_P(WaitingForWhatComes, ARangeItsClientSaysItRequestsIsWaitedForThoughNothingArrivedInItsPart)
{
    auto stream = open();
    ASSERT_TRUE(stream);
    arrives(*stream, 25); // in part 2: by its arrivals part 1 is not being fetched
    judged();
    Bytes buffer(tenth);
    for (size_t b = 0; b < 10; ++b)
        ASSERT_EQ(stream->read(buffer.data(), static_cast<int32_t>(tenth)), static_cast<int32_t>(tenth));
    const std::string hash = stream->watcher().current()->reading->read().download.hash;
    ASSERT_EQ(hash.size(), 32u);
    // The client says, as its channel does every second, that it asks a
    // source for a block at the reader's place.
    auto says = [&](std::vector<dl::Gap> requested) {
        dl::ClientDownload download;
        download.client = "aMule";
        download.hash = hash;
        download.size = tenth * blocks;
        download.status = "downloading";
        download.requested = std::move(requested);
        watchers->client_said({download});
    };
    const dl::Gap block{10 * tenth, 10 * tenth + 184320};
    says({block});
    std::string outlook;
    std::thread client([&] {
        if (!waiting_at(10))
            return;
        for (const dl::Playhead &head : watchers->playheads())
            if (head.waiting)
                outlook = head.outlook;
        // Longer than the limit, and far past the grace, it says so again
        // and again; then the block arrives.
        for (int i = 0; i < 4; ++i) {
            clock->advance(10s);
            says({block});
        }
        arrives(*stream, 10);
    });
    const int32_t got = stream->read(buffer.data(), static_cast<int32_t>(tenth));
    client.join();
    ASSERT_EQ(got, static_cast<int32_t>(tenth));
    EXPECT_TRUE(buffer == pattern(10 * tenth, 11 * tenth));
    EXPECT_EQ(stream->waits_rewarded(), 1);
    EXPECT_EQ(outlook, "coming (part 1, requested now)");
    ASSERT_TRUE(stream->watcher().current()->client);
    EXPECT_EQ(stream->watcher().current()->client->requested, std::vector<dl::Gap>{block});
    // The client says nothing more: the snapshots carry no view.
    watchers->client_said({});
    EXPECT_FALSE(stream->watcher().current(1h)->client);
}

TEST_P(WaitingForWhatComes, ALookFarAheadOfEveryReaderIsFilledAtOnceUnlessItsRangeIsComing)
{
    if (!keeps_offsets())
        GTEST_SKIP() << "a stream of this mode is read from its start, in order";
    for (const bool coming : {false, true}) {
        SCOPED_TRACE(coming ? "the last part receiving" : "nothing fetching the last part");
        begin(dir.path() + (coming ? "/coming" : "/not"));
        auto player = open();
        ASSERT_TRUE(player);
        // Its part receiving fast enough to bring it within the limit, or nothing there.
        for (size_t b : coming ? std::vector<size_t>{25, 26, 27} : std::vector<size_t>{12})
            arrives(*player, b);
        judged();
        Bytes buffer(tenth);
        ASSERT_EQ(player->read(buffer.data(), static_cast<int32_t>(tenth)), static_cast<int32_t>(tenth));
        // The player's look at the file's end, from a second connection.
        auto probe = open();
        ASSERT_TRUE(probe);
        ASSERT_TRUE(probe->seek(static_cast<int64_t>(28 * tenth)));
        std::thread client([&] {
            if (coming && waiting_at(28))
                arrives(*probe, 28);
        });
        ASSERT_EQ(probe->read(buffer.data(), static_cast<int32_t>(tenth)), static_cast<int32_t>(tenth));
        client.join();
        EXPECT_EQ(probe->waits_begun(), coming ? 1 : 0);
        EXPECT_EQ(buffer == pattern(28 * tenth, 29 * tenth), coming);
        if (!coming) {
            // Its next look, a little before the last: still a look, not a place played.
            ASSERT_TRUE(probe->seek(static_cast<int64_t>(27 * tenth)));
            ASSERT_EQ(probe->read(buffer.data(), static_cast<int32_t>(tenth)), static_cast<int32_t>(tenth));
            EXPECT_EQ(probe->waits_begun(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, WaitingForWhatComes,
                         ::testing::Values(dl::GapMode::remove, dl::GapMode::skip, dl::GapMode::zero,
                                           dl::GapMode::auto_fill),
                         [](const ::testing::TestParamInfo<dl::GapMode> &info) {
                             return std::string(dl::name_of(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(EveryModeClientAndWayOfTelling, LiveStreams,
                         ::testing::Combine(::testing::ValuesIn(modes_and_clients()), ::testing::Bool()),
                         live_case_name);

} // namespace
} // namespace karvel_test
