#include "part_met.h"

#include "map.h"

#include <filesystem>

namespace dl {

namespace fs = std::filesystem;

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

Result<PartMetRead> read_part_met(const std::string &path)
{
    std::error_code error;
    if (fs::is_directory(path, error))
        return Failure{path + " is a directory, not a download"};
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
            if (!fs::is_regular_file(met + ".bak", error))
                continue;
            partmet::ReadResult copy = partmet::read_part_met_file(met + ".bak", met);
            if (copy.ok)
                return PartMetRead{met + ".bak", std::move(copy.download), met + " is missing; reading its copy " + met + ".bak"};
        }
    }
    if (!exists)
        return Failure{path + " does not exist" +
                       (beside ? ", and " + path + ".met is not a part.met file" : ", nor does " + path + ".met")};
    return Failure{path + " is not a part.met file" +
                   (beside ? ", and neither is " + path + ".met" : ", and there is no " + path + ".met beside it")};
}

} // namespace dl
