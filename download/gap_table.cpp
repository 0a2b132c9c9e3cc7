/*
 * Keeps a download's missing byte ranges in ascending order and answers questions about them by
 * binary search. The constructor derives two running arrays from the gaps, and the counting and
 * offset mapping rest on these, so a changed set of gaps is built as a new table rather than
 * edited in place. Lookups and set operations alike rely on gaps that are sorted and do not
 * overlap; united is the way in for ranges that may not be.
 */
#include "gap_table.h"

#include "reader.h"

#include <algorithm>
#include <cstdint>

namespace dl {

GapTable::GapTable(std::vector<Gap> gaps) : gaps_(std::move(gaps))
{
    // For gaps [10, 20) and [30, 40), before_ becomes 0, 10 and logical_start_ becomes 10, 20: the
    // bytes missing ahead of each gap, and where it falls once those are removed.
    before_.reserve(gaps_.size());
    logical_start_.reserve(gaps_.size());
    uint64_t sum = 0;
    for (const Gap &gap : gaps_) {
        before_.push_back(sum);
        logical_start_.push_back(gap.start - sum);
        sum += gap.size();
    }
}

GapTable GapTable::of_ranges(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, uint64_t from)
{
    std::vector<Gap> gaps;
    for (const auto &[start, end] : ranges) {
        // A range that straddles from is cut to begin there; order is kept as given, not sorted.
        if (end > from)
            gaps.push_back({std::max(start, from), end});
    }
    return GapTable(std::move(gaps));
}

GapTable GapTable::united(const std::vector<Gap> &ranges)
{
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    pairs.reserve(ranges.size());
    for (const Gap &range : ranges)
        pairs.emplace_back(range.start, range.end);
    return of_ranges(partmet::normalise_gaps(std::move(pairs)));
}

std::vector<Gap>::const_iterator GapTable::first_ending_after(uint64_t physical) const
{
    // Ends are exclusive, so a gap that ends exactly at physical is passed over.
    return std::upper_bound(gaps_.begin(), gaps_.end(), physical,
                            [](uint64_t p, const Gap &gap) { return p < gap.end; });
}

std::vector<Gap>::const_iterator GapTable::holding(uint64_t physical) const
{
    const auto gap = first_ending_after(physical);
    return gap != gaps_.end() && gap->start <= physical ? gap : gaps_.end();
}

uint64_t GapTable::missing_below(uint64_t physical) const
{
    const auto gap = first_ending_after(physical);
    const size_t i = static_cast<size_t>(gap - gaps_.begin());
    // Past the last gap there is no entry to read, and everything missing lies below.
    uint64_t missing = i < before_.size() ? before_[i] : total();
    if (gap != gaps_.end() && gap->start < physical)
        missing += physical - gap->start;
    return missing;
}

uint64_t GapTable::missing_in(uint64_t from, uint64_t to) const
{
    return to <= from ? 0 : missing_below(to) - missing_below(from);
}

uint64_t GapTable::total() const { return gaps_.empty() ? 0 : before_.back() + gaps_.back().size(); }

GapTable GapTable::with(const GapTable &other) const
{
    std::vector<Gap> both = gaps_;
    both.insert(both.end(), other.begin(), other.end());
    return united(both);
}

GapTable GapTable::less(const GapTable &other) const
{
    std::vector<Gap> left;
    auto later = other.begin();
    for (const Gap &gap : gaps_) {
        uint64_t from = gap.start;
        // Only ranges that end at or before this gap are dropped for good; one that reaches into
        // the next gap must be met again, hence the separate iterator below.
        while (later != other.end() && later->end <= from)
            ++later;
        for (auto still = later; still != other.end() && still->start < gap.end; ++still) {
            if (still->start > from)
                left.push_back({from, still->start});
            from = std::max(from, still->end);
        }
        if (from < gap.end)
            left.push_back({from, gap.end});
    }
    return GapTable(std::move(left));
}

// What remains after taking away the part not in other is the intersection.
GapTable GapTable::within(const GapTable &other) const { return less(less(other)); }

GapTable GapTable::outside(uint64_t from, uint64_t to) const
{
    return to <= from ? GapTable() : GapTable{{from, to}}.less(*this);
}

int64_t GapTable::logical_of(int64_t physical, GapMode mode) const
{
    if (mode != GapMode::remove || physical <= 0)
        return physical;
    return physical - static_cast<int64_t>(missing_below(static_cast<uint64_t>(physical)));
}

int64_t GapTable::physical_of(int64_t logical, GapMode mode) const
{
    if (mode != GapMode::remove || logical < 0 || gaps_.empty())
        return logical;
    // Past every gap whose start maps at or below the logical offset.
    const auto after = std::upper_bound(logical_start_.begin(), logical_start_.end(), static_cast<uint64_t>(logical));
    const size_t count = static_cast<size_t>(after - logical_start_.begin());
    if (count == 0)
        return logical;
    const uint64_t missing = before_[count - 1] + gaps_[count - 1].size();
    // An offset so far past the end that it names no byte stays past it.
    if (missing > static_cast<uint64_t>(INT64_MAX - logical))
        return INT64_MAX;
    return logical + static_cast<int64_t>(missing);
}

} // namespace dl
