#include "ranges.h"

#include "host.h"
#include "text.h"

#include <algorithm>
#include <cstdio>

namespace karvel_server {

namespace {

bool all_digits(const std::string &text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; }

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

ByteRange parse_range(const std::string &header, int64_t size)
{
    ByteRange whole;
    const std::string value = trimmed(header);
    const std::string unit = "bytes=";
    if (dl::ascii_lower(value.substr(0, unit.size())) != unit)
        return whole;
    const std::string spec = value.substr(unit.size());
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos)
        return whole;
    const std::string first = spec.substr(0, dash);
    const std::string last = spec.substr(dash + 1);
    int64_t a = 0, b = 0;
    if (!first.empty() && !all_digits(first))
        return whole;
    if (!last.empty() && !all_digits(last))
        return whole;
    if (first.empty() && last.empty())
        return whole;
    if ((!first.empty() && !zeb::parse_decimal(first, &a)) || (!last.empty() && !zeb::parse_decimal(last, &b)))
        return whole; // beyond 64 bits
    ByteRange range;
    range.kind = ByteRange::part;
    if (first.empty()) { // the last b bytes
        if (b == 0 || size == 0) {
            range.kind = ByteRange::unsatisfiable;
            return range;
        }
        range.first = size - std::min(b, size);
        range.last = size - 1;
        return range;
    }
    if (!last.empty() && b < a)
        return whole; // not a valid range: ignored
    if (a >= size) {
        range.kind = ByteRange::unsatisfiable;
        return range;
    }
    range.first = a;
    range.last = last.empty() ? size - 1 : std::min(b, size - 1);
    return range;
}

bool if_range_holds(const std::string &value, const std::string &etag, const std::string &last_modified)
{
    const std::string given = trimmed(value);
    if (given.empty())
        return false;
    if (given.front() == '"' || given.rfind("W/", 0) == 0)
        return !etag.empty() && given == etag; // a weak tag never equals a strong one
    return !last_modified.empty() && given == last_modified;
}

std::string http_date(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    static const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{floor<seconds>(time - day)};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", day_names[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), month_names[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

} // namespace karvel_server
