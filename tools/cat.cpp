// karvel cat: the download's stream, as the gap mode shows it, written to
// standard output or a file; with --follow it waits for the download to
// grow and goes on. It never writes onto the download it reads, never
// leaves a half-written file in place of an older one, and stops when its
// reader has gone.
#include "commands.h"
#include "live.h"
#include "map.h"
#include "os.h"
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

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
            wait_flag,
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
        if (parsed.has("--wait") && !parsed.has("--follow"))
            return "--wait goes with --follow";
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
        if (shown_ && (!drawn_ || now - *drawn_ >= std::chrono::milliseconds(200))) {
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
        std::string line = dl::human_size(static_cast<uint64_t>(done_));
        if (total_ > 0) {
            char share[64];
            std::snprintf(share, sizeof share, " of %s (%.1f%%)", dl::human_size(static_cast<uint64_t>(total_)).c_str(),
                          100.0 * static_cast<double>(std::min(done_, total_)) / static_cast<double>(total_));
            line += share;
        }
        line += ", " + dl::human_size(static_cast<uint64_t>(rate)) + "/s";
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
    std::optional<std::chrono::steady_clock::time_point> drawn_; // none before the first line
    int64_t done_ = 0;
    bool finished_ = false;
};

// Where the bytes come from: a snapshot of the download as the module opens
// it, or (with --follow) its live stream.
struct Source {
    std::function<int32_t(uint8_t *, int32_t)> read;
    std::function<int64_t()> position;
    std::function<dl::LiveEnd()> end; // null for a snapshot
    // At the end of what is there: until the download changes, or a while.
    std::function<void()> wait_for_change;
};

class Copy {
  public:
    Copy(Source source, MessageLog &log, std::FILE *out, Progress &progress)
        : source_(std::move(source)), log_(log), out_(out), progress_(progress)
    {
    }

    // True while a quiet follow goes on: the idle time has not passed and
    // the reader of the output is there.
    bool going_on(std::chrono::steady_clock::duration idle)
    {
        if (std::chrono::steady_clock::now() - quiet_since_ >= idle) {
            idle_ = true;
            return false;
        }
        if (karvel_os::reader_gone(out_)) {
            reader_gone_ = true;
            return false;
        }
        return true;
    }

    // Copies up to length bytes (all, when negative). The exit status.
    int run(int64_t length, std::optional<std::chrono::steady_clock::duration> idle)
    {
        const bool follow = source_.end != nullptr;
        int64_t remaining = length;
        quiet_since_ = std::chrono::steady_clock::now();
        while (remaining != 0) {
            const int32_t want =
                remaining > 0 ? static_cast<int32_t>(std::min<int64_t>(remaining, cat_chunk)) : cat_chunk;
            const int errors_before = log_.errors();
            const int32_t got = source_.read(buffer_.data(), want);
            if (got < 0) {
                complain("read failed at offset " + std::to_string(source_.position()));
                return exit_read_failed;
            }
            if (got == 0) {
                // The module could not read on (a listed file it cannot open):
                // the stream ends short of its end.
                error_pending_ = error_pending_ || log_.errors() != errors_before;
                if (!follow)
                    break;
                if (source_.end() == dl::LiveEnd::complete)
                    return exit_ok;
                if (source_.end() == dl::LiveEnd::removed) {
                    complain("the download was removed before it was complete: the stream ends at offset " +
                             std::to_string(source_.position()));
                    return exit_read_failed;
                }
                if (!going_on(*idle))
                    break;
                source_.wait_for_change();
                continue;
            }
            error_pending_ = false;
            quiet_since_ = std::chrono::steady_clock::now();
            if (!write_all(out_, buffer_.data(), static_cast<size_t>(got)))
                return write_failed("the stream", errno);
            progress_.add(got);
            if (remaining > 0)
                remaining -= got;
        }
        if (reader_gone_)
            return exit_ok;
        if (error_pending_)
            return exit_read_failed; // the module said why
        if (idle_)
            complain("nothing new for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*idle).count()) +
                     " s (--idle): stopped at offset " + std::to_string(source_.position()));
        return exit_ok;
    }

  private:
    Source source_;
    MessageLog &log_;
    std::FILE *out_;
    Progress &progress_;
    karvel_os::PageBuffer buffer_{static_cast<size_t>(cat_chunk)};
    std::chrono::steady_clock::time_point quiet_since_;
    bool error_pending_ = false;
    bool reader_gone_ = false;
    bool idle_ = false;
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
    std::unique_ptr<dl::LiveStream> live;
    dl::OpenedDownload opened;
    if (follow) {
        dl::LiveOptions live_options;
        live_options.wait = std::chrono::seconds(parsed.count("--wait").value_or(default_wait_seconds));
        live_options.on_note = [&path](const std::string &note) { complain(printable(path) + ": " + printable(note)); };
        // A pipe's reader has no time limit of its own: what is left out,
        // passed over or filled is said, with its place.
        live_options.on_wait = [&path, &live](const dl::WaitEvent &event) {
            if (!event.begins && !event.came && !event.stopped && live)
                complain(printable(path) + ": " + wait_words(event, live->mode()));
        };
        std::vector<zeb::LogEntry> lines;
        dl::Result<std::unique_ptr<dl::LiveStream>> followed =
            dl::LiveStream::open(module, path, options, live_options, &lines);
        if (!followed) {
            for (const zeb::LogEntry &entry : lines)
                log.print(entry);
            log.finish();
            complain(followed.reason());
            return exit_open_failed;
        }
        live = std::move(*followed);
    } else {
        opened = open_and_report(module, path, options, log);
        if (!opened)
            return exit_open_failed;
    }
    const dl::OpenedDownload &first = live ? live->opened() : opened;
    if (first && first.filler && parsed.common.verbose)
        complain("gap mode auto: " + first.filler->fill().describe());
    const std::vector<std::string> inputs = first ? inputs_of(path, first) : std::vector<std::string>{path};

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
    const int64_t size = live ? live->size() : opened.stream->size();
    const int64_t left = std::max<int64_t>(0, size - offset);
    Progress progress(shown, length >= 0 ? std::min(length, left) : left);
    Source source;
    if (live) {
        source.read = [&live](uint8_t *bytes, int32_t count) { return live->read(bytes, count); };
        source.position = [&live] { return live->position(); };
        source.end = [&live] { return live->end(); };
        source.wait_for_change = [&live] { live->wait_for_change(follow_pause); };
    } else {
        source.read = [&opened](uint8_t *bytes, int32_t count) { return opened.read(bytes, count); };
        source.position = [&opened] { return opened.stream->position(); };
    }
    Copy copy(std::move(source), log, out, progress);
    if (live) {
        // A wait at missing data ends when the follow is to end: the idle
        // time passed or the reader of the output gone, which can only be asked.
        dl::ReaderStop stop;
        stop.ask = [&copy, idle] { return !copy.going_on(idle); };
        live->set_stop(stop);
        if (!live->seek(offset)) {
            complain("the stream cannot go to offset " + std::to_string(offset));
            return exit_read_failed;
        }
    } else if (offset > 0 && opened.stream->seek(offset) != 0) {
        complain("the stream cannot go to offset " + std::to_string(offset));
        return exit_read_failed;
    }
    const int status = copy.run(length, live ? std::optional(idle) : std::nullopt);
    progress.finish();
    if (file && status == exit_ok && !file->commit()) {
        complain("cannot write " + output + " (" + file->error() + ")");
        return exit_read_failed;
    }
    return status;
}

} // namespace karvel_cli
