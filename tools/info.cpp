// karvel info: a download as the host's reader of part.met files reads it
// (its name, size, the layout found, the part file, the gap table), the
// stream's size in each gap mode as the module opens it, the share present
// and a picture of it; or, for a client's download folder, a table of its
// downloads by the IDs the server gives them, fitted to the terminal. For
// people: scripts read `shell` and the server's JSON list.
#include "catalog.h"
#include "client_folders.h"
#include "commands.h"
#include "download_json.h"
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
                   "download folder (its Temp folder): then a table of every *.part.met in it,\n"
                   "by the IDs that serve gives them, with size, share, picture and state.\n"
                   "With --json, the downloads as serve's list at /api/downloads gives them.\n"
                   "Where the download's client is reached (--client), what it says of each:\n"
                   "its state, sources and rate, and the parts it fetches now.\n",
    .flags = {{"--json", nullptr, Value::none, nullptr,
               "the downloads as a JSON array, with the fields of serve's /api/downloads\n"
               "(no url: nothing is served)"},
              client_flag},
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
    .check = client_flag_error,
};

// What the download's client said, for the lines that tell it.
struct ClientSaid {
    std::string line; // "client: aMule 2.3.3 reached on 127.0.0.1:4712"
    std::vector<dl::ClientDownload> downloads;
    const dl::ClientDownload *of(const std::string &hash) const
    {
        for (const dl::ClientDownload &download : downloads)
            if (!hash.empty() && download.hash == hash)
                return &download;
        return nullptr;
    }
};

int show_info_with(dl::Module &module, const std::string &given, bool verbose, const ClientSaid *client);

} // namespace

// The downloads of PATH (one, or a folder's; a client's own folder's Temp)
// as serve lists them, on one line: their stream sizes as the module opens
// them in the mode named (auto by default, sized as zero mode, as serve does).
namespace {

int show_json(dl::Module &module, const std::string &given, const CommonOptions &common)
{
    std::error_code error;
    std::string path = given;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        complain(path + " does not exist");
        return exit_open_failed;
    }
    if (const std::optional<dl::ClientFolder> temp = dl::temp_folder_within(path))
        path = temp->folder;
    dl::Catalog catalog({path});
    const dl::GapMode mode = common.gap_mode.value_or(dl::GapMode::auto_fill);
    const dl::GapMode sized = dl::row_of(mode).program_fill ? dl::GapMode::zero : mode;
    const std::shared_ptr<dl::Watchers> watchers = dl::Watchers::standard();
    const std::vector<dl::Playhead> heads;
    boost::json::array downloads;
    for (const dl::CatalogEntry &listed : catalog.list()) {
        const dl::EntryState state = dl::state_of(listed);
        const auto stream_size = [&](std::string *reason) -> int64_t {
            const dl::OpenedDownload opened = dl::open_download(module, listed.path, dl::OpenOptions::in_mode(sized));
            if (!opened)
                *reason = opened.reason;
            return opened ? opened.stream->size() : -1;
        };
        downloads.push_back(karvel_server::download_json({.listed = listed,
                                                          .state = state,
                                                          .watchers = *watchers,
                                                          .heads = heads,
                                                          .waits_for_first_bytes = false,
                                                          .stream_size = stream_size,
                                                          .url_prefix = std::nullopt}));
    }
    std::cout << boost::json::serialize(downloads) << "\n";
    return exit_ok;
}

} // namespace

int command_info(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    if (const std::optional<int> done = start_command(info_spec, args, &parsed, &module))
        return *done;
    if (parsed.has("--json"))
        return show_json(module, parsed.operands[0], parsed.common);
    bool named = false;
    std::optional<ClientSaid> client;
    if (const std::optional<dl::ClientPlace> place = client_place(parsed, parsed.operands, &named);
        place && (named || dl::channel_built())) {
        dl::Result<dl::ClientLook> look = dl::look_at_client(*place, program_version);
        if (look)
            client = ClientSaid{"client: " + look->client + (look->version.empty() ? "" : " " + look->version) +
                                    " reached on " + place->address(),
                                std::move(look->downloads)};
        else
            complain(look.reason());
    }
    return show_info_with(module, parsed.operands[0], parsed.common.verbose, client ? &*client : nullptr);
}

int show_info(dl::Module &module, const std::string &given, bool verbose)
{
    return show_info_with(module, given, verbose, nullptr);
}

namespace {

constexpr int min_picture_width = 20;  // cells
constexpr int max_picture_width = 400; // cells
constexpr int min_bar_width = 10;      // cells of a folder's table
constexpr int max_bar_width = 60;
constexpr int min_name_width = 12; // cells a name is cut to at the least

uint64_t part_file_size(const std::string &path)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// "N bytes", and beside it the size in human units when they say more.
std::string bytes_text(uint64_t bytes)
{
    const std::string text = std::to_string(bytes) + " bytes";
    return bytes < 1024 ? text : text + " (" + dl::human_size(bytes) + ")";
}

bool colour_wanted() { return karvel_os::is_terminal(stdout) && std::getenv("NO_COLOR") == nullptr; }

// A folder as the server lists it, the same IDs, as a table fitted to the
// terminal: the bar takes the room left, then names are cut in the middle.
int list_folder(const std::string &folder, const ClientSaid *client)
{
    std::error_code error;
    std::filesystem::directory_iterator check(folder, error);
    if (error) {
        complain("cannot list " + folder + " (" + error.message() + ")");
        return exit_open_failed;
    }
    dl::Catalog catalog({folder});
    struct Row {
        std::string id, name, size, share, state;
        dl::EntryState entry;
        std::string client; // what the client says of it
    };
    std::vector<Row> rows;
    for (const dl::CatalogEntry &listed : catalog.list()) {
        Row row{printable(listed.id), printable(listed.name), "", "", "", dl::state_of(listed), {}};
        if (client != nullptr && listed.read) {
            const dl::ClientDownload *view = client->of(listed.read->download.hash);
            row.client = view != nullptr ? dl::client_words(*view) : "";
        }
        // Its share and bar say whether it is complete.
        row.state = printable(row.entry.warning.empty() ? row.entry.label : "read from .bak");
        if (listed.read) {
            row.size = dl::human_size(row.entry.map.total);
            row.share = row.entry.map.share_text();
        }
        rows.push_back(std::move(row));
    }

    const Row header{"ID", "NAME", "SIZE", "SHARE", "STATE", {}, {}};
    int id_width = cells(header.id), name_width = cells(header.name), size_width = cells(header.size),
        share_width = cells(header.share), state_width = cells(header.state);
    for (const Row &row : rows) {
        id_width = std::max(id_width, cells(row.id));
        name_width = std::max(name_width, cells(row.name));
        size_width = std::max(size_width, cells(row.size));
        share_width = std::max(share_width, cells(row.share));
        // A reason runs on past the line's end rather than widen the column.
        if (row.entry.kind != dl::EntryState::unreadable)
            state_width = std::max(state_width, cells(row.state));
    }
    const int gutter = 2;
    const int others = id_width + size_width + share_width + state_width + 2 /* the bar's [] */ + 5 * gutter;
    const int width = karvel_os::terminal_width();
    int bar_width = std::clamp(width - others - name_width, min_bar_width, max_bar_width);
    if (others + name_width + bar_width > width)
        name_width = std::max(std::min(name_width, min_name_width), width - others - bar_width);

    const bool colour = colour_wanted();
    const std::string space(gutter, ' ');
    auto line = [&](const Row &row, const std::string &bar) {
        std::string text = pad_right(row.id, id_width) + space + pad_right(cut_middle(row.name, name_width), name_width);
        if (bar.empty() && row.size.empty() && &row != &header) // no size, share nor bar: the reason follows the name
            return text + space + row.state;
        text += space + pad_left(row.size, size_width) + space + pad_left(row.share, share_width) + space + bar + space +
                row.state;
        return text;
    };
    std::ostringstream out;
    out << printable(folder) << ": " << rows.size() << " download" << (rows.size() == 1 ? "" : "s") << "\n";
    if (!rows.empty()) {
        out << line(header, pad_right("BAR", bar_width + 2)) << "\n";
        for (const Row &row : rows) {
            const std::string bar = row.size.empty() ? "" : picture(row.entry.map, bar_width, colour);
            std::string text = line(row, bar);
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            out << text << "\n";
        }
        out << picture_legend << "\n";
    }
    if (client != nullptr) {
        out << printable(client->line) << "\n";
        for (const Row &row : rows)
            if (!row.client.empty())
                out << pad_right(row.id, id_width) << space << printable(row.client) << "\n";
    }
    std::cout << out.str();
    return exit_ok;
}

} // namespace

namespace {

int show_info_with(dl::Module &module, const std::string &given, bool verbose, const ClientSaid *client)
{
    std::error_code error;
    if (given != "-" && std::filesystem::is_directory(given, error)) {
        // A client's own folder (~/.aMule) where its download folder was meant.
        if (const std::optional<dl::ClientFolder> temp = dl::temp_folder_within(given)) {
            std::cout << printable(given) << " is " << printable(temp->client) << "'s own folder; its downloads are in "
                      << printable(temp->folder) << ":\n";
            return list_folder(temp->folder, client);
        }
        return list_folder(given, client);
    }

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

    const dl::Result<dl::PartMetRead> read = dl::read_part_met(path);
    if (!read) {
        complain(read.reason());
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
        out << "size:           " << bytes_text(*d.size) << "\n";
    if (d.transferred)
        out << "transferred:    " << bytes_text(*d.transferred) << "\n";
    if (read->finished_file)
        out << "layout:         none: a finished file, no part.met beside it (complete)\n";
    else
        out << "layout:         " << partmet::layout_name(d.layout) << "\n";
    out << "part file:      " << printable(d.part_path) << "\n";
    out << "physical size:  " << bytes_text(physical_size) << "\n";
    out << "gaps:           " << d.gaps.size() << "\n";
    for (const auto &[start, end] : d.gaps)
        out << "  " << start << "-" << end << " (" << (end - start) << " bytes"
            << (end - start >= 1024 ? ", " + dl::human_size(end - start) : "") << ")\n";

    // Sizes as the module streams them in each mode.
    MessageLog log(verbose);
    std::optional<int64_t> sizes[3];
    auto options = [&log](std::optional<dl::GapMode> mode) {
        dl::OpenOptions quiet = dl::OpenOptions::in_mode(mode);
        quiet.sink = log.sink();
        quiet.lines_as_they_come = log.live();
        return quiet;
    };
    // Past the module's 32-bit gap table only the modes that keep offsets
    // play it; any other refusal is the same in every mode.
    std::string plays_in;
    for (const dl::GapModeRow &row : dl::gap_modes) {
        const dl::OpenedDownload opened = dl::open_download(module, path, options(row.mode));
        if (opened && !row.program_fill)
            sizes[row.module_value] = opened.stream->size();
        if (opened)
            plays_in += (plays_in.empty() ? "" : ", ") + std::string(row.name);
    }
    if (!plays_in.empty()) {
        const char *const labels[] = {"stream size:    remove ", "                skip   ", "                zero   "};
        for (int mode = 0; mode < 3; ++mode)
            out << labels[mode] << (sizes[mode] ? bytes_text(static_cast<uint64_t>(*sizes[mode])) : "none") << "\n";
        if (!sizes[0] || !sizes[1])
            out << "plays in:       " << plays_in << " mode (past the 4 GiB that remove and skip mode play)\n";
        const dl::OpenedDownload opened = dl::open_download(module, path, options(dl::GapMode::auto_fill));
        if (opened)
            out << "gap mode auto:  " << printable(opened.filler->fill().describe()) << "\n";
    } else {
        std::cout << out.str() << std::flush;
        out.str("");
        open_and_report(module, path, options(std::nullopt), log); // says why, on standard error
        out << "stream size:    none: the module cannot stream it\n";
    }
    out << "present:        " << map.share_text() << " (" << map.present() << " of " << map.total << " bytes";
    if (map.total >= 1024)
        out << ", " << dl::human_size(map.present()) << " of " << dl::human_size(map.total);
    out << ")\n";
    const bool colour = colour_wanted();
    const int width = std::clamp(karvel_os::terminal_width() - 2, min_picture_width, max_picture_width);
    out << picture(map, width, colour) << "\n";
    out << picture_legend << "\n";
    if (client != nullptr) {
        out << printable(client->line) << "\n";
        const dl::ClientDownload *view = client->of(d.hash);
        out << printable(view != nullptr ? dl::client_words(*view)
                                         : "it does not list this download (" + d.hash + ") among its downloads")
            << "\n";
    }
    std::cout << out.str();
    return exit_ok;
}

} // namespace

} // namespace karvel_cli
