// A download's watcher on files it is shown (looks the test sets, on a clock
// the test moves): what it reads and when, what a snapshot says of the
// download (what arrived, when it last changed and received, its state,
// its end), and the one watcher a download has among many readers.
#include "fake_clock.h"
#include "outlook.h"
#include "testkit.h"
#include "watch.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <thread>

namespace karvel_test {
namespace {

using namespace std::chrono_literals;
using dl::DownloadState;
using dl::Snapshot;

constexpr auto poll = 200ms;
const std::string met = "/d/001.part.met";
const std::string part = "/d/001.part";

// Files as the test says they are: a look at each, and the part.met's reading.
class ShownFiles final : public dl::FileLooks {
  public:
    karvel_os::FileStamp stamp(const std::string &path) override
    {
        std::lock_guard lock(mutex_);
        ++stamps;
        const auto it = stamps_.find(path);
        karvel_os::FileStamp stamp = it == stamps_.end() ? karvel_os::FileStamp{} : it->second;
        stamp.looked = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        return stamp;
    }
    std::vector<std::pair<uint64_t, uint64_t>> holes(const std::string &, uint64_t, uint64_t) override
    {
        std::lock_guard lock(mutex_);
        return holes_;
    }
    std::vector<std::pair<uint64_t, uint64_t>> zeros(const std::string &, uint64_t, uint64_t, uint64_t) override
    {
        std::lock_guard lock(mutex_);
        return zeros_;
    }
    dl::Result<dl::PartMetRead> read(const std::string &path) override
    {
        std::lock_guard lock(mutex_);
        ++reads;
        if (!readable_)
            return dl::Failure{path + " is cut short"};
        return dl::PartMetRead{path, download_, warning_, {}};
    }

    // The bytes written into the part file (of this size), then the
    // part.met anew with these gaps; or the part.met alone, claiming what
    // has not been written.
    void write(std::vector<std::pair<uint64_t, uint64_t>> gaps, uint64_t part_size = 1000, bool bytes_written = true)
    {
        std::lock_guard lock(mutex_);
        download_.gaps = std::move(gaps);
        ++version_;
        // The part file written first, its part.met after.
        stamps_[met] = file(version_, 300 + version_);
        stamps_[met].written = stamps_[met].changed = static_cast<int64_t>(2 * version_ + 1);
        stamps_[met + ".bak"] = file(1000 + version_, 300 + version_); // its copy, as the clients keep one
        if (bytes_written || stamps_.count(part) == 0) {
            stamps_[part] = file(100, part_size);
            stamps_[part].written = stamps_[part].changed = static_cast<int64_t>(2 * version_);
        }
        readable_ = true;
    }
    void part_holes(std::vector<std::pair<uint64_t, uint64_t>> holes)
    {
        std::lock_guard lock(mutex_);
        holes_ = std::move(holes);
    }
    // The part file written within the time step of the part.met before
    // (its time the same), where these ranges still read as zeros; then
    // the part.met anew with these gaps.
    void write_in_the_same_step(std::vector<std::pair<uint64_t, uint64_t>> gaps,
                                std::vector<std::pair<uint64_t, uint64_t>> zeros)
    {
        std::lock_guard lock(mutex_);
        stamps_[part].written = stamps_[part].changed = stamps_[met].written;
        ++stamps_[part].size; // a change all the same
        zeros_ = std::move(zeros);
        download_.gaps = std::move(gaps);
        ++version_;
        stamps_[met] = file(version_, 300 + version_);
        stamps_[met].written = stamps_[met].changed = static_cast<int64_t>(2 * version_ + 1);
    }
    // The part file written (a client's buffer flushed), its part.met as it was.
    void flush()
    {
        std::lock_guard lock(mutex_);
        ++version_;
        stamps_[part].written = stamps_[part].changed = static_cast<int64_t>(2 * version_);
        holes_.clear();
    }
    void cut()
    {
        std::lock_guard lock(mutex_);
        ++version_;
        stamps_[met] = file(version_, 150);
        readable_ = false;
    }
    void remove_all()
    {
        std::lock_guard lock(mutex_);
        stamps_.clear();
    }
    // The part.met removed, its .bak kept or not; the part file stays.
    void remove_met(bool bak_kept)
    {
        std::lock_guard lock(mutex_);
        stamps_.erase(met);
        if (!bak_kept)
            stamps_.erase(met + ".bak");
    }
    // The readings come from the .bak copy, the part.met caught cut (or no longer).
    void read_from_bak(bool from_bak)
    {
        std::lock_guard lock(mutex_);
        warning_ = from_bak ? met + " is damaged; reading its copy " + met + ".bak" : "";
    }
    void part_is_a_fifo()
    {
        std::lock_guard lock(mutex_);
        stamps_[part].regular = false;
    }

    int stamps = 0, reads = 0;

  private:
    static karvel_os::FileStamp file(uint64_t inode, uint64_t size)
    {
        karvel_os::FileStamp stamp;
        stamp.found = stamp.regular = true;
        stamp.inode = inode;
        stamp.size = size;
        stamp.written = stamp.changed = static_cast<int64_t>(inode);
        return stamp;
    }

    std::mutex mutex_;
    std::map<std::string, karvel_os::FileStamp> stamps_;
    std::vector<std::pair<uint64_t, uint64_t>> holes_;
    std::vector<std::pair<uint64_t, uint64_t>> zeros_;
    partmet::Download download_ = [] {
        partmet::Download d;
        d.layout = partmet::Layout::amule;
        d.size = 1000;
        d.part_path = part;
        d.hash = "00112233445566778899aabbccddeeff";
        return d;
    }();
    bool readable_ = true;
    std::string warning_;
    uint64_t version_ = 0;
};

class Watching : public ::testing::Test {
  protected:
    Watching()
    {
        files->write({{0, 100}, {200, 300}});
        dl::WatchOptions options;
        options.clock = clock;
        options.looks = files;
        options.notifications = false;
        options.poll = poll;
        watchers = dl::Watchers::make(options);
    }

    // The next look, as the poll interval has passed.
    std::shared_ptr<const Snapshot> after_a_poll(const std::shared_ptr<dl::Watcher> &watcher)
    {
        clock->advance(poll);
        return watcher->current();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ShownFiles> files = std::make_shared<ShownFiles>();
    std::shared_ptr<dl::Watchers> watchers;
};

TEST_F(Watching, ARewriteIsReadOnceAndTellsWhatArrivedAndWhen)
{
    auto watcher = watchers->of(met);
    const auto first = watcher->current();
    ASSERT_TRUE(first->reading);
    EXPECT_EQ(files->reads, 1);
    EXPECT_TRUE(first->arrivals.empty());
    // Unchanged: a look, no read, no new snapshot.
    EXPECT_EQ(after_a_poll(watcher), first);
    EXPECT_EQ(files->reads, 1);
    // Each gap shrank: from its start, and from its end.
    files->write({{50, 100}, {200, 250}});
    const auto next = after_a_poll(watcher);
    EXPECT_EQ(files->reads, 2);
    EXPECT_GT(next->number, first->number);
    ASSERT_EQ(next->arrivals.size(), 1u);
    EXPECT_THAT(next->arrivals[0].ranges, ::testing::ElementsAre(dl::Gap{0, 50}, dl::Gap{250, 300}));
    EXPECT_EQ(next->arrivals[0].bytes, 100u);
    EXPECT_EQ(next->arrivals[0].at, clock->now());
    EXPECT_EQ(next->received, clock->now());
    EXPECT_EQ(next->changed, clock->now());
    EXPECT_EQ(next->gaps(), (dl::GapTable{{50, 100}, {200, 250}}));
    // However many readers ask within one interval: one look.
    const int stamps = files->stamps;
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            for (int n = 0; n < 100; ++n)
                (void)watcher->current();
        });
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(files->stamps, stamps);
}

TEST_F(Watching, WhatAPartMetClaimsBeforeThePartFileHoldsItIsHeldBack)
{
    const struct {
        const char *what;
        std::vector<std::pair<uint64_t, uint64_t>> holes; // of the part file, once the part.met claims [50, 100)
        bool bytes_written;                              // the part file written since the reading before
        bool from_bak;                                   // the claim read from the .bak copy
    } cases[] = {
        // A client's write buffer: the part.met written on another occasion.
        {"nothing written since the reading before", {}, false, false},
        // The same claim read from the .bak, the part.met caught in the middle of its rewrite.
        {"nothing written, the claim read from the .bak", {}, false, true},
        // A sparse part file: written, but not where the claim is.
        {"a hole of a sparse part file", {{40, 100}}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        files->write({{0, 100}, {200, 300}});
        auto watcher = watchers->of(met);
        const auto first = watcher->current();
        files->part_holes(c.holes);
        files->read_from_bak(c.from_bak);
        files->write({{0, 50}, {200, 300}}, 1000, c.bytes_written);
        const auto claimed = after_a_poll(watcher);
        files->read_from_bak(false);
        EXPECT_EQ(claimed->gaps(), (dl::GapTable{{0, 100}, {200, 300}}));
        EXPECT_EQ(claimed->arrivals.size(), first->arrivals.size()); // nothing arrived
        // Written at last: served.
        files->flush();
        const auto flushed = after_a_poll(watcher);
        EXPECT_EQ(flushed->gaps(), (dl::GapTable{{0, 50}, {200, 300}}));
        ASSERT_FALSE(flushed->arrivals.empty());
        EXPECT_THAT(flushed->arrivals.back().ranges, ::testing::ElementsAre(dl::Gap{50, 100}));
        watcher.reset();
    }
    // Written in the same time step as the part.met before: what still
    // reads as zeros is held back.
    files->write({{0, 100}, {200, 300}});
    auto watcher = watchers->of(met);
    files->write_in_the_same_step({{200, 250}}, {{60, 100}});
    EXPECT_EQ(after_a_poll(watcher)->gaps(), (dl::GapTable{{60, 100}, {200, 250}}));
    watcher.reset();
    // At the first reading, a hole in what is claimed is held back too.
    files->part_holes({{500, 600}, {2000, 3000}});
    files->write({{0, 100}});
    EXPECT_EQ(watchers->of(met)->current()->gaps(), (dl::GapTable{{0, 100}, {500, 600}}));
}

TEST_F(Watching, APartMetCaughtCutLeavesTheReadingAndIsReadAgainAtEachLook)
{
    auto watcher = watchers->of(met);
    const auto first = watcher->current();
    files->cut();
    const auto cut = after_a_poll(watcher);
    EXPECT_EQ(cut->reading, first->reading);
    EXPECT_EQ(cut->end, Snapshot::End::none);
    EXPECT_EQ(cut->changed, clock->now()); // it is being written: active
    (void)after_a_poll(watcher);
    EXPECT_EQ(files->reads, 3); // read again, though its look is the same
    files->write({{0, 100}});
    const auto whole = after_a_poll(watcher);
    EXPECT_EQ(whole->gaps(), (dl::GapTable{{0, 100}}));
}

TEST_F(Watching, FilesGoneAtTwoLooksEndTheDownloadMovedOrRemoved)
{
    const struct {
        std::vector<std::pair<uint64_t, uint64_t>> last_gaps;
        Snapshot::End end;
        DownloadState state;
    } cases[] = {
        {{}, Snapshot::End::moved, DownloadState::moved},
        {{{0, 100}}, Snapshot::End::removed, DownloadState::removed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(dl::state_name(c.state));
        files->write(c.last_gaps);
        auto watcher = watchers->of(met);
        files->remove_all();
        // A part.met renamed into place is missing for a moment.
        EXPECT_EQ(after_a_poll(watcher)->end, Snapshot::End::none);
        const auto gone = after_a_poll(watcher);
        EXPECT_EQ(gone->end, c.end);
        EXPECT_EQ(gone->state(clock->now(), 30s), c.state);
        // What it was is what it stays; the next reader of the path gets a
        // watcher of its own (a client may start a new download of that name).
        files->write({{0, 1000}});
        EXPECT_EQ(after_a_poll(watcher)->end, c.end);
        auto next = watchers->of(met);
        EXPECT_NE(next, watcher);
        EXPECT_EQ(next->current()->end, Snapshot::End::none);
    }
}

// Many sources writing across the download between two saves: every part
// that received bytes is told as coming, the highest as the lowest, each at
// the rate of what arrived in it.
TEST_F(Watching, AnArrivalAcrossManyPartsTellsEachOfThemComingAtItsOwnRate)
{
    constexpr uint64_t part_bytes = dl::ed2k_part_bytes, block = 184320, parts = 40;
    files->write({{0, parts * part_bytes}}, parts * part_bytes);
    auto watcher = watchers->of(met);
    ASSERT_TRUE(watcher->current()->reading);
    // The first block of each part arrived.
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    for (uint64_t part = 0; part < parts; ++part)
        gaps.emplace_back(part * part_bytes + block, (part + 1) * part_bytes);
    clock->advance(10s);
    files->write(gaps, parts * part_bytes);
    const auto arrived = after_a_poll(watcher);
    ASSERT_EQ(arrived->arrivals.size(), 1u);
    EXPECT_EQ(arrived->arrivals[0].ranges.size(), parts);
    EXPECT_EQ(arrived->arrivals[0].bytes, parts * block);
    const double seen = std::chrono::duration<double>(clock->now() - arrived->since).count();
    for (const uint64_t part : {uint64_t{0}, uint64_t{20}, parts - 1}) {
        SCOPED_TRACE(part);
        // A reader waiting in the part's missing range.
        const uint64_t from = part * part_bytes + block, to = (part + 1) * part_bytes;
        const dl::Outlook told = dl::outlook(*arrived, from + 1000, to, clock->now());
        EXPECT_TRUE(told.coming);
        EXPECT_EQ(told.part, part);
        EXPECT_EQ(told.last, clock->now());
        ASSERT_TRUE(told.seconds);
        EXPECT_DOUBLE_EQ(*told.seconds, static_cast<double>(to - from) / (static_cast<double>(block) / seen));
        EXPECT_THAT(dl::receiving(*arrived, clock->now()), ::testing::Contains(dl::Gap{from, to}));
    }
    EXPECT_DOUBLE_EQ(dl::rate_of(*arrived, clock->now()), static_cast<double>(parts * block) / seen);
}

TEST_F(Watching, AMissingMomentIsNotAnEnd)
{
    auto watcher = watchers->of(met);
    files->remove_all();
    (void)after_a_poll(watcher);
    files->write({{0, 100}});
    const auto back = after_a_poll(watcher);
    EXPECT_EQ(back->end, Snapshot::End::none);
    EXPECT_EQ(back->gaps(), (dl::GapTable{{0, 100}}));
    // Gone once more later is the first time again.
    files->remove_all();
    EXPECT_EQ(after_a_poll(watcher)->end, Snapshot::End::none);
}

TEST_F(Watching, APartMetGoneWithItsBakEndsTheDownloadThoughItsPartFileStays)
{
    // While replaced, the clients keep the .bak; a part file may outlive
    // its removal while a reader holds it, where the system keeps a removed
    // file's name until its last handle goes (wine).
    for (const bool bak_kept : {true, false}) {
        SCOPED_TRACE(bak_kept ? "the .bak kept: being replaced" : "the .bak gone too: removed");
        files->write({{0, 100}});
        auto watcher = watchers->of(met);
        files->remove_met(bak_kept);
        (void)after_a_poll(watcher);
        (void)after_a_poll(watcher);
        EXPECT_EQ(after_a_poll(watcher)->end, bak_kept ? Snapshot::End::none : Snapshot::End::removed);
        files->write({{0, 100}});
    }
}

TEST_F(Watching, APartFileThatIsNoRegularFileIsRefused)
{
    auto watcher = watchers->of(met);
    files->part_is_a_fifo();
    const auto refused = after_a_poll(watcher);
    EXPECT_EQ(refused->end, Snapshot::End::refused);
    EXPECT_THAT(refused->refusal, ::testing::HasSubstr(part));
}

TEST_F(Watching, ADownloadIsReceivingAtRestOrCompleteAsItsFilesChange)
{
    auto watcher = watchers->of(met);
    // The files' times (shown as of 1970) say long ago.
    EXPECT_EQ(watcher->current()->state(clock->now(), 30s), DownloadState::at_rest);
    files->write({{0, 100}});
    EXPECT_EQ(after_a_poll(watcher)->state(clock->now(), 30s), DownloadState::receiving);
    clock->advance(29s);
    EXPECT_EQ(watcher->current()->state(clock->now(), 30s), DownloadState::receiving);
    clock->advance(2s);
    EXPECT_EQ(watcher->current()->state(clock->now(), 30s), DownloadState::at_rest);
    // Grown part file alone: a change, and bytes received.
    files->write({{0, 100}}, 2000);
    const auto grown = after_a_poll(watcher);
    EXPECT_EQ(grown->state(clock->now(), 30s), DownloadState::receiving);
    EXPECT_EQ(grown->received, clock->now());
    files->write({});
    EXPECT_EQ(after_a_poll(watcher)->state(clock->now(), 30s), DownloadState::complete);
}

TEST_F(Watching, ASleeperWakesForANewSnapshotItsStopOrItsDeadline)
{
    auto watcher = watchers->of(met);
    const uint64_t seen = watcher->current()->number;
    // A new snapshot: the sleeper that takes the looks finds it.
    std::thread writer([&] {
        files->write({{0, 10}});
        clock->advance(poll);
    });
    EXPECT_GT(watcher->wait_newer(seen, clock->now() + 1h, {})->number, seen);
    writer.join();
    // The stop, with the clock standing still.
    const uint64_t now_seen = watcher->current()->number;
    dl::StopSource stop;
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(watcher->wait_newer(now_seen, clock->now() + 1h, {stop.get_token(), nullptr})->number, now_seen);
    stopper.join();
    // The deadline, on the watcher's clock (set before the clock moves).
    const auto deadline = clock->now() + 1h;
    std::thread mover([&] { clock->advance(2h); });
    EXPECT_EQ(watcher->wait_newer(now_seen, deadline, {})->number, now_seen);
    mover.join();
}

TEST_F(Watching, APartMetTheSystemSaysWasWrittenIsReadThoughItsLookIsTheSame)
{
    auto watcher = watchers->of(met);
    const int reads = files->reads;
    // Written, and its look the same (a rewrite within the file system's
    // time step): read again when the system says so, not at a look.
    watcher->told(dl::Watcher::Told::met_written);
    EXPECT_EQ(files->reads, reads + 1);
    (void)after_a_poll(watcher);
    EXPECT_EQ(files->reads, reads + 1);
    // The .bak copy matters only while the part.met does not read.
    watcher->told(dl::Watcher::Told::bak_written);
    EXPECT_EQ(files->reads, reads + 1);
    // The folder as the system names it to the watcher: absolute (on
    // Windows with its drive).
    const std::string folder = std::filesystem::absolute(met).lexically_normal().parent_path().string();
    EXPECT_EQ(watcher->which(folder, "001.part.met.bak"), dl::Watcher::File::bak);
    EXPECT_EQ(watcher->which(folder, "001.part"), dl::Watcher::File::part);
    EXPECT_EQ(watcher->which(folder, "002.part"), dl::Watcher::File::none);
}

TEST_F(Watching, TheClientsWordGoesWithItsDownloadsSnapshotsAndNewBytesItCountsAreLookedForAtOnce)
{
    auto watcher = watchers->of(met);
    const auto first = watcher->current();
    EXPECT_FALSE(first->client);
    auto view = [](std::string hash, uint64_t done, std::vector<dl::Gap> gaps) {
        dl::ClientDownload download;
        download.client = "aMule";
        download.hash = std::move(hash);
        download.size = 1000;
        download.done = done;
        download.gaps = std::move(gaps);
        download.requested = {{0, 10}};
        return download;
    };
    // Another download's word is not this one's.
    watchers->client_said({view("ffeeddccbbaa99887766554433221100", 0, {})});
    EXPECT_FALSE(watcher->current(1h)->client);
    watchers->client_said({view("00112233445566778899aabbccddeeff", 800, {{0, 100}, {200, 300}})});
    const auto said = watcher->current(1h);
    ASSERT_TRUE(said->client);
    EXPECT_GT(said->number, first->number);
    EXPECT_EQ(said->client->at, clock->now());
    EXPECT_EQ(said->client->requested, (std::vector<dl::Gap>{dl::Gap{0, 10}}));
    EXPECT_EQ(said->gaps(), first->gaps());
    // The part.met rewritten, no poll due: the client counting the bytes
    // has the watcher look at once, with no wait for the next poll.
    files->write({{50, 100}, {200, 250}});
    EXPECT_EQ(watcher->current(1h)->gaps(), first->gaps());
    const int stamps = files->stamps;
    watchers->client_said({view("00112233445566778899aabbccddeeff", 900, {{50, 100}, {200, 250}})});
    EXPECT_GT(files->stamps, stamps);
    const auto looked = watcher->current(1h);
    EXPECT_EQ(looked->gaps(), (dl::GapTable{{50, 100}, {200, 250}}));
    ASSERT_TRUE(looked->client);
    EXPECT_EQ(looked->client->done, 900u);
    // The same word again: no look.
    const int after = files->stamps;
    watchers->client_said({view("00112233445566778899aabbccddeeff", 900, {{50, 100}, {200, 250}})});
    EXPECT_EQ(files->stamps, after);
    // The client says nothing more.
    watchers->client_said({});
    EXPECT_FALSE(watcher->current(1h)->client);
    EXPECT_FALSE(watchers->client_view("00112233445566778899aabbccddeeff"));
}

TEST_F(Watching, TheClientSayingTheSameAgainMakesNoSnapshotSaveThatItStillAsksForRanges)
{
    auto watcher = watchers->of(met);
    auto view = [](uint64_t done, std::vector<dl::Gap> requested) {
        dl::ClientDownload download;
        download.client = "aMule";
        download.hash = "00112233445566778899aabbccddeeff";
        download.size = 1000;
        download.status = "downloading";
        download.done = done;
        download.requested = std::move(requested);
        return download;
    };
    struct Said {
        const char *what;
        std::chrono::seconds later; // after the word before
        uint64_t done;
        std::vector<dl::Gap> requested;
        bool published;
    };
    const std::vector<Said> words = {
        {"a first word", 0s, 800, {}, true},
        {"the same a second later", 1s, 800, {}, false},
        {"the same much later", 60s, 800, {}, false},
        {"more bytes counted", 1s, 900, {}, true},
        {"an ask of a range", 1s, 900, {{0, 10}}, true},
        {"the same ask a second later", 1s, 900, {{0, 10}}, false},
        {"the same ask, its word grown old", 5s, 900, {{0, 10}}, true},
    };
    for (const Said &said : words) {
        clock->advance(said.later);
        const uint64_t before = watcher->current(1h)->number;
        watchers->client_said({view(said.done, said.requested)});
        const auto latest = watcher->current(1h);
        EXPECT_EQ(latest->number != before, said.published) << said.what;
        ASSERT_TRUE(latest->client) << said.what;
        EXPECT_EQ(latest->client->done, said.done) << said.what;
        if (said.published) {
            EXPECT_EQ(latest->client->at, clock->now()) << said.what;
        }
    }
}

TEST(Stops, EachCallbackRunsOnceAtTheStopAndOneRemovedWhileItRunsIsRemovedOnceItHasRun)
{
    dl::StopSource source;
    std::atomic<int> runs{0};
    { dl::StopCallback gone(source.get_token(), [&] { ++runs; }); } // removed before the stop
    std::atomic<bool> entered{false}, release{false}, removing{false};
    auto running = std::make_unique<dl::StopCallback>(source.get_token(), [&] {
        entered = true;
        while (!release)
            std::this_thread::yield();
        ++runs;
    });
    std::thread stopper([&] { EXPECT_TRUE(source.request_stop()); });
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    int runs_at_removal = -1;
    std::thread remover([&] {
        removing = true;
        running.reset();
        runs_at_removal = runs;
    });
    ASSERT_TRUE(wait_until([&] { return removing.load(); }));
    release = true;
    stopper.join();
    remover.join();
    EXPECT_EQ(runs_at_removal, 1);
    // After the stop: a callback runs at once; the stop is asked for once.
    dl::StopCallback late(source.get_token(), [&] { ++runs; });
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(source.request_stop());
    EXPECT_TRUE(source.get_token().stop_requested());
    EXPECT_FALSE(dl::StopToken().stop_possible());
}

} // namespace
} // namespace karvel_test
