// The HTTP/1.1 server of `karvel serve` and `karvel play`, on Boost.Beast
// over Boost.Asio: the page of the downloads (GET /), their list as JSON
// (GET /api/downloads), and each download's stream at its own URL
// (GET and HEAD /stream/ID, ?mode=remove|skip|zero|auto), with single byte
// ranges and validators. Every request has its own stream, so that requests
// never share a position; each sees the part.met as it is now: a stream is
// taken over from the request before only while the download's files are
// as they were then (pool.h). Connections cost no thread of their own: a
// few threads run the sockets, each its own io_context (and, where the
// system allows, its own copy of the listening socket), and read the
// streams' present bytes; a few more open and list downloads; a stream that
// waits for data waits on its download's watcher (connection.h). Only listed downloads are served; no path from a URL
// reaches the file system. Only requests that name this server in their
// Host (or their absolute URL) are answered, so that a web page whose name
// is made to point at this machine reads nothing. Every wait on a client
// has a time limit: a connection that sends no request, sends it too slowly
// or stops reading a response ends.
//
// Connections have budgets: at most max_clients at once (within the
// system's limit on open files), where a connection with no request under
// way (none yet, or idle between requests) gives way to a new one, the
// oldest of the peer that holds the most first; else one whose client has
// taken none of its response for a second (a client that stopped reading),
// of the peer that holds the most connections first, the one stalled
// longest; and streams that begin by waiting for data, like senders
// stalled, leave an eighth of them to the page, the list and present data
// (stalled senders past that give way at once).
//
// The pieces: handler.* turns a request into a response (no socket),
// connection.* reads requests from a socket and writes responses, ranges.*
// the Range, If-Range and date texts, body.h where a stream's bytes come
// from, pool.* the streams kept between requests; this file listens, keeps
// the budgets and stops.
#pragma once

#include "body.h"
#include "catalog.h"
#include "gap_mode.h"
#include "plugin.h"
#include "token_use.h"
#include "watch.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace karvel_server {

struct ServerOptions {
    std::string bind = "127.0.0.1";
    unsigned short port = 8080; // 0: a free port
    dl::GapMode mode = dl::GapMode::auto_fill; // of a URL without ?mode
    size_t max_clients = 64;    // connections at once; more get 503
    bool verbose = false;       // a line on standard error for each request
    // Names that a request's Host may give besides the address listened
    // on, localhost, 127.0.0.1 and [::1] (each with the port; a name with a
    // port of its own as it is).
    std::vector<std::string> allow_hosts;
    // When not empty, every URL begins with /TOKEN/, and a request without
    // it is not found: for a server that only one program is to read.
    std::string token;
    // When not empty (a server on an address of the network), a client
    // that is not on this machine must begin every URL with /TOKEN/; one on
    // it may too.
    std::string remote_token;
    // When not null, told of each request that presents the token, for as
    // long as its response is on its way.
    std::shared_ptr<TokenUse> token_use;
    // How long a request may take to arrive, from the connection or from the
    // end of the response before it; an idle connection ends then.
    std::chrono::milliseconds request_timeout{10000};
    // How long a write of a response may make no progress (a client that
    // stops reading) before the connection ends.
    std::chrono::milliseconds send_timeout{120000};
    // How long a stream waits at missing data while its download is
    // active (0: never, each request a snapshot of the download).
    std::chrono::milliseconds wait{30000};
    // Told of each live stream's waits, with the download's id.
    WaitTeller on_wait;
    // Told of what befalls a download under a live stream, with its id.
    NoteTeller on_note;
    // The watchers of the live streams, whose readers the list shows; the
    // process's own when null.
    std::shared_ptr<dl::Watchers> watchers;
    // Where a stream's bytes come from; empty: live_bodies (module_bodies
    // when wait is 0).
    BodyOpener open_body;
};

// Whether an address to listen on keeps the downloads to this machine
// (127.0.0.0/8, ::1, and those as IPv4-mapped IPv6); false for any other
// address and for text that is no address.
bool is_loopback_address(const std::string &address);

// This machine's name, as other machines may reach it by ("localhost" when
// the system gives none).
std::string machine_name();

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
    // From any thread: stops once no connection has been open for idle
    // (counted from this call or the end of the last connection).
    void stop_when_idle(std::chrono::milliseconds idle);
    // Requests read so far; connections open now.
    uint64_t requests() const;
    size_t connections() const;
    // Watches of a client's hang-up armed now: one at most for each
    // response whose stream waits for data, each holding its connection.
    size_t hang_up_watches() const;
    // After listen(): the limit on connections, and a sentence when it was
    // lowered to what the system's limit on open files allows.
    size_t max_clients() const;
    const std::string &notice() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The page of the server, compiled in.
extern const char *const server_page;

} // namespace karvel_server
