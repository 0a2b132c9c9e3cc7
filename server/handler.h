// A request turned into its response, without a socket: the check of the
// Host a request names and of the page it comes from, the routes (the page, the list as JSON, the
// streams), the byte ranges and validators of a stream, and the one builder
// that every response starts from (a refusal of the connection code too).
// A stream's response carries the source of its body, opened and placed
// at the first byte; the connection code reads it. Safe to call from many
// threads at once.
#pragma once

#include "body.h"
#include "pool.h"
#include "ranges.h"
#include "server.h"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace karvel_server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;

struct Response {
    // The status line and fields, with the body's framing (Content-Length,
    // or chunked when the length is not known).
    http::response<http::buffer_body> message;
    std::string text;                 // a body of text
    std::unique_ptr<BodySource> body; // or a stream's bytes, placed at their first
    int64_t length = 0;               // bytes of the body to send; -1: until the source ends
    bool head_only = false;           // the answer to HEAD: the header alone
    std::string note;                 // what the verbose log says of it (a stream's: only when verbose)
    std::optional<BodyKey> key;       // the body's, when it may be kept for the next request
    // Not answered: the answer opens a download or lists them, for a thread
    // that may take the time (Handler::answer with may_open).
    bool deferred = false;
    std::shared_ptr<void> token_use;  // held while the response is on its way (ServerOptions::token_use)
};

// The one builder of a response: the server's fields, the type, no caching,
// the text as the body (none sent to HEAD), the connection kept when the
// request asks for it. Without a request (one that could not be read, a
// connection too many) an HTTP/1.1 answer that ends the connection.
Response respond(const Request *request, http::status status, std::string text,
                 std::string_view type = "text/plain; charset=utf-8");

// Who asked, as the connection tells.
struct Peer {
    bool loopback = true; // the client is on this machine
    std::string reached;  // the address and port it reached, as a Host names them ("" when not told)
};

class Handler {
  public:
    // port: the one the server listens on, which a request's Host must name.
    Handler(dl::Catalog &catalog, const ServerOptions &options, BodyOpener bodies, unsigned short port);

    // may_open false: answers only what needs no download opened or listed
    // (a stream kept from the request before, the page, a refusal), else a
    // deferred response.
    Response answer(const Request &request, bool may_open = true, const Peer &peer = {}) const;
    // After a response went out whole: its stream kept for the next
    // request of the same download.
    void done_with(Response &response) const;
    // Closes the kept streams that no request has wanted for a moment.
    void close_idle() const { pool_->close_idle(); }

    // Whether a Host value (or the authority of an absolute URL) names this
    // server; case is ignored.
    bool names_this_server(std::string_view host) const;

  private:
    // The fields of a request that its answer reads.
    struct Asked;
    // Whether a request came from no other origin's page, as the browser's
    // Sec-Fetch-Site and Origin tell; authority: the Host it named.
    bool from_this_server(const Asked &asked, std::string_view authority) const;
    // The answer to a request for path, below the token.
    Response route(const Request &request, const Asked &asked, std::string_view path, std::string_view query,
                   bool may_open, const std::string &prefix) const;
    // Another machine is told no path of this one's, only file names.
    Response downloads(const Request &request, const Asked &asked, dl::GapMode mode, const std::string &prefix) const;
    Response stream(const Request &request, const Asked &asked, const dl::CatalogEntry &listed, dl::GapMode mode,
                    bool may_open) const;
    // A stream kept for the next request of key, put aside.
    void keep(BodyKey key, std::unique_ptr<BodySource> body) const;

    dl::Catalog &catalog_;
    const ServerOptions options_;
    const BodyOpener bodies_;
    std::vector<std::string> hosts_; // lower case, each with its port
    std::string prefix_;             // "/TOKEN" when there is a token
    std::string prefix_slash_;       // and "/TOKEN/", what a path begins with
    std::string remote_;             // "/TOKEN" of other machines, when there is one
    std::string remote_slash_;
    // As many streams kept as half the connections may hold a file for.
    std::shared_ptr<BodyPool> pool_ =
        std::make_shared<BodyPool>(std::chrono::milliseconds(2000), std::max<size_t>(64, options_.max_clients / 2));
};

} // namespace karvel_server
