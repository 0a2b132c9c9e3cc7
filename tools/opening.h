// Opening a download, in every command. The module opens PATH as it is, and
// alone when it can: the layout it reads needs nothing else. When it
// refuses and the host's reader of today's part.met files reads PATH (or
// PATH.met, or the .bak copy of a damaged one), the host writes the same
// download in the module's layout (the part file's path, the gaps) to a
// private temporary file and has the module open that, so that every byte
// still comes through the module. Downloads past the module's 32-bit gap
// table and downloads with nothing received yet are refused with one plain
// line. A followed download is opened again, at the same place, when its
// part.met changes.
#pragma once

#include "fill.h"
#include "reader.h"
#include "session.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace karvel_cli {

// The part.met of a download in the module's layout, in the program's
// private temporary directory (made readable by the user only); removed when
// the owner goes, right after the module has read it, and by a signal.
class ModuleCopy {
  public:
    ~ModuleCopy();
    ModuleCopy(const ModuleCopy &) = delete;
    ModuleCopy &operator=(const ModuleCopy &) = delete;

    // Null, with *error set, when it cannot be written.
    static std::unique_ptr<ModuleCopy> write(const partmet::Download &download, std::string *error);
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

// What the host's reader found for PATH.
struct ReadDownload {
    std::string met_path;            // PATH, PATH.met or the .bak copy it read
    partmet::Download download;
    std::string warning;             // why a .bak copy was read, if one was
};
// The download PATH names, read by the host's reader; nothing after
// *reason is set.
std::optional<ReadDownload> read_download(const std::string &path, std::string *reason);

// Why the module cannot stream a download the host has read (past its
// 32-bit gap table, nothing received yet); nothing when it can.
std::optional<std::string> why_not_streamable(const ReadDownload &read);

struct OpenedDownload {
    std::unique_ptr<zeb::Stream> stream;
    std::string met_path;                       // the part.met the download was read from
    std::optional<partmet::Download> download;  // when the host's reader read it
    bool through_copy = false;                  // the module read a copy in its layout
    std::optional<Fill> fill;                   // --gap-mode auto: what fills the gaps
    GapTable gaps;                              // with the gap table the module opened with
    std::shared_ptr<GapFiller> filler;
    explicit operator bool() const { return stream != nullptr; }

    // A read of the stream, the gaps filled when a fill was chosen.
    int32_t read(uint8_t *buffer, int32_t length);
};

// The name of the download: its own, from its part.met, else the part.met's
// file name less ".part.met".
std::string download_name(const OpenedDownload &opened);

// Chooses the fill of --gap-mode auto for a stream of PATH opened in
// zero-fill mode: the container is told by the first bytes the download
// holds, read through the stream (which is put back where it stood), else by
// the name; the fills that look at the bytes around a gap read them through
// a stream of PATH of their own.
void choose_auto_fill(OpenedDownload &opened, Session &session, const std::string &path);

// Opens PATH as the section above says, its messages going to log. Empty
// after the module's lines and one line of the reason (printed only when
// report is set).
OpenedDownload open_download(Session &session, const std::string &path, ErrorLog &log,
                             zeb::OptionValues values = {}, bool report = true);

// A download that is opened again, at the same place in the download, when
// its part.met changes (its size or time): in zero-fill mode at the same
// offset, in remove and skip mode at the same byte of the part file, mapped
// through the old and the new gap tables. Bytes that arrive behind the
// place are not sent; the stream goes on forward.
class FollowedDownload {
  public:
    FollowedDownload(Session &session, ErrorLog &log, std::string path, OpenedDownload opened,
                     zeb::OptionValues values = {});

    zeb::Stream &stream() { return *opened_.stream; }
    OpenedDownload &opened() { return opened_; }
    int32_t read(uint8_t *buffer, int32_t length) { return opened_.read(buffer, length); }
    // Opens the download again when its part.met has changed since the last
    // look, at most every interval. True when it did.
    bool refresh(std::chrono::milliseconds interval = std::chrono::milliseconds(200));

  private:
    struct Stamp {
        uintmax_t size = 0;
        std::filesystem::file_time_type time{};
        bool operator==(const Stamp &other) const { return size == other.size && time == other.time; }
    };
    std::optional<Stamp> stamp() const;

    Session &session_;
    ErrorLog &log_;
    std::string path_;
    zeb::OptionValues values_; // the stream's own option values
    OpenedDownload opened_;
    std::optional<Stamp> stamp_;
    std::chrono::steady_clock::time_point last_look_;
};

// Positions in the remove mode's stream, over a gap table of [start, end)
// physical ranges: the logical offset of a physical one, and the physical
// offset where the byte at a logical one lies.
int64_t logical_of(const std::vector<std::pair<uint32_t, uint32_t>> &gaps, int64_t physical);
int64_t physical_of(const std::vector<std::pair<uint32_t, uint32_t>> &gaps, int64_t logical);

} // namespace karvel_cli
