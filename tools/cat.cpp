// karvel cat: the download's stream, as the gap mode shows it, written to
// standard output or a file; with --follow it waits for the download to
// grow and goes on.
#include "commands.h"
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace karvel_cli {

namespace {

constexpr int32_t cat_chunk = 256 * 1024; // bytes per read

const CommandSpec cat_spec = {
    .name = "cat",
    .words = "[OPTIONS] PATH",
    .description = "Writes the download's stream, as the gap mode shows it, to standard output.\n"
                   "Exit status: 0 at the end of the stream, 1 when the download cannot be\n"
                   "opened, 2 for wrong options, 3 when reading fails.\n",
    .flags =
        {
            {"--output", "-o", Value::text, "FILE", "write to FILE instead"},
            {"--offset", nullptr, Value::count, "N", "start at offset N of the stream"},
            {"--length", nullptr, Value::count, "N", "stop after N bytes"},
            {"--follow", "-f", Value::none, nullptr, "at the end, wait for the download to grow and go on"},
            {"--idle", nullptr, Value::count, "S", "with --follow, stop after S seconds without new bytes"},
        },
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
    .check = [](const ParsedArgs &parsed) -> std::string {
        return parsed.has("--idle") && !parsed.has("--follow") ? "--idle goes with --follow" : "";
    },
};

} // namespace

int command_cat(const Arguments &args)
{
    ParsedArgs parsed;
    Session session;
    if (const std::optional<int> done = start_command(cat_spec, args, &parsed, &session))
        return *done;
    const std::string output = parsed.text("--output").value_or("");
    const int64_t offset = parsed.count("--offset").value_or(-1);
    const int64_t length = parsed.count("--length").value_or(-1);
    const int64_t idle = parsed.count("--idle").value_or(-1);
    const bool follow = parsed.has("--follow");
    session.host.set_log_sink(stderr_log(parsed.common.verbose));

    const std::string &path = parsed.operands[0];
    int32_t open_status = 0;
    std::unique_ptr<zeb::Stream> stream = session.open(path, &open_status);
    if (open_status != 0) {
        complain("cannot open " + path + " (status " + std::to_string(open_status) + ")");
        return exit_open_failed;
    }

    std::FILE *out = stdout;
    if (!output.empty() && output != "-") {
        out = std::fopen(output.c_str(), "wb");
        if (out == nullptr) {
            complain("cannot write " + output + " (" + std::strerror(errno) + ")");
            return exit_usage;
        }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(out != stdout ? out : nullptr, std::fclose);

    if (offset > 0)
        stream->seek(offset);

    std::vector<uint8_t> buffer(static_cast<size_t>(cat_chunk));
    int64_t remaining = length;
    auto idle_since = std::chrono::steady_clock::now();
    while (remaining != 0) {
        const int32_t want = remaining > 0 ? static_cast<int32_t>(std::min<int64_t>(remaining, cat_chunk)) : cat_chunk;
        const int32_t got = stream->read(buffer.data(), want);
        if (got < 0) {
            complain("read failed at offset " + std::to_string(stream->position()));
            return exit_read_failed;
        }
        if (got == 0) {
            if (!follow)
                break;
            const auto now = std::chrono::steady_clock::now();
            if (idle >= 0 && now - idle_since >= std::chrono::seconds(idle))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        idle_since = std::chrono::steady_clock::now();
        if (!write_all(out, buffer.data(), static_cast<size_t>(got))) {
            if (errno == EPIPE)
                return exit_ok; // the reader has gone: nothing more to do
            complain(std::string("cannot write the stream (") + std::strerror(errno) + ")");
            return exit_read_failed;
        }
        if (remaining > 0)
            remaining -= got;
    }
    return exit_ok;
}

} // namespace karvel_cli
