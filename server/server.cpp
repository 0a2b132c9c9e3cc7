#include "server.h"

#include "connection.h"
#include "handler.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace karvel_server {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds refusal_limit{1000};  // to write one 503 and see the client close
constexpr std::chrono::milliseconds accept_retry{100};    // after a failed accept (no descriptor left)
constexpr std::chrono::milliseconds busy_look{100};       // between looks at a server stopping when idle
constexpr std::chrono::milliseconds kept_look{1000};      // between looks for kept streams no request wants

} // namespace

struct Server::Impl {
    Impl(dl::Module &module, dl::Catalog &c, ServerOptions o)
        : catalog(c), options(std::move(o)), acceptor(io), retry(io), idle_timer(io), kept_timer(io)
    {
        if (!options.open_body && options.wait.count() == 0)
            options.open_body = module_bodies(module);
        if (!options.open_body) {
            dl::LiveOptions live;
            live.wait = options.wait;
            live.watchers = options.watchers;
            options.open_body = live_bodies(module, live, waits_end.get_token(), options.on_wait, options.on_note);
        }
    }

    dl::Catalog &catalog;
    ServerOptions options;
    asio::io_context io; // the acceptor's, the refusals' and the timers'
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::steady_timer idle_timer;
    asio::steady_timer kept_timer;
    std::unique_ptr<Handler> handler;

    // A connection, served on a thread of its own. The thread is made
    // before the client comes and waits for the socket, so that making it
    // is no part of the client's wait.
    struct Served {
        Connection connection;
        std::thread thread;
        std::atomic<bool> done{false};
        std::mutex mutex; // the handing over
        std::condition_variable handed;
        std::optional<tcp::socket> socket;
        bool abandoned = false; // no client will come

        // The socket to serve, or nothing when none came.
        std::optional<tcp::socket> wait_for_socket()
        {
            std::unique_lock lock(mutex);
            handed.wait(lock, [this] { return socket.has_value() || abandoned; });
            std::optional<tcp::socket> given = std::move(socket);
            socket.reset();
            return given;
        }
        void hand(tcp::socket given)
        {
            {
                std::lock_guard lock(mutex);
                socket.emplace(std::move(given));
            }
            handed.notify_one();
        }
        ~Served()
        {
            {
                std::lock_guard lock(mutex);
                abandoned = true;
            }
            handed.notify_one();
            if (thread.joinable())
                thread.join();
        }
    };
    std::mutex mutex; // the connections
    std::list<std::unique_ptr<Served>> connections;
    std::atomic<size_t> active{0};
    std::atomic<bool> stopping{false};
    // Asked for when the server stops: a stream waiting for data gives up at once.
    dl::StopSource waits_end;
    std::atomic<uint64_t> requests{0};
    std::atomic<steady::rep> last_end{0}; // when the last connection ended
    bool refusing = false;                // the accept waited for refuses (on io's thread)
    std::optional<std::chrono::milliseconds> idle_limit; // on io's thread
    steady::time_point idle_since{};

    void accept();
    void start(std::unique_ptr<Served> served, tcp::socket socket);
    void ended();
    void look_at_idleness();
    void close_unwanted();
    void close();
    void finish();
};

void Server::Impl::accept()
{
    if (stopping)
        return;
    // Decided before the client comes: a served connection's socket lives
    // in its own io_context, a refused one in the server's.
    auto again = [this](const beast::error_code &error) {
        if (stopping)
            return;
        if (error && error != asio::error::operation_aborted) {
            retry.expires_after(accept_retry);
            retry.async_wait([this](beast::error_code waited) {
                if (!waited)
                    accept();
            });
            return;
        }
        accept();
    };
    if (active < options.max_clients) {
        refusing = false;
        std::unique_ptr<Served> served;
        try {
            served = std::make_unique<Served>();
            Served *self = served.get();
            self->thread = std::thread([this, self] {
                std::optional<tcp::socket> socket = self->wait_for_socket();
                if (!socket)
                    return;
                self->connection.serve(std::move(*socket), *handler, options, requests);
                last_end = steady::now().time_since_epoch().count();
                --active;
                asio::post(io, [this] { ended(); });
                self->done = true;
            });
            asio::io_context &context = served->connection.context();
            acceptor.async_accept(context, [this, again, served = std::move(served)](beast::error_code error,
                                                                                      tcp::socket socket) mutable {
                if (!error && !stopping)
                    start(std::move(served), std::move(socket));
                again(error);
            });
        } catch (const std::exception &) { // from Boost.Asio's io_context or from the thread
            // No descriptor or thread left for a connection's own: the
            // clients wait in the queue until one is free again.
            served.reset();
            retry.expires_after(accept_retry);
            retry.async_wait([this](beast::error_code waited) {
                if (!waited)
                    accept();
            });
        }
        return;
    }
    // At the limit: the next client is told to come back, unless a
    // connection ends first (ended() cancels this accept).
    refusing = true;
    acceptor.async_accept(io, [this, again](beast::error_code error, tcp::socket socket) {
        if (!error && !stopping)
            refuse(std::move(socket), refusal_limit);
        again(error);
    });
}

void Server::Impl::start(std::unique_ptr<Served> served, tcp::socket socket)
{
    ++active;
    std::lock_guard lock(mutex);
    // The threads of connections that have ended are joined here.
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    served->hand(std::move(socket));
    connections.push_back(std::move(served));
}

void Server::Impl::ended()
{
    if (refusing && active < options.max_clients) {
        beast::error_code ignored;
        acceptor.cancel(ignored); // the accept begins anew, serving
    }
}

void Server::Impl::look_at_idleness()
{
    if (stopping || !idle_limit)
        return;
    const steady::time_point now = steady::now();
    const steady::time_point quiet = std::max(idle_since, steady::time_point(steady::duration(last_end.load())));
    steady::duration next = busy_look;
    if (active == 0) {
        if (now - quiet >= *idle_limit) {
            stopping = true;
            waits_end.request_stop();
            close();
            return;
        }
        next = *idle_limit - (now - quiet);
    }
    idle_timer.expires_after(next);
    idle_timer.async_wait([this](beast::error_code error) {
        if (!error)
            look_at_idleness();
    });
}

void Server::Impl::close_unwanted()
{
    if (stopping)
        return;
    handler->close_idle();
    kept_timer.expires_after(kept_look);
    kept_timer.async_wait([this](beast::error_code error) {
        if (!error)
            close_unwanted();
    });
}

// On io's thread: nothing more is accepted or waited for, so that run()
// returns once the refusals under way are done.
void Server::Impl::close()
{
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    idle_timer.cancel();
    kept_timer.cancel();
}

void Server::Impl::finish()
{
    std::list<std::unique_ptr<Served>> ending;
    {
        std::lock_guard lock(mutex);
        for (const auto &served : connections) {
            if (!served->done)
                served->connection.cut();
        }
        ending.swap(connections);
    }
    for (const auto &served : ending)
        served->thread.join();
}

bool is_loopback_address(const std::string &address)
{
    beast::error_code error;
    const asio::ip::address parsed = asio::ip::make_address(address, error);
    if (error)
        return false;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
    return parsed.is_loopback();
}

Server::Server(dl::Module &module, dl::Catalog &catalog, ServerOptions options)
    : impl_(std::make_unique<Impl>(module, catalog, std::move(options)))
{
}

Server::~Server()
{
    stop();
    impl_->finish();
}

bool Server::listen(std::string *error)
{
    beast::error_code code;
    const asio::ip::address address = asio::ip::make_address(impl_->options.bind, code);
    if (code) {
        *error = "--bind takes an IP address, got '" + impl_->options.bind + "'";
        return false;
    }
    const tcp::endpoint endpoint(address, impl_->options.port);
    impl_->acceptor.open(endpoint.protocol(), code);
    if (!code)
        impl_->acceptor.set_option(asio::socket_base::reuse_address(true), code);
    if (!code)
        impl_->acceptor.bind(endpoint, code);
    if (!code)
        impl_->acceptor.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
        *error = "cannot listen on " + impl_->options.bind + " port " + std::to_string(impl_->options.port) + " (" +
                 code.message() + ")";
        return false;
    }
    impl_->handler = std::make_unique<Handler>(impl_->catalog, impl_->options, impl_->options.open_body, port());
    return true;
}

unsigned short Server::port() const
{
    beast::error_code error;
    return impl_->acceptor.local_endpoint(error).port();
}

void Server::run()
{
    if (!impl_->handler)
        return; // not listening
    impl_->accept();
    impl_->close_unwanted();
    impl_->io.run();
    impl_->finish();
}

void Server::stop()
{
    impl_->waits_end.request_stop();
    if (impl_->stopping.exchange(true))
        return;
    {
        // Each connection ends at its next write, not once the server's own
        // work has wound down (a client that reads at once is always
        // being written to).
        std::lock_guard lock(impl_->mutex);
        for (const auto &served : impl_->connections) {
            if (!served->done)
                served->connection.cut();
        }
    }
    asio::post(impl_->io, [this] { impl_->close(); });
}

void Server::stop_when_idle(std::chrono::milliseconds idle)
{
    asio::post(impl_->io, [this, idle] {
        impl_->idle_limit = idle;
        impl_->idle_since = steady::now();
        impl_->look_at_idleness();
    });
}

uint64_t Server::requests() const { return impl_->requests; }

size_t Server::connections() const { return impl_->active; }

} // namespace karvel_server
