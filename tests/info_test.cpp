// karvel info of a client's download folder, run as a user runs it: the
// table of its downloads by the server's IDs, one row for each state
// (receiving, complete, nothing yet, read from .bak, unreadable), fitted to
// the terminal's width with names cut in the middle, and the same IDs and
// states as the server's list.
#include "child_process.h"
#include "fixture.h"
#include "program_run.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using partmet::ClientDownload;

const std::string legend = " # received   : partly received   . missing";

// A download of each state, as a client leaves it in its folder.
void receiving(const TempDir &dir, const std::string &base)
{
    dir.write(base + ".part", pattern(0, 300000));
    dir.write(base + ".part.met",
              partmet::amule_part_met({"\xC3\x9C" "ber film.avi", 400000, {{100, 5000}, {300000, 400000}}, 1}));
}
void stalled(const TempDir &dir, const std::string &base)
{
    receiving(dir, base);
    const auto two_hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(121);
    for (const char *file : {".part", ".part.met"})
        std::filesystem::last_write_time(dir.file(base + file), two_hours_ago);
}
void complete(const TempDir &dir, const std::string &base)
{
    dir.write(base + ".part", pattern(0, 2000));
    dir.write(base + ".part.met", partmet::emule_part_met({"\xE6\x9D\xB1\xE4\xBA\xAC.mkv", 2000, {}, 0}, base + ".part"));
}
void nothing_yet(const TempDir &dir, const std::string &base)
{
    dir.write(base + ".part", std::string());
    dir.write(base + ".part.met", partmet::amule_part_met({"later.mkv", 5000, {}, 0}));
}
void from_bak(const TempDir &dir, const std::string &base)
{
    dir.write(base + ".part", pattern(0, 3000));
    const Bytes whole = partmet::amule_part_met({"rescued.mp4", 3000, {{0, 1000}}, 0});
    dir.write(base + ".part.met.bak", whole);
    dir.write(base + ".part.met", Bytes(whole.begin(), whole.begin() + 30));
}
void unreadable(const TempDir &dir, const std::string &base)
{
    const Bytes whole = partmet::amule_part_met({"first.avi", 1000, {{500, 1000}}, 0});
    dir.write(base + ".part.met", Bytes(whole.begin(), whole.begin() + 30));
}
void past_four_gibibytes(const TempDir &dir, const std::string &base)
{
    dir.write(base + ".part", pattern(0, 1000));
    dir.write(base + ".part.met", partmet::amule_part_met({"huge.mkv", 6000000000ull, {{1000, 6000000000ull}}, 0}));
}

struct StateCase {
    const char *what;
    std::function<void(const TempDir &, const std::string &)> make;
    std::string row; // at 80 columns, alone in its folder
};

TEST(InfoOfAFolder, ShowsEachStateInItsRow)
{
    const StateCase cases[] = {
        {"receiving", receiving,
         "001  \xC3\x9C" "ber film.avi  390.6 KiB  73.7%  [:" + std::string(20, '#') + ":.......]  receiving"},
        {"paused or stalled", stalled,
         "001  \xC3\x9C" "ber f\xE2\x80\xA6m.avi  390.6 KiB  73.7%  [:" + std::string(6, '#') +
             ":..]  paused or stalled (no change for 2 h)"},
        {"complete", complete, "001  \xE6\x9D\xB1\xE4\xBA\xAC.mkv  2.0 KiB  100.0%  [" + std::string(36, '#') + "]  complete"},
        {"nothing yet", nothing_yet, "001  later.mkv  4.9 KiB   0.0%  [" + std::string(33, '.') + "]  nothing yet"},
        {"read from .bak", from_bak, "001  rescued.mp4  2.9 KiB  66.6%  [" + std::string(9, '.') + ":" +
                                         std::string(18, '#') + "]  read from .bak"},
        {"unreadable", unreadable,
         "001  001.part.met  unreadable: not a part.met file that karvel can read (cut short after 30 bytes in tag 1 "
         "of 19)"},
        {"past 4 GiB", past_four_gibibytes,
         "001  huge.mkv  5.6 GiB   0.0%  [:" + std::string(22, '.') + "]  receiving (zero, auto)"},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir, "001");
        const ProcessResult result = run_program(program, {"info", dir.path()}, "", {{"COLUMNS", "80"}});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> out = lines(result.out);
        ASSERT_EQ(out.size(), 4u) << result.out;
        EXPECT_EQ(out[0], dir.path() + ": 1 download");
        EXPECT_THAT(out[1], ::testing::StartsWith("ID   NAME "));
        EXPECT_EQ(out[2], c.row);
        EXPECT_EQ(out[3], legend);
    }
}

// Every state in one folder: the columns line up (a wide character takes
// two cells), the IDs are the server's, the rows in its order.
TEST(InfoOfAFolder, AlignsTheColumnsOfEveryRow)
{
    TempDir dir;
    receiving(dir, "001");
    complete(dir, "002");
    nothing_yet(dir, "003");
    from_bak(dir, "004");
    unreadable(dir, "010");
    dir.write("notes.txt", std::string("not a download"));
    const ProcessResult result = run_program(program, {"info", dir.path()}, "", {{"COLUMNS", "100"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{
                  dir.path() + ": 5 downloads",
                  "ID   NAME                SIZE   SHARE  BAR                                            STATE",
                  "001  \xC3\x9C" "ber film.avi  390.6 KiB   73.7%  [:" + std::string(31, '#') + ":" +
                      std::string(10, '.') + "]  receiving",
                  "002  \xE6\x9D\xB1\xE4\xBA\xAC.mkv         2.0 KiB  100.0%  [" + std::string(43, '#') + "]  complete",
                  "003  later.mkv        4.9 KiB    0.0%  [" + std::string(43, '.') + "]  nothing yet",
                  "004  rescued.mp4      2.9 KiB   66.6%  [" + std::string(14, '.') + ":" + std::string(28, '#') +
                      "]  read from .bak",
                  "010  010.part.met   unreadable: not a part.met file that karvel can read (cut short after 30 bytes in "
                  "tag 1 of 19)",
                  legend,
              }));
}

TEST(InfoOfAFolder, CutsNamesInTheMiddleToFitTheTerminal)
{
    TempDir dir;
    const std::string name = "A.Very.Long.Film.Name.2019.1080p.BluRay.x264-GROUP.mkv";
    dir.write("001.part", pattern(0, 2000));
    dir.write("001.part.met", partmet::amule_part_met({name, 2000, {}, 0}));
    // Wide characters are cut whole; an escaped control character too.
    const std::string wide = "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\xA4\x9C\xE6\x99\xAF\xE3\x81\xA8\xE9\x9B\xA8 "
                             "and a bell\x07 at the end.webm";
    dir.write("002.part", pattern(0, 2000));
    dir.write("002.part.met", partmet::amule_part_met({wide, 2000, {}, 0}));
    const std::string escaped_bell = "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\xA4\x9C\xE6\x99\xAF\xE3\x81\xA8\xE9\x9B\xA8"
                                     " and a bell\\x07 at the end.webm";
    const std::string tail = "  2.0 KiB  100.0%  [##########]  complete";
    struct Case {
        int columns;
        std::vector<std::string> rows;
    } cases[] = {
        // Room for every name whole; the bar at its widest.
        {200,
         {"001  " + name + "  2.0 KiB  100.0%  [" + std::string(60, '#') + "]  complete",
          "002  " + escaped_bell + "           2.0 KiB  100.0%  [" + std::string(60, '#') + "]  complete"}},
        // The bar at its least, the names cut to the room left (44 cells,
        // then 34): a wide character takes two, an escape four, kept whole.
        {90,
         {"001  A.Very.Long.Film.Name.\xE2\x80\xA6" "BluRay.x264-GROUP.mkv" + tail,
          "002  \xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\xA4\x9C\xE6\x99\xAF\xE3\x81\xA8\xE9\x9B\xA8 and a b\xE2\x80\xA6l\\x07 at the end.webm" + tail}},
        {80,
         {"001  A.Very.Long.Film.\xE2\x80\xA6y.x264-GROUP.mkv" + tail,
          "002  \xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\xA4\x9C\xE6\x99\xAF\xE3\x81\xA8\xE9\x9B\xA8 an\xE2\x80\xA6 at the end.webm" + tail}},
        // No room even so: names keep 12 cells, and the line runs on.
        {30, {"001  A.Very\xE2\x80\xA6P.mkv" + tail, "002  \xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE2\x80\xA6.webm" + tail}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.columns);
        const ProcessResult result = run_program(program, {"info", dir.path()}, "", {{"COLUMNS", std::to_string(c.columns)}});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> out = lines(result.out);
        ASSERT_EQ(out.size(), 5u) << result.out;
        EXPECT_EQ(std::vector<std::string>(out.begin() + 2, out.begin() + 4), c.rows);
    }
}

TEST(InfoOfAFolder, OfAnEmptyFolderSaysSo)
{
    TempDir dir;
    dir.write("notes.txt", std::string("not a download"));
    const ProcessResult empty = run_program(program, {"info", dir.path()});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, dir.path() + ": 0 downloads\n");
}

// A client's own folder (~/.aMule) given for its download folder: its
// downloads are listed, from its Temp folder or the one its amule.conf names.
TEST(InfoOfAFolder, OfAClientsOwnFolderListsItsTempFolder)
{
    TempDir home;
    fs::create_directories(home.file(".aMule/Temp"));
    const TempDir temp_dir;
    receiving(temp_dir, "001");
    const std::string amule = home.file(".aMule");
    fs::rename(temp_dir.file("001.part"), amule + "/Temp/001.part");
    fs::rename(temp_dir.file("001.part.met"), amule + "/Temp/001.part.met");
    const ProcessResult own = run_program(program, {"info", amule}, "", {{"COLUMNS", "100"}});
    EXPECT_EQ(own.status, 0) << own.err;
    const std::vector<std::string> out = lines(own.out);
    ASSERT_GE(out.size(), 4u) << own.out;
    EXPECT_EQ(out[0], amule + " is aMule's own folder; its downloads are in " + amule + "/Temp:");
    EXPECT_EQ(out[1], amule + "/Temp: 1 download");
    EXPECT_THAT(out[3], HasSubstr("\xC3\x9C" "ber film.avi"));

    // The TempDir of its amule.conf, where the downloads really are.
    fs::create_directories(home.file("elsewhere"));
    home.write(".aMule/amule.conf", "[eMule]\nNick=me\nTempDir=" + home.file("elsewhere") + "\n");
    const ProcessResult configured = run_program(program, {"info", amule});
    EXPECT_EQ(lines(configured.out).at(0), amule + " is aMule's own folder; its downloads are in " +
                                               home.file("elsewhere") + ":");
    EXPECT_EQ(lines(configured.out).at(1), home.file("elsewhere") + ": 0 downloads");
}

} // namespace
} // namespace karvel_test
