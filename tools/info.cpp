// karvel info: what the module makes of a download: its part file, the gap
// table, the stream's size in each gap mode, the share present and a
// picture of it. Everything comes from the loaded module's own opens.
#include "commands.h"
#include "os.h"
#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace karvel_cli {

namespace {

const CommandSpec info_spec = {
    .name = "info",
    .words = "[OPTIONS] PATH",
    .description = "Shows the download: its part file, physical size, gap table, the stream's\n"
                   "size in each gap mode, the share present, and a picture of it.\n",
    .flags = {},
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
};

using Gaps = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr int min_picture_width = 20;  // cells
constexpr int max_picture_width = 400; // cells
constexpr const char *legend = " # received   : partly received   . missing";

// The share with one decimal, rounded down: 100.0% only when complete.
std::string share_text(int64_t present, int64_t total)
{
    const auto tenths = total > 0 ? static_cast<int64_t>(std::floor(1000.0L * static_cast<long double>(present) /
                                                                    static_cast<long double>(total)))
                                  : 0;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

// One character a cell of the download: present, missing or partly missing.
std::string picture(const Gaps &gaps, int64_t physical_size, int64_t total, int width, bool colour)
{
    std::string line = "[";
    if (total <= 0)
        return line + "]";
    for (int cell = 0; cell < width; ++cell) {
        const int64_t begin = total * cell / width;
        const int64_t end = std::max(begin + 1, total * (cell + 1) / width);
        int64_t missing = std::max<int64_t>(0, end - std::max(begin, physical_size));
        for (const auto &[gap_start, gap_end] : gaps) {
            const int64_t from = std::max<int64_t>(begin, gap_start);
            const int64_t to = std::min<int64_t>({end, int64_t{gap_end}, std::max(begin, physical_size)});
            if (to > from)
                missing += to - from;
        }
        const char symbol = missing == 0 ? '#' : missing >= end - begin ? '.' : ':';
        if (colour)
            line += symbol == '#' ? "\x1b[32m#" : symbol == '.' ? "\x1b[31m." : "\x1b[33m:";
        else
            line += symbol;
    }
    if (colour)
        line += "\x1b[0m";
    return line + "]";
}

} // namespace

int command_info(const Arguments &args)
{
    ParsedArgs parsed;
    Session session;
    if (const std::optional<int> done = start_command(info_spec, args, &parsed, &session))
        return *done;
    return show_info(session, parsed.operands[0], parsed.common.verbose);
}

int show_info(Session &session, const std::string &given, bool verbose)
{
    // Standard input can be read once; the three opens below read a copy.
    std::string path = given;
    std::unique_ptr<karvel_os::PrivateDirectory> copy_dir;
    if (path == "-") {
        copy_dir = std::make_unique<karvel_os::PrivateDirectory>("karvel-info-");
        if (copy_dir->path().empty()) {
            complain("cannot keep a copy of standard input (" + copy_dir->error() + ")");
            return exit_open_failed;
        }
        path = copy_dir->file("stdin");
        std::ofstream copy(path, std::ios::binary);
        copy << std::cin.rdbuf();
    }

    // Sizes as the module streams them in each mode; the module's messages
    // once, from the first open.
    ErrorLog log(verbose);
    int64_t sizes[3] = {0, 0, 0};
    zeb::Stream::Opened opened;
    for (int mode = 0; mode < 3; ++mode) {
        std::unique_ptr<zeb::Stream> stream = session.open(path, log, {{"gap-mode", std::to_string(mode)}});
        if (!stream)
            return exit_open_failed;
        sizes[mode] = stream->size();
        if (mode == 0 && !stream->opened(&opened)) {
            complain("cannot tell what the module opened for " + path);
            return exit_open_failed;
        }
    }

    const int64_t physical_size = sizes[1];
    int64_t total = physical_size;
    for (const auto &gap : opened.gaps)
        total = std::max<int64_t>(total, gap.second);
    const int64_t present = sizes[0];

    std::ostringstream out;
    out << "part file:      " << printable(opened.part_path) << "\n";
    out << "physical size:  " << physical_size << " bytes\n";
    out << "gaps:           " << opened.gaps.size() << "\n";
    for (const auto &[start, end] : opened.gaps)
        out << "  " << start << "-" << end << " (" << (end - start) << " bytes)\n";
    out << "stream size:    remove " << sizes[0] << ", skip " << sizes[1] << ", zero " << sizes[2] << " bytes\n";
    out << "present:        " << share_text(present, total) << " (" << present << " of " << total << " bytes)\n";
    const bool colour = karvel_os::is_terminal(stdout) && std::getenv("NO_COLOR") == nullptr;
    const int width = std::clamp(karvel_os::terminal_width() - 2, min_picture_width, max_picture_width);
    out << picture(opened.gaps, physical_size, total, width, colour) << "\n";
    out << legend << "\n";
    std::cout << out.str();
    return exit_ok;
}

} // namespace karvel_cli
