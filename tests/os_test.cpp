// The platform layer's pieces that serve and play lean on: how a program
// that was started ended, a command line split into words, a file's
// identity, the reads of a client's files, random tokens, the paths a
// signal removes, however many, and the changes in folders that the system
// tells, with real files in temporary folders.
#include "os.h"
#include "testkit.h"

#include <gmock/gmock.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// --- The reads of a client's files.

// What a whole read gives of each kind of path: the bytes of a regular file
// (none past the limit), a reason for the rest, and the stamp of what was
// opened.
TEST(ClientFiles, AWholeReadGivesARegularFilesBytesAndRefusesTheRest)
{
    TempDir dir;
    const Bytes bytes = pattern(0, 200000); // more than one read's worth
    struct Case {
        std::string what, path;
        size_t limit;
        karvel_os::FileBytes::Outcome outcome;
        size_t size;
    };
    const std::vector<Case> cases{
        {"a file", dir.write("a", bytes), 1 << 20, karvel_os::FileBytes::read, bytes.size()},
        {"a file at the limit", dir.file("a"), bytes.size(), karvel_os::FileBytes::read, bytes.size()},
        {"a file past the limit", dir.file("a"), bytes.size() - 1, karvel_os::FileBytes::too_large, 0},
        {"an empty file", dir.write("empty", Bytes{}), 100, karvel_os::FileBytes::read, 0},
        {"a folder", dir.path(), 100, karvel_os::FileBytes::not_regular, 0},
        {"nothing", dir.file("missing"), 100, karvel_os::FileBytes::missing, 0},
        {"below no folder", dir.file("a") + "/below", 100, karvel_os::FileBytes::missing, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const karvel_os::FileBytes got = karvel_os::read_regular_file(c.path, c.limit);
        EXPECT_EQ(got.outcome, c.outcome) << got.error;
        EXPECT_EQ(got.bytes.size(), c.size);
        EXPECT_EQ(got.stamp.found, c.outcome != karvel_os::FileBytes::missing);
        if (c.outcome == karvel_os::FileBytes::read) {
            EXPECT_TRUE(got.bytes == Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.size)));
            EXPECT_TRUE(got.stamp == karvel_os::stamp_of(c.path));
        }
    }
}

// The client renames, replaces and removes a file while it is open here:
// each succeeds (on Windows, only for a file opened with every share mode),
// and the open file reads on, the bytes it held.
TEST(ClientFiles, AnOpenFileMayBeRenamedAndRemovedUnderTheReader)
{
    TempDir dir;
    const std::string path = dir.write("001.part.met", pattern(0, 1000));
    karvel_os::ReadOnlyFile file(path);
    ASSERT_EQ(file.outcome(), karvel_os::ReadOnlyFile::opened) << file.error();
    uint8_t first[100];
    ASSERT_EQ(file.read(first, sizeof first), 100);
    std::error_code error;
    fs::rename(path, dir.file("001.part.met.old"), error);
    EXPECT_FALSE(error) << "rename: " << error.message();
    dir.write("001.part.met", pattern(5000, 5010)); // a new file where it was
    fs::remove(dir.file("001.part.met.old"), error);
    EXPECT_FALSE(error) << "remove: " << error.message();
    Bytes rest(2000);
    int64_t have = 0;
    for (int64_t got; (got = file.read(rest.data() + have, rest.size() - static_cast<size_t>(have))) > 0;)
        have += got;
    rest.resize(static_cast<size_t>(have));
    EXPECT_TRUE(rest == pattern(100, 1000)) << rest.size() << " bytes";
}

// A client saves its part.met by writing a new one, removing the old and
// renaming the new into its place, while the file is looked at all along:
// no save is refused. (On Windows a removed name stays taken while any
// handle on its file is open, so a look must hold none.)
TEST(ClientFiles, SavesByRemovingAndRenamingAreNeverRefusedWhileTheFileIsLookedAt)
{
    TempDir dir;
    const std::string met = dir.write("001.part.met", pattern(0, 500));
    const std::string written = dir.file("001.part.met.tmp");
    std::atomic<bool> saving{true};
    std::atomic<int> looks{0};
    std::thread looker([&] {
        while (saving.load()) {
            karvel_os::stamp_of(met);
            ++looks;
        }
    });
    ASSERT_TRUE(wait_until([&] { return looks.load() > 0; }));
    int refused = 0;
    std::string first_refusal;
    for (int save = 0; save < 60; ++save) {
        dir.write("001.part.met.tmp", pattern(save, 500));
        std::error_code error;
        fs::remove(met, error);
        if (!error)
            fs::rename(written, met, error);
        if (error) {
            ++refused;
            if (first_refusal.empty())
                first_refusal = error.message();
            fs::remove(written, error);
        }
        // Looked at between saves as well, as a watcher looks at each.
        const int seen = looks.load();
        ASSERT_TRUE(wait_until([&] { return looks.load() > seen; }));
    }
    saving = false;
    looker.join();
    EXPECT_EQ(refused, 0) << "of 60 saves; the first: " << first_refusal;
    EXPECT_TRUE(karvel_os::read_regular_file(met, 1000).bytes == pattern(59, 500));
}

#ifndef _WIN32
// A FIFO is refused at once, writer or none: its open does not wait for
// one, and nothing of it is read.
TEST(ClientFiles, AFifoIsRefusedWithoutWaitingForAWriter)
{
    TempDir dir;
    const std::string fifo = dir.file("001.part.met");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        EXPECT_EQ(karvel_os::ReadOnlyFile(fifo).outcome(), karvel_os::ReadOnlyFile::not_regular);
        EXPECT_EQ(karvel_os::read_regular_file(fifo, 100).outcome, karvel_os::FileBytes::not_regular);
        done = true;
    });
    const bool returned = wait_until([&] { return done.load(); });
    // An open that waits is freed by a writer, so that the test ends.
    wait_until([&] {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer != -1)
            ::close(writer);
        return done.load();
    });
    reader.join();
    EXPECT_TRUE(returned) << "the open of a FIFO waited for a writer";
}
#endif

// --- What a sweep of leftovers takes: only what no running maker holds,
// whatever the name says of its maker (its id used again, or seen from
// another namespace, makes a running maker look ended).

// The name with its maker's start changed: as a process sees it to which
// that id names another process, or which counts the start on another clock.
std::string as_of_another_start(const std::string &name)
{
    const size_t dash = name.rfind('-');
    const size_t dot = name.find('.', dash);
    const size_t second = name.find('.', dot + 1);
    return name.substr(0, dot + 1) + "1" + name.substr(dot + 1, second - dot - 1) + name.substr(second);
}
// A maker that no longer runs: an id no process has.
const std::string ended_maker = "4000000000.1.";

TEST(Leftovers, ASweepRemovesOnlyWhatNoRunningMakerHoldsWhateverItsNameSays)
{
    TempDir tmp;
    karvel_os::PrivateDirectory live("karvel-t-", tmp.path());
    ASSERT_FALSE(live.path().empty()) << live.error();
    std::string error;
    ASSERT_FALSE(live.write_file("1.part.met", "copy", &error).empty()) << error;
    const std::string faked = tmp.file(as_of_another_start(fs::path(live.path()).filename().string()));
    fs::rename(live.path(), faked);
    const std::string ended = tmp.file("karvel-t-" + ended_maker + "abcdefghij");
    fs::create_directory(ended);
    tmp.write("karvel-t-" + ended_maker + "abcdefghij/1.part.met", std::string("copy"));
    const std::string other = tmp.file("karvel-u-" + ended_maker + "abcdefghij");
    fs::create_directory(other);

    karvel_os::remove_abandoned_directories("karvel-t-", tmp.path());
    EXPECT_TRUE(fs::exists(faked + "/1.part.met")) << "a running maker's directory was taken";
    EXPECT_FALSE(fs::exists(ended)) << "an ended maker's directory was left";
    EXPECT_TRUE(fs::exists(other)) << "another prefix's";
    fs::rename(faked, live.path());

    // The same of the new file beside an output.
    const std::string out = tmp.file("out.bin");
    auto beside = [&] {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(tmp.path())) {
            if (entry.path().filename().string().starts_with(".out.bin.karvel-"))
                names.push_back(entry.path().filename().string());
        }
        return names;
    };
    auto first = std::make_unique<karvel_os::ReplacingOutput>(out);
    ASSERT_NE(first->get(), nullptr) << first->error();
    ASSERT_EQ(beside().size(), 1u);
    const std::string made = tmp.file(beside()[0]);
#ifdef _WIN32
    const std::string renamed = made; // open for writing, it cannot be renamed here
#else
    const std::string renamed = tmp.file(as_of_another_start(beside()[0]));
    fs::rename(made, renamed);
#endif
    tmp.write(".out.bin.karvel-" + ended_maker + "abcdefghij", std::string("half a copy"));
    {
        karvel_os::ReplacingOutput second(out);
        ASSERT_NE(second.get(), nullptr) << second.error();
        EXPECT_TRUE(fs::exists(renamed)) << "a running copy's file was taken";
        EXPECT_FALSE(fs::exists(tmp.file(".out.bin.karvel-" + ended_maker + "abcdefghij")));
    }
    if (renamed != made)
        fs::rename(renamed, made);
    std::fputs("whole", first->get());
    EXPECT_TRUE(first->commit()) << first->error();
    first.reset();
    EXPECT_EQ(beside(), std::vector<std::string>{});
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

TEST(HeldFiles, AFileHeldIsBusyToEveryOtherHolderUntilItsOwnerGoesAKillToo)
{
    using karvel_os::HeldFile;
    TempDir dir;
    const std::string path = dir.file("held");
    {
        HeldFile mine(path, true);
        ASSERT_EQ(mine.outcome(), HeldFile::held) << mine.error();
        HeldFile other(path, false); // the same process: a holder of its own all the same
        EXPECT_EQ(other.outcome(), HeldFile::busy);
        EXPECT_EQ(HeldFile(dir.file("none"), false).outcome(), HeldFile::missing);
        EXPECT_TRUE(mine.remove()) << mine.error();
        EXPECT_FALSE(fs::exists(path));
    }
#ifndef _WIN32
    // Held by another process, which is then killed outright.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        HeldFile held(path, true);
        const char said = held.outcome() == HeldFile::held ? '1' : '0';
        (void)!write(ready[1], &said, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    close(ready[0]);
    EXPECT_EQ(said, '1');
    EXPECT_EQ(HeldFile(path, false).outcome(), HeldFile::busy);
    kill(holder, SIGKILL);
    HeldFile after(path, false, std::chrono::seconds(10));
    EXPECT_EQ(after.outcome(), HeldFile::held) << after.error();
    waitpid(holder, nullptr, 0);
#endif
}

// --- Changes in folders.
//
// Each platform tells the same act in its own words, as os.h says: Linux
// tells a close after writing (`written`), which Windows does not, and
// changed attributes (`attributes`), which Windows tells as `modified`;
// Windows tells a file moved out to another folder as `removed` and one moved
// in as `created`, and no move of the watched folder itself. The cases
// expect what the interface promises on the platform they run on, and
// nothing more.
//
// Wine falls short of Windows in one: a watched folder that is removed
// stays, pending deletion, for as long as the watch holds it open, and its
// read never completes, so no folder_gone comes (wine 8). The removal is not
// expected to be told there.

using karvel_os::FolderChange;
using karvel_os::FolderChanges;
using Kind = FolderChange::Kind;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif
constexpr bool tells_close = !windows;

bool tells_folder_removal()
{
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
#else
    return true;
#endif
}

constexpr Kind attributes_changed = windows ? FolderChange::modified : FolderChange::attributes;
constexpr Kind moved_out = windows ? FolderChange::removed : FolderChange::renamed_away;
constexpr Kind moved_in = windows ? FolderChange::created : FolderChange::renamed_here;

const char *kind_name(Kind kind)
{
    static const char *const names[] = {"modified",     "written", "created", "removed",    "renamed_away",
                                        "renamed_here", "attributes", "lost", "folder_gone"};
    return names[kind];
}

std::string describe(const std::vector<FolderChange> &changes)
{
    std::ostringstream out;
    for (const FolderChange &change : changes)
        out << "\n  " << change.watch << " " << kind_name(change.kind) << " '" << change.name << "'";
    return changes.empty() ? "nothing" : out.str();
}

// A UTF-8 path, whatever the platform's narrow strings are.
fs::path utf8_path(const std::string &utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

void write_file(const fs::path &path, const std::string &text, std::ios::openmode mode = std::ios::trunc)
{
    std::ofstream out(path, std::ios::binary | std::ios::out | mode);
    out << text;
}

// A change expected of a file (an empty name for lost and folder_gone): one
// of kinds; none where told is false (this platform does not tell it).
struct Expected {
    std::string name;
    std::vector<Kind> kinds;
    bool told = true;
};

// Whether changes hold the expected ones of a watch, in their order, others
// between them.
bool hold_in_order(const std::vector<FolderChange> &changes, int watch, const std::vector<Expected> &expected)
{
    auto next = expected.begin();
    auto skip_untold = [&] {
        while (next != expected.end() && !next->told)
            ++next;
    };
    skip_untold();
    for (const FolderChange &change : changes) {
        if (next == expected.end())
            break;
        if (change.watch == watch && change.name == next->name &&
            std::find(next->kinds.begin(), next->kinds.end(), change.kind) != next->kinds.end()) {
            ++next;
            skip_untold();
        }
    }
    return next == expected.end();
}

// What every change of a watch must be: its own id (or -1, every folder,
// for a lost count on Linux), a name for a file and none else, a kind the
// platform tells, and nothing once the folder has gone.
void expect_well_formed(const std::vector<FolderChange> &changes, const std::vector<int> &watches)
{
    std::set<int> gone;
    for (const FolderChange &change : changes) {
        SCOPED_TRACE(describe({change}));
        const bool of_folder = change.kind == FolderChange::lost || change.kind == FolderChange::folder_gone;
        EXPECT_EQ(change.name.empty(), of_folder);
        if (change.watch == -1) {
            EXPECT_TRUE(!windows && change.kind == FolderChange::lost);
            continue;
        }
        EXPECT_THAT(watches, ::testing::Contains(change.watch));
        EXPECT_FALSE(gone.count(change.watch)) << "a change after the folder had gone";
        if (change.kind == FolderChange::folder_gone)
            gone.insert(change.watch);
        if (windows) {
            EXPECT_NE(change.kind, FolderChange::written);
            EXPECT_NE(change.kind, FolderChange::attributes);
        }
    }
}

// A folder in a temporary directory, and what its watch has told. Its name
// is beyond ASCII: add() takes the path as UTF-8.
struct WatchedFolder {
    TempDir dir;
    std::string folder = dir.path() + "/w\xC3\xA4tched \xE6\x9D\xB1\xE4\xBA\xAC"; // "wätched 東京"
    FolderChanges changes;
    int id = -1;
    std::vector<FolderChange> seen;

    WatchedFolder() { fs::create_directory(utf8_path(folder)); }
    fs::path at(const std::string &name) const { return utf8_path(folder + "/" + name); }

    void watch()
    {
        std::string error;
        id = changes.add(folder, &error);
        EXPECT_NE(id, -1) << error;
    }

    // Waits until what came holds the expected changes, or the deadline.
    bool saw(const std::vector<Expected> &expected)
    {
        return wait_until([&] {
            const std::vector<FolderChange> got = changes.wait(50ms);
            seen.insert(seen.end(), got.begin(), got.end());
            return hold_in_order(seen, id, expected);
        });
    }
};

TEST(FolderChanges, TellWhatBefellAFileOrTheFolderInTheOrderItHappened)
{
    // "Ünï 東京 ✓.part"
    static const std::string beyond_ascii = "\xC3\x9Cn\xC3\xAF \xE6\x9D\xB1\xE4\xBA\xAC \xE2\x9C\x93.part";
    const struct {
        const char *what;
        std::vector<std::string> before; // files there when the watch begins
        std::function<void(const WatchedFolder &)> act;
        std::vector<Expected> expected;
        std::vector<std::string> never = {}; // names no change may have
    } cases[] = {
        {"appended to and closed, as a part file is written",
         {"001.part"},
         [](const WatchedFolder &w) { write_file(w.at("001.part"), "more", std::ios::app); },
         {{"001.part", {FolderChange::modified}}, {"001.part", {FolderChange::written}, tells_close}}},
        {"made anew",
         {},
         [](const WatchedFolder &w) { write_file(w.at("001.part.met.bak"), "copy"); },
         {{"001.part.met.bak", {FolderChange::created}}, {"001.part.met.bak", {FolderChange::written}, tells_close}}},
        {"written to another name, then renamed over the watched one, as eMule saves a part.met",
         {"001.part.met"},
         [](const WatchedFolder &w) {
             write_file(w.at("001.part.met.new"), "next");
             fs::rename(w.at("001.part.met.new"), w.at("001.part.met"));
         },
         {{"001.part.met.new", {FolderChange::created}},
          {"001.part.met.new", {FolderChange::written}, tells_close},
          {"001.part.met.new", {FolderChange::renamed_away}},
          {"001.part.met", {FolderChange::renamed_here}}}},
        {"removed",
         {"001.part.met.bak"},
         [](const WatchedFolder &w) { fs::remove(w.at("001.part.met.bak")); },
         {{"001.part.met.bak", {FolderChange::removed}}}},
        {"moved out to another folder, as a client moves a finished download",
         {"001.part"},
         [](const WatchedFolder &w) { fs::rename(w.at("001.part"), utf8_path(w.dir.file("done.avi"))); },
         {{"001.part", {moved_out}}}},
        {"moved in from another folder",
         {},
         [](const WatchedFolder &w) {
             write_file(utf8_path(w.dir.file("incoming")), "in");
             fs::rename(utf8_path(w.dir.file("incoming")), w.at("001.part"));
         },
         {{"001.part", {moved_in}}}},
        {"its time of writing set back (Linux tells that time set alone as a write)",
         {"001.part.met"},
         [](const WatchedFolder &w) {
             fs::last_write_time(w.at("001.part.met"), fs::file_time_type::clock::now() - std::chrono::hours(1));
         },
         {{"001.part.met", {FolderChange::modified, FolderChange::attributes}}}},
        {"made read-only and writable again",
         {"001.part.met"},
         [](const WatchedFolder &w) {
             fs::permissions(w.at("001.part.met"), fs::perms::owner_write, fs::perm_options::remove);
             fs::permissions(w.at("001.part.met"), fs::perms::owner_write, fs::perm_options::add);
         },
         {{"001.part.met", {attributes_changed}}}},
        {"named beyond ASCII, in UTF-8",
         {},
         [](const WatchedFolder &w) { write_file(w.at(beyond_ascii), "x"); },
         {{beyond_ascii, {FolderChange::created}}}},
        {"a folder made inside it, which is none of its files, then a file",
         {},
         [](const WatchedFolder &w) {
             fs::create_directory(w.at("inner"));
             write_file(w.at("after"), "x");
         },
         {{"after", {FolderChange::created}}},
         {"inner"}},
        {"the folder removed with its files",
         {"001.part"},
         [](const WatchedFolder &w) { fs::remove_all(utf8_path(w.folder)); },
         {{"001.part", {FolderChange::removed}}, {"", {FolderChange::folder_gone}, tells_folder_removal()}}},
        {"the folder moved away, then written to where it went",
         {},
         [](const WatchedFolder &w) {
             fs::rename(utf8_path(w.folder), utf8_path(w.dir.file("moved")));
             write_file(utf8_path(w.dir.file("moved/later")), "x");
         },
         {{"", {FolderChange::folder_gone}, !windows}}, // Windows tells no move of it
         {"later"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::none_of(c.expected.begin(), c.expected.end(), [](const Expected &e) { return e.told; }))
            continue; // nothing this platform tells of it
        WatchedFolder w;
        ASSERT_TRUE(w.changes.available()) << w.changes.error();
        for (const std::string &name : c.before)
            write_file(w.at(name), "before");
        w.watch();
        c.act(w);
        EXPECT_TRUE(w.saw(c.expected)) << describe(w.seen);
        // Whatever else came with them, to be held to the rules too.
        const std::vector<FolderChange> rest = w.changes.wait(0ms);
        w.seen.insert(w.seen.end(), rest.begin(), rest.end());
        expect_well_formed(w.seen, {w.id});
        for (const std::string &name : c.never) {
            EXPECT_TRUE(std::none_of(w.seen.begin(), w.seen.end(), [&](const FolderChange &x) {
                return x.name == name;
            })) << name << " in" << describe(w.seen);
        }
    }
}

TEST(FolderChanges, ABurstComesWholeAndInOrder)
{
    WatchedFolder w;
    ASSERT_TRUE(w.changes.available()) << w.changes.error();
    w.watch();
    constexpr int count = 200;
    std::vector<Expected> expected;
    for (int i = 0; i < count; ++i) {
        const std::string name = "file-" + std::to_string(i);
        write_file(w.at(name), "x");
        expected.push_back({name, {FolderChange::created}});
    }
    if (!windows) {
        // Linux queued every event before the writes returned: one wait
        // takes them all.
        w.seen = w.changes.wait(10s);
        EXPECT_TRUE(hold_in_order(w.seen, w.id, expected)) << describe(w.seen);
    } else {
        EXPECT_TRUE(w.saw(expected)) << describe(w.seen);
    }
    expect_well_formed(w.seen, {w.id});
}

// More changes than the system keeps before they are read: Linux's queue
// holds fs.inotify.max_queued_events; Windows keeps what the read's buffer
// (64 KiB) holds, a few hundred long names.
TEST(FolderChanges, MoreChangesThanTheSystemKeepsAreToldAsLostCountAndTheWatchGoesOn)
{
    WatchedFolder w;
    ASSERT_TRUE(w.changes.available()) << w.changes.error();
    w.watch();
    if (!windows) {
        int queued = 16384;
        std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
        // Writes to two files in turn: the system merges only an event
        // like the one before it.
        std::ofstream a(w.at("a"), std::ios::binary), b(w.at("b"), std::ios::binary);
        for (int i = 0; i <= queued / 2 + 100; ++i) {
            a.put('a').flush();
            b.put('b').flush();
        }
    } else {
        for (int i = 0; i < 400; ++i)
            write_file(w.at(std::string(200, 'n') + std::to_string(i)), "x");
    }
    const int lost_watch = windows ? w.id : -1; // Linux's one queue serves every folder
    EXPECT_TRUE(wait_until([&] {
        const std::vector<FolderChange> got = w.changes.wait(50ms);
        w.seen.insert(w.seen.end(), got.begin(), got.end());
        return std::any_of(w.seen.begin(), w.seen.end(), [&](const FolderChange &change) {
            return change.kind == FolderChange::lost && change.watch == lost_watch;
        });
    })) << w.seen.size() << " changes, none lost";
    expect_well_formed(w.seen, {w.id});
    w.seen.clear();
    write_file(w.at("after"), "x");
    EXPECT_TRUE(w.saw({{"after", {FolderChange::created}}})) << describe(w.seen);
}

TEST(FolderChanges, TwoFoldersAreToldApartAndEachAddIsUndoneByOneRemove)
{
    TempDir dir;
    fs::create_directory(dir.file("a"));
    fs::create_directory(dir.file("b"));
    FolderChanges changes;
    ASSERT_TRUE(changes.available()) << changes.error();
    std::string error;
    const int a = changes.add(dir.file("a"), &error);
    const int b = changes.add(dir.file("b"), &error);
    ASSERT_NE(a, -1) << error;
    ASSERT_NE(b, -1) << error;
    EXPECT_NE(a, b);
    // The same folder by another path is the same watch.
    EXPECT_EQ(changes.add(dir.file("b/../a"), &error), a) << error;

    std::vector<FolderChange> seen;
    auto saw = [&](int watch, const std::vector<Expected> &expected) {
        return wait_until([&] {
            const std::vector<FolderChange> got = changes.wait(50ms);
            seen.insert(seen.end(), got.begin(), got.end());
            return hold_in_order(seen, watch, expected);
        });
    };
    write_file(dir.file("a/one"), "1");
    write_file(dir.file("b/two"), "2");
    EXPECT_TRUE(saw(a, {{"one", {FolderChange::created}}})) << describe(seen);
    EXPECT_TRUE(saw(b, {{"two", {FolderChange::created}}})) << describe(seen);
    for (const FolderChange &change : seen)
        EXPECT_EQ(change.watch, change.name == "one" ? a : b) << describe({change});

    // Added twice, removed once: still watched.
    changes.remove(a);
    write_file(dir.file("a/three"), "3");
    EXPECT_TRUE(saw(a, {{"three", {FolderChange::created}}})) << describe(seen);
    // Removed again: no more of it. What a would tell comes before b's on
    // Linux (one queue); on Windows it would come in its own completion.
    changes.remove(a);
    seen.clear();
    write_file(dir.file("a/four"), "4");
    write_file(dir.file("b/five"), "5");
    EXPECT_TRUE(saw(b, {{"five", {FolderChange::created}}})) << describe(seen);
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [&](const FolderChange &c) { return c.watch == a; }))
        << describe(seen);
    expect_well_formed(seen, {a, b});
}

TEST(FolderChanges, WatchesAddedAndRemovedFromOtherThreadsAlsoWhileAWaitRuns)
{
    TempDir dir;
    fs::create_directory(dir.file("a"));
    fs::create_directory(dir.file("b"));
    FolderChanges changes;
    ASSERT_TRUE(changes.available()) << changes.error();
    std::vector<FolderChange> seen;
    auto saw = [&](int watch, const std::vector<Expected> &expected) {
        return wait_until([&] {
            const std::vector<FolderChange> got = changes.wait(50ms);
            seen.insert(seen.end(), got.begin(), got.end());
            return hold_in_order(seen, watch, expected);
        });
    };
    std::string error;
    // Added by a thread that has ended before anything changes: its watch
    // stays (Windows: its read outlives the thread that issued it).
    int a = -1;
    std::thread([&] { a = changes.add(dir.file("a"), &error); }).join();
    ASSERT_NE(a, -1) << error;
    write_file(dir.file("a/one"), "1");
    EXPECT_TRUE(saw(a, {{"one", {FolderChange::created}}})) << describe(seen);

    // Added, and written to, while the wait runs.
    std::atomic<int> b{-1};
    std::string b_error;
    std::thread adder([&] {
        b = changes.add(dir.file("b"), &b_error);
        write_file(dir.file("b/two"), "2");
    });
    const bool told = wait_until([&] {
        const std::vector<FolderChange> got = changes.wait(50ms);
        seen.insert(seen.end(), got.begin(), got.end());
        return b != -1 && hold_in_order(seen, b, {{"two", {FolderChange::created}}});
    });
    adder.join();
    ASSERT_NE(b, -1) << b_error;
    EXPECT_TRUE(told) << describe(seen);

    // Removed by another thread while the wait runs.
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        changes.remove(a);
        removed = true;
    });
    EXPECT_TRUE(wait_until([&] {
        changes.wait(10ms);
        return removed.load();
    }));
    remover.join();
    seen.clear();
    write_file(dir.file("a/three"), "3");
    write_file(dir.file("b/three"), "3");
    EXPECT_TRUE(saw(b, {{"three", {FolderChange::created}}})) << describe(seen);
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [&](const FolderChange &c) { return c.watch == a; }))
        << describe(seen);
    expect_well_formed(seen, {a, b});
}

TEST(FolderChanges, AWaitEndsAtOnceWhenWokenAndEmptyHandedAtItsTimeout)
{
    WatchedFolder w;
    ASSERT_TRUE(w.changes.available()) << w.changes.error();
    w.watch();
    using clock = std::chrono::steady_clock;
    auto timed_wait = [&](std::chrono::milliseconds timeout) {
        const clock::time_point start = clock::now();
        EXPECT_THAT(w.changes.wait(timeout), ::testing::IsEmpty());
        return clock::now() - start;
    };
    // A wake from another thread, before or while the wait runs, ends it:
    // far sooner than its minute.
    for (int round = 0; round < 3; ++round) {
        std::thread waker([&] { w.changes.wake(); });
        EXPECT_LT(timed_wait(60s), 30s);
        waker.join();
    }
    // Wakes while none waits end the next wait, and only that one: the wait
    // after it runs to its timeout.
    w.changes.wake();
    w.changes.wake();
    EXPECT_LT(timed_wait(60s), 30s);
    EXPECT_GE(timed_wait(100ms), 100ms);
}

TEST(FolderChanges, AddOfWhatIsNoFolderFailsWithTheReason)
{
    TempDir dir;
    dir.write("file", std::string("x"));
    FolderChanges changes;
    ASSERT_TRUE(changes.available()) << changes.error();
    const struct {
        std::string path;
        std::string reason; // the same words on every platform
    } cases[] = {
        {dir.file("missing"), "No such file or directory"},
        {dir.file("missing/inside"), "No such file or directory"},
        {dir.file("file"), "Not a directory"},
        {"", "No such file or directory"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(changes.add(c.path, &error), -1) << c.path;
        EXPECT_EQ(error, c.reason) << c.path;
    }
    // And nothing of them is watched: a folder added after them is the only one told.
    fs::create_directory(dir.file("real"));
    std::string error;
    const int id = changes.add(dir.file("real"), &error);
    ASSERT_NE(id, -1) << error;
    write_file(dir.file("file"), "y", std::ios::app);
    write_file(dir.file("real/one"), "1");
    std::vector<FolderChange> seen;
    EXPECT_TRUE(wait_until([&] {
        const std::vector<FolderChange> got = changes.wait(50ms);
        seen.insert(seen.end(), got.begin(), got.end());
        return hold_in_order(seen, id, {{"one", {FolderChange::created}}});
    })) << describe(seen);
    expect_well_formed(seen, {id});
}

#ifndef _WIN32
// Out of descriptors (the limit set to what is open): no queue, the reason,
// add() refused with it, and a wait that only waits, for wake() or its
// timeout. With room for the queue and not the eventfd, the queue is closed
// again: nothing leaks from a half-made watcher.
TEST(FolderChanges, WithoutDescriptorsItSaysWhyHoldsNoneAndStillWaits)
{
    TempDir dir;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    auto lowest_free = [] {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(fd);
        return fd;
    };
    auto limit_to = [&](int count) {
        rlimit limit = saved;
        limit.rlim_cur = static_cast<rlim_t>(count);
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    const int first_free = lowest_free();
    ASSERT_GE(first_free, 0);
    for (const int room : {0, 1}) {
        SCOPED_TRACE(room);
        ASSERT_TRUE(limit_to(first_free + room));
        std::optional<FolderChanges> changes;
        changes.emplace();
        const bool available = changes->available();
        const std::string reason = changes->error();
        ASSERT_TRUE(limit_to(static_cast<int>(saved.rlim_cur)));
        EXPECT_FALSE(available);
        EXPECT_THAT(reason, ::testing::HasSubstr("Too many open files"));
        EXPECT_EQ(lowest_free(), first_free) << "a descriptor left open";
        std::string error;
        EXPECT_EQ(changes->add(dir.path(), &error), -1);
        EXPECT_EQ(error, reason);
        using clock = std::chrono::steady_clock;
        clock::time_point start = clock::now();
        EXPECT_THAT(changes->wait(100ms), ::testing::IsEmpty());
        EXPECT_GE(clock::now() - start, 100ms);
        std::thread waker([&] { changes->wake(); });
        start = clock::now();
        EXPECT_THAT(changes->wait(60s), ::testing::IsEmpty());
        EXPECT_LT(clock::now() - start, 30s);
        waker.join();
        changes.reset();
        EXPECT_EQ(lowest_free(), first_free);
    }
}
#endif

} // namespace
} // namespace karvel_test
