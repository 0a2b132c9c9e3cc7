// karvel shell: opens the stream and takes one command a line on standard
// input (read, seek, control, state, close), answering one line each; the
// module's messages come as "log LEVEL MESSAGE" lines among the answers.
#include "commands.h"
#include "session.h"

#include <algorithm>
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

constexpr int64_t shell_read_limit = 64 * 1024 * 1024;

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

} // namespace

int command_shell(const Arguments &args)
{
    ParsedArgs parsed;
    Session session;
    if (const std::optional<int> done = start_command(shell_spec, args, &parsed, &session))
        return *done;
    session.host.set_log_sink([](zeb::LogLevel level, const std::string &text) {
        std::cout << "log " << zeb::level_name(level) << " " << text << "\n" << std::flush;
    });

    int32_t open_status = 0;
    std::unique_ptr<zeb::Stream> stream = session.open(parsed.operands[0], &open_status);
    std::cout << "open " << open_status << "\n" << std::flush;
    if (open_status != 0)
        return exit_open_failed;

    std::vector<uint8_t> buffer;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string command, argument, extra;
        words >> command >> argument >> extra;
        int64_t value = 0;
        const bool has_value = zeb::parse_decimal(argument, &value);
        if (command.empty())
            continue;
        if (!extra.empty()) {
            std::cout << "error too many words: " << line << "\n" << std::flush;
        } else if (command == "read" && has_value) {
            if (value > shell_read_limit) {
                std::cout << "error read takes at most " << shell_read_limit << " bytes\n" << std::flush;
                continue;
            }
            const int32_t length = static_cast<int32_t>(std::max<int64_t>(value, INT32_MIN));
            buffer.assign(static_cast<size_t>(std::max<int32_t>(length, 0)), 0);
            const int32_t got = stream->read(buffer.data(), length);
            std::cout << "read " << got;
            if (got > 0)
                std::cout << " " << hex(buffer.data(), static_cast<size_t>(got));
            std::cout << "\n" << std::flush;
        } else if (command == "seek" && has_value) {
            const int32_t result = stream->seek(value); // its log lines come first
            std::cout << "seek " << result << "\n" << std::flush;
        } else if (command == "control" && has_value && value >= INT32_MIN && value <= INT32_MAX) {
            const int32_t code = static_cast<int32_t>(value);
            int32_t flag = 0;
            int64_t delay = 0;
            int32_t result = code == ZEB_QUERY_CACHING_DELAY ? stream->control(code, &delay) : stream->control(code, &flag);
            std::cout << "control " << result;
            if (result == 0 && code >= 0 && code <= 4)
                std::cout << " " << flag;
            else if (result == 0 && code == ZEB_QUERY_CACHING_DELAY)
                std::cout << " " << delay;
            std::cout << "\n" << std::flush;
        } else if (command == "state" && argument.empty()) {
            std::cout << "state size=" << stream->size() << " pos=" << stream->position()
                      << " eof=" << (stream->eof() ? 1 : 0) << " update=" << stream->update() << "\n"
                      << std::flush;
        } else if (command == "close" && argument.empty()) {
            stream->close();
            std::cout << "close\n" << std::flush;
            return exit_ok;
        } else if (command == "read" || command == "seek" || command == "control") {
            std::cout << "error " << command << " takes a number\n" << std::flush;
        } else {
            std::cout << "error unknown command: " << line << "\n" << std::flush;
        }
    }
    stream->close();
    std::cout << "close\n" << std::flush;
    return exit_ok;
}

} // namespace karvel_cli
