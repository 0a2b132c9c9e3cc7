// The files of the mount: each download of the named downloads and client
// folders as one file, named by the download's own name made a valid file
// name (the part.met's number, "003", where it names none), with the
// download's full size and its part.met's modification time. The folders
// are looked at again when the listing is older than its freshness, so
// that new downloads appear and gone ones disappear. A download that
// cannot be streamed (a part.met that does not read, a size past the
// largest file) is left out, and said so once; one with nothing received
// yet is in, its reads wait for the bytes. Nothing here knows of FUSE.
#pragma once

#include "catalog.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace karvel_mount {

struct MountedFile {
    std::string name;     // in the mount
    std::string own_name; // the download's own
    std::string id;       // the catalog's, the same while the program runs
    std::string path;     // what to open
    std::string part_met; // the part.met it was read from
    uint64_t size = 0;    // the download's full size
    std::filesystem::file_time_type modified{}; // of the part.met
};

// The longest file name, in bytes, that the file systems take.
inline constexpr size_t longest_file_name = 255;
// The longest file, in bytes, whose offsets a file system can show; a
// download claiming more is left out.
inline constexpr uint64_t largest_file_size = INT64_MAX;

// A download's own name as one file name: '/' and control characters as
// %XX, "." and ".." escaped alike, shortened to longest_file_name bytes at
// a character's boundary with its extension kept. Empty for an empty name.
std::string file_name_for(const std::string &name);

// The file name of each download, given its id and its own name: the name
// made a file name (the id for an empty one), and where two or more come
// out the same, each of them as "ID NAME".
std::vector<std::string> file_names(const std::vector<std::pair<std::string, std::string>> &ids_and_names);

class Listing {
  public:
    using Warn = std::function<void(const std::string &)>;
    Listing(std::vector<std::string> paths, Warn warn,
            std::chrono::milliseconds fresh_for = std::chrono::milliseconds(1000));

    // The files, listed at most the freshness ago.
    std::vector<MountedFile> files();
    // The files, listed now.
    std::vector<MountedFile> list_now();
    std::optional<MountedFile> find(const std::string &name);

  private:
    std::vector<MountedFile> list_locked();

    dl::Catalog catalog_;
    const Warn warn_;
    const std::chrono::milliseconds fresh_for_;
    std::mutex mutex_;
    std::vector<MountedFile> files_;
    std::optional<std::chrono::steady_clock::time_point> listed_;
    std::map<std::string, std::string> warned_; // part.met: the reason last said
};

} // namespace karvel_mount
