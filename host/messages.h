// The texts of the module's log lines that a host reads to learn what an
// open did: which files it opened, the gap table it read, why it refused.
// The module logs through these very constants, and the host's reader of
// its lines (the download library) matches them, so the two cannot drift.
// Plain constants only: no dependency either way.
#pragma once

namespace karvel_messages {

// Debug lines of every open.
inline constexpr char opening_file[] = "opening file `%s'";       // a file about to be opened
inline constexpr char adding_file[] = "adding file `%s'";         // a "file-cat" entry taken
inline constexpr char added_gap[] = "Added gap %d-%d";            // one gap, bounds as signed 32-bit
// Why an open failed.
inline constexpr char missing_file[] = "%s: %s";                  // warning: the path, the system's reason
inline constexpr char unknown_file_type[] = "unknown file type for `%s'";
inline constexpr char cannot_open_file[] = "cannot open file %s (%s)";
inline constexpr char file_is_empty[] = "file %s is empty, aborting";
inline constexpr char unexpected_eof[] = "unexpected EOF";
inline constexpr char missing_part_name[] = "missing part file name tag";

} // namespace karvel_messages
