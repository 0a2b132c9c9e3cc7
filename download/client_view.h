// What a download's own client says of it, through the client's control
// channel where one is reached (amule_ec.h): what it is doing with the
// download now, which the part.met cannot say. It is the client's word
// only: the bytes of a download are served once its part.met and part file
// hold them, whatever the client says. Plain data, the same on every
// platform; no channel is opened here.
#pragma once

#include "clock.h"
#include "gap_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace dl {

struct ClientDownload {
    std::string client;  // the client's name, "aMule"
    std::string version; // its version, "2.3.3"
    std::string hash;    // the download's ED2K hash, 32 lower-case hex digits
    std::string name;    // the file's name as the client has it
    uint64_t size = 0;   // bytes
    // In the client's own words, lower case: "downloading", "waiting",
    // "paused", "stopped", "hashing", "completing", "complete",
    // "erroneous", "insufficient disk space", "allocating".
    std::string status;
    std::string priority;       // "very low", "low", "normal", "high", "very high", "auto (high)"...
    uint32_t sources = 0;       // known to the client
    uint32_t transferring = 0;  // of them, sending now
    double rate = 0;            // bytes a second, as the client measures it
    uint64_t done = 0;          // bytes the client counts as received
    std::vector<Gap> requested; // asked of sources now: physical, ascending, [start, end), joined where they meet
    std::vector<Gap> gaps;      // missing as the client counts it, [start, end)
    std::vector<uint16_t> part_sources; // sources that have each ED2K part, from part 0
    Clock::time_point at;       // when the client said it (the watchers' clock)

    // Whether other says the same of the download, whenever it said it.
    bool says_as(const ClientDownload &other) const
    {
        auto said = [](const ClientDownload &d) {
            return std::tie(d.client, d.version, d.hash, d.name, d.size, d.status, d.priority, d.sources,
                            d.transferring, d.rate, d.done, d.requested, d.gaps, d.part_sources);
        };
        return said(*this) == said(other);
    }
};

// "aMule: downloading from 3 sources at 220 kB/s; fetching 45–52%": the
// row of a download as its client sees it.
std::string client_words(const ClientDownload &download);

// The requested ranges as shares of the download: "45–52%", "0–1%, 97–100%"
// (each share rounded outward, ranges that meet then joined; at most a few,
// then "…"); empty when nothing is requested.
std::string share_words(const std::vector<Gap> &ranges, uint64_t size);

} // namespace dl
