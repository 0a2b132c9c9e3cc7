// The socket side of the server: a connection's requests read and its
// responses written, every step an asynchronous operation on the
// connection's strand (its io_context, run by one thread that it shares
// with other connections), so that a connection costs no thread of its own.
// A stream's bytes are read on the strand (they come from the page cache,
// and a read never waits: it says what it waits for); an answer that opens
// a download or lists them, and a source that may block, run on the
// server's few reading threads, and come back to the strand. A read of a
// stream that would wait for data sleeps nowhere: the connection asks the
// download's watcher to tell it of the next snapshot, sets a timer for the
// wait's deadline and watches its socket, whichever comes first, and while
// it waits it holds no buffer, no thread and no file. A client that hangs
// up or resets while its stream waits ends the connection at once.
//
// Limits: a request has request_timeout to arrive, from the connection or
// the end of the response before it (an idle connection ends then); each
// write of a response has send_timeout to make progress. A time limit
// cancels the operation and closes the socket (a close alone leaves a
// write pending on Wine's sockets). A stream's waits run with no limit but
// their own. No routes, no files: the handler says what to answer.
#pragma once

#include "handler.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace karvel_os {
class PageBuffer;
}

namespace karvel_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// What every connection of a server shares.
struct Serving {
    const Handler &handler;
    const ServerOptions &options;
    asio::thread_pool &readers;       // where answers are made and streams read
    std::atomic<uint64_t> &requests;  // read so far
    std::atomic<size_t> &waiting;     // connections whose stream waits for data now
    size_t waiting_budget;            // more than this may not begin a response by waiting
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // What the connection does now, for the server's choice of one to cut.
    enum class Doing : uint8_t {
        reading, // a request: none yet, or the next (idle between requests)
        working, // an answer or a stream's bytes being made
        sending, // a response being written
        waiting, // its stream waits for data
        ended,   // answered its last: it lingers for the client's close, or is closed
    };

    // socket: accepted on an io_context run by one thread (its executor), on
    // which every step of the connection runs.
    Connection(tcp::socket socket, const Serving &serving, std::function<void()> ended);
    // Told once, on the connection's strand, when it has ended; before start().
    void set_ended(std::function<void()> ended) { ended_ = std::move(ended); }
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void start();
    // From any thread: the connection ends at once (a wait, a read of a
    // request, a write), at its next step when a reading thread has it.
    void cut();

    Doing doing() const { return doing_; }
    bool is_cut() const { return cut_; }
    // The client's address, as accepted ("" when the system could not say).
    const std::string &peer() const { return peer_; }
    // When it last began to read a request.
    std::chrono::steady_clock::time_point reading_since() const { return reading_since_; }

  private:
    enum class Sent { whole, failed, cut_short };

    void read_request();
    void answer();
    void answered(std::shared_ptr<Response> response, bool header_alone);
    void write_header_alone();
    void pull(bool last = false);
    void pulled(int32_t got, std::optional<BodySource::Wait> wait);
    void wait_for(const BodySource::Wait &wait);
    void woken(uint64_t wait);
    void write_body();
    void finish_body();
    void sent(Sent how);
    void end();
    void linger();
    void close();
    // The limit of the operation about to start: when it passes the
    // operation is cancelled and the connection closed.
    void limit(std::chrono::milliseconds limit);
    void unlimit();
    // The next step on the reading threads, back on the strand when done.
    template <class Work> void off_strand(Work work);

    tcp::socket socket_;
    const Serving &serving_;
    std::function<void()> ended_;
    asio::any_io_executor strand_; // the socket's own: an io_context of one thread
    asio::steady_timer limit_;
    asio::steady_timer wait_timer_;
    std::string peer_;
    Peer side_; // the client's side, for the handler
    std::atomic<Doing> doing_{Doing::reading};
    std::atomic<bool> cut_{false};
    std::atomic<std::chrono::steady_clock::time_point> reading_since_{};
    bool closed_ = false;
    bool request_read_ = false; // the response under way answers a request read whole
    uint64_t limit_number_ = 0; // of the limit running: an expiry of another is stale

    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Response> response_;
    std::optional<http::serializer<false, http::buffer_body>> serializer_;
    int64_t left_ = 0; // bytes of the body still to send
    // A stream's bytes on their way: held only while they are.
    std::unique_ptr<karvel_os::PageBuffer> page_;
    // The wait under way: its number (a wake of another is stale), the
    // watcher's handle, whether it counts against the waiting budget.
    uint64_t wait_number_ = 0;
    bool in_wait_ = false;
    std::shared_ptr<void> wake_;
    // The client has gone: told to the stream, whose wait then ends.
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
    size_t lingered_ = 0;
    std::chrono::steady_clock::time_point linger_until_{};
};

// One connection too many: a short answer (503, come back in a second)
// written within limit on the socket's own executor, then the close.
void refuse(tcp::socket socket, std::chrono::milliseconds limit);

} // namespace karvel_server
