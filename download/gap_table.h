// The gap table of a download as the module opened it: ascending,
// disjoint [start, end) ranges of physical offsets (the part file's own)
// that hold no data, with the mappings between the part file's offsets and
// a stream's offsets in each gap mode. Only remove mode moves offsets: its
// logical offset of a byte is its physical offset less the gap bytes before
// it. Searches are binary over prefix sums, so long tables stay cheap.
#pragma once

#include "gap_mode.h"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace dl {

struct Gap {
    uint64_t start = 0; // physical, first missing byte
    uint64_t end = 0;   // physical, one past the last
    uint64_t size() const { return end - start; }
    bool operator==(const Gap &) const = default;
};

class GapTable {
  public:
    GapTable() = default;
    // Gaps ascending and disjoint, as the module keeps them.
    explicit GapTable(std::vector<Gap> gaps);
    GapTable(std::initializer_list<Gap> gaps) : GapTable(std::vector<Gap>(gaps)) {}
    // The [start, end) ranges as the host's reader of part.met files gives
    // them, from the physical offset from on (what lies below it left out).
    static GapTable of_ranges(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, uint64_t from = 0);
    // The union of ranges in any order (empty ones left out; two that
    // meet become one), as the host's reader of part.met files joins them.
    static GapTable united(const std::vector<Gap> &ranges);

    using value_type = Gap;
    using const_iterator = std::vector<Gap>::const_iterator;

    const std::vector<Gap> &gaps() const { return gaps_; }
    bool empty() const { return gaps_.empty(); }
    size_t size() const { return gaps_.size(); }
    const Gap &operator[](size_t i) const { return gaps_[i]; }
    std::vector<Gap>::const_iterator begin() const { return gaps_.begin(); }
    std::vector<Gap>::const_iterator end() const { return gaps_.end(); }
    bool operator==(const GapTable &other) const { return gaps_ == other.gaps_; }

    // The first gap that ends after the physical offset: the gap that holds
    // it, else the next one; end() when there is none.
    std::vector<Gap>::const_iterator first_ending_after(uint64_t physical) const;
    // The gap that holds the physical offset, or end().
    std::vector<Gap>::const_iterator holding(uint64_t physical) const;
    // Gap bytes below the physical offset.
    uint64_t missing_below(uint64_t physical) const;
    // Gap bytes in [from, to), and in all.
    uint64_t missing_in(uint64_t from, uint64_t to) const;
    uint64_t total() const;

    // Its union with other; the ranges of it that other does not hold; and
    // those that other holds too.
    GapTable with(const GapTable &other) const;
    GapTable less(const GapTable &other) const;
    GapTable within(const GapTable &other) const;
    // What of [from, to) it does not hold (of a gap table: what is present).
    GapTable outside(uint64_t from, uint64_t to) const;

    // The stream's offset of a physical offset (inside a gap: where the gap
    // begins, in remove mode), and the physical offset where the byte at a
    // stream offset lies (in remove mode: past every gap it comes after).
    int64_t logical_of(int64_t physical, GapMode mode) const;
    int64_t physical_of(int64_t logical, GapMode mode) const;

  private:
    std::vector<Gap> gaps_;
    std::vector<uint64_t> before_;        // gap bytes before gap i
    std::vector<uint64_t> logical_start_; // remove mode's offset of gap i's start
};

} // namespace dl
