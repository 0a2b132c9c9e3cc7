/*
 * Turns a watcher's snapshot into rates, ranges and forecasts, by calculation alone on its
 * arrivals, its gap table and what the client says it requests. The same cut-off for recent
 * arrivals and the same measure of time watched serve all the figures, so they agree for one value
 * of now. A forecast divides missing bytes by a rate and leaves its time unset when no recent
 * bytes back it. The wording function reads those unset times to choose what to say.
 */
#include "outlook.h"

#include <algorithm>
#include <cstdio>

namespace dl {

namespace {

uint64_t part_of(uint64_t offset) { return offset / ed2k_part_bytes; }

// Seconds of the last minute that the watcher saw.
double seen_for(const Snapshot &snapshot, Clock::time_point now)
{
    // A watcher that began 20 s ago has seen 20 s, not 60: dividing by the full minute would show
    // a third of the true rate. The result can be zero, so callers test it before they divide.
    const Clock::duration seen = std::min<Clock::duration>(lately, now - snapshot.since);
    return std::chrono::duration<double>(seen).count();
}

bool recent(const Arrival &arrival, Clock::time_point now) { return now - arrival.at <= lately; }

uint64_t missing_in(const GapTable &gaps, uint64_t from, uint64_t to)
{
    uint64_t missing = 0;
    // Both ends are clipped: for 200 to 250, a gap of 100 to 300 counts 50 bytes.
    for (auto gap = gaps.first_ending_after(from); gap != gaps.end() && gap->start < to; ++gap)
        missing += std::min(gap->end, to) - std::max(gap->start, from);
    return missing;
}

} // namespace

double rate_of(const Snapshot &snapshot, Clock::time_point now)
{
    uint64_t bytes = 0;
    for (const Arrival &arrival : snapshot.arrivals)
        bytes += recent(arrival, now) ? arrival.bytes : 0;
    const double seconds = seen_for(snapshot, now);
    return bytes == 0 || seconds <= 0 ? 0.0 : static_cast<double>(bytes) / seconds;
}

std::vector<Gap> receiving(const Snapshot &snapshot, Clock::time_point now)
{
    std::vector<uint64_t> parts;
    for (const Arrival &arrival : snapshot.arrivals) {
        if (!recent(arrival, now))
            continue;
        for (const Gap &range : arrival.ranges) {
            // The end is exclusive: a range that stops at 9,728,000 touches part 0 alone, hence
            // the one taken off.
            for (uint64_t part = part_of(range.start); part <= part_of(range.end - 1); ++part)
                parts.push_back(part);
        }
    }
    // Several arrivals can hit one part, whose gaps would otherwise be listed twice. The ascending
    // order is also what lets neighbouring pieces be joined below.
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    std::vector<Gap> missing;
    const GapTable &gaps = snapshot.gaps();
    for (const uint64_t part : parts) {
        const uint64_t from = part * ed2k_part_bytes, to = from + ed2k_part_bytes;
        for (auto gap = gaps.first_ending_after(from); gap != gaps.end() && gap->start < to; ++gap) {
            const Gap cut{std::max(gap->start, from), std::min(gap->end, to)};
            // When parts 0 and 1 both received bytes, a gap of 9,000,000 to 10,000,000 is cut at
            // 9,728,000; the two pieces meet there and become one range again.
            if (!missing.empty() && missing.back().end == cut.start)
                missing.back().end = cut.end;
            else
                missing.push_back(cut);
        }
    }
    return missing;
}

Outlook outlook(const Snapshot &snapshot, uint64_t from, uint64_t to, Clock::time_point now)
{
    Outlook out;
    out.part = part_of(from);
    const uint64_t part_start = out.part * ed2k_part_bytes, part_end = part_start + ed2k_part_bytes;
    uint64_t part_bytes = 0; // arrived in the part lately
    for (const Arrival &arrival : snapshot.arrivals) {
        if (!recent(arrival, now))
            continue;
        bool here = false;
        for (const Gap &range : arrival.ranges) {
            const bool in_part = range.start < part_end && range.end > part_start;
            // The ends may just touch, so a block that stopped exactly at from counts. If it lies
            // in the part before, it marks the place as coming but adds nothing to this part's
            // rate.
            const bool at_edge = range.end >= from && range.start <= to; // touching the missing range
            if (in_part || at_edge) {
                here = true;
                if (in_part)
                    part_bytes += std::min(range.end, part_end) - std::max(range.start, part_start);
            }
        }
        if (here) {
            out.coming = true;
            out.last = std::max(out.last, arrival.at);
        }
    }
    if (const ClientDownload *client = snapshot.client.get()) {
        for (const Gap &range : client->requested) {
            if ((range.start < part_end && range.end > part_start) || (range.end >= from && range.start <= to)) {
                out.coming = out.requested = true;
                out.last = std::max(out.last, client->at);
            }
        }
    }
    const double seconds = seen_for(snapshot, now);
    if (out.coming && part_bytes > 0 && seconds > 0) {
        // What is missing of the part up to the range's end comes at the part's rate.
        const uint64_t left = missing_in(snapshot.gaps(), part_start, std::min(to, part_end));
        // 3,000,000 bytes in 60 s make 50,000 a second, so 600,000 missing bytes give 12 s. Gaps
        // earlier in the part are included, as they share that rate.
        out.seconds = static_cast<double>(left) / (static_cast<double>(part_bytes) / seconds);
    }
    const double rate = rate_of(snapshot, now);
    if (rate > 0) {
        uint64_t left = 0;
        for (const Gap &gap : snapshot.gaps())
            left += gap.size();
        out.download_seconds = static_cast<double>(left) / rate;
    }
    return out;
}

std::string outlook_words(const Outlook &outlook)
{
    if (!outlook.coming)
        return "not being fetched";
    std::string words = "coming (part " + std::to_string(outlook.part);
    if (outlook.seconds) {
        char eta[32];
        // The floor of one second keeps a range that is nearly complete from showing as 0 s.
        std::snprintf(eta, sizeof eta, ", ~%.0f s", std::max(1.0, *outlook.seconds));
        words += eta;
    } else if (outlook.requested) {
        words += ", requested now";
    }
    return words + ")";
}

} // namespace dl
