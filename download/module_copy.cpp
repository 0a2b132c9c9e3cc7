#include "module_copy.h"

#include "met_writer.h"
#include "part_met.h"

#include <atomic>
#include <filesystem>
#include <fstream>

namespace dl {

namespace {

namespace fs = std::filesystem;

constexpr size_t longest_module_name = 1023; // bytes of a part-file name the module takes

// The program's private temporary directory, made on first use and removed
// when the program ends; made again when a write found it gone (gone: its
// path then; a cleaner of old temporary files, a user), so that a
// long-running server goes on.
Result<std::string> copies_directory(const std::string &gone = "")
{
    static std::mutex mutex;
    static std::unique_ptr<karvel_os::PrivateDirectory> directory;
    std::lock_guard lock(mutex);
    if (directory && !gone.empty() && directory->path() == gone && !karvel_os::stamp_of(gone).found)
        directory.reset();
    if (!directory)
        directory = std::make_unique<karvel_os::PrivateDirectory>("karvel-");
    if (directory->path().empty()) {
        Failure failure{directory->error()};
        directory.reset();
        return failure;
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

ModuleCopy::~ModuleCopy()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    karvel_os::keep_at_exit(path_);
}

Result<std::shared_ptr<ModuleCopy>> ModuleCopy::write(const partmet::Download &download)
{
    static std::atomic<unsigned> made{0};
    std::string gone;
    for (;;) {
        const Result<std::string> directory = copies_directory(gone);
        if (!directory)
            return Failure{directory.reason()};
        std::shared_ptr<ModuleCopy> copy(new ModuleCopy);
        const std::string path = (fs::path(*directory) / (std::to_string(++made) + ".part.met")).string();
        const std::string name = name_the_module_resolves(path, fs::absolute(download.part_path).string());
        if (name.size() > longest_module_name)
            return Failure{"the part file's path is longer than the module takes: " + download.part_path};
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
        if (!out.fail())
            return copy;
        // The directory gone under the program: made again, once.
        if (!gone.empty() || karvel_os::stamp_of(*directory).found)
            return Failure{"cannot write " + path};
        gone = *directory;
    }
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

} // namespace dl
