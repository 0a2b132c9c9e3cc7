// The gap slots: pairing of gap start and end tags by gap number through an
// index of the slots, and the normalisation of the slots into the gap
// table's ranges, in place and without allocating.
#include "gaps.h"

#include <algorithm>
#include <cstring>

namespace karvel {

namespace {

constexpr uint32_t slot_bytes = 12; // start, end and number of one slot
constexpr uint32_t empty_start = 0xFFFFFFFFu;

bool slot_empty(const gap_slots *slots, uint32_t i) { return !(slots->starts[i] < slots->ends[i]); }

void move_slot(gap_slots *slots, uint32_t from, uint32_t to)
{
    slots->starts[to] = slots->starts[from];
    slots->ends[to] = slots->ends[from];
}

// One block for the three arrays of capacity slots; null when it cannot be had.
uint32_t *slot_block(uint32_t capacity)
{
    const uint64_t bytes = static_cast<uint64_t>(capacity) * slot_bytes;
    if (bytes > SIZE_MAX)
        return nullptr;
    return static_cast<uint32_t *>(heap_alloc(static_cast<size_t>(bytes)));
}

void place_slot_arrays(gap_slots *slots, uint32_t *block, uint32_t capacity)
{
    slots->capacity = capacity;
    slots->starts = block;
    slots->ends = block + capacity;
    slots->numbers = reinterpret_cast<int32_t *>(block + 2 * static_cast<size_t>(capacity));
}

constexpr int32_t no_slot = -1;

uint32_t index_position(const gap_slots *slots, int32_t gap_number)
{
    return (static_cast<uint32_t>(gap_number) * 0x9E3779B1u) & slots->index_mask;
}

// An index of the slots by gap number, open addressing over twice as many
// places as slots; null when it cannot be had.
int32_t *make_index(uint32_t capacity, uint32_t *mask)
{
    uint64_t places = 16;
    while (places < 2 * static_cast<uint64_t>(capacity))
        places *= 2;
    if (places * sizeof(int32_t) > SIZE_MAX)
        return nullptr;
    auto *index = static_cast<int32_t *>(heap_alloc(static_cast<size_t>(places) * sizeof(int32_t)));
    if (index == nullptr)
        return nullptr;
    for (uint64_t i = 0; i < places; ++i)
        index[i] = no_slot;
    *mask = static_cast<uint32_t>(places - 1);
    return index;
}

// The place of a gap number in the index: its slot's, or the free one where it goes.
uint32_t find_place(const gap_slots *slots, int32_t gap_number)
{
    uint32_t place = index_position(slots, gap_number);
    while (slots->index[place] != no_slot && slots->numbers[slots->index[place]] != gap_number)
        place = (place + 1) & slots->index_mask;
    return place;
}

void index_all(gap_slots *slots)
{
    for (uint32_t i = 0; i < slots->count; ++i)
        slots->index[find_place(slots, slots->numbers[i])] = static_cast<int32_t>(i);
}

// Slots a and b swapped, starts and ends (gap numbers do not move).
void swap_ranges(gap_slots *slots, uint32_t a, uint32_t b)
{
    std::swap(slots->starts[a], slots->starts[b]);
    std::swap(slots->ends[a], slots->ends[b]);
}

bool before(const gap_slots *slots, uint32_t a, uint32_t b)
{
    return slots->starts[a] < slots->starts[b] || (slots->starts[a] == slots->starts[b] && slots->ends[a] < slots->ends[b]);
}

void sift_down(gap_slots *slots, uint32_t root, uint32_t count)
{
    for (;;) {
        uint32_t largest = root;
        const uint64_t left = 2 * static_cast<uint64_t>(root) + 1;
        if (left < count && before(slots, largest, static_cast<uint32_t>(left)))
            largest = static_cast<uint32_t>(left);
        if (left + 1 < count && before(slots, largest, static_cast<uint32_t>(left + 1)))
            largest = static_cast<uint32_t>(left + 1);
        if (largest == root)
            return;
        swap_ranges(slots, root, largest);
        root = largest;
    }
}

// Heap sort of slots 0 to count - 1 by start: in place, no allocation.
void sort_by_start(gap_slots *slots, uint32_t count)
{
    for (uint32_t i = count / 2; i-- > 0;)
        sift_down(slots, i, count);
    for (uint32_t end = count; end-- > 1;) {
        swap_ranges(slots, 0, end);
        sift_down(slots, 0, end);
    }
}

} // namespace

void gap_slots_deleter::operator()(gap_slots *slots) const
{
    if (slots == nullptr)
        return;
    std::free(slots->starts);
    std::free(slots->index);
    std::free(slots);
}

gap_slots_ptr met_MakeGapSlots(uint32_t capacity)
{
    gap_slots_ptr slots(static_cast<gap_slots *>(heap_alloc(sizeof(gap_slots))));
    if (!slots)
        return nullptr;
    slots->starts = nullptr;
    slots->index = nullptr;
    uint32_t *block = slot_block(capacity);
    if (block == nullptr)
        return nullptr;
    slots->count = 0;
    place_slot_arrays(slots.get(), block, capacity);
    slots->index = make_index(capacity, &slots->index_mask);
    if (slots->index == nullptr)
        return nullptr;
    return slots;
}

bool met_GrowGapSlots(gap_slots *slots, uint32_t capacity)
{
    if (capacity <= slots->capacity)
        return true;
    uint32_t mask = 0;
    int32_t *index = make_index(capacity, &mask);
    uint32_t *block = index != nullptr ? slot_block(capacity) : nullptr;
    if (block == nullptr) {
        std::free(index);
        return false;
    }
    const size_t used = slots->count * sizeof(uint32_t);
    std::memcpy(block, slots->starts, used);
    std::memcpy(block + capacity, slots->ends, used);
    std::memcpy(block + 2 * static_cast<size_t>(capacity), slots->numbers, used);
    std::free(slots->starts);
    std::free(slots->index);
    place_slot_arrays(slots, block, capacity);
    slots->index = index;
    slots->index_mask = mask;
    index_all(slots);
    return true;
}

void met_AddGapBound(gap_slots *slots, gap_bound kind, int32_t gap_number, uint32_t value)
{
    const uint32_t place = find_place(slots, gap_number);
    if (slots->index[place] != no_slot) {
        (kind == gap_bound::start ? slots->starts : slots->ends)[slots->index[place]] = value;
        return;
    }
    if (slots->count >= slots->capacity)
        return; // each tag opens at most one slot: cannot happen for the reader's own tags
    const uint32_t n = slots->count;
    slots->numbers[n] = gap_number;
    slots->starts[n] = kind == gap_bound::start ? value : empty_start;
    slots->ends[n] = kind == gap_bound::start ? 0 : value;
    slots->count = n + 1;
    slots->index[place] = static_cast<int32_t>(n);
}

void met_NormalizeGaps(gap_slots *slots)
{
    uint32_t &n = slots->count;

    for (uint32_t j = 0; j < n; ++j) {
        while (j < n && slot_empty(slots, j)) {
            n -= 1;
            move_slot(slots, n, j);
        }
    }

    // The union of the ranges as its maximal ranges: in order of start, each
    // range joins the last one kept when it overlaps or meets it.
    sort_by_start(slots, n);
    uint32_t kept = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (kept > 0 && !(slots->ends[kept - 1] < slots->starts[k])) {
            if (slots->ends[k] > slots->ends[kept - 1])
                slots->ends[kept - 1] = slots->ends[k];
            continue;
        }
        move_slot(slots, k, kept);
        kept += 1;
    }
    n = kept;
}

} // namespace karvel
