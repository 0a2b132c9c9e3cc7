// eMule's way with its files while karvel reads them: each save of the
// part.met writes part.met.tmp, removes the part.met, renames the new one
// into its place and copies it to part.met.bak, and the finished part file
// is moved away. Every one of these succeeds while a live stream and an
// open download of the module hold the download (on Windows only because
// every file karvel opens is shared for deleting), and the stream delivers
// every byte.
//
// The watcher looks only when the test moves its clock, and the client
// saves only while the stream waits for it: Windows (before its delete of
// POSIX semantics) and wine keep a removed file's name until the last one
// that holds it open closes it, however shared, so a save that met a look at
// the old part.met there would be refused for a moment, by no fault of the
// reader's sharing.
#include "fake_clock.h"
#include "live.h"
#include "module_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t chunk = 1024;
constexpr size_t saves = 100;        // one for each chunk that comes
constexpr size_t chunks = saves + 2; // the first and the last are there from the start
constexpr auto poll = 20ms;

// A download as eMule keeps it, saved as eMule saves it; each step of a
// save that fails is told, with the system's words.
class EmuleDownload {
  public:
    explicit EmuleDownload(const std::string &dir)
        : dir_(dir), part_(dir + "/001.part"), met_(part_ + ".met"), whole_(pattern(0, chunk * chunks))
    {
        for (size_t c = 1; c + 1 < chunks; ++c)
            missing_.push_back(c);
        write(part_, whole_, std::ios::trunc);
        for (size_t c : missing_)
            write_at(c, Bytes(chunk, 0));
    }

    const std::string &met_path() const { return met_; }
    const std::string &part_path() const { return part_; }
    std::string moved_path() const { return dir_ + "/done/film.bin"; }
    const Bytes &whole() const { return whole_; }
    size_t next_missing() const { return missing_.front(); }
    bool complete() const { return missing_.empty(); }

    // The part.met as eMule saves it; empty, or what failed.
    std::string save()
    {
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        for (size_t c : missing_)
            gaps.emplace_back(c * chunk, (c + 1) * chunk);
        const Bytes bytes =
            partmet::emule_part_met({"film.bin", whole_.size(), gaps, static_cast<uint16_t>(chunks)}, "001.part");
        const std::string fresh = met_ + ".tmp";
        if (!write(fresh, bytes, std::ios::trunc))
            return "cannot write " + fresh;
        std::error_code error;
        if (fs::remove(met_, error); error)
            return "cannot remove the part.met: " + error.message();
        if (fs::rename(fresh, met_, error); error)
            return "cannot rename the new part.met into place: " + error.message();
        if (!write(met_ + ".bak", bytes, std::ios::trunc))
            return "cannot copy the part.met to its .bak";
        return {};
    }

    // The next missing chunk, written into the part file in place.
    void receive()
    {
        const size_t c = missing_.front();
        write_at(c, Bytes(whole_.begin() + static_cast<std::ptrdiff_t>(c * chunk),
                          whole_.begin() + static_cast<std::ptrdiff_t>((c + 1) * chunk)));
        missing_.erase(missing_.begin());
    }

    // Done: the part file moved into the folder of finished files, the
    // part.met and its .bak removed. Empty, or what failed.
    std::string finish()
    {
        std::error_code error;
        fs::create_directories(dir_ + "/done", error);
        if (fs::rename(part_, moved_path(), error); error)
            return "cannot move the finished part file: " + error.message();
        if (fs::remove(met_, error); error)
            return "cannot remove the part.met: " + error.message();
        if (fs::remove(met_ + ".bak", error); error)
            return "cannot remove the .bak: " + error.message();
        return {};
    }

  private:
    static bool write(const std::string &path, const Bytes &bytes, std::ios::openmode mode)
    {
        std::ofstream out(path, std::ios::binary | mode);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        return !out.fail();
    }

    void write_at(size_t c, const Bytes &bytes) const
    {
        std::fstream file(part_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(c * chunk));
        file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    const std::string dir_, part_, met_;
    const Bytes whole_;
    std::vector<size_t> missing_; // in the order they come
};

class ClientRenames : public ModuleFixture {
  protected:
    // Waits (by the real clock) until the one live stream's place says so.
    bool until(const std::function<bool(const dl::Playhead &)> &condition) const
    {
        return wait_until(
            [&] {
                const std::vector<dl::Playhead> heads = watchers->playheads();
                return !heads.empty() && condition(heads.front());
            },
            20s);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<dl::Watchers> watchers = dl::Watchers::make({clock, nullptr, false, poll});
};

TEST_F(ClientRenames, EmuleSavesByRenameAndMovesTheFinishedFileWhileKarvelReads)
{
    EmuleDownload client(dir.path());
    ASSERT_EQ(client.save(), "");
    // The module holds the part file from here to the end.
    dl::OpenedDownload opened = dl::open_download(module, client.met_path(), dl::OpenOptions::in_mode(dl::GapMode::zero));
    ASSERT_TRUE(opened) << opened.reason;
    Bytes held(chunk * chunks);
    for (size_t c : {size_t{0}, chunks - 1})
        std::copy_n(client.whole().begin() + static_cast<std::ptrdiff_t>(c * chunk), chunk, held.begin() + static_cast<std::ptrdiff_t>(c * chunk));

    dl::LiveOptions live;
    live.wait = 60s;
    live.watchers = watchers;
    dl::Result<std::unique_ptr<dl::LiveStream>> stream =
        dl::LiveStream::open(module, client.met_path(), dl::OpenOptions::in_mode(dl::GapMode::zero), live);
    ASSERT_TRUE(stream) << stream.reason();

    std::vector<std::string> failures;
    std::atomic<bool> ended{false};
    std::thread client_thread([&] {
        // One chunk and one save each time the stream waits for the next.
        while (!client.complete()) {
            const auto place = static_cast<int64_t>(client.next_missing() * chunk);
            if (!until([place](const dl::Playhead &head) { return head.waiting && head.position == place; })) {
                failures.push_back("the stream never waited at " + std::to_string(place));
                break;
            }
            client.receive();
            if (const std::string failed = client.save(); !failed.empty())
                failures.push_back("save at " + std::to_string(place) + ": " + failed);
            clock->advance(poll);
        }
        // The finished file stays until the stream has read its last part.met.
        until([](const dl::Playhead &head) { return head.gaps == 0; });
        if (const std::string failed = client.finish(); !failed.empty())
            failures.push_back(failed);
        // The stream learns of it at its next looks.
        wait_until(
            [&] {
                clock->advance(poll);
                return ended.load();
            },
            20s);
    });
    Bytes all, buffer(777);
    for (int32_t got; (got = (*stream)->read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;)
        all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    ended = true;
    client_thread.join();
    const dl::LiveEnd end = (*stream)->end();

    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_TRUE(all == client.whole()) << all.size() << " bytes";
    EXPECT_EQ(end, dl::LiveEnd::complete);
    // The module's descriptor reads the file where the client moved it.
    Bytes through_module(held.size() + 1);
    size_t have = 0;
    for (int32_t got; (got = opened.read(through_module.data() + have,
                                          static_cast<int32_t>(through_module.size() - have))) > 0;)
        have += static_cast<size_t>(got);
    through_module.resize(have);
    EXPECT_TRUE(through_module == held) << have << " bytes";
    EXPECT_TRUE(fs::exists(client.moved_path()));
}

// The watcher looks at the download all along while eMule saves 60 times:
// none of its saves is refused. A look holds no handle on the part.met, so
// its removed name is free at once; only a read holds one, and each save
// here comes once the one before has been read, as saves come seconds
// apart.
TEST_F(ClientRenames, EmuleSavesAreNeverRefusedWhileTheWatcherLooksAllAlong)
{
    EmuleDownload client(dir.path());
    ASSERT_EQ(client.save(), "");
    const std::shared_ptr<dl::Watcher> watcher = watchers->of(client.met_path());
    std::atomic<bool> saving{true};
    std::thread looker([&] {
        while (saving.load())
            watcher->current(0ns);
    });
    constexpr size_t saved = 60;
    std::vector<std::string> failures;
    for (size_t save = 0; save < saved; ++save) {
        client.receive();
        const uint64_t reads = watcher->reads();
        if (const std::string failed = client.save(); !failed.empty()) {
            failures.push_back("save " + std::to_string(save) + ": " + failed);
            continue;
        }
        if (!wait_until([&] { return watcher->reads() > reads; })) {
            failures.push_back("save " + std::to_string(save) + " was never read");
            break;
        }
    }
    saving = false;
    looker.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());
    const std::shared_ptr<const dl::Snapshot> last = watcher->current(0ns);
    ASSERT_TRUE(last->reading);
    EXPECT_EQ(last->reading->gaps().missing_below(chunk * chunks), (saves - saved) * chunk);
}

} // namespace
} // namespace karvel_test
