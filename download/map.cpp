/*
 * Works out how much of a download is present from its gap table and part file size, and words
 * sizes and times for display. The total fixed when a map is built bounds the later count of
 * missing bytes, and the share is what remains. Gaps must not overlap, or their common bytes are
 * counted twice.
 */
#include "map.h"

#include <algorithm>
#include <cmath>

namespace dl {

DownloadMap DownloadMap::of(std::vector<std::pair<uint64_t, uint64_t>> gaps, uint64_t physical, uint64_t size)
{
    DownloadMap map;
    map.gaps = std::move(gaps);
    map.physical = physical;
    // The total must reach past the last gap, or present() could subtract more than it has and
    // wrap: size 0, physical 100 and gap [80, 150) give 150.
    map.total = std::max(size, physical);
    for (const auto &gap : map.gaps)
        map.total = std::max(map.total, gap.second);
    return map;
}

uint64_t DownloadMap::missing(uint64_t begin, uint64_t end) const
{
    // Past the part file nothing has come; before it, the gaps.
    uint64_t count = end > std::max(begin, physical) ? end - std::max(begin, physical) : 0;
    // Gaps are clipped here so that bytes past the part file aren't counted twice: with physical
    // 100 and gap [80, 150), missing(0, 150) is 50 + 20.
    const uint64_t inside = std::min(end, std::max(begin, physical));
    for (const auto &[start, stop] : gaps) {
        const uint64_t from = std::max(begin, start);
        const uint64_t to = std::min(inside, stop);
        if (to > from)
            count += to - from;
    }
    return count;
}

double DownloadMap::share() const
{
    return total > 0 ? static_cast<double>(present()) / static_cast<double>(total) : 0.0;
}

std::string DownloadMap::share_text() const
{
    const auto tenths =
        total > 0 ? static_cast<uint64_t>(std::floor(1000.0L * static_cast<long double>(present()) /
                                                     static_cast<long double>(total)))
                  : 0;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

std::string human_size(uint64_t bytes)
{
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    int unit = 0;
    long double value = static_cast<long double>(bytes);
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    auto tenths = static_cast<uint64_t>(std::llround(value * 10));
    if (tenths >= 10240 && unit < 6) { // 1023.95 KiB and more: 1.0 MiB, not 1024.0 KiB
        // Rounds afresh from the unrounded value, not from tenths.
        tenths = static_cast<uint64_t>(std::llround(value / 1024 * 10));
        ++unit;
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

std::string human_duration(std::chrono::nanoseconds time)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time).count();
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min";
    // Hours run on to two days, so 100000 s gives "27 h" and "1 days" never appears.
    if (seconds < 2 * 86400)
        return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

} // namespace dl
