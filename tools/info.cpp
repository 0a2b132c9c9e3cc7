// karvel info: a download as the host's reader of part.met files reads it
// (its name, size, the layout found, the part file, the gap table), the
// stream's size in each gap mode as the module opens it, the share present
// and a picture of it; or, for a client's download folder, one line for
// each download in it.
#include "commands.h"
#include "opening.h"
#include "os.h"
#include "picture.h"
#include "common.h"

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace karvel_cli {

namespace {

const CommandSpec info_spec = {
    .name = "info",
    .words = "[OPTIONS] PATH",
    .description = "Shows the download: its name and size, the layout of its part.met, its\n"
                   "part file and physical size, the gap table, the stream's size in each gap\n"
                   "mode, the share present and a picture of it. PATH may be a client's\n"
                   "download folder (its Temp folder): then one line for each *.part.met in it.\n",
    .flags = {},
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
};

} // namespace

int command_info(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    if (const std::optional<int> done = start_command(info_spec, args, &parsed, &module))
        return *done;
    return show_info(module, parsed.operands[0], parsed.common.verbose);
}

namespace {

constexpr int min_picture_width = 20;  // cells
constexpr int max_picture_width = 400; // cells
constexpr int listing_bar_width = 30;  // cells

uint64_t part_file_size(const std::string &path)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// The number a client gives a download: the digits its file name begins with.
std::optional<uint64_t> download_number(const std::string &file_name)
{
    uint64_t number = 0;
    size_t digits = 0;
    while (digits < file_name.size() && digits < 18 && file_name[digits] >= '0' && file_name[digits] <= '9')
        number = number * 10 + static_cast<uint64_t>(file_name[digits++] - '0');
    return digits > 0 ? std::optional<uint64_t>(number) : std::nullopt;
}

int list_folder(const std::string &folder)
{
    struct Row {
        std::optional<uint64_t> number;
        std::string file;
        std::string line;
    };
    std::vector<Row> rows;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(".part.met"))
            continue;
        Row row{download_number(file), file, ""};
        std::string reason;
        const std::optional<dl::PartMetRead> read = dl::read_part_met(entry.path().string(), &reason);
        const std::string number = row.number ? std::to_string(*row.number) : "-";
        if (!read) {
            row.line = number + "  " + printable(file) + ": " + printable(reason);
        } else {
            const partmet::Download &d = read->download;
            const dl::DownloadMap map = dl::DownloadMap::of(d.gaps, part_file_size(d.part_path), d.size.value_or(0));
            row.line = number + "  " + printable(d.name.empty() ? file : d.name) + "  " + std::to_string(map.total) +
                       " bytes  " + map.share_text() + " " + picture(map, listing_bar_width, false);
        }
        rows.push_back(std::move(row));
    }
    if (error) {
        complain("cannot list " + folder + " (" + error.message() + ")");
        return exit_open_failed;
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.number.has_value() != b.number.has_value())
            return a.number.has_value();
        return a.number != b.number ? a.number < b.number : a.file < b.file;
    });
    std::ostringstream out;
    out << printable(folder) << ": " << rows.size() << " download" << (rows.size() == 1 ? "" : "s") << "\n";
    for (const Row &row : rows)
        out << "  " << row.line << "\n";
    if (!rows.empty())
        out << picture_legend << "\n";
    std::cout << out.str();
    return exit_ok;
}

} // namespace

int show_info(dl::Module &module, const std::string &given, bool verbose)
{
    std::error_code error;
    if (given != "-" && std::filesystem::is_directory(given, error))
        return list_folder(given);

    // Standard input can be read once; what follows reads a copy.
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

    std::string reason;
    const std::optional<dl::PartMetRead> read = dl::read_part_met(path, &reason);
    if (!read) {
        complain(reason);
        return exit_open_failed;
    }
    if (!read->warning.empty())
        complain("warning: " + read->warning);
    const partmet::Download &d = read->download;
    const uint64_t physical_size = part_file_size(d.part_path);
    const dl::DownloadMap map = dl::DownloadMap::of(d.gaps, physical_size, d.size.value_or(0));

    std::ostringstream out;
    if (!d.name.empty())
        out << "name:           " << printable(d.name) << "\n";
    if (d.size)
        out << "size:           " << *d.size << " bytes\n";
    if (d.transferred)
        out << "transferred:    " << *d.transferred << " bytes\n";
    out << "layout:         " << partmet::layout_name(d.layout) << "\n";
    out << "part file:      " << printable(d.part_path) << "\n";
    out << "physical size:  " << physical_size << " bytes\n";
    out << "gaps:           " << d.gaps.size() << "\n";
    for (const auto &[start, end] : d.gaps)
        out << "  " << start << "-" << end << " (" << (end - start) << " bytes)\n";

    // Sizes as the module streams them in each mode.
    MessageLog log(verbose);
    int64_t sizes[3] = {0, 0, 0};
    bool streamed = true;
    auto options = [&log](std::optional<dl::GapMode> mode) {
        dl::OpenOptions quiet = dl::OpenOptions::in_mode(mode);
        quiet.sink = log.sink();
        quiet.live = log.live();
        return quiet;
    };
    for (const dl::GapMode mode : {dl::GapMode::remove, dl::GapMode::skip, dl::GapMode::zero}) {
        const dl::OpenedDownload opened = dl::open_download(module, path, options(mode));
        streamed = static_cast<bool>(opened);
        if (!streamed)
            break;
        sizes[static_cast<int>(mode)] = opened.stream->size();
    }
    if (streamed) {
        out << "stream size:    remove " << sizes[0] << ", skip " << sizes[1] << ", zero " << sizes[2] << " bytes\n";
        const dl::OpenedDownload opened = dl::open_download(module, path, options(dl::GapMode::auto_fill));
        if (opened)
            out << "gap mode auto:  " << printable(opened.filler->fill().describe()) << "\n";
    } else {
        std::cout << out.str() << std::flush;
        out.str("");
        open_and_report(module, path, options(std::nullopt), log); // says why, on standard error
        out << "stream size:    none: the module cannot stream it\n";
    }
    out << "present:        " << map.share_text() << " (" << map.present() << " of " << map.total << " bytes)\n";
    const bool colour = karvel_os::is_terminal(stdout) && std::getenv("NO_COLOR") == nullptr;
    const int width = std::clamp(karvel_os::terminal_width() - 2, min_picture_width, max_picture_width);
    out << picture(map, width, colour) << "\n";
    out << picture_legend << "\n";
    std::cout << out.str();
    return exit_ok;
}

} // namespace karvel_cli
