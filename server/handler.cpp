#include "handler.h"

#include "download_json.h"

#include "outlook.h"

#include "live.h"
#include "map.h"
#include "os.h"
#include "ranges.h"
#include "text.h"
#include "wire.h"

#include <boost/json.hpp>
#include <boost/json/src.hpp> // Boost.JSON used header-only, in this one file

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

namespace karvel_server {

using namespace dl;

namespace {

namespace fs = std::filesystem;

// A mode as a URL names it.
std::optional<GapMode> mode_of(std::string_view name)
{
    for (const GapModeRow &row : gap_modes) {
        if (name == row.name)
            return row.mode;
    }
    return std::nullopt;
}

// The value of name in a query "a=b&c=d", undecoded (the values wanted are plain words).
std::optional<std::string_view> query_value(std::string_view query, std::string_view name)
{
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string_view item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        if (item.substr(0, equals) == name)
            return equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
        start = end + 1;
    }
    return std::nullopt;
}

// A request's target: a path (origin form), or a whole URL (absolute form),
// whose authority then stands for the Host; the parts are views of the
// target's own text.
struct Target {
    bool valid = false;
    bool absolute = false;
    std::string_view authority;
    std::string_view path;
    std::string_view query;
};

Target split_target(std::string_view text)
{
    Target target;
    std::string_view rest = text.substr(0, text.find('#'));
    constexpr std::string_view scheme = "http://";
    if (equal_ignoring_case(rest.substr(0, scheme.size()), scheme)) {
        rest = rest.substr(scheme.size());
        const size_t end = rest.find_first_of("/?");
        target.authority = rest.substr(0, end);
        target.absolute = true;
        if (target.authority.empty() || target.authority.find('@') != std::string_view::npos)
            return target; // no host, or a user's name and password: not for this server
        if (end == std::string_view::npos || rest[end] == '?') {
            // The path of an authority alone is "/".
            target.path = "/";
            target.query = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            target.valid = true;
            return target;
        }
        rest = rest.substr(end);
    }
    if (rest.empty() || rest.front() != '/')
        return target;
    const size_t question = rest.find('?');
    target.path = rest.substr(0, question);
    target.query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    target.valid = true;
    return target;
}

// Whether text begins with prefix, in a time that tells nothing of where
// they differ (the prefix is a secret).
bool begins_with_secret(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < prefix.size(); ++i)
        differ |= static_cast<unsigned char>(text[i] ^ prefix[i]);
    return differ == 0;
}

// The validators of a stream as the request's look at its files saw them: the entity tag
// from the part file's identity and size, the part.met's time and the mode;
// the later of the two files' times. Empty when the files cannot be told.
struct Validators {
    std::string etag;
    std::string last_modified;
};

// The validators of the last stream this thread answered for, with what they
// were made of: a player's ranges come one after another, of the download as
// it was for the one before.
struct KeptValidators {
    bool made = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t part_written = 0, met_written = 0;
    GapMode mode = GapMode::zero;
    Validators validators;
};

const Validators &validators_of(const CatalogEntry &listed, GapMode mode)
{
    static const Validators none;
    const karvel_os::FileStamp &part = listed.part_stamp, &met = listed.met_stamp;
    if (!listed.read || !part.found || !met.found)
        return none;
    thread_local KeptValidators kept;
    if (kept.made && kept.device == part.device && kept.inode == part.inode && kept.size == part.size &&
        kept.part_written == part.written && kept.met_written == met.written && kept.mode == mode)
        return kept.validators;
    const std::chrono::system_clock::time_point written{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(std::max(part.written, met.written)))};
    kept.validators.last_modified = http_date(written);
    const std::string_view mode_name = name_of(mode);
    char etag[4 * 17 + 2]; // four numbers of up to 16 digits, each with a dash after it; the quotes
    char *end = etag;
    *end++ = '"';
    for (const uint64_t value : {part.device, part.inode, part.size, static_cast<uint64_t>(met.written)}) {
        end = hex(end, value);
        *end++ = '-';
    }
    std::string &tag = kept.validators.etag;
    tag.assign(etag, end);
    tag.append(mode_name);
    tag.push_back('"');
    kept.made = true;
    kept.device = part.device;
    kept.inode = part.inode;
    kept.size = part.size;
    kept.part_written = part.written;
    kept.met_written = met.written;
    kept.mode = mode;
    return kept.validators;
}

// What a stream's response says of a download by its name: the media type
// its name tells and the Content-Disposition; kept for the name of the last
// stream this thread answered for.
struct Named {
    std::string name;
    std::string type;
    std::string disposition;
};

const Named &named(const std::string &name)
{
    thread_local Named kept{"", media_type(""), content_disposition("")};
    if (kept.name != name) {
        kept.type = media_type(name);
        kept.disposition = content_disposition(name);
        kept.name = name;
    }
    return kept;
}

// The media type of a download: by its own name, which the client's
// part.met gives; for a part.met without one (the module's layout), by its
// part file's name. by_name: the type its name tells.
std::string_view type_of(const CatalogEntry &listed, const std::string &by_name)
{
    static const std::string unknown = media_type("");
    if (!listed.read || !listed.read->download.name.empty() || by_name != unknown)
        return by_name;
    std::string part = fs::path(listed.read->download.part_path).filename().string();
    if (ascii_lower(part).ends_with(".part"))
        part.resize(part.size() - 5);
    thread_local std::string type;
    type = media_type(part);
    return type;
}

using Message = http::response<http::buffer_body>;

// The decimal digits of value at out; past the last one returned.
char *decimal(char *out, int64_t value)
{
    return std::to_chars(out, out + 20, value).ptr;
}

// The fields every response begins with, in the order they go out (the
// framing, Content-Length or chunked, comes last, by the caller's own).
// The message is new: each field is added, none replaced.
void begin_message(Message &message, const Request *request, http::status status, std::string_view type)
{
    message.result(status);
    const unsigned version = request != nullptr ? request->version() : 11;
    message.version(version);
    message.insert(http::field::server, "karvel");
    message.insert(http::field::content_type, type);
    message.insert(http::field::cache_control, "no-store");
    // Nothing of this server is for another site's page: not as a part of
    // it (a <video>, an <img>), nor read as some other type than its own.
    message.insert(http::field::unknown, "Cross-Origin-Resource-Policy", "same-origin");
    message.insert(http::field::unknown, "X-Content-Type-Options", "nosniff");
    if (status == http::status::method_not_allowed)
        message.insert(http::field::allow, "GET, HEAD");
    // What keep_alive() writes where there is no Connection yet: only what
    // differs from the version's own default.
    const bool keep = request != nullptr && request->keep_alive();
    if (version < 11 && keep)
        message.insert(http::field::connection, "keep-alive");
    else if (version >= 11 && !keep)
        message.insert(http::field::connection, "close");
}

void add_length(Message &message, int64_t length)
{
    char digits[24];
    message.insert(http::field::content_length, std::string_view(digits, decimal(digits, length) - digits));
}

} // namespace

Response respond(const Request *request, http::status status, std::string text, std::string_view type)
{
    Response response;
    begin_message(response.message, request, status, type);
    add_length(response.message, static_cast<int64_t>(text.size()));
    response.head_only = request != nullptr && request->method() == http::verb::head;
    response.length = static_cast<int64_t>(text.size());
    response.text = std::move(text);
    return response;
}

// Found in one walk of the request's fields; each the first of its name.
struct Handler::Asked {
    size_t hosts = 0;
    std::string_view host;
    std::optional<std::string_view> site, origin, range, if_range; // site: Sec-Fetch-Site
    bool loopback = true; // the client is on this machine

    Asked(const Request &request, const Peer &peer) : loopback(peer.loopback)
    {
        const auto first = [](std::optional<std::string_view> &kept, std::string_view value) {
            if (!kept)
                kept = value;
        };
        for (const auto &field : request) {
            switch (field.name()) {
            case http::field::host:
                if (hosts++ == 0)
                    host = field.value();
                break;
            case http::field::sec_fetch_site:
                first(site, field.value());
                break;
            case http::field::origin:
                first(origin, field.value());
                break;
            case http::field::if_range:
                first(if_range, field.value());
                break;
            case http::field::range:
                first(range, field.value());
                break;
            default:
                break;
            }
        }
    }
};

Handler::Handler(Catalog &catalog, const ServerOptions &options, BodyOpener bodies, unsigned short port)
    : catalog_(catalog), options_(options), bodies_(std::move(bodies)),
      prefix_(options.token.empty() ? "" : "/" + options.token), prefix_slash_(prefix_ + "/"),
      remote_(options.remote_token.empty() ? "" : "/" + options.remote_token), remote_slash_(remote_ + "/")
{
    const std::string with_port = ":" + std::to_string(port);
    auto add = [&](const std::string &given) {
        std::string name = ascii_lower(std::string(trimmed(given)));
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

bool Handler::names_this_server(std::string_view host) const
{
    const std::string_view given = trimmed(host);
    return std::any_of(hosts_.begin(), hosts_.end(),
                       [given](const std::string &own) { return equal_ignoring_case(given, own); });
}

Response Handler::answer(const Request &request, bool may_open, const Peer &peer) const
{
    const Target target = split_target(request.target());
    if (!target.valid) {
        Response refused = respond(&request, http::status::bad_request, "the target is no path of this server\n");
        refused.message.keep_alive(false);
        return refused;
    }
    // Only requests that name this server: a page elsewhere whose name was
    // made to point at this machine names itself.
    const Asked asked(request, peer);
    std::string_view authority;
    const size_t hosts = asked.hosts;
    if (target.absolute) {
        authority = target.authority;
    } else if (hosts > 1) {
        return respond(&request, http::status::bad_request, "a request names one Host\n");
    } else if (hosts == 1) {
        authority = asked.host;
    } else if (request.version() >= 11) {
        return respond(&request, http::status::bad_request, "a request names its Host\n");
    }
    // The address the client reached is this server's too (one of the
    // machine's own, with a server on all of them).
    const bool reached = !peer.reached.empty() && equal_ignoring_case(trimmed(authority), peer.reached);
    if ((target.absolute || hosts != 0) && !names_this_server(authority) && !reached)
        return respond(&request, http::status::misdirected_request,
                       "this server answers to its own address only (serve --allow-host adds names)\n");

    if (!from_this_server(asked, authority))
        return respond(&request, http::status::forbidden, "this server answers no other site's page\n");

    const std::string_view path = target.path;
    if (!prefix_.empty()) {
        if (!begins_with_secret(path, prefix_slash_))
            return respond(&request, http::status::not_found, "not found\n");
        Response response = route(request, asked, path.substr(prefix_.size()), target.query, may_open, prefix_);
        if (options_.token_use)
            response.token_use = options_.token_use->begin();
        return response;
    }
    if (!remote_.empty()) {
        // Other machines name the token; this one may.
        if (begins_with_secret(path, remote_slash_))
            return route(request, asked, path.substr(remote_.size()), target.query, may_open, remote_);
        if (!peer.loopback)
            return respond(&request, http::status::not_found, "not found\n");
    }
    return route(request, asked, path, target.query, may_open, "");
}

Response Handler::route(const Request &request, const Asked &asked, std::string_view path, std::string_view query,
                        bool may_open, const std::string &prefix) const
{
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;

    GapMode mode = options_.mode;
    if (const std::optional<std::string_view> asked = query_value(query, "mode")) {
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
        return downloads(request, asked, mode, prefix);
    }
    constexpr std::string_view streams = "/stream/";
    if (path.starts_with(streams)) {
        // Which download it is, and whether its files are still what a kept
        // stream read: the catalog's look at its two files, on the socket
        // thread too, so that a player's next range is answered there (a
        // hop to a reading thread halves what one connection is served).
        const std::optional<CatalogEntry> listed = catalog_.find(std::string(path.substr(streams.size())));
        // One with nothing received yet is served as a live stream, which
        // waits for its first bytes.
        if (!listed || (!listed->error.empty() && !(listed->nothing_yet && options_.wait.count() > 0)))
            return respond(&request, http::status::not_found, "no such download\n");
        if (!get)
            return respond(&request, http::status::method_not_allowed, "GET or HEAD\n");
        return stream(request, asked, *listed, mode, may_open);
    }
    return respond(&request, http::status::not_found, "not found\n");
}

bool Handler::from_this_server(const Asked &asked, std::string_view authority) const
{
    // What a browser says of the page that asked: the fetch metadata of
    // every browser of recent years, and an Origin on what a script sends.
    // A player, curl or a page's own requests say nothing of another site.
    // Same-site is another origin as well: a page on another port of this
    // machine.
    if (asked.site) {
        const std::string_view said = trimmed(*asked.site);
        if (!equal_ignoring_case(said, "same-origin") && !equal_ignoring_case(said, "none"))
            return false;
    }
    if (!asked.origin)
        return true;
    const std::string_view origin = trimmed(*asked.origin);
    constexpr std::string_view scheme = "http://";
    if (!equal_ignoring_case(origin.substr(0, scheme.size()), scheme))
        return false; // "null" (a sandboxed frame, a file), or another scheme
    const std::string_view host = origin.substr(scheme.size());
    return authority.empty() ? names_this_server(host) : equal_ignoring_case(host, trimmed(authority));
}

Response Handler::downloads(const Request &request, const Asked &asked, GapMode mode, const std::string &prefix) const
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
                                                  .mode = mode,
                                                  .local_paths = asked.loopback});
        downloads.push_back(std::move(item));
    }
    return respond(&request, http::status::ok, boost::json::serialize(downloads), "application/json");
}

Response Handler::stream(const Request &request, const Asked &asked, const CatalogEntry &listed, GapMode mode,
                         bool may_open) const
{
    // Told before the open: a stream opened after a change of its download
    // never goes out under the validators of the download before it.
    const Validators &validators = validators_of(listed, mode);
    std::optional<BodyKey> key = key_of(listed, mode);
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
    if (ranges && asked.range && !asked.range->empty()) {
        if (!asked.if_range || if_range_holds(*asked.if_range, validators.etag, validators.last_modified))
            range = parse_range(*asked.range, size);
    }
    if (range.kind == ByteRange::unsatisfiable) {
        Response refused =
            respond(&request, http::status::range_not_satisfiable, "the range lies outside the stream\n");
        refused.message.set(http::field::content_range, "bytes */" + std::to_string(size));
        return refused;
    }

    // The fields in the order they have always gone out in: the framing last.
    const Named &name = named(listed.name);
    Response response;
    Message &message = response.message;
    begin_message(message, &request, range.kind == ByteRange::part ? http::status::partial_content : http::status::ok,
                  type_of(listed, name.type));
    response.head_only = request.method() == http::verb::head;
    message.insert(http::field::accept_ranges, ranges ? "bytes" : "none");
    if (!validators.etag.empty())
        message.insert(http::field::etag, validators.etag);
    if (!validators.last_modified.empty())
        message.insert(http::field::last_modified, validators.last_modified);
    message.insert(http::field::content_disposition, name.disposition);
    int64_t first = 0, length = size;
    if (range.kind == ByteRange::part) {
        first = range.first;
        length = range.last - range.first + 1;
        char text[6 + 3 * 20 + 2] = "bytes ";
        char *end = decimal(text + 6, range.first);
        *end++ = '-';
        end = decimal(end, range.last);
        *end++ = '/';
        end = decimal(end, size);
        message.insert(http::field::content_range, std::string_view(text, static_cast<size_t>(end - text)));
    }
    if (ranges)
        add_length(message, length);
    else
        message.insert(http::field::transfer_encoding, "chunked");
    if (options_.verbose)
        response.note = (ranges ? std::to_string(length) + " bytes" : std::string("the stream")) + " from " +
                        std::to_string(first) + " (" + name_of(mode) + ")";
    response.length = ranges ? length : -1;
    const bool kept = key.has_value();
    response.key = std::move(key);
    if (response.head_only) {
        response.body = std::move(body); // not read, and kept for the next request
        return response;
    }
    if ((first > 0 || kept) && !body->seek(first)) {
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
