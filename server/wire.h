// A response as the bytes that go on the wire: its status line and fields
// once, and the framing of a chunked body's pieces. The connection code
// writes them with the body's bytes in one gather, straight from where
// they lie; nothing here touches a socket.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace karvel_server {

// The status line, every field as it stands (Content-Length or
// Transfer-Encoding among them) and the blank line that ends the header.
std::string wire_header(const boost::beast::http::response_header<> &header);

// The size line before a chunk of bytes bytes ("1f4\r\n"), into room.
struct ChunkSize {
    std::array<char, 20> room{};
    size_t length = 0;
    boost::asio::const_buffer buffer() const { return {room.data(), length}; }
};
ChunkSize chunk_size(size_t bytes);
// The digits of value in base 16, lower case, at out (room for 16); past the
// last one returned.
char *hex(char *out, uint64_t value);
// What follows a chunk's bytes, and the last chunk of a body (no trailer).
inline constexpr char chunk_end[] = "\r\n";
inline constexpr char last_chunk[] = "0\r\n\r\n";

} // namespace karvel_server
