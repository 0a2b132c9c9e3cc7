// Opening through the plain file reader: path rewriting, access-name and
// file-type rules (a regular file only, as its descriptor says, and no open
// that waits), the empty-file check, the "file-cat" list, and a file the
// client renames and removes while it is open.
#include "access.h"
#include "file.h"
#include "fixture.h"
#include "os_guard.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using karvel::plain_state;

#ifdef _WIN32
// Tests use this name both as the path to open and inside the expected refusal text, so the reader
// must report it unchanged.
const char *const null_device = "NUL";

// The runtime's _stati64 does not find NUL by its name; its descriptor
// tells what it is.
int device_stat(const char *path, karvel::file_status *status)
{
    // Flag 0 opens for reading only. The call goes straight to os_defaults, past any hook a test
    // has installed.
    const int fd = karvel::os_defaults._open(path, 0);
    if (fd < 0)
        return -1;
    // The result is kept so that the descriptor is closed whether or not the query succeeded.
    const int result = karvel::os_defaults._fstati64(fd, status);
    karvel::os_defaults._close(fd);
    return result;
}
#else
const char *const null_device = "/dev/null";

int device_stat(const char *path, karvel::file_status *status) { return karvel::os_defaults._stati64(path, status); }
#endif

// Every test opens through open(), looks at the Result, and leaves the release of a successful
// open to TearDown. Only the access opened last is remembered, so a test that succeeds more than
// once must release each earlier state itself.
class PlainOpen : public HostFixture {
  protected:
    // state is null unless status is 0, so a test asserts the status before it follows the
    // pointer. size is a copy taken right after the open.
    struct Result {
        int32_t status;
        plain_state *state;
        int64_t size;
    };

    Result open(const std::string &path, const std::string &access_name = "file")
    {
        access = make_access(path, access_name);
        int32_t status = karvel::old_Open(access);
        return {status, status == 0 ? static_cast<plain_state *>(access->private_state) : nullptr, access->size};
    }

    // Runs after passing and failing tests alike. A test that has released its state must set
    // private_state to null, or the state would be released a second time here. The release
    // precedes the balance check, so what an open state still holds has been given back by then.
    void TearDown() override
    {
        if (access != nullptr && access->private_state != nullptr)
            karvel::plain_release(static_cast<plain_state *>(access->private_state));
        expect_paths_balanced();
    }

    // Copies the list into path and size pairs, so that one comparison covers its length, order
    // and contents. The main file is entry 0.
    std::vector<std::pair<std::string, int64_t>> entries(const plain_state *state) const
    {
        std::vector<std::pair<std::string, int64_t>> out;
        for (int32_t i = 0; i < state->file_count; ++i)
            out.emplace_back(state->files[i]->path, state->files[i]->size);
        return out;
    }

    zeb_access_t *access = nullptr;
    // Lives until after TearDown, so hooks set by a test are still in place during the release
    // there. A hook that captures a test's locals by reference must not be called that late.
    OsGuard os;
};

TEST_F(PlainOpen, RegularFileIsSeekablePacedWithItsSize)
{
    std::string path = dir.write("a.avi", pattern(0, 10));
    Result r = open(path);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.size, 10);
    EXPECT_EQ(r.state->seekable, 1);
    EXPECT_EQ(r.state->pace_control, 1);
    EXPECT_EQ(r.state->qumo_mode, 0);
    EXPECT_EQ(r.state->current_file, 0);
    EXPECT_EQ(r.state->read_count, 0u);
    EXPECT_EQ(entries(r.state), (std::vector<std::pair<std::string, int64_t>>{{path, 10}}));
    EXPECT_EQ(access->block, nullptr);
    EXPECT_NE(access->read, nullptr);
    EXPECT_NE(access->seek, nullptr);
    EXPECT_NE(access->control, nullptr);
    EXPECT_EQ(access->position, 0);
    // The whole log is compared, so an additional warning would fail the test too.
    EXPECT_EQ(take_log(), std::vector<std::string>{debug_line("opening file `" + path + "'")});
    // Asserted rather than expected, because the next line dereferences the variable.
    ASSERT_NE(host.variable(access, "file-caching"), nullptr);
    EXPECT_EQ(host.variable(access, "file-caching")->type, uint32_t{ZEB_VAR_INTEGER});
    EXPECT_EQ(host.variable(access, "file-cat")->type, uint32_t{ZEB_VAR_STRING});
}

TEST_F(PlainOpen, StandardInputIsNeverQueried)
{
    for (const char *name : {"file", "stream"}) {
        SCOPED_TRACE(name);
        os.close = [](int fd) { return fd == 0 ? 0 : ::close(fd); }; // keep the test's own stdin
        // The counts below must cover this pass alone.
        os.trace.clear();
        Result r = open("-", name);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.state->fd, 0);
        EXPECT_EQ(r.state->seekable, 0);
        EXPECT_EQ(r.state->pace_control, std::string(name) == "file" ? 1 : 0);
        EXPECT_EQ(r.size, 0);
        EXPECT_EQ(entries(r.state), (std::vector<std::pair<std::string, int64_t>>{{"-", 0}}));
        EXPECT_EQ(os.count("stat"), 0);
        EXPECT_EQ(os.count("open"), 0);
        // Released inside the loop so that the close can be checked for each name; the pointer is
        // then cleared to keep TearDown from releasing it again.
        karvel::plain_release(r.state);
        access->private_state = nullptr;
        EXPECT_EQ(os.calls({"close"}), std::vector<std::string>{"close 0"});
    }
}

// Paths that are rewritten, or left alone, before the status query.
struct PathCase {
    const char *path;
    const char *access_name;
    const char *queried; // the working path the status query sees
};

class PlainOpenPath : public PlainOpen, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PlainOpenPath, WorkingPathIsQueried)
{
    const PathCase &c = GetParam();
    Result r = open(c.path, c.access_name);
    // None of the paths is expected to exist, so the open ends at its status query and the trace
    // holds just the path that was asked for.
    EXPECT_EQ(r.status, -666);
    EXPECT_EQ(os.calls({"stat"}), std::vector<std::string>{std::string("stat ") + c.queried});
    EXPECT_EQ(take_log(), std::vector<std::string>{warning_line(std::string(c.queried) + ": No such file or directory")});
}

// Only a leading "~/" is expanded: "~", "~x" and "~user/a" stay as they are. The slash before a
// drive letter is dropped only under "file", in any letter case, and only when a slash follows the
// colon, so "/D:a.avi" and "/D:" are kept. "-x" shows that a leading dash alone does not mean
// standard input.
INSTANTIATE_TEST_SUITE_P(Rewrites, PlainOpenPath,
                         ::testing::Values(PathCase{"-x", "file", "-x"}, PathCase{"~/a.avi", "file", "/home/u/a.avi"},
                                           PathCase{"~/a.avi", "stream", "/home/u/a.avi"}, PathCase{"~", "file", "~"},
                                           PathCase{"~x", "file", "~x"}, PathCase{"~user/a", "file", "~user/a"},
                                           PathCase{"/D:/a.avi", "FILE", "D:/a.avi"},
                                           PathCase{"/D:/a.avi", "File", "D:/a.avi"},
                                           PathCase{"/D:a.avi", "file", "/D:a.avi"}, PathCase{"/D:", "file", "/D:"},
                                           PathCase{"/D:/a.avi", "stream", "/D:/a.avi"}));

TEST_F(PlainOpen, ExpandedHomeNeverMeetsTheDriveLetterRule)
{
    // Expansion gives "/D:" + "/a.avi" = "/D:/a.avi", which has the very shape the drive rule
    // shortens. A second rewrite would query "D:/a.avi" instead.
    host.home_directory = "/D:";
    Result r = open("~/a.avi");
    EXPECT_EQ(r.status, -666);
    EXPECT_EQ(os.calls({"stat"}), std::vector<std::string>{"stat /D:/a.avi"});
}

TEST_F(PlainOpen, HomeExpansionReachesTheFile)
{
    host.home_directory = dir.path();
    std::string path = dir.write("a.avi", pattern(0, 10));
    // Assigned to the fixture's member, so TearDown releases this open as well.
    access = host.make_access("file", std::string("~/a.avi"));
    ASSERT_EQ(karvel::old_Open(access), 0);
    auto *state = static_cast<plain_state *>(access->private_state);
    EXPECT_EQ(std::string(state->files[0]->path), path);
}

TEST_F(PlainOpen, DirectoryIsAnUnknownTypeUnderFile)
{
    Result r = open(dir.path());
    EXPECT_EQ(r.status, -666);
    EXPECT_EQ(take_log(), std::vector<std::string>{error_line("unknown file type for `" + dir.path() + "'")});
    // The status query alone settles the matter under "file"; no descriptor is ever taken.
    EXPECT_EQ(os.count("open"), 0);
    EXPECT_EQ(access->read, karvel::Read); // operations installed before the failure
}

TEST_F(PlainOpen, DirectoryUnderStreamOrQumoIsRefusedByItsOpen)
{
    for (const char *name : {"stream", "qumo"}) {
        Result r = open(dir.path(), name);
        EXPECT_EQ(r.status, -666) << name;
#ifdef _WIN32
        // The system opens no directory as a file.
        EXPECT_EQ(take_log().back(), error_line("cannot open file " + dir.path() + " (Permission denied)"));
#else
        // Opened, and refused by what its descriptor is.
        EXPECT_EQ(take_log().back(), error_line("unknown file type for `" + dir.path() + "'"));
        // The trace is not cleared between the two names, so this compares running totals: each
        // open so far has its close.
        EXPECT_EQ(os.count("close"), os.count("open"));
#endif
    }
}

TEST_F(PlainOpen, EmptyFileIsRefusedUnderFileAfterItWasOpened)
{
    std::string path = dir.write("empty", Bytes{});
    Result r = open(path);
    EXPECT_EQ(r.status, -666);
    // The order shows that emptiness is judged after the open was announced, and the single close
    // below that the refusal gives the descriptor back.
    EXPECT_EQ(take_log(), (std::vector<std::string>{debug_line("opening file `" + path + "'"),
                                                    error_line("file " + path + " is empty, aborting")}));
    EXPECT_EQ(os.count("open"), 1);
    EXPECT_EQ(os.count("close"), 1);
}

TEST_F(PlainOpen, EmptyFileIsAcceptedUnderStream)
{
    Result r = open(dir.write("empty", Bytes{}), "stream");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.state->seekable, 0);
    EXPECT_EQ(r.state->pace_control, 0);
}

// A device is no file to play, whatever size it reports: refused by its
// look under "file", by its descriptor under "stream".
TEST_F(PlainOpen, ADeviceIsAnUnknownTypeWhateverSizeItReports)
{
    // Size 0 would also trip the empty-file check and size 5 would pass it. The same type error
    // for both shows that the type is judged before the size.
    for (const int64_t reported : {0, 5}) {
        SCOPED_TRACE(reported);
        // The size is captured by value because the hook outlives this pass of the loop.
        // device_stat calls os_defaults directly, so the hook does not call itself.
        os.stat = [reported](const char *path, karvel::file_status *status) {
            const int result = device_stat(path, status);
            status->size = reported;
            return result;
        };
        const std::string refused = error_line(std::string("unknown file type for `") + null_device + "'");
        for (const char *name : {"file", "stream"}) {
            SCOPED_TRACE(name);
            os.trace.clear();
            Result r = open(null_device, name);
            EXPECT_EQ(r.status, -666);
            EXPECT_EQ(take_log().back(), refused);
            // Under "file" the look refuses before any open; under "stream" the device is opened
            // once and refused by its descriptor.
            EXPECT_EQ(os.count("open"), std::string(name) == "file" ? 0 : 1);
            EXPECT_EQ(os.count("close"), os.count("open"));
        }
    }
}

#ifndef _WIN32
// A FIFO with no writer: its open would wait for one for good. Refused at
// once by its look under "file", by its descriptor under "stream" and when
// it took a regular file's place after the look.
TEST_F(PlainOpen, AFifoIsRefusedWithoutWaitingForAWriter)
{
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string regular = dir.write("regular", pattern(0, 10));
    struct Case {
        const char *what;
        const char *access_name;
        bool looked_regular; // the look saw the regular file that was there before
    };
    for (const Case &c : {Case{"its look", "file", false}, Case{"its descriptor", "stream", false},
                          Case{"a swap after the look", "file", true}}) {
        SCOPED_TRACE(c.what);
        // In the swap case the query is answered from the 10-byte regular file while the open
        // still gets the FIFO, as if the file had been replaced between the two steps.
        os.stat = [&](const char *path, karvel::file_status *status) {
            return karvel::os_defaults._stati64(c.looked_regular ? regular.c_str() : path, status);
        };
        std::atomic<bool> done{false};
        int32_t status = 0;
        // Opened on a second thread, since an open that waits for a writer would otherwise hang
        // the whole test.
        std::thread opener([&] {
            status = open(fifo, c.access_name).status;
            done = true;
        });
        // Kept before the writer loop below, which would free a waiting open and so hide that it
        // had waited.
        const bool returned = wait_until([&] { return done.load(); });
        // An open that waits is freed by a writer, so that the test ends.
        wait_until([&] {
            // With O_NONBLOCK this fails at once while nobody has the FIFO open for reading, so
            // the loop itself cannot hang. If the opener is waiting as a reader, it succeeds and
            // lets that open return.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer != -1)
                ::close(writer);
            return done.load();
        });
        // status is a plain integer written by the opener; joining first makes it safe to read
        // here.
        opener.join();
        EXPECT_TRUE(returned) << "the open of a FIFO waited for a writer";
        EXPECT_EQ(status, -666);
        EXPECT_EQ(take_log().back(), error_line("unknown file type for `" + fifo + "'"));
        EXPECT_EQ(os.count("close"), os.count("open"));
    }
}
#endif

TEST_F(PlainOpen, QumoSetsItsFlagAndLooksAtNoType)
{
    Result r = open(dir.write("a.avi", pattern(0, 10)), "QUMO");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.state->qumo_mode, 1);
    EXPECT_EQ(r.state->seekable, 0);
    EXPECT_EQ(r.state->pace_control, 0);
    // The file holds 10 bytes, yet no size is given under this name.
    EXPECT_EQ(r.size, 0);
}

// A client renames and removes a file that is open here, as eMule does with
// its part.met and its finished part file: both succeed (on Windows only
// for a file opened with every share mode), and the reader reads on.
TEST_F(PlainOpen, AnOpenFileMayBeRenamedAndRemovedByItsClient)
{
    const std::string path = dir.write("001.part", pattern(0, 3000));
    Result r = open(path);
    ASSERT_EQ(r.status, 0);
    Bytes head(1000);
    ASSERT_EQ(karvel::old_Read(access, head.data(), 1000), 1000);
    // The error_code overloads turn a failure into an expectation instead of an exception.
    std::error_code error;
    fs::create_directory(dir.file("done"));
    fs::rename(path, dir.file("done/film.bin"), error);
    EXPECT_FALSE(error) << "rename: " << error.message();
    // Removing a path that does not exist sets no error, so this check means something only if the
    // rename above succeeded.
    fs::remove(dir.file("done/film.bin"), error);
    EXPECT_FALSE(error) << "remove: " << error.message();
    Bytes rest(5000);
    const int32_t got = karvel::old_Read(access, rest.data(), 5000);
    // 1000 of 3000 bytes were read before the rename, so a request for 5000 returns the 2000 that
    // are left.
    ASSERT_EQ(got, 2000);
    // Cut to the bytes received before comparing; pattern takes a start and an end, so
    // pattern(1000, 3000) is 2000 bytes long.
    rest.resize(2000);
    EXPECT_TRUE(rest == pattern(1000, 3000));
}

TEST_F(PlainOpen, UnopenableFileIsReported)
{
    std::string path = dir.write("locked", pattern(0, 10));
    // The status query is left alone, so the open gets as far as this call. errno must be set,
    // because the reported reason is taken from it.
    os.open = [](const char *, int) {
        errno = EACCES;
        return -1;
    };
    Result r = open(path);
    EXPECT_EQ(r.status, -666);
    EXPECT_EQ(take_log().back(), error_line("cannot open file " + path + " (Permission denied)"));
}

TEST_F(PlainOpen, EveryAllocationFailureIsReportedAndReleased)
{
    std::string b = dir.write("b", pattern(0, 20));
    std::string main_file = dir.write("main", pattern(0, 10));
    host.set_option("file-cat", b + "," + b, nullptr);
    // The item copies are skipped when they fail; every other allocation
    // fails the open with -1.
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        os.fail_nth_alloc(n);
        host.log.clear();
        Result r = open(main_file);
        // An open can succeed when the failed allocation was an item copy; the main file must then
        // still be in the list. It is released here because the next pass replaces access.
        if (r.status == 0) {
            EXPECT_GE(r.state->file_count, 1);
            karvel::plain_release(r.state);
            access->private_state = nullptr;
            continue;
        }
        // Running out of memory gives -1, apart from the -666 of a refused file.
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(take_log(zeb::LogLevel::error), std::vector<std::string>{error_line("out of memory")});
    }
}

// "file-cat" values over a main file of 10 bytes, b of 20 and d of 30.
struct ListCase {
    const char *value;
    std::vector<std::pair<std::string, int64_t>> entries; // after "main"
    // Total over the main file and the list, so never below 10.
    int64_t size;
};

class PlainOpenList : public PlainOpen, public ::testing::WithParamInterface<ListCase> {};

TEST_P(PlainOpenList, ListedFilesFollowTheMainFile)
{
    const ListCase &c = GetParam();
    // Items are paths as they stand: run where the files lie.
    std::string cwd = std::filesystem::current_path().string();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, so that a failing case does not leave later tests in the wrong place.
    std::filesystem::current_path(dir.path());
    dir.write("main", pattern(0, 10));
    dir.write("b", pattern(0, 20));
    dir.write("d", pattern(0, 30));
    host.set_option("file-cat", c.value, nullptr);
    Result r = open("main");
    std::filesystem::current_path(cwd);
    ASSERT_EQ(r.status, 0);
    auto expected = c.entries;
    expected.insert(expected.begin(), {"main", 10});
    EXPECT_EQ(entries(r.state), expected);
    EXPECT_EQ(r.size, c.size);
    std::vector<std::string> unstatted;
    for (const auto &[path, size] : c.entries) {
        // No listed file that exists here is empty, so size 0 marks exactly the items whose status
        // query failed.
        if (size == 0)
            unstatted.push_back(debug_line("cannot stat() file `" + path + "'"));
    }
    std::vector<std::string> failures;
    for (const std::string &line : take_log()) {
        if (line.rfind("debug cannot stat", 0) == 0)
            failures.push_back(line);
    }
    EXPECT_EQ(failures, unstatted);
}

// "b,d" gives 10 + 20 + 30 = 60. An empty item before a comma becomes an entry with an empty path
// and size 0, but nothing is added after a trailing comma: "," yields one entry, not two. Spaces
// are not trimmed, so " b" is not found, and an empty value adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Values, PlainOpenList,
    ::testing::Values(ListCase{"b,d", {{"b", 20}, {"d", 30}}, 60}, ListCase{"b,", {{"b", 20}}, 30},
                      ListCase{"b,,d", {{"b", 20}, {"", 0}, {"d", 30}}, 60}, ListCase{",b", {{"", 0}, {"b", 20}}, 30},
                      ListCase{",", {{"", 0}}, 10}, ListCase{"b,zz", {{"b", 20}, {"zz", 0}}, 30},
                      ListCase{" b", {{" b", 0}}, 10}, ListCase{"", {}, 10}));

TEST_F(PlainOpen, UnreadableListGivesTheMainFileAlone)
{
    zeb::HostHooks hooks;
    // Only the lookup of this one variable fails; the open must go on as if no list had been
    // given.
    hooks.var_fails = [](const std::string &name) { return name == "file-cat"; };
    host.install_hooks(std::move(hooks));
    Result r = open(dir.write("main", pattern(0, 10)));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.state->file_count, 1);
    EXPECT_EQ(r.size, 10);
}

TEST_F(PlainOpen, ListedFilesAreAnnouncedAndNotOpened)
{
    std::string b = dir.write("b", pattern(0, 20));
    std::string main_file = dir.write("main", pattern(0, 10));
    host.set_option("file-cat", b + ",nowhere", nullptr);
    Result r = open(main_file);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(take_log(), (std::vector<std::string>{debug_line("opening file `" + main_file + "'"),
                                                    debug_line("adding file `" + b + "'"),
                                                    debug_line("adding file `nowhere'"),
                                                    debug_line("cannot stat() file `nowhere'")}));
    // The one open is the main file's; listed files are only asked for their status, and a missing
    // one does not fail the open.
    EXPECT_EQ(os.count("open"), 1);
}

} // namespace
} // namespace karvel_test
