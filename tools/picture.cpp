#include "picture.h"

#include <algorithm>
#include <cmath>

namespace karvel_cli {

const char *const picture_legend = " # received   : partly received   . missing";

std::string picture(const dl::DownloadMap &map, int width, bool colour)
{
    const uint64_t total = map.total;
    std::string line = "[";
    if (total == 0 || width <= 0)
        return line + "]";
    const auto cells = static_cast<uint64_t>(width);
    for (uint64_t cell = 0; cell < cells; ++cell) {
        const uint64_t begin = static_cast<uint64_t>(static_cast<long double>(total) * cell / cells);
        const uint64_t end =
            std::max(begin + 1, static_cast<uint64_t>(static_cast<long double>(total) * (cell + 1) / cells));
        const uint64_t gone = map.missing(begin, end);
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
