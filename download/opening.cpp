#include "opening.h"

#include "map.h"
#include "met_writer.h"
#include "os.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>

namespace dl {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t module_limit = 0xFFFFFFFFull; // the module's gap table holds 32-bit offsets
constexpr size_t longest_module_name = 1023;     // bytes of a part-file name the module takes

// The program's private temporary directory, made on first use and removed
// when the program ends.
std::string copies_directory(std::string *error)
{
    static std::mutex mutex;
    static std::unique_ptr<karvel_os::PrivateDirectory> directory;
    std::lock_guard lock(mutex);
    if (!directory)
        directory = std::make_unique<karvel_os::PrivateDirectory>("karvel-");
    if (directory->path().empty()) {
        *error = directory->error();
        directory.reset();
        return {};
    }
    return directory->path();
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> parts_of(const std::string &path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (is_separator(c)) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_drive(const std::string &path) { return path.size() >= 2 && path[1] == ':'; }


} // namespace

bool past_module_limit(const PartMetRead &read)
{
    const partmet::Download &d = read.download;
    bool past_limit = d.large || (d.size && *d.size > module_limit);
    for (const auto &gap : d.gaps)
        past_limit = past_limit || gap.second > module_limit;
    return past_limit;
}

std::optional<std::string> why_not_streamable(const PartMetRead &read, GapMode mode, const karvel_os::FileStamp *part)
{
    const partmet::Download &d = read.download;
    const std::string name = d.name.empty() ? read.met_path : d.name;
    if (past_module_limit(read) && !row_of(mode).keeps_offsets)
        return name + " is " +
               (d.size ? human_size(*d.size) + " (" + std::to_string(*d.size) + " bytes)" : std::string("larger than 4 GiB")) +
               ": " +
               row_of(mode).name + " mode plays downloads up to 4 GiB; zero and auto mode play it (--gap-mode zero)";
    if (nothing_received_yet(read, part)) {
        std::error_code error;
        return "nothing has been received yet: the part file named by " + read.met_path + " is " +
               (fs::exists(d.part_path, error) ? "empty: " : "missing: ") + d.part_path;
    }
    return std::nullopt;
}

bool nothing_received_yet(const PartMetRead &read, const karvel_os::FileStamp *part)
{
    const karvel_os::FileStamp looked = part != nullptr ? *part : karvel_os::stamp_of(read.download.part_path);
    return !looked.found || (looked.regular && looked.size == 0);
}

ModuleCopy::~ModuleCopy()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    karvel_os::keep_at_exit(path_);
}

std::shared_ptr<ModuleCopy> ModuleCopy::write(const partmet::Download &download, std::string *error)
{
    static std::atomic<unsigned> made{0};
    const std::string directory = copies_directory(error);
    if (directory.empty())
        return nullptr;
    std::shared_ptr<ModuleCopy> copy(new ModuleCopy);
    const std::string path = (fs::path(directory) / (std::to_string(++made) + ".part.met")).string();
    const std::string name = name_the_module_resolves(path, fs::absolute(download.part_path).string());
    if (name.size() > longest_module_name) {
        *error = "the part file's path is longer than the module takes: " + download.part_path;
        return nullptr;
    }
    partmet::MetWriter met;
    met.part_name(name);
    // The module's table holds 32-bit bounds: what lies past them the host fills.
    int number = 0;
    for (const auto &[start, end] : download.gaps) {
        if (start < module_limit)
            met.gap(number++, static_cast<uint32_t>(start), static_cast<uint32_t>(std::min(end, module_limit)));
    }
    const partmet::Bytes bytes = met.bytes();
    karvel_os::remove_at_exit(path);
    copy->path_ = path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (out.fail()) {
        *error = "cannot write " + path;
        return nullptr;
    }
    return copy;
}

std::optional<OpenCache::Known> OpenCache::find(const std::string &path, const karvel_os::FileStamp &stamp)
{
    std::lock_guard lock(mutex_);
    const auto it = known_.find(path);
    if (it == known_.end() || !(it->second.stamp == stamp))
        return std::nullopt;
    return it->second;
}

void OpenCache::keep(const std::string &path, Known known)
{
    constexpr size_t at_most = 1024; // part.mets known at once; each holds one copy on disk
    // What is known of the part.mets that have changed or gone since goes
    // now (their copies with it): nothing opens them as they were again.
    std::vector<std::pair<std::string, karvel_os::FileStamp>> stamps;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[other, was] : known_)
            stamps.emplace_back(other, was.stamp);
    }
    std::vector<std::pair<std::string, karvel_os::FileStamp>> outdated;
    for (const auto &[other, stamp] : stamps) {
        if (other != path && !(karvel_os::stamp_of(other) == stamp))
            outdated.emplace_back(other, stamp);
    }
    std::vector<Known> dropped; // removed outside the lock
    std::lock_guard lock(mutex_);
    for (const auto &[other, stamp] : outdated) {
        // Unless another open has kept it anew meanwhile.
        if (const auto it = known_.find(other); it != known_.end() && it->second.stamp == stamp) {
            dropped.push_back(std::move(it->second));
            known_.erase(it);
        }
    }
    if (known_.size() >= at_most && known_.count(path) == 0)
        known_.clear();
    known_[path] = std::move(known);
}

std::string name_the_module_resolves(const std::string &copy_path, const std::string &part_path)
{
    // The module keeps an absolute name whole unless it has the drive letter
    // of the part.met's own path, which it drops: then only a name relative
    // to the part.met's directory comes through.
    const std::string copy_drive = copy_path.size() >= 2 && copy_path[1] == ':' ? copy_path.substr(0, 1) : "";
    if (!has_drive(part_path) || copy_drive.empty() || lower(copy_drive[0]) != lower(part_path[0]))
        return part_path;
    std::vector<std::string> from = parts_of(copy_path.substr(2));
    from.pop_back(); // the copy's own name
    const std::vector<std::string> to = parts_of(part_path.substr(2));
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common])
        ++common;
    std::string name;
    for (size_t i = common; i < from.size(); ++i)
        name += "..\\";
    for (size_t i = common; i < to.size(); ++i)
        name += to[i] + (i + 1 < to.size() ? "\\" : "");
    return name;
}

std::optional<PartMetRead> read_part_met(const std::string &path, std::string *reason)
{
    std::error_code error;
    if (fs::is_directory(path, error)) {
        *reason = path + " is a directory, not a download";
        return std::nullopt;
    }
    std::optional<std::pair<std::string, partmet::ReadResult>> damaged;
    std::string not_regular; // a candidate that is a FIFO or a device: never opened
    for (const std::string &candidate : {path, path + ".met"}) {
        if (!fs::exists(candidate, error))
            continue;
        if (!fs::is_regular_file(candidate, error)) {
            if (not_regular.empty())
                not_regular = candidate;
            continue;
        }
        partmet::ReadResult result = partmet::read_part_met_file(candidate);
        if (result.ok)
            return PartMetRead{candidate, std::move(result.download), ""};
        if (result.is_part_met && !damaged)
            damaged.emplace(candidate, std::move(result));
    }
    if (damaged) {
        const std::string &met = damaged->first;
        partmet::ReadResult copy = partmet::read_part_met_file(met + ".bak", met);
        if (copy.ok) {
            return PartMetRead{met + ".bak", std::move(copy.download),
                                met + " is damaged (" + damaged->second.reason + "); reading its copy " + met +
                                    ".bak"};
        }
        *reason = met + " is not a part.met file that karvel can read (" + damaged->second.reason + ")";
        return std::nullopt;
    }
    if (!not_regular.empty()) {
        *reason = not_regular + " is not a regular file";
        return std::nullopt;
    }
    const bool exists = fs::exists(path, error);
    const bool beside = fs::exists(path + ".met", error);
    if (!exists)
        *reason = path + " does not exist" +
                  (beside ? ", and " + path + ".met is not a part.met file" : ", nor does " + path + ".met");
    else
        *reason = path + " is not a part.met file" +
                  (beside ? ", and neither is " + path + ".met" : ", and there is no " + path + ".met beside it");
    return std::nullopt;
}

namespace {

void choose_auto_fill(OpenedDownload &opened, Module &module, const std::string &path);

// A stream of the module whose lines reach the caller's sink, during its
// open only when live; every line of the open is kept in its open log.
std::unique_ptr<zeb::Stream> make_stream(Module &module, const std::string &path, const zeb::OptionValues &values,
                                         const OpenOptions &options, std::shared_ptr<std::atomic<bool>> *holding)
{
    *holding = std::make_shared<std::atomic<bool>>(!options.live);
    zeb::LogSink sink = nullptr;
    if (options.sink) {
        sink = [held = *holding, to = options.sink](const zeb::LogEntry &entry) {
            if (!held->load())
                to(entry);
        };
    }
    return std::make_unique<zeb::Stream>(module.host, module.access_name, path, values, std::move(sink));
}

} // namespace

namespace {

GapTable table_of(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, uint64_t from = 0)
{
    std::vector<Gap> gaps;
    for (const auto &[start, end] : ranges) {
        if (end > from)
            gaps.push_back({std::max(start, from), end});
    }
    return GapTable(std::move(gaps));
}

} // namespace

OpenedDownload open_download(Module &module, const std::string &path, const OpenOptions &options)
{
    OpenedDownload opened;
    opened.mode = options.mode;
    const GapMode mode =
        options.mode.value_or(gap_mode_of_module_value(module.host.option_int("gap-mode", &options.values))
                                  .value_or(GapMode::remove));
    const zeb::OptionValues values = options.mode ? module_values(*options.mode, options.values) : options.values;
    auto finish = [&](std::unique_ptr<zeb::Stream> stream) {
        opened.stream = std::move(stream);
        if (opened.download) {
            opened.gaps = table_of(opened.download->gaps);
            opened.past_module = table_of(opened.download->gaps, module_limit);
        } else {
            opened.gaps = opened.report.gaps;
        }
        if (options.mode == GapMode::auto_fill)
            choose_auto_fill(opened, module, path);
        return std::move(opened);
    };
    // A client's part.met that the module refused before, unchanged since:
    // it would refuse it again, so its copy is opened at once.
    karvel_os::FileStamp stamp;
    std::optional<OpenCache::Known> known;
    const bool cached = options.cache && !options.live && path != "-";
    if (cached) {
        stamp = karvel_os::stamp_of(path);
        if (stamp.settled() && stamp.regular)
            known = options.cache->find(path, stamp);
    }
    std::shared_ptr<std::atomic<bool>> holding;
    int32_t status = 0;
    if (!known) {
        auto first = make_stream(module, path, values, options, &holding);
        status = first->open();
        holding->store(false);
        opened.report = report_open(path, first->open_log(), status == 0);
        if (status == 0) {
            opened.met_path = opened.report.met_path;
            return finish(std::move(first));
        }
    }

    // The module's lines, and the reason, when the host cannot help either.
    auto refuse = [&](std::string reason, bool module_lines = true) {
        opened.reason = std::move(reason);
        opened.status = status;
        if (module_lines)
            opened.lines = opened.report.lines;
        return std::move(opened);
    };

    std::error_code error;
    if (!known && (path == "-" || fs::is_directory(path, error)))
        return refuse(opened.report.reason);
    std::string reason;
    std::optional<PartMetRead> read = known ? std::optional<PartMetRead>(known->read) : read_part_met(path, &reason);
    if (!read) {
        // The module's own reason where it read further than the host's reader could.
        opened.nothing_received = opened.report.nothing_received();
        return refuse(opened.nothing_received ? opened.report.reason : reason);
    }
    // The module's refusal of a client's layout says nothing to the user.
    const bool module_layout = read->download.layout == partmet::Layout::module;
    if (const std::optional<std::string> why = why_not_streamable(*read, mode)) {
        opened.nothing_received =
            nothing_received_yet(*read) && (!past_module_limit(*read) || row_of(mode).keeps_offsets);
        return refuse(*why, module_layout);
    }
    opened.warning = read->warning;

    std::shared_ptr<const ModuleCopy> copy = known ? known->copy : nullptr;
    if (!copy) {
        std::string copy_error;
        copy = ModuleCopy::write(read->download, &copy_error);
        if (!copy)
            return refuse("cannot hand " + path + " to the module: " + copy_error);
    }
    auto second = make_stream(module, copy->path(), values, options, &holding);
    const int32_t copy_status = second->open();
    holding->store(false);
    OpenReport copy_report = report_open(copy->path(), second->open_log(), copy_status == 0);
    if (copy_status != 0) {
        opened.lines = copy_report.lines;
        opened.reason = "the part file named by " + read->met_path + " cannot be read: " + read->download.part_path;
        return opened;
    }
    // Kept only of a part.met read whole from the path itself: a reading
    // through PATH.met or a .bak copy hangs on other files too.
    if (cached && !known && stamp.settled() && read->met_path == path && read->warning.empty())
        options.cache->keep(path, OpenCache::Known{stamp, *read, copy});
    opened.report = std::move(copy_report);
    opened.met_path = read->met_path;
    opened.download = std::move(read->download);
    opened.through_copy = true;
    return finish(std::move(second));
}

int32_t OpenedDownload::read(uint8_t *buffer, int32_t length)
{
    const int64_t position = stream->position();
    const int32_t got = stream->read(buffer, length);
    if (got <= 0)
        return got;
    const int64_t end = position + got;
    for (auto gap = past_module.first_ending_after(static_cast<uint64_t>(position));
         gap != past_module.end() && static_cast<int64_t>(gap->start) < end; ++gap) {
        const int64_t from = std::max(position, static_cast<int64_t>(gap->start));
        const int64_t to = std::min(end, static_cast<int64_t>(gap->end));
        std::memset(buffer + (from - position), 0, static_cast<size_t>(to - from));
    }
    if (filler)
        filler->apply(position, buffer, static_cast<size_t>(got));
    return got;
}

std::string OpenedDownload::name() const
{
    if (download && !download->name.empty())
        return download->name;
    if (!met_path.empty()) {
        const partmet::ReadResult read = partmet::read_part_met_file(met_path);
        if (read.ok && !read.download.name.empty())
            return read.download.name;
    }
    std::string name = fs::path(met_path).filename().string();
    for (const std::string end : {".part.met", ".met"}) {
        if (name.size() > end.size() && name.ends_with(end))
            return name.substr(0, name.size() - end.size());
    }
    return name;
}

namespace {

// Chooses the fill of auto mode for a stream of PATH opened in zero-fill
// mode: the container is told by the first bytes the download holds, read
// through the stream (which is put back where it stood), else by the name;
// the fills that look at the bytes around a gap read them through a stream
// of PATH of their own.
void choose_auto_fill(OpenedDownload &opened, Module &module, const std::string &path)
{
    constexpr int64_t looked_at = 64 * 1024; // bytes of the first received range read to tell the container
    zeb::Stream &stream = *opened.stream;
    const GapTable &gaps = opened.gaps;
    // The first byte the download holds, and the received bytes from there.
    int64_t first = 0;
    for (const Gap &gap : gaps) {
        if (static_cast<int64_t>(gap.start) > first)
            break;
        first = std::max<int64_t>(first, static_cast<int64_t>(gap.end));
    }
    int64_t until = std::min(first + looked_at, stream.size());
    if (const auto next = gaps.first_ending_after(static_cast<uint64_t>(first)); next != gaps.end())
        until = std::min<int64_t>(until, static_cast<int64_t>(next->start));
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(0, until - first)));
    const int64_t position = stream.position();
    size_t have = 0;
    if (!bytes.empty()) {
        stream.seek(first);
        while (have < bytes.size()) {
            const int32_t got = stream.read(bytes.data() + have, static_cast<int32_t>(bytes.size() - have));
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        stream.seek(position);
    }
    bytes.resize(have);
    const Fill fill = choose_fill(bytes, first, opened.name());
    // The bytes around a gap, for the fills that look at them, from a stream
    // of their own, opened when first wanted: the one being read keeps its place.
    struct Probe {
        OpenedDownload opened;
        bool tried = false;
    };
    auto probe = std::make_shared<Probe>();
    opened.filler = std::make_shared<GapFiller>(
        fill, gaps, stream.size(), [probe, &module, path](int64_t at, uint8_t *out, size_t count) {
            if (!probe->tried) {
                probe->tried = true;
                probe->opened = open_download(module, path, OpenOptions::in_mode(GapMode::zero));
            }
            if (!probe->opened)
                return size_t{0};
            zeb::Stream &probe_stream = *probe->opened.stream;
            probe_stream.seek(at);
            size_t have = 0;
            while (have < count) {
                const int32_t got =
                    probe_stream.read(out + have, static_cast<int32_t>(std::min<size_t>(count - have, 1 << 20)));
                if (got <= 0)
                    break;
                have += static_cast<size_t>(got);
            }
            return have;
        });
}

} // namespace

} // namespace dl
