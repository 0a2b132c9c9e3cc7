// Reading and positioning the plain reader's stream: moves from file to
// file, the size refresh of a growing file, read errors and clamping.
#include "file.h"
#include "fixture.h"
#include "os_guard.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace karvel_test {
namespace {

using karvel::plain_state;

// Runs the plain reader's old_Read and old_Seek over real files in a temporary directory and
// checks the bytes, the stream position, the host's log and the descriptor calls. open_files must
// come first: it sets access and state, which the other helpers use. Each file holds its own
// stretch of one running pattern, so the bytes of a read show which stream offset they came from.
// Tests then move the descriptor, resize or remove files, or make a system call fail, and compare
// what the reader did.
class PlainStream : public HostFixture {
  protected:
    // Files whose bytes, one after the other, are pattern(0, total).
    void open_files(const std::vector<int64_t> &sizes)
    {
        std::string list;
        int64_t offset = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string path = dir.write("f" + std::to_string(i), pattern(offset, offset + sizes[i]));
            offset += sizes[i];
            paths.push_back(path);
            // The first file is the access itself, so only the later ones go in the list: three
            // files give "f1,f2", each with its directory.
            if (i > 0)
                list += (i > 1 ? "," : "") + path;
        }
        host.set_option("file-cat", list, nullptr);
        access = make_access(paths[0]);
        ASSERT_EQ(karvel::old_Open(access), 0);
        state = static_cast<plain_state *>(access->private_state);
        // Opening logs and makes descriptor calls of its own. Both records are emptied so that the
        // counts in a test start after the open.
        host.log.clear();
        os.trace.clear();
    }

    void TearDown() override
    {
        // state is null until open_files has opened the access, and TenthReadRefreshesTheSize sets
        // it back to null between its passes.
        if (state != nullptr)
            karvel::plain_release(state);
        expect_paths_balanced();
    }

    // An end and an error both give empty bytes. Only last tells them apart: 0 for the end, -1 for
    // an error.
    Bytes read(int32_t length)
    {
        Bytes buffer(static_cast<size_t>(length > 0 ? length : 0));
        last = karvel::old_Read(access, buffer.data(), length);
        buffer.resize(last > 0 ? static_cast<size_t>(last) : 0);
        return buffer;
    }

    // Places the current descriptor at the end of the current file.
    void at_end_of_current_file()
    {
#ifdef _WIN32
        ::_lseeki64(state->fd, 0, SEEK_END);
#else
        ::lseek(state->fd, 0, SEEK_END);
#endif
    }

    OsGuard os;
    std::vector<std::string> paths;
    zeb_access_t *access = nullptr;
    plain_state *state = nullptr;
    int32_t last = 0;
};

TEST_F(PlainStream, ReadMovesThePosition)
{
    open_files({100, 50});
    EXPECT_EQ(read(40), pattern(0, 40));
    EXPECT_EQ(access->position, 40);
    EXPECT_EQ(state->read_count, 1u);
}

TEST_F(PlainStream, EndOfAFileMovesToTheNextWithinOneCall)
{
    open_files({100, 50});
    at_end_of_current_file();
    const int first_fd = state->fd;
    // The descriptor was moved behind the reader's back, so the position is set by hand to match
    // it: the end of the first file, 100.
    access->position = 100;
    EXPECT_EQ(read(20), pattern(100, 120));
    EXPECT_EQ(state->current_file, 1);
    // The next file is opened while the old descriptor is still open, so the two numbers must
    // differ. Closing first would lose the current file whenever the next one cannot be opened.
    EXPECT_NE(state->fd, first_fd);
    EXPECT_EQ(os.calls({"close"}), std::vector<std::string>{"close " + std::to_string(first_fd)});
    // One call, two reads of a descriptor: the first finds the end of file 0, the second takes 20
    // bytes from file 1.
    EXPECT_EQ(state->read_count, 2u);
    EXPECT_EQ(access->position, 120);
    EXPECT_EQ(take_log(), std::vector<std::string>{debug_line("opening file `" + paths[1] + "'")});
}

TEST_F(PlainStream, EndOfTheLastFileIsTheEndOfTheStream)
{
    open_files({100, 50});
    ASSERT_EQ(karvel::old_Seek(access, 150), 0);
    EXPECT_EQ(read(10), Bytes{});
    EXPECT_EQ(last, 0);
    EXPECT_EQ(access->eof, 1);
}

TEST_F(PlainStream, NextFileThatCannotBeOpenedKeepsThePreviousFileCurrent)
{
    open_files({100, 50});
    std::filesystem::remove(paths[1]);
    at_end_of_current_file();
    access->position = 100;
    const int first_fd = state->fd;
    EXPECT_EQ(read(20), Bytes{});
    EXPECT_EQ(last, 0);
    EXPECT_EQ(state->fd, first_fd);
    // The current file is the one whose descriptor is open: the position is
    // still its start plus the descriptor's offset.
    EXPECT_EQ(state->current_file, 0);
    EXPECT_EQ(access->position, 100);
    // The stream has not ended, since a file still follows. With eof set, a caller would stop
    // instead of trying again.
    EXPECT_EQ(access->eof, 0);
    EXPECT_EQ(take_log(), (std::vector<std::string>{debug_line("opening file `" + paths[1] + "'"),
                                                    error_line("cannot open file " + paths[1] +
                                                               " (No such file or directory)")}));
    // A later read tries the file again; once it is there, its bytes follow.
    EXPECT_EQ(read(20), Bytes{});
    dir.write("f1", pattern(100, 150));
    EXPECT_EQ(read(20), pattern(100, 120));
    EXPECT_EQ(state->current_file, 1);
    EXPECT_EQ(access->position, 120);
    take_log();
}

TEST_F(PlainStream, RunOfEmptyFilesIsCrossedInOneCall)
{
    open_files({100, 0, 0});
    at_end_of_current_file();
    EXPECT_EQ(read(10), Bytes{});
    EXPECT_EQ(access->eof, 1);
    EXPECT_EQ(state->current_file, 2);
    // One empty read for each of the three files. Only the one on the last file sets eof.
    EXPECT_EQ(state->read_count, 3u);
    EXPECT_EQ(os.count("open"), 2);
}

TEST_F(PlainStream, ReadErrorsPauseAndOnlyRealErrorsAreLogged)
{
    struct Case {
        int error;
        std::vector<std::string> log;
    };
    for (const Case &c : {Case{EINTR, {}}, Case{EAGAIN, {}}, Case{EIO, {error_line("read failed (Input/output error)")}}}) {
        SCOPED_TRACE(c.error);
        // Opened in the first pass only. The later cases go on with the same state, which a failed
        // read must leave usable.
        if (state == nullptr)
            open_files({100, 50});
        os.fail_nth_read(1, c.error);
        sleeps.clear();
        const int64_t position = access->position;
        read(10);
        EXPECT_EQ(last, -1);
        EXPECT_EQ(access->position, position);
        EXPECT_EQ(access->eof, 0);
        EXPECT_EQ(sleeps, std::vector<int64_t>{100000});
        EXPECT_EQ(take_log(), c.log);
    }
}

// The tenth read queries the current file's size again.
TEST_F(PlainStream, TenthReadRefreshesTheSize)
{
    struct Case {
        int64_t new_size; // of the first file, before the tenth read
        int reads;
        int64_t expected_size;
        uint32_t update;
    };
    // The stream size moves by the change in the first file: 150 + (130 - 100) = 180, and 150 +
    // (90 - 100) = 140. An unchanged size leaves update at 0, and nine reads are too few for a
    // query.
    for (const Case &c : {Case{130, 10, 180, 1}, Case{90, 10, 140, 1}, Case{100, 10, 150, 0}, Case{130, 11, 150, 0},
                          Case{130, 9, 150, 0}}) {
        SCOPED_TRACE(c.new_size);
        // Releases the state of the previous pass; in the first pass there is none. Clearing the
        // pointer afterwards keeps it from being released twice if the next open fails.
        TearDown();
        state = nullptr;
        paths.clear();
        open_files({100, 50});
        for (int i = 1; i < c.reads; ++i)
            read(1);
        std::filesystem::resize_file(paths[0], static_cast<uintmax_t>(c.new_size));
        // Here the loop has already made ten reads, and the resize above came after the tenth. The
        // reads that follow must not query the size again, so the one fstat counted below is the
        // tenth read's.
        if (c.reads == 11) {
            // The tenth read saw the old size; grow before the eleventh.
            std::filesystem::resize_file(paths[0], 100);
            read(1);
            std::filesystem::resize_file(paths[0], static_cast<uintmax_t>(c.new_size));
            // Back to the values from the open, so that a change seen below can only come from the
            // last read.
            access->size = 150;
            access->update = 0;
        }
        read(1);
        EXPECT_EQ(access->size, c.expected_size);
        EXPECT_EQ(access->update, c.update);
        EXPECT_EQ(os.count("fstat"), c.reads >= 10 ? 1 : 0);
        if (c.update != 0) {
            EXPECT_EQ(state->files[0]->size, c.new_size);
        }
    }
}

TEST_F(PlainStream, BytesAppendedAfterTheEndAreReadOnTheSameDescriptor)
{
    open_files({100});
    read(200);
    ASSERT_EQ(last, 100);
    read(10);
    ASSERT_EQ(last, 0); // the end, as the file stands now
    append_file(paths[0], pattern(100, 130));
    // This is only the third read, so no size refresh has taken place: the reader delivers bytes
    // beyond the size it knows.
    EXPECT_EQ(read(50), pattern(100, 130));
    EXPECT_EQ(access->position, 130);
}

TEST_F(PlainStream, NoRefreshWhileTheSizeIsZero)
{
    open_files({100, 50});
    access->size = 0;
    for (int i = 0; i < 10; ++i)
        read(1);
    EXPECT_EQ(os.count("fstat"), 0);
}

TEST_F(PlainStream, FailedTenthReadStillRefreshesAfterThePause)
{
    open_files({100, 50});
    for (int i = 1; i < 10; ++i)
        read(1);
    std::filesystem::resize_file(paths[0], 130);
    os.trace.clear();
    // Counted from here, so the next read fails, which is the tenth. A failed read counts towards
    // the refresh like any other.
    os.fail_nth_read(1, EIO);
    read(1);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(access->size, 180);
    EXPECT_EQ(os.trace, (std::vector<std::string>{"read 1", "fstat " + std::to_string(state->fd)}));
}

TEST_F(PlainStream, FailedRefreshQueryIsOnlyAWarning)
{
    open_files({100, 50});
    // Replaced after the open, so only the refresh meets the failure. errno supplies the reason in
    // the warning.
    os.fstat = [](int, karvel::file_status *) {
        errno = EBADF;
        return -1;
    };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(read(1).size(), 1u);
    EXPECT_EQ(access->size, 150);
    EXPECT_EQ(take_log(), std::vector<std::string>{warning_line("couldn't stat again the file (Bad file descriptor)")});
}

// Seeks over files of 100, 50 and 30 bytes, each from the first file.
struct SeekCase {
    // An offset on a boundary belongs to the file that starts there: 100 is file 1 at 0, not file
    // 0 at 100. Only the end of the stream, 180, lies at the end of a file: file 2 starts at 150,
    // so placed is 30.
    int64_t offset;
    int32_t target;
    int64_t placed; // descriptor offset within the target
    int64_t position;
    const char *message;
};

class PlainSeekThreeFiles : public PlainStream, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(PlainSeekThreeFiles, LandsInTheTargetFile)
{
    const SeekCase &c = GetParam();
    open_files({100, 50, 30});
    // Set beforehand so that the check below shows the seek clearing it.
    access->eof = 1;
    EXPECT_EQ(karvel::old_Seek(access, c.offset), 0);
    EXPECT_EQ(state->current_file, c.target);
    EXPECT_EQ(os.calls({"seek"}), std::vector<std::string>{"seek " + std::to_string(c.placed)});
    EXPECT_EQ(access->position, c.position);
    EXPECT_EQ(access->eof, 0);
    // With several files the line is logged even when the target is already current and nothing is
    // opened, as for target 0.
    std::vector<std::string> log{debug_line("opening file `" + paths[static_cast<size_t>(c.target)] + "'")};
    if (c.message != nullptr)
        log.push_back(error_line(c.message));
    EXPECT_EQ(take_log(), log);
    EXPECT_EQ(os.count("open"), c.target == 0 ? 0 : 1);
    EXPECT_EQ(os.count("close"), c.target == 0 ? 0 : 1);
    // The next read comes from the position.
    if (c.position < 180) {
        // At 180 there is nothing left to read. Elsewhere one byte proves that the descriptor, and
        // not just the position, was moved.
        EXPECT_EQ(read(1), pattern(c.position, c.position + 1));
    }
}

// Clamped seeks place the descriptor at the clamped position.
INSTANTIATE_TEST_SUITE_P(Table, PlainSeekThreeFiles,
                         ::testing::Values(SeekCase{0, 0, 0, 0, nullptr}, SeekCase{99, 0, 99, 99, nullptr},
                                           SeekCase{100, 1, 0, 100, nullptr}, SeekCase{149, 1, 49, 149, nullptr},
                                           SeekCase{150, 2, 0, 150, nullptr}, SeekCase{180, 2, 30, 180, nullptr},
                                           SeekCase{181, 2, 30, 180, "seeking too far"},
                                           SeekCase{500, 2, 30, 180, "seeking too far"},
                                           SeekCase{-1, 0, 0, 0, "seeking too early"}));

TEST_F(PlainStream, EmptyMiddleFileIsNeverTheTarget)
{
    open_files({100, 0, 30});
    // Offset 100 is the start of both the empty file and the last one, and must resolve to the one
    // with bytes. 115 lies inside the last file and 130 is its end.
    for (int64_t offset : {100, 115, 130}) {
        karvel::old_Seek(access, offset);
        EXPECT_EQ(state->current_file, 2) << offset;
    }
}

TEST_F(PlainStream, SingleFileSeekHasNoDebugLine)
{
    open_files({10});
    struct Case {
        int64_t offset;
        int64_t position;
        std::vector<std::string> log;
    };
    for (const Case &c : {Case{10, 10, {}}, Case{11, 10, {error_line("seeking too far")}},
                          Case{-3, 0, {error_line("seeking too early")}}, Case{4, 4, {}}}) {
        SCOPED_TRACE(c.offset);
        os.trace.clear();
        karvel::old_Seek(access, c.offset);
        EXPECT_EQ(access->position, c.position);
        EXPECT_EQ(take_log(), c.log);
        // With a single file the descriptor's offset equals the stream position, so a clamped seek
        // to 11 places it at 10.
        EXPECT_EQ(os.calls({"seek"}), std::vector<std::string>{"seek " + std::to_string(c.position)});
    }
}

TEST_F(PlainStream, SeekBackBeforeTheStartRereadsTheFirstByte)
{
    open_files({10});
    EXPECT_EQ(read(3), pattern(0, 3));
    karvel::old_Seek(access, -3);
    EXPECT_EQ(access->position, 0);
    // If only the position had been clamped, the descriptor would still stand at 3 and this would
    // give bytes 3 to 5.
    EXPECT_EQ(read(3), pattern(0, 3));
}

TEST_F(PlainStream, EveryPositiveOffsetIsTooFarWhenTheSizeIsZero)
{
    open_files({10});
    // The limit is access->size and not the file's real length: 5 is clamped to 0 although the
    // file holds 10 bytes.
    access->size = 0;
    karvel::old_Seek(access, 5);
    EXPECT_EQ(access->position, 0);
    EXPECT_EQ(take_log(), std::vector<std::string>{error_line("seeking too far")});
}

TEST_F(PlainStream, SeekToAFileThatCannotBeOpenedStaysWhereItWas)
{
    open_files({100, 50, 30});
    EXPECT_EQ(read(40), pattern(0, 40));
    std::filesystem::remove(paths[2]);
    os.trace.clear();
    access->eof = 1;
    // 160 lies in file 2, which is gone. The seek still returns 0, so a caller learns where it
    // stands from the position alone.
    EXPECT_EQ(karvel::old_Seek(access, 160), 0);
    EXPECT_EQ(access->position, 40);
    EXPECT_EQ(access->eof, 0);
    EXPECT_EQ(state->current_file, 0);
    EXPECT_EQ(os.calls({"seek"}), std::vector<std::string>{}); // the descriptor did not move
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              debug_line("opening file `" + paths[2] + "'"),
                              error_line("cannot open file " + paths[2] + " (No such file or directory)")}));
    EXPECT_EQ(read(10), pattern(40, 50));

    // From a later file too: the stream offset counts the files before it.
    karvel::old_Seek(access, 120);
    EXPECT_EQ(state->current_file, 1);
    karvel::old_Seek(access, 170);
    // File 1 starts at 100 and its descriptor stands at 20, so the position is 120 again and not
    // 20.
    EXPECT_EQ(access->position, 120);
    EXPECT_EQ(read(5), pattern(120, 125));
}

} // namespace
} // namespace karvel_test
