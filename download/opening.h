// Opening a download of any client. The module opens PATH as it is, and
// alone when it can: the layout it reads needs nothing else. When it
// refuses and the host's reader of today's part.met files reads PATH (or
// PATH.met, or the .bak copy of a damaged one), the same download is
// written in the module's layout (the part file's path, the gaps) to a
// private temporary file and the module opens that, so that every byte
// still comes through the module. A download with nothing received yet is
// refused with one plain reason, and so is one past the module's 32-bit gap
// table in remove and skip mode; zero and auto mode stream the whole part
// file of such a download, the host filling the gaps past the limit.
// Nothing here prints: the caller shows the reason and the lines.
#pragma once

#include "fill.h"
#include "gap_mode.h"
#include "module_copy.h"
#include "part_met.h"
#include "plugin.h"
#include "reader.h"
#include "report.h"

#include <memory>
#include <optional>
#include <string>

namespace dl {

struct OpenOptions {
    // The mode, when the caller names one; else the module's own option
    // decides (and there is no program fill).
    std::optional<GapMode> mode;
    zeb::OptionValues values; // further option values of the stream's own
    // The module's lines after the open. Those of the open itself: when
    // lines_as_they_come, the lines of the attempt that opened are passed on
    // once it has, and a failed open keeps every line its attempts said in
    // the result; else a failed open keeps the lines worth showing. An
    // attempt that fails and is retried another way never speaks.
    zeb::LogSink sink;
    bool lines_as_they_come = false;
    // Shared with the opens before: what they learnt of the same part.met
    // (not used by an open that shows its lines as they come, which shows
    // every line the module says).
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
    [[nodiscard]] int32_t read(uint8_t *buffer, int32_t length);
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
    std::vector<zeb::LogEntry> said; // during the open: every line of its attempts
};

// Opens PATH as the section above says.
OpenedDownload open_download(Module &module, const std::string &path, const OpenOptions &options = {});

// Opens PATH as the host has read it already (read, as read_part_met gives
// it): the module opens copy, the reading in its layout (written here when
// null). Nothing of the client's files is read but the part file.
OpenedDownload open_reading(Module &module, const std::string &path, const PartMetRead &read,
                            std::shared_ptr<const ModuleCopy> copy, const OpenOptions &options);

} // namespace dl
