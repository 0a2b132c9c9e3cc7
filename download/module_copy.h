// A client's download handed to the module in the module's own layout: a
// private copy of its part.met that names the part file and lists the gaps
// (clipped to the module's 32-bit table), and what the opens of one
// client's part.met may share while it stays the same file, unchanged and
// settled. What it does not do: read a client's part.met, or open the
// module.
#pragma once

#include "part_met.h"
#include "reader.h"
#include "result.h"

#include "os.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dl {

// The part.met of a download in the module's layout, in the program's
// private temporary directory (made readable by the user only); removed when
// the owner goes, right after the module has read it, and by a signal.
class ModuleCopy {
  public:
    ~ModuleCopy();
    ModuleCopy(const ModuleCopy &) = delete;
    ModuleCopy &operator=(const ModuleCopy &) = delete;

    static Result<std::shared_ptr<ModuleCopy>> write(const partmet::Download &download);
    const std::string &path() const { return path_; }

  private:
    ModuleCopy() = default;
    std::string path_;
};

// The value of the part-file name tag that the module, reading a part.met
// at copy_path, resolves to part_path: absolute where that comes through
// as it is, relative to the copy's directory where the module would drop
// the drive letter of an absolute name (the same drive on Windows).
std::string name_the_module_resolves(const std::string &copy_path, const std::string &part_path);

// What the opens of one client's part.met can share while it stays the same
// file, unchanged and settled (os.h's FileStamp): the host's reading of it,
// that the module refuses it as it is, and its copy in the module's layout,
// kept on disk for the next open. A part.met that changes is read anew and
// copied anew; what is known of part.mets that have changed or gone goes
// when the next is kept, and the rest with the cache. Many threads may use
// one.
class OpenCache {
  public:
    struct Known {
        karvel_os::FileStamp stamp; // of the part.met, when this was learnt
        PartMetRead read;
        std::shared_ptr<const ModuleCopy> copy;
    };
    // What is known of path, when its stamp is still this one.
    std::optional<Known> find(const std::string &path, const karvel_os::FileStamp &stamp);
    void keep(const std::string &path, Known known);

  private:
    std::mutex mutex_;
    std::map<std::string, Known> known_;
};

} // namespace dl
