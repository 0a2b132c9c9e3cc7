// The commands that open a download through the loaded module: cat, info,
// shell, and module, which shows the registration itself.
#include "cli.h"

#include "access.h"
#include "met.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#else
#include <io.h>
// The Windows C runtime spells both names with a leading underscore; with these the code below
// calls the same names on every platform.
#define isatty _isatty
#define fileno _fileno
#endif

namespace karvel_cli {

namespace {

// As the upper limit of every want in command_cat it also keeps the count within the int32_t that
// read takes.
constexpr int32_t cat_chunk = 256 * 1024; // bytes per read

// What parse() collects. Every word that is no option lands in paths, however many there are;
// one_path() judges their number afterwards, so that --help works without a PATH.
struct Parsed {
    CommonOptions common;
    std::vector<std::string> paths;
    bool help = false;
};

using SpecificOption = std::function<bool(const std::vector<std::string> &, size_t &, std::string *)>;

// Common options, the command's own, --help, and the path. False (with a
// message printed) when the words are off.
bool parse(const std::vector<std::string> &args, Parsed &parsed, const SpecificOption &specific)
{
    // The index goes by reference to the option handlers: one that takes its value from the next
    // word moves i onto that word, and ++i then steps past it.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        std::string error;
        // Help does not end the parse. The words after it are still checked, so "--help --bogus"
        // is a usage error, and common options that follow it are still collected.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        bool taken = take_common_option(args, i, parsed.common, &error);
        if (!taken && specific)
            taken = specific(args, i, &error);
        // This has to come before the test of taken: a handler that knows the flag but not its
        // value returns true and reports the trouble through error alone.
        if (!error.empty()) {
            complain(error);
            return false;
        }
        if (taken)
            continue;
        // A lone "-" has size 1 and so counts as a path. There is no "--" to end the options, so a
        // file name that starts with a dash has to be written as "./-name".
        if (arg.size() > 1 && arg[0] == '-') {
            complain("unknown option " + arg);
            return false;
        }
        parsed.paths.push_back(arg);
    }
    return true;
}

// Finds the value of the option at args[i] in either form. "--offset=5" gives "5" and leaves i
// alone; "--offset 5" moves i onto the "5". The cut is at the first '=', so "--output=a=b" gives
// "a=b". In the second form the next word is taken whatever it looks like, which is what lets "-o
// -" work.
bool value_of(const std::vector<std::string> &args, size_t &i, std::string *value, std::string *error)
{
    const size_t equals = args[i].find('=');
    if (equals != std::string::npos) {
        *value = args[i].substr(equals + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        *error = args[i] + " needs a value";
        return false;
    }
    *value = args[++i];
    return true;
}

// On failure *value keeps what it held, so the caller's -1 for "not given" survives. Zero is
// accepted and differs from not given: --length 0 copies nothing, while no --length copies all.
bool parse_count(const std::string &flag, const std::string &text, int64_t *value, std::string *error)
{
    int64_t parsed = 0;
    if (!zeb::parse_decimal(text, &parsed) || parsed < 0) {
        *error = flag + " takes a whole number from 0 up, not \"" + text + "\"";
        return false;
    }
    *value = parsed;
    return true;
}

// Without an '=' find gives npos and substr returns the whole word, so "--offset=5" and "--offset"
// both come out as "--offset".
std::string flag_of(const std::string &arg) { return arg.substr(0, arg.find('=')); }

// Errors and warnings on standard error; debug lines with -v.
void print_log_to_stderr(zeb::Host &host, bool verbose)
{
    // The sink stays in the host after this function has returned, so verbose is captured by
    // value; a reference would dangle.
    host.log_sink = [verbose](zeb::LogLevel level, const std::string &text) {
        if (level == zeb::LogLevel::debug && !verbose)
            return;
        std::cerr << "karvel: " << zeb::level_name(level) << ": " << text << std::endl;
    };
}

bool one_path(const Parsed &parsed, const char *command)
{
    if (parsed.paths.size() == 1)
        return true;
    complain(std::string(parsed.paths.empty() ? "no PATH given" : "more than one PATH given") + " (karvel " + command +
             " --help)");
    return false;
}

void print_help(const char *text, const CommonOptions &common)
{
    std::cout << text << "\nOptions of every command that opens a download:\n"
              << common_options_help << "\n"
              << module_options_help(common);
}

// The arguments of a command that streams one PATH. An exit status when the
// command is done with them: its help shown, or a usage error.
std::optional<int> read_arguments(const std::vector<std::string> &args, Parsed &parsed, const SpecificOption &specific,
                                  const char *command, const char *help)
{
    // The order matters: wrong words win over --help, and --help wins over a missing PATH. An
    // empty result tells the caller to go on.
    if (!parse(args, parsed, specific))
        return exit_usage;
    if (parsed.help) {
        print_help(help, parsed.common);
        return exit_ok;
    }
    if (!one_path(parsed, command))
        return exit_usage;
    return std::nullopt;
}

// The stream comes back even when the open failed, so callers must look at *status before they use
// it. They declare the Session first, which means the stream is destroyed before the host it was
// made with.
std::unique_ptr<zeb::Stream> open_stream(Session &session, const std::string &path, int32_t *status)
{
    auto stream = std::make_unique<zeb::Stream>(session.host, session.access_name, path);
    *status = stream->open();
    return stream;
}

} // namespace

int command_cat(const std::vector<std::string> &args)
{
    Parsed parsed;
    std::string output;
    // In these three, -1 stands for not given: no seek, no limit on the length, and no limit on a
    // quiet follow. parse_count() refuses negative numbers, so the user cannot enter it.
    int64_t offset = -1;
    int64_t length = -1;
    int64_t idle = -1;
    bool follow = false;
    // Handles the words only cat knows. False hands the word back to parse(), which then takes it
    // for a path or an unknown option; true means it was used up, with or without an error.
    const auto specific = [&](const std::vector<std::string> &a, size_t &i, std::string *error) {
        const std::string flag = flag_of(a[i]);
        std::string value;
        if (flag == "--follow" || flag == "-f") {
            follow = true;
            return true;
        }
        if (flag != "-o" && flag != "--output" && flag != "--offset" && flag != "--length" && flag != "--idle")
            return false;
        if (!value_of(a, i, &value, error))
            return true;
        if (flag == "-o" || flag == "--output")
            output = value;
        else
            parse_count(flag, value, flag == "--offset" ? &offset : flag == "--length" ? &length : &idle, error);
        return true;
    };
    const char *const help =
        "usage: karvel cat [OPTIONS] PATH\n"
        "\n"
        "Writes the download's stream, as the gap mode shows it, to standard output.\n"
        "  -o FILE       write to FILE instead\n"
        "  --offset N    start at offset N of the stream\n"
        "  --length N    stop after N bytes\n"
        "  --follow      at the end, wait for the download to grow and go on\n"
        "  --idle S      with --follow, stop after S seconds without new bytes\n"
        "Exit status: 0 at the end of the stream, 1 when the download cannot be\n"
        "opened, 2 for wrong options, 3 when reading fails.\n";
    if (const std::optional<int> done = read_arguments(args, parsed, specific, "cat", help))
        return *done;
    // Checked after the whole line is parsed, so the two options may come in either order. The
    // test is for 0 and up, as --idle 0 is a given value too.
    if (idle >= 0 && !follow) {
        complain("--idle goes with --follow");
        return exit_usage;
    }

    Session session;
    int status = 0;
    if (!session.start(parsed.common, &status))
        return status;
    print_log_to_stderr(session.host, parsed.common.verbose);

    const std::string &path = parsed.paths[0];
    int32_t open_status = 0;
    std::unique_ptr<zeb::Stream> stream = open_stream(session, path, &open_status);
    if (open_status != 0) {
        complain("cannot open " + path + " (status " + std::to_string(open_status) + ")");
        return exit_open_failed;
    }

    std::FILE *out = stdout;
    if (!output.empty() && output != "-") {
        // Mode "wb" empties an existing file, so this waits until the download is open: a wrong
        // PATH leaves the older output as it was.
        out = std::fopen(output.c_str(), "wb");
        if (out == nullptr) {
            complain("cannot write " + output + " (" + std::strerror(errno) + ")");
            return exit_usage;
        }
    }
    // Closes the output on every return below. For standard output it holds null, and unique_ptr
    // does not call its deleter on null, so stdout stays open.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(out != stdout ? out : nullptr, std::fclose);

    if (offset > 0)
        stream->seek(offset);

    std::vector<uint8_t> buffer(static_cast<size_t>(cat_chunk));
    int64_t remaining = length;
    // Starts before the first read, so a follow that begins at the end of the stream counts its
    // quiet time from here.
    auto idle_since = std::chrono::steady_clock::now();
    // Only a positive remaining is ever reduced, so -1 never reaches 0 and the copy has no limit.
    // With --length 300000 and full reads, the first pass takes 262144 bytes, the second the 37856
    // left, and the loop ends.
    while (remaining != 0) {
        const int32_t want = remaining > 0 ? static_cast<int32_t>(std::min<int64_t>(remaining, cat_chunk)) : cat_chunk;
        const int32_t got = stream->read(buffer.data(), want);
        if (got < 0) {
            complain("read failed at offset " + std::to_string(stream->position()));
            return exit_read_failed;
        }
        if (got == 0) {
            // A read of 0 bytes is the end only without --follow. With it, the loop pauses and
            // asks the same stream again.
            if (!follow)
                break;
            const auto now = std::chrono::steady_clock::now();
            // Tested before the pause, so --idle 0 stops at the first empty read. Otherwise the
            // stop can come about one pause of 100 ms late, since the time is looked at once a
            // round.
            if (idle >= 0 && now - idle_since >= std::chrono::seconds(idle))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Each delivery of bytes starts the quiet time anew, so --idle measures the gap since the
        // last bytes and not the length of the whole run.
        idle_since = std::chrono::steady_clock::now();
        if (!write_all(out, buffer.data(), static_cast<size_t>(got))) {
            // The reason sits in errno, so no call that could change it may come between
            // write_all() and this test. A closed pipe, as with a reader that stops early, ends
            // the command as a success; other reasons give the read-failed status.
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

namespace {

// A copy in plain containers of what read_met() finds, so that it outlives the reader's own
// contents.
struct MetSummary {
    std::string part_path;
    // The end is exclusive: command_info() prints end - start as the size, so 500-1000 is 500
    // bytes.
    std::vector<std::pair<uint32_t, uint32_t>> gaps; // start, end
};

// The gap table as the module's own reader makes it, by the same two paths.
bool read_met(zeb::Host &host, const std::string &path, MetSummary *summary)
{
    p_symbols = host.symbols();
    // The path may name the part.met itself or the part file beside it: "001.part.met" is read at
    // the first try, "001.part" at the second, with ".met" added. The first candidate that reads
    // wins, and contents is made anew for each, so nothing of a failed try is carried over.
    for (const std::string &candidate : {path, path + ".met"}) {
        zeb_access_t *access = host.make_access("file", candidate);
        karvel::met_contents contents;
        const int32_t status = karvel::met_ReadPartMet(access, &contents);
        // Given back before the status is looked at, so a failed read releases its access as well.
        host.discard_access(access);
        if (status != 0)
            continue;
        karvel::met_NormalizeGaps(contents.gaps.get());
        summary->part_path = contents.part_path.get();
        for (uint32_t i = 0; i < contents.gaps->count; ++i)
            summary->gaps.emplace_back(contents.gaps->starts[i], contents.gaps->ends[i]);
        return true;
    }
    return false;
}

// Asks the terminal first, then COLUMNS, then settles for 80. A terminal may report 0 columns when
// it does not know its width, and atoi gives 0 for text that is no number; both fall through to
// the next source.
int terminal_width()
{
#ifndef _WIN32
    struct winsize size{};
    if (isatty(fileno(stdout)) && ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    if (const char *columns = std::getenv("COLUMNS")) {
        int value = std::atoi(columns);
        if (value > 0)
            return value;
    }
    return 80;
}

// One character a cell of the download: present, missing or partly missing.
std::string picture(const MetSummary &met, int64_t physical_size, int64_t total, int width, bool colour)
{
    std::string line = "[";
    if (total <= 0)
        return line + "]";
    // Cell n covers the bytes from total*n/width up to total*(n+1)/width. With 1000 bytes and 80
    // cells the first is 0-12 and the second 12-25: neighbours share their border, so rounding
    // loses no byte.
    for (int cell = 0; cell < width; ++cell) {
        const int64_t begin = total * cell / width;
        // With fewer bytes than cells a cell would come out empty; it gets one byte instead. For 5
        // bytes in 10 cells, cells 0 and 1 both show byte 0.
        const int64_t end = std::max(begin + 1, total * (cell + 1) / width);
        // What lies past the physical end is missing whether or not a gap says so. For a cell
        // 100-200 and a physical size of 150 that is 50 bytes.
        int64_t missing = std::max<int64_t>(0, end - std::max(begin, physical_size));
        // The shares are simply added up, so the gaps must not overlap: bytes in two of them would
        // count twice.
        for (const auto &[gap_start, gap_end] : met.gaps) {
            const int64_t from = std::max<int64_t>(begin, gap_start);
            // The gap is cut at the physical end, as the bytes beyond it are counted already. In
            // the cell 100-200 with physical size 150, a gap 120-180 adds only 120-150, so 30
            // bytes, and missing becomes 80.
            const int64_t to = std::min<int64_t>({end, int64_t{gap_end}, std::max(begin, physical_size)});
            if (to > from)
                missing += to - from;
        }
        // A single missing byte is enough to lose the '#', and a single present one to avoid the
        // '.'. The 80 of 100 above give ':'.
        const char symbol = missing == 0 ? '#' : missing >= end - begin ? '.' : ':';
        if (colour)
            line += symbol == '#' ? "\x1b[32m#" : symbol == '.' ? "\x1b[31m." : "\x1b[33m:";
        else
            line += symbol;
    }
    // The cells only switch from colour to colour, so one reset at the end is needed; without it
    // the bracket and the terminal's later text would keep the last colour.
    if (colour)
        line += "\x1b[0m";
    return line + "]";
}

} // namespace

int command_info(const std::vector<std::string> &args)
{
    Parsed parsed;
    const char *const help =
        "usage: karvel info [OPTIONS] PATH\n"
        "\n"
        "Shows the download: its part file, physical size, gap table, the stream's\n"
        "size in each gap mode, the share present, and a picture of it.\n";
    if (const std::optional<int> done = read_arguments(args, parsed, nullptr, "info", help))
        return *done;
    Session session;
    int status = 0;
    if (!session.start(parsed.common, &status))
        return status;
    print_log_to_stderr(session.host, parsed.common.verbose);

    const std::string &path = parsed.paths[0];
    // Sizes as the module streams them in each mode.
    int64_t sizes[3] = {0, 0, 0};
    // The index is the value of gap-mode: 0 remove, 1 skip, 2 zero, the order in which the sizes
    // are printed below. It is set before each open, over any gap mode from the command line, and
    // each stream is gone before the next one opens.
    for (int mode = 0; mode < 3; ++mode) {
        session.host.set_option_unchecked("gap-mode", std::to_string(mode));
        int32_t open_status = 0;
        std::unique_ptr<zeb::Stream> stream = open_stream(session, path, &open_status);
        if (open_status != 0) {
            complain("cannot open " + path + " (status " + std::to_string(open_status) + ")");
            return exit_open_failed;
        }
        sizes[mode] = stream->size();
        if (mode == 0) // the others would say the same again
            session.host.log_sink = nullptr;
    }
    MetSummary met;
    if (!read_met(session.host, path, &met)) {
        complain("cannot read the part.met of " + path);
        return exit_open_failed;
    }

    // The skip size serves as the physical size. The total reaches on to the furthest gap end, as
    // the part file can be shorter than the download: physical size 600 with a gap 500-1000 gives
    // a total of 1000.
    const int64_t physical_size = sizes[1];
    int64_t total = physical_size;
    for (const auto &gap : met.gaps)
        total = std::max<int64_t>(total, gap.second);
    // With the gaps removed, only the bytes that are there remain. In the example above that is
    // 500 of 1000, shown as 50.0%.
    const int64_t present = sizes[0];

    std::ostringstream out;
    out << "part file:      " << met.part_path << "\n";
    out << "physical size:  " << physical_size << " bytes\n";
    out << "gaps:           " << met.gaps.size() << "\n";
    for (const auto &[start, end] : met.gaps)
        out << "  " << start << "-" << end << " (" << (end - start) << " bytes)\n";
    out << "stream size:    remove " << sizes[0] << ", skip " << sizes[1] << ", zero " << sizes[2] << " bytes\n";
    char share[32];
    std::snprintf(share, sizeof share, "%.1f%%", total > 0 ? 100.0 * static_cast<double>(present) / total : 0.0);
    out << "present:        " << share << " (" << present << " of " << total << " bytes)\n";
    // Colour needs a terminal, so a pipe or file gets no escape codes. NO_COLOR turns it off by
    // being set at all, whatever its value.
    const bool colour = isatty(fileno(stdout)) != 0 && std::getenv("NO_COLOR") == nullptr;
    // The 2 columns are for the brackets: a terminal of 80 gives 78 cells. The lower limit of 10
    // also keeps picture() from dividing by zero or a negative width.
    out << picture(met, physical_size, total, std::max(10, terminal_width() - 2), colour) << "\n";
    std::cout << out.str();
    return exit_ok;
}

int command_module(const std::vector<std::string> &args)
{
    Parsed parsed;
    // Calls parse() directly, since read_arguments() would insist on a PATH and this command opens
    // no download.
    if (!parse(args, parsed, nullptr))
        return exit_usage;
    if (parsed.help) {
        std::cout << "usage: karvel module [--plugin FILE]\n\nShows the module descriptor and the option list as "
                     "the module registered them.\n";
        return exit_ok;
    }
    Session session;
    int status = 0;
    if (!session.start(parsed.common, &status))
        return status;
    const zeb_module_t &d = session.host.descriptor();
    // Streaming a null char pointer is undefined, so each descriptor text passes through here
    // first.
    auto text = [](const char *s) { return s != nullptr ? std::string(s) : std::string("(none)"); };
    std::cout << "object name:  " << text(d.object_name) << "\n"
              << "short name:   " << text(d.short_name) << "\n"
              << "long name:    " << text(d.long_name) << "\n"
              << "shortcuts:   ";
    // The list ends at the first null or at the full array; the index is tested first so that no
    // entry past the array is read.
    for (int i = 0; i < ZEB_MAX_SHORTCUTS && d.shortcuts[i] != nullptr; ++i)
        std::cout << " " << d.shortcuts[i];
    std::cout << "\ncapability:   " << text(d.capability) << "\n"
              << "score:        " << d.score << "\n"
              << "flags:        " << d.flags[0] << " " << d.flags[1] << " " << d.flags[2] << " " << d.flags[3] << "\n"
              << "options:\n";
    for (const zeb::Option &option : session.host.options()) {
        switch (option.type) {
        case ZEB_OPTION_CATEGORY:
            std::cout << "  category " << option.int_value << "\n";
            break;
        case ZEB_OPTION_SUBCATEGORY:
            std::cout << "  subcategory " << option.int_value << "\n";
            break;
        case ZEB_OPTION_END:
            std::cout << "  end\n";
            break;
        default: {
            const bool integer = option.type == ZEB_OPTION_INTEGER;
            std::cout << "  " << (integer ? "integer" : "string") << " " << option.name << "\n";
            // The quotes tell an empty default from none at all, which is printed as (none)
            // without them.
            std::cout << "    default: "
                      << (integer ? std::to_string(option.int_value)
                                  : (option.string_value ? "\"" + *option.string_value + "\"" : std::string("(none)")))
                      << "\n";
            if (integer)
                std::cout << "    range:   "
                          << (option.has_range()
                                  ? std::to_string(option.range_min) + " to " + std::to_string(option.range_max)
                                  : std::string("none"))
                          << "\n";
            std::cout << "    text:    " << option.short_text << "\n";
            std::string long_text = option.long_text;
            // Lines up the further lines of the help under its first. The inserted text is a
            // newline and 13 spaces, so at moves on by 14; a smaller step from 0 would find the
            // same newline again and never end.
            for (size_t at = 0; (at = long_text.find('\n', at)) != std::string::npos; at += 14)
                long_text.replace(at, 1, "\n             ");
            std::cout << "    help:    " << long_text << "\n";
        }
        }
    }
    return exit_ok;
}

namespace {

// Two digits a byte, high half first and with the leading zero kept, so the byte 10 becomes "0a"
// and the text is always twice as long as the data.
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

// Bounds the buffer that one line of input can ask for, and keeps the count within int32_t.
constexpr int64_t shell_read_limit = 64 * 1024 * 1024;

} // namespace

// Made to be driven by another program over pipes: each answer is flushed at once, so the other
// side can wait for it before it sends the next line. A wrong command gets an error line and the
// loop goes on; a blank line gets no answer.
int command_shell(const std::vector<std::string> &args)
{
    Parsed parsed;
    const char *const help =
        "usage: karvel shell [OPTIONS] PATH\n"
        "\n"
        "Opens the download, then takes one command a line on standard input:\n"
        "  read N       -> read R [HEX]   (the bytes delivered, in lowercase hex)\n"
        "  seek O       -> seek STATUS\n"
        "  control CODE -> control STATUS [ANSWER]   (answers for codes 0 to 5)\n"
        "  state        -> state size=S pos=P eof=E update=U\n"
        "  close        -> close, and the program ends\n"
        "Every message of the module comes as: log LEVEL MESSAGE\n";
    if (const std::optional<int> done = read_arguments(args, parsed, nullptr, "shell", help))
        return *done;
    Session session;
    int status = 0;
    if (!session.start(parsed.common, &status))
        return status;
    // Set before the open, so messages from opening come ahead of the "open" line. They share
    // standard output with the answers, which keeps both in order.
    session.host.log_sink = [](zeb::LogLevel level, const std::string &text) {
        std::cout << "log " << zeb::level_name(level) << " " << text << "\n" << std::flush;
    };

    int32_t open_status = 0;
    std::unique_ptr<zeb::Stream> stream = open_stream(session, parsed.paths[0], &open_status);
    std::cout << "open " << open_status << "\n" << std::flush;
    if (open_status != 0)
        return exit_open_failed;

    std::vector<uint8_t> buffer;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Input with Windows line ends leaves a '\r' after getline, which would otherwise show up
        // in the error lines that repeat the input.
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
            // A negative count is passed on, so the module's own answer to it can be seen: "read
            // -5" calls read with -5 and an empty buffer. Values below the int32_t range are
            // raised to its minimum, as a plain cast could turn them positive.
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
            // The caching delay is answered in 64 bits and the other codes in 32, so the pointer
            // must match the code.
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
            // The valid forms were caught above, so what arrives here has no usable number. A
            // control code outside int32_t, such as 5000000000, ends here as well.
            std::cout << "error " << command << " takes a number\n" << std::flush;
        } else {
            std::cout << "error unknown command: " << line << "\n" << std::flush;
        }
    }
    // The end of the input counts as a close, with the same last line and exit status as the
    // command.
    stream->close();
    std::cout << "close\n" << std::flush;
    return exit_ok;
}

} // namespace karvel_cli
