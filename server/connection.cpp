#include "connection.h"

#include "os.h"
#include "text.h"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace karvel_server {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t header_limit = 16 * 1024;   // bytes of a request's header
constexpr size_t body_limit = 64 * 1024;     // bytes of a request's body (none is wanted)
constexpr size_t stream_chunk = 256 * 1024;  // bytes read from a body source at a time
constexpr size_t drained_at_most = 1 << 20;  // bytes of a closing client's read and dropped
constexpr std::chrono::milliseconds linger{1000}; // for a closing client's last bytes

void note(const Request &request, unsigned status, const std::string &more)
{
    std::string line = "karvel: " + std::string(request.method_string()) + " " +
                       dl::printable(std::string(request.target())) + " " + std::to_string(status);
    if (!more.empty())
        line += " " + dl::printable(more);
    static std::mutex print;
    std::lock_guard lock(print);
    std::cerr << line << std::endl;
}

// Whether a failed read of a request leaves something to answer: not when
// the client has gone, has closed between requests, or let time run out.
bool answerable(const beast::error_code &error)
{
    return error != http::error::end_of_stream && error != http::error::partial_message &&
           error != asio::error::eof && error != asio::error::connection_reset &&
           error != asio::error::connection_aborted && error != asio::error::operation_aborted &&
           error != asio::error::bad_descriptor && error != beast::error::timeout;
}

Response unreadable(const beast::error_code &error)
{
    if (error == http::error::header_limit)
        return respond(nullptr, http::status::request_header_fields_too_large, "the request's header is too large\n");
    if (error == http::error::body_limit)
        return respond(nullptr, http::status::payload_too_large, "the request's body is too large\n");
    return respond(nullptr, http::status::bad_request, "bad request\n");
}

// The text of a response as its one buffer.
void point_at_text(Response &response)
{
    auto &body = response.message.body();
    body.data = response.text.empty() ? nullptr : response.text.data();
    body.size = response.text.size();
    body.more = false;
}

// The buffers of streams on their way, kept when their connection ends for
// the connections after: a new buffer is a mapping of memory whose every
// page is a fault on its first write, a good part of a short response's time.
class Buffers {
  public:
    static std::unique_ptr<karvel_os::PageBuffer> take()
    {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<karvel_os::PageBuffer> buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
        }
        return std::make_unique<karvel_os::PageBuffer>(stream_chunk);
    }
    static void give(std::unique_ptr<karvel_os::PageBuffer> buffer)
    {
        constexpr size_t kept_at_most = 64;
        std::lock_guard lock(mutex_);
        if (buffer && free_.size() < kept_at_most)
            free_.push_back(std::move(buffer));
    }

  private:
    static inline std::mutex mutex_;
    static inline std::vector<std::unique_ptr<karvel_os::PageBuffer>> free_;
};

} // namespace

Connection::~Connection() { Buffers::give(std::move(page_)); }

template <class Start> beast::error_code Connection::wait(std::chrono::milliseconds limit, Start start)
{
    // The operation and a cut() posted meanwhile run here, until the
    // operation is done or its time is up; then it is cancelled (which ends
    // a pending write on every platform: a close alone leaves one pending
    // on Wine's sockets) and the connection is closed.
    beast::error_code result = asio::error::operation_aborted;
    bool done = false;
    transferred_ = 0;
    start([this, &result, &done](beast::error_code error, std::size_t bytes) {
        result = error;
        done = true;
        transferred_ = bytes;
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
        beast::error_code ignored;
        socket_->cancel(ignored);
        socket_->shutdown(tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
        io_.restart();
        io_.run();
        result = beast::error::timeout;
    }
    return result;
}

void Connection::serve(tcp::socket socket, const Handler &handler, const ServerOptions &options,
                       std::atomic<uint64_t> &requests)
{
    socket_.emplace(std::move(socket));
    // A write is first tried at once (it never blocks: a full send buffer
    // is an error), and waited for with its limit only when the client has
    // not read enough yet.
    beast::error_code unblocking;
    socket_->non_blocking(true, unblocking);
    // A response's last bytes go out at once, not after the client's
    // acknowledgement of the bytes before (which it may delay by 40 ms).
    socket_->set_option(tcp::no_delay(true), unblocking);
    send_timeout_ = options.send_timeout;
    request_timeout_ = options.request_timeout;
    beast::flat_buffer buffer;
    while (!cut_) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        const beast::error_code error =
            wait(request_timeout_, [&](auto done) { http::async_read(*socket_, buffer, parser, std::move(done)); });
        if (error) {
            if (answerable(error)) {
                Response refused = unreadable(error);
                write(refused);
            }
            break;
        }
        ++requests;
        const Request &request = parser.get();
        Response response = handler.answer(request);
        const Sent sent = write(response);
        if (sent == Sent::whole)
            handler.done_with(response);
        if (options.verbose) {
            const std::string more = response.note + (sent == Sent::failed      ? ", the client went away"
                                                      : sent == Sent::cut_short ? ", cut short: the stream ended early"
                                                                                : "");
            note(request, response.message.result_int(), more);
        }
        if (sent != Sent::whole || !response.message.keep_alive())
            break;
    }
    end();
}

Connection::Sent Connection::write(Response &response)
{
    http::response<http::buffer_body> &message = response.message;
    http::serializer<false, http::buffer_body> serializer{message};
    // The header goes out with the body's first bytes, in one write, unless
    // there is no body or the stream's first read may wait for data: then
    // the client has the header at once.
    const bool header_alone = response.head_only || (response.body && response.body->would_wait());
    if (header_alone) {
        serializer.split(true);
        if (wait(send_timeout_, [&](auto done) { http::async_write_header(*socket_, serializer, std::move(done)); }))
            return Sent::failed;
        if (response.head_only)
            return Sent::whole;
    }
    if (!response.body) {
        point_at_text(response);
        return write_body(serializer) ? Sent::failed : Sent::whole;
    }
    if (!page_)
        page_ = Buffers::take();
    karvel_os::PageBuffer &page = *page_;
    // A read that waits for data ends when its client goes (a player that
    // gave up, a page closed), and the connection with it.
    response.body->stop_when([this] { return client_gone(); });
    struct Done {
        BodySource &body;
        ~Done() { body.stop_when(nullptr); }
    } done{*response.body};
    int64_t left = response.length < 0 ? INT64_MAX : response.length;
    while (left > 0) {
        // No time limit runs here: the source may wait for data.
        const auto want = static_cast<int32_t>(std::min<int64_t>(left, stream_chunk));
        const int32_t got = response.body->read(page.data(), want);
        if (got <= 0) {
            if (response.length >= 0) {
                // A length was promised: the client sees the body end early
                // (or, when nothing could be read at all, the header alone).
                if (!serializer.is_header_done()) {
                    serializer.split(true);
                    wait(send_timeout_,
                         [&](auto done) { http::async_write_header(*socket_, serializer, std::move(done)); });
                }
                return Sent::cut_short;
            }
            break;
        }
        left -= got;
        message.body().data = page.data();
        message.body().size = static_cast<size_t>(got);
        message.body().more = true;
        if (write_body(serializer))
            return Sent::failed;
    }
    message.body().data = nullptr;
    message.body().size = 0;
    message.body().more = false;
    return write_body(serializer) ? Sent::failed : Sent::whole;
}

bool Connection::client_gone()
{
    if (cut_)
        return true;
    char byte = 0;
    beast::error_code error;
    socket_->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
    // Its next request, or nothing yet: still there.
    return error && error != asio::error::would_block && error != asio::error::try_again;
}

beast::error_code Connection::write_body(http::serializer<false, http::buffer_body> &serializer)
{
    // A limit for each write: a client that reads slowly goes on, one that
    // has stopped reading ends.
    while (!serializer.is_done()) {
        // cut() reaches an operation waited for; a write done at once
        // waits for nothing, so it is told here.
        if (cut_)
            return asio::error::operation_aborted;
        beast::error_code error;
        if (socket_->non_blocking())
            http::write_some(*socket_, serializer, error);
        if (!socket_->non_blocking() || error == asio::error::would_block || error == asio::error::try_again)
            error = wait(send_timeout_,
                         [&](auto done) { http::async_write_some(*socket_, serializer, std::move(done)); });
        if (error == http::error::need_buffer)
            return {}; // the buffer is out: the next one, please
        if (error)
            return error;
    }
    return {};
}

void Connection::end()
{
    // The send side shut first, and what the client still sends read and
    // dropped for a moment, so that the close does not reset the
    // connection before the client has read the last answer.
    beast::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_send, ignored);
    if (!cut_ && socket_->is_open()) {
        const steady::time_point until = steady::now() + std::min(linger, request_timeout_);
        char sink[4096];
        for (size_t drained = 0; drained < drained_at_most && steady::now() < until; drained += transferred_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
            if (wait(left, [&](auto done) { socket_->async_read_some(asio::buffer(sink), std::move(done)); }))
                break;
        }
    }
    socket_->close(ignored);
}

void Connection::cut()
{
    cut_ = true;
    asio::post(io_, [this] {
        if (!socket_)
            return;
        beast::error_code ignored;
        socket_->cancel(ignored);
        socket_->shutdown(tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
    });
}

void refuse(tcp::socket socket, std::chrono::milliseconds limit)
{
    struct Refusal : std::enable_shared_from_this<Refusal> {
        explicit Refusal(tcp::socket socket)
            : stream(std::move(socket)),
              response(respond(nullptr, http::status::service_unavailable, "too many connections\n"))
        {
            response.message.set(http::field::retry_after, "1");
            point_at_text(response);
        }
        void start(std::chrono::milliseconds limit)
        {
            stream.expires_after(limit);
            http::async_write(stream, response.message,
                              [self = shared_from_this()](beast::error_code error, size_t) {
                                  beast::error_code ignored;
                                  self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  if (error)
                                      self->stream.close();
                                  else
                                      self->drain();
                              });
        }
        // Until the client closes or the limit runs out.
        void drain()
        {
            stream.async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code error, size_t) {
                if (error)
                    self->stream.close();
                else
                    self->drain();
            });
        }
        beast::tcp_stream stream;
        Response response;
        char sink[4096];
    };
    std::make_shared<Refusal>(std::move(socket))->start(limit);
}

} // namespace karvel_server
