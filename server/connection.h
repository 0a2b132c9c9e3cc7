// The socket side of the server: a connection's requests read and its
// responses written, each read, and each write that cannot be done at once
// (the socket never blocks), an asynchronous operation of the connection's
// own io_context, run on the connection's own thread for as long as its
// time limit (the io_context's run_for), then cancelled and the connection
// closed. (Boost.Beast's tcp_stream expiry closes the socket
// alone, and a close leaves a write pending on Wine's sockets: so the
// expiry is done here, as its equivalent.) A request has request_timeout to
// arrive, from the connection or the end of the response before it (an
// idle connection ends then); each write of a response has send_timeout to
// make progress. A stream's body is read between writes, with no limit
// running: a read that waits for data holds up no other connection and is
// not the client's idle time. And the answer to one connection too many,
// on the server's own io_context, with tcp_stream's expiry. No routes, no
// files: the handler says what to answer.
#pragma once

#include "os.h"

#include "handler.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace karvel_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Where the connection's socket is accepted.
    asio::io_context &context() { return io_; }
    // Serves the socket until the client is done, a limit ends it or cut();
    // requests counts each request read.
    void serve(tcp::socket socket, const Handler &handler, const ServerOptions &options,
               std::atomic<uint64_t> &requests);
    // From any thread: the connection ends at its next wait on the client.
    void cut();

  private:
    // How a response went out.
    enum class Sent { whole, failed, cut_short };

    // Starts an operation with its time limit and waits for it.
    template <class Start> beast::error_code wait(std::chrono::milliseconds limit, Start start);
    Sent write(Response &response);
    // Whether the client has closed its end (or the connection is cut), as
    // a look at the socket that waits for nothing tells.
    bool client_gone();
    beast::error_code write_body(http::serializer<false, http::buffer_body> &serializer);
    void end();

    asio::io_context io_;
    std::optional<tcp::socket> socket_;
    std::atomic<bool> cut_{false};
    std::chrono::milliseconds send_timeout_{0};
    std::chrono::milliseconds request_timeout_{0};
    size_t transferred_ = 0; // by the last operation waited for
    // A stream's bytes on their way, kept for the connection's next
    // responses and then for other connections: a buffer this large made
    // and freed for each is a mapping of memory, and every connection's
    // thread waits on the mappings of all.
    std::unique_ptr<karvel_os::PageBuffer> page_;
};

// One connection too many: a short answer (503, come back in a second)
// written within limit on the socket's own io_context, then the close.
void refuse(tcp::socket socket, std::chrono::milliseconds limit);

} // namespace karvel_server
