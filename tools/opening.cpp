/*
 * Turns a path into an open zeb::Stream, with open_download at the centre: it tries the module on
 * the path itself, and after a refusal goes through read_download, why_not_streamable and
 * ModuleCopy::write to a second stream on a rewritten copy. choose_auto_fill then samples the
 * stream and attaches a filler, which OpenedDownload::read applies to what it reads.
 * FollowedDownload::refresh runs the same path again when the part.met changes and carries the
 * position over with physical_of and logical_of. The copies share one private directory per
 * process, guarded by a mutex. The gap tables are taken to be sorted by start throughout.
 */
#include "opening.h"

#include "download.h"
#include "met_writer.h"
#include "os.h"

#include <atomic>
#include <fstream>

namespace karvel_cli {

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
        // A failed directory is dropped after its error has been copied out, so the next call
        // tries afresh instead of repeating the old failure.
        directory.reset();
        return {};
    }
    return directory->path();
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits at both kinds of separator and drops empty parts, so that "\a\\b/c" gives a, b and c. The
// comparison in name_the_module_resolves needs lists without empty entries.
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

// Gives the exact count beside the rounded one: 5368709120 becomes "5.0 GiB (5368709120 bytes)".
// Dividing stops at TiB, the last unit in the table.
std::string human_size(uint64_t bytes)
{
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s (%llu bytes)", value, units[unit],
                      static_cast<unsigned long long>(bytes));
    return text;
}

} // namespace

std::optional<std::string> why_not_streamable(const ReadDownload &read)
{
    const partmet::Download &d = read.download;
    const std::string name = d.name.empty() ? read.met_path : d.name;
    // A size of exactly 4294967295 still passes and 4294967296 does not. The gap ends are tested
    // as well, because the size may be unknown and because ModuleCopy::write narrows them to 32
    // bits.
    bool past_limit = d.large || (d.size && *d.size > module_limit);
    for (const auto &gap : d.gaps)
        past_limit = past_limit || gap.second > module_limit;
    if (past_limit)
        return name + " is " + (d.size ? human_size(*d.size) : std::string("larger than 4 GiB")) +
               ": the module handles downloads up to 4 GiB";
    std::error_code error;
    const bool exists = fs::exists(d.part_path, error);
    // The size is asked only of a regular file. If it cannot be read, file_size gives the largest
    // value and not 0, so such a file is not called empty.
    if (!exists || (fs::is_regular_file(d.part_path, error) && fs::file_size(d.part_path, error) == 0))
        return "nothing has been received yet: the part file named by " + read.met_path + " is " +
               (exists ? "empty: " : "missing: ") + d.part_path;
    return std::nullopt;
}

// The file is removed first and its exit entry given up after that, so a signal between the two
// still finds the path registered. An empty path_ means that write() gave up before it had chosen
// a file.
ModuleCopy::~ModuleCopy()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    karvel_os::keep_at_exit(path_);
}

std::unique_ptr<ModuleCopy> ModuleCopy::write(const partmet::Download &download, std::string *error)
{
    // Numbers the copies 1.part.met, 2.part.met and so on. Being atomic, it gives streams opened
    // at the same time different files in the shared directory.
    static std::atomic<unsigned> made{0};
    const std::string directory = copies_directory(error);
    if (directory.empty())
        return nullptr;
    std::unique_ptr<ModuleCopy> copy(new ModuleCopy);
    const std::string path = (fs::path(directory) / (std::to_string(++made) + ".part.met")).string();
    // The part path is made absolute first: the copy lies in another directory, and a relative
    // name would be looked up from there. The length is tested on the result, since the relative
    // form can be longer than the path it came from.
    const std::string name = name_the_module_resolves(path, fs::absolute(download.part_path).string());
    if (name.size() > longest_module_name) {
        *error = "the part file's path is longer than the module takes: " + download.part_path;
        return nullptr;
    }
    partmet::MetWriter met;
    met.part_name(name);
    int number = 0;
    // The casts lose nothing only because open_download has asked why_not_streamable before and
    // refused gap ends past 32 bits. The gaps are numbered from 0 in table order.
    for (const auto &[start, end] : download.gaps)
        met.gap(number++, static_cast<uint32_t>(start), static_cast<uint32_t>(end));
    const partmet::Bytes bytes = met.bytes();
    // Registered, and stored in path_, before the file is created, so that neither a signal during
    // the write nor a failed write leaves a partial copy behind.
    karvel_os::remove_at_exit(path);
    copy->path_ = path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because buffered bytes may reach the disk only now and a full disk
    // would show no earlier.
    out.close();
    if (out.fail()) {
        *error = "cannot write " + path;
        return nullptr;
    }
    return copy;
}

std::string name_the_module_resolves(const std::string &copy_path, const std::string &part_path)
{
    // The module keeps an absolute name whole unless it has the drive letter
    // of the part.met's own path, which it drops: then only a name relative
    // to the part.met's directory comes through.
    const std::string copy_drive = copy_path.size() >= 2 && copy_path[1] == ':' ? copy_path.substr(0, 1) : "";
    // With no drive letter on one side, or with two different ones, the absolute name comes
    // through whole and is used as it is. Letters are compared without case, as "c:" and "C:" are
    // the same drive.
    if (!has_drive(part_path) || copy_drive.empty() || lower(copy_drive[0]) != lower(part_path[0]))
        return part_path;
    // From the copy C:\Temp\k\1.part.met to the part file C:\Data\x.part nothing is shared, so two
    // steps up and the rest give ..\..\Data\x.part. Parts are compared with case; a difference in
    // case only makes the way longer, as it climbs higher and comes down again to the same place.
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

std::optional<ReadDownload> read_download(const std::string &path, std::string *reason)
{
    std::error_code error;
    if (fs::is_directory(path, error)) {
        *reason = path + " is a directory, not a download";
        return std::nullopt;
    }
    std::optional<std::pair<std::string, partmet::ReadResult>> damaged;
    // The first candidate that reads wins. For the part file 001.part itself the first look fails,
    // as it holds the download's bytes, and 001.part.met is read next.
    for (const std::string &candidate : {path, path + ".met"}) {
        if (!fs::exists(candidate, error))
            continue;
        partmet::ReadResult result = partmet::read_part_met_file(candidate);
        if (result.ok)
            return ReadDownload{candidate, std::move(result.download), ""};
        // Only the first damaged part.met is remembered, and a file that is no part.met at all is
        // not. The .bak copy is therefore tried only after both candidates have failed: a readable
        // PATH.met goes before the backup of a damaged PATH.
        if (result.is_part_met && !damaged)
            damaged.emplace(candidate, std::move(result));
    }
    if (damaged) {
        const std::string &met = damaged->first;
        partmet::ReadResult copy = partmet::read_part_met_file(met + ".bak", met);
        if (copy.ok) {
            return ReadDownload{met + ".bak", std::move(copy.download),
                                met + " is damaged (" + damaged->second.reason + "); reading its copy " + met +
                                    ".bak"};
        }
        *reason = met + " is not a part.met file that karvel can read (" + damaged->second.reason + ")";
        return std::nullopt;
    }
    // Nothing here was recognised as a part.met. The two tests choose among four messages, so that
    // the user learns what was found at PATH and at PATH.met.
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

OpenedDownload open_download(Session &session, const std::string &path, ErrorLog &log, zeb::OptionValues values,
                             bool report)
{
    OpenedDownload opened;
    auto first = std::make_unique<zeb::Stream>(session.host, session.access_name, path, values, log.sink());
    // Held during the open because a refusal is not final yet: the copy may still open, and then
    // the module's complaints would only mislead.
    log.hold(true);
    const int32_t status = first->open();
    log.hold(false);
    if (status == 0) {
        zeb::Stream::Opened what;
        // met_path stays empty when the stream cannot tell it, and FollowedDownload::refresh then
        // never looks for changes.
        if (first->opened(&what))
            opened.met_path = what.met_path;
        opened.stream = std::move(first);
        return opened;
    }

    // The module's lines of an open that the log held back, when they are to be seen.
    auto show_module_lines = [&](const std::string &opened_path, const zeb::Stream &stream) {
        if (!log.live()) {
            for (const zeb::LogEntry &entry : zeb::relevant_lines(opened_path, stream.open_log()))
                log.print(entry);
        }
        log.finish();
    };
    // The module's lines, and the reason, when the host cannot help either.
    auto refuse = [&](const std::string &reason, bool module_lines = true) {
        // Without report nothing is printed and the caller just gets an empty result, as refresh
        // and the probe of choose_auto_fill want it.
        if (!report)
            return OpenedDownload{};
        if (module_lines)
            show_module_lines(path, *first);
        else
            log.finish();
        complain(log.verbose() ? reason + " (status " + std::to_string(status) + ")" : reason);
        return OpenedDownload{};
    };

    std::error_code error;
    // Neither of these is a file that read_download could parse, so the reason has to come from
    // the module's own log.
    if (path == "-" || fs::is_directory(path, error))
        return refuse(zeb::explain_refusal(path, first->open_log()));
    std::string reason;
    std::optional<ReadDownload> read = read_download(path, &reason);
    if (!read) {
        // The module's own reason where it read further than the host's reader could.
        return refuse(zeb::nothing_received(path, first->open_log()) ? zeb::explain_refusal(path, first->open_log())
                                                                      : reason);
    }
    // The module's refusal of a client's layout says nothing to the user.
    const bool module_layout = read->download.layout == partmet::Layout::module;
    // Has to come before the copy is written, which relies on these limits. The module's lines are
    // shown only for its own layout.
    if (const std::optional<std::string> why = why_not_streamable(*read))
        return refuse(*why, module_layout);
    if (!read->warning.empty() && report)
        complain("warning: " + read->warning);

    std::string copy_error;
    // Lives until this function returns, on each way out, and then removes its file. The second
    // stream therefore has to get all it needs from the part.met during open().
    const std::unique_ptr<ModuleCopy> copy = ModuleCopy::write(read->download, &copy_error);
    if (!copy)
        return refuse("cannot hand " + path + " to the module: " + copy_error);
    auto second = std::make_unique<zeb::Stream>(session.host, session.access_name, copy->path(), values, log.sink());
    log.hold(true);
    const int32_t copy_status = second->open();
    log.hold(false);
    if (copy_status != 0) {
        if (!report)
            return OpenedDownload{};
        show_module_lines(copy->path(), *second);
        // Names the part file and the part.met it was read from, because the path of the temporary
        // copy would mean nothing to the user.
        complain("the part file named by " + read->met_path + " cannot be read: " + read->download.part_path);
        return OpenedDownload{};
    }
    opened.stream = std::move(second);
    // The part.met that was read and not the copy: refresh watches this file for changes, and the
    // copy is about to vanish.
    opened.met_path = read->met_path;
    opened.download = std::move(read->download);
    opened.through_copy = true;
    return opened;
}

int32_t OpenedDownload::read(uint8_t *buffer, int32_t length)
{
    // Taken before the read moves it: the filler needs the offset of the first byte in buffer to
    // find the gaps in it.
    const int64_t position = stream->position();
    const int32_t got = stream->read(buffer, length);
    if (filler && got > 0)
        filler->apply(position, buffer, static_cast<size_t>(got));
    return got;
}

std::string download_name(const OpenedDownload &opened)
{
    if (opened.download && !opened.download->name.empty())
        return opened.download->name;
    if (!opened.met_path.empty()) {
        // Read again here because a download that the module opened by itself carries no parsed
        // part.met.
        const partmet::ReadResult read = partmet::read_part_met_file(opened.met_path);
        if (read.ok && !read.download.name.empty())
            return read.download.name;
    }
    std::string name = fs::path(opened.met_path).filename().string();
    // The longer ending comes first: 001.part.met has to become 001, and with .met first it would
    // be 001.part. A name that is no longer than the ending is not cut by it, so the result is
    // never empty for that reason.
    for (const std::string end : {".part.met", ".met"}) {
        if (name.size() > end.size() && name.ends_with(end))
            return name.substr(0, name.size() - end.size());
    }
    return name;
}

void choose_auto_fill(OpenedDownload &opened, Session &session, const std::string &path)
{
    constexpr int64_t looked_at = 64 * 1024; // bytes of the first received range read to tell the container
    zeb::Stream &stream = *opened.stream;
    zeb::Stream::Opened what;
    stream.opened(&what);
    opened.gaps = what.gaps;
    // The first byte the download holds, and the received bytes from there.
    int64_t first = 0;
    // With the gaps [0,1000), [1000,3000) and [5000,9000), first moves to 1000, then to 3000, and
    // stops at the third. The loop further down then cuts until to 5000, so that 2000 received
    // bytes are looked at and no filler zeros.
    for (const auto &[start, end] : opened.gaps) {
        if (start > first)
            break;
        first = std::max<int64_t>(first, end);
    }
    int64_t until = std::min(first + looked_at, stream.size());
    for (const auto &[start, end] : opened.gaps) {
        if (start > first) {
            until = std::min<int64_t>(until, start);
            break;
        }
    }
    // A download that is one gap from start to end has first at its size, which leaves no bytes;
    // choose_fill then gets an empty sample and the name.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(0, until - first)));
    const int64_t position = stream.position();
    size_t have = 0;
    if (!bytes.empty()) {
        stream.seek(first);
        // A read may return less than asked, so it is repeated until the sample is full, the
        // stream ends or a read fails.
        while (have < bytes.size()) {
            const int32_t got = stream.read(bytes.data() + have, static_cast<int32_t>(bytes.size() - have));
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        stream.seek(position);
    }
    bytes.resize(have);
    opened.fill = choose_fill(bytes, first, download_name(opened));
    // The bytes around a gap, for the fills that look at them, from a stream
    // of their own, opened when first wanted: the one being read keeps its place.
    struct Probe {
        // Declared before opened so that it is destroyed after it: the stream in opened was given
        // this log's sink.
        ErrorLog log{false};
        OpenedDownload opened;
        bool tried = false;
    };
    // Shared, because a Probe holds a stream and cannot be copied while the function that captures
    // it may be. The session is captured by reference and must outlive the filler.
    auto probe = std::make_shared<Probe>();
    opened.filler = std::make_shared<GapFiller>(
        *opened.fill, opened.gaps, stream.size(), [probe, &session, path](int64_t at, uint8_t *out, size_t count) {
            if (!probe->tried) {
                // Set before the attempt, so that a download that cannot be opened is tried once
                // and not again at each gap.
                probe->tried = true;
                probe->opened = open_download(session, path, probe->log, {{"gap-mode", "2"}}, false);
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

// Takes off the gap bytes before the place. With the gaps [10,20) and [30,40), 25 becomes 15, and
// 35 becomes 20. A place inside a gap thus lands on the gap's start, from which physical_of leads
// to the first received byte after it, 40.
int64_t logical_of(const std::vector<std::pair<uint32_t, uint32_t>> &gaps, int64_t physical)
{
    int64_t logical = physical;
    for (const auto &[start, end] : gaps) {
        if (start > physical)
            break;
        if (end > physical) {
            logical -= physical - start;
            break;
        }
        logical -= end - start;
    }
    return logical;
}

// Each gap is compared with the offset as already moved by the ones before it. With the gaps
// [10,20) and [30,40), 15 becomes 25 and stops before the second, while 20 becomes 30, meets the
// second and ends at 40.
int64_t physical_of(const std::vector<std::pair<uint32_t, uint32_t>> &gaps, int64_t logical)
{
    int64_t physical = logical;
    for (const auto &[start, end] : gaps) {
        if (start > physical)
            break;
        physical += end - start;
    }
    return physical;
}

// stamp() reads opened_.met_path, so opened_ must stay declared before stamp_ in the class:
// members are initialised in that order.
FollowedDownload::FollowedDownload(Session &session, ErrorLog &log, std::string path, OpenedDownload opened,
                                   zeb::OptionValues values)
    : session_(session), log_(log), path_(std::move(path)), values_(std::move(values)), opened_(std::move(opened)),
      stamp_(stamp()), last_look_(std::chrono::steady_clock::now())
{
}

// Nothing when either value cannot be read, for example while the file is being replaced. refresh
// takes that as no change and keeps the old stamp.
std::optional<FollowedDownload::Stamp> FollowedDownload::stamp() const
{
    std::error_code error;
    Stamp now;
    now.size = fs::file_size(opened_.met_path, error);
    if (error)
        return std::nullopt;
    now.time = fs::last_write_time(opened_.met_path, error);
    if (error)
        return std::nullopt;
    return now;
}

bool FollowedDownload::refresh(std::chrono::milliseconds interval)
{
    const auto now = std::chrono::steady_clock::now();
    if (opened_.met_path.empty() || now - last_look_ < interval)
        return false;
    // Moved on at each look, changed or not, so that frequent calls do not touch the disk more
    // often than interval allows.
    last_look_ = now;
    const std::optional<Stamp> current = stamp();
    if (!current || current == stamp_)
        return false;

    // The place in the download, in the part file's offsets.
    zeb::Stream &old_stream = *opened_.stream;
    zeb::Stream::Opened before;
    old_stream.opened(&before);
    const int32_t mode = session_.host.option_int("gap-mode", &values_);
    const int64_t position = old_stream.position();
    // In mode 0 the position counts only received bytes. With the old gap [10,20), position 15 is
    // byte 25 of the part file; if the gap has shrunk to [10,12), the new stream is put at 23 and
    // goes on with the same byte.
    const int64_t physical = mode == 0 ? physical_of(before.gaps, position) : position;

    // A part.met being written may not read yet: it is looked at again later.
    OpenedDownload again = open_download(session_, path_, log_, values_, false);
    if (!again)
        return false;
    zeb::Stream::Opened after;
    again.stream->opened(&after);
    again.stream->seek(mode == 0 ? logical_of(after.gaps, physical) : physical);
    // The old filler was built on the old gap table, so the new stream needs its own. The position
    // just set survives, as choose_auto_fill seeks back to it.
    if (opened_.fill)
        choose_auto_fill(again, session_, path_);
    // Destroys the old stream, so old_stream must not be used from here on.
    opened_ = std::move(again);
    // Stored only after a successful open: a failed one leaves the difference in place and the
    // next look tries again. The value was taken before the open, so a write that came during it
    // still shows as a change.
    stamp_ = current;
    return true;
}

} // namespace karvel_cli
