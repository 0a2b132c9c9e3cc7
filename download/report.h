// The one reader of the module's log lines: what an open did, built once
// from the lines it logged (each with the path it was opening). A
// successful open names the part.met it read, the part file, the files of
// its "file-cat" list and the gap table; a refused one says why in plain
// words, with the lines worth showing beside the reason. The module tries
// the path, then the path with ".met"; a reader of its lines must tell the
// two attempts apart. Nothing else in the program reads the module's text.
#pragma once

#include "gap_table.h"
#include "host.h"

#include <string>
#include <vector>

namespace dl {

enum class Refusal {
    none,            // opened
    no_such_file,    // neither the path nor PATH.met exists
    directory,       // the path is a directory
    empty,           // the path is empty, and PATH.met is no help
    not_part_met,    // neither is a part.met
    damaged,         // a part.met the module began to read and found damaged
    unreadable,      // a file the module could not open
    part_missing,    // the part file the part.met names is missing: nothing received
    part_empty,      // ... is empty: nothing received
    part_not_file,   // ... is no file
    part_unreadable, // ... cannot be opened
};

struct OpenReport {
    bool opened = false;
    std::string met_path;            // the part.met the module read (a successful open)
    std::string part_path;           // the part file it opened
    std::vector<std::string> inputs; // every file the module opened or was handed
    GapTable gaps;                   // the gap table it opened with
    Refusal refusal = Refusal::none;
    std::string reason;                // why it refused, in plain words
    std::vector<zeb::LogEntry> lines;  // the module's lines worth showing with the reason: no debug lines, each once
    bool nothing_received() const { return refusal == Refusal::part_missing || refusal == Refusal::part_empty; }
};

// What the open of path did, from its log; opened is whether the module's
// open returned success.
OpenReport report_open(const std::string &path, const std::vector<zeb::LogEntry> &log, bool opened);

// A module message's text with its fields put in (for tests and for the
// reader itself): text_of(karvel_messages::added_gap, {"10", "20"}).
std::string text_of(const char *format, const std::vector<std::string> &fields);

} // namespace dl
