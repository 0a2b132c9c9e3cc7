// The part.met reader. Reads an ED2K part.met file through the plain file
// reader into the part file's path and the gap slots (gaps.h). It does not
// open the part file and keeps nothing once the stream is open.
#pragma once

#include "gaps.h"

namespace karvel {

// The part file's path from the part.met path and the name tag's value; a
// new C-heap string, or null when out of memory.
char *met_ResolvePartPath(const char *met_path, const char *name);

// What the reader hands on.
struct met_contents {
    heap_ptr<char> part_path;
    gap_slots_ptr gaps;
};

// Reads the part.met file that the access object's path names. The plain
// reader state it opens is released again on every path. 0, -666, -1, or
// the status of a failed open.
int32_t met_ReadPartMet(zeb_access_t *access, met_contents *contents);

// The gap number of a gap tag: the name after its first byte, read as a
// signed decimal (leading blanks and a sign allowed, 0 without digits).
int32_t met_GapNumber(const uint8_t *name, uint32_t name_length);

} // namespace karvel
