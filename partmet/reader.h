// A reader of part.met files as today's ED2K clients write them (aMule 2.3,
// eMule 0.50 to 0.70, and the layout the module itself reads), for the host:
// the download's name, size, transferred bytes, status, the part file's path
// and the gap table. It is not the module's reader and is never linked into
// the plugin. Bounded like the module's: every length is checked against
// what is left before it is used, values are assembled byte by byte, and
// every failure is one plain reason. It reads bytes, never a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace partmet {

enum class Layout {
    module, // what the module reads: 0xE0, old-form tags of types 2, 3, 4, a part-file name tag
    amule,  // no part-file name tag: the part file is the part.met's name without ".met"
    emule,  // the AICH hash set (a blob), compact tags or a name with a byte-order mark
    other,  // a part.met of another kind the reader understands
};

const char *layout_name(Layout layout);

struct Download {
    Layout layout = Layout::other;
    std::string name;                                // the file's own name, without a byte-order mark
    std::optional<uint64_t> size;                    // bytes
    std::optional<uint64_t> transferred;             // bytes
    std::optional<uint32_t> status;
    std::string hash;                                // the file's ED2K hash, 32 lower-case hex digits
    bool has_part_hashes = false;
    bool large = false; // format 0xE2, or a value past 32 bits
    std::string part_name;                           // the part-file name tag's value, when there is one
    std::string part_path;                           // the part file, resolved beside the part.met
    std::vector<std::pair<uint64_t, uint64_t>> gaps; // [start, end), ascending, apart, none empty
};

struct ReadResult {
    bool ok = false;
    bool is_part_met = false; // it begins as a part.met does (damaged or not)
    std::string reason;       // when not ok: why, in plain words
    Download download;
};

// Reads the bytes of a part.met found at met_path; the part file is
// resolved beside met_path (the bytes of a copy such as X.part.met.bak read
// as X.part.met's would when met_path is X.part.met). The reader opens no
// file: whoever has the bytes hands them over.
ReadResult read_part_met(const uint8_t *bytes, size_t size, const std::string &met_path);

// The part file's path for a part-file name, resolved as the module does:
// beside the part.met unless the name is rooted or names another drive.
std::string resolve_part_path(const std::string &met_path, const std::string &name);

// The gap number of a gap tag's name, as the module reads it: after the
// first byte, blanks, a sign, then digits (none: 0), saturated to 32 bits.
int64_t gap_number(const std::string &name);

// The union of the non-empty [start, end) ranges, as its maximal ranges in
// ascending order (two that meet become one), as the module's gap table.
std::vector<std::pair<uint64_t, uint64_t>> normalise_gaps(std::vector<std::pair<uint64_t, uint64_t>> ranges);

} // namespace partmet
