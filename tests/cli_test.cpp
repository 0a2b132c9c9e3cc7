// The karvel program driven as a user drives it: a process with real files
// and pipes, through the plugin it loads.
#include "fixture.h"
#include "child_process.h"
#include "program_run.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <sstream>

namespace karvel_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Program : public ::testing::Test {
  protected:
    // For a part file of 300000 bytes: a small gap, a large one, and one that begins inside the
    // file and runs 10000 bytes past its end.
    const std::vector<Gap> gaps{{1000, 500}, {70000, 70000}, {250000, 60000}};
    TempDir dir;
};

struct CatCase {
    int mode;
    bool split; // the same bytes over a "file-cat" list
};

class CatEveryMode : public Program, public ::testing::WithParamInterface<CatCase> {};

TEST_P(CatEveryMode, WritesTheStreamOfTheDownload)
{
    const CatCase c = GetParam();
    Download download = make_download(dir, "movie.part", 300000, gaps);
    std::vector<std::string> args{"cat", std::string("--gap-mode=") + mode_words[c.mode], download.met_path};
    // The part file is cut down to its first 100000 bytes and the rest goes into two listed files.
    // Both joins, at 100000 and 260000, lie inside gaps, so passing a gap also means passing from
    // one file to the next. download.data still holds all the bytes for the comparison.
    if (c.split) {
        dir.write("movie.part", pattern(0, 100000));
        const std::string second = dir.write("piece2", pattern(100000, 260000));
        const std::string third = dir.write("piece3", pattern(260000, 300000));
        // Goes in right after the command word, ahead of the other options and the path.
        args.insert(args.begin() + 1, "--file-cat=" + second + "," + third);
    }
    const ProcessResult result = run_program(program, args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not the whole stream.
    EXPECT_TRUE(result.out == text(expected_stream(download.data, gaps, c.mode)))
        << "got " << result.out.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Modes, CatEveryMode,
                         ::testing::Values(CatCase{0, false}, CatCase{1, false},
                                           CatCase{2, false}, CatCase{0, true},
                                           CatCase{1, true}, CatCase{2, true}),
                         [](const auto &info) {
                             // The words serve as test names, which GoogleTest limits to letters,
                             // digits and underscores.
                             return std::string(mode_words[info.param.mode]) +
                                    (info.param.split ? "FileCat" : "OneFile");
                         });

TEST_F(Program, CatFromAnOffsetForALength)
{
    // The offset counts in the mode's own stream, and the length counts bytes delivered. Remove
    // from 999 for 2 gives bytes 999 and 1500. Skip from 1200 lies in a gap and starts at 1500.
    // Zero from 1200 for 400 gives 300 zeros and then 100 bytes of data. Remove from 180000 is
    // past the stream's 179500 bytes and gives nothing, with status 0.
    Download download = make_download(dir, "movie.part", 300000, gaps);
    struct Case {
        int mode;
        int64_t offset;
        int64_t length; // -1: to the end
    } cases[] = {
        {0, 0, 10},           {0, 999, 2},       {0, 50000, 100000}, {0, 180000, -1}, {1, 1200, 10},
        {1, 69999, 70002},    {2, 1200, 400},    {2, 249990, -1},     {0, 1000000, 5}, {2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(mode_words[c.mode]) + " from " + std::to_string(c.offset));
        std::vector<std::string> args{"cat", "--gap-mode", std::to_string(c.mode), "--offset", std::to_string(c.offset)};
        // A length of -1 leaves the option out altogether, which is how cat is told to go on to
        // the end.
        if (c.length >= 0)
            args.insert(args.end(), {"--length", std::to_string(c.length)});
        args.push_back(download.part_path); // by the part file's own name
        const ProcessResult result = run_program(program, args);
        EXPECT_EQ(result.status, 0) << result.err;
        Bytes expected = expected_stream(download.data, gaps, c.mode, c.offset);
        // A stream that ends before the length is used up is expected as it is, without padding.
        if (c.length >= 0 && static_cast<int64_t>(expected.size()) > c.length)
            expected.resize(static_cast<size_t>(c.length));
        EXPECT_TRUE(result.out == text(expected)) << "got " << result.out.size() << " of " << expected.size();
    }
}

TEST_F(Program, CatWritesToAFile)
{
    Download download = make_download(dir, "movie.part", 5000, {{100, 100}});
    const std::string out = dir.file("out.bin");
    const ProcessResult result = run_program(program, {"cat", "-o", out, download.met_path});
    EXPECT_EQ(result.status, 0) << result.err;
    // With -o nothing may go to standard output as well.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(read_file(out) == expected_stream(download.data, {{100, 100}}, 0));
}

TEST_F(Program, CatFollowTakesUpBytesAppendedWhileItRuns)
{
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode_words[mode]);
        // Each mode gets its own file, because the loop body makes the file grow.
        Download download = make_download(dir, "grow" + std::to_string(mode) + ".part", 40000, {{100, 50}});
        ChildProcess child(program, {"cat", "--follow", "--wait", "0", "--idle", "2", "--gap-mode", mode_words[mode], download.met_path});
        const Bytes before = expected_stream(download.data, {{100, 50}}, mode);
        // Waits until everything present at the start has come out, so the append below reaches a
        // program that has already delivered the old end of the file.
        std::string out = child.read_bytes(before.size());
        ASSERT_TRUE(out == text(before)) << out.size();
        const Bytes more = pattern(40000, 100000);
        append_file(download.part_path, more);
        // No signal is needed to end the program: it stops by itself once nothing more arrives.
        const ProcessResult result = child.finish();
        EXPECT_EQ(result.status, 0) << result.err;
        // The appended bytes lie beyond the gap at 100, so they are the same in all three modes.
        EXPECT_TRUE(out + result.out == text(before) + text(more)) << result.out.size();
    }
}

TEST_F(Program, CatFollowSaysWhatItLeavesOutOrFillsWhereNothingFetchesIt)
{
    // Written just now (active), its gap at 10000 fetched by nothing: a
    // short wait, then the mode's way with it, said with its place.
    const struct {
        int mode;
        const char *done;
    } cases[] = {{0, "left out"}, {1, "passed over"}, {2, "filled"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(mode_words[c.mode]);
        Download download = make_download(dir, "quiet" + std::to_string(c.mode) + ".part", 40000, {{10000, 5000}});
        const ProcessResult result = run_program(
            program, {"cat", "--follow", "--wait", "1", "--idle", "2", "--gap-mode", mode_words[c.mode], download.met_path});
        EXPECT_EQ(result.status, 0) << result.err;
        // Following changes when the bytes come and what is said about the gap, but not the bytes
        // themselves.
        EXPECT_TRUE(result.out == text(expected_stream(download.data, {{10000, 5000}}, c.mode)));
        // The gap begins at 10000 of 40000 bytes, which is the 25% in the message.
        EXPECT_THAT(result.err, HasSubstr(download.met_path + ": no data at 25% (offset 10000) after "));
        EXPECT_THAT(result.err, HasSubstr(std::string(c.done) + ": not being fetched"));
    }
}

TEST_F(Program, CatFollowFromAnOffsetAtOrPastTheEndEndsAtOnceAsWithoutFollow)
{
    // A client's download written just now (active), with a gap that is
    // not coming: a follow that waited would idle out, and say so.
    constexpr int64_t size = 300000, missing = 50000;
    dir.write("001.part", pattern(0, size));
    // The pair gives the gap's start and end, unlike Gap, which holds a start and a length: 100000
    // to 150000 is the 50000 bytes of `missing`.
    const std::string met = dir.write("001.part.met", partmet::amule_part_met({"movie.mkv", size, {{100000, 150000}}}));
    constexpr int64_t most = INT64_MAX;
    for (int mode = 0; mode < 3; ++mode) {
        // So the stream ends at 250000 in remove mode and at 300000 in the other two.
        const int64_t end = mode == 0 ? size - missing : size; // remove mode leaves the gap out
        // The first offset is the end itself, where no byte is left. The last ones test the
        // arithmetic: in remove mode the 50000 gap bytes are added to the offset, which takes most
        // - missing exactly to INT64_MAX and would take `most` beyond it.
        for (const int64_t offset : {end, end + 1, size + 100000, most - 807, most - missing, most}) {
            SCOPED_TRACE(std::string(mode_words[mode]) + " from " + std::to_string(offset));
            const std::vector<std::string> args{"cat", "--gap-mode", mode_words[mode], "--offset", std::to_string(offset), met};
            std::vector<std::string> followed = args;
            followed.insert(followed.begin() + 1, {"--follow", "--wait", "1", "--idle", "2"});
            const ProcessResult plain = run_program(program, args);
            const ProcessResult follow = run_program(program, followed);
            // The plain run sets the expected status, so the test holds follow to the same result
            // without naming a number.
            EXPECT_EQ(follow.status, plain.status) << follow.err;
            EXPECT_EQ(follow.out.size(), 0u);
            EXPECT_THAT(follow.err, Not(HasSubstr("nothing new"))) << "it waited";
        }
    }
}

TEST_F(Program, CatEndsQuietlyWhenTheReaderGoes)
{
    // 8 MiB is far more than a pipe holds, so the program still has bytes to write when the reader
    // closes its end.
    Download download = make_download(dir, "movie.part", 8 << 20, {{1000, 500}});
    ChildProcess child(program, {"cat", download.met_path});
    // The first 1000 bytes end exactly where the gap begins, so they are plain file data. The
    // substr allows for a read that returns more than was asked for.
    EXPECT_EQ(child.read_bytes(1000).substr(0, 1000), text(pattern(0, 1000)));
    child.close_output();
    const ProcessResult result = child.finish();
    // A closed pipe counts as a normal end: neither a signal nor a write error may show in the
    // status.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(Program, CatReportsAReadErrorWithStatus3)
{
    // A listed piece that opens as a regular file but cannot be read: the
    // program's own memory, where nothing is mapped at address 0.
    Download download = make_download(dir, "movie.part", 5000, {});
    const ProcessResult result = run_program(program, {"cat", "--file-cat", "/proc/self/mem", download.met_path});
    EXPECT_EQ(result.status, 3) << result.err;
    // All the bytes of the readable part file come out before the failing piece is reached, so an
    // error does not cost the data ahead of it.
    EXPECT_TRUE(result.out == text(download.data));
    EXPECT_THAT(result.err, HasSubstr("karvel: " + download.met_path + ": error: read failed ("));
}

TEST_F(Program, InfoDescribesTheDownload)
{
    Download download = make_download(dir, "movie.part", 300000, gaps);
    // 42 columns leave 40 cells between the brackets. The picture spans 310000 bytes, up to the
    // last gap's end, so a cell covers 7750. The first cell holds the gap 1000-1500 and is partly
    // received. The tenth covers 69750 to 77500, where the gap at 70000 begins, so it is partly
    // received too, and the eight after it are missing.
    const ProcessResult result = run_program(program, {"info", download.met_path}, "", {{"COLUMNS", "42"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // 500 + 70000 + 50000 bytes missing below the physical end, 10000 past it.
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{
                                     "layout:         the module's own",
                                     "part file:      " + download.part_path,
                                     "physical size:  300000 bytes (293.0 KiB)",
                                     "gaps:           3",
                                     "  1000-1500 (500 bytes)",
                                     "  70000-140000 (70000 bytes, 68.4 KiB)",
                                     "  250000-310000 (60000 bytes, 58.6 KiB)",
                                     "stream size:    remove 179500 bytes (175.3 KiB)",
                                     "                skip   300000 bytes (293.0 KiB)",
                                     "                zero   300000 bytes (293.0 KiB)",
                                     "gap mode auto:  no container known, gaps filled with zeros",
                                     "present:        57.9% (179500 of 310000 bytes, 175.3 KiB of 302.7 KiB)",
                                     "[:########:........:#############:.......]",
                                     " # received   : partly received   . missing",
                                 }));
}

// A finished file (no part.met beside it: the client has completed it, or
// any video) plays as a complete download; a folder given to cat is one
// line.
TEST_F(Program, AFinishedFilePlaysAsACompleteDownload)
{
    const Bytes bytes = pattern(0, 70000);
    const std::string video = dir.write("testsrc.mkv", bytes);
    // Three ways to open the same file. With --follow the run must also end with nothing on
    // standard error, since a finished file has no gap to wait for.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"cat", video},
                                                 {"cat", "--follow", "--gap-mode", "zero", video},
                                                 {"cat", "--gap-mode", "remove", "--offset", "100", video}}) {
        SCOPED_TRACE(args[1]);
        const ProcessResult result = run_program(program, args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Of the three argument lists, the one with --gap-mode as its second word is the one that
        // passes --offset 100.
        const size_t from = args[1] == "--gap-mode" ? 100 : 0;
        EXPECT_TRUE(result.out == text(Bytes(bytes.begin() + from, bytes.end()))) << result.out.size() << " bytes";
    }
    const ProcessResult info = run_program(program, {"info", video});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "");
    EXPECT_THAT(info.out, HasSubstr("name:           testsrc.mkv\n"));
    EXPECT_THAT(info.out, HasSubstr("layout:         none: a finished file, no part.met beside it (complete)\n"));
    EXPECT_THAT(info.out, HasSubstr("present:        100.0% (70000 of 70000 bytes"));
    // play: the player reads the whole file from the URL.
    const std::string got = dir.file("played");
    // The URL comes after the player's own words, so the inner sh sees it as $0 and hands it to
    // Python as argv[1], with the output path as argv[2]. The quoting is three deep: the C++
    // string, the player command and the shell script inside it.
    const ProcessResult play = run_program(
        program, {"play", "--player", "sh -c 'exec /usr/bin/python3 -c \"import sys, urllib.request; "
                                       "open(sys.argv[2], \\\"wb\\\").write(urllib.request.urlopen(sys.argv[1]).read())\" \"$0\" " +
                                           got + "'",
                  video});
    EXPECT_EQ(play.status, 0) << play.err;
    // The player's copy must match byte for byte, which checks the serving as well as the exit
    // status.
    EXPECT_TRUE(read_file(got) == bytes);

    // A part file or a part.met is never taken for a finished file.
    const std::string junk = dir.write("007.part.met", std::string("junk, no part.met"));
    // The name decides here: what is called a part.met but cannot be read as one is refused, not
    // played as a plain file.
    const ProcessResult refused = run_program(program, {"cat", junk});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "karvel: " + junk + " is not a part.met file that karvel can read\n");
    // The path already ends in .met, so the message must not speak of a second .met beside it.
    EXPECT_THAT(refused.err, ::testing::Not(HasSubstr(".met.met")));

    const ProcessResult folder = run_program(program, {"cat", dir.path()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "karvel: " + dir.path() + " is a directory, not a download\n");
}

TEST_F(Program, InfoOfACompleteDownload)
{
    Download download = make_download(dir, "done.part", 1234, {});
    // 12 columns are fewer than the smallest picture needs, so the width asked for gives way to
    // the minimum. The path given is the part file's, not the part.met's.
    const ProcessResult result = run_program(program, {"info", download.part_path}, "", {{"COLUMNS", "12"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("gaps:           0\n"));
    EXPECT_THAT(result.out, HasSubstr("present:        100.0% (1234 of 1234 bytes, 1.2 KiB of 1.2 KiB)\n"));
    // The picture is at least 20 cells wide.
    EXPECT_THAT(result.out, HasSubstr("\n[####################]\n"));
}

TEST_F(Program, RefusedDownloadsEndWithTheModulesMessageAndAPlainReason)
{
    // Named as a part file, so not taken for a finished file.
    const std::string plain = dir.write("plain.part", std::string("not a part.met"));
    // The part.met stays valid and its part file is gone, as for a download that has received
    // nothing yet.
    Download no_part = make_download(dir, "gone.part", 100, {});
    std::filesystem::remove(no_part.part_path);
    const std::string missing = dir.file("missing.part");
    struct Case {
        std::string path;
        std::string subject; // what the module's line names
        std::string level;
        std::string message;
        std::string reason;
        // cat leaves out the module's finding that PATH.met is missing,
        // which its reason says; the shell gives every line.
        bool cat_shows_it = true;
    } cases[] = {
        {missing, missing + ".met", "warning", missing + ".met: No such file or directory",
         missing + " does not exist, nor does " + missing + ".met", false},
        {plain, plain + ".met", "warning", plain + ".met: No such file or directory",
         plain + " is not a part.met file, and there is no " + plain + ".met beside it", false},
        {no_part.met_path, no_part.part_path, "warning", no_part.part_path + ": No such file or directory",
         "nothing has been received yet: the part file named by " + no_part.met_path +
             " is missing: " + no_part.part_path},
        {dir.path(), dir.path(), "error", "unknown file type for `" + dir.path() + "'",
         dir.path() + " is a directory, not a download", false},
    };
    // Both commands end with status 1 and the same last line. They differ in where the module's
    // own messages go: cat puts those it shows on standard error, shell prints them all on
    // standard output.
    for (const char *command : {"cat", "shell"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.path);
            const ProcessResult result = run_program(program, {command, c.path});
            EXPECT_EQ(result.status, 1);
            // The reason is compared with the last line because the module's messages may come
            // before it.
            EXPECT_EQ(lines(result.err).back(), "karvel: " + c.reason);
            EXPECT_THAT(result.err, ::testing::Not(HasSubstr("status")));
            if (std::string(command) == "shell") {
                // The shell's answers stay the module's own words.
                EXPECT_THAT(result.out, HasSubstr("log " + c.level + " " + c.message + "\n"));
                EXPECT_THAT(result.out, ::testing::EndsWith("\nopen -666\n"));
            } else {
                // cat puts the file concerned in front of the module's message. For the missing
                // part file that is the part file, not the part.met given on the command line.
                const std::string line = "karvel: " + c.subject + ": " + c.level + ": " + c.message + "\n";
                if (c.cat_shows_it)
                    EXPECT_THAT(result.err, HasSubstr(line));
                else
                    EXPECT_THAT(result.err, ::testing::Not(HasSubstr(line)));
                EXPECT_EQ(result.out, "");
            }
        }
    }
    // The internal status only with -v.
    const ProcessResult verbose = run_program(program, {"cat", "-v", plain});
    EXPECT_THAT(lines(verbose.err).back(), ::testing::EndsWith("beside it (status -666)"));

    // info reads the part.met itself: the same reasons, and a download with
    // nothing received yet is still shown.
    for (const Case &c : {cases[0], cases[1]}) {
        // Just the first two cases: for the third, info succeeds, as checked below.
        const ProcessResult result = run_program(program, {"info", c.path});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "karvel: " + c.reason + "\n");
    }
    const ProcessResult waiting = run_program(program, {"info", no_part.met_path});
    // The part.met alone is enough for info, so the missing part file does not make it fail,
    // though the reason still goes to standard error.
    EXPECT_EQ(waiting.status, 0);
    EXPECT_THAT(waiting.out, HasSubstr("physical size:  0 bytes\n"));
    EXPECT_THAT(waiting.out, HasSubstr("stream size:    none: the module cannot stream it\n"));
    EXPECT_THAT(waiting.err, HasSubstr("karvel: " + cases[2].reason + "\n"));
}

TEST_F(Program, ShellAnswersAScript)
{
    Download download = make_download(dir, "movie.part", 100, {{20, 10}});
    // The gap is 20 to 30, so the read of 4 at 18 gives bytes 18, 19, 30 and 31 and leaves the
    // position at 22 in a stream of 90 bytes. The caching value of 250 ms comes back from control
    // 5 as 250000. The seek to 1000 stops at 90 and still answers 0.
    const ProcessResult result = run_program(program, {"shell", "--file-caching=250", download.met_path},
                                             "read 5\n"
                                             "seek 18\n"
                                             "read 4\n"
                                             "state\n"
                                             "\n"
                                             "control 0\n"
                                             "control 5\n"
                                             "control 42\n"
                                             "seek 1000\n"
                                             "state\n"
                                             "jump 3\n"
                                             "read many\n"
                                             "read 1 2\n"
                                             "close\n"
                                             "read 1\n");
    // Wrong commands are answered on standard output and do not change the exit status.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string p = download.part_path;
    // The blank line has no answer here, and neither has the read after close, which ends the
    // session. The log lines stand ahead of the answer to the command that caused them. The state
    // after the long seek has eof=0: being at the end does not set the flag until a read finds
    // nothing.
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{
                                     "log debug opening file `" + download.met_path + "'",
                                     "log debug Added gap 20-30",
                                     "log debug opening file `" + p + "'",
                                     "open 0",
                                     "read 5 " + hex(pattern(0, 5)),
                                     "seek 0",
                                     "read 4 " + hex(pattern(18, 20)) + hex(pattern(30, 32)),
                                     "state size=90 pos=22 eof=0 update=0",
                                     "control 0 1",
                                     "control 0 250000",
                                     "log warning unimplemented query in control",
                                     "control -666",
                                     "log error seeking too far",
                                     "seek 0",
                                     "state size=90 pos=90 eof=0 update=0",
                                     "error unknown command: jump 3",
                                     "error read takes a number from 0 to 67108864",
                                     "error too many words: read 1 2",
                                     "close",
                                 }));
}

TEST_F(Program, ShellCanBeDrivenLineByLineWhileTheFileGrows)
{
    Download download = make_download(dir, "movie.part", 100, {});
    ChildProcess shell(program, {"shell", download.part_path});
    std::string line;
    // Sends one command and takes one line back, so it suits commands that log nothing: a log line
    // would be taken for the answer and shift all later ones. It returns a copy, which the next
    // call does not overwrite.
    auto ask = [&](const std::string &command) {
        shell.write(command + "\n");
        EXPECT_TRUE(shell.read_line(&line)) << command;
        return line;
    };
    // Passes over the log lines of the opening; the first other line is the answer to it.
    do
        ASSERT_TRUE(shell.read_line(&line));
    while (line.rfind("log ", 0) == 0);
    EXPECT_EQ(line, "open 0");
    // A read gives what there is, so 200 asked for gives the 100 bytes of the file. The read after
    // it gives 0 and sets eof.
    EXPECT_THAT(ask("read 200"), StartsWith("read 100 "));
    EXPECT_EQ(ask("read 10"), "read 0");
    EXPECT_EQ(ask("state"), "state size=100 pos=100 eof=1 update=0");
    append_file(download.part_path, pattern(100, 150));
    // The size is looked at again every tenth read.
    std::string reply;
    // Stops at the first answer with data. The limit of 12 covers one full round of ten reads, and
    // keeps the test from looping for good if the growth is not noticed.
    for (int i = 0; i < 12 && (reply = ask("read 50")) == "read 0"; ++i) {
    }
    EXPECT_EQ(reply, "read 50 " + hex(pattern(100, 150)));
    // The reader goes past the size it knows; the size follows at the next look.
    for (int i = 0; i < 12 && (reply = ask("state")) == "state size=100 pos=150 eof=1 update=0"; ++i)
        EXPECT_EQ(ask("read 10"), "read 0");
    // The update flag goes up together with the new size. eof is still 1, because the last read
    // found nothing more.
    EXPECT_EQ(reply, "state size=150 pos=150 eof=1 update=1");
    EXPECT_EQ(ask("close"), "close");
    EXPECT_EQ(shell.finish().status, 0);
}

// Each line on standard error comes in one write, so that lines that
// threads write at once (the waits of streams served together) never run
// together: a wrong option, the module's line and a complaint.
TEST_F(Program, EachLineOnStandardErrorIsOneWrite)
{
    Download no_part = make_download(dir, "gone.part", 100, {});
    std::filesystem::remove(no_part.part_path);
    const std::vector<std::vector<std::string>> commands{
        {"cat", "--no-such-option"},
        {"cat", no_part.met_path},
        {"info", dir.file("missing.part.met")},
    };
    for (const std::vector<std::string> &args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Each element is the text of one write, so the checks below see how the output was cut up
        // and not just what it said.
        const std::vector<std::string> writes = error_writes(program, args);
        // Without this, a run that wrote nothing would pass the loop below unchecked.
        EXPECT_FALSE(writes.empty());
        for (const std::string &write : writes) {
            EXPECT_THAT(write, StartsWith("karvel"));
            // The first newline has to be the last character, so a write holds one whole line. For
            // an empty write both sides would wrap to the same value, and the StartsWith check
            // above is what fails it.
            EXPECT_EQ(write.find('\n'), write.size() - 1) << ::testing::PrintToString(write);
        }
    }
}

TEST_F(Program, WrongOptionsAreRefusedWithOneLineAndStatus2)
{
    Download download = make_download(dir, "movie.part", 100, {});
    const std::string path = download.met_path;
    // The message is looked for as a part of the line, so some rows give just the words that
    // matter. Numbers are read strictly: " 7" and "+7" are refused, and so is a value too large
    // for its type, such as 99999999999 for --file-caching. A value that begins with a dash, as in
    // --file-caching -5, is taken as the value and not as another option.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // Any value not a mode is told the modes.
        {{"cat", "--gap-mode", "5", path}, "karvel cat: --gap-mode takes remove, skip, zero or auto (or the module's 0, 1, 2), not '5'"},
        {{"cat", "--gap-mode=-1", path}, "karvel cat: --gap-mode takes remove, skip, zero or auto (or the module's 0, 1, 2), not '-1'"},
        {{"serve", "--gap-mode=+", path}, "karvel serve: --gap-mode takes remove, skip, zero or auto (or the module's 0, 1, 2), not '+'"},
        {{"mount", "--gap-mode=", path, path}, "karvel mount: --gap-mode takes remove, skip, zero or auto (or the module's 0, 1, 2), not ''"},
        {{"info", "--gap-mode", "fast", path},
         "karvel info: --gap-mode takes remove, skip, zero or auto (or the module's 0, 1, 2), not 'fast'"},
        {{"shell", "--file-caching", "soon", path}, "--file-caching takes a whole number from 0 to 2147483647"},
        {{"cat", "--file-caching", "99999999999", path}, "--file-caching takes a whole number from 0 to 2147483647"},
        {{"cat", "--file-caching", "-5", path}, "--file-caching takes a whole number from 0 to 2147483647, got '-5'"},
        {{"cat", "--offset", "-1", path}, "karvel cat: --offset takes a whole number from 0 to 9223372036854775807"},
        {{"cat", "--offset", " 7", path}, "--offset takes a whole number"},
        {{"cat", "--offset=+7", path}, "--offset takes a whole number"},
        {{"cat", "--offset", "99999999999999999999", path}, "--offset takes a whole number"},
        {{"cat", "--length=x", path}, "--length takes a whole number"},
        {{"cat", "--idle", "3", path}, "--idle goes with --follow"},
        {{"cat", "--gap-mode"}, "--gap-mode needs a value"},
        {{"cat", "--fast", path}, "unknown option --fast"},
        {{"cat", "--follow=no", path}, "karvel cat: --follow takes no value"},
        {{"info", "--verbose=0", path}, "karvel info: --verbose takes no value"},
        {{"info", "-v=0", path}, "karvel info: unknown option -v=0"},
        {{"cat", ""}, "karvel cat: PATH is empty"},
        {{"cat"}, "no PATH given"},
        {{"info", path, path}, "more than one PATH given"},
        {{"module", "garbage"}, "karvel module: takes no operand"},
        {{"demo", "--gap-mode", "1"}, "karvel demo: unknown option --gap-mode"},
        {{"shell", "-"}, "karvel shell: PATH cannot be - (standard input carries the commands)"},
        {{"fly", path}, "unknown command \"fly\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult result = run_program(program, c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // One line, so the usage text is not printed along with the complaint.
        EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
    // Bare karvel: the usage, on standard error.
    const ProcessResult bare = run_program(program, {});
    // Status 2 is for a wrong command line; a download or module that cannot be opened ends with
    // 1.
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_THAT(bare.err, StartsWith("usage: karvel COMMAND"));
}

TEST_F(Program, AMissingPluginIsOneLineAndStatus1)
{
    // The part file named does not exist either, so the single line about the module shows that
    // loading it comes first.
    const ProcessResult result = run_program(program, {"cat", "--plugin", dir.file("nothing.so"), dir.file("a.part")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_THAT(result.err, StartsWith("karvel: cannot load the module: "));
}

TEST_F(Program, ModuleShowsTheRegistration)
{
    const ProcessResult result = run_program(program, {"module"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Entries of several lines check that an option's default and range follow directly after its
    // name.
    for (const char *expected : {
             "object name:  access_karvel\n",
             "short name:   Karvel\n",
             "long name:    ED2K-met file input\n",
             "shortcuts:    access_karvel file karvel\n",
             "capability:   access2\n",
             "score:        51\n",
             "flags:        0 1 1 0\n",
             "  integer gap-mode\n    default: 0\n    range:   0 to 2\n",
             "  integer file-caching\n    default: 300\n    range:   none\n",
             "  string file-cat\n    default: (none)\n",
             "  end\n",
         })
        EXPECT_THAT(result.out, HasSubstr(expected));
}

TEST_F(Program, HelpSaysOnceWhatEachOptionDoes)
{
    for (const char *command : {"cat", "info", "shell"}) {
        const ProcessResult result = run_program(program, {command, "--help"});
        EXPECT_EQ(result.status, 0);
        // The usage line names the command, so each one must print its own help.
        EXPECT_THAT(result.out, HasSubstr(std::string("usage: karvel ") + command));
        // What the modes do, and why the skip stream's size counts what it never delivers.
        EXPECT_THAT(result.out, HasSubstr("remove leaves them out"));
        EXPECT_THAT(result.out, HasSubstr("so the size counts them"));
        EXPECT_THAT(result.out, HasSubstr("--file-caching MS"));
        EXPECT_THAT(result.out, HasSubstr("in milliseconds"));
        EXPECT_THAT(result.out, HasSubstr("the name the module is opened under"));
        // The defaults as the module registered them, once.
        EXPECT_THAT(result.out, HasSubstr("--gap-mode 0"));
        EXPECT_THAT(result.out, HasSubstr("--file-caching 300"));
        EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Choose gap skipping mode")));
    }
    // The commands that serve in auto mode say so in place of the module's
    // default: one default for each option.
    for (const char *command : {"serve", "play", "mount"}) {
        SCOPED_TRACE(command);
        const std::string help = run_program(program, {command, "--help"}).out;
        // Matched with the newlines on both sides, so it has to be a complete line of its own.
        EXPECT_THAT(help, HasSubstr("\nDefaults: --gap-mode auto; the module's, as it registered them: --file-caching 300 "
                                    "(karvel module shows the registration)\n"));
        EXPECT_THAT(help, ::testing::Not(HasSubstr("--gap-mode 0")));
    }
    EXPECT_EQ(run_program(program, {"--help"}).status, 0);
}

TEST_F(Program, HelpCommandIsTheCommandsOwnHelp)
{
    for (const char *command : {"cat", "info", "shell", "serve", "play", "module", "demo"}) {
        const ProcessResult help = run_program(program, {"help", command});
        EXPECT_EQ(help.status, 0);
        // Compared with the real output of --help, so the two forms cannot drift apart when the
        // text changes.
        EXPECT_EQ(help.out, run_program(program, {command, "--help"}).out);
        EXPECT_THAT(help.out, StartsWith(std::string("usage: karvel ") + command));
    }
    // Every command of the table is listed with its summary.
    const ProcessResult usage = run_program(program, {"--help"});
    for (const char *line : {"  cat      write the stream", "  demo     build a sample download"})
        EXPECT_THAT(usage.out, HasSubstr(line));
}

TEST_F(Program, DoubleDashEndsTheOptions)
{
    TempDir here;
    // The leading dash has to be the first character of the argument, and an absolute path would
    // begin with a slash, so the program is run from inside the directory. After the script, sh -c
    // takes the directory as $0 and the program as $1, and exec makes the exit status karvel's
    // own.
    Download download = make_download(here, "-movie.part", 3000, {{10, 10}});
    // A path that begins with a dash, given relative to the working directory.
    const ProcessResult result = run_program("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" cat --gap-mode=zero -- -movie.part",
                                                         here.path(), program});
    EXPECT_EQ(result.status, 0) << result.err;
    // Zero mode, so the stream is as long as the file, with bytes 10 to 19 as zeros.
    EXPECT_TRUE(result.out == text(expected_stream(download.data, {{10, 10}}, 2)));
}

} // namespace
} // namespace karvel_test
