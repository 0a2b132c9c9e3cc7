// The platform layer's pieces that serve and play lean on: how a program
// that was started ended, a command line split into words, a file's
// identity, random tokens, and the paths a signal removes, however many.
#include "os.h"
#include "testkit.h"

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using karvel_os::ProgramEnd;

#ifndef _WIN32
TEST(Programs, EndAsTheyEndedExitedKilledOrNeverStarted)
{
    const struct {
        std::vector<std::string> argv;
        ProgramEnd::How how;
        int code;
    } cases[] = {
        {{"sh", "-c", "exit 0"}, ProgramEnd::exited, 0},
        {{"/bin/sh", "-c", "exit 3"}, ProgramEnd::exited, 3},
        {{"sh", "-c", "kill -9 $$"}, ProgramEnd::killed, SIGKILL},
        {{"sh", "-c", "kill -15 $$"}, ProgramEnd::killed, SIGTERM},
        {{"/nonexistent/player"}, ProgramEnd::not_started, 0},
        {{"karvel-no-such-program-anywhere"}, ProgramEnd::not_started, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv.back());
        const ProgramEnd end = karvel_os::run_program(c.argv);
        EXPECT_EQ(end.how, c.how);
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.ok(), c.how == ProgramEnd::exited && c.code == 0);
        if (c.how == ProgramEnd::not_started) {
            EXPECT_EQ(end.error, "No such file or directory");
        }
    }
    EXPECT_EQ(karvel_os::signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(karvel_os::signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(karvel_os::signal_name(1000), "signal 1000");
}

TEST(Programs, EachArgumentArrivesAsItWasGiven)
{
    TempDir dir;
    const std::string out = dir.file("args");
    const std::vector<std::string> words = {"a b", "'quoted'", "\"double\"", "back\\slash", "", "*"};
    std::vector<std::string> argv = {"sh", "-c", "for a; do printf '[%s]' \"$a\"; done > \"$0\"", out};
    argv.insert(argv.end(), words.begin(), words.end());
    ASSERT_TRUE(karvel_os::run_program(argv).ok());
    std::ifstream in(out);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "[a b]['quoted'][\"double\"][back\\slash][][*]");
}

TEST(CommandWords, SplitAsAShellSplitsWords)
{
    const struct {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"mpv", {"mpv"}},
        {"  mpv   --fs\t--mute  ", {"mpv", "--fs", "--mute"}},
        {"./p.sh --opt 'a b'", {"./p.sh", "--opt", "a b"}},
        {"\"/opt/My Player/play\" -x", {"/opt/My Player/play", "-x"}},
        {"/opt/My\\ Player/play", {"/opt/My Player/play"}},
        {"a'b c'd", {"ab cd"}},
        {"'it'\\''s'", {"it's"}},
        {"\"say \\\"hi\\\" \\$HOME \\n\"", {"say \"hi\" $HOME \\n"}},
        {"'no $expansion * here'", {"no $expansion * here"}},
        {"''", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"one\\\ntwo", {"onetwo"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto &c : cases) {
        std::string error;
        const std::optional<std::vector<std::string>> words = karvel_os::command_words(c.line, &error);
        ASSERT_TRUE(words) << c.line << ": " << error;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    for (const std::string open : {"mpv 'a b", "mpv \"a b", "\"a\\\""}) {
        std::string error;
        EXPECT_FALSE(karvel_os::command_words(open, &error)) << open;
        EXPECT_THAT(error, ::testing::HasSubstr("left open")) << open;
    }
}

TEST(ExitPaths, EveryPathNamedIsRemovedAtASignalHoweverMany)
{
    // Forked as it is, so that the child names files in this very directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    constexpr int count = 1000; // far more than connections name at once
    EXPECT_EXIT(
        {
            karvel_os::prepare_process();
            for (int i = 0; i < count; ++i) {
                const std::string path = dir.file("f" + std::to_string(i));
                std::ofstream(path) << i;
                karvel_os::remove_at_exit(path);
            }
            // Kept ones stay; a directory goes after the files in it.
            karvel_os::keep_at_exit(dir.file("f7"));
            fs::create_directory(dir.file("sub"));
            karvel_os::remove_at_exit(dir.file("sub"));
            std::ofstream(dir.file("sub/inner")) << 1;
            karvel_os::remove_at_exit(dir.file("sub/inner"));
            std::raise(SIGINT);
        },
        ::testing::KilledBySignal(SIGINT), "");
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"f7"});
}
#endif

#ifdef _WIN32
TEST(CommandWords, SplitAsTheWindowsRuntimeSplitsThem)
{
    const struct {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"vlc.exe --fs", {"vlc.exe", "--fs"}},
        {"\"C:\\Program Files\\VideoLAN\\vlc.exe\" --one-instance",
         {"C:\\Program Files\\VideoLAN\\vlc.exe", "--one-instance"}},
        {"p.exe \"a b\" c\\d", {"p.exe", "a b", "c\\d"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        std::string error;
        const std::optional<std::vector<std::string>> words = karvel_os::command_words(c.line, &error);
        ASSERT_TRUE(words) << c.line << ": " << error;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    std::string error;
    EXPECT_FALSE(karvel_os::command_words("p.exe \"a b", &error));
}
#endif

TEST(FileStamps, TellFilesApartAndTheSameFileByAnyNameAndItsChanges)
{
    TempDir dir;
    const std::string a = dir.write("a", std::string("1"));
    const std::string b = dir.write("b", std::string("1"));
    const karvel_os::FileStamp stamp = karvel_os::stamp_of(a);
    EXPECT_TRUE(stamp.found);
    EXPECT_TRUE(stamp.regular);
    EXPECT_EQ(stamp.size, 1u);
    EXPECT_TRUE(karvel_os::stamp_of(a) == stamp);
    EXPECT_FALSE(karvel_os::stamp_of(b).same_file(stamp));
    EXPECT_FALSE(karvel_os::stamp_of(dir.file("missing")).found);
    EXPECT_FALSE(karvel_os::stamp_of(dir.path()).regular);
#ifndef _WIN32
    fs::create_hard_link(a, dir.file("also-a"));
    EXPECT_TRUE(karvel_os::stamp_of(dir.file("also-a")).same_file(stamp));
#endif
    // Written again with its time put back: still another stamp where the
    // platform keeps a change time; the same file all the same.
    const fs::file_time_type written = fs::last_write_time(a);
    dir.write("a", std::string("2"));
    fs::last_write_time(a, written);
    EXPECT_TRUE(karvel_os::stamp_of(a).same_file(stamp));
#ifndef _WIN32
    EXPECT_FALSE(karvel_os::stamp_of(a) == stamp);
#endif
    // Settled once its last write lies far enough back.
    fs::last_write_time(a, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_TRUE(karvel_os::stamp_of(a).settled());
    dir.write("b", std::string("3"));
    EXPECT_FALSE(karvel_os::stamp_of(b).settled());
}

TEST(RandomTokens, AreHexadecimalAndNeverTheSame)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string token = karvel_os::random_token(16);
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

} // namespace
} // namespace karvel_test
