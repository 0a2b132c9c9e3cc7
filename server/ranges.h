// The parts of HTTP that a stream's response is made of, as plain
// functions: a single byte range of a Range header, an If-Range validator
// held against the stream's own, the date format of the headers, the
// Content-Disposition of a name and the UTF-8 that JSON readers want.
// Nothing here reads a socket or a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace karvel_server {

// A single byte range of a request, against a stream of size bytes.
struct ByteRange {
    enum Kind { whole, part, unsatisfiable } kind = whole;
    int64_t first = 0; // bytes first to last, both included
    int64_t last = -1;
};
// The Range header's value: one range (bytes=A-B, bytes=A-, bytes=-N, the
// unit in any case); anything else (several ranges, another unit, bad
// syntax) is the whole.
ByteRange parse_range(std::string_view header, int64_t size);

// Whether an If-Range value names the stream as it is now: a strong entity
// tag equal to etag, or a date equal to last_modified. A weak tag, another
// tag or another date does not (the Range is then ignored).
bool if_range_holds(std::string_view value, std::string_view etag, std::string_view last_modified);

// A time as the headers write it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time);

// The text with every sequence that is not UTF-8 replaced by U+FFFD, as
// strict JSON readers want it (names from the network come in old encodings).
std::string valid_utf8(const std::string &text);

// The Content-Disposition of a stream whose download is called name: the
// name's bytes as they are (percent-encoded), and an ASCII fallback.
std::string content_disposition(const std::string &name);

} // namespace karvel_server
