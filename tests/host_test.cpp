// Our host as the program and the server use it: streams with option values
// of their own, what the host sees of the module's state at each of its
// calls, and many streams of one download read at once from threads of
// their own.
#include "access.h"
#include "fixture.h"
#include "os_guard.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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
    EXPECT_EQ(zero.seek(5000), 0); // "seeking too far", to the stream's own sink only
    EXPECT_EQ(own_lines.back(), "seeking too far");
    // Each line names what was being opened: the part.met, then the part file.
    EXPECT_EQ(zero.open_log().front().subject, download.met_path);
    EXPECT_EQ(zero.open_log().back().subject, download.part_path);
}

// What the host sees of the module's private state at each operation that
// the module calls with the access object.
struct SeenCall {
    std::string operation;
    std::string argument;
    std::string path; // the object's path field
    const void *private_state;
};

zeb::HostHooks recording(std::vector<SeenCall> *calls)
{
    zeb::HostHooks hooks;
    hooks.on_call = [calls](zeb_access_t *object, const char *operation, const std::string &argument) {
        calls->push_back({operation, argument, object->path != nullptr ? object->path : "", object->private_state});
    };
    return hooks;
}

std::string describe(const SeenCall &call) { return call.operation + " " + call.argument + " (" + call.path + ")"; }

// While the plain reader opens the part.met and the part file, the private
// state holds its state from the moment it is made: the host finds it there
// at every call of those opens. Only the gap lines come while neither is
// open, and the gap-mode question with the gap-access state in place.
TEST_F(HostStreams, EveryHostCallOfTheOpenSeesThePlainReaderState)
{
    Download download = make_download(dir, "movie.part", 1000, {{100, 50}});
    const std::string listed = dir.write("piece2", pattern(1000, 1100));
    std::vector<SeenCall> calls;
    host.install_hooks(recording(&calls));
    zeb::Stream stream(host, "file", download.met_path, {{"file-cat", listed + "," + dir.file("nowhere")}});
    ASSERT_EQ(stream.open(), 0);
    const auto *opened = static_cast<const karvel::gap_state *>(stream.access()->private_state);
    int met_calls = 0, part_calls = 0;
    for (const SeenCall &call : calls) {
        SCOPED_TRACE(describe(call));
        if (call.argument.starts_with("Added gap")) {
            EXPECT_EQ(call.private_state, nullptr);
        } else if (call.operation == "host_config_get_int") {
            EXPECT_EQ(call.private_state, opened);
        } else if (call.path == download.part_path) {
            EXPECT_EQ(call.private_state, opened->plain_state);
            ++part_calls;
        } else {
            EXPECT_EQ(call.path, download.met_path);
            EXPECT_NE(call.private_state, nullptr);
            ++met_calls;
        }
    }
    // Each open: its debug line, both variables made, the list read, two
    // listed files announced and one that cannot be queried.
    EXPECT_EQ(met_calls, 7);
    EXPECT_EQ(part_calls, 7);
}

// Every failure of the plain reader's open after its state is made is
// reported with the state in place, and leaves none behind.
TEST_F(HostStreams, FailuresOfThePlainOpenAreReportedWithItsStateInPlace)
{
    OsGuard os;
    int refused_opens = 0;
    struct Case {
        const char *what;
        std::function<std::string(const Download &)> arrange; // the message it causes
    };
    const std::vector<Case> cases{
        {"a part.met that is a directory",
         [&](const Download &d) {
             std::filesystem::remove(d.met_path);
             std::filesystem::create_directory(d.met_path);
             return "unknown file type for `" + d.met_path + "'";
         }},
        {"a part file that cannot be opened",
         [&](const Download &d) {
             os.open = [&refused_opens, part = d.part_path](const char *path, int flags) {
                 if (path == part) {
                     ++refused_opens;
                     errno = EACCES;
                     return -1;
                 }
                 return karvel::os_defaults._open(path, flags);
             };
             return "cannot open file " + d.part_path + " (Permission denied)";
         }},
        {"an empty part file",
         [&](const Download &d) {
             std::filesystem::resize_file(d.part_path, 0);
             return "file " + d.part_path + " is empty, aborting";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir own;
        Download download = make_download(own, "movie.part", 1000, {{100, 50}});
        os.open = nullptr;
        os.trace.clear();
        refused_opens = 0;
        const std::string message = c.arrange(download);
        std::vector<SeenCall> calls;
        host.install_hooks(recording(&calls));
        zeb::Stream stream(host, "file", download.met_path);
        EXPECT_EQ(stream.open(), -666);
        const auto failure = std::find_if(calls.begin(), calls.end(), [&](const SeenCall &call) {
            return call.operation == "host_log_error" && call.argument == message;
        });
        ASSERT_NE(failure, calls.end());
        EXPECT_NE(failure->private_state, nullptr);
        EXPECT_EQ(stream.access()->private_state, nullptr);
        EXPECT_EQ(os.count("open") - refused_opens, os.count("close")) << "a descriptor left open";
        host.install_hooks({});
    }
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
                    if (stream.seek(offset) != 0 || stream.position() != model.seek(offset))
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
