// The mount's pieces in-process, without FUSE: the downloads' file names,
// the listing of a folder (names, sizes, times; downloads that appear,
// disappear, or cannot be mounted), and an open file read at any offset by
// several readers at once while a client downloads as aMule and eMule do.
// The file system itself is tested through a real mount by mount_test.py.
#include "client_simulation.h"
#include "mode_and_client.h"
#include "listing.h"
#include "module_fixture.h"
#include "open_file.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using karvel_mount::file_name_for;
using karvel_mount::file_names;
using karvel_mount::Listing;
using karvel_mount::MountedFile;
using karvel_mount::OpenFile;
using Layout = ClientSimulation::Layout;
using Stop = OpenFile::Read::Stop;

// Walks the text one sequence at a time: the lead byte gives the length, and each following byte
// must look like 10xxxxxx. A name cut inside a character fails, because its last sequence would
// run past the end. Empty text passes.
bool valid_utf8(const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // Tested from the highest threshold down, since each includes those above it: 0xC3 gives
        // 2, 0xE2 gives 3. A continuation byte in lead position, such as 0xA9, falls through to 0
        // and is refused.
        const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        for (size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return false;
        }
        at += length;
    }
    return true;
}

TEST(MountFileNames, ADownloadsNameBecomesOneValidFileName)
{
    // A percent sign in the name itself is left alone, so two different names can become the same
    // file name; file_names has to settle that. The row with a NUL gives its length, 8, because a
    // plain literal would end at the NUL.
    const struct {
        std::string name, file;
    } cases[] = {
        {"Film.mkv", "Film.mkv"},
        {"Année 2024 – été.mp4", "Année 2024 – été.mp4"},
        {"AC/DC - Live.mp3", "AC%2FDC - Live.mp3"},
        {"/", "%2F"},
        {"tab\there\nnewline", "tab%09here%0Anewline"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"del\x7F", "del%7F"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"50% off.avi", "50% off.avi"},
        // A format character (here one that turns the name around) is replaced.
        {"\u202Evkm.exe", "\uFFFDvkm.exe"},
        {"a\u2066b\u200Fc\u061C", "a\uFFFDb\uFFFDc\uFFFD"},
        {"\u05E9\u05DC\u05D5\u05DD.mkv", "\u05E9\u05DC\u05D5\u05DD.mkv"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_name_for(c.name), c.file) << c.name;
}

TEST(MountFileNames, ALongNameIsShortenedAtACharactersBoundaryKeepingItsExtension)
{
    // Each name is past the limit once escaped: 250 letters and six slashes make 268 bytes. In the
    // third, the two-byte characters start at offset 201, so a cut at an even offset among them
    // would split one.
    const struct {
        std::string name;
        std::string ends_with;
    } cases[] = {
        {std::string(300, 'a') + ".mkv", ".mkv"},
        {std::string(300, 'a'), "aaa"},
        {"x" + std::string(200, ' ') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.ts",
         ".ts"},
        // Escapes are not cut in two.
        {std::string(250, 'b') + "//////", "%2F"},
        // An extension too long to be one is not kept whole.
        {"a." + std::string(300, 'c'), "ccc"},
    };
    for (const auto &c : cases) {
        const std::string file = file_name_for(c.name);
        EXPECT_LE(file.size(), karvel_mount::longest_file_name) << c.name;
        // Landing on a boundary may cost at most three bytes, the rest of a four-byte character,
        // so a name shortened further than that fails too.
        EXPECT_GE(file.size(), karvel_mount::longest_file_name - 3) << c.name;
        EXPECT_TRUE(file.ends_with(c.ends_with)) << file;
        EXPECT_TRUE(valid_utf8(file)) << file;
        EXPECT_EQ(file.find('/'), std::string::npos) << file;
        // Only the last percent sign can have been cut. An escape needs two characters after it: a
        // name ending in "%2" has its percent at size - 2, and size + 1 is past the end.
        const size_t percent = file.rfind('%');
        EXPECT_TRUE(percent == std::string::npos || percent + 3 <= file.size()) << file;
    }
}

TEST(MountFileNames, NamesThatClashGetTheirIdsBeforeThem)
{
    // The results come in the order of the downloads, and clashes are judged on the escaped names.
    // In the row with an empty name, download 001 falls back to "001", which is also the name of
    // 002, so both are prefixed, giving "001 001" and "002 001".
    const struct {
        std::vector<std::pair<std::string, std::string>> downloads;
        std::vector<std::string> files;
    } cases[] = {
        {{{"001", "Film.mkv"}, {"002", "Other.mkv"}}, {"Film.mkv", "Other.mkv"}},
        {{{"001", "Film.mkv"}, {"002", "Film.mkv"}, {"003", "Other.mkv"}},
         {"001 Film.mkv", "002 Film.mkv", "Other.mkv"}},
        // Two names that differ only where escaping makes them the same.
        {{{"001", "a/b"}, {"002", "a%2Fb"}}, {"001 a%2Fb", "002 a%2Fb"}},
        // A prefixed name meets a download's own name: that one is prefixed too.
        {{{"001", "x"}, {"002", "x"}, {"003", "001 x"}}, {"001 x", "002 x", "003 001 x"}},
        // No name of its own: its id.
        {{{"001", ""}, {"002", "001"}}, {"001 001", "002 001"}},
        {{{"007", ""}}, {"007"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_names(c.downloads), c.files);
}

TEST(MountFileNames, ALongClashingNameKeepsItsIdWithinTheLimit)
{
    // 304 bytes before any prefix: the four bytes of "001 " must come out of the middle of the
    // name, neither added past the limit nor taken from the extension.
    const std::string name = std::string(300, 'n') + ".mkv";
    const std::vector<std::string> files = file_names({{"001", name}, {"002", name}});
    ASSERT_EQ(files.size(), 2u);
    for (const std::string &file : files) {
        EXPECT_LE(file.size(), karvel_mount::longest_file_name);
        EXPECT_TRUE(file.ends_with(".mkv")) << file;
    }
    EXPECT_TRUE(files[0].starts_with("001 "));
    EXPECT_TRUE(files[1].starts_with("002 "));
}

// A client's folder, as the listing sees it.
class MountListing : public ::testing::Test {
  protected:
    // The callback holds this fixture, so a Listing made here must not outlive the test. All of
    // them add to the same warnings.
    Listing listing(std::chrono::milliseconds fresh_for = 0ms)
    {
        return Listing({dir.path()}, [this](const std::string &line) { warnings.push_back(line); }, fresh_for);
    }

    void write(const std::string &name, const Bytes &bytes) { dir.write(name, bytes); }

    // The pointer leads into the given vector and is good only as long as that is; null when no
    // file has the name.
    static const MountedFile *named(const std::vector<MountedFile> &files, const std::string &name)
    {
        for (const MountedFile &file : files) {
            if (file.name == name)
                return &file;
        }
        return nullptr;
    }

    static std::vector<std::string> names(const std::vector<MountedFile> &files)
    {
        std::vector<std::string> all;
        for (const MountedFile &file : files)
            all.push_back(file.name);
        return all;
    }

    TempDir dir;
    // Every line the listings say, in order; the tests count them to see that a complaint is not
    // repeated.
    std::vector<std::string> warnings;
};

TEST_F(MountListing, EachDownloadOfAFolderIsAFileWithItsNameSizeAndTime)
{
    // The part file stops at 290000, where the last gap begins, yet the size expected below is the
    // full 300000: it comes from the part.met and not from the length of the part file.
    write("001.part", pattern(0, 290000));
    write("001.part.met", partmet::amule_part_met({"Film.mkv", 300000, {{1000, 1500}, {290000, 300000}}, 1}));
    write("002.part", pattern(0, 100000));
    write("002.part.met", partmet::emule_part_met({"AC/DC.mp3", 100000, {}, 1}, "002.part"));
    // The module's layout names neither the file nor its size.
    MetWriter module_met;
    module_met.part_name("003.part");
    // With no size written, the end of this last gap gives it: 5000 bytes received and 8000 in
    // all. With no name either, the file is called by its id, "003".
    module_met.gap(0, 5000, 8000);
    write("003.part", pattern(0, 5000));
    write("003.part.met", module_met.bytes());
    // Nothing received yet: there, at its full size.
    write("004.part.met", partmet::amule_part_met({"Soon.avi", 70000, {{0, 70000}}, 1}));
    // Two of the same name.
    for (const char *base : {"005", "006"}) {
        write(std::string(base) + ".part", pattern(0, 1000));
        write(std::string(base) + ".part.met", partmet::emule_part_met({"Same.mkv", 1000, {}, 1}, std::string(base) + ".part"));
    }
    const auto long_ago = fs::file_time_type::clock::now() - 50h;
    // Set far back so that the time listed can be told from the time of the test's own writing.
    fs::last_write_time(dir.file("002.part.met"), long_ago);

    const std::vector<MountedFile> files = listing().list_now();
    EXPECT_THAT(names(files), ::testing::UnorderedElementsAre("Film.mkv", "AC%2FDC.mp3", "003", "Soon.avi",
                                                               "005 Same.mkv", "006 Same.mkv"));
    const struct {
        const char *name;
        uint64_t size;
        const char *met;
    } expected[] = {
        {"Film.mkv", 300000, "001.part.met"}, {"AC%2FDC.mp3", 100000, "002.part.met"},
        {"003", 8000, "003.part.met"},        {"Soon.avi", 70000, "004.part.met"},
        {"005 Same.mkv", 1000, "005.part.met"}, {"006 Same.mkv", 1000, "006.part.met"},
    };
    for (const auto &e : expected) {
        const MountedFile *file = named(files, e.name);
        // Stops the test here, since the checks below follow the pointer.
        ASSERT_NE(file, nullptr) << e.name;
        EXPECT_EQ(file->size, e.size) << e.name;
        EXPECT_EQ(file->modified, fs::last_write_time(dir.file(e.met))) << e.name;
        EXPECT_EQ(fs::path(file->part_met), fs::path(dir.file(e.met)));
    }
    // Guards the loop's comparison: the listed time must really be the old one. The second of
    // slack allows for a file system that keeps coarser times.
    EXPECT_LT(named(files, "AC%2FDC.mp3")->modified, long_ago + 1s);
    EXPECT_THAT(warnings, ::testing::IsEmpty());
}

TEST_F(MountListing, ADownloadThatDoesNotReadIsLeftOutAndSaidOncePastFourGibibytesIsIn)
{
    write("001.part", pattern(0, 1000));
    write("001.part.met", partmet::emule_part_met({"Film.mkv", 1000, {}, 1}, "001.part"));
    write("002.part", pattern(0, 1000));
    // Past 4294967296, the first size that 32 bits cannot hold. The gap covers all but the first
    // 1000 bytes, so no large file has to be written.
    write("002.part.met", partmet::amule_part_met({"big.mkv", 5000000000, {{1000, 5000000000}}, 1}));
    write("003.part.met", Bytes{'n', 'o', 't', ' ', 'o', 'n', 'e'});
    // One Listing is asked twice, so the single warning expected at the end shows that the second
    // look kept quiet about the same file.
    Listing folder = listing();
    EXPECT_THAT(names(folder.list_now()), ::testing::ElementsAre("Film.mkv", "big.mkv"));
    const std::vector<MountedFile> again = folder.list_now();
    EXPECT_THAT(names(again), ::testing::ElementsAre("Film.mkv", "big.mkv"));
    EXPECT_EQ(named(again, "big.mkv")->size, 5000000000u); // the mount's modes play it whole
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("003.part.met: not mounted: "));
}

TEST_F(MountListing, ASizePastTheLargestFileOffsetIsLeftOutAndSaidOnce)
{
    // The limit is tried on both sides: 9223372036854775807, the largest signed 64-bit offset, is
    // listed, and one byte more is not.
    const struct {
        uint64_t size;
        bool listed;
    } cases[] = {
        {uint64_t{INT64_MAX}, true},
        {uint64_t{INT64_MAX} + 1, false},
        {UINT64_MAX, false},
    };
    for (const auto &c : cases) {
        // A folder for each case, so that a download of an earlier case is not listed again.
        TempDir folder;
        folder.write("001.part", pattern(0, 1000));
        folder.write("001.part.met", partmet::amule_part_met({"huge.mkv", c.size, {{1000, c.size}}, 1}));
        // The fixture's warnings outlast a case; without this, the count of one would fail from
        // the second refusal on.
        warnings.clear();
        Listing listed({folder.path()}, [this](const std::string &line) { warnings.push_back(line); }, 0ms);
        const std::vector<MountedFile> files = listed.list_now();
        // Its result is not needed: it is a second chance to repeat the warning.
        listed.list_now();
        if (c.listed) {
            ASSERT_THAT(names(files), ::testing::ElementsAre("huge.mkv")) << c.size;
            EXPECT_EQ(files[0].size, c.size);
            EXPECT_THAT(warnings, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(names(files), ::testing::IsEmpty()) << c.size;
            ASSERT_EQ(warnings.size(), 1u) << c.size;
            EXPECT_THAT(warnings[0], ::testing::HasSubstr("001.part.met: not mounted: its size, " +
                                                          std::to_string(c.size) + " bytes, is past the largest"));
        }
    }
}

TEST_F(MountListing, DownloadsThatAppearAreListedAndThoseThatGoAreNot)
{
    write("001.part", pattern(0, 1000));
    write("001.part.met", partmet::emule_part_met({"First.mkv", 1000, {}, 1}, "001.part"));
    Listing folder = listing();
    EXPECT_THAT(names(folder.list_now()), ::testing::ElementsAre("First.mkv"));
    write("002.part", pattern(0, 1000));
    write("002.part.met", partmet::emule_part_met({"Second.mkv", 1000, {}, 1}, "002.part"));
    EXPECT_THAT(names(folder.list_now()), ::testing::ElementsAre("First.mkv", "Second.mkv"));
    EXPECT_TRUE(folder.find("Second.mkv"));
    // Only the part.met goes; 001.part stays in the folder, and is not enough to keep the download
    // listed.
    fs::remove(dir.file("001.part.met"));
    EXPECT_THAT(names(folder.list_now()), ::testing::ElementsAre("Second.mkv"));
    EXPECT_FALSE(folder.find("First.mkv"));
}

TEST_F(MountListing, AListingYoungerThanItsFreshnessIsNotMadeAgain)
{
    write("001.part", pattern(0, 1000));
    write("001.part.met", partmet::emule_part_met({"First.mkv", 1000, {}, 1}, "001.part"));
    // An hour is far longer than the test runs, so files() answers from the first listing even
    // after a second download is written. list_now() looks at the folder whatever the age.
    Listing folder = listing(1h);
    EXPECT_THAT(names(folder.files()), ::testing::ElementsAre("First.mkv"));
    write("002.part", pattern(0, 1000));
    write("002.part.met", partmet::emule_part_met({"Second.mkv", 1000, {}, 1}, "002.part"));
    EXPECT_THAT(names(folder.files()), ::testing::ElementsAre("First.mkv"));
    EXPECT_THAT(names(folder.list_now()), ::testing::ElementsAre("First.mkv", "Second.mkv"));
}

TEST_F(MountListing, APartMetCaughtInTheMiddleOfARewriteKeepsTheFileAsItWas)
{
    const Bytes met = partmet::amule_part_met({"Film.mkv", 300000, {{1000, 2000}}, 1});
    write("001.part", pattern(0, 300000));
    write("001.part.met", met);
    // The same Listing must see both states: the entry it keeps is the one from its first look. A
    // part.met that was unreadable from the start is left out with a warning instead.
    Listing folder = listing();
    EXPECT_THAT(names(folder.list_now()), ::testing::ElementsAre("Film.mkv"));
    // Half of the bytes, as a reader would find them while a client is still writing.
    write("001.part.met", Bytes(met.begin(), met.begin() + static_cast<std::ptrdiff_t>(met.size() / 2)));
    const std::vector<MountedFile> files = folder.list_now();
    ASSERT_THAT(names(files), ::testing::ElementsAre("Film.mkv"));
    EXPECT_EQ(files[0].size, 300000u);
    EXPECT_THAT(warnings, ::testing::IsEmpty());
}

// The whole download is 12 * 4096 = 49152 bytes, and chunk n covers the bytes from n * 4096 up to
// (n + 1) * 4096. Losing chunk 4 leaves a gap from 16384 to 20480.
constexpr size_t chunk = 4096;
constexpr size_t chunks = 12;


// The watchers of the open files of these tests: a look every 10 ms.
const std::shared_ptr<dl::Watchers> &test_watchers()
{
    // Made at the first call and shared by every test of the process, which is how waiting_at()
    // sees the streams of a file that open() returned.
    static const std::shared_ptr<dl::Watchers> watchers = [] {
        dl::WatchOptions options;
        options.poll = std::chrono::milliseconds(10);
        return dl::Watchers::make(options);
    }();
    return watchers;
}

// Where a live stream waits, when one does.
std::optional<int64_t> waiting_at()
{
    // The first waiting head is taken, so the tests keep to one waiting read at a time. A test
    // that waits for a value here knows that its reader has really reached the gap.
    for (const dl::Playhead &head : test_watchers()->playheads()) {
        if (head.waiting)
            return head.position;
    }
    return std::nullopt;
}

// client() puts a partly received download in the folder, open() finds it through a Listing and
// opens it, and read() returns exactly the bytes that came. The content is a known pattern, so
// whole() gives the bytes expected at any range without looking at the disk.
class MountOpenFile : public ModuleFixture, public ::testing::WithParamInterface<ModeAndClient> {
  protected:
    ClientSimulation &client(const std::vector<uint64_t> &received, const std::string &name = "film.bin")
    {
        // Owned by the fixture, so the reference returned holds until the test ends or client() is
        // called again.
        client_ = std::make_unique<ClientSimulation>(dir.path(), "001", pattern(0, chunk * chunks),
                                                     GetParam().layout, chunk, 3, name);
        client_->start(received);
        return *client_;
    }

    static std::vector<uint64_t> all_but(std::initializer_list<size_t> lost) { return all_chunks_but(chunk, chunks, lost); }

    // The wait is how long a read may stay at a gap. Zero has gaps filled at once; 60s is longer
    // than the 20s the tests allow for a reader to reach its gap, so the wait does not run out
    // first. On failure it records the reason and returns null, which the caller must check.
    std::unique_ptr<OpenFile> open(std::chrono::milliseconds wait)
    {
        Listing listing({dir.path()}, [](const std::string &) {});
        const std::vector<MountedFile> files = listing.list_now();
        // An EXPECT with a check of its own below, because an ASSERT returns without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(files.size(), 1u);
        if (files.empty())
            return nullptr;
        dl::LiveOptions live;
        live.wait = wait;
        live.watchers = test_watchers();
        dl::Result<std::unique_ptr<OpenFile>> file =
            OpenFile::open(module, files[0], dl::OpenOptions::in_mode(GetParam().mode), live);
        EXPECT_TRUE(file) << file.reason();
        return file ? std::move(*file) : nullptr;
    }

    static Bytes read(OpenFile &file, int64_t offset, size_t count, Stop *stop = nullptr,
                      const dl::ReaderStop &until = {})
    {
        Bytes bytes(count);
        const OpenFile::Read got = file.read(offset, bytes.data(), count, until);
        // Cut to what was read, so that comparing with whole() checks the count as well as the
        // bytes.
        bytes.resize(got.count);
        if (stop != nullptr)
            *stop = got.stop;
        return bytes;
    }

    // The end is not included, so equal bounds give no bytes.
    static Bytes whole(int64_t from, int64_t to) { return pattern(from, to); }

    std::unique_ptr<ClientSimulation> client_;
};

TEST_P(MountOpenFile, ReadsAtRandomOffsetsAndSizesAreTheBytesOfTheStream)
{
    ClientSimulation &c = client(all_but({2, 5, 6}), "film.ts");
    auto file = open(0ms); // at rest: the gaps filled at once
    ASSERT_TRUE(file);
    // What the snapshot of the same download streams in the same mode.
    dl::OpenedDownload snapshot = dl::open_download(module, c.met_path(), dl::OpenOptions::in_mode(GetParam().mode));
    ASSERT_TRUE(snapshot) << snapshot.reason;
    // As long as the whole download, because in these modes a gap takes up its own length in the
    // stream.
    Bytes expected(chunk * chunks);
    size_t have = 0;
    while (have < expected.size()) {
        // A read may return less than asked, hence the loop; the check after it keeps a stream
        // that ends early from looping for ever.
        const int32_t got = snapshot.read(expected.data() + have, static_cast<int32_t>(expected.size() - have));
        ASSERT_GT(got, 0);
        have += static_cast<size_t>(got);
    }
    // A fixed seed, so that a failing offset comes back on the next run.
    std::mt19937 random(11);
    for (int i = 0; i < 200; ++i) {
        const auto offset = static_cast<int64_t>(random() % expected.size());
        const size_t count = 1 + random() % (3 * chunk);
        Stop stop{};
        const Bytes got = read(*file, offset, count, &stop);
        // What the file can give: at offset 49000, a read of 1000 gets 152 bytes and stops at the
        // end. A read that finishes exactly on the last byte got all it asked for, so its stop is
        // none.
        const size_t in_file = std::min(count, expected.size() - static_cast<size_t>(offset));
        ASSERT_EQ(got.size(), in_file) << "at " << offset;
        EXPECT_EQ(stop, in_file < count ? Stop::end : Stop::none);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + offset)) << "at " << offset;
    }
    Stop stop{};
    EXPECT_TRUE(read(*file, static_cast<int64_t>(expected.size()), 100, &stop).empty());
    EXPECT_EQ(stop, Stop::end);
}

TEST_P(MountOpenFile, AReadThatWaitsAtAGapHoldsUpNoOtherRead)
{
    ClientSimulation &c = client(all_but({4}));
    auto file = open(60s);
    ASSERT_TRUE(file);
    // Atomic because it is read while the waiter still runs; the bytes are looked at only after
    // the join.
    std::atomic<bool> done{false};
    Bytes waited;
    std::thread waiter([&] {
        // From 16484 to 20580: it starts inside the gap and ends in chunk 5, so once released it
        // must also read on past the gap.
        waited = read(*file, 4 * chunk + 100, chunk);
        done = true;
    });
    // Without this, the reads below could be over before the waiter reaches the gap, and would
    // prove nothing.
    ASSERT_TRUE(wait_until([] { return waiting_at() == static_cast<int64_t>(4 * chunk + 100); }, 20s));
    // Meanwhile, other reads, on other streams of the same file.
    for (const int64_t offset : {int64_t{0}, int64_t{9 * chunk}, int64_t{chunk + 7}}) {
        EXPECT_TRUE(read(*file, offset, chunk) == whole(offset, offset + static_cast<int64_t>(chunk))) << offset;
    }
    EXPECT_FALSE(done);
    // One stream is held by the waiter; the other served the three reads in turn, though they lie
    // far apart.
    EXPECT_EQ(file->streams(), 2u);
    c.receive(4);
    waiter.join();
    EXPECT_TRUE(waited == whole(4 * chunk + 100, 5 * chunk + 100));
}

TEST_P(MountOpenFile, AReadWithNoPlaceLeftAmongTheWaitingIsNotWaitedFor)
{
    ClientSimulation &c = client(all_but({4}));
    auto file = open(60s);
    auto at_rest = open(0ms); // what a read given no wait gets
    ASSERT_TRUE(file && at_rest);
    // A single place, so that one waiting read is enough to use them up. It is declared before the
    // thread, which holds a pointer to it until the join.
    karvel_mount::WaitingReads places(1);
    OpenFile::Read first;
    Bytes waited(chunk);
    std::thread waiter([&] { first = file->read(4 * chunk + 100, waited.data(), chunk, {}, &places); });
    ASSERT_TRUE(wait_until([] { return waiting_at() == static_cast<int64_t>(4 * chunk + 100); }, 20s));
    // The one place is taken: the next read at the gap is answered at once.
    Bytes second(chunk);
    // 100 bytes further into the same gap. It does not fail for lack of a place: it gets its full
    // count, with the gap filled as the mode fills it.
    const OpenFile::Read got = file->read(4 * chunk + 200, second.data(), chunk, {}, &places);
    EXPECT_TRUE(got.not_waited);
    EXPECT_EQ(got.count, chunk);
    // Compared while chunk 4 is still missing; after it arrives, at_rest could give the real bytes
    // instead of the filled ones.
    EXPECT_TRUE(second == read(*at_rest, 4 * chunk + 200, chunk));
    c.receive(4);
    waiter.join();
    EXPECT_FALSE(first.not_waited);
    EXPECT_TRUE(waited == whole(4 * chunk + 100, 5 * chunk + 100));
    // Its place given back, the next read that meets a gap may wait again.
    EXPECT_TRUE(places.take());
}

TEST_P(MountOpenFile, APartFileCutShortUnderAReaderFailsItsReadsPastTheCut)
{
    // The gap is in the last chunk, away from every read below, so a read that stops short does so
    // because of the cut.
    ClientSimulation &c = client(all_but({11}));
    auto file = open(60s);
    ASSERT_TRUE(file);
    EXPECT_TRUE(read(*file, 0, chunk) == whole(0, chunk));
    // 12338, which is 50 bytes into chunk 3.
    const auto cut = static_cast<int64_t>(3 * chunk + 50);
    fs::resize_file(c.part_path(), static_cast<uintmax_t>(cut));
    Stop stop{};
    // What is left reads; past it, a failure where the part.met says there are bytes.
    EXPECT_TRUE(read(*file, cut - 100, 100, &stop) == whole(cut - 100, cut));
    // Exactly at the cut, well past it, and across it: the last starts at 12288 and gets the 50
    // bytes that are left before it fails.
    for (const int64_t offset : {cut, int64_t{6 * chunk}, cut - 50}) {
        const Bytes got = read(*file, offset, chunk, &stop);
        EXPECT_EQ(stop, Stop::truncated) << offset;
        // The larger of the two makes the range empty for a read that starts at or past the cut.
        EXPECT_TRUE(got == whole(offset, std::max(offset, cut))) << offset;
    }
    EXPECT_THAT(file->truncation(), ::testing::HasSubstr("its part file was cut short to " + std::to_string(cut)));
}

TEST_P(MountOpenFile, AWaitEndsWhenTheReaderSaysSo)
{
    client(all_but({4}));
    auto file = open(60s);
    ASSERT_TRUE(file);
    // Told (an unmount), and asked (the kernel's interrupt of the request).
    dl::StopSource unmount;
    // The stop comes only once the reader waits, so it is the wait that it ends and not a read
    // that had yet to start.
    std::thread stopper([&unmount] {
        if (wait_until([] { return waiting_at().has_value(); }, 20s))
            unmount.request_stop();
    });
    Stop stop{};
    // From 12288 to 20480: chunk 3 is there and chunk 4 is not, so half of the count comes back.
    const Bytes got = read(*file, 3 * chunk, 2 * chunk, &stop, {unmount.get_token(), nullptr});
    stopper.join();
    // The bytes before the gap, and where it stopped.
    EXPECT_TRUE(got == whole(3 * chunk, 4 * chunk));
    EXPECT_EQ(stop, Stop::cut);
    // No token this time, only a question that answers yes at once. The read starts in the gap, so
    // it has no bytes to give.
    EXPECT_TRUE(read(*file, 4 * chunk, 10, &stop, {{}, [] { return true; }}).empty());
    EXPECT_EQ(stop, Stop::cut);
}

TEST_P(MountOpenFile, AReaderReadsOnToTheEndOfAFinishedDownloadMovedAway)
{
    ClientSimulation &c = client(all_but({4}));
    auto file = open(60s);
    ASSERT_TRUE(file);
    std::thread arrival([&c] {
        if (wait_until([] { return waiting_at().has_value(); }, 20s))
            c.receive(4);
    });
    EXPECT_TRUE(read(*file, 4 * chunk, chunk) == whole(4 * chunk, 5 * chunk));
    arrival.join();
    // Chunk 4 was the only one missing; the move below stands for a download that has finished.
    ASSERT_TRUE(c.complete());
    c.finish(ClientSimulation::Finish::move_away);
    // A new listing finds nothing, so the reads below depend on the file that was opened before
    // the move.
    EXPECT_THAT(Listing({dir.path()}, [](const std::string &) {}).list_now(), ::testing::IsEmpty());
    // Another reader's read, while the first one waits at no gap: the new
    // stream cannot open, the one there is serves it.
    std::mt19937 random(5);
    for (int i = 0; i < 20; ++i) {
        const auto offset = static_cast<int64_t>(random() % (chunk * chunks));
        // The end is clipped to 49152, as a read near it returns fewer than 1000 bytes.
        EXPECT_TRUE(read(*file, offset, 1000) ==
                    whole(offset, std::min<int64_t>(offset + 1000, static_cast<int64_t>(chunk * chunks))))
            << offset;
    }
    EXPECT_TRUE(read(*file, 0, chunk * chunks) == whole(0, chunk * chunks));
}

TEST_P(MountOpenFile, ADownloadRemovedUnfinishedEndsItsReads)
{
    ClientSimulation &c = client(all_but({4}));
    auto file = open(60s);
    ASSERT_TRUE(file);
    std::thread remover([&c] {
        if (wait_until([] { return waiting_at().has_value(); }, 20s))
            c.remove();
    });
    Stop stop{};
    // Empty because the read starts at the gap itself, with no received bytes before it.
    EXPECT_TRUE(read(*file, 4 * chunk, chunk, &stop).empty());
    remover.join();
    EXPECT_EQ(stop, Stop::removed);
    // Chunk 0 had been received, yet it is refused too: after a removal the whole file ends,
    // unlike after a finished download is moved.
    EXPECT_TRUE(read(*file, 0, chunk, &stop).empty());
    EXPECT_EQ(stop, Stop::removed);
}

// The tests compare bytes at their offsets in the download, so they hold only for modes that leave
// each byte in its place. Each pair of mode and client runs them all.
INSTANTIATE_TEST_SUITE_P(ModesThatKeepOffsets, MountOpenFile,
                         ::testing::ValuesIn(modes_and_clients(true)), mode_and_client_name);

} // namespace
} // namespace karvel_test
