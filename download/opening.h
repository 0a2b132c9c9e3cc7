// Opening a download of any client. The module opens PATH as it is, and
// alone when it can: the layout it reads needs nothing else. When it
// refuses and the host's reader of today's part.met files reads PATH (or
// PATH.met, or the .bak copy of a damaged one), the same download is
// written in the module's layout (the part file's path, the gaps) to a
// private temporary file and the module opens that, so that every byte
// still comes through the module. Downloads past the module's 32-bit gap
// table and downloads with nothing received yet are refused with one plain
// reason. Nothing here prints: the caller shows the reason and the lines.
#pragma once

#include "fill.h"
#include "gap_mode.h"
#include "plugin.h"
#include "reader.h"
#include "report.h"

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

    // Null, with *error set, when it cannot be written.
    static std::shared_ptr<ModuleCopy> write(const partmet::Download &download, std::string *error);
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

// A download as the host's reader of part.met files read it.
struct PartMetRead {
    std::string met_path; // PATH, PATH.met or the .bak copy it read
    partmet::Download download;
    std::string warning; // why a .bak copy was read, if one was
};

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
// The download PATH names, read by the host's reader; nothing after
// *reason is set.
std::optional<PartMetRead> read_part_met(const std::string &path, std::string *reason);

// Why the module cannot stream a download the host has read in a mode
// (nothing received yet; past its 32-bit gap table in the modes that move
// offsets: the others stream the whole part file, the host filling the gaps
// past the limit); nothing when it can.
// part: the part file's stamp when the caller has just taken one.
std::optional<std::string> why_not_streamable(const PartMetRead &read, GapMode mode,
                                              const karvel_os::FileStamp *part = nullptr);
// Whether no byte of it has come yet: its part file is missing or empty.
bool nothing_received_yet(const PartMetRead &read, const karvel_os::FileStamp *part = nullptr);
// Whether it is past the module's 32-bit gap table (over 4 GiB).
bool past_module_limit(const PartMetRead &read);

struct OpenOptions {
    // The mode, when the caller names one; else the module's own option
    // decides (and there is no program fill).
    std::optional<GapMode> mode;
    zeb::OptionValues values; // further option values of the stream's own
    // The module's lines after the open; during the open only when live
    // (else they are kept in the result, to be shown when it fails).
    zeb::LogSink sink;
    bool live = false;
    // Shared with the opens before: what they learnt of the same part.met
    // (not used by a live open, which shows every line the module says).
    std::shared_ptr<OpenCache> cache;

    static OpenOptions in_mode(std::optional<GapMode> mode)
    {
        OpenOptions options;
        options.mode = mode;
        return options;
    }
};

// An opened download, or the reason it is not.
class OpenedDownload {
  public:
    explicit operator bool() const { return stream != nullptr; }

    // A read of the stream, the gaps filled when the mode fills them.
    int32_t read(uint8_t *buffer, int32_t length);
    // The download's own name, from its part.met, else the part.met's file
    // name less ".part.met".
    std::string name() const;

    std::unique_ptr<zeb::Stream> stream;
    OpenReport report;                          // of the module's open that succeeded, else of the first
    std::string met_path;                       // the part.met the download was read from
    std::optional<partmet::Download> download;  // when the host's reader read it
    bool through_copy = false;                  // the module read a copy in its layout
    std::optional<GapMode> mode;                // as OpenOptions named it
    std::shared_ptr<GapFiller> filler;          // auto: what fills the gaps
    // The download's whole gap table: the host's reading where it read the
    // part.met, else the module's; and what of it lies past the module's
    // 32-bit table, which the host fills itself.
    GapTable gaps;
    GapTable past_module;

    // When it did not open: why, the module's lines worth showing (not yet
    // shown), and the module's status.
    std::string reason;
    std::vector<zeb::LogEntry> lines;
    int32_t status = 0;
    bool nothing_received = false; // the reason is that no byte has come yet
    std::string warning; // a .bak copy read instead of a damaged part.met
};

// Opens PATH as the section above says.
OpenedDownload open_download(Module &module, const std::string &path, const OpenOptions &options = {});

} // namespace dl
