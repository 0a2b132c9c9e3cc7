// The socket side of the server: a connection's requests read and its
// responses written, every step on the connection's strand (its
// io_context, run by one thread that it shares with other connections), so
// that a connection costs no thread of its own. The socket is read and
// written at once where it can be, without blocking (a request that has
// come is parsed, a response's header and first bytes go out in one
// write), and waited on only when it cannot: what a player asks for next
// seldom has to wait for anything but the player. A stream's bytes are
// read on the strand (they come from the page cache, and a read never
// waits: it says what it waits for); an answer that opens a download or
// lists them, and a source that may block, run on the server's few reading
// threads, and come back to the strand. A read of a stream that would wait
// for data sleeps nowhere: the connection asks the download's watcher to
// tell it of the next snapshot, sets a timer for the wait's deadline and
// watches its socket, whichever comes first, and while it waits it holds
// no buffer, no thread and no file. A client that hangs up or resets while
// its stream waits ends the connection at once.
//
// What runs on a socket thread (the strand), and nothing else: the socket's
// reads and writes; the handler's answer with may_open false, which makes
// only the page's own text, a refusal, and a stream kept from the request
// before, and defers all else (the list, an open); the catalog's look at a
// stream's download to tell that (Catalog::find: a look at its two files,
// its part.met read when it changed, and for an id it does not know a
// listing: the one file work left on the socket threads, and what a slow
// file system still costs them); a stream's
// read_now told it is on a socket thread, which reads its open stream's
// present bytes by the snapshot published last (Watcher::published) and
// says `needs_thread` for anything that would touch a file (a look, an
// open, a snapshot taken up); waits asked of a watcher (when_newer). Every
// lock it takes is held for a copy or an insertion: the catalog's, a
// watcher's mutex_, the pool's, the server's connection list. The
// catalog's list, opening a stream, the module's copies and every watcher's
// look run on the reading threads (off_strand), and their answers come back
// to the strand.
//
// Limits: a request has request_timeout to arrive, from the connection or
// the end of the response before it (an idle connection ends then); a
// response that cannot be written at once has send_timeout to make
// progress at each wait. A time limit cancels the operation and closes
// the socket (a close alone leaves a write pending on Wine's sockets). A
// stream's waits run with no limit but their own. No routes, no files: the
// handler says what to answer.
#pragma once

#include "handler.h"
#include "wire.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <array>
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

// A connection's socket and timers, on the executor of the one io_context
// whose thread runs the connection (no executor of any kind to be told at
// every step).
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;

// What every connection of a server shares.
struct Serving {
    const Handler &handler;
    const ServerOptions &options;
    asio::thread_pool &readers;       // where answers are made and streams read
    std::atomic<uint64_t> &requests;  // read so far
    std::atomic<size_t> &waiting;     // connections whose stream waits for data now
    std::atomic<size_t> &watches;     // watches of a client's hang-up armed now (one a response at most)
    size_t waiting_budget;            // more than this may not begin a response by waiting
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // What the connection does now, for the server's choice of one to cut:
    // its one state, changed on the strand alone (other threads read it).
    //
    //   from      to                                   when
    //   reading   working                              a request read whole, its answer being made
    //             sending                              a request that could not be read, answered
    //   working   sending                              the answer made, or a stream's bytes read
    //             waiting                              a stream's read on a reading thread waits
    //   sending   working                              the next bytes read on a reading thread
    //             waiting                              the stream waits for data, the header out
    //   waiting   working, sending, waiting            woken: the stream read again
    //   working,  reading                              the response out whole, the connection kept
    //   sending,
    //   waiting
    //   any       ended                                the last response out, or it failed: it lingers
    //   any       closed                               its socket closed; nothing follows (the steps
    //                                                  under way then, a stream's last read, leave it so)
    //
    // A state goes on to itself where a step repeats (a next read, a
    // wait after a wait). Besides it, and independent of it: cut_ (asked
    // from any thread to end), the framing of the response under way
    // (chunked_, header_out_), whether it counts against the waiting
    // budget (in_wait_, from the answer before its first wait) and the
    // watch of the client's hang-up (watch_).
    enum class Doing : uint8_t {
        reading, // a request: none yet, or the next (idle between requests)
        working, // an answer or a stream's bytes being made
        sending, // a response being written
        waiting, // its stream waits for data
        ended,   // answered its last: it lingers for the client's close
        closed,  // closed (told as ended by doing())
    };

    // socket: accepted on an io_context run by one thread (its executor), on
    // which every step of the connection runs.
    Connection(Socket socket, const Serving &serving, std::function<void()> ended);
    // Told once, on the connection's strand, when it has ended; before start().
    void set_ended(std::function<void()> ended) { ended_ = std::move(ended); }
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void start();
    // From any thread: the connection ends at once (a wait, a read of a
    // request, a write), at its next step when a reading thread has it.
    void cut();

    Doing doing() const
    {
        const Doing now = doing_;
        return now == Doing::closed ? Doing::ended : now;
    }
    bool is_cut() const { return cut_; }
    // The client's address, as accepted ("" when the system could not say).
    const std::string &peer() const { return peer_; }
    // When it last began to read a request.
    std::chrono::steady_clock::time_point reading_since() const { return reading_since_; }
    // While it sends: since when its client has taken none of the bytes on
    // their way (none: it takes them, or nothing waits for it to).
    std::optional<std::chrono::steady_clock::time_point> stalled_since() const
    {
        const std::chrono::steady_clock::time_point since = stalled_since_;
        if (since == std::chrono::steady_clock::time_point::max())
            return std::nullopt;
        return since;
    }

  private:
    enum class Sent { whole, failed, cut_short };
    // The response's watch of the client's hang-up.
    enum class Watch : uint8_t {
        none,  // not armed: none yet this response, or between two waits after a wake
        armed, // a wait on the socket is pending
        done,  // the client sent more (a next request, left for later): not watched again this response
    };
    // Whether the connection may go from one state to the other (the
    // table atop Doing).
    static constexpr bool may_become(Doing from, Doing to)
    {
        switch (from) {
        case Doing::reading:
            return to != Doing::waiting;
        case Doing::working:
        case Doing::sending:
        case Doing::waiting:
            return true;
        case Doing::ended:
            return to == Doing::closed;
        case Doing::closed:
            return false;
        }
        return false;
    }
    // Moves to the state next; an illegal move asserts in a debug build.
    void become(Doing next);
    bool closed() const { return doing_ == Doing::closed; }
    // What follows once the bytes on their way are out.
    enum class Then : uint8_t {
        header,    // the header alone: the body's first bytes, or the end
        chunk,     // a piece of the body: the next, or the end
        wait,      // the header, before the stream's wait for data (wait_)
        whole,     // the response's last bytes
        cut_short, // the header of a body that ended before its length
    };

    void read_request();
    // Parses what has come, reads what the socket has (when read_first;
    // else it is waited on first), and waits for more when the request is
    // not whole yet.
    void read_more(bool read_first);
    void request_failed(const beast::error_code &error);
    void answer();
    void answered(std::shared_ptr<Response> response, bool header_alone);
    void pull(bool last = false);
    void pulled(int32_t got, std::optional<BodySource::Wait> wait);
    void wait_for(const BodySource::Wait &wait);
    // Arms the watch of the client's hang-up, once a response: a wait
    // that ends leaves it armed for the next wait of the same response.
    void watch_for_hang_up();
    void woken(uint64_t wait);
    void finish_body();
    // Sends the header (unless it is out), the buffer given (a chunk framed
    // when the body is chunked) and then does then.
    void send(asio::const_buffer bytes, Then then);
    // Writes what is on its way, at once as far as the socket takes it.
    void flush();
    void proceed();
    void sent(Sent how);
    void end();
    void linger();
    void close();
    // The limit of the operation about to wait: when it passes the
    // connection is closed. One timer, moved only when it fires, so that
    // a request answered at once costs no timer.
    void limit(std::chrono::milliseconds limit);
    void unlimit() { deadline_ = std::chrono::steady_clock::time_point::max(); }
    void arm_limit();
    // The next step on the reading threads, back on the strand when done.
    template <class Work> void off_strand(Work work);

    Socket socket_;
    const Serving &serving_;
    std::function<void()> ended_;
    Executor strand_; // the socket's own: an io_context of one thread
    Timer limit_;
    Timer wait_timer_;
    std::string peer_;
    Peer side_; // the client's side, for the handler
    std::atomic<Doing> doing_{Doing::reading};
    std::atomic<bool> cut_{false};
    std::atomic<std::chrono::steady_clock::time_point> reading_since_{};
    // Since when a write has waited for the client with no byte taken; max: none does.
    std::atomic<std::chrono::steady_clock::time_point> stalled_since_{std::chrono::steady_clock::time_point::max()};
    bool request_read_ = false; // the response under way answers a request read whole
    // The limit running (max: none), and whether the timer is set for it.
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool limit_armed_ = false;
    uint64_t limit_number_ = 0; // of the timer's wait: an end of another is stale

    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Response> response_;
    // The bytes on their way: the header (kept until it is out), a chunk's
    // size line, the bytes, a chunk's end; what is out is taken off the
    // front. When they are out, then_.
    std::string header_;
    bool header_out_ = false;
    bool chunked_ = false;
    std::array<asio::const_buffer, 4> out_{};
    ChunkSize chunk_size_;
    Then then_ = Then::whole;
    unsigned depth_ = 0; // steps made at once, one after the other, without a return to the io_context
    int64_t left_ = 0; // bytes of the body still to send
    // A stream's bytes on their way: held only while they are.
    std::unique_ptr<karvel_os::PageBuffer> page_;
    // The wait under way: its number (a wake of another is stale), the
    // watcher's handle, whether it counts against the waiting budget.
    uint64_t wait_number_ = 0;
    bool in_wait_ = false;
    std::optional<BodySource::Wait> wait_; // the one to begin once the header is out
    std::shared_ptr<void> wake_;
    // The response's watch of the client's hang-up: its number (one of a
    // response before is stale), and where it is.
    uint64_t watch_number_ = 0;
    Watch watch_ = Watch::none;
    // The client has gone: told to the stream, whose wait then ends.
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
    size_t lingered_ = 0;
    std::chrono::steady_clock::time_point linger_until_{};
};

// One connection too many: a short answer (503, come back in a second)
// written within limit on the socket's own executor, then the close.
void refuse(Socket socket, std::chrono::milliseconds limit);

} // namespace karvel_server
