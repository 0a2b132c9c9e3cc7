/*
 * Builds a header's text and a chunk's size line in memory, digit by digit; chunk_size() has hex()
 * write the digits and adds the line end behind them.
 */
#include "wire.h"

namespace karvel_server {

namespace http = boost::beast::http;

std::string wire_header(const http::response_header<> &header)
{
    std::string out;
    out.reserve(384);
    const unsigned version = header.version();
    out += "HTTP/";
    // The version is a two-digit number: 11 gives 1 from 11 / 10 and 1 from 11 % 10, hence
    // HTTP/1.1.
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    const unsigned status = header.result_int();
    out += static_cast<char>('0' + status / 100 % 10);
    out += static_cast<char>('0' + status / 10 % 10);
    out += static_cast<char>('0' + status % 10);
    out += ' ';
    const auto reason = header.reason();
    if (reason.empty()) {
        const auto standard = http::obsolete_reason(header.result());
        out.append(standard.data(), standard.size());
    } else {
        out.append(reason.data(), reason.size());
    }
    out += "\r\n";
    for (const auto &field : header) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.append(name.data(), name.size());
        out += ": ";
        out.append(value.data(), value.size());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

char *hex(char *out, uint64_t value)
{
    char reversed[16];
    size_t count = 0;
    // Digits come lowest first: 500 gives 4, f, 1, turned round below to 1f4. One pass is certain,
    // so 0 is written as "0".
    do {
        reversed[count++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    while (count > 0)
        *out++ = reversed[--count];
    return out;
}

ChunkSize chunk_size(size_t bytes)
{
    ChunkSize made;
    // At most 16 digits and the two bytes of the line end: 18 of the 20 in room.
    char *end = hex(made.room.data(), bytes);
    *end++ = '\r';
    *end++ = '\n';
    made.length = static_cast<size_t>(end - made.room.data());
    return made;
}

} // namespace karvel_server
