// The gap slots: the working table of gap bounds while a part.met file is
// read. Pairs each gap start tag with the gap end tag of the same gap
// number, and turns the pairs into the gap table's ordered, separate
// ranges. It reads no file and logs nothing.
#pragma once

#include "module.h"

namespace karvel {

enum class gap_bound { start, end };

// Working table of gap bounds: a slot for each gap tag of the file, all
// three arrays in one allocation (starts, then ends, then gap numbers).
struct gap_slots {
    uint32_t capacity; // slots allocated: at most the file's tag count
    uint32_t count;    // slots in use
    uint32_t *starts;  // physical offset of a gap's first byte; the allocation
    uint32_t *ends;    // physical offset just past a gap
    int32_t *numbers;  // gap number that pairs a start tag with its end tag
    int32_t *index;    // slot of each gap number, by its hash (-1: none); its own allocation
    uint32_t index_mask; // places in the index, less one
};

struct gap_slots_deleter {
    void operator()(gap_slots *slots) const;
};
using gap_slots_ptr = std::unique_ptr<gap_slots, gap_slots_deleter>;

// Room for capacity slots, or null when it cannot be allocated.
gap_slots_ptr met_MakeGapSlots(uint32_t capacity);
// Room for capacity slots, the slots in use kept; false (and the slots as
// they were) when it cannot be allocated.
bool met_GrowGapSlots(gap_slots *slots, uint32_t capacity);

void met_AddGapBound(gap_slots *slots, gap_bound kind, int32_t gap_number, uint32_t value);

// Leaves the union of the non-empty slots in slots 0 to count - 1, as its
// maximal ranges in ascending order; in place, in n log n time.
void met_NormalizeGaps(gap_slots *slots);

} // namespace karvel
