// karvel cat: the download's stream, as the gap mode shows it, written to
// standard output or a file; with --follow it waits for the download to
// grow and goes on. It never writes onto the download it reads, never
// leaves a half-written file in place of an older one, and stops when its
// reader has gone.
#include "commands.h"
#include "follow.h"
#include "os.h"
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace karvel_cli {

namespace {

constexpr int32_t cat_chunk = 256 * 1024;                  // bytes per read
constexpr auto follow_pause = std::chrono::milliseconds(100); // between two looks at a quiet download
// Longer than this is waiting for ever.
constexpr int64_t longest_idle = int64_t{100} * 365 * 24 * 3600;

const CommandSpec cat_spec = {
    .name = "cat",
    .words = "[OPTIONS] PATH",
    .description = "Writes the download's stream, as the gap mode shows it, to standard output.\n"
                   "Exit status: 0 at the end of the stream (or when the reader has gone), 1\n"
                   "when the download cannot be opened, 2 for wrong options, 3 when reading\n"
                   "or writing fails.\n",
    .flags =
        {
            {"--output", "-o", Value::text, "FILE", "write to FILE instead (through a new file beside it)"},
            {"--offset", nullptr, Value::count, "N", "start at offset N of the stream"},
            {"--length", nullptr, Value::count, "N", "stop after N bytes"},
            {"--follow", "-f", Value::none, nullptr,
             "at the end, wait for the download to grow and go on; an offset past\n"
             "the end waits until the stream reaches it"},
            {"--idle", nullptr, Value::count, "S", "with --follow, stop after S seconds without new bytes"},
            {"--progress", nullptr, Value::none, nullptr,
             "a line of progress on standard error (the default with -o when it is a terminal)"},
            {"--no-progress", nullptr, Value::none, nullptr, "no line of progress"},
        },
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
    .check = [](const ParsedArgs &parsed) -> std::string {
        if (parsed.has("--progress") && parsed.has("--no-progress"))
            return "--progress and --no-progress go not together";
        return parsed.has("--idle") && !parsed.has("--follow") ? "--idle goes with --follow" : "";
    },
};

// Every file the open of the stream read: the path given, the part.met and
// the part file, the listed files.
std::vector<std::string> inputs_of(const std::string &path, const dl::OpenedDownload &opened)
{
    std::vector<std::string> inputs{path, path + ".met", opened.met_path};
    if (opened.download)
        inputs.push_back(opened.download->part_path);
    inputs.insert(inputs.end(), opened.report.inputs.begin(), opened.report.inputs.end());
    return inputs;
}

// The input that output is, by device and inode (so links count too).
std::optional<std::string> same_as_an_input(const std::string &output, const std::vector<std::string> &inputs)
{
    for (const std::string &input : inputs) {
        std::error_code error;
        if (!input.empty() && std::filesystem::equivalent(output, input, error))
            return input;
    }
    return std::nullopt;
}

std::string amount(double bytes)
{
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// A line of progress on standard error, drawn again at most five times a
// second: the bytes written, their share of the stream, the rate and the
// time left. Nothing of it goes to standard output.
class Progress {
  public:
    Progress(bool shown, int64_t total) : shown_(shown), total_(total), start_(std::chrono::steady_clock::now()) {}
    ~Progress() { finish(); }

    void add(int64_t bytes)
    {
        done_ += bytes;
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now - drawn_ >= std::chrono::milliseconds(200)) {
            drawn_ = now;
            draw(now);
        }
    }

    void finish()
    {
        if (!shown_ || finished_)
            return;
        finished_ = true;
        draw(std::chrono::steady_clock::now());
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

  private:
    void draw(std::chrono::steady_clock::time_point now)
    {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
        std::string line = amount(static_cast<double>(done_));
        if (total_ > 0) {
            char share[64];
            std::snprintf(share, sizeof share, " of %s (%.1f%%)", amount(static_cast<double>(total_)).c_str(),
                          100.0 * static_cast<double>(std::min(done_, total_)) / static_cast<double>(total_));
            line += share;
        }
        line += ", " + amount(rate) + "/s";
        if (total_ > done_ && rate > 0) {
            const auto left = static_cast<int64_t>(static_cast<double>(total_ - done_) / rate);
            char time[32];
            std::snprintf(time, sizeof time, ", %lld:%02lld left", static_cast<long long>(left / 60),
                          static_cast<long long>(left % 60));
            line += time;
        }
        std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
        std::fflush(stderr);
    }

    const bool shown_;
    const int64_t total_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_{};
    int64_t done_ = 0;
    bool finished_ = false;
};

class Copy {
  public:
    Copy(dl::FollowedDownload &download, MessageLog &log, std::FILE *out, bool follow, Progress &progress)
        : download_(download), log_(log), out_(out), follow_(follow), progress_(progress)
    {
    }

    // Reads until the stream has reached offset, dropping the bytes: for an
    // offset past the end that --follow waits for. False when the wait ends.
    bool wait_for(int64_t offset, const std::chrono::steady_clock::duration &idle)
    {
        stream().seek(std::min(offset, stream().size()));
        auto quiet_since = std::chrono::steady_clock::now();
        while (stream().position() < offset) {
            download_.refresh();
            const int32_t want = static_cast<int32_t>(std::min<int64_t>(offset - stream().position(), cat_chunk));
            const int32_t got = stream().read(buffer_.data(), want);
            if (got < 0)
                return false;
            if (got > 0) {
                quiet_since = std::chrono::steady_clock::now();
                continue;
            }
            if (!pause(quiet_since, idle))
                return false;
        }
        return true;
    }

    // Copies up to length bytes (all, when negative). The exit status.
    int run(int64_t length, const std::chrono::steady_clock::duration &idle)
    {
        int64_t remaining = length;
        auto quiet_since = std::chrono::steady_clock::now();
        while (remaining != 0) {
            const int32_t want =
                remaining > 0 ? static_cast<int32_t>(std::min<int64_t>(remaining, cat_chunk)) : cat_chunk;
            const int errors_before = log_.errors();
            if (follow_ && download_.refresh())
                error_pending_ = false;
            const int32_t got = download_.read(buffer_.data(), want);
            if (got < 0) {
                complain("read failed at offset " + std::to_string(stream().position()));
                return exit_read_failed;
            }
            if (got == 0) {
                // The module could not read on (a listed file it cannot open):
                // the stream ends short of its end.
                error_pending_ = error_pending_ || log_.errors() != errors_before;
                if (!follow_)
                    break;
                if (!pause(quiet_since, idle))
                    break;
                continue;
            }
            error_pending_ = false;
            quiet_since = std::chrono::steady_clock::now();
            if (!write_all(out_, buffer_.data(), static_cast<size_t>(got)))
                return write_failed("the stream", errno);
            progress_.add(got);
            if (remaining > 0)
                remaining -= got;
        }
        if (reader_gone_)
            return exit_ok;
        return error_pending_ ? exit_read_failed : exit_ok;
    }

  private:
    // A pause while the download is quiet; false when the wait ends: the
    // idle time has passed, or the reader of the output has gone.
    bool pause(std::chrono::steady_clock::time_point quiet_since, const std::chrono::steady_clock::duration &idle)
    {
        if (std::chrono::steady_clock::now() - quiet_since >= idle)
            return false;
        if (karvel_os::reader_gone(out_)) {
            reader_gone_ = true;
            return false;
        }
        std::this_thread::sleep_for(follow_pause);
        return true;
    }

    zeb::Stream &stream() { return download_.stream(); }

    dl::FollowedDownload &download_;
    MessageLog &log_;
    std::FILE *out_;
    const bool follow_;
    Progress &progress_;
    karvel_os::PageBuffer buffer_{static_cast<size_t>(cat_chunk)};
    bool error_pending_ = false;
    bool reader_gone_ = false;
};

} // namespace

int command_cat(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    if (const std::optional<int> done = start_command(cat_spec, args, &parsed, &module))
        return *done;
    const std::string output = parsed.text("--output").value_or("-");
    const int64_t offset = parsed.count("--offset").value_or(0);
    const int64_t length = parsed.count("--length").value_or(-1);
    const bool follow = parsed.has("--follow");
    const int64_t idle_seconds = parsed.count("--idle").value_or(longest_idle);
    const auto idle = std::chrono::steady_clock::duration(std::chrono::seconds(std::min(idle_seconds, longest_idle)));

    MessageLog log(parsed.common.verbose);
    const std::string &path = parsed.operands[0];
    const dl::OpenOptions options = open_options(parsed.common, log);
    dl::OpenedDownload opened = open_and_report(module, path, options, log);
    if (!opened)
        return exit_open_failed;
    if (opened.filler && parsed.common.verbose)
        complain("gap mode auto: " + opened.filler->fill().describe());
    const std::vector<std::string> inputs = inputs_of(path, opened);
    dl::FollowedDownload download(module, path, options, std::move(opened));
    zeb::Stream &stream = download.stream();

    std::unique_ptr<karvel_os::ReplacingOutput> file;
    std::FILE *out = stdout;
    if (output != "-") {
        if (const std::optional<std::string> input = same_as_an_input(output, inputs)) {
            complain("will not write " + output + ": it is " + *input + ", which the stream reads");
            return exit_usage;
        }
        file = std::make_unique<karvel_os::ReplacingOutput>(output);
        if (file->get() == nullptr) {
            complain("cannot write " + output + " (" + file->error() + ")");
            return exit_usage;
        }
        out = file->get();
    }

    const bool shown = parsed.has("--progress") ||
                       (!parsed.has("--no-progress") && file && karvel_os::is_terminal(stderr));
    const int64_t left = std::max<int64_t>(0, stream.size() - offset);
    Progress progress(shown, length >= 0 ? std::min(length, left) : left);
    Copy copy(download, log, out, follow, progress);
    if (offset > stream.size() && follow) {
        if (!copy.wait_for(offset, idle))
            return exit_ok;
    } else if (offset > 0) {
        stream.seek(offset);
    }
    const int status = copy.run(length, idle);
    progress.finish();
    if (file && status == exit_ok && !file->commit()) {
        complain("cannot write " + output + " (" + file->error() + ")");
        return exit_read_failed;
    }
    return status;
}

} // namespace karvel_cli
