// The download library's own pieces: the report of an open read from the
// module's lines, what opens of one part.met share, the gap table's
// mappings against a plain model, the gap-mode table, outside text made
// safe to read, and the clients' folders found.
#include "catalog.h"
#include "client_folders.h"
#include "gap_table.h"
#include "messages.h"
#include "met_writer.h"
#include "module_fixture.h"
#include "opening.h"
#include "report.h"
#include "text.h"

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

namespace karvel_test {
namespace {

// Two functions are held to the same inputs: printable must escape format characters, controls and
// broken UTF-8 alike, while visible_format_characters escapes the format characters and leaves
// controls and stray bytes as they came.
TEST(OutsideText, FormatCharactersAreShownEscapedAndControlsAsBytes)
{
    const struct {
        std::string text, printable, visible;
    } cases[] = {
        {"film.mkv", "film.mkv", "film.mkv"},
        {"東京 夜景.webm", "東京 夜景.webm", "東京 夜景.webm"},
        {"\u202Evkm.exe", "\\u202evkm.exe", "\\u202evkm.exe"}, // right-to-left override
        {"a\u2066b\u2069c\u2067d\u2068e", "a\\u2066b\\u2069c\\u2067d\\u2068e", "a\\u2066b\\u2069c\\u2067d\\u2068e"},
        {"\u200E\u200F\u061C", "\\u200e\\u200f\\u061c", "\\u200e\\u200f\\u061c"},
        {"zero\u200Bwidth\uFEFF", "zero\\u200bwidth\\ufeff", "zero\\u200bwidth\\ufeff"},
        {"tag\U000E0041", "tag\\U000e0041", "tag\\U000e0041"}, // past the first plane
        // Right-to-left letters are no format characters: kept.
        {"\u05E9\u05DC\u05D5\u05DD.mkv", "\u05E9\u05DC\u05D5\u05DD.mkv", "\u05E9\u05DC\u05D5\u05DD.mkv"},
        // Controls and bytes that are no UTF-8 are the terminal's escapes only.
        {"bell\x07\x1b[2J", "bell\\x07\\x1b[2J", "bell\x07\x1b[2J"},
        {"cut\xE2\x80", "cut\\xe2\\x80", "cut\xE2\x80"},
        {"\xC2\x85next", "\\xc2\\x85next", "\xC2\x85next"}, // C1
        {"half\xED\xA0\x80", "half\\xed\\xa0\\x80", "half\xED\xA0\x80"}, // a UTF-16 surrogate alone
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dl::printable(c.text), c.printable) << c.text;
        EXPECT_EQ(dl::visible_format_characters(c.text), c.visible) << c.text;
    }
    // Mostly the edges of ranges, so that a bound off by one shows: 0x202A and 0x202E, 0x2066 and
    // 0x2069. The cast prints the code point as a number, since C++20 streams take no char32_t.
    for (const char32_t format : {0x00AD, 0x061C, 0x200B, 0x200F, 0x202A, 0x202E, 0x2066, 0x2069, 0xFEFF, 0xE007F})
        EXPECT_TRUE(dl::is_format_character(format)) << static_cast<uint32_t>(format);
    // The neighbours just outside those ranges: 0x200A lies before 0x200B, 0x2010 after 0x200F,
    // 0x2029 before 0x202A, 0x2065 before 0x2066 and 0xE0080 after 0xE007F.
    for (const char32_t other : {0x0041, 0x00AC, 0x200A, 0x2010, 0x2029, 0x2065, 0x05D0, 0xFFFD, 0xE0080})
        EXPECT_FALSE(dl::is_format_character(other)) << static_cast<uint32_t>(other);
}

class OpenReports : public ModuleFixture {};

// The clients' download folders, as found where they keep them: aMule's in
// the home, eMule's in its installation or the user's application data,
// each by its configuration's TempDir and its own Temp folder, once each.
TEST(ClientFolders, AreFoundWhereTheClientsKeepThem)
{
    namespace fs = std::filesystem;
    TempDir places;
    const std::string home = places.file("home"), programs = places.file("Program Files"),
                      data = places.file("AppData");
    // The application data gets a config folder but no Temp, and the installation gets both, so
    // the result must come from two different eMule places.
    for (const std::string &folder : {home + "/.aMule/Temp", home + "/Downloads/amule-temp", programs + "/eMule/config",
                                      programs + "/eMule/Temp", data + "/eMule/config", places.file("D/Temp")})
        fs::create_directories(folder);
    // The key is in lower case and stands after a section header and another key: its match must
    // not depend on case or on being the first line.
    places.write("home/.aMule/amule.conf", "[eMule]\nNick=me\ntempdir=" + home + "/Downloads/amule-temp\n");
    // eMule writes its preferences.ini in UTF-16 with a byte-order mark.
    std::string ini = "\xFF\xFE";
    // A zero byte after each character makes little-endian UTF-16, as the mark FF FE announces.
    // This holds for ASCII alone, so the temporary path must be ASCII.
    for (char c : "[eMule]\r\nTempDir=" + places.file("D/Temp") + "\r\n")
        ini += std::string{c, '\0'};
    places.write("AppData/eMule/config/preferences.ini", ini);
    // A TempDir with no value must add no folder; from this installation only its own Temp is
    // expected.
    places.write("Program Files/eMule/config/preferences.ini", "TempDir=\r\n");

    const std::vector<dl::ClientFolder> found =
        dl::client_temp_folders({.home = home, .app_data = {data}, .programs = {programs}});
    // Paths as the system names them (Windows joins with either slash).
    std::vector<std::pair<std::string, fs::path>> folders;
    for (const dl::ClientFolder &folder : found)
        folders.emplace_back(folder.client, fs::path(folder.folder).lexically_normal());
    const auto normal = [](const std::string &path) { return fs::path(path).lexically_normal(); };
    // The order is checked too: for aMule the folder its configuration names comes before its own
    // Temp.
    EXPECT_EQ(folders, (std::vector<std::pair<std::string, fs::path>>{
                           {"aMule", normal(home + "/Downloads/amule-temp")},
                           {"aMule", normal(home + "/.aMule/Temp")},
                           {"eMule", normal(places.file("D/Temp"))},
                           {"eMule", normal(programs + "/eMule/Temp")},
                       }));
    // Stops the test before found[0] is read from an empty list.
    ASSERT_FALSE(found.empty());
    const std::string said = "TempDir of ";
    // The found text is a fixed phrase followed by the path of the configuration file. The two
    // halves are compared apart because the path may be joined with either slash and must be
    // normalized first.
    EXPECT_EQ(found[0].found.substr(0, said.size()), said);
    EXPECT_EQ(normal(found[0].found.substr(said.size())), normal(home + "/.aMule/amule.conf"));
    // None there: none found; a TempDir that is no folder is passed over.
    EXPECT_EQ(dl::client_temp_folders({.home = places.file("nobody"), .app_data = {}, .programs = {}}).size(), 0u);
    places.write("home/.aMule/amule.conf", "TempDir=" + home + "/gone\n");
    // The one folder left is .aMule/Temp, which still exists though the configuration now points
    // to a folder that does not.
    EXPECT_EQ(dl::client_temp_folders({.home = home, .app_data = {}, .programs = {}}).size(), 1u);

    // A client's own folder holds its Temp folder; a download folder does not.
    EXPECT_EQ(normal(dl::temp_folder_within(home + "/.aMule")->folder), normal(home + "/.aMule/Temp"));
    EXPECT_EQ(dl::temp_folder_within(programs + "/eMule")->client, "eMule");
    places.write("home/.aMule/Temp/001.part.met", std::string("x"));
    // With a part.met in it this is a download folder itself, and no Temp folder lies within it,
    // so nothing is found.
    EXPECT_FALSE(dl::temp_folder_within(home + "/.aMule/Temp"));
    EXPECT_FALSE(dl::temp_folder_within(places.file("D/Temp")));
}

TEST_F(OpenReports, TellThePartFileAndTheGapTableTheModuleOpened)
{
    // Bounds of 2^31 and more, which the module's debug line prints as
    // negative numbers, and a first attempt that fails (by the part file's path).
    Download download = make_download(dir, "movie.part", 5000, {{100, 50}, {0x80000000u, 0x10000000u}, {4000, 10}});
    // Opened by its part.met or by its part file, the download must give the same report; the
    // inner checks therefore do not depend on which path was asked for.
    for (const std::string &path : {download.met_path, download.part_path}) {
        SCOPED_TRACE(path);
        zeb::Stream stream(module.host, "file", path);
        ASSERT_EQ(stream.open(), 0);
        // The last argument tells whether the open succeeded: true here after open() gave 0, false
        // below for the file that does not exist.
        const dl::OpenReport report = dl::report_open(path, stream.open_log(), true);
        EXPECT_EQ(report.part_path, download.part_path);
        EXPECT_EQ(report.met_path, download.met_path);
        // The download was made from starts and sizes, the report holds starts and ends: {100, 50}
        // becomes 100-150, and 0x80000000 with 0x10000000 ends at 0x90000000. The large bounds
        // must come back unsigned although the log prints them as negative.
        EXPECT_EQ(report.gaps, (dl::GapTable{{100, 150}, {4000, 4010}, {0x80000000u, 0x90000000u}}));
        EXPECT_THAT(report.inputs, ::testing::Contains(download.part_path));
        EXPECT_EQ(report.refusal, dl::Refusal::none);
    }
    zeb::Stream missing(module.host, "file", dir.file("nothing.part"));
    EXPECT_NE(missing.open(), 0);
    const dl::OpenReport report = dl::report_open(dir.file("nothing.part"), missing.open_log(), false);
    EXPECT_EQ(report.refusal, dl::Refusal::no_such_file);
    EXPECT_THAT(report.reason, ::testing::StartsWith(dir.file("nothing.part") + " does not exist"));
    EXPECT_FALSE(report.lines.empty()); // the module's warning
    EXPECT_TRUE(report.gaps.empty());
}

class OpenCaches : public ModuleFixture {};

// All opens here share one cache. The test goes through the states of a part.met in turn: settled,
// changed, just written, gone, and read by a live open. Each step relies on the file and the cache
// as the step before left them, so the order matters.
TEST_F(OpenCaches, AClientsPartMetIsCopiedForTheModuleOnceWhileItStaysTheSame)
{
    namespace fs = std::filesystem;
    dir.write("001.part", pattern(0, 5000));
    const std::string met = dir.file("001.part.met");
    auto write_met = [&](const std::vector<std::pair<uint64_t, uint64_t>> &gaps, std::optional<int> minutes_ago) {
        dir.write("001.part.met", partmet::amule_part_met({"film.bin", 5000, gaps, 0}));
        // Setting the time back makes the file count as settled. Without a value it keeps the time
        // of the write just made, and the cache must then not trust it.
        if (minutes_ago)
            fs::last_write_time(met, fs::file_time_type::clock::now() - std::chrono::minutes(*minutes_ago));
    };
    dl::OpenOptions options = dl::OpenOptions::in_mode(dl::GapMode::zero);
    // The options hold the cache by shared pointer, so each open made with them meets what earlier
    // ones kept.
    options.cache = std::make_shared<dl::OpenCache>();
    auto open = [&] {
        dl::OpenedDownload opened = dl::open_download(module, met, options);
        EXPECT_TRUE(opened) << opened.reason;
        // The module opened a copy made for it rather than the client's own file; the path checks
        // below compare where that copy lies.
        EXPECT_TRUE(opened.through_copy);
        return opened;
    };

    write_met({{1000, 2000}}, 60);
    const dl::OpenedDownload first = open(), second = open();
    EXPECT_EQ(second.report.met_path, first.report.met_path); // the same copy
    EXPECT_TRUE(fs::exists(first.report.met_path));
    EXPECT_EQ(second.gaps, (dl::GapTable{{1000, 2000}}));
    // The download still goes by the client's path; the path of the copy appears in the report
    // alone.
    EXPECT_EQ(second.met_path, met);

    // Written anew in place, settled again: read and copied anew, the old
    // copy gone.
    write_met({{3000, 4000}}, 30);
    const dl::OpenedDownload changed = open();
    EXPECT_NE(changed.report.met_path, first.report.met_path);
    EXPECT_EQ(changed.gaps, (dl::GapTable{{3000, 4000}}));
    // The downloads first and second are still held here, yet their copy is gone: an opened
    // download does not keep its copy on disk, the cache decides that.
    EXPECT_FALSE(fs::exists(first.report.met_path));

    // Just written: the next write may leave the same size and time (times
    // are coarse), so nothing is kept.
    write_met({{4000, 4500}}, std::nullopt);
    // This time is put back on the second write below, so that the time cannot tell the two
    // versions apart. The open after it must find 4100-4200; an answer of 4000-4500 would come
    // from something kept too early.
    const fs::file_time_type written = fs::last_write_time(met);
    const dl::OpenedDownload fresh = open();
    EXPECT_EQ(fresh.gaps, (dl::GapTable{{4000, 4500}}));
    EXPECT_FALSE(fs::exists(fresh.report.met_path));
    dir.write("001.part.met", partmet::amule_part_met({"film.bin", 5000, {{4100, 4200}}, 0}));
    fs::last_write_time(met, written);
    EXPECT_EQ(open().gaps, (dl::GapTable{{4100, 4200}}));

    // What is known of a part.met that has gone goes (its copy with it)
    // when the next is kept.
    write_met({{1000, 2000}}, 60);
    // The opened download is a temporary and ends with this line, so a copy that still exists
    // afterwards is held by the cache.
    const std::string kept_copy = open().report.met_path;
    ASSERT_TRUE(fs::exists(kept_copy));
    dir.write("002.part", pattern(0, 5000));
    dir.write("002.part.met", partmet::amule_part_met({"other.bin", 5000, {{10, 20}}, 0}));
    // Set back an hour because a part.met just written is not kept, and it is the keeping of this
    // one that clears out what belongs to the vanished file.
    fs::last_write_time(dir.file("002.part.met"), fs::file_time_type::clock::now() - std::chrono::minutes(60));
    fs::rename(met, met + ".away");
    EXPECT_TRUE(dl::open_download(module, dir.file("002.part.met"), options));
    EXPECT_FALSE(fs::exists(kept_copy));
    // Put back for the live open below. A rename leaves the time of the last write as it was, so
    // the file still counts as settled.
    fs::rename(met + ".away", met);

    // A live open reads it as it is, and shows the lines of the open that
    // opened it (its copy's), none of the module's refusal of the client's file.
    std::vector<zeb::LogEntry> shown;
    options.lines_as_they_come = true;
    // The sink collects lines while the open runs. Their subjects tell the two attempts apart: a
    // line about the client's own path would be the hidden refusal, a line about the copy belongs
    // to the open that succeeded.
    options.sink = [&](const zeb::LogEntry &entry) { shown.push_back(entry); };
    const dl::OpenedDownload live = open();
    EXPECT_EQ(live.gaps, (dl::GapTable{{1000, 2000}}));
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [&](const zeb::LogEntry &e) { return e.subject == met; }));
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [&](const zeb::LogEntry &e) { return e.subject == live.report.met_path; }));
}

TEST_F(OpenCaches, OpensGoOnWhenTheProgramsPrivateDirectoryWasRemovedUnderThem)
{
#ifdef _WIN32
    GTEST_SKIP() << "the folder is held open by its owner here, so that no sweep takes it: it is not removed whole";
#endif
    namespace fs = std::filesystem;
    dir.write("001.part", pattern(0, 5000));
    dl::OpenOptions options = dl::OpenOptions::in_mode(dl::GapMode::zero);
    options.cache = std::make_shared<dl::OpenCache>();
    auto open = [&](const std::vector<std::pair<uint64_t, uint64_t>> &gaps) {
        dir.write("001.part.met", partmet::amule_part_met({"film.bin", 5000, gaps, 0}));
        // An hour old, so that the cache would keep and reuse the copy; the removal below then
        // hits a cache that believes it still has one.
        fs::last_write_time(dir.file("001.part.met"), fs::file_time_type::clock::now() - std::chrono::hours(1));
        return dl::open_download(module, dir.file("001.part.met"), options);
    };
    const dl::OpenedDownload first = open({{1000, 2000}});
    ASSERT_TRUE(first) << first.reason;
    ASSERT_TRUE(first.through_copy);
    // The directory is learnt from the copy's own path, so the test needs no knowledge of how it
    // is named.
    const fs::path directory = fs::path(first.report.met_path).parent_path();
    ASSERT_TRUE(fs::exists(directory));
    fs::remove_all(directory); // by a cleaner of old temporary files
    // The gaps differ from the first open's, so a new copy has to be written, and for that the
    // directory must be made again. The table 3000-4000 below shows that nothing from the first
    // copy was used.
    const dl::OpenedDownload after = open({{3000, 4000}});
    ASSERT_TRUE(after) << after.reason;
    EXPECT_TRUE(after.through_copy);
    EXPECT_EQ(after.gaps, (dl::GapTable{{3000, 4000}}));
    EXPECT_TRUE(fs::exists(after.report.met_path));
}

// A client that saves its part.met in place: the file cut to nothing, then
// written anew a few bytes at a time.
void rewrite_in_place(const std::string &path, const Bytes &bytes)
{
    // Opening with trunc already empties the file, so from here until the first piece is written a
    // reader finds zero bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.flush();
    // A reader may meet the file at each step of 16 bytes. For 100 bytes there are six pieces of
    // 16 and a last one of 4, which the min below works out.
    for (size_t at = 0; at < bytes.size(); at += 16) {
        out.write(reinterpret_cast<const char *>(bytes.data() + at),
                  static_cast<std::streamsize>(std::min<size_t>(16, bytes.size() - at)));
        // Without a flush for each piece the stream would gather them in its buffer, and the
        // half-written states that the tests need would hardly be seen.
        out.flush();
    }
}

// Fixture for a part.met that is met while being rewritten. The part file is the same throughout;
// tests vary the part.met and its .bak, and readers() then asks four routes into the library for
// the gaps, in a form that can be compared.
class RewrittenInPlace : public ModuleFixture {
  protected:
    RewrittenInPlace() { dir.write("001.part", pattern(0, 5000)); }

    static Bytes met_with(std::vector<std::pair<uint64_t, uint64_t>> gaps)
    {
        // Name and size stay the same, the size matching the part file's 5000 bytes, so versions
        // differ in their gaps alone and the gaps tell which version was read.
        return partmet::amule_part_met({"film.bin", 5000, std::move(gaps), 0});
    }
    // The part.met read for a listing, an open and a watcher: the gaps each
    // read, or why it could not.
    std::vector<std::pair<std::string, dl::Result<dl::GapTable>>> readers()
    {
        // Always four entries, in the order read, listing, open, watcher. They are taken one after
        // another, so while a client is writing, each may see a different version; callers must
        // judge each entry by itself.
        std::vector<std::pair<std::string, dl::Result<dl::GapTable>>> got;
        const dl::Result<dl::PartMetRead> read = dl::read_part_met(met);
        got.emplace_back("read", read ? dl::Result<dl::GapTable>(dl::GapTable::of_ranges(read->download.gaps))
                                      : dl::Result<dl::GapTable>(dl::Failure{read.reason()}));
        // The listing has three outcomes: the download is not listed, it is listed with an error,
        // or it was read. The first two become failures with their own text, so that a failed
        // check names the cause.
        const std::optional<dl::CatalogEntry> listed = catalog.find("001");
        got.emplace_back("listing", !listed ? dl::Result<dl::GapTable>(dl::Failure{"no such download"})
                                    : !listed->error.empty() ? dl::Result<dl::GapTable>(dl::Failure{listed->error})
                                    : dl::Result<dl::GapTable>(dl::GapTable::of_ranges(listed->read->download.gaps)));
        const dl::OpenedDownload opened = dl::open_download(module, met, dl::OpenOptions::in_mode(dl::GapMode::zero));
        got.emplace_back("open", opened ? dl::Result<dl::GapTable>(opened.gaps)
                                        : dl::Result<dl::GapTable>(dl::Failure{opened.reason}));
        // A new set of watchers is made for each call, so that this is a watcher's first reading
        // and not one remembered from an earlier round. Notifications are off, as a single look
        // needs none.
        dl::WatchOptions options;
        options.notifications = false;
        const auto snapshot = dl::Watchers::make(options)->of(met)->current();
        got.emplace_back("watcher", snapshot->reading ? dl::Result<dl::GapTable>(snapshot->gaps())
                                                      : dl::Result<dl::GapTable>(dl::Failure{"no reading"}));
        return got;
    }

    const std::string met = dir.file("001.part.met");
    // Lives as long as the fixture, so one catalog answers in each round, while the open and the
    // watcher start afresh.
    dl::Catalog catalog{{dir.path()}};
};

// Caught in the middle of its rewrite (just written, and cut to nothing or
// short): its .bak copy stands in. Empty for longer, it is unreadable.
TEST_F(RewrittenInPlace, APartMetCaughtInItsRewriteIsReadFromItsCopy)
{
    namespace fs = std::filesystem;
    const Bytes whole = met_with({{1000, 2000}});
    // Age and length decide together. Just written, a short or empty file is taken for a rewrite
    // under way and the .bak is read. After a minute an empty file is refused even with a .bak
    // beside it, while one cut to 40 bytes is still replaced by the .bak.
    const struct {
        const char *what;
        size_t kept; // bytes of the part.met left
        bool settled; // written a minute ago
        bool read;   // from the .bak
    } cases[] = {
        {"cut to nothing just now", 0, false, true},
        {"cut short just now", 40, false, true},
        {"cut to nothing a minute ago", 0, true, false},
        {"cut short a minute ago", 40, true, true}, // damaged
    };
    // The .bak has its gap at 1000-3000, the part.met at 1000-2000, so the table that comes back
    // shows which of the two was read.
    dir.write("001.part.met.bak", met_with({{1000, 3000}}));
    dir.write("001.part.met", whole);
    // Has the catalog list the download once while its part.met is whole, before the cases start
    // to cut it.
    ASSERT_EQ(catalog.list().size(), 1u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("001.part.met", Bytes(whole.begin(), whole.begin() + static_cast<long>(c.kept)));
        // Must follow the write, which sets the time to now; the cases without it stay just
        // written.
        if (c.settled)
            fs::last_write_time(met, fs::file_time_type::clock::now() - std::chrono::minutes(1));
        for (const auto &[reader, got] : readers()) {
            SCOPED_TRACE(reader);
            if (c.read) {
                ASSERT_TRUE(got) << got.reason();
                EXPECT_EQ(*got, (dl::GapTable{{1000, 3000}}));
            } else {
                EXPECT_FALSE(got);
            }
        }
    }
}

// Rewritten in place again and again, with no .bak to stand in: every
// listing, open and watcher's first reading reads one of its versions whole.
TEST_F(RewrittenInPlace, EveryReadOfAPartMetRewrittenOverAndOverReadsItWhole)
{
    // One version has one gap and the other two, so a mix of both or a cut file would give neither
    // of the two expected tables.
    const Bytes versions[] = {met_with({{1000, 2000}}), met_with({{1000, 1500}, {3000, 3100}})};
    dir.write("001.part.met", versions[0]);
    ASSERT_EQ(catalog.list().size(), 1u);
    std::atomic<bool> done{false};
    std::atomic<int> rewrites{0};
    std::thread client([&] {
        for (int n = 0; !done; ++n) {
            rewrite_in_place(met, versions[n % 2]);
            // Counted after the file is whole again, so the count stands for finished rewrites.
            ++rewrites;
            // The pause leaves the file whole for a moment between rewrites, which gives a reader
            // that tries again the chance to succeed.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Failures are counted rather than asserted in the loop: an ASSERT would leave the test with
    // the client thread still running, and destroying a joinable std::thread ends the program.
    int failed = 0;
    std::string first_failure;
    // Reads for as long as a thousand rewrites take (ten seconds at the most).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int rounds = 0;
    for (; rewrites < 1000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        for (const auto &[reader, got] : readers()) {
            // Either version is right, since the client may switch between them at any moment;
            // what counts is that the table belongs to one of them entirely.
            const bool whole = got && (*got == dl::GapTable{{1000, 2000}} || *got == dl::GapTable{{1000, 1500}, {3000, 3100}});
            // The count rises for each failed read, but its old value is 0 only for the first, so
            // only that text is kept for the message.
            if (!whole && failed++ == 0)
                first_failure = reader + ": " + (got ? "another table" : got.reason());
        }
    }
    // Must come before the join, as the client loops until it sees this flag.
    done = true;
    client.join();
    EXPECT_EQ(failed, 0) << first_failure << " (" << failed << " of " << 4 * rounds << " reads)";
    // Fails the test if the deadline ended the loop first: too few rewrites would prove little.
    EXPECT_GE(rewrites.load(), 1000);
}

TEST(OpenReport, ReadsTheModulesOwnTexts)
{
    // Lines made from the very texts the module logs with.
    const auto line = [](zeb::LogLevel level, std::string subject, const char *format,
                         const std::vector<std::string> &fields) {
        // Fills the module's format with fields given as text, so a changed wording in the module
        // reaches this test and the report's parser together.
        return zeb::LogEntry{level, dl::text_of(format, fields), std::move(subject)};
    };
    namespace msg = karvel_messages;
    using zeb::LogLevel;
    // The log of an open that succeeds. The first opening line names the part.met, the second,
    // still logged under the part.met's subject, names the part file; the report must take its two
    // paths from these.
    const std::vector<zeb::LogEntry> opened = {
        line(LogLevel::debug, "/d/x.part.met", msg::opening_file, {"/d/x.part.met"}),
        line(LogLevel::debug, "/d/x.part.met", msg::added_gap, {"-100", "-50"}),
        line(LogLevel::debug, "/d/x.part.met", msg::added_gap, {"7", "9"}),
        line(LogLevel::debug, "/d/x.part.met", msg::opening_file, {"/d/x.part"}),
        line(LogLevel::debug, "/d/x.part", msg::adding_file, {"/d/x.part.1"}),
    };
    const dl::OpenReport report = dl::report_open("/d/x.part.met", opened, true);
    EXPECT_EQ(report.part_path, "/d/x.part");
    EXPECT_EQ(report.met_path, "/d/x.part.met");
    // Negative numbers are read as 32-bit unsigned: -100 is 2^32 - 100, or 0xFFFFFF9C, and -50 is
    // 0xFFFFFFCE.
    EXPECT_EQ(report.gaps, (dl::GapTable{{0xFFFFFF9Cu, 0xFFFFFFCEu}, {7, 9}}));
    EXPECT_THAT(report.inputs, ::testing::IsSupersetOf({"/d/x.part", "/d/x.part.1"}));

    // Each row gives a log, the refusal it must lead to and the exact sentence shown. Where an
    // error is followed by a warning about a missing .met, as for y and w, the error decides the
    // kind of refusal; the last row has no error line, and the missing part file decides.
    const struct {
        std::vector<zeb::LogEntry> log;
        dl::Refusal refusal;
        std::string reason;
    } refusals[] = {
        {{line(LogLevel::error, "/d/dir", msg::unknown_file_type, {"/d/dir"})},
         dl::Refusal::directory,
         "/d/dir is a directory, not a download"},
        {{line(LogLevel::error, "/d/y", msg::unexpected_eof, {}),
          line(LogLevel::warning, "/d/y.met", msg::missing_file, {"/d/y.met", "No such file or directory"})},
         dl::Refusal::damaged,
         "/d/y is not a part.met file that karvel can read (unexpected EOF)"},
        {{line(LogLevel::error, "/d/z", msg::cannot_open_file, {"/d/z", "Permission denied"})},
         dl::Refusal::unreadable,
         "/d/z cannot be read: /d/z (Permission denied)"},
        {{line(LogLevel::error, "/d/w", msg::file_is_empty, {"/d/w"}),
          line(LogLevel::warning, "/d/w.met", msg::missing_file, {"/d/w.met", "No such file or directory"})},
         dl::Refusal::empty,
         "/d/w is empty, and there is no /d/w.met beside it"},
        {{line(LogLevel::debug, "/d/v.met", msg::opening_file, {"/d/v.met"}),
          line(LogLevel::warning, "/d/v.part", msg::missing_file, {"/d/v.part", "No such file or directory"})},
         dl::Refusal::part_missing,
         "nothing has been received yet: the part file named by /d/v.met is missing: /d/v.part"},
    };
    for (const auto &c : refusals) {
        // The path asked for is the subject of the first line, except in the last row: its log
        // begins with the .met, though the user named /d/v.
        const std::string path = c.log.front().subject == "/d/v.met" ? "/d/v" : c.log.front().subject;
        const dl::OpenReport refused = dl::report_open(path, c.log, false);
        EXPECT_EQ(refused.refusal, c.refusal) << c.reason;
        EXPECT_EQ(refused.reason, c.reason);
    }
}

// Remove mode's offsets by walking the gaps one by one.
int64_t walked_logical(const std::vector<dl::Gap> &gaps, int64_t physical)
{
    // Takes from the offset the bytes of each gap that lie below it. With gaps 10-20 and 30-40,
    // offset 35 loses 10 and then 5, which gives 20.
    int64_t logical = physical;
    for (const dl::Gap &gap : gaps) {
        // Relies on gaps sorted by start: once one starts at or past the offset, no later one can
        // lie below it.
        if (static_cast<int64_t>(gap.start) >= physical)
            break;
        // The min cuts off a gap that holds the offset, so that only its part below the offset is
        // taken away.
        logical -= std::min<int64_t>(physical, static_cast<int64_t>(gap.end)) - static_cast<int64_t>(gap.start);
    }
    return logical;
}

TEST(GapTables, MapRemoveModeOffsetsBothWaysAsAWalkOverTheGaps)
{
    // A fixed seed gives the same tables in each run, so a failing round can be repeated.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<dl::Gap> gaps;
        uint64_t at = random() % 3;
        for (int n = static_cast<int>(random() % 12); n > 0; --n) {
            // The gaps come out sorted and at least one byte apart. From 5 with size 3 the gap is
            // 5-8 and the next can start at 9 at the earliest.
            at += random() % 50; // gaps may touch offset 0 or each other's neighbourhood
            const uint64_t size = 1 + random() % 40;
            gaps.push_back({at, at + size});
            at += size + 1;
        }
        const dl::GapTable table(gaps);
        // Goes past the end of the last gap, so that offsets with all gaps behind them are tried
        // as well.
        for (int64_t physical = 0; physical < static_cast<int64_t>(at) + 20; ++physical) {
            const int64_t logical = table.logical_of(physical, dl::GapMode::remove);
            ASSERT_EQ(logical, walked_logical(gaps, physical)) << "physical " << physical;
            const auto holding = table.holding(static_cast<uint64_t>(physical));
            if (holding == table.end()) {
                // A received byte comes back where it was.
                ASSERT_EQ(table.physical_of(logical, dl::GapMode::remove), physical);
            } else {
                // Inside a gap: the logical offset is the gap's start, whose byte lies past it.
                ASSERT_EQ(logical, walked_logical(gaps, static_cast<int64_t>(holding->start)));
                // With a single gap 10-20, offset 15 maps to logical 10, and the byte at logical
                // 10 lies at physical 20: the way back does not return to 15.
                ASSERT_GE(table.physical_of(logical, dl::GapMode::remove), static_cast<int64_t>(holding->end));
            }
            // In the other three modes both mappings must leave each offset as it is, inside gaps
            // too.
            for (const dl::GapMode mode : {dl::GapMode::skip, dl::GapMode::zero, dl::GapMode::auto_fill}) {
                ASSERT_EQ(table.logical_of(physical, mode), physical);
                ASSERT_EQ(table.physical_of(physical, mode), physical);
            }
        }
    }
}

TEST(GapTables, FindTheFirstGapEndingAfterAnOffset)
{
    const dl::GapTable table{{10, 20}, {30, 40}};
    const struct {
        uint64_t offset;
        int gap; // index, -1 for none
        uint64_t missing_below;
    } cases[] = {{0, 0, 0}, {10, 0, 0}, {15, 0, 5}, {19, 0, 9}, {20, 1, 10}, {35, 1, 15}, {40, -1, 20}, {99, -1, 20}};
    // A gap's end is exclusive: at offset 20 the gap 10-20 is over and the next one is found. The
    // bytes missing below 35 are 10 from the first gap and 5 from the second, 15 in all.
    for (const auto &c : cases) {
        const auto gap = table.first_ending_after(c.offset);
        EXPECT_EQ(gap == table.end() ? -1 : static_cast<int>(gap - table.begin()), c.gap) << c.offset;
        EXPECT_EQ(table.missing_below(c.offset), c.missing_below) << c.offset;
    }
    EXPECT_EQ(dl::GapTable{}.first_ending_after(5), dl::GapTable{}.end());
}

// The arithmetic of tables against bytes counted one by one: random tables
// over a few hundred bytes, ranges that meet, overlap and touch 0.
TEST(GapTables, JoinTakeAwayAndCountAsTheirBytesDo)
{
    constexpr uint64_t span = 300;
    using Bits = std::vector<bool>;
    std::mt19937 random(41);
    // Gives up to eight ranges, some of them empty, cut at the span: start 290 with size 30
    // becomes 290-300. Without overlap asked for, they are united first.
    auto ranges = [&](bool overlapping) {
        std::vector<dl::Gap> out;
        for (int n = static_cast<int>(random() % 9); n > 0; --n) {
            const uint64_t start = random() % span, size = random() % 40;
            out.push_back({start, std::min(span, start + size)});
        }
        if (!overlapping)
            return dl::GapTable::united(out).gaps();
        return out;
    };
    // The plain model: one flag for each byte, so overlaps and empty ranges need no special care.
    auto bits_of = [](const std::vector<dl::Gap> &of) {
        Bits bits(span, false);
        for (const dl::Gap &range : of)
            for (uint64_t at = range.start; at < range.end; ++at)
                bits[at] = true;
        return bits;
    };
    // Checks the bytes and also the form of the table: sorted, no empty range, and no two that
    // touch, so 10-20 and 20-30 have to be stored as 10-30. An ASSERT in here leaves the lambda,
    // not the whole test.
    auto check = [&](const dl::GapTable &table, const Bits &bits, const char *what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(bits_of(table.gaps()), bits);
        for (size_t i = 0; i < table.size(); ++i) {
            ASSERT_LT(table[i].start, table[i].end); // none empty
            if (i > 0) {
                ASSERT_LT(table[i - 1].end, table[i].start); // apart: two that meet are one
            }
        }
    };
    for (int round = 0; round < 300; ++round) {
        const std::vector<dl::Gap> loose = ranges(true);
        const dl::GapTable a = dl::GapTable::united(loose), b = dl::GapTable::united(ranges(false));
        // The flags of the first table come from the loose ranges, not from the table made of
        // them; otherwise the check of united would compare the table with itself.
        const Bits in_a = bits_of(loose), in_b = bits_of(b.gaps());
        Bits both(span), either(span), only_a(span), not_a(span);
        for (uint64_t at = 0; at < span; ++at) {
            both[at] = in_a[at] && in_b[at];
            either[at] = in_a[at] || in_b[at];
            only_a[at] = in_a[at] && !in_b[at];
            not_a[at] = !in_a[at];
        }
        check(a, in_a, "united");
        check(a.with(b), either, "with");
        check(a.less(b), only_a, "less");
        check(a.within(b), both, "within");
        Bits outside = not_a;
        // The end is drawn from the start up to and including the span, so empty windows occur.
        // The divisor is at least 2 because the start is below the span.
        const uint64_t from = random() % span, to = from + random() % (span - from + 1);
        // The expected result is what the first table lacks, limited to the window: with 10-20 in
        // the table and a window of 5 to 15, that is 5-10.
        for (uint64_t at = 0; at < span; ++at)
            outside[at] = outside[at] && at >= from && at < to;
        check(a.outside(from, to), outside, "outside");
        ASSERT_EQ(a.total(), static_cast<uint64_t>(std::count(in_a.begin(), in_a.end(), true)));
        ASSERT_EQ(a.missing_in(from, to), static_cast<uint64_t>(std::count(in_a.begin() + static_cast<long>(from),
                                                                           in_a.begin() + static_cast<long>(to), true)));
        // With equal bounds, swapping them would test nothing new; the empty window was counted
        // just above.
        if (to > from) {
            ASSERT_EQ(a.missing_in(to, from), 0u); // backwards: nothing
        }
    }
}

TEST(GapModes, EachNameAndNumberSelectsItsRow)
{
    // Auto and zero give the module the same value 2; what sets them apart is the program's own
    // filling, checked below. Names are matched exactly, so "Auto" is refused, and so is 3, which
    // is past the last number. In rows without a mode the last value is not looked at.
    const struct {
        const char *text;
        std::optional<dl::GapMode> mode;
        int32_t module_value;
    } cases[] = {
        {"remove", dl::GapMode::remove, 0}, {"0", dl::GapMode::remove, 0},   {"skip", dl::GapMode::skip, 1},
        {"1", dl::GapMode::skip, 1},        {"zero", dl::GapMode::zero, 2},     {"zero-fill", dl::GapMode::zero, 2},
        {"2", dl::GapMode::zero, 2},        {"auto", dl::GapMode::auto_fill, 2}, {"3", std::nullopt, 0},
        {"Auto", std::nullopt, 0},          {"", std::nullopt, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dl::gap_mode_named(c.text), c.mode) << c.text;
        if (c.mode) {
            EXPECT_EQ(dl::module_values(*c.mode).at("gap-mode"), std::to_string(c.module_value)) << c.text;
        }
    }
    EXPECT_EQ(dl::gap_mode_names(), "remove, skip, zero or auto");
    EXPECT_TRUE(dl::row_of(dl::GapMode::auto_fill).program_fill);
    EXPECT_FALSE(dl::row_of(dl::GapMode::skip).keeps_offsets);
}

TEST(GapModes, TheCompletionOffersTheTablesNames)
{
    // The macro has to be a string literal, since it is joined to the path by the compiler.
    std::ifstream completion(KARVEL_SOURCE_DIR "/completion/karvel.bash");
    ASSERT_TRUE(completion);
    std::string line, offered;
    while (std::getline(completion, line) && offered.empty()) {
        // The words stand on the line after the case label, so a second line is read here. The
        // outer loop ends once a list has been found.
        if (line.find("--gap-mode)") != std::string::npos && std::getline(completion, line)) {
            // Adds 4 to step over -W, the space and the opening quote, so the text taken runs up
            // to the closing quote.
            const size_t open = line.find("-W \"") + 4;
            offered = line.substr(open, line.find('"', open) - open);
        }
    }
    // Joined by single spaces in the table's order, as the comparison is of the whole string: a
    // new mode or a changed order has to be made in the completion as well.
    std::string names;
    for (const dl::GapModeRow &row : dl::gap_modes)
        names += (names.empty() ? "" : " ") + std::string(row.name);
    EXPECT_EQ(offered, names);
}

} // namespace
} // namespace karvel_test
