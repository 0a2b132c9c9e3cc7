// What a download holds, as a front-end shows it: the bytes present and
// missing, and the share present.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dl {

struct DownloadMap {
    std::vector<std::pair<uint64_t, uint64_t>> gaps; // [start, end) missing, ascending
    uint64_t physical = 0;                           // bytes of the part file
    uint64_t total = 0;                              // bytes of the whole download

    // The map of a download of size bytes (0: not known) whose part file
    // holds physical bytes: everything past the part file is missing too.
    static DownloadMap of(std::vector<std::pair<uint64_t, uint64_t>> gaps, uint64_t physical, uint64_t size);

    uint64_t missing(uint64_t begin, uint64_t end) const;
    uint64_t present() const { return total - missing(0, total); }
    // The share present with one decimal, rounded down: 100.0% only when complete.
    std::string share_text() const;
    double share() const;
};

// A size for people: "1000 bytes", "390.6 KiB", "5.6 GiB" (binary units, one
// decimal, rounded; what rounds to 1024 of a unit is 1.0 of the next).
std::string human_size(uint64_t bytes);

// A time as people say it, rounded down to its largest unit: "40 s",
// "5 min", "2 h", "3 days".
std::string human_duration(std::chrono::nanoseconds time);

} // namespace dl
