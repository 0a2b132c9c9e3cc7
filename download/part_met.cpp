#include "part_met.h"

#include "map.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace dl {

namespace fs = std::filesystem;

bool past_module_limit(const PartMetRead &read)
{
    const partmet::Download &d = read.download;
    // One sign is enough, since the size may be unknown. A gap's second value is its end:
    // 4,294,967,295 still fits, 4,294,967,296 does not.
    return d.large || (d.size && *d.size > module_limit) ||
           std::any_of(d.gaps.begin(), d.gaps.end(), [](const auto &gap) { return gap.second > module_limit; });
}

std::optional<std::string> why_not_streamable(const PartMetRead &read, GapMode mode, const karvel_os::FileStamp *part)
{
    const partmet::Download &d = read.download;
    // Tested before emptiness, so an oversized download with nothing received is refused for its
    // size in a mode that moves offsets, and as empty or missing in one that keeps them.
    if (past_module_limit(read) && !row_of(mode).keeps_offsets)
        return (d.name.empty() ? read.met_path : d.name) + " is " +
               (d.size ? human_size(*d.size) + " (" + std::to_string(*d.size) + " bytes)" : std::string("larger than 4 GiB")) +
               ": " +
               row_of(mode).name + " mode plays downloads up to 4 GiB; zero and auto mode play it (--gap-mode zero)";
    if (nothing_received_yet(read, part)) {
        // With an error code, a failed look does not throw; it reads as missing.
        std::error_code error;
        return "nothing has been received yet: the part file named by " + read.met_path + " is " +
               (fs::exists(d.part_path, error) ? "empty: " : "missing: ") + d.part_path;
    }
    return std::nullopt;
}

bool nothing_received_yet(const PartMetRead &read, const karvel_os::FileStamp *part)
{
    // A stamp handed in saves another look at the disk. A part file that exists but is not regular
    // does not count as empty, whatever its size says.
    const karvel_os::FileStamp looked = part != nullptr ? *part : karvel_os::stamp_of(read.download.part_path);
    return !looked.found || (looked.regular && looked.size == 0);
}

partmet::ReadResult read_part_met_file(const std::string &file, const std::string &met_path,
                                       karvel_os::FileStamp *stamp)
{
    constexpr size_t largest_file = 64u << 20; // no part.met comes near it
    const karvel_os::FileBytes got = karvel_os::read_regular_file(file, largest_file);
    // Set before the outcome is judged, so that even after a refusal read_part_met can tell a
    // special file from an absent one.
    if (stamp != nullptr)
        *stamp = got.stamp;
    partmet::ReadResult result;
    switch (got.outcome) {
    case karvel_os::FileBytes::read:
        return partmet::read_part_met(got.bytes.data(), got.bytes.size(), met_path.empty() ? file : met_path);
    case karvel_os::FileBytes::not_regular:
        result.reason = "it is not a regular file";
        return result;
    case karvel_os::FileBytes::too_large:
        result.reason = "it is larger than any part.met";
        return result;
    case karvel_os::FileBytes::missing:
    case karvel_os::FileBytes::failed:
        break;
    }
    result.reason = "it cannot be read";
    return result;
}

namespace {

// Names of a download's own files: never taken for a finished file, whose
// zeros would pass for data.
bool download_file_name(const std::string &path)
{
    // Only the last path element is compared, and case matters. 001.part.met.bak is caught by its
    // final .bak.
    const std::string name = fs::path(path).filename().string();
    for (const char *end : {".part", ".met", ".bak"}) {
        if (name.ends_with(end))
            return true;
    }
    return false;
}

// The file itself as a complete download: its name, its size, no gap.
PartMetRead finished_file(const std::string &path, const karvel_os::FileStamp &stamp)
{
    PartMetRead read;
    read.met_path = path;
    read.stamp = stamp;
    read.finished_file = true;
    partmet::Download &d = read.download;
    d.layout = partmet::Layout::other;
    d.name = fs::path(path).filename().string();
    // Size and transferred come from the same stamp, so the two agree even if the file changes
    // meanwhile.
    d.size = stamp.size;
    d.transferred = stamp.size;
    d.part_path = path;
    return read;
}

// A part.met written this lately that does not read whole is being
// rewritten in place (cut to nothing, then written anew, as a client that
// saves in place does): it is read again a moment later, for at most as
// long; a while into that its .bak copy, when it reads, stands in.
constexpr int64_t rewrite_ns = 1'000'000'000;
constexpr auto rewrite_waited_at_most = std::chrono::seconds(1);
constexpr auto bak_after = std::chrono::milliseconds(50);
constexpr auto read_again_after = std::chrono::milliseconds(2);

// (Cut to nothing under the read, or not yet written past its first
// bytes: it reads as empty, or as a part.met cut short, or as neither.)
bool being_rewritten(const std::string &candidate, const karvel_os::FileStamp &stamp)
{
    // A part file's own bytes may begin as a part.met's do: only a .met is one.
    return candidate.ends_with(".met") && stamp.found && stamp.regular && stamp.looked - stamp.written < rewrite_ns;
}

// A part.met caught being rewritten, and why it did not read.
struct Rewriting {
    std::string met;
    std::string reason;
};

// One reading, as read_part_met says; when rewriting is given, a part.met
// caught being rewritten is named there and read no further.
Result<PartMetRead> read_once(const std::string &path, Rewriting *rewriting)
{
    std::error_code error;
    if (fs::is_directory(path, error))
        return Failure{path + " is a directory, not a download"};
    std::optional<std::pair<std::string, partmet::ReadResult>> damaged;
    std::string not_regular; // a candidate that is a FIFO or a device: never read
    for (const std::string &candidate : {path, path + ".met"}) {
        karvel_os::FileStamp stamp;
        partmet::ReadResult result = read_part_met_file(candidate, "", &stamp);
        if (result.ok)
            return PartMetRead{candidate, std::move(result.download), "", stamp};
        if (stamp.found && !stamp.regular) {
            if (not_regular.empty())
                not_regular = candidate;
            continue;
        }
        if (rewriting != nullptr && being_rewritten(candidate, stamp)) {
            *rewriting = {candidate, result.reason};
            return Failure{candidate + " is being rewritten"};
        }
        if (result.is_part_met && !damaged)
            damaged.emplace(candidate, std::move(result));
    }
    if (damaged) {
        const std::string &met = damaged->first;
        karvel_os::FileStamp stamp;
        partmet::ReadResult copy = read_part_met_file(met + ".bak", met, &stamp);
        if (copy.ok) {
            return PartMetRead{met + ".bak", std::move(copy.download),
                               met + " is damaged (" + damaged->second.reason + "); reading its copy " + met +
                                   ".bak",
                               stamp};
        }
        return Failure{met + " is not a part.met file that karvel can read (" + damaged->second.reason + ")"};
    }
    if (!not_regular.empty())
        return Failure{not_regular + " is not a regular file"};
    const bool exists = fs::exists(path, error);
    const bool beside = fs::exists(path + ".met", error);
    // No part.met, but its .bak copy: the client is replacing it (removed,
    // the new one not yet in place).
    if (!exists && !beside) {
        for (const std::string &met : {path, path + ".met"}) {
            karvel_os::FileStamp stamp;
            partmet::ReadResult copy = read_part_met_file(met + ".bak", met, &stamp);
            if (copy.ok)
                return PartMetRead{met + ".bak", std::move(copy.download),
                                   met + " is missing; reading its copy " + met + ".bak", stamp};
        }
    }
    if (!exists)
        return Failure{path + " does not exist" +
                       (beside ? ", and " + path + ".met is not a part.met file" : ", nor does " + path + ".met")};
    if (!beside && !download_file_name(path)) {
        const karvel_os::FileStamp stamp = karvel_os::stamp_of(path);
        if (stamp.found && stamp.regular)
            return finished_file(path, stamp);
    }
    if (beside)
        return Failure{path + " is not a part.met file, and neither is " + path + ".met"};
    // A part.met's own name has no part.met beside it to speak of.
    if (path.ends_with(".met"))
        return Failure{path + " is not a part.met file that karvel can read"};
    return Failure{path + " is not a part.met file, and there is no " + path + ".met beside it"};
}

} // namespace

Result<PartMetRead> read_part_met(const std::string &path)
{
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        const bool may_wait = std::chrono::steady_clock::now() - began < rewrite_waited_at_most;
        Rewriting rewriting;
        Result<PartMetRead> read = read_once(path, may_wait ? &rewriting : nullptr);
        if (rewriting.met.empty())
            return read;
        if (std::chrono::steady_clock::now() - began >= bak_after) {
            const std::string &met = rewriting.met;
            karvel_os::FileStamp stamp;
            partmet::ReadResult copy = read_part_met_file(met + ".bak", met, &stamp);
            if (copy.ok)
                return PartMetRead{met + ".bak", std::move(copy.download),
                                   met + " is damaged (" + rewriting.reason + "); reading its copy " + met + ".bak",
                                   stamp};
        }
        std::this_thread::sleep_for(read_again_after);
    }
}

} // namespace dl
