#include "picture.h"

#include <algorithm>
#include <cmath>

namespace karvel_cli {

const char *const picture_legend = " # received   : partly received   . missing";

DownloadMap DownloadMap::of(std::vector<std::pair<uint64_t, uint64_t>> gaps, uint64_t physical, uint64_t size)
{
    DownloadMap map;
    map.gaps = std::move(gaps);
    map.physical = physical;
    map.total = std::max(size, physical);
    for (const auto &gap : map.gaps)
        map.total = std::max(map.total, gap.second);
    return map;
}

uint64_t DownloadMap::missing(uint64_t begin, uint64_t end) const
{
    // Past the part file nothing has come; before it, the gaps.
    uint64_t count = end > std::max(begin, physical) ? end - std::max(begin, physical) : 0;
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

std::string DownloadMap::picture(int width, bool colour) const
{
    std::string line = "[";
    if (total == 0 || width <= 0)
        return line + "]";
    const auto cells = static_cast<uint64_t>(width);
    for (uint64_t cell = 0; cell < cells; ++cell) {
        const uint64_t begin = static_cast<uint64_t>(static_cast<long double>(total) * cell / cells);
        const uint64_t end =
            std::max(begin + 1, static_cast<uint64_t>(static_cast<long double>(total) * (cell + 1) / cells));
        const uint64_t gone = missing(begin, end);
        const char symbol = gone == 0 ? '#' : gone >= end - begin ? '.' : ':';
        if (colour)
            line += symbol == '#' ? "\x1b[32m#" : symbol == '.' ? "\x1b[31m." : "\x1b[33m:";
        else
            line += symbol;
    }
    if (colour)
        line += "\x1b[0m";
    return line + "]";
}

} // namespace karvel_cli
