#include "server.h"

#include "map.h"
#include "os.h"
#include "text.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp> // Boost.JSON used header-only, in this one file

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <filesystem>
#include <list>
#include <thread>

namespace karvel_server {

using namespace dl;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t header_limit = 16 * 1024; // bytes of a request's header
constexpr size_t body_limit = 64 * 1024;   // bytes of a request's body (none is wanted)
constexpr size_t stream_chunk = 64 * 1024; // bytes read from the module at a time
constexpr int receive_timeout = 30;        // seconds a connection may wait for a request
constexpr int send_timeout = 120;          // seconds a client may leave its window shut

// A mode as a URL names it.
std::optional<GapMode> mode_of(const std::string &name)
{
    for (const GapModeRow &row : gap_modes) {
        if (name == row.name)
            return row.mode;
    }
    return std::nullopt;
}

// The value of name in a query "a=b&c=d", undecoded (the values wanted are plain words).
std::optional<std::string> query_value(const std::string &query, const std::string &name)
{
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        if (item.substr(0, equals) == name)
            return equals == std::string::npos ? std::string() : item.substr(equals + 1);
        start = end + 1;
    }
    return std::nullopt;
}

bool all_digits(const std::string &text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; }

void set_timeouts(tcp::socket &socket)
{
#ifdef _WIN32
    const DWORD receive = receive_timeout * 1000, send = send_timeout * 1000;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&receive), sizeof receive);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&send), sizeof send);
#else
    const timeval receive{receive_timeout, 0}, send{send_timeout, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
#endif
}

#ifdef _WIN32
using raw_socket = SOCKET;
#else
using raw_socket = int;
#endif

// A short answer that ends the connection: a request that cannot be read, or
// one connection too many.
void answer_and_close(tcp::socket &socket, http::status status, const char *text, bool retry)
{
    http::response<http::string_body> response{status, 11};
    response.set(http::field::server, "karvel");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::connection, "close");
    if (retry)
        response.set(http::field::retry_after, "1");
    response.body() = text;
    response.prepare_payload();
    beast::error_code ignored;
    http::write(socket, response, ignored);
}

// Ends a connection that another thread is serving: its reads and writes fail.
void cut(raw_socket handle)
{
#ifdef _WIN32
    ::shutdown(handle, SD_BOTH);
#else
    ::shutdown(handle, SHUT_RDWR);
#endif
}

} // namespace

ByteRange parse_range(const std::string &header, int64_t size)
{
    ByteRange whole;
    const std::string unit = "bytes=";
    if (header.rfind(unit, 0) != 0)
        return whole;
    const std::string spec = header.substr(unit.size());
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos)
        return whole;
    const std::string first = spec.substr(0, dash);
    const std::string last = spec.substr(dash + 1);
    int64_t a = 0, b = 0;
    if (!first.empty() && !all_digits(first))
        return whole;
    if (!last.empty() && !all_digits(last))
        return whole;
    if (first.empty() && last.empty())
        return whole;
    if ((!first.empty() && !zeb::parse_decimal(first, &a)) || (!last.empty() && !zeb::parse_decimal(last, &b)))
        return whole; // beyond 64 bits
    ByteRange range;
    range.kind = ByteRange::part;
    if (first.empty()) { // the last b bytes
        if (b == 0 || size == 0) {
            range.kind = ByteRange::unsatisfiable;
            return range;
        }
        range.first = size - std::min(b, size);
        range.last = size - 1;
        return range;
    }
    if (!last.empty() && b < a)
        return whole; // not a valid range: ignored
    if (a >= size) {
        range.kind = ByteRange::unsatisfiable;
        return range;
    }
    range.first = a;
    range.last = last.empty() ? size - 1 : std::min(b, size - 1);
    return range;
}

struct Server::Impl {
    Impl(Module &m, Catalog &c, ServerOptions o) : module(m), catalog(c), options(std::move(o)), acceptor(io) {}

    Module &module;
    Catalog &catalog;
    const ServerOptions options;
    asio::io_context io;
    tcp::acceptor acceptor;

    // A connection, served on a thread of its own.
    struct Connection {
        std::thread thread;
        raw_socket handle;
        std::atomic<bool> done{false};
    };
    std::mutex mutex; // the connections
    std::list<std::unique_ptr<Connection>> connections;
    std::atomic<size_t> active{0};
    std::atomic<bool> stopping{false};

    void accept();
    void serve(tcp::socket socket);
    // Answers one request; false when the connection is to end after it.
    bool answer(tcp::socket &socket, const http::request<http::string_body> &request);
    bool send_text(tcp::socket &socket, const http::request<http::string_body> &request, http::status status,
                   const std::string &text, const std::string &type = "text/plain; charset=utf-8");
    bool send_stream(tcp::socket &socket, const http::request<http::string_body> &request, const CatalogEntry &listed,
                     GapMode mode);
    std::string downloads_json(GapMode mode);
    void note(const http::request<http::string_body> &request, unsigned status, const std::string &more = "");
};

void Server::Impl::note(const http::request<http::string_body> &request, unsigned status, const std::string &more)
{
    if (!options.verbose)
        return;
    std::string line = "karvel: " + std::string(request.method_string()) + " " + printable(std::string(request.target())) +
                       " " + std::to_string(status);
    if (!more.empty())
        line += " " + more;
    static std::mutex print;
    std::lock_guard lock(print);
    std::cerr << line << std::endl;
}

bool Server::Impl::send_text(tcp::socket &socket, const http::request<http::string_body> &request, http::status status,
                             const std::string &text, const std::string &type)
{
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "karvel");
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed)
        response.set(http::field::allow, "GET, HEAD");
    response.keep_alive(request.keep_alive());
    response.body() = request.method() == http::verb::head ? std::string() : text;
    response.content_length(text.size());
    if (request.method() == http::verb::head)
        response.body().clear();
    http::serializer<false, http::string_body> serializer{response};
    if (request.method() == http::verb::head)
        serializer.split(true);
    beast::error_code error;
    if (request.method() == http::verb::head)
        http::write_header(socket, serializer, error);
    else
        http::write(socket, serializer, error);
    note(request, static_cast<unsigned>(status));
    return !error && request.keep_alive();
}

std::string Server::Impl::downloads_json(GapMode mode)
{
    boost::json::array downloads;
    for (const CatalogEntry &listed : catalog.list()) {
        const EntryState state = state_of(listed);
        boost::json::object item;
        item["id"] = listed.id;
        item["name"] = listed.name;
        item["part_met"] = listed.part_met;
        // What `karvel play` takes, from wherever it is run.
        std::error_code ignored;
        item["path"] = std::filesystem::absolute(listed.path, ignored).string();
        item["type"] = media_type(listed.name);
        item["state"] = kind_name(state.kind);
        if (listed.read) {
            item["size"] = state.map.total;
            item["physical"] = state.map.physical; // past it nothing has come
            item["present"] = state.map.share();
            boost::json::array gaps;
            for (const auto &[start, end] : listed.read->download.gaps)
                gaps.push_back(boost::json::array{start, end});
            item["gaps"] = std::move(gaps);
        }
        if (!state.warning.empty()) {
            item["warning"] = state.warning;
            item["warning_detail"] = state.warning_detail;
        }
        std::string error = state.words, detail = state.detail;
        if (listed.error.empty()) {
            OpenOptions options;
            options.mode = row_of(mode).program_fill ? GapMode::zero : mode;
            OpenedDownload opened = open_download(module, listed.path, options);
            if (opened) {
                item["stream_size"] = opened.stream->size();
                item["url"] = "/stream/" + listed.id;
            } else {
                error = "karvel cannot stream " + listed.name + ".";
                detail = opened.reason.empty() ? "the module cannot stream it" : opened.reason;
            }
        }
        if (!error.empty()) {
            item["error"] = error;
            item["error_detail"] = detail;
        }
        // One for each open stream of it: where it is serving, and whether
        // it waits for missing data or plays through a filled gap.
        item["playheads"] = boost::json::array();
        downloads.push_back(std::move(item));
    }
    return boost::json::serialize(downloads);
}

bool Server::Impl::send_stream(tcp::socket &socket, const http::request<http::string_body> &request,
                               const CatalogEntry &listed, GapMode mode)
{
    OpenedDownload opened = open_download(module, listed.path, OpenOptions::in_mode(mode));
    if (!opened)
        return send_text(socket, request, http::status::service_unavailable, "the download cannot be opened now\n");
    zeb::Stream &stream = *opened.stream;
    const int64_t size = stream.size();
    // Skip mode's offsets jump over what it never delivers: served whole,
    // with no length known and no ranges.
    const bool ranges = mode != GapMode::skip;
    ByteRange range;
    if (ranges)
        range = parse_range(std::string(request[http::field::range]), size);

    http::response<http::buffer_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "karvel");
    response.set(http::field::content_type, media_type(listed.name));
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::accept_ranges, ranges ? "bytes" : "none");
    response.keep_alive(request.keep_alive());
    int64_t first = 0, length = size;
    if (range.kind == ByteRange::unsatisfiable) {
        http::response<http::string_body> refused{http::status::range_not_satisfiable, request.version()};
        refused.set(http::field::server, "karvel");
        refused.set(http::field::content_range, "bytes */" + std::to_string(size));
        refused.set(http::field::content_type, "text/plain; charset=utf-8");
        refused.keep_alive(request.keep_alive());
        refused.body() = request.method() == http::verb::head ? "" : "the range lies outside the stream\n";
        refused.prepare_payload();
        beast::error_code error;
        http::write(socket, refused, error);
        note(request, 416);
        return !error && request.keep_alive();
    }
    if (range.kind == ByteRange::part) {
        response.result(http::status::partial_content);
        first = range.first;
        length = range.last - range.first + 1;
        response.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" + std::to_string(size));
    }
    if (ranges)
        response.content_length(static_cast<uint64_t>(length));
    else
        response.chunked(true);
    response.body().data = nullptr;
    response.body().more = request.method() != http::verb::head;
    http::serializer<false, http::buffer_body> serializer{response};
    beast::error_code error;
    http::write_header(socket, serializer, error);
    const std::string what = std::to_string(length) + " bytes from " + std::to_string(first) + " (" + name_of(mode) + ")";
    if (error || request.method() == http::verb::head) {
        note(request, response.result_int(), what);
        return !error && request.keep_alive();
    }
    if (first > 0)
        stream.seek(first);
    karvel_os::PageBuffer page(stream_chunk);
    uint8_t *buffer = page.data();
    int64_t left = ranges ? length : INT64_MAX;
    bool whole = true;
    while (left > 0) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, stream_chunk));
        const int32_t got = opened.read(buffer, want);
        if (got <= 0) {
            whole = !ranges; // a length was promised: the client sees the body cut short
            break;
        }
        left -= got;
        response.body().data = buffer;
        response.body().size = static_cast<size_t>(got);
        response.body().more = true;
        http::write(socket, serializer, error);
        if (error == http::error::need_buffer)
            error = {};
        if (error) {
            note(request, response.result_int(), what + ", the client went away");
            return false; // the client has gone
        }
    }
    if (!whole) {
        note(request, response.result_int(), what + ", cut short: the stream ended early");
        return false;
    }
    response.body().data = nullptr;
    response.body().size = 0;
    response.body().more = false;
    http::write(socket, serializer, error);
    note(request, response.result_int(), what);
    return !error && request.keep_alive();
}

bool Server::Impl::answer(tcp::socket &socket, const http::request<http::string_body> &request)
{
    const std::string target(request.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;

    GapMode mode = options.mode;
    if (const std::optional<std::string> asked = query_value(query, "mode")) {
        const std::optional<GapMode> named = mode_of(*asked);
        if (!named)
            return send_text(socket, request, http::status::bad_request, "mode is " + gap_mode_names() + "\n");
        mode = *named;
    }

    if (path == "/" || path == "/index.html") {
        if (!get)
            return send_text(socket, request, http::status::method_not_allowed, "GET or HEAD\n");
        return send_text(socket, request, http::status::ok, server_page, "text/html; charset=utf-8");
    }
    if (path == "/api/downloads") {
        if (!get)
            return send_text(socket, request, http::status::method_not_allowed, "GET or HEAD\n");
        return send_text(socket, request, http::status::ok, downloads_json(mode), "application/json");
    }
    const std::string prefix = "/stream/";
    if (path.rfind(prefix, 0) == 0) {
        const std::optional<CatalogEntry> listed = catalog.find(path.substr(prefix.size()));
        if (!listed || !listed->error.empty())
            return send_text(socket, request, http::status::not_found, "no such download\n");
        if (!get)
            return send_text(socket, request, http::status::method_not_allowed, "GET or HEAD\n");
        return send_stream(socket, request, *listed, mode);
    }
    return send_text(socket, request, http::status::not_found, "not found\n");
}

void Server::Impl::serve(tcp::socket socket)
{
    set_timeouts(socket);
    beast::flat_buffer buffer;
    for (bool more = true; more && !stopping;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        beast::error_code error;
        http::read(socket, buffer, parser, error);
        if (error == http::error::end_of_stream || error == asio::error::eof || error == asio::error::connection_reset)
            break;
        if (error) {
            // A request that cannot be read (garbage, cut off, too large):
            // answered when the socket still takes it, then the end.
            if (error != asio::error::would_block && error != asio::error::timed_out && !stopping)
                answer_and_close(socket, http::status::bad_request, "bad request\n", false);
            break;
        }
        more = answer(socket, parser.get());
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void Server::Impl::accept()
{
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (error || stopping)
            return;
        if (active >= options.max_clients) {
            // Beyond the limit: a short answer, and the next.
            answer_and_close(socket, http::status::service_unavailable, "too many connections\n", true);
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        } else {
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
            auto connection = std::make_unique<Connection>();
            Connection *self = connection.get();
            self->handle = static_cast<raw_socket>(socket.native_handle());
            self->thread = std::thread([this, self, socket = std::move(socket)]() mutable {
                serve(std::move(socket));
                --active;
                self->done = true;
            });
            connections.push_back(std::move(connection));
        }
        accept();
    });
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

Server::Server(Module &module, Catalog &catalog, ServerOptions options)
    : impl_(std::make_unique<Impl>(module, catalog, std::move(options)))
{
}

Server::~Server()
{
    stop();
    std::list<std::unique_ptr<Impl::Connection>> connections;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto &connection : impl_->connections) {
            if (!connection->done)
                cut(connection->handle);
        }
        connections.swap(impl_->connections);
    }
    for (const auto &connection : connections)
        connection->thread.join();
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
    return true;
}

unsigned short Server::port() const
{
    beast::error_code error;
    return impl_->acceptor.local_endpoint(error).port();
}

void Server::run()
{
    impl_->accept();
    impl_->io.run();
}

void Server::stop()
{
    if (impl_->stopping.exchange(true))
        return;
    asio::post(impl_->io, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
    });
}

} // namespace karvel_server
