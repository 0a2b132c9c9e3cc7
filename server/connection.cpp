#include "connection.h"

#include "os.h"
#include "text.h"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace karvel_server {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t header_limit = 16 * 1024;   // bytes of a request's header
constexpr size_t body_limit = 64 * 1024;     // bytes of a request's body (none is wanted)
constexpr size_t stream_chunk = 256 * 1024;  // bytes read from a body source at a time
constexpr size_t drained_at_most = 1 << 20;  // bytes of a closing client's read and dropped
constexpr std::chrono::milliseconds linger_limit{1000}; // for a closing client's last bytes

void note(const std::string &line) { dl::write_error_line(line); }

// The request as the log says it, a token that begins its target written
// as "TOKEN": a log read by others lets no one in.
std::string request_line(const Request &request, const ServerOptions &options)
{
    std::string target(request.target());
    for (const std::string *token : {&options.token, &options.remote_token}) {
        if (!token->empty() && target.size() > token->size() && target[0] == '/' &&
            target.compare(1, token->size(), *token) == 0 &&
            (target.size() == token->size() + 1 || target[token->size() + 1] == '/' ||
             target[token->size() + 1] == '?')) {
            target.replace(1, token->size(), "TOKEN");
            break;
        }
    }
    return "karvel: " + std::string(request.method_string()) + " " + dl::printable(target);
}

// Whether a failed read of a request leaves something to answer: not when
// the client has gone, has closed between requests, or let time run out.
bool answerable(const beast::error_code &error)
{
    return error != http::error::end_of_stream && error != http::error::partial_message &&
           error != asio::error::eof && error != asio::error::connection_reset &&
           error != asio::error::connection_aborted && error != asio::error::operation_aborted &&
           error != asio::error::bad_descriptor;
}

Response unreadable(const beast::error_code &error)
{
    if (error == http::error::header_limit)
        return respond(nullptr, http::status::request_header_fields_too_large, "the request's header is too large\n");
    if (error == http::error::body_limit)
        return respond(nullptr, http::status::payload_too_large, "the request's body is too large\n");
    return respond(nullptr, http::status::bad_request, "bad request\n");
}

// The buffers of streams on their way, shared by every connection: a new
// buffer is a mapping of memory whose every page is a fault on its first
// write, a good part of a short response's time. A connection holds one
// only while bytes are on their way, never while its stream waits.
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

// The header goes out with the body's first bytes, in one write, unless
// there is no body or the stream's first read may wait for data: then the
// client has the header at once.
bool header_alone(const Response &response)
{
    return response.head_only || (response.body && response.body->would_wait());
}

std::string address_of(const Socket &socket)
{
    beast::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    return error ? std::string() : peer.address().to_string();
}

// The client's side as the handler takes it: whether it is on this machine,
// and the address and port it reached, as a Host names them.
Peer peer_of(const Socket &socket)
{
    Peer peer;
    beast::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (!error) {
        asio::ip::address address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        peer.loopback = address.is_loopback();
    }
    const tcp::endpoint local = socket.local_endpoint(error);
    if (!error) {
        // An IPv4 client of a listener on "::" reached an IPv4 address,
        // which is what its Host names.
        asio::ip::address address = local.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        const std::string text = address.to_string();
        peer.reached = (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(local.port());
    }
    return peer;
}

} // namespace

Connection::Connection(Socket socket, const Serving &serving, std::function<void()> ended)
    : socket_(std::move(socket)), serving_(serving), ended_(std::move(ended)),
      strand_(socket_.get_executor()), limit_(strand_), wait_timer_(strand_),
      peer_(address_of(socket_)), side_(peer_of(socket_)), reading_since_(steady::now())
{
}

Connection::~Connection()
{
    Buffers::give(std::move(page_));
    if (in_wait_)
        --serving_.waiting;
}

void Connection::become(Doing next)
{
    // The steps still under way when it closed (a stream's last read on a
    // reading thread, its end on the strand) leave it closed.
    if (doing_.load(std::memory_order_relaxed) == Doing::closed)
        return;
    assert(may_become(doing_.load(std::memory_order_relaxed), next) && "a move the connection's states forbid");
    doing_.store(next);
}

template <class Work> void Connection::off_strand(Work work)
{
    // The io_context's work, so that it runs until the step is back.
    asio::post(serving_.readers,
               [self = shared_from_this(), work = std::move(work),
                guard = asio::prefer(strand_, asio::execution::outstanding_work.tracked)]() mutable {
                   work(self);
               });
}

void Connection::start()
{
    beast::error_code ignored;
    // A response's last bytes go out at once, not after the client's
    // acknowledgement of the bytes before (which it may delay by 40 ms).
    socket_.set_option(tcp::no_delay(true), ignored);
    // Read and written at once, as far as the socket can; waited on else.
    socket_.non_blocking(true, ignored);
    asio::dispatch(strand_, [self = shared_from_this()] { self->read_request(); });
}

void Connection::limit(std::chrono::milliseconds limit)
{
    deadline_ = steady::now() + limit;
    // The timer set for a later deadline is set again; one set for an
    // earlier one sees the new deadline when it fires.
    if (!limit_armed_ || limit_.expiry() > deadline_)
        arm_limit();
}

void Connection::arm_limit()
{
    limit_armed_ = true;
    const uint64_t number = ++limit_number_;
    limit_.expires_at(deadline_);
    limit_.async_wait([self = shared_from_this(), number](beast::error_code error) {
        if (number != self->limit_number_)
            return; // set again since
        self->limit_armed_ = false;
        if (error || self->closed() || self->deadline_ == steady::time_point::max())
            return; // cancelled, or no limit runs now
        if (steady::now() >= self->deadline_)
            return self->close();
        self->arm_limit();
    });
}

void Connection::read_request()
{
    if (cut_)
        return close();
    become(Doing::reading);
    const bool next = request_read_;
    if (next) // the next request; the first's is counted from the accept
        reading_since_ = steady::now();
    request_read_ = false;
    parser_.emplace();
    parser_->header_limit(header_limit);
    parser_->body_limit(body_limit);
    limit(serving_.options.request_timeout);
    // A client's first request has mostly come with its connection; the
    // next, after the answer it waits for, has mostly not: the socket is
    // waited on first.
    read_more(!next);
}

void Connection::read_more(bool read_first)
{
    for (;;) {
        if (buffer_.size() > 0) {
            beast::error_code error;
            const size_t used = parser_->put(buffer_.data(), error);
            buffer_.consume(used);
            if (!error && parser_->is_done())
                break;
            if (error && error != http::error::need_more)
                return request_failed(error);
            if (!error && buffer_.size() > 0)
                continue; // the header parsed: the body follows
        }
        beast::error_code error;
        size_t got = 0;
        const size_t room = beast::read_size(buffer_, 65536);
        if (read_first)
            got = socket_.read_some(buffer_.prepare(room), error);
        if (!read_first || error == asio::error::would_block || error == asio::error::try_again) {
            socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code waited) {
                if (waited)
                    return self->request_failed(waited);
                self->read_more(true);
            });
            return;
        }
        buffer_.commit(got);
        // Less than there was room for: the socket has no more now, and
        // what is missing of the request is waited for.
        read_first = got == room;
        if (error == asio::error::eof) {
            if (!parser_->got_some())
                return request_failed(http::error::end_of_stream);
            beast::error_code ended;
            parser_->put_eof(ended);
            if (ended)
                return request_failed(ended);
            break;
        }
        if (error)
            return request_failed(error);
    }
    unlimit();
    ++serving_.requests;
    request_read_ = true;
    become(Doing::working);
    if (serving_.options.verbose)
        note(request_line(parser_->get(), serving_.options) + " from " + peer_);
    answer();
}

void Connection::request_failed(const beast::error_code &error)
{
    unlimit();
    if (closed() || cut_ || !answerable(error))
        return close();
    response_ = std::make_shared<Response>(unreadable(error));
    header_ = wire_header(response_->message);
    header_out_ = false;
    chunked_ = false;
    become(Doing::sending);
    send(asio::buffer(response_->text), Then::whole);
}

void Connection::answer()
{
    // At once, on the strand, when nothing is to be opened (a stream kept
    // from the request before, the page): no thread is woken for it.
    auto now = std::make_shared<Response>(serving_.handler.answer(parser_->get(), false, side_));
    if (!now->deferred)
        return answered(now, header_alone(*now));
    off_strand([](const std::shared_ptr<Connection> &self) {
        auto response = std::make_shared<Response>(self->serving_.handler.answer(self->parser_->get(), true, self->side_));
        const bool alone = header_alone(*response);
        asio::post(self->strand_, [self, response = std::move(response), alone]() mutable {
            self->answered(std::move(response), alone);
        });
    });
}

void Connection::answered(std::shared_ptr<Response> response, bool header_alone)
{
    if (cut_ || closed()) {
        response_ = std::move(response);
        return close();
    }
    if (header_alone && response->body && !response->head_only && serving_.waiting >= serving_.waiting_budget) {
        // Too many streams wait already: this one is asked to come back
        // rather than hold a slot the page and present data need.
        Response busy = respond(&parser_->get(), http::status::service_unavailable,
                                "too many streams are waiting for data; try again shortly\n");
        busy.message.set(http::field::retry_after, "2");
        busy.message.keep_alive(false);
        response = std::make_shared<Response>(std::move(busy));
        header_alone = false;
    } else if (header_alone && response->body && !response->head_only && !in_wait_) {
        // Counted from now, so that the streams that come meanwhile see it.
        in_wait_ = true;
        ++serving_.waiting;
    }
    response_ = std::move(response);
    header_ = wire_header(response_->message);
    header_out_ = false;
    chunked_ = response_->message.chunked();
    become(Doing::sending);
    if (response_->body) {
        // A read that waits for data ends when its client goes (a player
        // that gave up, a page closed), and the connection with it.
        response_->body->stop_when([gone = gone_] { return gone->load(); });
        left_ = response_->length < 0 ? INT64_MAX : response_->length;
    }
    if (header_alone)
        return send({}, Then::header);
    if (!response_->body)
        return send(asio::buffer(response_->text), Then::whole);
    pull();
}

void Connection::pull(bool last)
{
    if (cut_ && !last)
        return sent(Sent::failed);
    // On the strand: present bytes come from the page cache, and a read
    // that would wait says so instead; one that needs the files (a look,
    // an open) says that, and is made again on a reading thread.
    if (!page_)
        page_ = Buffers::take();
    auto read = [](Connection &self, bool socket_thread) {
        const auto want = static_cast<int32_t>(std::min<int64_t>(self.left_, stream_chunk));
        BodySource::Wait wait;
        const int32_t got = self.response_->body->read_now(self.page_->data(), want, &wait, socket_thread);
        std::optional<BodySource::Wait> waiting;
        if (got == BodySource::waits)
            waiting = std::move(wait);
        return std::make_pair(got, std::move(waiting));
    };
    if (!response_->body->may_block()) {
        auto [got, waiting] = read(*this, true);
        if (got != BodySource::needs_thread)
            return pulled(got, std::move(waiting));
    }
    become(Doing::working);
    off_strand([read](const std::shared_ptr<Connection> &self) {
        auto [got, waiting] = read(*self, false);
        asio::post(self->strand_, [self, got = got, waiting = std::move(waiting)]() mutable {
            self->pulled(got, std::move(waiting));
        });
    });
}

void Connection::pulled(int32_t got, std::optional<BodySource::Wait> wait)
{
    if (wait) {
        if (cut_ || closed()) {
            // One more read, which sees the stop and ends the wait as stopped.
            gone_->store(true);
            return pull(true);
        }
        if (!header_out_) {
            // The header out before any wait, whatever the look before the
            // answer said: the client has it at once.
            wait_ = std::move(wait);
            return send({}, Then::wait);
        }
        return wait_for(*wait);
    }
    if (in_wait_) {
        in_wait_ = false;
        --serving_.waiting;
    }
    if (got <= 0) {
        Buffers::give(std::move(page_));
        if (response_->length >= 0) {
            // A length was promised: the client sees the body end early (or,
            // when nothing could be read at all, the header alone).
            if (!header_out_ && !cut_ && !closed())
                return send({}, Then::cut_short);
            return sent(cut_ || closed() ? Sent::failed : Sent::cut_short);
        }
        return finish_body();
    }
    if (cut_ || closed())
        return sent(Sent::failed);
    left_ -= got;
    become(Doing::sending);
    send(asio::const_buffer(page_->data(), static_cast<size_t>(got)), Then::chunk);
}

void Connection::wait_for(const BodySource::Wait &wait)
{
    Buffers::give(std::move(page_));
    become(Doing::waiting);
    if (!in_wait_) {
        in_wait_ = true;
        ++serving_.waiting;
    }
    const uint64_t number = ++wait_number_;
    wait_timer_.expires_at(wait.until);
    wait_timer_.async_wait([self = shared_from_this(), number](beast::error_code error) {
        if (!error)
            self->woken(number);
    });
    watch_for_hang_up();
    wake_ = wait.watcher->when_newer(wait.seen, [weak = weak_from_this(), number] {
        if (const std::shared_ptr<Connection> self = weak.lock())
            asio::post(self->strand_, [self, number] { self->woken(number); });
    });
}

void Connection::watch_for_hang_up()
{
    // The client's hang-up or reset ends the wait: a look at the socket
    // when it has something to say (a next request pipelined is left for
    // later, and the socket is not watched again during this response).
    if (watch_ != Watch::none)
        return;
    watch_ = Watch::armed;
    ++serving_.watches;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), number = watch_number_](
                                                   beast::error_code error) {
        --self->serving_.watches;
        if (number != self->watch_number_)
            return; // a response's before, cancelled at its end
        self->watch_ = Watch::none;
        // Between two waits the socket is left as it is, for the next
        // wait's watch to see.
        if (error == asio::error::operation_aborted || self->doing_ != Doing::waiting)
            return;
        if (!error) {
            char byte = 0;
            const size_t bytes = self->socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
            if (error == asio::error::would_block || error == asio::error::try_again)
                return self->watch_for_hang_up(); // nothing to say after all
            if (!error && bytes > 0) {
                self->watch_ = Watch::done;
                return;
            }
        }
        // The end, or a reset (told by the wait itself on Windows' sockets).
        self->gone_->store(true);
        self->woken(self->wait_number_);
    });
}

void Connection::woken(uint64_t wait)
{
    if (wait != wait_number_ || doing_ != Doing::waiting)
        return; // another wait's, or already woken
    ++wait_number_; // the other wakes of this wait are stale now
    wake_.reset();
    wait_timer_.cancel();
    const bool last = cut_ || closed();
    if (last)
        gone_->store(true);
    pull(last);
}

void Connection::finish_body()
{
    Buffers::give(std::move(page_));
    if (chunked_)
        return send(asio::buffer(last_chunk, sizeof last_chunk - 1), Then::whole);
    sent(Sent::whole);
}

void Connection::send(asio::const_buffer bytes, Then then)
{
    then_ = then;
    out_ = {};
    size_t next = 0;
    if (!header_out_) {
        out_[next++] = asio::buffer(header_);
        header_out_ = true;
    }
    if (bytes.size() > 0 && chunked_ && then == Then::chunk) {
        chunk_size_ = chunk_size(bytes.size());
        out_[next++] = chunk_size_.buffer();
        out_[next++] = bytes;
        out_[next++] = asio::buffer(chunk_end, sizeof chunk_end - 1);
    } else if (bytes.size() > 0) {
        out_[next++] = bytes;
    }
    flush();
}

void Connection::flush()
{
    while (asio::buffer_size(out_) > 0) {
        beast::error_code error;
        size_t wrote = socket_.write_some(out_, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            // A client that reads slowly goes on, one that has stopped
            // reading ends (or gives way to a new client when the server is
            // full, the one stalled longest first).
            limit(serving_.options.send_timeout);
            if (stalled_since_.load(std::memory_order_relaxed) == steady::time_point::max())
                stalled_since_.store(deadline_ - serving_.options.send_timeout, std::memory_order_relaxed);
            socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code waited) {
                self->unlimit();
                if (waited || self->cut_)
                    return self->sent(Sent::failed);
                self->flush();
            });
            return;
        }
        if (error)
            return sent(Sent::failed);
        if (wrote > 0 && stalled_since_.load(std::memory_order_relaxed) != steady::time_point::max())
            stalled_since_.store(steady::time_point::max(), std::memory_order_relaxed);
        for (asio::const_buffer &buffer : out_) {
            const size_t taken = std::min(wrote, buffer.size());
            buffer += taken;
            wrote -= taken;
        }
    }
    // A stream whose client takes all at once goes back to the io_context
    // now and then, so that the other connections of its thread go on too.
    constexpr unsigned steps_at_once = 8;
    if (depth_ >= steps_at_once) {
        asio::post(strand_, [self = shared_from_this()] { self->proceed(); });
        return;
    }
    ++depth_;
    proceed();
    --depth_;
}

void Connection::proceed()
{
    switch (then_) {
    case Then::header:
        if (response_->head_only)
            return sent(Sent::whole);
        if (left_ > 0)
            return pull();
        return finish_body();
    case Then::chunk:
        if (left_ > 0)
            return pull();
        return finish_body();
    case Then::wait: {
        const BodySource::Wait wait = std::move(*wait_);
        wait_.reset();
        if (cut_)
            return sent(Sent::failed);
        return wait_for(wait);
    }
    case Then::whole:
        return sent(Sent::whole);
    case Then::cut_short:
        return sent(Sent::cut_short);
    }
}

void Connection::sent(Sent how)
{
    Buffers::give(std::move(page_));
    // The response's watch of a hang-up ends with it (nothing else waits on
    // the socket now): the next response arms its own.
    ++watch_number_;
    if (std::exchange(watch_, Watch::none) == Watch::armed) {
        beast::error_code ignored;
        socket_.cancel(ignored);
    }
    const std::shared_ptr<Response> response = std::move(response_);
    out_ = {};
    wait_.reset();
    if (!request_read_ || !response) {
        // The answer to a request that could not be read: the connection ends.
        return end();
    }
    if (response->body)
        response->body->stop_when(nullptr);
    if (how == Sent::whole)
        serving_.handler.done_with(*response);
    if (serving_.options.verbose) {
        const std::string more = response->note + (how == Sent::failed      ? ", the client went away"
                                                   : how == Sent::cut_short ? ", cut short: the stream ended early"
                                                                            : "");
        std::string line = request_line(parser_->get(), serving_.options) + " " + std::to_string(response->message.result_int());
        if (!more.empty())
            line += " " + dl::printable(more);
        note(line);
    }
    const bool again = how == Sent::whole && response->message.keep_alive() && !cut_;
    // The stream's last reference may be the response's: no longer shown as
    // read now, and closed off the strand.
    if (response->body) {
        response->body->put_aside();
        off_strand([kept = response](const std::shared_ptr<Connection> &) mutable { kept.reset(); });
    }
    if (!again)
        return end();
    read_request();
}

void Connection::end()
{
    if (closed())
        return;
    become(Doing::ended);
    // The send side shut first, and what the client still sends read and
    // dropped for a moment, so that the close does not reset the connection
    // before the client has read the last answer.
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (cut_ || gone_->load())
        return close(); // nothing to drain: cut, or its client seen gone
    lingered_ = 0;
    linger_until_ = steady::now() + std::min(linger_limit, serving_.options.request_timeout);
    linger();
}

void Connection::linger()
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(linger_until_ - steady::now());
    if (left.count() <= 0 || lingered_ >= drained_at_most)
        return close();
    // Dropped bytes: one sink per thread (a connection's steps run on its
    // io_context's one thread) rather than a buffer held while it lingers.
    thread_local char sink[4096];
    limit(left);
    socket_.async_read_some(asio::buffer(sink),
                            [self = shared_from_this()](beast::error_code error, size_t bytes) {
                                self->unlimit();
                                if (error)
                                    return self->close();
                                self->lingered_ += bytes;
                                self->linger();
                            });
}

void Connection::close()
{
    if (closed())
        return;
    const bool working = doing_ == Doing::working;
    become(Doing::closed);
    gone_->store(true);
    beast::error_code ignored;
    limit_.cancel();
    wait_timer_.cancel();
    wake_.reset();
    socket_.cancel(ignored);
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (!working) // else the reading thread's step fills it still, and gives it back when it is back
        Buffers::give(std::move(page_));
    if (in_wait_) {
        in_wait_ = false;
        --serving_.waiting;
    }
    if (ended_) {
        std::function<void()> told = std::move(ended_);
        told();
    }
}

void Connection::cut()
{
    cut_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        if (self->doing_ == Doing::waiting) {
            // Its stream hears of the stop once more, then the connection ends.
            self->woken(self->wait_number_);
            self->close();
            return;
        }
        if (self->doing_ != Doing::working)
            self->close();
        else {
            // The reading thread's step comes back and sees the cut.
            beast::error_code ignored;
            self->socket_.cancel(ignored);
        }
    });
}

void refuse(Socket socket, std::chrono::milliseconds limit)
{
    struct Refusal : std::enable_shared_from_this<Refusal> {
        explicit Refusal(Socket socket) : stream(std::move(socket))
        {
            Response response = respond(nullptr, http::status::service_unavailable, "too many connections\n");
            response.message.set(http::field::retry_after, "1");
            bytes = wire_header(response.message) + response.text;
        }
        void start(std::chrono::milliseconds limit)
        {
            stream.expires_after(limit);
            auto written = [self = shared_from_this()](beast::error_code error, size_t) {
                beast::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                if (error)
                    self->stream.close();
                else
                    self->drain();
            };
            asio::async_write(stream, asio::buffer(bytes), std::move(written));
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
        beast::basic_stream<tcp, Executor> stream;
        std::string bytes;
        char sink[4096];
    };
    std::make_shared<Refusal>(std::move(socket))->start(limit);
}

} // namespace karvel_server
