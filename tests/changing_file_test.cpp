// A part download that changes while it is open: the part file grows under
// a writer, shrinks, is deleted, cannot be opened or is a FIFO, and part.met
// files cut at every byte, short or continued by a listed file.
#include "reference_model.h"
#include "stream_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace karvel_test {
namespace {

// The whole logical stream of a part file in a gap mode, as a reader that
// reads it from start to end receives it.
Bytes whole_stream(const Bytes &part, const std::vector<Gap> &gaps, int32_t mode)
{
    Bytes out;
    for (int64_t o = 0; o < static_cast<int64_t>(part.size()); ++o) {
        bool missing = false;
        for (const Gap &gap : gaps)
            missing = missing || (o >= gap.start && o < int64_t{gap.start} + gap.length);
        if (!missing || mode == 2)
            out.push_back(missing ? 0 : part[static_cast<size_t>(o)]);
    }
    return out;
}

class ChangingFile : public StreamFixture, public ::testing::WithParamInterface<int32_t> {
  protected:
    // Reads on until the stream stops giving bytes; what it gave.
    Bytes read_to_end(std::mt19937 &random)
    {
        Bytes all;
        for (int quiet = 0; quiet < 12;) {
            const Bytes got = read(1 + static_cast<int32_t>(random() % 5000));
            EXPECT_GE(last, 0);
            if (last <= 0)
                ++quiet;
            else
                quiet = 0;
            all.insert(all.end(), got.begin(), got.end());
        }
        return all;
    }
};

TEST_P(ChangingFile, GrowthUnderAWriterIsDeliveredByteForByte)
{
    const int32_t mode = GetParam();
    const std::vector<Gap> gaps{{1000, 500}, {20000, 3000}};
    open_download(40000, gaps, mode);
    const int64_t final_size = 1 << 20;
    std::atomic<bool> writing{true};
    // Joined on every path out of the test, a failed assertion included.
    std::jthread writer([&](std::stop_token stop) {
        std::mt19937 random(7);
        for (int64_t at = 40000; at < final_size && !stop.stop_requested();) {
            const int64_t next = std::min<int64_t>(final_size, at + 1 + static_cast<int64_t>(random() % 20000));
            append_file(download.part_path, pattern(at, next));
            at = next;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        writing = false;
    });

    const Bytes final_part = pattern(0, final_size);
    const Bytes expected = whole_stream(final_part, gaps, mode);
    std::mt19937 random(11);
    Bytes all;
    bool size_grew = false, update_flag = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const bool done_writing = !writing;
        const Bytes got = read(1 + static_cast<int32_t>(random() % 30000));
        ASSERT_GE(last, 0);
        all.insert(all.end(), got.begin(), got.end());
        ASSERT_LE(all.size(), expected.size()) << "position " << access()->position << ", size " << access()->size;
        size_grew = size_grew || access()->size > 40000;
        update_flag = update_flag || (access()->update & 1) != 0;
        if (done_writing && last == 0 && access()->position >= access()->size && access()->size > 40000 &&
            gap_state()->physical_size == final_size)
            break;
    }
    writer.request_stop();
    writer.join();

    ASSERT_EQ(all.size(), expected.size());
    EXPECT_TRUE(all == expected) << "wrong bytes delivered";
    EXPECT_TRUE(size_grew);
    EXPECT_TRUE(update_flag);
    EXPECT_EQ(access()->size, ReferenceStream(final_part, gaps, mode).size());
}

TEST_P(ChangingFile, ShrinkingEndsTheStreamWhereTheFileNowEnds)
{
    const int32_t mode = GetParam();
    const std::vector<Gap> gaps{{1000, 500}};
    open_download(100000, gaps, mode);
    std::mt19937 random(3);
    Bytes all = read(10000);
    std::filesystem::resize_file(download.part_path, 50000);
    const Bytes rest = read_to_end(random);
    all.insert(all.end(), rest.begin(), rest.end());
    const Bytes expected = whole_stream(pattern(0, 50000), gaps, mode);
    EXPECT_TRUE(all == expected) << all.size() << " bytes where the shrunk file holds " << expected.size();
    EXPECT_EQ(access()->eof, 1);
    // The size follows at the next look, and a seek is held to it.
    for (int i = 0; i < 12 && gap_state()->physical_size != 50000; ++i)
        read(100);
    EXPECT_EQ(gap_state()->physical_size, 50000);
    EXPECT_EQ(access()->size, ReferenceStream(pattern(0, 50000), gaps, mode).size());
    EXPECT_EQ(stream->seek(90000), 0);
    EXPECT_LE(access()->position, access()->size);
    take_log();
}

TEST_P(ChangingFile, DeletedFilesAreReadOnFromTheOpenDescriptor)
{
    // On Windows too: the module's files are opened shared for deleting.
    const int32_t mode = GetParam();
    const std::vector<Gap> gaps{{5000, 100}};
    open_download(30000, gaps, mode);
    std::mt19937 random(5);
    Bytes all = read(7000);
    ASSERT_TRUE(std::filesystem::remove(download.part_path));
    ASSERT_TRUE(std::filesystem::remove(download.met_path));
    const Bytes rest = read_to_end(random);
    all.insert(all.end(), rest.begin(), rest.end());
    const Bytes expected = whole_stream(download.data, gaps, mode);
    EXPECT_TRUE(all == expected);
    EXPECT_EQ(stream->seek(10), 0);
    EXPECT_TRUE(read(3) == Bytes(expected.begin() + 10, expected.begin() + 13));
    take_log(); // the size refresh cannot stat a deleted file
}

class GrowingDownload : public StreamFixture, public ::testing::WithParamInterface<ModeLayout> {
  protected:
    // The piece of the stream that grows: the part file, or the last listed piece.
    std::string growing_file() const
    {
        return GetParam().layout == Layout::single ? download.part_path : dir.file("piece3");
    }
};

TEST_P(GrowingDownload, GapAtOrPastTheEndOfAGrownPartFileIsPassed)
{
    // The part file is 100 bytes at open and 200 bytes when it is read; a gap
    // lies past its first end, or begins right at it.
    const ModeLayout c = GetParam();
    for (const std::vector<Gap> &gaps : {std::vector<Gap>{{120, 10}}, std::vector<Gap>{{100, 50}}}) {
        SCOPED_TRACE(gaps[0].start);
        open_download(100, gaps, c.mode, c.layout);
        append_file(growing_file(), pattern(100, 200));
        const Bytes expected = whole_stream(pattern(0, 200), gaps, c.mode);
        const Bytes got = read_up_to(1000, 150);
        EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
        EXPECT_EQ(gap_state()->physical_size, 200);
        EXPECT_EQ(access()->size, ReferenceStream(pattern(0, 200), gaps, c.mode).size());
        EXPECT_EQ(access()->eof, 1);
    }
}

TEST_P(GrowingDownload, GrowthAcrossAndPastGapsWhileReadingDeliversEveryByteOnce)
{
    // The part file grows in steps while it is read in small reads, across a
    // gap that begins inside it, a gap ahead, and a gap past its final end.
    const ModeLayout c = GetParam();
    const std::vector<Gap> gaps{{900, 200}, {1500, 100}, {2400, 1000}};
    open_download(1000, gaps, c.mode, c.layout);
    std::mt19937 random(static_cast<unsigned>(c.mode));
    Bytes all;
    for (int64_t size = 1000; size < 3000;) {
        const int64_t next = std::min<int64_t>(3000, size + 1 + static_cast<int64_t>(random() % 250));
        append_file(growing_file(), pattern(size, next));
        size = next;
        const Bytes got = read(1 + static_cast<int32_t>(random() % 120));
        ASSERT_GE(last, 0);
        all.insert(all.end(), got.begin(), got.end());
    }
    const Bytes rest = read_up_to(10000, 97);
    all.insert(all.end(), rest.begin(), rest.end());
    const Bytes expected = whole_stream(pattern(0, 3000), gaps, c.mode);
    EXPECT_TRUE(all == expected) << all.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(access()->size, ReferenceStream(pattern(0, 3000), gaps, c.mode).size());
}

INSTANTIATE_TEST_SUITE_P(ModesAndLayouts, GrowingDownload, every_mode_and_layout(), mode_layout_name);

// A plain reader that cannot seek passes the gaps by reading them.
class UnseekableDownload : public StreamFixture, public ::testing::WithParamInterface<ModeLayout> {};

TEST_P(UnseekableDownload, StreamAccessReadsOverTheGaps)
{
    const ModeLayout c = GetParam();
    const std::vector<Gap> gaps{{0, 10}, {100, 50}, {4000, 3000}, {9000, 5000}};
    for (const char *access_name : {"stream", "qumo"}) {
        SCOPED_TRACE(access_name);
        open_download(10000, gaps, c.mode, c.layout, access_name);
        const Bytes got = read_up_to(100000, 1000);
        const Bytes expected = whole_stream(download.data, gaps, c.mode);
        EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
        EXPECT_EQ(access()->eof, 1);
        EXPECT_EQ(os.count("seek"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndLayouts, UnseekableDownload, every_mode_and_layout(), mode_layout_name);

// A FIFO in the part file's place, with no writer: its open would wait for
// one for good. The open of the download is refused at once.
TEST_P(ChangingFile, FifoPartFileIsRefusedWithoutWaitingForAWriter)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO";
#else
    const int32_t mode = GetParam();
    download = make_download(dir, "movie.part", 2000, {{100, 50}, {1500, 600}});
    std::filesystem::remove(download.part_path);
    ASSERT_EQ(mkfifo(download.part_path.c_str(), 0600), 0);
    host.set_option_unchecked("gap-mode", std::to_string(mode));
    stream = std::make_unique<zeb::Stream>(host, "file", download.met_path);
    std::atomic<bool> done{false};
    int32_t status = 0;
    std::thread opener([&] {
        status = stream->open();
        done = true;
    });
    const bool returned = wait_until([&] { return done.load(); });
    // An open that waits is freed by a writer, so that the test ends.
    wait_until([&] {
        const int writer = ::open(download.part_path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer != -1)
            ::close(writer);
        return done.load();
    });
    opener.join();
    EXPECT_TRUE(returned) << "the open of the part file waited for a writer";
    EXPECT_EQ(status, -666);
    EXPECT_EQ(take_log(zeb::LogLevel::error),
              std::vector<std::string>{error_line("unknown file type for `" + download.part_path + "'")});
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangingFile, ::testing::Values(0, 1, 2),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

class DownloadOpen : public StreamFixture {};

TEST_F(DownloadOpen, UnopenablePartFileBesideAValidPartMet)
{
    download = make_download(dir, "movie.part", 1000, {{10, 10}});
    const std::string part = download.part_path;
    os.open = [part](const char *path, int flags) {
        if (path == part) {
            errno = EACCES;
            return -1;
        }
        return karvel::os_defaults._open(path, flags);
    };
    stream = std::make_unique<zeb::Stream>(host, "file", download.met_path);
    const char *host_path = access()->path;
    EXPECT_EQ(stream->open(), -666);
    EXPECT_EQ(access()->path, host_path);
    EXPECT_EQ(take_log(zeb::LogLevel::error),
              std::vector<std::string>{error_line("cannot open file " + part + " (Permission denied)")});
    EXPECT_EQ(os.count("close"), 1); // the part.met, opened and read
}

// A part.met cut at every byte: cut short (one file), or continued, its
// bytes from the cut on in a listed file that follows it. A file cut short
// is refused. A continued one is read on into the listed file where a field
// begins at the cut, as the whole file would be, and refused where the cut
// lies inside a field, without the listed file ever being opened.
class PartMetCut : public StreamFixture, public ::testing::WithParamInterface<Layout> {};

TEST_P(PartMetCut, AtEveryByte)
{
    const bool continued = GetParam() == Layout::split;
    struct File {
        const char *what;
        std::string part_name;
        int64_t part_size;
        int64_t gap_bytes;
        Bytes met;
    };
    const std::vector<File> files{
        {"the example", "a.part", 100, 10, MetWriter().part_name("a.part").gap(0, 10, 20).bytes()},
        {"hashes and every tag type", "movie.part", 1000, 210,
         MetWriter(2)
             .part_name("movie.part")
             .gap(0, 10, 20)
             .gap(1, 500, 700)
             .string_tag("\x01", "movie.avi")
             .four_byte_tag("\x02", 1000)
             .bytes()},
    };
    for (const File &file : files) {
        SCOPED_TRACE(file.what);
        dir.write(file.part_name, pattern(0, file.part_size));
        const Bytes &full = file.met;
        for (size_t length = 0; length < full.size(); ++length) {
            SCOPED_TRACE(length);
            const auto cut = full.begin() + static_cast<ptrdiff_t>(length);
            const std::string met = dir.write("cut.part.met", Bytes(full.begin(), cut));
            const std::string rest = dir.write("rest", Bytes(cut, full.end()));
            if (continued) {
                ASSERT_TRUE(host.set_option("file-cat", rest, nullptr));
            }
            const CutOutcome outcome = continued ? part_met_cut(full, length)
                                       : length == 0 ? CutOutcome::empty
                                       : length < 23 ? CutOutcome::inside_header
                                                     : CutOutcome::inside_field;
            stream = std::make_unique<zeb::Stream>(host, "file", met);
            const char *host_path = access()->path;
            const int32_t status = stream->open();
            EXPECT_EQ(access()->path, host_path);
            std::vector<std::string> expected_errors;
            if (outcome == CutOutcome::empty)
                expected_errors.push_back(error_line("file " + met + " is empty, aborting"));
            else if (outcome == CutOutcome::inside_field)
                expected_errors.push_back(error_line("unexpected EOF"));
            const std::vector<std::string> log = take_log();
            std::vector<std::string> errors;
            std::copy_if(log.begin(), log.end(), std::back_inserter(errors),
                         [](const std::string &line) { return line.starts_with("error "); });
            EXPECT_EQ(errors, expected_errors);
            const auto rest_opened = std::count(log.begin(), log.end(), debug_line("opening file `" + rest + "'"));
            if (outcome == CutOutcome::as_whole) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(rest_opened, 1) << "the part.met read on into the listed file once";
                EXPECT_EQ(access()->size,
                          file.part_size + static_cast<int64_t>(full.size() - length) - file.gap_bytes);
            } else {
                EXPECT_EQ(status, -666);
                EXPECT_EQ(rest_opened, 0) << "a field read on into the listed file";
            }
            stream.reset();
            expect_paths_balanced();
        }
        host.set_option_unchecked("file-cat", "");
        const std::string met = dir.write("whole.part.met", full);
        stream = std::make_unique<zeb::Stream>(host, "file", met);
        EXPECT_EQ(stream->open(), 0);
        EXPECT_EQ(access()->size, file.part_size - file.gap_bytes);
        stream.reset();
        take_log();
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PartMetCut, ::testing::Values(Layout::single, Layout::split),
                         [](const auto &info) { return info.param == Layout::single ? "CutShort" : "RestListed"; });

} // namespace
} // namespace karvel_test
