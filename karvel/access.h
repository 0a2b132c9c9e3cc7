// The gap-aware access: the operations the host calls on an open stream of a
// part download. It wraps the part file's plain reader: opens it with
// old_Open, reads and positions it with old_Read and old_Seek, has it look
// at its size again (old_RefreshSize), reads its seekable and pace-control
// flags, and releases it with plain_release. Every call into the plain
// reader happens under a physical_view, which shows the plain reader the
// physical view of the access object and puts the logical view back
// afterwards; a host call on the plain reader's behalf (Control's) sees
// the plain reader state in the private state, the logical size kept.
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
    int64_t *gap_prefix;       // bytes of the gaps before each gap, gap_count + 1 values; null: the mappings walk
};

// The access object in the plain reader's view while the guard lives: the
// size field holds the physical size and the private state the plain reader
// state. When the guard ends the logical view comes back: the private state
// is the gap-access state again, a size that the plain reader changed
// becomes the new physical size (and, through the gap mode, the new
// *logical_size), and the size field holds *logical_size.
class physical_view {
  public:
    physical_view(zeb_access_t *access, gap_state *state, int64_t *logical_size);
    ~physical_view();
    physical_view(const physical_view &) = delete;
    physical_view &operator=(const physical_view &) = delete;

    // Ends the guard in the physical view, for Close, which releases the
    // states under it.
    void stay_physical() { access_ = nullptr; }

  private:
    zeb_access_t *access_;
    gap_state *state_;
    int64_t *logical_size_;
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
