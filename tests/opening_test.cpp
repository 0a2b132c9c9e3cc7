// Downloads as today's ED2K clients write them: the host's reader of their
// part.met files, and opening them through the loaded module, which reads a
// private copy in its own layout. In-process, so that these run under wine
// too.
#include "opening.h"
#include "reader.h"
#include "reference_model.h"
#include "module_fixture.h"
#include "testkit.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using dl::OpenedDownload;
using partmet::ClientDownload;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The whole stream of a part file in a gap mode.
Bytes whole_stream(const Bytes &part, const Ranges &gaps, int32_t mode)
{
    Bytes out;
    for (size_t o = 0; o < part.size(); ++o) {
        bool missing = false;
        for (const auto &[start, end] : gaps)
            missing = missing || (o >= start && o < end);
        if (!missing || mode == 2)
            out.push_back(missing ? 0 : part[o]);
    }
    return out;
}

// A part.met of each kind a client writes, for a part file of part_size
// bytes named part_name beside it.
struct Layout {
    const char *name;
    Bytes (*make)(const ClientDownload &download);
    partmet::Layout layout;
};

Bytes amule(const ClientDownload &d) { return partmet::amule_part_met(d); }
Bytes emule(const ClientDownload &d) { return partmet::emule_part_met(d, "001.part"); }
Bytes emule_without_aich(const ClientDownload &d) { return partmet::emule_part_met(d, "001.part", false); }
// A part.met of another client: compact tags of every kind, the old types
// that neither client above writes, gaps as 16-bit and 8-bit values.
Bytes compact(const ClientDownload &d)
{
    partmet::MetWriter met(2);
    met.compact_tag(0x11 + 6, 0x01, Bytes{'m', 'o', 'v', 'i', 'e', '!', '!'})
        .compact_tag(3, 0x02, partmet::le(d.size, 4))
        .compact_tag(9, 0x14, {7})
        .compact_tag(1, 0x30, Bytes(16, 0xAB))
        .compact_tag(4, 0x31, Bytes(4, 1))
        .compact_tag(5, 0x32, {1})
        .compact_tag(6, 0x33, {11, 0, 0xFF, 0x07})
        .compact_tag(0x0A, 0x34, {3, 'a', 'b', 'c'})
        .compact_tag(8, 0x35, {1, 2})
        .typed_tag(7, "\x36", {2, 0, 0, 0, 'x', 'y'})
        .compact_tag(0x12 | 0x00, 0x37, {'a', 'b'});
    int number = 0;
    for (const auto &[start, end] : d.gaps) {
        met.typed_tag(8, "\x09" + std::to_string(number), partmet::le(start, 2));
        met.typed_tag(8, "\x0A" + std::to_string(number), partmet::le(end, 2));
        ++number;
    }
    return met.bytes();
}

const Layout layouts[] = {
    {"aMule", amule, partmet::Layout::amule},
    {"eMule", emule, partmet::Layout::emule},
    {"eMule without its AICH hash set", emule_without_aich, partmet::Layout::module},
    {"compact", compact, partmet::Layout::emule},
};

class ClientDownloads : public ModuleFixture {};

TEST_F(ClientDownloads, ReaderTellsWhatEachClientWrote)
{
    const ClientDownload d{"Ein Film \xC3\xBC.avi", 20000, {{1000, 1500}, {9000, 9100}, {15000, 20000}}, 2};
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        const Bytes bytes = layout.make(d);
        const std::string met = dir.write("001.part.met", bytes);
        const partmet::ReadResult r = partmet::read_part_met(bytes.data(), bytes.size(), met);
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_EQ(r.download.layout, layout.layout);
        EXPECT_EQ(r.download.part_path, dir.file("001.part"));
        EXPECT_EQ(r.download.gaps, d.gaps);
        EXPECT_EQ(r.download.size, d.size);
        EXPECT_FALSE(r.download.large);
        if (layout.make != compact) {
            EXPECT_EQ(r.download.name, d.name); // without a byte-order mark
            EXPECT_EQ(r.download.transferred, 20000u - 500u - 100u - 5000u);
            EXPECT_TRUE(r.download.has_part_hashes);
        } else {
            EXPECT_EQ(r.download.name, "movie!!");
            EXPECT_EQ(r.download.status, 7u);
        }
    }
}

TEST_F(ClientDownloads, LargeDownloadsAreMarked)
{
    const ClientDownload big{"big.mkv", 5000000000ull, {{4294967296ull, 5000000000ull}}, 0};
    for (const Bytes &bytes : {partmet::amule_part_met(big), partmet::emule_part_met(big, "002.part")}) {
        const partmet::ReadResult r = partmet::read_part_met(bytes.data(), bytes.size(), dir.file("002.part.met"));
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_TRUE(r.download.large);
        EXPECT_EQ(bytes[0], 0xE2);
        EXPECT_EQ(r.download.gaps, big.gaps);
        EXPECT_EQ(r.download.size, 5000000000ull);
    }
}

TEST_F(ClientDownloads, EveryCutOfAClientsPartMetIsRefusedWithItsReason)
{
    const ClientDownload d{"x.avi", 3000, {{10, 20}, {2000, 3000}}, 1};
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        const Bytes whole = layout.make(d);
        for (size_t length = 0; length < whole.size(); ++length) {
            // An exact copy of the first bytes, so that a read past them is
            // one past the end of the allocation.
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length));
            const partmet::ReadResult r = partmet::read_part_met(cut.data(), cut.size(), "/d/001.part.met");
            EXPECT_FALSE(r.ok) << length;
            EXPECT_THAT(r.reason, ::testing::AnyOf(::testing::StartsWith("cut short after " + std::to_string(length) +
                                                                          " bytes"),
                                                   ::testing::StrEq("it is empty")))
                << length;
        }
    }
    // Lengths that reach past the file, and types nobody writes.
    struct Case {
        Bytes bytes;
        std::string reason;
    } cases[] = {
        {partmet::MetWriter().blob_tag("\x35", {}).raw_tag(7, 1, {0x36, 0xFF, 0xFF, 0xFF, 0x7F}).bytes(),
         "cut short after 43 bytes, inside a value of 2147483647 bytes in tag 2 of 2"},
        {partmet::MetWriter().raw_tag(0x0C, 1, {0x01, 0, 0}).bytes(), "an unknown tag type 0x0c in tag 1 of 1"},
        {partmet::MetWriter().raw_tag(2, 0, {1, 0, 'x'}).bytes(), "a tag without a name in tag 1 of 1"},
        {partmet::MetWriter(0, 0xE1).part_name("a").bytes(), "it is not a part.met file"},
    };
    for (const Case &c : cases) {
        const partmet::ReadResult r = partmet::read_part_met(c.bytes.data(), c.bytes.size(), "/d/x.part.met");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, c.reason);
    }
}

TEST_F(ClientDownloads, EachPlaysThroughTheModuleInEveryMode)
{
    const ClientDownload d{"film.avi", 50000, {{0, 100}, {7000, 9000}, {30000, 30001}, {45000, 50000}}, 0};
    const Bytes part = pattern(0, 45000); // received up to the last gap, as clients leave it
    for (const Layout &layout : layouts) {
        TempDir here;
        here.write("001.part", part);
        const std::string met = here.write("001.part.met", layout.make(d));
        for (const std::string &path : {met, here.file("001.part")}) {
            for (int32_t mode = 0; mode < 3; ++mode) {
                SCOPED_TRACE(std::string(layout.name) + ", " + path + ", mode " + std::to_string(mode));
                OpenedDownload opened =
                    dl::open_download(module, path, dl::OpenOptions::in_mode(dl::gap_mode_of_module_value(mode)));
                ASSERT_TRUE(opened);
                EXPECT_EQ(opened.through_copy, layout.layout != partmet::Layout::module);
                EXPECT_EQ(opened.met_path, met);
                ReferenceStream model(part, gaps_of(d.gaps), mode);
                EXPECT_EQ(opened.stream->size(), model.size());
                Bytes all, buffer(7777);
                for (int32_t got; (got = opened.stream->read(buffer.data(), 7777)) > 0;)
                    all.insert(all.end(), buffer.begin(), buffer.begin() + got);
                EXPECT_TRUE(all == whole_stream(part, d.gaps, mode)) << all.size() << " bytes";
            }
        }
    }
}

TEST_F(ClientDownloads, TheModulesOwnLayoutNeedsNoCopy)
{
    Download download = make_download(dir, "own.part", 3000, {{10, 10}});
    OpenedDownload opened = dl::open_download(module, download.met_path);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened.through_copy);
    EXPECT_FALSE(opened.download.has_value());
    EXPECT_EQ(opened.met_path, download.met_path);
    const dl::OpenReport &what = opened.report;
    EXPECT_EQ(what.part_path, download.part_path);
}

TEST_F(ClientDownloads, TheCopyIsGoneOnceTheModuleHasReadIt)
{
    const ClientDownload d{"film.avi", 5000, {{100, 200}}, 0};
    dir.write("001.part", pattern(0, 5000));
    const std::string met = dir.write("001.part.met", partmet::amule_part_met(d));
    OpenedDownload opened = dl::open_download(module, met);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened.through_copy);
    const dl::OpenReport &what = opened.report;
    EXPECT_FALSE(fs::exists(what.met_path)) << what.met_path;
    // The copy lay in a directory of this program's own.
    EXPECT_THAT(fs::path(what.met_path).parent_path().filename().string(), ::testing::StartsWith("karvel-"));
    // The name it gave the module leads to the part file (on Windows, relative
    // to the copy when both lie on one drive).
    EXPECT_TRUE(fs::equivalent(what.part_path, dir.file("001.part"))) << what.part_path;
}

TEST_F(ClientDownloads, ADamagedPartMetIsReadFromItsCopy)
{
    const ClientDownload d{"film.avi", 5000, {{100, 200}}, 0};
    dir.write("001.part", pattern(0, 5000));
    const Bytes whole = partmet::amule_part_met(d);
    const std::string met = dir.write("001.part.met", Bytes(whole.begin(), whole.end() - 5));
    dir.write("001.part.met.bak", whole);
    const dl::Result<dl::PartMetRead> read = dl::read_part_met(met);
    ASSERT_TRUE(read) << read.reason();
    EXPECT_EQ(read->met_path, met + ".bak");
    EXPECT_EQ(read->download.part_path, dir.file("001.part"));
    EXPECT_THAT(read->warning, ::testing::StartsWith(met + " is damaged (cut short after "));
    EXPECT_THAT(read->warning, ::testing::EndsWith("; reading its copy " + met + ".bak"));
    EXPECT_TRUE(dl::open_download(module, dir.file("001.part")));
}

TEST_F(ClientDownloads, DownloadsTheModuleCannotStreamAreRefusedWithOneLine)
{
    const ClientDownload big{"big.mkv", 5000000000ull, {{1000, 5000000000ull}}, 0};
    dir.write("002.part", pattern(0, 1000));
    dir.write("002.part.met", partmet::amule_part_met(big));
    const ClientDownload waiting{"waiting.avi", 5000, {{0, 5000}}, 0};
    dir.write("003.part.met", partmet::amule_part_met(waiting));
    dir.write("004.part", Bytes{});
    dir.write("004.part.met", partmet::emule_part_met(waiting, "004.part"));
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("002.part"), "big.mkv is 4.7 GiB (5000000000 bytes): remove mode plays downloads up to 4 GiB; zero and auto mode play it (--gap-mode zero)"},
        {dir.file("003.part.met"), "nothing has been received yet: the part file named by " + dir.file("003.part.met") +
                                       " is missing: " + dir.file("003.part")},
        {dir.file("004.part"), "nothing has been received yet: the part file named by " + dir.file("004.part.met") +
                                   " is empty: " + dir.file("004.part")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ::testing::internal::CaptureStderr();
        karvel_cli::MessageLog log(false);
        EXPECT_FALSE(karvel_cli::open_and_report(module, c.path, karvel_cli::open_options(common, log), log));
        log.finish();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "karvel: " + c.reason + "\n");
    }
}

// A Windows or POSIX path with "." and ".." resolved, either separator, the
// drive letter in lower case.
std::string normal(const std::string &path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path + "/") {
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        if (part == "..")
            parts.pop_back();
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    if (parts.size() > 0 && parts[0].size() == 2 && parts[0][1] == ':')
        out[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[1])));
    return out;
}

TEST(ModuleNames, ThePartFileNameResolvesFromTheCopysDirectory)
{
    struct Case {
        std::string copy;
        std::string part;
        std::string name; // what the copy names
    } cases[] = {
        // The same drive: the module would drop the letter, so a relative name.
        {"C:\\Users\\u\\Temp\\karvel-1\\3.part.met", "C:\\dl\\Temp\\001.part", "..\\..\\..\\..\\dl\\Temp\\001.part"},
        {"c:/t/k/1.part.met", "C:/t/k/sub/001.part", "sub\\001.part"},
        {"C:\\t\\k\\1.part.met", "C:\\t\\001.part", "..\\001.part"},
        // Another drive, or no drive: the absolute name comes through whole.
        {"C:\\Users\\u\\Temp\\karvel-1\\3.part.met", "Z:\\work\\001.part", "Z:\\work\\001.part"},
        {"/tmp/karvel-1/3.part.met", "/home/u/dl/001.part", "/home/u/dl/001.part"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.part);
        const std::string name = dl::name_the_module_resolves(c.copy, c.part);
        EXPECT_EQ(name, c.name);
        // What the module makes of it names the part file.
        EXPECT_EQ(normal(partmet::resolve_part_path(c.copy, name)), normal(c.part));
    }
}

// Past the module's 32-bit gap table, zero and auto mode stream the whole
// part file through the module and the host fills the gaps past the limit:
// the bytes at and around every gap edge and around 4 GiB are the
// download's, read in pieces that cross the edges; remove and skip refuse.
TEST_F(ClientDownloads, ADownloadPastFourGibibytesPlaysInTheModesThatKeepOffsets)
{
    const LargeDownload big = make_large_download(dir);
    if (big.part_path.empty())
        GTEST_SKIP() << "this file system takes no sparse file of 6 GiB";
    for (const dl::GapMode mode : {dl::GapMode::zero, dl::GapMode::auto_fill}) {
        SCOPED_TRACE(dl::name_of(mode));
        dl::OpenedDownload opened = dl::open_download(module, big.met_path, dl::OpenOptions::in_mode(mode));
        ASSERT_TRUE(opened) << opened.reason;
        EXPECT_EQ(opened.stream->size(), static_cast<int64_t>(big.part_size));
        for (const uint64_t edge : big.edges) {
            const uint64_t from = edge - 3000;
            if (from >= big.part_size)
                continue; // the missing end, past the part file
            ASSERT_EQ(opened.stream->seek(static_cast<int64_t>(from)), 0) << edge;
            Bytes got(6000);
            size_t have = 0;
            for (int32_t n; have < got.size() &&
                            (n = opened.read(got.data() + have, static_cast<int32_t>(std::min<size_t>(got.size() - have, 1777)))) > 0;)
                have += static_cast<size_t>(n);
            const size_t expected = static_cast<size_t>(std::min<uint64_t>(6000, big.part_size - from));
            ASSERT_EQ(have, expected) << "at " << from;
            for (size_t i = 0; i < have; ++i)
                ASSERT_EQ(got[i], big.zero_mode_byte(from + i)) << "offset " << from + i;
        }
    }
    for (const dl::GapMode mode : {dl::GapMode::remove, dl::GapMode::skip}) {
        const dl::OpenedDownload refused = dl::open_download(module, big.met_path, dl::OpenOptions::in_mode(mode));
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.reason, std::string("film.mkv is 6.0 GiB (6442450944 bytes): ") + dl::name_of(mode) +
                                      " mode plays downloads up to 4 GiB; zero and auto mode play it (--gap-mode zero)");
    }
    // Nothing received yet is said as such, in every mode.
    std::filesystem::remove(big.part_path);
    for (const dl::GapModeRow &row : dl::gap_modes) {
        if (row.keeps_offsets) {
            const dl::OpenedDownload none = dl::open_download(module, big.met_path, dl::OpenOptions::in_mode(row.mode));
            EXPECT_THAT(none.reason, ::testing::StartsWith("nothing has been received yet")) << row.name;
            EXPECT_TRUE(none.nothing_received);
        }
    }
}

} // namespace
} // namespace karvel_test
