// The karvel program's outputs, signals and refusals, tried as a hostile
// user would: it never writes onto the download it reads nor into a user's
// directory, ends with its reader, reports failed writes, takes numbers
// strictly, says plainly what went wrong, keeps the terminal safe and leaves
// no temporary file behind, also when a signal ends it.
#include "child_process.h"
#include "fixture.h"
#include "met_writer.h"
#include "program_run.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs a shell command line; $0 is the program, $1... the arguments.
ProcessResult run_shell(const std::string &line, const std::vector<std::string> &args = {},
                        const std::map<std::string, std::string> &env = {})
{
    std::vector<std::string> all{"-c", line, program};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/bin/sh", all, "", env);
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a file with bytes in it lies in dir, or below it, that before did
// not list: what a program makes there has begun (and is named for removal).
bool new_file_with_bytes(const std::string &dir, const std::vector<std::string> &before = {})
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code gone;
        const std::string name = it->path().lexically_relative(dir).string();
        if (std::find(before.begin(), before.end(), name) == before.end() && it->is_regular_file(gone) &&
            it->file_size(gone) > 0 && !gone)
            return true;
    }
    return false;
}

class ProgramSafety : public ::testing::Test {
  protected:
    // TMPDIR of the program: empty again after every command.
    std::map<std::string, std::string> env() const { return {{"TMPDIR", tmp.path()}}; }
    void expect_no_temporary_left() const { EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}); }

    TempDir dir;
    TempDir tmp;
};

TEST_F(ProgramSafety, OutputsThatWouldHarmTheDownloadOrADirectoryAreRefused)
{
    Download download = make_download(dir, "movie.part", 5000, {{100, 100}});
    const std::string member = dir.write("member", pattern(5000, 6000));
    const std::string link = dir.file("hard-link");
    fs::create_hard_link(download.part_path, link);
    const std::string soft = dir.file("soft-link");
    fs::create_symlink(download.met_path, soft);
    TempDir full;
    full.write("mine.txt", std::string("a user's own file"));
    full.write("001.part", std::string("a user's own part file"));
    const std::string not_a_dir = dir.write("a-file", std::string("not a directory"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"cat", "-o", download.part_path, download.part_path}, "which the stream reads"},
        {{"cat", "-o", download.part_path, download.met_path}, "which the stream reads"},
        {{"cat", "--output=" + download.met_path, download.part_path}, "which the stream reads"},
        {{"cat", "-o", link, download.met_path}, "which the stream reads"},
        {{"cat", "-o", soft, download.part_path}, "which the stream reads"},
        {{"cat", "--file-cat", member, "-o", member, download.met_path}, "which the stream reads"},
        {{"demo", full.path()}, "is not empty"},
        {{"demo", not_a_dir}, "is not a directory"},
    };
    const Bytes part_before = read_file(download.part_path);
    const Bytes met_before = read_file(download.met_path);
    const std::vector<std::string> full_before = listing(full.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult result = run_program(program, c.args, "", env());
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_TRUE(read_file(download.part_path) == part_before);
        EXPECT_TRUE(read_file(download.met_path) == met_before);
        EXPECT_TRUE(read_file(member) == pattern(5000, 6000));
        EXPECT_EQ(listing(full.path()), full_before);
        EXPECT_EQ(text(read_file(full.file("001.part"))), "a user's own part file");
        expect_no_temporary_left();
    }
}

TEST_F(ProgramSafety, OutputFileIsReplacedOnlyByAWholeCopy)
{
    Download download = make_download(dir, "movie.part", 5000, {{100, 100}});
    const std::string out = dir.write("out.bin", std::string("the older copy"));
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);

    // A copy that fails (a listed piece that cannot be read) leaves the older file.
    fs::create_directory(dir.file("adir"));
    ProcessResult failed = run_program(program, {"cat", "--file-cat", dir.file("adir"), "-o", out, download.met_path});
    EXPECT_EQ(failed.status, 3) << failed.err;
    EXPECT_EQ(text(read_file(out)), "the older copy");

    // A copy ended by a signal while it follows the download leaves it too
    // (and the signal comes when the new file beside it holds bytes).
    const std::vector<std::string> before = listing(dir.path());
    ChildProcess follow(program, {"cat", "--follow", "--wait", "0", "-o", out, download.met_path}, env());
    ASSERT_TRUE(wait_until([&] { return new_file_with_bytes(dir.path(), before); }));
    follow.signal(SIGTERM);
    EXPECT_EQ(follow.finish().status, 128 + SIGTERM);
    EXPECT_EQ(text(read_file(out)), "the older copy");

    // A whole copy takes its place, with the mode of the file it replaces.
    ProcessResult whole = run_program(program, {"cat", "-o", out, download.met_path});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(read_file(out) == expected_stream(download.data, {{100, 100}}, 0));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing else beside it.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"adir", "movie.part", "movie.part.met", "out.bin"}));
}

TEST_F(ProgramSafety, WhatAKilledCommandLeftIsRemovedByTheNextAndALiveOnesIsKept)
{
    // A client's download: what the module reads is a copy in the private directory.
    dir.write("001.part", pattern(0, 5000));
    dir.write("001.part.met", partmet::amule_part_met({"movie.avi", 5000, {{100, 200}}}));
    Download download;
    download.met_path = dir.file("001.part.met");
    const std::string out = dir.write("out.bin", std::string("the older copy"));
    const std::vector<std::string> before = listing(dir.path());
    // A private directory made since: karvel's own (a sanitizer's runtime
    // may put a file of its own in TMPDIR for a moment).
    auto new_name = [&](const std::vector<std::string> &known, std::string *name) {
        for (const std::string &entry : listing(tmp.path())) {
            if (entry.starts_with("karvel-") && std::find(known.begin(), known.end(), entry) == known.end()) {
                *name = entry;
                return true;
            }
        }
        return false;
    };
    // Killed while it follows the download into FILE: its private directory
    // and the new file beside FILE are left.
    std::string killed_directory, live_directory;
    ChildProcess killed(program, {"cat", "--follow", "-o", out, download.met_path}, env());
    ASSERT_TRUE(wait_until([&] { return new_name({}, &killed_directory) && new_file_with_bytes(dir.path(), before); }))
        << ::testing::PrintToString(listing(tmp.path())) << ::testing::PrintToString(listing(dir.path()));
    ChildProcess live(program, {"shell", download.met_path}, env()); // until its input ends
    ASSERT_TRUE(wait_until([&] { return new_name({killed_directory}, &live_directory); }));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.finish().status, 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(tmp.file(killed_directory)));
    EXPECT_EQ(listing(dir.path()).size(), before.size() + 1);

    // The next command, whichever: the killed one's directory goes, the live one's stays.
    const ProcessResult info = run_program(program, {"info", download.met_path}, "", env());
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{live_directory});
    EXPECT_TRUE(live.running());
    // The next copy to FILE removes what the killed one left beside it.
    const ProcessResult whole = run_program(program, {"cat", "--gap-mode", "zero", "-o", out, download.met_path}, "", env());
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(listing(dir.path()), before);
    Bytes zeros = pattern(0, 5000);
    std::fill(zeros.begin() + 100, zeros.begin() + 200, 0);
    EXPECT_TRUE(read_file(out) == zeros);

    live.close_input();
    EXPECT_EQ(live.finish().status, 0);
    expect_no_temporary_left();
}

TEST_F(ProgramSafety, ALiveCommandsDirectoryOutlivesEverySweepWhateverTheSweeperSeesOfItsMaker)
{
    // A client's download: what the module reads is a copy in the private directory.
    dir.write("001.part", pattern(0, 5000));
    dir.write("001.part.met", partmet::amule_part_met({"movie.avi", 5000, {{100, 200}}}));
    ChildProcess live(program, {"shell", dir.file("001.part.met")}, env()); // until its input ends
    std::string name;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> made = listing(tmp.path());
        name = made.size() == 1 ? made[0] : "";
        return name.starts_with("karvel-");
    })) << ::testing::PrintToString(listing(tmp.path()));
    // A command on a machine that looks as if it had booted a minute ago (a
    // time namespace) sees every start shifted by the difference.
    const ProcessResult fresh =
        run_program(std::string(KARVEL_SOURCE_DIR) + "/scripts/fresh-boot", {program, "version"}, "", env());
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    if (fresh.out.starts_with("fresh-boot: cannot"))
        std::cerr << fresh.out; // then this case is not tried here
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{name});
    // Its id taken by another process (as a sweeper in another PID
    // namespace, or after the id was used again, sees it): the same.
    const size_t dot = name.find('.');
    const std::string reused = name.substr(0, dot + 1) + "1" + name.substr(dot + 1);
    fs::rename(tmp.file(name), tmp.file(reused));
    EXPECT_EQ(run_program(program, {"version"}, "", env()).status, 0);
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{reused});
    fs::rename(tmp.file(reused), tmp.file(name));
    EXPECT_TRUE(live.running());
    live.close_input();
    EXPECT_EQ(live.finish().status, 0);
    expect_no_temporary_left();
}

TEST_F(ProgramSafety, APlayKilledOutrightTakesItsPlayerWithIt)
{
    Download download = make_download(dir, "movie.part", 5000, {{100, 100}});
    const std::string said = dir.file("player.pid");
    const std::string player = dir.write("player", "#!/bin/sh\necho $$ > '" + said + ".new' && mv '" + said + ".new' '" +
                                                       said + "'\nexec sleep 600\n");
    ASSERT_EQ(::chmod(player.c_str(), 0755), 0);
    ChildProcess play(program, {"play", "--player", player + " {playlist}", download.met_path}, env());
    pid_t pid = 0;
    ASSERT_TRUE(wait_until([&] {
        pid = fs::exists(said) ? static_cast<pid_t>(std::atoi(text(read_file(said)).c_str())) : 0;
        return pid > 0;
    }));
    play.signal(SIGKILL);
    EXPECT_EQ(play.finish().status, 128 + SIGKILL);
    // Gone, or ended and not yet waited for by whoever took it over.
    auto ended = [pid] {
        if (::kill(pid, 0) != 0)
            return true;
        const std::string stat = text(read_file("/proc/" + std::to_string(pid) + "/stat"));
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    EXPECT_TRUE(wait_until(ended)) << "the player runs on";
    if (!ended())
        ::kill(pid, SIGKILL);
}

TEST_F(ProgramSafety, EveryCommandEndsWithItsReader)
{
    Download download = make_download(dir, "movie.part", 200000, {{1000, 500}});
    {
        SCOPED_TRACE("shell fed for ever");
        ChildProcess shell(program, {"shell", download.met_path}, env());
        std::string script;
        for (int i = 0; i < 20000; ++i)
            script += "state\n";
        std::string line;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(shell.read_line(&line));
        shell.close_output();
        shell.write(script);
        const ProcessResult result = shell.finish(std::chrono::seconds(10));
        EXPECT_EQ(result.status, 0) << result.err;
    }
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(std::string("cat --follow, waiting for growth, ") + mode_words[mode]);
        const size_t stream_size = expected_stream(download.data, {{1000, 500}}, mode).size();
        ChildProcess cat(program, {"cat", "--follow", "--wait", "0", "--gap-mode", mode_words[mode], download.met_path}, env());
        const std::string first = cat.read_bytes(1000);
        EXPECT_EQ(first.substr(0, 1000), text(pattern(0, 1000)));
        cat.read_bytes(stream_size - std::min(first.size(), stream_size)); // all there is; it waits for more now
        cat.close_output();
        const ProcessResult result = cat.finish(std::chrono::seconds(10));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    expect_no_temporary_left();
}

TEST_F(ProgramSafety, FailedWritesOfTheOutputAreStatus3)
{
    Download download = make_download(dir, "movie.part", 3000, {{10, 10}});
    TempDir demo_dir;
    struct Case {
        std::string line;
        std::vector<std::string> args;
    } cases[] = {
        {"exec \"$0\" info \"$1\" >/dev/full", {download.met_path}},
        {"exec \"$0\" info \"$1\" >&-", {download.met_path}},
        {"exec \"$0\" module >/dev/full", {}},
        {"exec \"$0\" --help >/dev/full", {}},
        {"exec \"$0\" cat --help >/dev/full", {}},
        {"echo state | exec \"$0\" shell \"$1\" >/dev/full", {download.met_path}},
        {"exec \"$0\" cat \"$1\" >/dev/full", {download.met_path}},
        {"exec \"$0\" demo \"$1\" >/dev/full", {demo_dir.file("sample")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const ProcessResult result = run_shell(c.line, c.args, env());
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_THAT(result.err, HasSubstr("karvel: cannot write the "));
    }
    expect_no_temporary_left();
}

TEST_F(ProgramSafety, ClosedStandardInputIsNeverADescriptorOfTheDownload)
{
    Download download = make_download(dir, "movie.part", 3000, {{10, 10}});
    const ProcessResult shell = run_shell("exec \"$0\" shell \"$1\" <&-", {download.met_path}, env());
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(lines(shell.out).back(), "close");
    EXPECT_LT(shell.out.size(), 1000u);

    // info - reads the part.met on standard input, as cat - does.
    MetWriter met;
    met.part_name(download.part_path).gap(0, 10, 20);
    const std::string absolute = dir.write("absolute.part.met", met.bytes());
    const ProcessResult by_path = run_program(program, {"info", absolute}, "", env());
    const ProcessResult piped = run_shell("exec \"$0\" info - <\"$1\"", {absolute}, env());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, by_path.out);
    const ProcessResult cat = run_shell("exec \"$0\" cat - <\"$1\"", {absolute}, env());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == text(expected_stream(download.data, {{10, 10}}, 0)));
    expect_no_temporary_left();
}

TEST_F(ProgramSafety, NumbersAreHeldToTheirRanges)
{
    Download download = make_download(dir, "movie.part", 100, {{20, 10}});
    const ProcessResult result = run_program(program, {"shell", download.met_path},
                                             "read 99999999999999999999\n"
                                             "read -5\n"
                                             "read 67108865\n"
                                             "read +3\n"
                                             "control 4294967296\n"
                                             "seek 99999999999999999999\n"
                                             "read 3\n",
                                             env());
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> out = lines(result.out);
    const std::vector<std::string> answers(out.end() - 8, out.end());
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "error read takes a number from 0 to 67108864",
                           "error read takes a number from 0 to 67108864",
                           "error read takes a number from 0 to 67108864",
                           "error read takes a number from 0 to 67108864",
                           "error control takes a number from -2147483648 to 2147483647",
                           "error seek takes a number from -9223372036854775808 to 9223372036854775807",
                           "read 3 " + hex(pattern(0, 3)),
                           "close",
                       }));

    // An idle time beyond what a clock counts waits for ever, not for nothing:
    // it still waits when a follow of one idle second, begun after it, has
    // ended.
    ChildProcess follow(program, {"cat", "--follow", "--wait", "0", "--idle", "9223372037", download.met_path}, env());
    EXPECT_EQ(follow.read_bytes(90).size(), 90u);
    const ProcessResult one_second =
        run_program(program, {"cat", "--follow", "--idle", "1", download.met_path}, "", env());
    ASSERT_EQ(one_second.status, 0) << one_second.err;
    EXPECT_TRUE(follow.running());
    follow.close_output();
    EXPECT_EQ(follow.finish(std::chrono::seconds(10)).status, 0);
}

TEST_F(ProgramSafety, AStreamEndedByAnErrorIsStatus3AndARepeatedErrorIsCounted)
{
    Download download = make_download(dir, "movie.part", 3000, {});
    const std::string gone = dir.file("gone");
    const ProcessResult once = run_program(program, {"cat", "--file-cat", gone, download.met_path}, "", env());
    EXPECT_EQ(once.status, 3);
    EXPECT_TRUE(once.out == text(download.data));

    const ProcessResult follow =
        run_program(program, {"cat", "--follow", "--wait", "0", "--idle", "1", "--file-cat", gone, download.met_path}, "", env());
    EXPECT_EQ(follow.status, 3);
    const std::string error_line = "karvel: " + download.met_path + ": error: cannot open file " + gone +
                                   " (No such file or directory)";
    const std::vector<std::string> err = lines(follow.err);
    ASSERT_EQ(err.size(), 2u) << follow.err;
    EXPECT_EQ(err[0], error_line);
    EXPECT_THAT(err[1], ::testing::MatchesRegex("karvel: \\(the line above came [0-9]+ more times\\)"));
}

TEST_F(ProgramSafety, FollowFromAnOffsetPastTheEndWaitsForIt)
{
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode_words[mode]);
        Download download = make_download(dir, "grow" + std::to_string(mode) + ".part", 1000, {{100, 50}});
        ChildProcess cat(program,
                         {"cat", "--follow", "--wait", "0", "--idle", "1", "--offset", "5000", "--gap-mode", mode_words[mode],
                          download.met_path},
                         env());
        // The part file is open once its size is taken: it grows after that.
        ASSERT_TRUE(wait_until([&] { return cat.holds_open(download.part_path); }));
        append_file(download.part_path, pattern(1000, 8000));
        const ProcessResult result = cat.finish();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.err, ::testing::MatchesRegex("karvel: nothing new for 1 s \\(--idle\\): stopped at offset [0-9]+\n"));
        EXPECT_TRUE(result.out == text(expected_stream(pattern(0, 8000), {{100, 50}}, mode, 5000)))
            << result.out.size() << " bytes";
    }
}

TEST_F(ProgramSafety, MessagesNameTheFileAndSayWhatIsWrong)
{
    Download download = make_download(dir, "movie.part", 3000, {});
    Bytes noise = pattern(0, 400);
    noise[0] = 0x5A;
    const std::string random = dir.write("random.part.met", noise);
    const Bytes whole = MetWriter().part_name("movie.part").gap(0, 10, 20).bytes();
    const std::string cut = dir.write("cut.part.met", Bytes(whole.begin(), whole.end() - 3));
    struct Case {
        std::string path;
        std::vector<std::string> err;
    } cases[] = {
        // A part.met's own name: no PATH.met to speak of.
        {random, {"karvel: " + random + " is not a part.met file that karvel can read"}},
        {cut,
         {"karvel: " + cut + ": error: unexpected EOF",
          "karvel: " + cut + " is not a part.met file that karvel can read (cut short after 58 bytes in tag 3 of 3)"}},
        // The module's warning of the path once; of PATH.met, the reason says.
        {download.part_path + "-missing",
         {"karvel: " + download.part_path + "-missing: warning: " + download.part_path +
              "-missing: No such file or directory",
          "karvel: " + download.part_path + "-missing does not exist, nor does " + download.part_path +
              "-missing.met"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const ProcessResult result = run_program(program, {"cat", c.path}, "", env());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(lines(result.err), c.err);
    }
    // A part file that is missing, by the part file's own path: one warning.
    // (The host reads the part.met too and finds the same.)
    Download waiting = make_download(dir, "waiting.part", 10, {});
    fs::remove(waiting.part_path);
    const ProcessResult result = run_program(program, {"cat", waiting.part_path}, "", env());
    EXPECT_EQ(lines(result.err),
              (std::vector<std::string>{"karvel: " + waiting.part_path + ": warning: " + waiting.part_path +
                                            ": No such file or directory",
                                        "karvel: nothing has been received yet: the part file named by " +
                                            waiting.met_path + " is missing: " + waiting.part_path}));
}

TEST_F(ProgramSafety, OutsideTextIsMadeSafeForTheTerminal)
{
    // A part file name with an escape sequence, a bell and a newline in it.
    const std::string name = "evil\x1b[2J\x07\nname.part";
    dir.write(name, pattern(0, 10000));
    MetWriter met;
    met.part_name(name).gap(0, 0, 1);
    const std::string path = dir.write("evil.part.met", met.bytes());
    const ProcessResult info = run_program(program, {"info", path}, "", {{"COLUMNS", "2147483647"}});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("evil\\x1b[2J\\x07\\x0aname.part\n"));
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos);
    // The picture is at most 400 cells wide; 9999 of 10000 bytes is not 100%.
    EXPECT_THAT(info.out, HasSubstr("\n[:" + std::string(399, '#') + "]\n"));
    EXPECT_THAT(info.out, HasSubstr("present:        99.9% (9999 of 10000 bytes, 9.8 KiB of 9.8 KiB)\n"));

    // A client's name that a format character turns around ("exe.mkv"): written out.
    dir.write("002.part", pattern(0, 1000));
    dir.write("002.part.met", partmet::amule_part_met({"\u202Evkm.exe", 1000, {}}));
    const ProcessResult turned = run_program(program, {"info", dir.file("002.part.met")});
    EXPECT_EQ(turned.status, 0) << turned.err;
    EXPECT_THAT(turned.out, HasSubstr("name:           \\u202evkm.exe\n"));
    EXPECT_EQ(turned.out.find("\u202E"), std::string::npos);

    fs::remove(dir.file(name));
    const ProcessResult missing = run_program(program, {"cat", path});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(missing.err.find('\x07'), std::string::npos);
    EXPECT_EQ(lines(missing.err).size(), 2u) << missing.err;
}

// Names whose bytes are no UTF-8 though they look like it (half of a
// UTF-16 pair encoded alone, an overlong form, a value past U+10FFFF) are
// written as bytes, by info and by serve's list, like any other such byte.
TEST_F(ProgramSafety, NamesThatAreNoUTF8ReachTheTerminalEscaped)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"high\xED\xA0\x80half.mkv", "high\\xed\\xa0\\x80half.mkv"},
        {"low\xED\xBF\xBFhalf.mkv", "low\\xed\\xbf\\xbfhalf.mkv"},
        {"overlong\xE0\x80\xAF\xC0\xAF.mkv", "overlong\\xe0\\x80\\xaf\\xc0\\xaf.mkv"},
        {"past\xF4\x90\x80\x80.mkv", "past\\xf4\\x90\\x80\\x80.mkv"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xAC.mkv", "caf\xC3\xA9 \xF0\x9F\x8E\xAC.mkv"}, // UTF-8 as it is
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string number = "00" + std::to_string(i + 1);
        dir.write(number + ".part", pattern(0, 1000));
        dir.write(number + ".part.met", partmet::amule_part_met({cases[i].name, 1000, {}}));
    }
    ChildProcess serve(program, {"serve", "--port", "0", dir.path()});
    std::string listing, line;
    while (serve.read_line(&line) && line.find("the page of them all") == std::string::npos)
        listing += line + "\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].shown);
        const ProcessResult info = run_program(program, {"info", dir.file("00" + std::to_string(i + 1) + ".part.met")});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_THAT(info.out, HasSubstr("name:           " + cases[i].shown + "\n"));
        EXPECT_THAT(listing, HasSubstr("  " + cases[i].shown + "  "));
    }
}

TEST_F(ProgramSafety, PluginNameIsAFileInTheCurrentDirectory)
{
    const std::string plugin = (fs::path(program).parent_path() / "libaccess_karvel_plugin.so").string();
    fs::copy_file(plugin, dir.file("libaccess_karvel_plugin.so"));
    const ProcessResult here = run_shell("cd \"$1\" && exec \"$0\" module --plugin libaccess_karvel_plugin.so",
                                         {dir.path()});
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_THAT(here.out, HasSubstr("object name:  access_karvel"));
    const ProcessResult absent = run_shell("cd \"$1\" && exec \"$0\" module --plugin libnothing.so", {dir.path()});
    EXPECT_EQ(absent.status, 1);
    EXPECT_THAT(absent.err, HasSubstr(dir.path() + "/libnothing.so"));
}

TEST_F(ProgramSafety, TheDemoKeepsItsSampleAndASignalRemovesAllItMade)
{
    // Ended as soon as its sample has begun: nothing of it is left.
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        ChildProcess demo(program, {"demo"}, env());
        ASSERT_TRUE(wait_until([&] { return new_file_with_bytes(tmp.path()); }));
        demo.signal(signal_number);
        demo.finish();
        expect_no_temporary_left();
    }
    ChildProcess given(program, {"demo", dir.file("new/sample")}, env());
    ASSERT_TRUE(wait_until([&] { return new_file_with_bytes(dir.file("new/sample")); }));
    given.signal(SIGINT);
    given.finish();
    EXPECT_FALSE(fs::exists(dir.file("new/sample")));

    // Run to its end: one new private directory, named with what to try and
    // how to remove it.
    const ProcessResult result = run_program(program, {"demo"}, "", env());
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> made = listing(tmp.path());
    ASSERT_EQ(made.size(), 1u);
    const std::string sample = tmp.file(made[0]);
    struct stat st {};
    ASSERT_EQ(::stat(sample.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(listing(sample), (std::vector<std::string>{"001.part", "001.part.met"}));
    EXPECT_THAT(result.out, HasSubstr("The sample is kept in '" + sample + "'. Try:\n"));
    // Through the checkout's launcher, which rebuilds what changed: serve,
    // play, mount, info, cat.
    const std::string karvel = "'" + std::string(KARVEL_SOURCE_DIR) + "/bin/karvel'";
    EXPECT_THAT(result.out, HasSubstr("\n  " + karvel + " serve '" + sample + "'      then open the URL it prints"));
    EXPECT_THAT(result.out, HasSubstr("\n  " + karvel + " play '" + sample + "/001.part'      in mpv"));
    EXPECT_THAT(result.out, HasSubstr("\n  mkdir '" + sample + "/mnt' && " + karvel + " mount '" + sample + "' '" +
                                      sample + "/mnt'"));
    EXPECT_THAT(result.out, HasSubstr("\n  " + karvel + " info '" + sample + "'\n"));
    EXPECT_THAT(result.out, HasSubstr("Remove it with:  rm -r '" + sample + "'\n"));
    EXPECT_THAT(result.out, HasSubstr("so the\n  stream's size counts them"));
    // Kept: no later command takes it for one a killed program left.
    EXPECT_EQ(run_program(program, {"info", sample + "/001.part"}, "", env()).status, 0);
    EXPECT_TRUE(fs::exists(sample + "/001.part.met"));
    // The sizes of each mode without contradiction: skip's counts what it never delivers.
    EXPECT_THAT(result.out, ::testing::ContainsRegex("streamed [0-9]+ bytes, the received bytes in order; the "
                                                     "stream's size, [0-9]+ bytes, counts the missing ones too\n"));
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("(stream size")));
    // As aMule leaves a download, named, at rest: what info says of it.
    EXPECT_THAT(result.out, HasSubstr("as aMule leaves one in its Temp folder"));
    EXPECT_THAT(result.out, HasSubstr("layout:         aMule's\n"));
    const bool video = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
    EXPECT_THAT(result.out, HasSubstr(video ? "name:           Test pattern.mp4\n" : "name:           Test pattern.bin\n"));
    const ProcessResult listed = run_program(program, {"info", sample}, "", {{"COLUMNS", "120"}});
    EXPECT_THAT(listed.out, HasSubstr("paused or stalled"));
    EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("receiving")));
    fs::remove_all(sample);
}

TEST_F(ProgramSafety, ProgressGoesToATerminalOnlyAndNeverToTheOutput)
{
    Download download = make_download(dir, "movie.part", 3000000, {{1000, 5000}});
    const Bytes expected = expected_stream(download.data, {{1000, 5000}}, 0);
    // Standard error a terminal (script's), the stream to a file: a line of progress.
    const std::string out = dir.file("out.bin");
    const ProcessResult terminal =
        run_program("/usr/bin/script", {"-qec", program + " cat -o " + out + " " + download.met_path, "/dev/null"});
    EXPECT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_THAT(terminal.out, HasSubstr("of 2.9 MiB (100.0%)"));
    EXPECT_THAT(terminal.out, HasSubstr("\r"));
    EXPECT_TRUE(read_file(out) == expected);
    // Asked for with the stream on standard output: the output holds the stream alone.
    const ProcessResult asked = run_program(
        "/usr/bin/script", {"-qec", program + " cat --progress " + download.met_path + " >" + out, "/dev/null"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_THAT(asked.out, HasSubstr("(100.0%)"));
    EXPECT_TRUE(read_file(out) == expected);
    // A pipe gets none, unless asked for.
    const ProcessResult piped = run_program(program, {"cat", "-o", out, download.met_path});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    const ProcessResult forced = run_program(program, {"cat", "--progress", "-o", out, download.met_path});
    EXPECT_THAT(forced.err, HasSubstr("(100.0%)"));
    const ProcessResult refused = run_program(program, {"cat", "--no-progress", "-o", out, download.met_path});
    EXPECT_EQ(refused.err, "");
}

TEST_F(ProgramSafety, TheLauncherBuildsOneRunAtATimeAndSaysWhenTheBuildFailed)
{
    // A stand-in cmake that records when each build starts and ends, and a
    // "program" that it builds.
    const std::string launcher = (fs::path(KARVEL_SOURCE_DIR) / "bin" / "karvel").string();
    const std::string stub = dir.write("cmake", std::string("#!/bin/sh\n"
                                                            "echo start >>\"$KARVEL_TRACE\"\n"
                                                            "sleep 0.3\n"
                                                            "[ -n \"$KARVEL_FAIL\" ] && exit 1\n"
                                                            "mkdir -p \"$KARVEL_BUILD_DIR\"\n"
                                                            "touch \"$KARVEL_BUILD_DIR/CMakeCache.txt\"\n"
                                                            "printf '#!/bin/sh\\necho ran \"$@\"\\n' "
                                                            ">\"$KARVEL_BUILD_DIR/karvel\"\n"
                                                            "chmod +x \"$KARVEL_BUILD_DIR/karvel\"\n"
                                                            "echo end >>\"$KARVEL_TRACE\"\n"));
    fs::permissions(stub, fs::perms::owner_all);
    for (const char *tool : {"ninja", "g++", "flock"})
        fs::create_symlink(std::string("/usr/bin/") + tool, dir.file(tool));
    const std::map<std::string, std::string> env{{"PATH", dir.path() + ":/bin:/usr/bin"},
                                                 {"KARVEL_BUILD_DIR", dir.file("build")},
                                                 {"KARVEL_TRACE", dir.file("trace")}};
    ChildProcess first(launcher, {"module"}, env);
    ChildProcess second(launcher, {"info"}, env);
    const ProcessResult a = first.finish();
    const ProcessResult b = second.finish();
    EXPECT_EQ(a.out, "ran module\n") << a.err;
    EXPECT_EQ(b.out, "ran info\n") << b.err;
    // Each build ran to its end before the next began.
    const std::vector<std::string> trace = lines(text(read_file(dir.file("trace"))));
    ASSERT_EQ(trace.size() % 2, 0u);
    for (size_t i = 0; i < trace.size(); i += 2)
        EXPECT_EQ(trace[i] + trace[i + 1], "startend");

    auto failing = env;
    failing["KARVEL_FAIL"] = "1";
    const ProcessResult failed = run_program(launcher, {"module"}, "", failing);
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(failed.err, "karvel: build failed, see " + dir.file("build") + "/build.log\n");
}

} // namespace
} // namespace karvel_test
