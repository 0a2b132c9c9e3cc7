// The gap-aware read in the three gap modes: bytes delivered, positions in
// both views, and the lower-layer calls they took.
#include "stream_fixture.h"

namespace karvel_test {
namespace {

struct ReadCase {
    const char *what;
    int32_t mode;
    std::vector<Gap> gaps;
    int64_t from; // physical offset
    int32_t length;
    Bytes delivered;
    int64_t position;
    int64_t physical_position;
    std::vector<std::string> calls;
    int32_t eof;
};

std::vector<ReadCase> read_cases()
{
    const std::vector<Gap> one{{20, 10}};
    const std::vector<Gap> three{{10, 5}, {20, 5}, {40, 10}};
    return {
        {"remove from 0", 0, one, 0, 50, join({data(0, 19), data(30, 59)}), 50, 60, {"read 20", "seek 30", "read 30"}, 0},
        {"skip from 0", 1, one, 0, 50, join({data(0, 19), data(30, 59)}), 60, 60, {"read 20", "seek 30", "read 30"}, 0},
        {"zero from 0", 2, one, 0, 50, join({data(0, 19), zeros(10), data(30, 49)}), 50, 50,
         {"read 20", "seek 30", "read 20"}, 0},
        {"remove at the gap's start", 0, one, 20, 5, data(30, 34), 25, 35, {"seek 30", "read 5"}, 0},
        {"skip at the gap's start", 1, one, 20, 5, data(30, 34), 35, 35, {"seek 30", "read 5"}, 0},
        {"zero at the gap's start", 2, one, 20, 5, zeros(5), 25, 25, {"seek 25"}, 0},
        {"skip inside the gap", 1, one, 25, 3, data(30, 32), 33, 33, {"seek 30", "read 3"}, 0},
        {"zero inside the gap", 2, one, 25, 3, zeros(3), 28, 28, {"seek 28"}, 0},
        {"remove over three gaps", 0, three, 0, 60, join({data(0, 9), data(15, 19), data(25, 39), data(50, 79)}), 60, 80,
         {"read 10", "seek 15", "read 5", "seek 25", "read 15", "seek 50", "read 30"}, 0},
        {"zero over three gaps", 2, three, 0, 60,
         join({data(0, 9), zeros(5), data(15, 19), zeros(5), data(25, 39), zeros(10), data(50, 59)}), 60, 60,
         {"read 10", "seek 15", "read 5", "seek 25", "read 15", "seek 50", "read 10"}, 0},
        {"remove, gap past the end", 0, {{90, 50}}, 80, 30, data(80, 89), 90, 100, {"read 10", "seek 100"}, 1},
        {"skip, gap past the end", 1, {{90, 50}}, 80, 30, data(80, 89), 100, 100, {"read 10", "seek 100"}, 1},
        {"zero, gap past the end", 2, {{90, 50}}, 80, 30, join({data(80, 89), zeros(10)}), 100, 100,
         {"read 10", "seek 100"}, 1},
        {"remove, gap at the start", 0, {{0, 10}}, 0, 5, data(10, 14), 5, 15, {"seek 10", "read 5"}, 0},
        {"zero, gap at the start", 2, {{0, 10}}, 0, 5, zeros(5), 5, 5, {"seek 5"}, 0},
        {"remove, gap over everything", 0, {{0, 100}}, 0, 10, {}, 0, 100, {"seek 100"}, 1},
        {"remove, gap at the physical end", 0, {{100, 10}}, 95, 10, data(95, 99), 95 + 5, 100, {"read 5", "seek 100"}, 1},
        {"skip, gap at the physical end", 1, {{100, 10}}, 95, 10, data(95, 99), 100, 100, {"read 5", "seek 100"}, 1},
        {"zero, gap at the physical end", 2, {{100, 10}}, 95, 10, data(95, 99), 100, 100, {"read 5", "seek 100"}, 1},
        {"no gaps near the end", 0, {}, 95, 30, data(95, 99), 100, 100, {"read 30"}, 0},
        {"no gaps at the end", 0, {}, 100, 30, {}, 100, 100, {"read 30"}, 1},
    };
}

class GapRead : public StreamFixture, public ::testing::WithParamInterface<Layout> {};

TEST_P(GapRead, TableOfReads)
{
    for (const ReadCase &c : read_cases()) {
        SCOPED_TRACE(c.what);
        open_download(100, c.gaps, c.mode, GetParam());
        place(c.from);
        Bytes got = read(c.length);
        // Over a "file-cat" list a read also ends at the end of each piece:
        // read on as a host would, until the request or the stream is done.
        while (GetParam() == Layout::split && last > 0 && got.size() < static_cast<size_t>(c.length) &&
               access()->position < access()->size) {
            Bytes more = read(c.length - static_cast<int32_t>(got.size()));
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, c.delivered);
        EXPECT_EQ(access()->position, c.position);
        EXPECT_EQ(gap_state()->physical_position, c.physical_position);
        EXPECT_EQ(access()->eof, c.eof);
        EXPECT_EQ(access()->private_state, gap_state());
        if (GetParam() == Layout::single) {
            EXPECT_EQ(take_calls(), c.calls);
        }
    }
}

TEST_P(GapRead, EmptyOrNegativeLengthsDoNothing)
{
    for (int32_t mode : {0, 1, 2}) {
        open_download(100, {{20, 10}}, mode, GetParam());
        for (int32_t length : {0, -5}) {
            EXPECT_EQ(read(length), Bytes{});
            EXPECT_EQ(last, 0);
            EXPECT_EQ(access()->position, 0);
            EXPECT_EQ(os.trace, std::vector<std::string>{});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GapRead, ::testing::Values(Layout::single, Layout::split),
                         [](const auto &info) { return info.param == Layout::single ? "OneFile" : "FileCat"; });

class GapReadOneFile : public StreamFixture {};

TEST_F(GapReadOneFile, GrowthDuringAReadIsTakenUp)
{
    open_download(100, {{20, 10}, {120, 50}}, 0);
    EXPECT_EQ(access()->size, 90);
    gap_state()->plain_state->read_count = 9; // the next read refreshes the size
    append_file(download.part_path, pattern(100, 150));
    EXPECT_EQ(read(50), join({data(0, 19), data(30, 59)}));
    EXPECT_EQ(gap_state()->physical_size, 150);
    EXPECT_EQ(access()->size, 110);
    EXPECT_EQ(access()->update & ZEB_UPDATE_SIZE, ZEB_UPDATE_SIZE);
}

TEST_F(GapReadOneFile, GapPastAStaleSizeLooksAtTheSizeAgain)
{
    // The part file grows before the plain reader refreshes its size, and a
    // gap begins in the new bytes and reaches past them: the gap step looks
    // at the size again and goes to the new end, never back behind bytes
    // already delivered.
    struct Case {
        int32_t mode;
        Bytes first;      // the first read of 64
        int64_t position; // after it
    } cases[] = {
        {0, data(100, 119), 120},
        {1, data(100, 119), 150},
        {2, join({data(100, 119), zeros(30)}), 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(mode_name(c.mode));
        open_download(100, {{120, 50}}, c.mode);
        append_file(download.part_path, pattern(100, 150));
        place(100);
        EXPECT_EQ(read(64), c.first);
        EXPECT_EQ(access()->position, c.position);
        EXPECT_EQ(access()->eof, 1);
        EXPECT_EQ(gap_state()->physical_size, 150);
        EXPECT_EQ(take_calls(), (std::vector<std::string>{"read 20", "seek 150"}));
        EXPECT_EQ(read(64), Bytes{});
        EXPECT_EQ(access()->position, c.position);
    }
}

TEST_F(GapReadOneFile, FailureAfterDeliveredBytesReportsTheBytesFirst)
{
    open_download(100, {{20, 10}}, 0);
    int reads = 0;
    os.read = [&reads](int fd, void *buffer, unsigned int count) {
        if (++reads >= 2) {
            errno = EIO;
            return -7;
        }
        return karvel::os_defaults._read(fd, buffer, count);
    };
    EXPECT_EQ(read(50), data(0, 19));
    EXPECT_EQ(access()->position, 20);
    EXPECT_EQ(gap_state()->physical_position, 30);
    // The failure comes back on the next call, from the same place.
    EXPECT_EQ(read(50), Bytes{});
    EXPECT_EQ(last, -7);
    EXPECT_EQ(access()->position, 20);
    EXPECT_EQ(gap_state()->physical_position, 30);
    EXPECT_EQ(access()->size, 90);
    EXPECT_EQ(access()->private_state, gap_state());
    EXPECT_EQ(take_log(zeb::LogLevel::error),
              (std::vector<std::string>{error_line("read failed (Input/output error)"),
                                        error_line("read failed (Input/output error)")}));
    os.read = nullptr;
    EXPECT_EQ(read(10), data(30, 39));
}

TEST_F(GapReadOneFile, GapFarAheadDoesNotCutTheRead)
{
    // A part file over 3 GiB (sparse), a gap 3 GiB ahead.
    const uint32_t far = 3u << 30;
    download = make_download(dir, "big.part", 100, {{far, 10}});
    std::filesystem::resize_file(download.part_path, uintmax_t{far} + 100);
    stream = std::make_unique<zeb::Stream>(host, "file", download.met_path);
    ASSERT_EQ(stream->open(), 0);
    EXPECT_EQ(access()->size, int64_t{far} + 90);
    os.trace.clear();
    EXPECT_EQ(read(100), download.data);
    EXPECT_EQ(take_calls(), std::vector<std::string>{"read 100"});

    // Across the gap at 3 GiB: offsets over 2^31 compare as unsigned.
    place(int64_t{far} - 5);
    EXPECT_EQ(read(10), zeros(10));
    EXPECT_EQ(access()->position, int64_t{far} + 5 - 5 + 5);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"read 5", "seek " + std::to_string(int64_t{far} + 10),
                                                      "read 5"}));
}

TEST_F(GapReadOneFile, ZeroFillInsideALargeGapDeliversOnlyWhatIsAsked)
{
    open_download(2'000'000, {{1000, 1'000'000}}, 2);
    place(5000);
    EXPECT_EQ(read(4096), zeros(4096));
    EXPECT_EQ(access()->position, 5000 + 4096);
    EXPECT_EQ(take_calls(), std::vector<std::string>{"seek " + std::to_string(5000 + 4096)});
}

TEST_F(GapReadOneFile, ListedFileThatCannotBeOpenedEndsTheRead)
{
    // A gap that reaches into a listed file the reader cannot open: the read
    // stops where the plain reader stands instead of trying forever.
    open_download(90, {{50, 30}}, 2, Layout::split);
    std::filesystem::remove(dir.file("piece3")); // bytes 68 to 89
    place(40);
    EXPECT_EQ(read(100), data(40, 49));
    EXPECT_EQ(access()->position, 50);
    EXPECT_EQ(read(100), Bytes{});
    EXPECT_EQ(last, 0);
    EXPECT_EQ(access()->position, 50);
    EXPECT_EQ(take_log(zeb::LogLevel::error),
              std::vector<std::string>(2, error_line("cannot open file " + dir.file("piece3") +
                                                     " (No such file or directory)")));
}

TEST_F(GapReadOneFile, FailedMoveToAListedFileKeepsThePlaceTrue)
{
    // A part file of 100 bytes and two listed files of 20 and 30 that are
    // deleted after the open: the stream's place is always where its bytes
    // come from, and a file that comes back is read at its own offsets.
    for (int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode_name(mode));
        const std::vector<Gap> gaps{{10, 5}};
        download = make_download(dir, "movie.part", 150, gaps);
        dir.write("movie.part", pattern(0, 100));
        const std::string b = dir.write("b", pattern(100, 120));
        const std::string d = dir.write("d", pattern(120, 150));
        host.set_option_unchecked("file-cat", b + "," + d);
        host.set_option_unchecked("gap-mode", std::to_string(mode));
        stream = std::make_unique<zeb::Stream>(host, "file", download.met_path);
        ASSERT_EQ(stream->open(), 0);
        const ReferenceStream model(pattern(0, 150), gaps, mode);
        const int64_t end_of_part = mode == 0 ? 95 : 100; // logical offset of physical 100
        std::filesystem::remove(b);
        std::filesystem::remove(d);

        EXPECT_EQ(read_up_to(200, 200).size(), static_cast<size_t>(mode == 1 ? 95 : end_of_part));
        EXPECT_EQ(read(10), Bytes{});
        EXPECT_EQ(stream->seek(mode == 0 ? 125 : 130), 0); // into d
        EXPECT_EQ(access()->position, end_of_part);
        EXPECT_EQ(gap_state()->physical_position, 100);
        EXPECT_EQ(stream->seek(mode == 0 ? 105 : 110), 0); // into b: still not there
        EXPECT_EQ(read(5), Bytes{});
        EXPECT_EQ(access()->position, end_of_part);

        dir.write("b", pattern(100, 120));
        dir.write("d", pattern(120, 150));
        const Bytes rest = read_up_to(200, 200);
        EXPECT_TRUE(rest == pattern(100, 150)) << rest.size() << " bytes";
        EXPECT_EQ(access()->position, model.size());
        take_log();
        stream.reset();
    }
}

} // namespace
} // namespace karvel_test
