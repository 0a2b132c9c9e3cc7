/*
 * Checks and rewrites text byte by byte, without consulting the locale. The two escaping
 * functions, printable and visible_format_characters, share one path: sequence_at validates a
 * UTF-8 sequence and gives its length, decode_utf8 turns it into a code point, is_format_character
 * classifies that, and escape_character writes it out. The order matters, because decode_utf8
 * checks nothing itself and relies on a length already validated. No state is kept between calls.
 */
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace dl {

bool parse_decimal(std::string_view text, int64_t *value)
{
    int64_t parsed = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is refused
    // only because stop is short of end. On failure *value keeps what it held.
    if (text.empty() || error != std::errc() || stop != end)
        return false;
    *value = parsed;
    return true;
}

namespace {
// Bytes outside A to Z pass unchanged, so UTF-8 sequences survive.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
} // namespace

std::string ascii_lower(std::string text)
{
    for (char &c : text)
        c = lower(c);
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // A non-blank exists here, so the second search cannot fail: " a b\t" has first 1 and last 3,
    // giving length 3.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_format_character(char32_t c)
{
    // Unicode 15's category Cf.
    static const struct {
        char32_t first, last;
    } ranges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    // The ranges must stay in ascending order: the search gives up at the first one that starts
    // past c.
    for (const auto &[first, last] : ranges) {
        if (c < first)
            return false;
        if (c <= last)
            return true;
    }
    return false;
}

char32_t decode_utf8(const char *sequence, size_t length)
{
    // Indexed by sequence length, 2 to 4. E2 80 AE gives 0x02, then 0x80, then 0x202E.
    static const unsigned char lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(sequence[0]) & lead_bits[length];
    for (size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
    return c;
}

namespace {

// \uNNNN, or \UNNNNNNNN past the first plane.
void escape_character(char32_t c, std::string &out)
{
    static const char digits[] = "0123456789abcdef";
    const int count = c > 0xFFFF ? 8 : 4;
    out += c > 0xFFFF ? "\\U" : "\\u";
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4)
        out += digits[(c >> shift) & 0x0F];
}

// The length of the UTF-8 sequence at text[i], when it is whole and well
// formed; 0 otherwise: overlong forms, encoded surrogates (a lone half of
// a UTF-16 pair, as a name converted carelessly may hold) and values past
// U+10FFFF are no UTF-8.
size_t sequence_at(const std::string &text, size_t i)
{
    const auto byte = static_cast<unsigned char>(text[i]);
    // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so none of
    // them counts as a lead byte.
    const size_t length = byte >= 0xF0 && byte < 0xF5 ? 4 : byte >= 0xE0 && byte < 0xF0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    // The bytes the second may be; every later one is 0x80 to 0xBF.
    unsigned char low = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
    unsigned char high = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < low || next > high)
            return 0;
        // The narrower bounds apply to the second byte alone: ED A0 80 fails there, since A0 is
        // above 9F.
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

} // namespace

std::string visible_format_characters(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 0 : sequence_at(text, i);
        if (length != 0 && is_format_character(decode_utf8(text.data() + i, length))) {
            escape_character(decode_utf8(text.data() + i, length), out);
            i += length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string printable(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    };
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += text[i++];
            continue;
        }
        // A UTF-8 sequence is kept whole when it is well formed and no C1 control.
        size_t length = byte < 0x80 ? 0 : sequence_at(text, i);
        // C2 80 to C2 9F encode the C1 controls. With length cleared, C2 is escaped alone, and the
        // next byte, being no lead byte, is escaped on the following turn: \xc2\x85.
        if (length != 0 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            length = 0;
        if (length != 0 && is_format_character(decode_utf8(text.data() + i, length))) {
            escape_character(decode_utf8(text.data() + i, length), out);
            i += length;
        } else if (length != 0) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is consumed, so a good character after a broken lead is kept: E2 41
            // becomes \xe2A.
            escape(byte);
            ++i;
        }
    }
    return out;
}

void write_error_line(const std::string &line)
{
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

} // namespace dl
