/*
 * Turns header values into decisions and values into header text, by plain string work.
 * parse_range answers a malformed range with the whole stream and a well-formed one that lies
 * outside it with unsatisfiable, so a caller must look at kind before first and last. The
 * functions share no state; http_date alone remembers something between calls, separately for each
 * thread.
 */
#include "ranges.h"

#include "host.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace karvel_server {

namespace {

using dl::equal_ignoring_case;
using dl::trimmed;

// Digits alone, so a sign or a space inside a number is refused before parse_decimal sees it.
// Empty text gives false, which is why callers test for an omitted number first.
bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

ByteRange parse_range(std::string_view header, int64_t size)
{
    ByteRange whole;
    const std::string_view value = trimmed(header);
    constexpr std::string_view unit = "bytes=";
    // substr shortens to what is there, so a value shorter than the unit just fails to match. Past
    // this test the value has at least the unit's length, which the next substr relies on.
    if (!equal_ignoring_case(value.substr(0, unit.size()), unit))
        return whole;
    const std::string_view spec = value.substr(unit.size());
    // The first dash splits the two numbers; a second one, as in 5-9-12, falls into last and fails
    // the digit test.
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
        return whole;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view last = spec.substr(dash + 1);
    int64_t a = 0, b = 0;
    if (!first.empty() && !all_digits(first))
        return whole;
    if (!last.empty() && !all_digits(last))
        return whole;
    if (first.empty() && last.empty())
        return whole;
    if ((!first.empty() && !dl::parse_decimal(first, &a)) || (!last.empty() && !dl::parse_decimal(last, &b)))
        return whole; // beyond 64 bits
    ByteRange range;
    range.kind = ByteRange::part;
    if (first.empty()) { // the last b bytes
        // No last byte exists to send, either because none was asked for or because the stream is
        // empty.
        if (b == 0 || size == 0) {
            range.kind = ByteRange::unsatisfiable;
            return range;
        }
        // With size 1000, -300 gives 700 to 999, and -5000 is cut to the whole stream, 0 to 999.
        range.first = size - std::min(b, size);
        range.last = size - 1;
        return range;
    }
    // Tested before the size: 2000-1500 on a stream of 1000 bytes is ignored, not unsatisfiable.
    if (!last.empty() && b < a)
        return whole; // not a valid range: ignored
    // An empty stream ends here for any first byte, so size - 1 below is never negative.
    if (a >= size) {
        range.kind = ByteRange::unsatisfiable;
        return range;
    }
    range.first = a;
    // With size 1000, 200-5000 becomes 200 to 999.
    range.last = last.empty() ? size - 1 : std::min(b, size - 1);
    return range;
}

bool if_range_holds(std::string_view value, std::string_view etag, std::string_view last_modified)
{
    const std::string_view given = trimmed(value);
    if (given.empty())
        return false;
    if (given.front() == '"' || given.starts_with("W/"))
        return !etag.empty() && given == etag; // a weak tag never equals a strong one
    // Dates are compared as text, so the same moment written in another format does not hold.
    return !last_modified.empty() && given == last_modified;
}

std::string http_date(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // A player's requests of one download ask for the same date, request
    // after request: the last one made on this thread is kept.
    thread_local sys_seconds last_second{seconds::min()};
    thread_local std::string last_text;
    // floor rounds down for times before 1970 too, where a plain cast would round towards zero.
    const sys_seconds second = floor<seconds>(time);
    if (second == last_second)
        return last_text;
    static const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{floor<seconds>(time - day)};
    char text[64];
    // c_encoding counts from Sunday as 0, matching day_names, while months count from 1. The names
    // come from the tables, so the locale cannot change them.
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", day_names[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), month_names[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    last_second = second;
    last_text = text;
    return last_text;
}

std::string valid_utf8(const std::string &text)
{
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += text[i++];
            continue;
        }
        // The bytes that may follow a lead byte: overlong forms, surrogates
        // and values past U+10FFFF are no UTF-8.
        size_t need = 0;
        // These bounds apply to the second byte alone, where the special cases of E0, ED, F0 and
        // F4 show; later bytes get the full range back in the loop.
        unsigned char low = 0x80, high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            need = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            need = 2;
            low = byte == 0xE0 ? 0xA0 : 0x80;
            high = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            need = 3;
            low = byte == 0xF0 ? 0x90 : 0x80;
            high = byte == 0xF4 ? 0x8F : 0xBF;
        }
        // end starts past the lead byte, so the outer loop advances even when need is 0, as for a
        // stray 80 or a C0.
        size_t end = i + 1, have = 0;
        while (have < need && end < text.size()) {
            const auto next = static_cast<unsigned char>(text[end]);
            if (next < low || next > high)
                break;
            low = 0x80;
            high = 0xBF;
            ++end;
            ++have;
        }
        // E2 82 41 stops at 41 with one of two bytes found: a single replacement stands for E2 82,
        // and 41 is then read afresh as a letter.
        if (need != 0 && have == need)
            out.append(text, i, end - i);
        else
            out += replacement; // one for the longest start of a sequence, as readers count them
        i = end;
    }
    return out;
}

std::string content_disposition(const std::string &name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string fallback, encoded;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x20 && byte < 0x7F;
        // A quote or backslash would end or escape the quoted string, and a control byte could
        // break the header line. Substitution goes by byte, so C3 A9 becomes two underscores.
        fallback += plain && c != '"' && c != '\\' ? c : '_';
        // The percent sign, the apostrophe and the asterisk are left out of the set, as the
        // filename* syntax uses them itself; a percent in a name is written %25.
        const bool attribute = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
        if (attribute) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return "inline; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

} // namespace karvel_server
