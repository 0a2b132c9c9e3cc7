// A download's part.met as the host's reader of today's clients' files
// reads it (the file named, PATH.met, or the .bak copy of a damaged one),
// and the rules that decide whether the module can stream what was read:
// nothing received yet, or past the module's 32-bit gap table in a mode that
// moves offsets. Nothing here opens the module or prints.
#pragma once

#include "gap_mode.h"
#include "reader.h"
#include "result.h"

#include "os.h"

#include <cstdint>
#include <optional>
#include <string>

namespace dl {

// The module's gap table holds 32-bit offsets: what lies past them the host fills.
inline constexpr uint64_t module_limit = 0xFFFFFFFFull;

// A download as the host's reader of part.met files read it.
struct PartMetRead {
    std::string met_path; // PATH, PATH.met or the .bak copy it read
    partmet::Download download;
    std::string warning; // why a .bak copy was read, if one was
    karvel_os::FileStamp stamp; // the file read (met_path), as it was when read
    // A finished file with no part.met beside it (a video the client has
    // completed and moved, say): met_path and the part file are the file
    // itself, complete, with no gaps.
    bool finished_file = false;
};

// The download PATH names, read by the host's reader: PATH, else PATH.met;
// the .bak copy of one that is damaged, or missing while its .bak is there
// (a client replacing it). A regular file that is none of these, with no
// PATH.met, and whose name is not a download's (.part, .met, .bak) is a
// finished file: a complete download of itself. A part.met that does not
// read whole and was written within the last second is being rewritten in
// place: it is read again a few milliseconds apart, its .bak copy standing
// in after a while, for at most a second; only then is it damaged or empty.
Result<PartMetRead> read_part_met(const std::string &path);

// The host's reader on one file's bytes, read through the platform layer as
// every file of a client's is: never waiting on a FIFO or a device (neither
// is read), never keeping the client from replacing or removing it. A file
// that cannot be read, is no regular file, or is larger than any part.met
// gives its reason. The part file is resolved beside met_path, by default
// the file's own path. stamp: the file read, when one was.
partmet::ReadResult read_part_met_file(const std::string &file, const std::string &met_path = "",
                                       karvel_os::FileStamp *stamp = nullptr);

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

} // namespace dl
