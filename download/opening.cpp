#include "opening.h"

#include "os.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>

namespace dl {

namespace fs = std::filesystem;

namespace {

bool choose_auto_fill(OpenedDownload &opened, Module &module, const std::string &path);

// A stream of the module whose lines reach the caller's sink once it is
// open: an attempt that fails and is retried another way says nothing a user
// needs (the module's refusal of a client's layout, its look for PATH.met),
// so the lines of its open are held, and passed on by release() when the
// attempt is the one kept. Every line of the open is kept in its open log.
std::unique_ptr<zeb::Stream> make_stream(Module &module, const std::string &path, const zeb::OptionValues &values,
                                         const OpenOptions &options, std::shared_ptr<std::atomic<bool>> *holding)
{
    *holding = std::make_shared<std::atomic<bool>>(true);
    zeb::LogSink sink = nullptr;
    if (options.sink) {
        sink = [held = *holding, to = options.sink](const zeb::LogEntry &entry) {
            if (!held->load())
                to(entry);
        };
    }
    return std::make_unique<zeb::Stream>(module.host, module.access_name, path, values, std::move(sink));
}

// The attempt kept: the lines of its open go to the sink when they are
// shown as they come, then every later line.
void release(const zeb::Stream &stream, std::atomic<bool> &holding, const OpenOptions &options)
{
    if (options.lines_as_they_come && options.sink) {
        for (const zeb::LogEntry &entry : stream.open_log())
            options.sink(entry);
    }
    holding.store(false);
}

} // namespace

namespace {

GapMode mode_of(Module &module, const OpenOptions &options)
{
    return options.mode.value_or(
        gap_mode_of_module_value(module.host.option_int("gap-mode", &options.values)).value_or(GapMode::remove));
}

zeb::OptionValues values_of(const OpenOptions &options)
{
    return options.mode ? module_values(*options.mode, options.values) : options.values;
}

// The open done: the stream, the gap table it reads by, and the fill of auto mode.
OpenedDownload finish(OpenedDownload opened, std::unique_ptr<zeb::Stream> stream, Module &module,
                      const std::string &path, const OpenOptions &options)
{
    opened.stream = std::move(stream);
    if (opened.download) {
        opened.gaps = GapTable::of_ranges(opened.download->gaps);
        opened.past_module = GapTable::of_ranges(opened.download->gaps, module_limit);
    } else {
        opened.gaps = opened.report.gaps;
    }
    if (options.mode == GapMode::auto_fill && !choose_auto_fill(opened, module, path)) {
        opened.stream.reset();
        opened.reason = "the stream of " + path + " cannot go back to its start";
    }
    return opened;
}

// The module's second attempt: the copy of what the host read, in its
// layout. opened holds what the first attempt said, if there was one.
OpenedDownload open_copy(Module &module, const std::string &path, const PartMetRead &read,
                         std::shared_ptr<const ModuleCopy> copy, const OpenOptions &options, OpenedDownload opened,
                         int32_t status, const std::function<void(std::shared_ptr<const ModuleCopy>)> &keep)
{
    const GapMode mode = mode_of(module, options);
    // The module's refusal of a client's layout says nothing to the user.
    const bool module_layout = read.download.layout == partmet::Layout::module;
    if (const std::optional<std::string> why = why_not_streamable(read, mode)) {
        opened.nothing_received =
            nothing_received_yet(read) && (!past_module_limit(read) || row_of(mode).keeps_offsets);
        opened.reason = *why;
        opened.status = status;
        if (module_layout)
            opened.lines = opened.report.lines;
        return opened;
    }
    opened.warning = read.warning;
    if (!copy) {
        Result<std::shared_ptr<ModuleCopy>> written = ModuleCopy::write(read.download);
        if (!written) {
            opened.reason = "cannot hand " + path + " to the module: " + written.reason();
            opened.status = status;
            opened.lines = opened.report.lines;
            return opened;
        }
        copy = std::move(*written);
    }
    std::shared_ptr<std::atomic<bool>> holding;
    auto second = make_stream(module, copy->path(), values_of(options), options, &holding);
    const int32_t copy_status = second->open();
    OpenReport copy_report = report_open(copy->path(), second->open_log(), copy_status == 0);
    opened.said.insert(opened.said.end(), second->open_log().begin(), second->open_log().end());
    if (copy_status != 0) {
        opened.lines = copy_report.lines;
        opened.reason = "the part file named by " + read.met_path + " cannot be read: " + read.download.part_path;
        return opened;
    }
    release(*second, *holding, options);
    if (keep)
        keep(copy);
    opened.report = std::move(copy_report);
    opened.met_path = read.met_path;
    opened.download = read.download;
    opened.through_copy = true;
    return finish(std::move(opened), std::move(second), module, path, options);
}

} // namespace

OpenedDownload open_reading(Module &module, const std::string &path, const PartMetRead &read,
                            std::shared_ptr<const ModuleCopy> copy, const OpenOptions &options)
{
    OpenedDownload opened;
    opened.mode = options.mode;
    opened = open_copy(module, path, read, std::move(copy), options, std::move(opened), 0, nullptr);
    if (!opened && options.lines_as_they_come)
        opened.lines = opened.said;
    opened.said.clear();
    return opened;
}

namespace {

OpenedDownload open_attempts(Module &module, const std::string &path, const OpenOptions &options)
{
    OpenedDownload opened;
    opened.mode = options.mode;
    // A client's part.met that the module refused before, unchanged since:
    // it would refuse it again, so its copy is opened at once.
    karvel_os::FileStamp stamp;
    std::optional<OpenCache::Known> known;
    const bool cached = options.cache && !options.lines_as_they_come && path != "-";
    if (cached) {
        stamp = karvel_os::stamp_of(path);
        if (stamp.settled() && stamp.regular)
            known = options.cache->find(path, stamp);
    }
    int32_t status = 0;
    if (!known) {
        std::shared_ptr<std::atomic<bool>> holding;
        auto first = make_stream(module, path, values_of(options), options, &holding);
        status = first->open();
        opened.report = report_open(path, first->open_log(), status == 0);
        opened.said = first->open_log();
        if (status == 0) {
            release(*first, *holding, options);
            opened.met_path = opened.report.met_path;
            return finish(std::move(opened), std::move(first), module, path, options);
        }
    }

    // The module's lines, and the reason, when the host cannot help either.
    auto refuse = [&](std::string reason) {
        opened.reason = std::move(reason);
        opened.status = status;
        opened.lines = opened.report.lines;
        return std::move(opened);
    };

    std::error_code error;
    if (!known && path != "-" && fs::is_directory(path, error)) {
        // Said in one line: what the module makes of a folder is no news.
        opened.reason = path + " is a directory, not a download";
        opened.status = status;
        return opened;
    }
    if (!known && path == "-")
        return refuse(opened.report.reason);
    Result<PartMetRead> read = known ? Result<PartMetRead>(known->read) : read_part_met(path);
    if (!read) {
        // The module's own reason where it read further than the host's reader could.
        opened.nothing_received = opened.report.nothing_received();
        return refuse(opened.nothing_received ? opened.report.reason : read.reason());
    }
    // Kept only of a part.met read whole from the path itself: a reading
    // through PATH.met or a .bak copy hangs on other files too.
    std::function<void(std::shared_ptr<const ModuleCopy>)> keep;
    if (cached && !known && stamp.settled() && read->met_path == path && read->warning.empty()) {
        keep = [&](std::shared_ptr<const ModuleCopy> copy) {
            options.cache->keep(path, OpenCache::Known{stamp, *read, std::move(copy)});
        };
    }
    return open_copy(module, path, *read, known ? known->copy : nullptr, options, std::move(opened), status, keep);
}

} // namespace

OpenedDownload open_download(Module &module, const std::string &path, const OpenOptions &options)
{
    OpenedDownload opened = open_attempts(module, path, options);
    // Where every line is shown, a failed open shows all that its attempts said.
    if (!opened && options.lines_as_they_come)
        opened.lines = opened.said;
    opened.said.clear();
    return opened;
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
        const partmet::ReadResult read = read_part_met_file(met_path);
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
// of PATH of their own. False when the stream cannot be put back.
bool choose_auto_fill(OpenedDownload &opened, Module &module, const std::string &path)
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
    if (!bytes.empty() && stream.seek(first) == 0) {
        while (have < bytes.size()) {
            const int32_t got = stream.read(bytes.data() + have, static_cast<int32_t>(bytes.size() - have));
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        if (stream.seek(position) != 0)
            return false;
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
            if (probe_stream.seek(at) != 0)
                return size_t{0};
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
    return true;
}

} // namespace

} // namespace dl
