// The live stream against a client downloading as aMule and eMule do: a
// reader that waits at a gap gets the real bytes once they come; a range
// that does not come is left out, passed over or filled after the wait
// limit; a download at rest is never waited for; the reader's place holds
// across rewrites of the part.met; the stream ends when the download is
// complete, moved away or removed. Every case runs in every gap mode and
// both client layouts.
#include "client_simulation.h"
#include "mode_and_client.h"
#include "live.h"
#include "module_fixture.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Layout = ClientSimulation::Layout;

constexpr size_t chunk = 4096;
constexpr size_t chunks = 12;


class LiveStreams : public ModuleFixture, public ::testing::WithParamInterface<ModeAndClient> {
  protected:
    // The client's download of the pattern, in chunks, started with the
    // chunks that hold these offsets.
    ClientSimulation &client(const std::vector<uint64_t> &received, unsigned seed = 1)
    {
        client_ = std::make_unique<ClientSimulation>(dir.path(), "001", pattern(0, chunk * chunks),
                                                     GetParam().layout, chunk, seed, "film.bin");
        client_->start(received);
        return *client_;
    }

    std::unique_ptr<dl::LiveStream> open(std::chrono::milliseconds wait, std::chrono::milliseconds poll = 20ms)
    {
        dl::LiveOptions live;
        live.wait = wait;
        live.poll = poll;
        std::string reason;
        auto stream = dl::LiveStream::open(module, client_->met_path(), dl::OpenOptions::in_mode(GetParam().mode),
                                           live, &reason);
        EXPECT_TRUE(stream) << reason;
        return stream;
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
            else if (dl::row_of(GetParam().mode).keeps_offsets)
                expected.insert(expected.end(), chunk, 0);
        }
        return expected;
    }

    // Waits until the one live stream's place says so.
    static bool until(const std::function<bool(const dl::Playhead &)> &condition)
    {
        return wait_until(
            [&condition] {
                const std::vector<dl::Playhead> heads = dl::playheads();
                return !heads.empty() && condition(heads.front());
            },
            20s);
    }
    static bool until_waiting()
    {
        return until([](const dl::Playhead &head) { return head.waiting; });
    }

    static std::vector<uint64_t> all_but(std::initializer_list<size_t> lost) { return all_chunks_but(chunk, chunks, lost); }

    std::unique_ptr<ClientSimulation> client_;
};

TEST_P(LiveStreams, AReaderWaitingAtAGapGetsItsBytesWhenTheyCome)
{
    ClientSimulation &c = client(all_but({3, 7}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::thread arrivals([&c] {
        for (size_t missing : {3, 7}) {
            const auto place = static_cast<int64_t>(missing * chunk);
            if (until([place](const dl::Playhead &head) { return head.waiting && head.position == place; }))
                c.receive(missing);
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
    const Bytes all = read_all(*stream);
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
    ClientSimulation &c = client(all_but({5, 6}));
    auto stream = open(0ms, 0ms);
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
#ifdef _WIN32
    // Windows moves no file that a program holds open: a client there moves
    // the finished file once the reader has closed it.
    const ClientSimulation::Finish finishes[] = {ClientSimulation::Finish::keep};
#else
    const ClientSimulation::Finish finishes[] = {ClientSimulation::Finish::keep, ClientSimulation::Finish::move_away};
#endif
    for (const auto finish : finishes) {
        SCOPED_TRACE(finish == ClientSimulation::Finish::keep ? "kept" : "moved away");
        TempDir here;
        ClientSimulation c(here.path(), "001", pattern(0, chunk * chunks), GetParam().layout, chunk, 7, "film.bin");
        c.start({0, (chunks - 1) * chunk});
        dl::LiveOptions live;
        live.wait = 60s;
        live.poll = 10ms;
        std::string reason;
        auto stream =
            dl::LiveStream::open(module, c.met_path(), dl::OpenOptions::in_mode(GetParam().mode), live, &reason);
        ASSERT_TRUE(stream) << reason;
        std::thread client_thread([&c, finish] {
            // A chunk each time the reader has to wait, and once more in a while.
            while (!c.complete()) {
                until_waiting();
                c.step();
            }
            // The finished file stays while the client hashes it, longer
            // than the reader takes to look at its last part.met.
            until([](const dl::Playhead &head) { return head.gaps == 0; });
            c.finish(finish);
        });
        const Bytes all = read_all(*stream, SIZE_MAX, 777);
        client_thread.join();
        EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
        EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
    }
}

TEST_P(LiveStreams, ADownloadRemovedUnfinishedEndsTheStream)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows removes no file that a program holds open";
#endif
    ClientSimulation &c = client(all_but({3}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::thread remover([&c] {
        if (until_waiting())
            c.remove();
    });
    const Bytes all = read_all(*stream);
    remover.join();
    EXPECT_TRUE(all == pattern(0, 3 * chunk)) << all.size() << " bytes";
    EXPECT_EQ(stream->end(), dl::LiveEnd::removed);
}

TEST_P(LiveStreams, ADownloadWithNothingReceivedWaitsForItsFirstBytes)
{
    ClientSimulation &c = client({});
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::thread arrivals([&c] {
        while (!c.complete()) {
            until_waiting();
            c.step();
        }
    });
    const Bytes all = read_all(*stream);
    arrivals.join();
    EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
}

TEST_P(LiveStreams, APartMetCaughtCutIsReadAgainNotTakenAsTheEnd)
{
    ClientSimulation &c = client(all_but({8}));
    auto stream = open(60s);
    ASSERT_TRUE(stream);
    std::thread arrivals([&c] {
        if (!until_waiting())
            return;
        // A cut copy (and no .bak to stand in) while the reader waits.
        const Bytes whole = read_file(c.met_path());
        fs::remove(c.met_path() + ".bak");
        std::ofstream(c.met_path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(whole.data()), static_cast<std::streamsize>(whole.size() / 2));
        // The stream has looked at the cut part.met twice, and still waits.
        const uint64_t looks = dl::playheads().front().looks;
        until([looks](const dl::Playhead &head) { return head.looks >= looks + 2 && head.waiting; });
        c.receive(8);
    });
    const Bytes all = read_all(*stream);
    arrivals.join();
    EXPECT_TRUE(all == pattern(0, chunk * chunks)) << all.size() << " bytes";
    EXPECT_EQ(stream->end(), dl::LiveEnd::complete);
}

INSTANTIATE_TEST_SUITE_P(EveryModeAndClient, LiveStreams, ::testing::ValuesIn(modes_and_clients()), mode_and_client_name);

} // namespace
} // namespace karvel_test
