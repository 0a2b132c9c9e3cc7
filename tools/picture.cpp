/*
 * Draws a download map as a line of symbols, and measures, cuts and pads UTF-8 text by terminal
 * cells instead of bytes. The text functions all rest on one split of the text into glyphs, each
 * with its byte range and its width from two range tables. Widths are summed to measure; cutting
 * picks whole glyphs from both ends, and padding fills what the measure leaves. Nothing is kept
 * between calls.
 */
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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
        // Cell borders are scaled in long double because total * cell could overflow 64 bits. With
        // 10 bytes in 4 cells the ranges are 0-2, 2-5, 5-7 and 7-10, each end being the next
        // begin.
        const uint64_t begin = static_cast<uint64_t>(static_cast<long double>(total) * cell / cells);
        // At least one byte a cell: when the width exceeds the bytes, an empty range would have
        // nothing missing and be drawn as received. 2 bytes in 4 cells give 0-1, 0-1, 1-2, 1-2.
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

namespace {

struct Glyph {
    size_t start;  // byte of the text where it begins
    size_t length; // its bytes
    int cells;
};

int cells_of(uint32_t c)
{
    static const std::pair<uint32_t, uint32_t> none[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
        {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    };
    static const std::pair<uint32_t, uint32_t> wide[] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const auto &[first, last] : none) {
        if (c >= first && c <= last)
            return 0;
    }
    for (const auto &[first, last] : wide) {
        if (c >= first && c <= last)
            return 2;
    }
    return 1;
}

std::vector<Glyph> glyphs(const std::string &text)
{
    std::vector<Glyph> out;
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // A sequence cut off by the end of the text is shortened, so the loop below never reads
        // past it.
        length = std::min(length, text.size() - at);
        // The mask drops the length bits of the lead byte: E2 80 A6 starts as 2 and ends as
        // 0x2026, one cell.
        uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        // An escape written by printable() (\xNN) is kept whole.
        if (lead == '\\' && at + 3 < text.size() && text[at + 1] == 'x') {
            out.push_back({at, 4, 4});
            at += 4;
            continue;
        }
        out.push_back({at, length, cells_of(c)});
        at += length;
    }
    return out;
}

} // namespace

int cells(const std::string &text)
{
    int count = 0;
    for (const Glyph &glyph : glyphs(text))
        count += glyph.cells;
    return count;
}

// "abcdefgh" at width 6 leaves room for 5 beside the ellipsis: tail "gh", head "abc", so "abc…gh".
std::string cut_middle(const std::string &text, int width)
{
    if (cells(text) <= width)
        return text;
    if (width <= 0)
        return {};
    const std::vector<Glyph> all = glyphs(text);
    // The end keeps the extension: as much at each end, the beginning one
    // more when the cells are odd.
    const int room = width - 1;
    const int tail_room = room / 2;
    int tail_cells = 0;
    size_t tail = all.size();
    while (tail > 0 && tail_cells + all[tail - 1].cells <= tail_room)
        tail_cells += all[--tail].cells;
    int head_cells = 0;
    size_t head = 0;
    // The head takes what the tail left unused, as when a wide glyph did not fit there. Combining
    // marks count 0, so they still follow their letter when the room is full.
    while (head < tail && head_cells + all[head].cells <= room - tail_cells)
        head_cells += all[head++].cells;
    const size_t head_end = head == 0 ? 0 : all[head - 1].start + all[head - 1].length;
    const size_t tail_start = tail == all.size() ? text.size() : all[tail].start;
    return text.substr(0, head_end) + "\xE2\x80\xA6" + text.substr(tail_start);
}

std::string pad_right(const std::string &text, int width)
{
    // Text already wider than width comes back whole; without the max a negative count would
    // become a huge size.
    return text + std::string(static_cast<size_t>(std::max(0, width - cells(text))), ' ');
}

std::string pad_left(const std::string &text, int width)
{
    return std::string(static_cast<size_t>(std::max(0, width - cells(text))), ' ') + text;
}

} // namespace karvel_cli
