// A download followed while it downloads: opened again, at the same place
// in the download, when its part.met changes (its size or time). In the
// modes that keep offsets at the same offset; in remove mode at the same
// byte of the part file, mapped through the old and the new gap tables.
// Bytes that arrive behind the place are not sent; the stream goes on
// forward.
#pragma once

#include "opening.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace dl {

class FollowedDownload {
  public:
    FollowedDownload(Module &module, std::string path, OpenOptions options, OpenedDownload opened);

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
        bool operator==(const Stamp &other) const = default;
    };
    std::optional<Stamp> stamp() const;
    GapMode mode() const;

    Module &module_;
    std::string path_;
    OpenOptions options_;
    OpenedDownload opened_;
    std::optional<Stamp> stamp_;
    std::chrono::steady_clock::time_point last_look_;
};

} // namespace dl
