/*
 * Turns the arrivals of a watcher's snapshot, and the ranges the client says it requests, into a
 * rate, the ranges being fetched and a forecast for one missing range. The functions keep no
 * state: the caller passes the snapshot and the time, and arrivals older than the lately window
 * are passed over. Every rate divides by the time the watcher really saw. The forecast is per ED2K
 * part, and its words are made from the result alone.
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
    // A watcher that began 20 s ago divides by 20, not by 60, else a fresh start would look three
    // times slower than it is.
    const Clock::duration seen = std::min<Clock::duration>(lately, now - snapshot.since);
    return std::chrono::duration<double>(seen).count();
}

bool recent(const Arrival &arrival, Clock::time_point now) { return now - arrival.at <= lately; }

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
    // The parts each range that arrived lately lies in.
    std::vector<Gap> parts;
    for (const Arrival &arrival : snapshot.arrivals) {
        if (!recent(arrival, now))
            continue;
        // Ends are exclusive, hence end - 1: a range [0, 9728000) stays in part 0 instead of also
        // naming part 1.
        for (const Gap &range : arrival.ranges)
            parts.push_back({part_of(range.start) * ed2k_part_bytes, (part_of(range.end - 1) + 1) * ed2k_part_bytes});
    }
    return snapshot.gaps().within(GapTable::united(parts)).gaps();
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
        const uint64_t in_part = arrival.ranges.missing_in(part_start, part_end); // its bytes there
        // Touching the missing range: the first range that ends at or after its start begins by its end.
        const auto edge = arrival.ranges.first_ending_after(from > 0 ? from - 1 : 0);
        // For a missing [500, 900), arrivals [300, 500) and [900, 950) both count.
        const bool at_edge = edge != arrival.ranges.end() && edge->start <= to;
        part_bytes += in_part;
        if (in_part > 0 || at_edge) {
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
    // An arrival that only touches the edge from a neighbouring part sets coming but gives no rate
    // here, so seconds stays empty.
    if (out.coming && part_bytes > 0 && seconds > 0) {
        // What is missing of the part up to the range's end comes at the part's rate.
        const uint64_t left = snapshot.gaps().missing_in(part_start, std::min(to, part_end));
        // With 1,000,000 bytes left and 500,000 arrived in 50 s, the part gets 10,000 a second and
        // this is 100 s.
        out.seconds = static_cast<double>(left) / (static_cast<double>(part_bytes) / seconds);
    }
    const double rate = rate_of(snapshot, now);
    if (rate > 0) {
        out.download_seconds = static_cast<double>(snapshot.gaps().total()) / rate;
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
        // Held at one second or more, so that it never reads "~0 s".
        std::snprintf(eta, sizeof eta, ", ~%.0f s", std::max(1.0, *outlook.seconds));
        words += eta;
    } else if (outlook.requested) {
        words += ", requested now";
    }
    return words + ")";
}

} // namespace dl
