// The HTTP/1.1 server of `karvel serve` and `karvel play`, on Boost.Beast
// over Boost.Asio: the page of the downloads (GET /), their list as JSON
// (GET /api/downloads), and each download's stream at its own URL
// (GET and HEAD /stream/ID, ?mode=remove|skip|zero|auto), with single byte
// ranges. Every request opens its own stream through the module, on the
// connection's own thread, so that requests never share a position and each
// sees the part.met as it is now. Only listed downloads are served; no path
// from a URL reaches the file system.
#pragma once

#include "catalog.h"
#include "gap_mode.h"
#include "plugin.h"

#include <memory>
#include <string>

namespace karvel_server {

struct ServerOptions {
    std::string bind = "127.0.0.1";
    unsigned short port = 8080; // 0: a free port
    dl::GapMode mode = dl::GapMode::auto_fill; // of a URL without ?mode
    size_t max_clients = 64;    // connections at once; more get 503
    bool verbose = false;       // a line on standard error for each request
};

// A single byte range of a request, against a stream of size bytes.
struct ByteRange {
    enum Kind { whole, part, unsatisfiable } kind = whole;
    int64_t first = 0; // bytes first to last, both included
    int64_t last = -1;
};
// The Range header's value: one range (bytes=A-B, bytes=A-, bytes=-N);
// anything else (several ranges, another unit, bad syntax) is the whole.
ByteRange parse_range(const std::string &header, int64_t size);

// Whether an address to listen on keeps the downloads to this machine
// (127.0.0.0/8, ::1, and those as IPv4-mapped IPv6); false for any other
// address and for text that is no address.
bool is_loopback_address(const std::string &address);

class Server {
  public:
    Server(dl::Module &module, dl::Catalog &catalog, ServerOptions options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens; false with *error set.
    bool listen(std::string *error);
    unsigned short port() const;
    // Serves until stop(); then ends every connection and waits for them.
    void run();
    // From any thread.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The page of the server, compiled in.
extern const char *const server_page;

} // namespace karvel_server
