#include "handler.h"

#include "download_json.h"

#include "outlook.h"

#include "live.h"
#include "map.h"
#include "os.h"
#include "ranges.h"
#include "text.h"

#include <boost/json.hpp>
#include <boost/json/src.hpp> // Boost.JSON used header-only, in this one file

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

namespace karvel_server {

using namespace dl;

namespace {

namespace fs = std::filesystem;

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

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A request's target: a path (origin form), or a whole URL (absolute form),
// whose authority then stands for the Host.
struct Target {
    bool valid = false;
    bool absolute = false;
    std::string authority;
    std::string path;
    std::string query;
};

Target split_target(const std::string &text)
{
    Target target;
    std::string rest = text.substr(0, text.find('#'));
    const std::string scheme = "http://";
    if (ascii_lower(rest.substr(0, scheme.size())) == scheme) {
        rest = rest.substr(scheme.size());
        const size_t end = rest.find_first_of("/?");
        target.authority = rest.substr(0, end);
        rest = end == std::string::npos ? "/" : rest.substr(end);
        if (rest.front() == '?')
            rest = "/" + rest;
        target.absolute = true;
        if (target.authority.empty() || target.authority.find('@') != std::string::npos)
            return target; // no host, or a user's name and password: not for this server
    }
    if (rest.empty() || rest.front() != '/')
        return target;
    const size_t question = rest.find('?');
    target.path = rest.substr(0, question);
    target.query = question == std::string::npos ? "" : rest.substr(question + 1);
    target.valid = true;
    return target;
}

// Whether text begins with prefix, in a time that tells nothing of where
// they differ (the prefix is a secret).
bool begins_with_secret(const std::string &text, const std::string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < prefix.size(); ++i)
        differ |= static_cast<unsigned char>(text[i] ^ prefix[i]);
    return differ == 0;
}

std::string hex(uintmax_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    return text;
}

// The validators of a stream as the request's look at its files saw them: the entity tag
// from the part file's identity and size, the part.met's time and the mode;
// the later of the two files' times. Empty when the files cannot be told.
struct Validators {
    std::string etag;
    std::string last_modified;
};

Validators validators_of(const CatalogEntry &listed, GapMode mode)
{
    Validators validators;
    const karvel_os::FileStamp &part = listed.part_stamp, &met = listed.met_stamp;
    if (!listed.read || !part.found || !met.found)
        return validators;
    const std::chrono::system_clock::time_point written{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(std::max(part.written, met.written)))};
    validators.last_modified = http_date(written);
    validators.etag = "\"" + hex(part.device) + "-" + hex(part.inode) + "-" + hex(part.size) + "-" +
                      hex(static_cast<uint64_t>(met.written)) + "-" + name_of(mode) + "\"";
    return validators;
}

// The media type of a download: by its own name, which the client's
// part.met gives; for a part.met without one (the module's layout), by its
// part file's name.
std::string type_of(const CatalogEntry &listed)
{
    const std::string by_name = media_type(listed.name);
    if (!listed.read || !listed.read->download.name.empty() || by_name != media_type(""))
        return by_name;
    std::string part = fs::path(listed.read->download.part_path).filename().string();
    if (ascii_lower(part).ends_with(".part"))
        part.resize(part.size() - 5);
    return media_type(part);
}

} // namespace

Response respond(const Request *request, http::status status, std::string text, const std::string &type)
{
    Response response;
    http::response<http::buffer_body> &message = response.message;
    message.result(status);
    message.version(request != nullptr ? request->version() : 11);
    message.set(http::field::server, "karvel");
    message.set(http::field::content_type, type);
    message.set(http::field::cache_control, "no-store");
    // Nothing of this server is for another site's page: not as a part of
    // it (a <video>, an <img>), nor read as some other type than its own.
    message.set("Cross-Origin-Resource-Policy", "same-origin");
    message.set("X-Content-Type-Options", "nosniff");
    if (status == http::status::method_not_allowed)
        message.set(http::field::allow, "GET, HEAD");
    message.keep_alive(request != nullptr && request->keep_alive());
    message.content_length(text.size());
    response.head_only = request != nullptr && request->method() == http::verb::head;
    response.length = static_cast<int64_t>(text.size());
    response.text = std::move(text);
    return response;
}

Handler::Handler(Catalog &catalog, const ServerOptions &options, BodyOpener bodies, unsigned short port)
    : catalog_(catalog), options_(options), bodies_(std::move(bodies)), prefix_(options.token.empty() ? "" : "/" + options.token)
{
    const std::string with_port = ":" + std::to_string(port);
    auto add = [&](std::string name) {
        name = ascii_lower(trimmed(name));
        if (name.empty())
            return;
        bool has_port = false;
        if (name.front() == '[') {
            has_port = name.find("]:") != std::string::npos;
        } else if (const size_t colons = std::count(name.begin(), name.end(), ':'); colons > 1) {
            name = "[" + name + "]"; // an IPv6 address as a Host writes it
        } else {
            has_port = colons == 1;
        }
        if (has_port) {
            hosts_.push_back(name);
            return;
        }
        hosts_.push_back(name + with_port);
        if (port == 80)
            hosts_.push_back(name);
    };
    for (const char *own : {"localhost", "127.0.0.1", "[::1]"})
        add(own);
    add(options.bind);
    if (options.bind == "0.0.0.0" || options.bind == "::")
        add(machine_name()); // as other machines name it; its addresses are the ones reached
    for (const std::string &name : options.allow_hosts)
        add(name);
}

bool Handler::names_this_server(const std::string &host) const
{
    const std::string given = ascii_lower(trimmed(host));
    return std::find(hosts_.begin(), hosts_.end(), given) != hosts_.end();
}

Response Handler::answer(const Request &request, bool may_open, const Peer &peer) const
{
    const Target target = split_target(std::string(request.target()));
    if (!target.valid) {
        Response refused = respond(&request, http::status::bad_request, "the target is no path of this server\n");
        refused.message.keep_alive(false);
        return refused;
    }
    // Only requests that name this server: a page elsewhere whose name was
    // made to point at this machine names itself.
    std::string authority;
    if (target.absolute) {
        authority = target.authority;
    } else if (const size_t hosts = request.count(http::field::host); hosts > 1) {
        return respond(&request, http::status::bad_request, "a request names one Host\n");
    } else if (hosts == 1) {
        authority = std::string(request[http::field::host]);
    } else if (request.version() >= 11) {
        return respond(&request, http::status::bad_request, "a request names its Host\n");
    }
    // The address the client reached is this server's too (one of the
    // machine's own, with a server on all of them).
    const bool reached = !peer.reached.empty() && ascii_lower(trimmed(authority)) == ascii_lower(peer.reached);
    if ((target.absolute || request.count(http::field::host) != 0) && !names_this_server(authority) && !reached)
        return respond(&request, http::status::misdirected_request,
                       "this server answers to its own address only (serve --allow-host adds names)\n");

    if (!from_this_server(request, authority))
        return respond(&request, http::status::forbidden, "this server answers no other site's page\n");

    std::string path = target.path;
    if (!prefix_.empty()) {
        if (!begins_with_secret(path, prefix_ + "/"))
            return respond(&request, http::status::not_found, "not found\n");
        path = path.substr(prefix_.size());
        Response response = route(request, path, target.query, may_open, prefix_);
        if (options_.token_use)
            response.token_use = options_.token_use->begin();
        return response;
    }
    if (!options_.remote_token.empty()) {
        // Other machines name the token; this one may.
        const std::string remote = "/" + options_.remote_token;
        if (begins_with_secret(path, remote + "/"))
            return route(request, path.substr(remote.size()), target.query, may_open, remote);
        if (!peer.loopback)
            return respond(&request, http::status::not_found, "not found\n");
    }
    return route(request, path, target.query, may_open, "");
}

Response Handler::route(const Request &request, const std::string &path, const std::string &query, bool may_open,
                        const std::string &prefix) const
{
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;

    GapMode mode = options_.mode;
    if (const std::optional<std::string> asked = query_value(query, "mode")) {
        const std::optional<GapMode> named = mode_of(*asked);
        if (!named)
            return respond(&request, http::status::bad_request, "mode is " + gap_mode_names() + "\n");
        mode = *named;
    }

    if (path == "/" || path == "/index.html") {
        if (!get)
            return respond(&request, http::status::method_not_allowed, "GET or HEAD\n");
        Response page = respond(&request, http::status::ok, server_page, "text/html; charset=utf-8");
        // The page is in no other page's frame, where a click could be
        // stolen.
        page.message.set("Content-Security-Policy", "frame-ancestors 'none'");
        page.message.set("X-Frame-Options", "DENY");
        return page;
    }
    if (path == "/api/downloads") {
        if (!get)
            return respond(&request, http::status::method_not_allowed, "GET or HEAD\n");
        if (!may_open) {
            Response later;
            later.deferred = true;
            return later;
        }
        return downloads(request, mode, prefix);
    }
    const std::string streams = "/stream/";
    if (path.rfind(streams, 0) == 0) {
        const std::optional<CatalogEntry> listed = catalog_.find(path.substr(streams.size()));
        // One with nothing received yet is served as a live stream, which
        // waits for its first bytes.
        if (!listed || (!listed->error.empty() && !(listed->nothing_yet && options_.wait.count() > 0)))
            return respond(&request, http::status::not_found, "no such download\n");
        if (!get)
            return respond(&request, http::status::method_not_allowed, "GET or HEAD\n");
        return stream(request, *listed, mode, may_open);
    }
    return respond(&request, http::status::not_found, "not found\n");
}

bool Handler::from_this_server(const Request &request, const std::string &authority) const
{
    // What a browser says of the page that asked: the fetch metadata of
    // every browser of recent years, and an Origin on what a script sends.
    // A player, curl or a page's own requests say nothing of another site.
    // Same-site is another origin as well: a page on another port of this
    // machine.
    if (request.count("Sec-Fetch-Site") != 0) {
        const std::string site = ascii_lower(trimmed(std::string(request["Sec-Fetch-Site"])));
        if (site != "same-origin" && site != "none")
            return false;
    }
    if (request.count(http::field::origin) == 0)
        return true;
    const std::string origin = ascii_lower(trimmed(std::string(request[http::field::origin])));
    const std::string scheme = "http://";
    if (!origin.starts_with(scheme))
        return false; // "null" (a sandboxed frame, a file), or another scheme
    const std::string host = origin.substr(scheme.size());
    return authority.empty() ? names_this_server(host) : host == ascii_lower(trimmed(authority));
}

Response Handler::downloads(const Request &request, GapMode mode, const std::string &prefix) const
{
    const std::shared_ptr<Watchers> &watchers = options_.watchers ? options_.watchers : Watchers::standard();
    const std::vector<Playhead> heads = watchers->playheads();
    boost::json::array downloads;
    for (const CatalogEntry &listed : catalog_.list()) {
        const EntryState state =
            options_.wait.count() > 0 ? state_of(listed, options_.wait) : state_of(listed);
        // The size needs no fill: the mode of the module's own.
        const GapMode sized = row_of(mode).program_fill ? GapMode::zero : mode;
        const auto stream_size = [&](std::string *reason) -> int64_t {
            // A kept stream tells it where there is one, left as it was
            // (its idle time runs on); else one is opened and kept.
            const std::optional<BodyKey> key = key_of(listed, sized);
            int64_t size = key ? pool_->size_of(*key).value_or(-1) : -1;
            if (size < 0) {
                if (std::unique_ptr<BodySource> body = bodies_(listed, sized, reason)) {
                    size = body->size();
                    if (key)
                        keep(*key, std::move(body));
                }
            }
            return size;
        };
        boost::json::object item = download_json({.listed = listed,
                                                  .state = state,
                                                  .watchers = *watchers,
                                                  .heads = heads,
                                                  .waits_for_first_bytes = options_.wait.count() > 0,
                                                  .stream_size = stream_size,
                                                  .url_prefix = prefix,
                                                  .mode = mode});
        downloads.push_back(std::move(item));
    }
    return respond(&request, http::status::ok, boost::json::serialize(downloads), "application/json");
}

Response Handler::stream(const Request &request, const CatalogEntry &listed, GapMode mode, bool may_open) const
{
    // Told before the open: a stream opened after a change of its download
    // never goes out under the validators of the download before it.
    const Validators validators = validators_of(listed, mode);
    const std::optional<BodyKey> key = key_of(listed, mode);
    std::string reason;
    std::unique_ptr<BodySource> body;
    if (key)
        body = pool_->take(*key);
    if (!body && !may_open) {
        Response later;
        later.deferred = true;
        return later;
    }
    if (!body)
        body = bodies_(listed, mode, &reason);
    if (!body) {
        Response refused = respond(&request, http::status::service_unavailable, "the download cannot be opened now\n");
        refused.note = reason;
        return refused;
    }
    const int64_t size = body->size();
    // Remove and skip mode's offsets move as gaps fill and jump over what
    // they never deliver: such a stream is served whole, from its start,
    // with no length known and no ranges.
    const bool ranges = row_of(mode).keeps_offsets;
    ByteRange range;
    const std::string asked(request[http::field::range]);
    if (ranges && !asked.empty()) {
        const std::string condition(request[http::field::if_range]);
        if (request.count(http::field::if_range) == 0 ||
            if_range_holds(condition, validators.etag, validators.last_modified))
            range = parse_range(asked, size);
    }
    if (range.kind == ByteRange::unsatisfiable) {
        Response refused =
            respond(&request, http::status::range_not_satisfiable, "the range lies outside the stream\n");
        refused.message.set(http::field::content_range, "bytes */" + std::to_string(size));
        return refused;
    }

    Response response = respond(&request, http::status::ok, "", type_of(listed));
    http::response<http::buffer_body> &message = response.message;
    message.set(http::field::accept_ranges, ranges ? "bytes" : "none");
    if (!validators.etag.empty())
        message.set(http::field::etag, validators.etag);
    if (!validators.last_modified.empty())
        message.set(http::field::last_modified, validators.last_modified);
    message.set(http::field::content_disposition, content_disposition(listed.name));
    int64_t first = 0, length = size;
    if (range.kind == ByteRange::part) {
        message.result(http::status::partial_content);
        first = range.first;
        length = range.last - range.first + 1;
        message.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" + std::to_string(size));
    }
    if (ranges)
        message.content_length(static_cast<uint64_t>(length));
    else
        message.chunked(true);
    response.note = (ranges ? std::to_string(length) + " bytes" : std::string("the stream")) + " from " +
                    std::to_string(first) + " (" + name_of(mode) + ")";
    response.length = ranges ? length : -1;
    response.key = key;
    if (response.head_only) {
        response.body = std::move(body); // not read, and kept for the next request
        return response;
    }
    if ((first > 0 || key) && !body->seek(first)) {
        Response failed = respond(&request, http::status::internal_server_error, "the stream cannot go there\n");
        failed.note = "a seek to " + std::to_string(first) + " failed";
        return failed;
    }
    response.body = std::move(body);
    return response;
}

void Handler::done_with(Response &response) const
{
    if (response.key && response.body)
        keep(std::move(*response.key), std::move(response.body));
    response.body.reset();
}

void Handler::keep(BodyKey key, std::unique_ptr<BodySource> body) const
{
    body->put_aside();
    pool_->put(std::move(key), std::move(body));
}

} // namespace karvel_server
