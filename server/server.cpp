#include "server.h"

#include "connection.h"
#include "os.h"
#include "handler.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace karvel_server {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds refusal_limit{1000};  // to write one 503 and see the client close
constexpr std::chrono::milliseconds accept_retry{100};    // after a failed accept (no descriptor left)
constexpr std::chrono::milliseconds busy_look{100};       // between looks at a server stopping when idle
constexpr std::chrono::milliseconds kept_look{1000};      // between looks for kept streams no request wants
// Descriptors of the connections: each its socket, and a stream's part file
// while it reads (none while it waits), counted for half of them at once;
// and those the process keeps besides (the listener, the watchers', the
// kept streams', the standard ones). Past them a stream that cannot open its
// file again ends short, and the clients wait to be taken in.
constexpr uint64_t sockets_and_files(uint64_t connections) { return connections + connections / 2; }
constexpr uint64_t connections_within(uint64_t descriptors) { return descriptors * 2 / 3; }
constexpr uint64_t kept_besides = 64;
// A sender whose client has taken nothing for this long gives way to a new
// connection when the server is full (a paused player, one that stopped
// reading), sooner when such senders hold the slots kept for the page.
constexpr std::chrono::milliseconds stalled_after{1000};

// Streams that wait for data, and senders stalled, leave an eighth of the
// connections to the page, the list and present data.
size_t stream_budget(size_t max_clients)
{
    const size_t kept = std::max<size_t>(1, max_clients / 8);
    return max_clients > kept ? max_clients - kept : 1;
}

// Threads: those that run the sockets (each its own io_context, so that an
// operation's completion runs on the thread that saw it, with no handing
// over between threads), and those that open and list downloads for the
// answers; together at most the machine's processors, at least one each.
// The sockets' threads send every byte, the others only open: three in
// four processors send.
unsigned processors() { return std::max(1U, std::thread::hardware_concurrency()); }
unsigned reading_threads() { return std::clamp(processors() / 4, 1U, 8U); }
unsigned socket_threads() { return std::clamp(processors() - reading_threads(), 1U, 16U); }

// Opens acceptor and binds it to endpoint, listening when listen; sharing
// its port with the listeners that do the same when share, which is left
// false where the platform cannot.
beast::error_code open_listener(tcp::acceptor &acceptor, const tcp::endpoint &endpoint, bool &share, bool listen)
{
    beast::error_code code;
    acceptor.open(endpoint.protocol(), code);
    if (!code)
        acceptor.set_option(asio::socket_base::reuse_address(true), code);
    if (!code && share)
        share = karvel_os::share_port(acceptor.native_handle());
    if (!code)
        acceptor.bind(endpoint, code);
    if (!code && listen)
        acceptor.listen(asio::socket_base::max_listen_connections, code);
    return code;
}

} // namespace

struct Server::Impl {
    Impl(dl::Module &module, dl::Catalog &c, ServerOptions o)
        : catalog(c), options(std::move(o)), contexts(make_contexts()), io(*contexts[0]), acceptor(io), retry(io),
          idle_timer(io), kept_timer(io), readers(reading_threads())
    {
        for (const auto &context : contexts) {
            running.push_back(asio::make_work_guard(*context));
            // Its reactor made now, not with its first client: the
            // descriptors of the server stay as they are while it serves.
            asio::steady_timer made(*context);
        }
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
    static std::vector<std::unique_ptr<asio::io_context>> make_contexts()
    {
        std::vector<std::unique_ptr<asio::io_context>> made;
        for (unsigned i = 0; i < socket_threads(); ++i)
            made.push_back(std::make_unique<asio::io_context>(1));
        return made;
    }

    // The sockets' and timers', one thread each; the connections taken in
    // turn. The first also listens.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    asio::io_context &io;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> running; // until stop
    size_t next_context = 0; // on io's thread
    tcp::acceptor acceptor; // on io
    // Where the system shares a port among listeners: a listener on each
    // other io_context too, so that a connection lives on the thread that
    // took it in, with no handing over (the system picks the listener).
    std::vector<std::unique_ptr<tcp::acceptor>> listeners; // on contexts[1...]
    std::vector<std::unique_ptr<asio::steady_timer>> retries; // theirs
    asio::steady_timer retry;
    asio::steady_timer idle_timer;
    asio::steady_timer kept_timer;
    asio::thread_pool readers; // answers made and streams read
    std::unique_ptr<Handler> handler;
    std::unique_ptr<Serving> serving;
    std::string notice; // of the limit on connections, when it was lowered

    std::mutex mutex; // the connections
    std::map<const Connection *, std::weak_ptr<Connection>> open;
    std::atomic<size_t> active{0};
    std::atomic<size_t> waiting{0};
    std::atomic<size_t> watches{0};
    std::atomic<bool> stopping{false};
    // Asked for when the server stops: a stream waiting for data gives up at once.
    dl::StopSource waits_end;
    std::atomic<uint64_t> requests{0};
    // When the last connection ended; the clock's least while none has.
    std::atomic<steady::rep> last_end{steady::time_point::min().time_since_epoch().count()};
    std::optional<std::chrono::milliseconds> idle_limit; // on io's threads, one at a time
    steady::time_point idle_since{};

    void accept();
    void accept(tcp::acceptor &listener, asio::steady_timer &again, asio::io_context &context);
    void admit(Socket socket);
    // The connection to cut for a new one: of those reading a request (or
    // idle between requests), the oldest of the peer that holds the most;
    // none when none reads. With the lock held.
    std::shared_ptr<Connection> idlest() const;
    void look_at_idleness();
    void close_unwanted();
    void close();
    void cut_all();
};

void Server::Impl::accept(tcp::acceptor &listener, asio::steady_timer &again, asio::io_context &context)
{
    if (stopping)
        return;
    // Each connection's socket on one thread's io_context: its steps never run at once.
    listener.async_accept(context, [this, &listener, &again, &context](beast::error_code error, Socket socket) {
        if (stopping)
            return;
        if (error) {
            // No descriptor left: the clients wait in the queue a moment.
            again.expires_after(accept_retry);
            again.async_wait([this, &listener, &again, &context](beast::error_code waited) {
                if (!waited)
                    accept(listener, again, context);
            });
            return;
        }
        admit(std::move(socket));
        accept(listener, again, context);
    });
}

void Server::Impl::accept()
{
    if (!listeners.empty()) {
        accept(acceptor, retry, io);
        for (size_t i = 0; i < listeners.size(); ++i)
            accept(*listeners[i], *retries[i], *contexts[i + 1]);
        return;
    }
    // One listener: its connections taken in turn by the io_contexts.
    if (stopping)
        return;
    asio::io_context &context = *contexts[next_context++ % contexts.size()];
    acceptor.async_accept(context, [this](beast::error_code error, Socket socket) {
        if (stopping)
            return;
        if (error) {
            retry.expires_after(accept_retry);
            retry.async_wait([this](beast::error_code waited) {
                if (!waited)
                    accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

std::shared_ptr<Connection> Server::Impl::idlest() const
{
    // One that has answered its last and lingers for its client's close
    // first; else one with no request under way; else one whose client has
    // stopped taking its response.
    for (const auto &[key, weak] : open) {
        if (std::shared_ptr<Connection> connection = weak.lock();
            connection && !connection->is_cut() && connection->doing() == Connection::Doing::ended)
            return connection;
    }
    std::map<std::string, size_t> reading_of;
    size_t stalled = 0;
    for (const auto &[key, weak] : open) {
        const std::shared_ptr<Connection> connection = weak.lock();
        if (!connection || connection->is_cut())
            continue;
        if (connection->doing() == Connection::Doing::reading)
            ++reading_of[connection->peer()];
        else if (connection->doing() == Connection::Doing::sending && connection->stalled_since())
            ++stalled;
    }
    std::shared_ptr<Connection> chosen;
    size_t most = 0;
    for (const auto &[key, weak] : open) {
        const std::shared_ptr<Connection> connection = weak.lock();
        if (!connection || connection->is_cut() || connection->doing() != Connection::Doing::reading)
            continue;
        const size_t held = reading_of[connection->peer()];
        if (!chosen || held > most || (held == most && connection->reading_since() < chosen->reading_since())) {
            chosen = connection;
            most = held;
        }
    }
    if (chosen || stalled == 0)
        return chosen;
    // A sender stalled a while gives way, of the peer that holds the most
    // connections first, the one stalled longest of them; any stalled one
    // when they hold the slots kept for the page and the list.
    std::map<std::string, size_t> held_by;
    for (const auto &[key, weak] : open) {
        if (const std::shared_ptr<Connection> connection = weak.lock(); connection && !connection->is_cut())
            ++held_by[connection->peer()];
    }
    const steady::time_point now = steady::now();
    const bool over_budget = stalled > stream_budget(options.max_clients);
    std::optional<steady::time_point> since_chosen;
    for (const auto &[key, weak] : open) {
        const std::shared_ptr<Connection> connection = weak.lock();
        if (!connection || connection->is_cut() || connection->doing() != Connection::Doing::sending)
            continue;
        const std::optional<steady::time_point> since = connection->stalled_since();
        if (!since || (!over_budget && now - *since < stalled_after))
            continue;
        const size_t held = held_by[connection->peer()];
        if (!chosen || held > most || (held == most && *since < *since_chosen)) {
            chosen = connection;
            most = held;
            since_chosen = since;
        }
    }
    return chosen;
}

void Server::Impl::admit(Socket socket)
{
    std::shared_ptr<Connection> cut;
    {
        std::lock_guard lock(mutex);
        // At the limit, a connection that has no request under way (none
        // yet, or idle between requests) gives way to the new one.
        const bool full = open.size() >= options.max_clients;
        if (full)
            cut = idlest();
        if (full && !cut) {
            refuse(std::move(socket), refusal_limit);
            return;
        }
        // Marked cut before the lock is let go: the listener of another
        // thread, full too, picks another.
        if (cut)
            cut->cut();
    }
    auto connection = std::make_shared<Connection>(std::move(socket), *serving, nullptr);
    const Connection *key = connection.get();
    {
        std::lock_guard lock(mutex);
        open.emplace(key, connection);
        active = open.size();
    }
    connection->set_ended([this, key] {
        std::lock_guard lock(mutex);
        open.erase(key);
        active = open.size();
        last_end = steady::now().time_since_epoch().count();
    });
    connection->start();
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
    asio::post(readers, [this] { handler->close_idle(); });
    kept_timer.expires_after(kept_look);
    kept_timer.async_wait([this](beast::error_code error) {
        if (!error)
            close_unwanted();
    });
}

// Nothing more is accepted or waited for, and every connection ends, so
// that run() returns once the refusals under way are done.
void Server::Impl::close()
{
    beast::error_code ignored;
    acceptor.close(ignored);
    for (size_t i = 0; i < listeners.size(); ++i) {
        asio::post(*contexts[i + 1], [this, i] {
            beast::error_code unused;
            listeners[i]->close(unused);
            retries[i]->cancel();
        });
    }
    retry.cancel();
    idle_timer.cancel();
    kept_timer.cancel();
    cut_all();
    running.clear(); // each io_context ends once its connections have
}

void Server::Impl::cut_all()
{
    std::vector<std::shared_ptr<Connection>> ending;
    {
        std::lock_guard lock(mutex);
        for (const auto &[key, weak] : open) {
            if (std::shared_ptr<Connection> connection = weak.lock())
                ending.push_back(std::move(connection));
        }
    }
    for (const std::shared_ptr<Connection> &connection : ending)
        connection->cut();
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

std::string machine_name()
{
    beast::error_code error;
    const std::string name = asio::ip::host_name(error);
    return error || name.empty() ? std::string("localhost") : name;
}

Server::Server(dl::Module &module, dl::Catalog &catalog, ServerOptions options)
    : impl_(std::make_unique<Impl>(module, catalog, std::move(options)))
{
}

Server::~Server()
{
    stop();
    impl_->readers.join();
}

const std::string &Server::notice() const { return impl_->notice; }
size_t Server::max_clients() const { return impl_->options.max_clients; }

bool Server::listen(std::string *error)
{
    beast::error_code code;
    const asio::ip::address address = asio::ip::make_address(impl_->options.bind, code);
    if (code) {
        *error = "--bind takes an IP address, got '" + impl_->options.bind + "'";
        return false;
    }
    tcp::endpoint endpoint(address, impl_->options.port);
    // Where the system shares a port among listeners, one on each socket
    // thread, each handed its own connections: a new client wakes one
    // thread, and its connection stays there. A port that another takes,
    // even a listener sharing it alike (another karvel), is refused: the
    // port is first bound alone for a moment.
    bool shared = impl_->contexts.size() > 1;
    if (shared) {
        tcp::acceptor alone(impl_->io);
        bool unshared = false;
        code = open_listener(alone, endpoint, unshared, false);
        if (!code)
            endpoint = alone.local_endpoint(code); // the port the system chose for 0
    }
    if (!code)
        code = open_listener(impl_->acceptor, endpoint, shared, true);
    if (code) {
        *error = "cannot listen on " + impl_->options.bind + " port " + std::to_string(impl_->options.port) + " (" +
                 code.message() + ")";
        return false;
    }
    // The limit on open files raised for the connections where the system
    // allows, else the connections lowered to it.
    const uint64_t wanted = sockets_and_files(impl_->options.max_clients) + kept_besides + 4 * impl_->contexts.size();
    if (const std::optional<uint64_t> allowed = karvel_os::descriptor_limit(wanted); allowed && *allowed < wanted) {
        // Besides the connections: the process's own, and each io_context's
        // four (its reactor's three, its listener).
        const uint64_t besides = kept_besides + 4 * impl_->contexts.size();
        if (*allowed < besides + 16) {
            *error = "the system lets this process open " + std::to_string(*allowed) + " files; serving needs " +
                     std::to_string(besides + 16) + " at least (ulimit -n)";
            return false;
        }
        const size_t fits = static_cast<size_t>(std::max<uint64_t>(1, connections_within(*allowed - besides)));
        impl_->notice = "--max-clients " + std::to_string(impl_->options.max_clients) + " lowered to " +
                        std::to_string(fits) + ": the system lets this process open " + std::to_string(*allowed) +
                        " files (ulimit -n)";
        impl_->options.max_clients = fits;
    }
    for (size_t i = 1; shared && i < impl_->contexts.size(); ++i) {
        auto listener = std::make_unique<tcp::acceptor>(*impl_->contexts[i]);
        bool sharing = true;
        code = open_listener(*listener, endpoint, sharing, true);
        if (!code && !sharing)
            code = asio::error::operation_not_supported;
        if (code) {
            // One listener then, its connections handed round.
            impl_->listeners.clear();
            impl_->retries.clear();
            code.clear();
            break;
        }
        impl_->listeners.push_back(std::move(listener));
        impl_->retries.push_back(std::make_unique<asio::steady_timer>(*impl_->contexts[i]));
    }
    impl_->handler = std::make_unique<Handler>(impl_->catalog, impl_->options, impl_->options.open_body, port());
    // Budgets of their own: the streams that wait leave a few connections
    // for the page, the list and present data.
    impl_->serving.reset(new Serving{*impl_->handler, impl_->options, impl_->readers, impl_->requests,
                                     impl_->waiting, impl_->watches, stream_budget(impl_->options.max_clients)});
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
    std::vector<std::thread> others;
    for (size_t i = 1; i < impl_->contexts.size(); ++i)
        others.emplace_back([this, i] { impl_->contexts[i]->run(); });
    impl_->io.run();
    for (std::thread &other : others)
        other.join();
    impl_->readers.join();
}

void Server::stop()
{
    impl_->waits_end.request_stop();
    if (impl_->stopping.exchange(true))
        return;
    // Each connection ends at once, not once the server's own work has
    // wound down.
    impl_->cut_all();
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

size_t Server::hang_up_watches() const { return impl_->watches; }

} // namespace karvel_server
