// karvel shell: opens the stream and takes one command a line on standard
// input (read, seek, control, state, close), answering one line each; the
// module's messages come as "log LEVEL MESSAGE" lines among the answers.
#include "commands.h"
#include "live.h"
#include "os.h"
#include "common.h"
#include "text.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <iostream>
#include <sstream>

namespace karvel_cli {

namespace {

const CommandSpec shell_spec = {
    .name = "shell",
    .words = "[OPTIONS] PATH",
    .description = "Opens the download, then takes one command a line on standard input:\n"
                   "  read N       -> read R [HEX]   (the bytes delivered, in lowercase hex)\n"
                   "  seek O       -> seek STATUS\n"
                   "  control CODE -> control STATUS [ANSWER]   (answers for codes 0 to 5)\n"
                   "  state        -> state size=S pos=P eof=E update=U\n"
                   "  close        -> close, and the program ends\n"
                   "Every message of the module comes as: log LEVEL MESSAGE\n",
    .flags = {},
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
};

// 64 MiB, or 67,108,864 bytes. It bounds the buffer and fits in 32 bits, so the length can be cast
// for download.read without loss. The hex answer is twice as long as the bytes.
constexpr int64_t shell_read_limit = 64 * 1024 * 1024;

// Two digits a byte, the high half first: 0x4F becomes "4f".
std::string hex(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// The answers on standard output, one line each, flushed; the first write
// that fails ends the shell.
class Replies {
  public:
    // Once a write has failed, later lines are dropped, so error_ keeps the reason of the first
    // failure.
    void line(const std::string &text)
    {
        if (error_ != 0)
            return;
        const std::string with_end = text + "\n";
        // Zero in error_ means that nothing has failed, so a failure that left errno at 0 is
        // stored as EIO.
        if (!write_all(stdout, with_end.data(), with_end.size()))
            error_ = errno != 0 ? errno : EIO;
    }
    bool failed() const { return error_ != 0; }
    int status() const { return write_failed("the answers", error_); }

  private:
    int error_ = 0;
};

// The number of a command, or the error line that names its range.
std::optional<int64_t> number(const std::string &command, const std::string &argument, int64_t min, int64_t max,
                              std::string *error)
{
    // Both limits are allowed values. "read 67108865" is one past the top and gives "error read
    // takes a number from 0 to 67108864". *error is written only when nothing is returned.
    int64_t value = 0;
    if (dl::parse_decimal(argument, &value) && value >= min && value <= max)
        return value;
    *error = "error " + command + " takes a number from " + std::to_string(min) + " to " + std::to_string(max);
    return std::nullopt;
}

} // namespace

// The order of the locals matters, as they are destroyed in reverse: download goes before log, and
// log before replies, so a message that comes while the stream is torn down still has somewhere to
// go.
int command_shell(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    if (const std::optional<int> done = start_command(shell_spec, args, &parsed, &module))
        return *done;
    const std::string &path = parsed.operands[0];
    if (path == "-")
        return usage_error(shell_spec, "PATH cannot be - (standard input carries the commands)");

    Replies replies;
    // Messages take the same way out as the answers, so a line logged during a command stands
    // before that command's answer.
    MessageLog log([&replies](const zeb::LogEntry &entry) {
        replies.line("log " + std::string(zeb::level_name(entry.level)) + " " + entry.text);
    });
    const dl::OpenOptions options = open_options(parsed.common, log);
    dl::OpenedDownload opened = open_and_report(module, path, options, log);
    replies.line(opened ? "open 0" : "open " + std::to_string(ZEB_EGENERIC));
    // A failed write outranks the failed open, because the caller then did not get the answer line
    // either.
    if (!opened)
        return replies.failed() ? replies.status() : exit_open_failed;
    // Reads follow the download: a part.met written anew brings its gaps.
    dl::FollowedDownload download(module, path, options, std::move(opened));
    // Asks download for its stream at each use, so that no command relies on a reference taken
    // before a refresh.
    auto stream = [&download]() -> zeb::Stream & { return download.stream(); };

    std::unique_ptr<karvel_os::PageBuffer> buffer;
    std::string line;
    // The failure is tested first, so that no further command is read from the input once answers
    // cannot be delivered.
    while (!replies.failed() && std::getline(std::cin, line)) {
        // getline removes the line feed only; input with CRLF line ends leaves a carriage return,
        // which would otherwise show up in the error answers that repeat the line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string command, argument, extra;
        // Words that are absent stay empty. A blank line gets no answer at all, and a third word
        // is refused whatever the command: "read 10 20" leaves "20" in extra.
        words >> command >> argument >> extra;
        std::string error;
        if (command.empty())
            continue;
        if (!extra.empty()) {
            replies.line("error too many words: " + line);
        } else if (command == "read") {
            if (const std::optional<int64_t> length = number(command, argument, 0, shell_read_limit, &error)) {
                // The buffer is kept between reads and replaced only by a larger one. The floor of
                // 4096 gives even "read 0" a real buffer: a first read of 100 asks for 4096 bytes,
                // a later one of 5000 asks for 5000.
                if (!buffer || buffer->size() < static_cast<size_t>(*length))
                    buffer = std::make_unique<karvel_os::PageBuffer>(std::max<size_t>(static_cast<size_t>(*length), 4096));
                download.refresh(dl::Clock::duration::zero());
                const int32_t got = download.read(buffer->data(), static_cast<int32_t>(*length));
                // Zero and negative results are answered with the number alone, as there are no
                // bytes to show.
                replies.line("read " + std::to_string(got) +
                             (got > 0 ? " " + hex(buffer->data(), static_cast<size_t>(got)) : ""));
            } else {
                replies.line(error);
            }
        } else if (command == "seek") {
            if (const std::optional<int64_t> offset = number(command, argument, INT64_MIN, INT64_MAX, &error))
                replies.line("seek " + std::to_string(stream().seek(*offset))); // its log lines come first
            else
                replies.line(error);
        } else if (command == "control") {
            // The limits are those of int32_t, so the cast below keeps the value.
            if (const std::optional<int64_t> value = number(command, argument, INT32_MIN, INT32_MAX, &error)) {
                const int32_t code = static_cast<int32_t>(*value);
                int32_t flag = 0;
                int64_t delay = 0;
                // The caching delay is written through a 64-bit pointer and the other codes get a
                // 32-bit one, so the right variable has to be chosen before the call.
                const int32_t result =
                    code == ZEB_QUERY_CACHING_DELAY ? stream().control(code, &delay) : stream().control(code, &flag);
                std::string reply = "control " + std::to_string(result);
                // An answer is added only when the call succeeded and the code is one whose answer
                // is known; other codes get the result alone.
                if (result == 0 && code >= 0 && code <= 4)
                    reply += " " + std::to_string(flag);
                else if (result == 0 && code == ZEB_QUERY_CACHING_DELAY)
                    reply += " " + std::to_string(delay);
                replies.line(reply);
            } else {
                replies.line(error);
            }
        } else if (command == "state" && argument.empty()) {
            replies.line("state size=" + std::to_string(stream().size()) + " pos=" + std::to_string(stream().position()) +
                         " eof=" + std::to_string(stream().eof() ? 1 : 0) + " update=" + std::to_string(stream().update()));
        } else if (command == "close" && argument.empty()) {
            stream().close();
            replies.line("close");
            return replies.failed() ? replies.status() : exit_ok;
        } else {
            replies.line("error unknown command: " + line);
        }
    }
    if (replies.failed())
        return replies.status();
    // The end of the input counts as a close and is answered like one.
    stream().close();
    replies.line("close");
    return replies.failed() ? replies.status() : exit_ok;
}

} // namespace karvel_cli
