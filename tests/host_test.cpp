// Our host as the program and the server use it: streams with option values
// of their own, and many streams of one download read at once from threads
// of their own.
#include "fixture.h"

#include <gmock/gmock.h>

#include <random>
#include <thread>

namespace karvel_test {
namespace {

class HostStreams : public HostFixture {};

TEST_F(HostStreams, EachStreamHasItsOwnOptionValuesAndLogSink)
{
    Download download = make_download(dir, "movie.part", 1000, {{100, 100}});
    ASSERT_TRUE(host.set_option("gap-mode", "1", nullptr));
    std::vector<std::string> own_lines;
    zeb::Stream zero(host, "file", download.met_path, {{"gap-mode", "2"}, {"file-caching", "42"}},
                     [&](const zeb::LogEntry &entry) { own_lines.push_back(entry.text); });
    zeb::Stream skip(host, "file", download.met_path);
    ASSERT_EQ(zero.open(), 0);
    ASSERT_EQ(skip.open(), 0);
    int64_t delay = 0;
    EXPECT_EQ(zero.control(ZEB_QUERY_CACHING_DELAY, &delay), 0);
    EXPECT_EQ(delay, 42000);
    Bytes buffer(300);
    EXPECT_EQ(zero.read(buffer.data(), 300), 300); // zeros for the gap
    EXPECT_EQ(skip.read(buffer.data(), 300), 300); // the gap passed over
    EXPECT_EQ(skip.position(), 400);
    EXPECT_THAT(own_lines, ::testing::Contains("Added gap 100-200"));
    zero.seek(5000); // "seeking too far", to the stream's own sink only
    EXPECT_EQ(own_lines.back(), "seeking too far");
    // Each line names what was being opened: the part.met, then the part file.
    EXPECT_EQ(zero.open_log().front().subject, download.met_path);
    EXPECT_EQ(zero.open_log().back().subject, download.part_path);
}

// Sixteen streams of one download, each on its own thread, in every gap mode
// over one file and a "file-cat" split, with random reads and seeks: every
// byte equals the model's.
TEST_F(HostStreams, SixteenThreadsReadOneDownloadAtOnce)
{
    const int64_t size = 300000;
    const std::vector<Gap> gaps{{0, 700}, {5000, 3000}, {64000, 1}, {120000, 50000}, {299000, 9000}};
    Download download = make_download(dir, "movie.part", size, gaps);
    const std::string second = dir.write("piece2", pattern(100000, 250000));
    const std::string third = dir.write("piece3", pattern(250000, size));
    dir.write("first", pattern(0, 100000));
    MetWriter split_met;
    split_met.part_name("first");
    for (size_t i = 0; i < gaps.size(); ++i)
        split_met.gap(static_cast<int>(i), gaps[i].start, gaps[i].start + gaps[i].length);
    const std::string split_path = dir.write("first.met", split_met.bytes());

    constexpr int thread_count = 16;
    std::vector<std::string> failures(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            const int32_t mode = t % 3;
            const bool split = (t / 3) % 2 == 1;
            zeb::OptionValues values{{"gap-mode", std::to_string(mode)}};
            if (split)
                values["file-cat"] = second + "," + third;
            zeb::Stream stream(host, "file", split ? split_path : download.met_path, values);
            if (stream.open() != 0) {
                failures[t] = "open failed";
                return;
            }
            ReferenceStream model(download.data, gaps, mode);
            std::mt19937 random(static_cast<unsigned>(t));
            Bytes buffer(70000);
            for (int op = 0; op < 400 && failures[t].empty(); ++op) {
                if (random() % 4 == 0) {
                    const int64_t offset = static_cast<int64_t>(random() % (size + 100));
                    stream.seek(offset);
                    if (stream.position() != model.seek(offset))
                        failures[t] = "seek to " + std::to_string(offset) + " reached " +
                                      std::to_string(stream.position());
                    continue;
                }
                const int32_t length = static_cast<int32_t>(random() % buffer.size());
                const int32_t got = stream.read(buffer.data(), length);
                if (got < 0) {
                    failures[t] = "read failed";
                    break;
                }
                const Verdict verdict = model.check_read(
                    length, Bytes(buffer.begin(), buffer.begin() + got), stream.position(), split);
                if (!verdict)
                    failures[t] = "operation " + std::to_string(op) + ": " + verdict.message();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < thread_count; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    expect_paths_balanced();
}

} // namespace
} // namespace karvel_test
