// What the tests of the karvel program share: where the program is, the
// text of its output, and the stream a download must give, worked out from
// the part file's bytes and the gaps alone.
#pragma once

#include "testkit.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace karvel_test {

inline const std::string program = KARVEL_PROGRAM;

inline std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline std::string hex(const Bytes &bytes)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

inline bool in_gap(const std::vector<Gap> &gaps, int64_t offset)
{
    for (const Gap &gap : gaps)
        if (offset >= gap.start && offset < int64_t{gap.start} + gap.length)
            return true;
    return false;
}

// The stream from a logical offset in a gap mode (0 remove, 1 skip, 2 zero).
inline Bytes expected_stream(const Bytes &part, const std::vector<Gap> &gaps, int mode, int64_t offset = 0)
{
    Bytes out;
    if (mode == 2) {
        for (int64_t o = offset; o < static_cast<int64_t>(part.size()); ++o)
            out.push_back(in_gap(gaps, o) ? 0 : part[static_cast<size_t>(o)]);
        return out;
    }
    int64_t logical = 0;
    for (int64_t o = 0; o < static_cast<int64_t>(part.size()); ++o) {
        if (in_gap(gaps, o))
            continue;
        // remove counts present bytes only; skip keeps the part file's offsets.
        if ((mode == 0 ? logical : o) >= offset)
            out.push_back(part[static_cast<size_t>(o)]);
        ++logical;
    }
    return out;
}

inline const char *const mode_words[] = {"remove", "skip", "zero"};

} // namespace karvel_test
