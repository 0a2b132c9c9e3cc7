// The gap-aware access: the operations the host calls on an open stream of a
// part download. It wraps the part file's plain reader and reaches it only
// through old_Read and old_Seek, switching the access object to the
// physical view for each such call and back to the logical view after it.
#pragma once

#include "file.h"

namespace karvel {

enum gap_mode_value : int32_t { gap_mode_remove = 0, gap_mode_skip = 1, gap_mode_zero_fill = 2 };

struct gap_state {
    karvel::plain_state *plain_state; // the part file's plain reader; owned
    int64_t physical_size;     // bytes of the plain reader's stream, as last seen
    int64_t physical_position; // physical offset at which the next read begins
    uint32_t gap_count;        // gaps in the table, possibly 0
    uint32_t *gap_starts;      // physical offset of each gap; owns gap_lengths too
    uint32_t *gap_lengths;     // bytes of each gap, at least 1
    int32_t gap_mode;          // "gap-mode": remove, skip or zero-fill
};

// Logical offset of a physical offset in remove mode.
int64_t PhysicalToLogical(const gap_state *state, int64_t physical);
// Physical offset of a logical offset in remove mode.
int64_t LogicalToPhysical(const gap_state *state, int64_t logical);
// The logical size that belongs to a physical size in the stream's gap mode.
int64_t LogicalSize(const gap_state *state, int64_t physical_size);

// Opens the part download that the access object's path names, as the
// part.met file or as the part file beside it.
int32_t Open(zeb_access_t *access);
void Close(zeb_access_t *access);
int32_t met_Open(zeb_access_t *access);

int32_t Read(zeb_access_t *access, uint8_t *buffer, int32_t length);
int32_t Seek(zeb_access_t *access, int64_t offset);
int32_t Control(zeb_access_t *access, int32_t query, va_list args);

} // namespace karvel
