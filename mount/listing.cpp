#include "listing.h"

#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace karvel_mount {

namespace {

namespace fs = std::filesystem;

constexpr size_t longest_extension = 16; // bytes, the dot included: kept when a name is shortened

// The name in pieces that stay whole: an escape, or one UTF-8 character
// (a byte that begins none, alone).
std::vector<std::string> pieces_of(const std::string &name)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte < 0x20 || byte == 0x7F || byte == '/') {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            pieces.emplace_back(escape);
            ++at;
            continue;
        }
        size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        size_t whole = 1;
        while (whole < length && at + whole < name.size() && (static_cast<unsigned char>(name[at + whole]) & 0xC0) == 0x80)
            ++whole;
        if (whole != length)
            whole = 1;
        // A format character (a bidirectional control turns the name
        // around: "\u202Evkm.exe" reads as "exe.mkv") becomes U+FFFD.
        if (whole > 1 && dl::is_format_character(dl::decode_utf8(name.data() + at, whole))) {
            pieces.emplace_back("\xEF\xBF\xBD");
            at += whole;
            continue;
        }
        pieces.push_back(name.substr(at, whole));
        at += whole;
    }
    return pieces;
}

std::string joined(const std::vector<std::string> &pieces, size_t from, size_t to)
{
    std::string text;
    for (size_t i = from; i < to; ++i)
        text += pieces[i];
    return text;
}

// The name made a file name of at most limit bytes.
std::string fitted(const std::string &name, size_t limit)
{
    if (name == "." || name == "..")
        return name == "." ? "%2E" : "%2E%2E";
    const std::vector<std::string> pieces = pieces_of(name);
    std::string whole = joined(pieces, 0, pieces.size());
    if (whole.size() <= limit)
        return whole;
    // The extension: from the last dot that does not begin the name.
    size_t stem_end = pieces.size();
    for (size_t i = pieces.size(); i-- > 1;) {
        if (pieces[i] == ".") {
            stem_end = i;
            break;
        }
    }
    std::string extension = joined(pieces, stem_end, pieces.size());
    if (extension.size() > longest_extension || extension.size() >= limit) {
        stem_end = pieces.size();
        extension.clear();
    }
    std::string stem;
    for (size_t i = 0; i < stem_end && stem.size() + pieces[i].size() + extension.size() <= limit; ++i)
        stem += pieces[i];
    return stem + extension;
}

} // namespace

std::string file_name_for(const std::string &name) { return fitted(name, longest_file_name); }

std::vector<std::string> file_names(const std::vector<std::pair<std::string, std::string>> &ids_and_names)
{
    std::vector<std::string> names;
    for (const auto &[id, name] : ids_and_names)
        names.push_back(name.empty() ? fitted(id, longest_file_name) : file_name_for(name));
    // A prefixed name is unique (an id holds no space), but may meet an
    // unprefixed one, which is then prefixed in the next round.
    std::vector<bool> prefixed(names.size(), false);
    for (bool clashed = true; clashed;) {
        clashed = false;
        std::map<std::string, int> uses;
        for (const std::string &name : names)
            ++uses[name];
        for (size_t i = 0; i < names.size(); ++i) {
            if (uses[names[i]] < 2 || prefixed[i])
                continue;
            const std::string &id = ids_and_names[i].first;
            const std::string &own = ids_and_names[i].second;
            const std::string prefix = fitted(id, longest_file_name / 2) + " ";
            names[i] = prefix + fitted(own.empty() ? id : own, longest_file_name - prefix.size());
            prefixed[i] = true;
            clashed = true;
        }
    }
    return names;
}

Listing::Listing(std::vector<std::string> paths, Warn warn, std::chrono::milliseconds fresh_for)
    : catalog_(std::move(paths), {.watch = dl::Watchers::standard()}), warn_(std::move(warn)), fresh_for_(fresh_for)
{
}

std::vector<MountedFile> Listing::files()
{
    std::lock_guard lock(mutex_);
    if (!listed_ || std::chrono::steady_clock::now() - *listed_ >= fresh_for_)
        return list_locked();
    return files_;
}

std::vector<MountedFile> Listing::list_now()
{
    std::lock_guard lock(mutex_);
    return list_locked();
}

std::optional<MountedFile> Listing::find(const std::string &name)
{
    for (MountedFile &file : files()) {
        if (file.name == name)
            return std::move(file);
    }
    return std::nullopt;
}

std::vector<MountedFile> Listing::list_locked()
{
    std::map<std::string, const MountedFile *> before;
    for (const MountedFile &file : files_)
        before[file.id] = &file;
    std::vector<MountedFile> listed;
    std::map<std::string, std::string> warned;
    // Said once, and again only when the reason changes.
    const auto left_out = [&](const std::string &part_met, const std::string &reason) {
        if (auto it = warned_.find(part_met); it == warned_.end() || it->second != reason)
            warn_(part_met + ": not mounted: " + reason);
        warned[part_met] = reason;
    };
    for (const dl::CatalogEntry &entry : catalog_.list()) {
        const bool waits_for_bytes = entry.read && dl::nothing_received_yet(*entry.read);
        if (!entry.read || (!entry.error.empty() && !waits_for_bytes)) {
            std::error_code error;
            if (!entry.read && before.count(entry.id) != 0 && fs::exists(entry.part_met, error)) {
                // A part.met caught in the middle of a rewrite: the download stays as it was.
                listed.push_back(*before[entry.id]);
                continue;
            }
            left_out(entry.part_met, entry.error);
            continue;
        }
        const partmet::Download &download = entry.read->download;
        MountedFile file;
        file.id = entry.id;
        file.path = entry.path;
        file.part_met = entry.part_met;
        file.own_name = entry.name;
        if (download.name.empty()) {
            // The module's layout names none: the part.met's, as the client numbers it.
            std::string base = fs::path(entry.part_met).filename().string();
            for (const char *end : {".bak", ".met", ".part"}) {
                if (base.size() > std::strlen(end) && base.ends_with(end))
                    base.resize(base.size() - std::strlen(end));
            }
            file.own_name = base;
        }
        std::error_code error;
        if (download.size) {
            file.size = *download.size;
        } else {
            // The module's layout names no size: what the part file holds, or
            // to the end of its last gap.
            const uintmax_t part = fs::file_size(download.part_path, error);
            file.size = error ? 0 : part;
            if (!download.gaps.empty())
                file.size = std::max(file.size, download.gaps.back().second);
        }
        // No file can be that long: its offsets would not fit (stat fails for
        // it, and a listing shows it without attributes).
        if (file.size > largest_file_size) {
            left_out(entry.part_met, "its size, " + std::to_string(file.size) +
                                         " bytes, is past the largest file offset");
            continue;
        }
        // The part.met the client writes, where a .bak copy stands in for it.
        std::string met = entry.part_met;
        if (met.ends_with(".bak") && fs::exists(met.substr(0, met.size() - 4), error))
            met.resize(met.size() - 4);
        file.modified = fs::last_write_time(met, error);
        listed.push_back(std::move(file));
    }
    warned_ = std::move(warned);

    std::vector<std::pair<std::string, std::string>> ids_and_names;
    for (const MountedFile &file : listed)
        ids_and_names.emplace_back(file.id, file.own_name);
    const std::vector<std::string> names = file_names(ids_and_names);
    for (size_t i = 0; i < listed.size(); ++i)
        listed[i].name = names[i];
    files_ = std::move(listed);
    listed_ = std::chrono::steady_clock::now();
    return files_;
}

} // namespace karvel_mount
