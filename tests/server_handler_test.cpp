// The server's handler without a socket: which Host values are answered,
// the token of a private server, what the list tells another machine of
// its files, the type, name and validators of a
// stream, If-Range, the range unit in any case, the one response builder
// and the header it puts on the wire,
// names that are no UTF-8, streams kept between requests; and the catalog
// under it: an id that stays the download's across its .bak copy, part
// files outside the folder named, a download finished and moved away while
// nothing read it.
#include "client_simulation.h"
#include "handler.h"
#include "mode_and_client.h"
#include "module_fixture.h"
#include "ranges.h"
#include "testkit.h"
#include "wire.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using karvel_server::Handler;
using karvel_server::Request;
using karvel_server::Response;
using karvel_server::ServerOptions;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The port given to each Handler built here. The Host that request() sends unless told otherwise
// names the same number; were the two to differ, requests that name no Host of their own would be
// answered as misdirected.
constexpr unsigned short port = 8080;

// A request as a client sends it, for HTTP/1.1 (version 11) unless told otherwise. A host of
// nullopt leaves the Host field out, while an empty string sets the field with nothing in it. The
// two are answered differently: 400 for none at version 11, 421 for an empty one.
Request request(const std::string &target, const std::optional<std::string> &host = "127.0.0.1:8080",
                http::verb method = http::verb::get, unsigned version = 11)
{
    Request made{method, target, version};
    if (host)
        made.set(http::field::host, *host);
    return made;
}

// The bytes a response sends: its text, or its stream read to the end.
std::string body_of(Response &response)
{
    if (!response.body)
        return response.text;
    std::string bytes;
    uint8_t buffer[4096];
    // A negative length means the size is not known beforehand, so the stream is read until it
    // gives nothing more. With a known length, reading stops as soon as enough has come.
    while (response.length < 0 || static_cast<int64_t>(bytes.size()) < response.length) {
        const int32_t got = response.body->read(buffer, sizeof buffer);
        // A failed read ends the loop just as the end of the stream does. The bytes are then too
        // few, which the callers see by comparing sizes or contents.
        if (got <= 0)
            break;
        bytes.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(got));
    }
    // The last read may bring more than the response is to send, since it asks for a whole buffer.
    // For bytes=10-19 the length is 10, yet the first read may give 4096 bytes; the rest is cut
    // off here.
    return response.length < 0 ? bytes : bytes.substr(0, static_cast<size_t>(response.length));
}

// Writes downloads into the fixture's folder and answers requests about them. Its answer() keeps
// nothing from one call to the next, so a test about what is kept between requests builds its own
// Catalog and Handler and asks those.
class ServerHandler : public ModuleFixture {
  protected:
    // An aMule download BASE.part(.met) in dir: the pattern's bytes, with gaps.
    void amule(const std::string &base, const std::string &name, uint64_t size, const Ranges &gaps)
    {
        Bytes part = pattern(0, static_cast<int64_t>(size));
        // A gap runs from its start up to, but without, its end: {100, 200} zeroes bytes 100 to
        // 199. The ends are not checked here, so a gap must lie within size.
        for (const auto &[start, end] : gaps)
            std::fill(part.begin() + static_cast<int64_t>(start), part.begin() + static_cast<int64_t>(end), 0);
        dir.write(base + ".part", part);
        dir.write(base + ".part.met", partmet::amule_part_met({name, size, gaps, 0}));
    }

    // Catalog and Handler are made anew for one request and are gone when the Response is
    // returned. Callers read its stream only afterwards, with body_of(), so a stream must not
    // depend on either of them.
    Response answer(const Request &asked, ServerOptions options = {})
    {
        dl::Catalog catalog({dir.path()});
        const Handler handler(catalog, options, karvel_server::module_bodies(module), port);
        return handler.answer(asked);
    }
};

TEST_F(ServerHandler, OnlyRequestsThatNameThisServerAreAnswered)
{
    amule("001", "film.mkv", 1000, {});
    ServerOptions options;
    // Three ways to write an allowed host. "Media.Lan" has no port, so it goes with the server's
    // own, and case does not matter: media.lan:8080 is answered. "box:9000" holds for that port
    // alone, so box:8080 is refused. "fe80::1" stands without brackets, and its colons are not
    // taken for a port.
    options.allow_hosts = {"Media.Lan", "box:9000", "fe80::1"};
    const struct {
        const char *target;
        const char *host; // null: no Host field
        unsigned version;
        http::status status;
    } cases[] = {
        {"/api/downloads", "127.0.0.1:8080", 11, http::status::ok},
        {"/api/downloads", "localhost:8080", 11, http::status::ok},
        {"/api/downloads", "LocalHost:8080", 11, http::status::ok},
        {"/api/downloads", "[::1]:8080", 11, http::status::ok},
        {"/api/downloads", " 127.0.0.1:8080 ", 11, http::status::ok},
        {"/api/downloads", "media.lan:8080", 11, http::status::ok},
        {"/api/downloads", "box:9000", 11, http::status::ok},
        {"/api/downloads", "[fe80::1]:8080", 11, http::status::ok},
        {"/api/downloads", "attacker.example", 11, http::status::misdirected_request},
        {"/api/downloads", "attacker.example:8080", 11, http::status::misdirected_request},
        {"/stream/001", "attacker.example:8080", 11, http::status::misdirected_request},
        {"/nothing", "attacker.example:8080", 11, http::status::misdirected_request},
        {"/api/downloads", "127.0.0.1", 11, http::status::misdirected_request}, // port 80
        {"/api/downloads", "127.0.0.1:8081", 11, http::status::misdirected_request},
        {"/api/downloads", "localhost.:8080", 11, http::status::misdirected_request},
        {"/api/downloads", "box:8080", 11, http::status::misdirected_request},
        {"/api/downloads", "127.0.0.2:8080", 11, http::status::misdirected_request},
        {"/api/downloads", "", 11, http::status::misdirected_request},
        {"/api/downloads", nullptr, 11, http::status::bad_request}, // HTTP/1.1 names its Host
        {"/api/downloads", nullptr, 10, http::status::ok},          // no browser sends that
        // The absolute form: its authority stands for the Host.
        {"http://127.0.0.1:8080/api/downloads", "attacker.example", 11, http::status::ok},
        {"HTTP://localhost:8080/api/downloads?mode=zero", nullptr, 11, http::status::ok},
        {"http://localhost:8080", "127.0.0.1:8080", 11, http::status::ok}, // the page
        {"http://attacker.example:8080/api/downloads", "127.0.0.1:8080", 11, http::status::misdirected_request},
        {"http://user@127.0.0.1:8080/api/downloads", "127.0.0.1:8080", 11, http::status::bad_request},
        {"ftp://127.0.0.1:8080/api/downloads", "127.0.0.1:8080", 11, http::status::bad_request},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " Host: " + (c.host ? c.host : "(none)"));
        // A std::string must not be made from a null pointer, so a row without a Host becomes
        // nullopt here, and request() then leaves the field out.
        const std::optional<std::string> host = c.host ? std::optional<std::string>(c.host) : std::nullopt;
        Response response = answer(request(c.target, host, http::verb::get, c.version), options);
        EXPECT_EQ(response.message.result(), c.status);
        if (c.status == http::status::misdirected_request) {
            EXPECT_THAT(body_of(response), ::testing::EndsWith("\n"));
            // Together with the newline at the end, a count of one means the refusal is a single
            // line of text.
            EXPECT_EQ(std::count(response.text.begin(), response.text.end(), '\n'), 1);
            // Without this field a browser does not let a page of another origin read the answer.
            EXPECT_EQ(response.message.count(http::field::access_control_allow_origin), 0u);
        }
    }
    // Two Host fields are one too many.
    Request twice = request("/api/downloads");
    // insert() adds a second field beside the first, where set() would replace it and leave one
    // Host again. Two are a malformed request, 400, although the first of them names this server.
    twice.insert(http::field::host, "attacker.example");
    EXPECT_EQ(answer(twice, options).message.result(), http::status::bad_request);
}

TEST_F(ServerHandler, RequestsFromAnotherOriginsPageAreRefused)
{
    amule("001", "film.mkv", 1000, {});
    const struct {
        const char *target;
        const char *site;   // Sec-Fetch-Site; null: none sent (a player, curl)
        const char *origin; // Origin; null: none sent
        http::status status;
    } cases[] = {
        {"/stream/001", nullptr, nullptr, http::status::ok},
        {"/stream/001", "same-origin", nullptr, http::status::ok}, // the page's own <video>
        {"/stream/001", "none", nullptr, http::status::ok},        // typed in, a bookmark
        {"/api/downloads", "same-origin", "http://127.0.0.1:8080", http::status::ok},
        {"/api/downloads", nullptr, "HTTP://127.0.0.1:8080", http::status::ok},
        {"/", "Same-Origin", nullptr, http::status::ok},
        {"/stream/001", "cross-site", nullptr, http::status::forbidden},
        {"/stream/002", "cross-site", nullptr, http::status::forbidden}, // no download: the same answer
        {"/nothing", "cross-site", nullptr, http::status::forbidden},
        {"/", "cross-site", nullptr, http::status::forbidden},
        // Another port of this machine is the same site, and another origin.
        {"/stream/001", "same-site", nullptr, http::status::forbidden},
        {"/api/downloads", "same-origin", "http://127.0.0.1:9000", http::status::forbidden},
        {"/api/downloads", nullptr, "http://localhost:8080", http::status::forbidden}, // not the Host named
        {"/api/downloads", nullptr, "http://attacker.example", http::status::forbidden},
        {"/api/downloads", nullptr, "https://127.0.0.1:8080", http::status::forbidden},
        {"/api/downloads", nullptr, "null", http::status::forbidden}, // a sandboxed frame, a file
        {"/stream/001", "cross-site", "http://127.0.0.1:8080", http::status::forbidden},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " Sec-Fetch-Site: " + (c.site ? c.site : "(none)") +
                     " Origin: " + (c.origin ? c.origin : "(none)"));
        Request asked = request(c.target);
        // A field the row does not have is left out altogether, as a player or an older browser
        // would leave it, and is not sent empty.
        if (c.site)
            asked.set("Sec-Fetch-Site", c.site);
        if (c.origin)
            asked.set(http::field::origin, c.origin);
        Response response = answer(asked);
        EXPECT_EQ(response.message.result(), c.status);
        // These two fields are expected on each answer, the refusals included, so they cannot be
        // left to the code that answers a good request.
        EXPECT_EQ(response.message["Cross-Origin-Resource-Policy"], "same-origin");
        EXPECT_EQ(response.message["X-Content-Type-Options"], "nosniff");
        if (c.status == http::status::forbidden) {
            // The text is the same for a stream that exists, one that does not and an unknown
            // path, so the refusal tells the asking page nothing about which downloads there are.
            EXPECT_EQ(body_of(response), "this server answers no other site's page\n");
            EXPECT_EQ(response.message.count(http::field::access_control_allow_origin), 0u);
        }
    }
    // The page is framed by no other page; a stream need not say so.
    Response page = answer(request("/"));
    EXPECT_EQ(page.message["Content-Security-Policy"], "frame-ancestors 'none'");
    EXPECT_EQ(page.message["X-Frame-Options"], "DENY");
    EXPECT_EQ(page.message[http::field::content_type], "text/html; charset=utf-8");
    // An HTTP/1.0 request without a Host: the Origin names one of the server's own.
    Request old = request("/api/downloads", std::nullopt, http::verb::get, 10);
    old.set(http::field::origin, "http://localhost:8080");
    EXPECT_EQ(answer(old).message.result(), http::status::ok);
    // set() replaces the Origin, so the request again carries one. With no Host to compare it
    // with, the port still decides: 8080 is the server's own and 9000 is not.
    old.set(http::field::origin, "http://localhost:9000");
    EXPECT_EQ(answer(old).message.result(), http::status::forbidden);
}

// The token must be the whole first part of the path. With its last character changed, one more or
// one fewer the answer is 404, and so it is for the token without the slash after it.
TEST_F(ServerHandler, APrivateServersPathsBeginWithItsToken)
{
    amule("001", "film.mkv", 1000, {});
    ServerOptions options;
    options.token = "0123456789abcdef";
    const struct {
        const char *target;
        http::status status;
    } cases[] = {
        {"/0123456789abcdef/stream/001", http::status::ok},
        {"/0123456789abcdef/api/downloads", http::status::ok},
        {"/0123456789abcdef/", http::status::ok},
        {"/stream/001", http::status::not_found},
        {"/api/downloads", http::status::not_found},
        {"/", http::status::not_found},
        {"/0123456789abcdef", http::status::not_found},
        {"/0123456789abcdeX/stream/001", http::status::not_found},
        {"/0123456789abcdef0/stream/001", http::status::not_found},
        {"/0123456789abcde/stream/001", http::status::not_found},
    };
    for (const auto &c : cases)
        EXPECT_EQ(answer(request(c.target), options).message.result(), c.status) << c.target;
    Response list = answer(request("/0123456789abcdef/api/downloads"), options);
    const boost::json::value downloads = boost::json::parse(body_of(list));
    // The address in the list carries the token, so a player can open it as it stands. Without the
    // prefix it would lead to a 404.
    EXPECT_EQ(downloads.at(0).at("url").as_string(), "/0123456789abcdef/stream/001");
}

// Unlike options.token, which is asked of everyone, remote_token is asked of a peer that is not on
// the loopback. The test builds its own Handler because the peer is an argument of answer() that
// the fixture's helper does not pass.
TEST_F(ServerHandler, OtherMachinesNeedTheTokenAndTheAddressTheyReachedIsThisServers)
{
    amule("001", "film.mkv", 1000, {});
    // (As a server on an address of the network has it; no test listens off this machine.)
    ServerOptions options;
    options.remote_token = "0123456789abcdef";
    dl::Catalog catalog({dir.path()});
    const Handler handler(catalog, options, karvel_server::module_bodies(module), port);
    const karvel_server::Peer here{.loopback = true, .reached = "127.0.0.1:8080"};
    const karvel_server::Peer there{.loopback = false, .reached = "192.0.2.2:8080"};
    const struct {
        const char *target;
        const char *host;
        // A reference to one of the two peers above, which therefore have to outlive the table.
        const karvel_server::Peer &peer;
        http::status status;
    } cases[] = {
        {"/0123456789abcdef/stream/001", "192.0.2.2:8080", there, http::status::ok},
        {"/0123456789abcdef/", "192.0.2.2:8080", there, http::status::ok},
        {"/stream/001", "192.0.2.2:8080", there, http::status::not_found},
        {"/api/downloads", "192.0.2.2:8080", there, http::status::not_found},
        {"/0123456789abcdeX/stream/001", "192.0.2.2:8080", there, http::status::not_found},
        // An address of this machine that it did not reach: another server's, or a rebinding page's.
        {"/0123456789abcdef/stream/001", "192.0.2.9:8080", there, http::status::misdirected_request},
        // This machine reads with or without it.
        {"/stream/001", "127.0.0.1:8080", here, http::status::ok},
        {"/0123456789abcdef/stream/001", "127.0.0.1:8080", here, http::status::ok},
    };
    for (const auto &c : cases)
        EXPECT_EQ(handler.answer(request(c.target, std::string(c.host)), true, c.peer).message.result(), c.status)
            << c.target << " " << c.host;
    // The list given with the token names its streams with it.
    Response list = handler.answer(request("/0123456789abcdef/api/downloads", std::string("192.0.2.2:8080")), true, there);
    EXPECT_EQ(boost::json::parse(body_of(list)).at(0).at("url").as_string(), "/0123456789abcdef/stream/001");
    // Asked from this machine without the token, the same Handler names the stream without it, so
    // the prefix cannot be fixed once for the whole server.
    Response mine = handler.answer(request("/api/downloads"), true, here);
    EXPECT_EQ(boost::json::parse(body_of(mine)).at(0).at("url").as_string(), "/stream/001");
}

// This machine is told where the part.met lies: its absolute path in "path", and in "part_met" the
// path as it follows from the folder given to the catalog. Another machine gets the bare file
// name, 001.part.met, in both fields.
TEST_F(ServerHandler, TheListTellsOtherMachinesTheFilesNamesAndNoPathOfThisOne)
{
    amule("001", "film.mkv", 1000, {});
    ServerOptions options;
    options.remote_token = "0123456789abcdef";
    dl::Catalog catalog({dir.path()});
    const Handler handler(catalog, options, karvel_server::module_bodies(module), port);
    // Joined by fs::path, so that the separator is the one the platform uses and the comparison
    // below holds there too.
    const std::string met = (fs::path(dir.path()) / "001.part.met").string();
    const struct {
        karvel_server::Peer peer;
        const char *target;
        const char *host;
        std::string path, part_met;
    } cases[] = {
        {{.loopback = true, .reached = "127.0.0.1:8080"}, "/api/downloads", "127.0.0.1:8080",
         fs::absolute(met).string(), met},
        {{.loopback = false, .reached = "192.0.2.2:8080"}, "/0123456789abcdef/api/downloads", "192.0.2.2:8080",
         "001.part.met", "001.part.met"},
    };
    for (const auto &c : cases) {
        Response list = handler.answer(request(c.target, std::string(c.host)), true, c.peer);
        ASSERT_EQ(list.message.result(), http::status::ok) << c.target;
        // Held by value: the parsed list is a temporary that is gone at the end of this statement,
        // and a reference into it would dangle.
        const boost::json::object item = boost::json::parse(body_of(list)).at(0).as_object();
        EXPECT_EQ(item.at("path").as_string(), c.path) << c.peer.loopback;
        EXPECT_EQ(item.at("part_met").as_string(), c.part_met) << c.peer.loopback;
        if (!c.peer.loopback) {
            // The whole item is searched for the folder, not just the two fields compared above,
            // so the check reaches the item's other fields as well.
            EXPECT_EQ(boost::json::serialize(item).find(dir.path()), std::string::npos) << boost::json::serialize(item);
        }
    }
}

// A response to a request that presented the token holds a use of it through its token_use, and
// the use ends when that response is destroyed. The lifetimes of the Response objects below are
// therefore what is tested. The test keeps the same TokenUse through options and asks it directly.
TEST_F(ServerHandler, OnlyRequestsThatPresentTheTokenAreUsesOfIt)
{
    amule("001", "film.mkv", 1000, {});
    ServerOptions options;
    options.token = "0123456789abcdef";
    options.token_use = std::make_shared<karvel_server::TokenUse>();
    dl::Catalog catalog({dir.path()});
    const Handler handler(catalog, options, karvel_server::module_bodies(module), port);
    // Taken before any request, as the moment from which quiet time is counted when no use has
    // ended later.
    const auto start = karvel_server::TokenUse::Clock::now();
    // An hour, far longer than the test runs, so a use that ended during the test still lies
    // within it.
    const std::chrono::hours long_ago(1);
    for (const char *without : {"/stream/001", "/", "/0123456789abcdeX/stream/001", "/0123456789abcdef"}) {
        const Response response = handler.answer(request(without));
        // A wrong token does not count as a use, and neither does the right one without the slash
        // after it. Otherwise requests that do not know the token could keep it looking used.
        EXPECT_EQ(response.token_use, nullptr) << without;
    }
    EXPECT_FALSE(options.token_use->ever());
    // With a quiet time of zero, a use that has ended is already too old, so just one still under
    // way could make this true.
    EXPECT_FALSE(options.token_use->used_within(std::chrono::seconds(0), start)); // none under way
    {
        // Whatever it is answered: the stream, or a page not found.
        const Response streaming = handler.answer(request("/0123456789abcdef/stream/001"));
        // Held in a variable until the end of the block, like the stream before it. A temporary
        // would end its use at once, and nothing would be under way at the check below.
        const Response missing = handler.answer(request("/0123456789abcdef/nothing"));
        EXPECT_EQ(missing.message.result(), http::status::not_found);
        EXPECT_TRUE(options.token_use->ever());
        // Under way for as long as a response is, however long ago it began.
        EXPECT_TRUE(options.token_use->used_within(std::chrono::seconds(0), start));
    }
    // Both responses ended with the block. With zero seconds allowed that is too long ago, while
    // the hour in the next check still covers it.
    EXPECT_FALSE(options.token_use->used_within(std::chrono::seconds(0), start));
    EXPECT_TRUE(options.token_use->used_within(long_ago, start));
    // The quiet time counted from since when no use ended after it.
    const karvel_server::TokenUse unused;
    EXPECT_TRUE(unused.used_within(long_ago, karvel_server::TokenUse::Clock::now()));
    // Two hours have passed since the moment given and one is allowed, so a token that was not
    // used at all runs out too.
    EXPECT_FALSE(unused.used_within(long_ago, karvel_server::TokenUse::Clock::now() - long_ago * 2));
}

// Type and name come from the name inside the part.met, and the extension is read in any case:
// Clip.AVI gives video/x-msvideo. A name without an extension gets application/octet-stream.
TEST_F(ServerHandler, AStreamCarriesTheTypeAndNameOfTheDownloadsOwnName)
{
    // The part files are numbered; the part.met names the download.
    const struct {
        const char *name;
        const char *type;
        // The name is given twice. The plain filename has an underscore for each byte outside
        // ASCII and for each quote, so the two bytes of \xC3\xBC become "__". The filename* form
        // keeps the bytes, percent-encoded: %C3%BC. A lone \xE9, which is no UTF-8, becomes "_"
        // and %E9.
        const char *disposition;
    } cases[] = {
        {"Clip.AVI", "video/x-msvideo", "inline; filename=\"Clip.AVI\"; filename*=UTF-8''Clip.AVI"},
        {"Ein Film \xC3\xBC.mkv", "video/x-matroska",
         "inline; filename=\"Ein Film __.mkv\"; filename*=UTF-8''Ein%20Film%20%C3%BC.mkv"},
        {"Fr\xE9re \"1\".rmvb", "application/vnd.rn-realmedia-vbr",
         "inline; filename=\"Fr_re _1_.rmvb\"; filename*=UTF-8''Fr%E9re%20%221%22.rmvb"},
        {"notes", "application/octet-stream", "inline; filename=\"notes\"; filename*=UTF-8''notes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the same 001 again under the row's name. answer() makes a new Catalog each time,
        // so the row before leaves nothing behind but the files replaced here.
        amule("001", c.name, 3000, {{100, 200}});
        Response response = answer(request("/stream/001?mode=zero"));
        EXPECT_EQ(response.message.result(), http::status::ok);
        EXPECT_EQ(response.message[http::field::content_type], c.type);
        EXPECT_EQ(response.message[http::field::content_disposition], c.disposition);
        // In mode zero the gap of 100 bytes is sent as well, so the size stays that of the whole
        // file.
        EXPECT_EQ(body_of(response).size(), 3000u);
    }
    // The module's own layout names no download: its part file's name tells.
    fs::remove(dir.file("001.part.met"));
    // The id is the part file's name without .part, clip.webm, and the extension left in it gives
    // the type.
    make_download(dir, "clip.webm.part", 2000, {});
    Response response = answer(request("/stream/clip.webm"));
    EXPECT_EQ(response.message.result(), http::status::ok);
    EXPECT_EQ(response.message[http::field::content_type], "video/webm");
}

// A right-to-left override turns the text after it around on the screen. Fields that programs read
// must give the name exactly, so it stays there; in a sentence meant for a person it is written
// out as an escape, so that the real ending shows.
TEST_F(ServerHandler, ANamesFormatCharactersAreKeptInItsFieldsAndShownInTheTextsAPersonReads)
{
    const std::string name = "\u202Evkm.exe"; // reads as "exe.mkv"
    amule("001", name, 2000, {});
    // Read from its .bak copy: a warning that names it.
    amule("002", name, 2000, {{100, 200}});
    fs::copy_file(dir.file("002.part.met"), dir.file("002.part.met.bak"));
    // Cut to 30 bytes, the part.met can no longer be read in full, and the copy made just before
    // is read in its place.
    fs::resize_file(dir.file("002.part.met"), 30);
    Response list = answer(request("/api/downloads"));
    const boost::json::value downloads = boost::json::parse(body_of(list));
    // Two entries, not three: the .bak file is no download of its own.
    ASSERT_EQ(downloads.as_array().size(), 2u);
    for (const boost::json::value &download : downloads.as_array())
        EXPECT_EQ(download.at("name").as_string(), name);
    const std::string warning(downloads.at(1).at("warning").as_string());
    EXPECT_THAT(warning, ::testing::StartsWith("\\u202evkm.exe is shown from the client's backup copy"));
    // The escape was found above; this makes sure that the character itself does not stand in the
    // warning as well.
    EXPECT_EQ(warning.find("\u202E"), std::string::npos);

    Response stream = answer(request("/stream/001"));
    // U+202E is three bytes in UTF-8, so the plain form has three underscores and the encoded one
    // %E2%80%AE.
    EXPECT_EQ(stream.message[http::field::content_disposition],
              "inline; filename=\"___vkm.exe\"; filename*=UTF-8''%E2%80%AEvkm.exe");
}

TEST_F(ServerHandler, NamesThatAreNoUtf8AreListedWithReplacementCharacters)
{
    amule("001", "Fr\xE9re.avi", 2000, {});
    amule("002", "caf\xC3\xA9 \xF0\x9F\x8E\xAC.mkv", 2000, {});
    Response list = answer(request("/api/downloads"));
    const std::string text = body_of(list);
    // valid_utf8() gives valid text back unchanged, as the rows below show, so a list equal to its
    // own result is valid throughout. The JSON parser would refuse it otherwise.
    EXPECT_EQ(karvel_server::valid_utf8(text), text);
    const boost::json::value downloads = boost::json::parse(text);
    EXPECT_EQ(downloads.at(0).at("name").as_string(), "Fr\xEF\xBF\xBDre.avi");
    EXPECT_EQ(downloads.at(1).at("name").as_string(), "caf\xC3\xA9 \xF0\x9F\x8E\xAC.mkv");

    const struct {
        // A start that could still have become a character is replaced as one: \xE2\x82 gives a
        // single U+FFFD. A byte that cannot follow the one before it starts anew: \x80 may not
        // follow \xE0, so \xE0\x80\xAF gives three. The row with a zero byte names its length,
        // because a string made from the literal alone would end at that byte.
        std::string given;
        std::string valid;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
        {"a\xE9z", "a\xEF\xBF\xBDz"},                         // Latin-1
        {"\xC3", "\xEF\xBF\xBD"},                             // cut short
        {"\xE2\x82", "\xEF\xBF\xBD"},                         // cut short: one for the whole start
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF itself
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(karvel_server::valid_utf8(c.given), c.valid) << dl::printable(c.given);
}

// A range is kept when If-Range holds the exact ETag or the exact Last-Modified. A weak tag,
// another tag, another date or an empty field gives the whole stream with 200, so that a client
// does not join bytes of two different states.
TEST_F(ServerHandler, IfRangeKeepsTheRangeOnlyForTheStreamAsItIs)
{
    amule("001", "film.mkv", 5000, {{1000, 2000}});
    Response first = answer(request("/stream/001?mode=zero"));
    const std::string etag(first.message[http::field::etag]);
    const std::string date(first.message[http::field::last_modified]);
    ASSERT_THAT(etag, ::testing::StartsWith("\""));
    ASSERT_THAT(etag, ::testing::EndsWith("-zero\""));
    // Past the opening quote come hexadecimal digits and dashes up to the mode. The first other
    // character must be the z of zero, five from the end with the closing quote: in "1a-zero",
    // nine characters long, it stands at index 4.
    EXPECT_EQ(etag.find_first_not_of("0123456789abcdef-", 1), etag.size() - 5) << etag;
    ASSERT_THAT(date, ::testing::EndsWith(" GMT"));
    const struct {
        std::optional<std::string> condition;
        http::status status;
    } cases[] = {
        {std::nullopt, http::status::partial_content},
        {etag, http::status::partial_content},
        {date, http::status::partial_content},
        {"W/" + etag, http::status::ok},
        {"\"another\"", http::status::ok},
        {"Thu, 01 Jan 1970 00:00:00 GMT", http::status::ok},
        {"", http::status::ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition.value_or("(none)"));
        Request asked = request("/stream/001?mode=zero");
        asked.set(http::field::range, "bytes=10-19");
        if (c.condition)
            asked.set(http::field::if_range, *c.condition);
        Response response = answer(asked);
        EXPECT_EQ(response.message.result(), c.status);
        // Both ends of bytes=10-19 belong to the range, which makes 10 bytes; the whole stream has
        // 5000, its gap included.
        EXPECT_EQ(body_of(response).size(), c.status == http::status::ok ? 5000u : 10u);
    }
    // The same stream in another mode, and after the client wrote its
    // part.met anew, is another.
    EXPECT_NE(answer(request("/stream/001?mode=remove")).message[http::field::etag], etag);
    amule("001", "film.mkv", 5000, {{1500, 2000}});
    // The file may be written again within the same tick of the clock, and Last-Modified counts
    // whole seconds. Five seconds more make sure that the new state has a time of its own.
    fs::last_write_time(dir.file("001.part.met"), fs::last_write_time(dir.file("001.part.met")) + std::chrono::seconds(5));
    // The tag is the one the first answer gave, from before the part.met was written anew. The
    // range is dropped and the stream comes whole.
    Request stale = request("/stream/001?mode=zero");
    stale.set(http::field::range, "bytes=10-19");
    stale.set(http::field::if_range, etag);
    Response changed = answer(stale);
    EXPECT_NE(changed.message[http::field::etag], etag);
    EXPECT_EQ(changed.message.result(), http::status::ok);
}

TEST_F(ServerHandler, AStreamsFieldsFollowItsFilesAsTheyAreNow)
{
    // What a stream says of its download, answered on this thread after
    // each change, against the same request answered on a thread that has
    // answered nothing before.
    amule("001", "film.mkv", 5000, {{1000, 2000}});
    // Moves a file's time by the given amount from what it is now; a negative amount makes it
    // older.
    const auto back = [&](const std::string &file, std::chrono::seconds by) {
        fs::last_write_time(dir.file(file), fs::last_write_time(dir.file(file)) + by);
    };
    // An hour back, so that the files do not look just written and the 20 and 40 seconds added
    // below still leave them in the past. As 40 is more than 20, the later of the two times moves
    // in both of those rows.
    back("001.part.met", -std::chrono::hours(1));
    back("001.part", -std::chrono::hours(1));
    // One Catalog and one Handler serve all the rows, so whatever they or this thread keep from an
    // earlier answer has its chance to come back stale.
    dl::Catalog catalog({dir.path()});
    const Handler handler(catalog, {}, karvel_server::module_bodies(module), port);
    struct Said {
        std::string etag, date, type, disposition;
        bool operator==(const Said &) const = default;
    };
    const auto ask = [&](const std::string &mode) {
        Response response = handler.answer(request("/stream/001?mode=" + mode));
        EXPECT_EQ(response.message.result(), http::status::ok);
        // Copied into strings, because the fields belong to the response, which ends with this
        // call.
        const Said said{std::string(response.message[http::field::etag]),
                        std::string(response.message[http::field::last_modified]),
                        std::string(response.message[http::field::content_type]),
                        std::string(response.message[http::field::content_disposition])};
        return said; // its stream closed: a part file held open cannot be replaced on Windows
    };
    const auto ask_afresh = [&](const std::string &mode) {
        Said said;
        // Joined before said is returned, since the thread writes to it by reference. A new thread
        // has no thread-local state from earlier requests, so its answer shows what the files say
        // now.
        std::thread([&] { said = ask(mode); }).join();
        return said;
    };
    Said before = ask("zero");
    ASSERT_THAT(before.etag, ::testing::EndsWith("-zero\""));
    // The rows build on each other: each starts from the files as the row before left them and is
    // compared with that row's answer. The last one writes a size of 5100 because an earlier row
    // added 100 bytes, and asks in mode auto because the row before it did. A row put in between
    // may change what the next one expects.
    const struct {
        const char *change;
        std::function<void()> make;
        const char *mode;
        bool etag, date, name; // which change
    } cases[] = {
        {"nothing", [] {}, "zero", false, false, false},
        {"the part.met written again", [&] { back("001.part.met", std::chrono::seconds(20)); }, "zero", true, true, false},
        {"the part file written in place", [&] { back("001.part", std::chrono::seconds(40)); }, "zero", false, true, false},
        {"the part file grown, its time put back",
         [&] {
             // The time is put back after the write, so the size is the one thing that tells the
             // new state from the old. The ETag has to follow it while the date stays.
             const fs::file_time_type written = fs::last_write_time(dir.file("001.part"));
             append_file(dir.file("001.part"), pattern(5000, 5100));
             fs::last_write_time(dir.file("001.part"), written);
         },
         "zero", true, false, false},
        {"the part file put in place anew",
         [&] {
             // The copy gets the same bytes, size and time as the file it replaces, so what
             // differs is which file it is. The ETag must notice even that.
             fs::copy_file(dir.file("001.part"), dir.file("001.part.new"));
             fs::last_write_time(dir.file("001.part.new"), fs::last_write_time(dir.file("001.part")));
             fs::rename(dir.file("001.part.new"), dir.file("001.part"));
         },
         "zero", true, false, false},
        {"another mode", [] {}, "auto", true, false, false},
        {"the download renamed",
         [&] {
             // With the old time put back, the name is what the row is about: type and disposition
             // follow it, and ETag and date stay as they were.
             const fs::file_time_type written = fs::last_write_time(dir.file("001.part.met"));
             dir.write("001.part.met", partmet::amule_part_met({"Clip \"1\".AVI", 5100, {{1000, 2000}}, 0}));
             fs::last_write_time(dir.file("001.part.met"), written);
         },
         "auto", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        const Said now = ask(c.mode);
        EXPECT_EQ(now, ask_afresh(c.mode));
        // Compared with the row's flag, not just checked for a difference, so a field that changes
        // without cause fails as surely as one that stays when it should change.
        EXPECT_EQ(now.etag != before.etag, c.etag) << now.etag;
        EXPECT_EQ(now.date != before.date, c.date) << now.date;
        EXPECT_EQ(now.type != before.type, c.name) << now.type;
        EXPECT_EQ(now.disposition != before.disposition, c.name) << now.disposition;
        before = now;
    }
    // The last row's answer, still held in before: the new name gives both the type and the
    // disposition.
    EXPECT_EQ(before.type, "video/x-msvideo");
    EXPECT_EQ(before.disposition, "inline; filename=\"Clip _1_.AVI\"; filename*=UTF-8''Clip%20%221%22.AVI");
}

// For a stream of 100 bytes: -5 means the last five, 95 to 99, and 10- runs to the end, 99. A
// start past the end, 200-, is unsatisfiable. An unknown unit or a missing equals sign makes the
// field count for nothing, and the whole stream is sent.
TEST(ServerRanges, TheUnitIsReadInAnyCase)
{
    const struct {
        const char *header;
        karvel_server::ByteRange::Kind kind;
        int64_t first, last;
    } cases[] = {
        {"bytes=0-9", karvel_server::ByteRange::part, 0, 9},
        {"Bytes=0-9", karvel_server::ByteRange::part, 0, 9},
        {"BYTES=-5", karvel_server::ByteRange::part, 95, 99},
        {" bYtes=10- ", karvel_server::ByteRange::part, 10, 99},
        {"BYTES=200-", karvel_server::ByteRange::unsatisfiable, 0, -1},
        {"bits=0-9", karvel_server::ByteRange::whole, 0, -1},
        {"bytes 0-9", karvel_server::ByteRange::whole, 0, -1},
    };
    for (const auto &c : cases) {
        const karvel_server::ByteRange range = karvel_server::parse_range(c.header, 100);
        EXPECT_EQ(range.kind, c.kind) << c.header;
        // Just a part has ends worth comparing; the 0 and -1 in the other rows claim nothing.
        if (c.kind == karvel_server::ByteRange::part) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
}

// The rows hold the epoch itself, a day below ten that needs its zero (06 Nov), the leap day of
// 2000, a century year that has one, and the last second of a year.
TEST(ServerRanges, DatesAreWrittenAsTheHeadersWriteThem)
{
    const struct {
        int64_t seconds;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(karvel_server::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds))),
                  c.text);
}

// respond() takes the version and keep-alive from the request it is given, and a null pointer
// stands for a request that could not be read. HTTP/1.0 closes after the answer by default, as its
// keep_alive() shows.
TEST(ServerResponses, OneBuilderMakesEveryAnswer)
{
    const Request head{http::verb::head, "/", 11};
    Response to_head = karvel_server::respond(&head, http::status::ok, "hello\n");
    // The text is measured for Content-Length, 6 for "hello" and its newline, but the flag tells
    // the sender to leave the body out.
    EXPECT_TRUE(to_head.head_only);
    EXPECT_EQ(to_head.message[http::field::content_length], "6"); // as a GET would have it
    EXPECT_TRUE(to_head.message.keep_alive());
    EXPECT_EQ(to_head.message[http::field::server], "karvel");
    EXPECT_EQ(to_head.message[http::field::cache_control], "no-store");

    Request old{http::verb::get, "/", 10};
    Response to_old = karvel_server::respond(&old, http::status::method_not_allowed, "GET or HEAD\n");
    EXPECT_FALSE(to_old.head_only);
    EXPECT_EQ(to_old.message.version(), 10u);
    EXPECT_FALSE(to_old.message.keep_alive());
    // A 405 has to name the methods that are allowed, and the builder adds them itself, so a
    // caller cannot forget them.
    EXPECT_EQ(to_old.message[http::field::allow], "GET, HEAD");

    // Without a request that could be read: HTTP/1.1, and the end.
    Response refused = karvel_server::respond(nullptr, http::status::service_unavailable, "too many\n");
    EXPECT_EQ(refused.message.version(), 11u);
    EXPECT_FALSE(refused.message.keep_alive());
    EXPECT_EQ(refused.message[http::field::content_type], "text/plain; charset=utf-8");
}

// The header as Beast's own serializer writes it.
std::string serialized(const http::response_header<> &header)
{
    // A copy of the header in a message without a body, so the serializer has nothing but the
    // header to write and the response itself is left alone.
    http::response<http::empty_body> message(header);
    http::serializer<false, http::empty_body> serializer{message};
    // Makes the serializer give the header apart from the body, so that the loop can stop once the
    // header is done.
    serializer.split(true);
    std::string out;
    boost::beast::error_code error;
    while (!serializer.is_header_done() && !error) {
        serializer.next(error, [&](boost::beast::error_code &, const auto &buffers) {
            for (const auto buffer : boost::beast::buffers_range_ref(buffers))
                out.append(static_cast<const char *>(buffer.data()), buffer.size());
            // Tells the serializer that these bytes are written. Without it, next() would offer
            // the same ones again and the loop would not end.
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return out;
}

// The expected text is not written out by hand but taken from Beast, for headers that differ in
// kind: one with a range, one chunked, an HTTP/1.0 one with its own reason, one made without a
// request and one with an unknown status.
TEST(ServerResponses, TheHeaderOnTheWireIsTheOneBeastsSerializerWrites)
{
    const Request get{http::verb::get, "/stream/001", 11};
    const Request old{http::verb::get, "/stream/001", 10};
    Response ranged = karvel_server::respond(&get, http::status::partial_content, "", "video/mp4");
    ranged.message.set(http::field::content_range, "bytes 0-99/1000");
    ranged.message.content_length(100);
    Response chunked = karvel_server::respond(&get, http::status::ok, "", "video/mp4");
    chunked.message.chunked(true);
    Response named = karvel_server::respond(&old, http::status::ok, "hello\n");
    // A reason set by hand must reach the status line in place of the usual OK; it is looked for
    // again below.
    named.message.reason("Fine");
    Response refused = karvel_server::respond(nullptr, http::status::service_unavailable, "too many\n");
    // Beast has no name for 299, so there is no usual phrase to write after the number. Both
    // writers must still agree on what stands there.
    Response unknown = karvel_server::respond(&get, static_cast<http::status>(299), "");
    // By pointer, so that the responses are not copied into the list.
    for (const Response *response : {&ranged, &chunked, &named, &refused, &unknown}) {
        const std::string wire = karvel_server::wire_header(response->message);
        EXPECT_EQ(wire, serialized(response->message));
        EXPECT_TRUE(wire.ends_with("\r\n\r\n")) << wire;
    }
    EXPECT_THAT(karvel_server::wire_header(named.message), ::testing::StartsWith("HTTP/1.0 200 Fine\r\n"));
    EXPECT_THAT(karvel_server::wire_header(chunked.message), ::testing::HasSubstr("Transfer-Encoding: chunked\r\n"));

    // A chunk's size line: hexadecimal, lower case, no leading zeros.
    const std::vector<std::pair<size_t, std::string>> lines = {
        {0, "0\r\n"},
        {9, "9\r\n"},
        {0x1f4, "1f4\r\n"},
        {256 * 1024, "40000\r\n"},
        {SIZE_MAX, std::string(sizeof(size_t) * 2, 'f') + "\r\n"},
    };
    // 256 KiB is 262144, or 40000 in hexadecimal. SIZE_MAX takes two digits for each byte of a
    // size_t, 16 where it has 8 bytes, and is the longest line that has to fit.
    for (const auto &[bytes, line] : lines) {
        // Kept in a variable while its buffer is read on the next line, since the buffer refers to
        // bytes held elsewhere and owns none itself.
        const karvel_server::ChunkSize size = karvel_server::chunk_size(bytes);
        EXPECT_EQ(std::string(static_cast<const char *>(size.buffer().data()), size.buffer().size()), line);
    }
}

// A part.met's last write put back, far enough that what is read of it is kept.
void settle(const std::string &path, std::chrono::minutes ago)
{
    // Counted back from now on the clock that file times use. Two calls with the same number of
    // minutes may thus give nearly the same time, which the second use of 30 minutes below relies
    // on.
    fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
}

// Run once for each mode and client layout given at the instantiation below.
class KeptStreams : public ModuleFixture, public ::testing::WithParamInterface<ModeAndClient> {};

// The number of streams opened is what shows whether one was kept: it stays when a kept stream
// answers and grows by one when a new stream is opened. The bytes are compared along with it, as a
// stale stream would be quick but wrong.
TEST_P(KeptStreams, EveryRequestGetsTheBytesTheClientHasWrittenWhateverWasKeptBefore)
{
    constexpr size_t chunk = 16 * 1024, chunks = 8;
    const Bytes whole = pattern(0, chunk * chunks);
    ClientSimulation c(dir.path(), "001", whole, GetParam().layout, chunk, 3, "film.bin");
    std::vector<uint64_t> received;
    for (size_t i = 0; i < chunks; ++i) {
        // Chunks 2 and 5 are left out, to arrive later. The list holds where each chunk starts, so
        // chunk 3 is written as 49152.
        if (i != 2 && i != 5)
            received.push_back(i * chunk);
    }
    c.start(received);
    // An hour old, the part.met counts as settled, and streams of it may be kept. Fresh from
    // start() it would not, and the first count below would be three.
    settle(c.met_path(), std::chrono::minutes(60));

    dl::Catalog catalog({dir.path()});
    int opens = 0;
    // The lambda below holds this by reference, so it has to live as long as the Handler.
    const karvel_server::BodyOpener opener = karvel_server::module_bodies(module);
    const Handler handler(
        catalog, {},
        [&](const dl::CatalogEntry &listed, dl::GapMode mode, std::string *reason) {
            ++opens;
            return opener(listed, mode, reason);
        },
        port);
    const std::string mode = dl::name_of(GetParam().mode);
    auto ask = [&](uint64_t first, uint64_t count) {
        Request asked = request("/stream/001?mode=" + mode);
        // The last byte of a range belongs to it, hence the minus one: chunk 1 is asked for as
        // bytes=16384-32767.
        asked.set(http::field::range, "bytes=" + std::to_string(first) + "-" + std::to_string(first + count - 1));
        Response response = handler.answer(asked);
        EXPECT_EQ(response.message.result(), http::status::partial_content);
        const std::string bytes = body_of(response);
        // Gives the stream back to the handler for the next request. Without this call it would
        // end with the response, and each request would open a new one.
        handler.done_with(response);
        return bytes;
    };
    auto real = [&](uint64_t first, uint64_t count) {
        return std::string(whole.begin() + static_cast<int64_t>(first), whole.begin() + static_cast<int64_t>(first + count));
    };

    // Ranges of an unchanged download come from one stream.
    EXPECT_EQ(ask(chunk, chunk), real(chunk, chunk));
    // Chunk 2 is still a gap. The answer is a 206 of the right length all the same, filled with
    // something other than the client's bytes.
    EXPECT_NE(ask(2 * chunk, 100), real(2 * chunk, 100)); // not come yet
    EXPECT_EQ(ask(7 * chunk + 10, 100), real(7 * chunk + 10, 100));
    EXPECT_EQ(opens, 1);
    // The client writes a chunk and its part.met (in place, or by rename):
    // just written, nothing of it is kept; put back in time, it is kept again.
    c.receive(2);
    EXPECT_EQ(ask(2 * chunk, 100), real(2 * chunk, 100));
    EXPECT_EQ(ask(2 * chunk + 100, 100), real(2 * chunk + 100, 100));
    // One from before and one for each of the two requests just made: the part.met was written a
    // moment ago, so neither stream was kept.
    EXPECT_EQ(opens, 3);
    // Half an hour ago is settled again but not the hour of the first state, so the stream opened
    // at the very start does not fit either. The two requests that follow share one new stream,
    // the fourth.
    settle(c.met_path(), std::chrono::minutes(30));
    EXPECT_EQ(ask(2 * chunk + 50, 100), real(2 * chunk + 50, 100));
    EXPECT_EQ(ask(0, 100), real(0, 100));
    EXPECT_EQ(opens, 4);
    // Written again with a time as settled as the last one: another file
    // state all the same.
    c.receive(5);
    settle(c.met_path(), std::chrono::minutes(30));
    EXPECT_EQ(ask(5 * chunk, chunk), real(5 * chunk, chunk));
    EXPECT_EQ(opens, 5);
    // Gone from its folder: no stream is left to answer for it.
    c.remove();
    // The stream of the last request was handed back a moment ago, yet a kept stream must not
    // answer for a download that is no longer there.
    Response gone = handler.answer(request("/stream/001?mode=" + mode));
    EXPECT_EQ(gone.message.result(), http::status::not_found);
}

// Limited to the modes that keep offsets, because ask() and real() use the same positions. With
// gaps removed, the bytes after a gap would move forward and the comparison would not hold.
INSTANTIATE_TEST_SUITE_P(ModesThatKeepOffsets, KeptStreams, ::testing::ValuesIn(modes_and_clients(true)),
                         mode_and_client_name);

// A stream that counts the open ones.
class CountedBody : public karvel_server::BodySource {
  public:
    // The counter belongs to the test and has to outlive the stream, whose destructor still writes
    // to it. As the tests declare the counter before the pool, the pool and what it holds go
    // first.
    explicit CountedBody(int *open) : open_(open) { ++*open_; }
    ~CountedBody() override { --*open_; }
    // An empty stream is enough, since the pool tests look at how long streams live and not at
    // their bytes.
    int64_t size() const override { return 0; }
    bool seek(int64_t) override { return true; }
    int32_t read(uint8_t *, int32_t) override { return 0; }

  private:
    int *open_;
};

TEST(BodyPool, KeepsAStreamForItsDownloadAsItStoodAndClosesTheOthers)
{
    using karvel_server::BodyKey;
    karvel_os::FileStamp met;
    met.found = met.regular = true;
    met.size = 2000;
    met.written = 1'000'000'000;
    // Looked at exactly settle_ns after the write, the shortest distance taken as settled here;
    // key_of() accepts it at the end of the test and refuses 1000.
    met.looked = met.written + karvel_os::FileStamp::settle_ns;
    karvel_os::FileStamp part = met;
    // Another file than the part.met, so the two stamps in the key are not equal.
    part.inode = 7;
    const BodyKey key{"/d/001.part.met", dl::GapMode::zero, met, part};
    int open = 0;
    auto body = [&] { return std::make_unique<CountedBody>(&open); };
    // Streams may lie idle for an hour, longer than the test runs, and two may be held at once.
    karvel_server::BodyPool pool(std::chrono::hours(1), 2);

    BodyKey other_mode = key;
    other_mode.mode = dl::GapMode::auto_fill;
    BodyKey part_written = key;
    part_written.part.written += 5; // the client writing: the stream reads what it wrote
    pool.put(key, body());
    EXPECT_FALSE(pool.take(other_mode));
    // Asking in another mode gave nothing but left the stream in place, so it is still there to
    // take. The result is a temporary, so the stream closes at the end of the statement and the
    // count falls to 0.
    EXPECT_TRUE(pool.take(part_written));
    EXPECT_EQ(open, 0);

    // A stream of the download as it was is closed when it has changed.
    const auto changed = [&](auto change) {
        // A copy of key with a single change, so that each row below differs from the kept stream
        // in one respect.
        BodyKey now = key;
        change(now);
        return now;
    };
    // Any of these means the kept stream no longer shows the download as it is: the part.met's
    // time or file, the part file's size or its being there. The part file's time is not among
    // them, as the take above showed.
    const BodyKey changes[] = {
        changed([](BodyKey &k) { k.met.written += 1; }),
        changed([](BodyKey &k) { k.met.inode += 1; }), // renamed into place
        changed([](BodyKey &k) { k.part.size += 1; }),
        changed([](BodyKey &k) { k.part.found = false; }),
    };
    for (const BodyKey &now : changes) {
        pool.put(key, body());
        EXPECT_FALSE(pool.take(now));
        // The stream was closed and not just passed over. Left open, it would take up room for a
        // state that does not come back.
        EXPECT_EQ(open, 0);
    }
    // No more than it may hold; and none past the idle limit.
    for (int i = 0; i < 3; ++i)
        pool.put(key, body());
    // Three were put in and two are held: the pool closed one itself.
    EXPECT_EQ(open, 2);
    karvel_server::BodyPool quick(std::chrono::milliseconds(0));
    quick.put(key, body());
    quick.close_idle();
    // With a limit of zero a stream is past it as soon as it is put in. The two still open belong
    // to the first pool.
    EXPECT_EQ(quick.kept(), 0u);
    EXPECT_EQ(open, 2);
    // Another download's stream is kept beside them, the one kept longest
    // making room; each is taken by its own download alone.
    BodyKey second = key;
    second.path = "/d/002.part.met";
    pool.put(second, body());
    // The pool was full with two streams of the first download, so one of them was closed for the
    // newcomer and one was left, as the takes below find.
    EXPECT_EQ(open, 2);
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_TRUE(pool.take(key));
    EXPECT_FALSE(pool.take(key));
    // Nothing of the first download is left to close, and the second's stream is not touched by a
    // change to the first: one stays open.
    EXPECT_FALSE(pool.take(changed([](BodyKey &k) { k.met.written += 1; })));
    EXPECT_EQ(open, 1);
    // Tells that a stream is kept even though its size is 0, so the result must hold "none" apart
    // from a size. It does not take the stream, which the next line still finds.
    EXPECT_TRUE(pool.size_of(second));
    EXPECT_TRUE(pool.take(second));
    EXPECT_EQ(open, 0);

    // Kept only in the modes that keep offsets, of a part.met settled.
    dl::CatalogEntry listed;
    listed.path = key.path;
    listed.met_stamp = met;
    listed.part_stamp = part;
    EXPECT_TRUE(karvel_server::key_of(listed, dl::GapMode::zero));
    // With gaps removed there is no key at all, so such a stream is not kept, however settled the
    // part.met is.
    EXPECT_FALSE(karvel_server::key_of(listed, dl::GapMode::remove));
    // Looked at so soon after the write, the file might change again without its stamp showing it;
    // a stream kept under that stamp could then be stale.
    listed.met_stamp.looked = met.written + 1000;
    EXPECT_FALSE(karvel_server::key_of(listed, dl::GapMode::zero));
}

TEST(BodyPool, ADownloadWhoseStreamsWereTakenHasNoneToTellOrGiveAndMakesNoRoom)
{
    using karvel_server::BodyKey;
    karvel_os::FileStamp met;
    met.found = met.regular = true;
    met.written = 1'000'000'000;
    met.looked = met.written + karvel_os::FileStamp::settle_ns;
    const BodyKey first{"/d/001.part.met", dl::GapMode::zero, met, met};
    BodyKey second = first, third = first;
    second.path = "/d/002.part.met";
    third.path = "/d/003.part.met";
    int open = 0;
    auto body = [&] { return std::make_unique<CountedBody>(&open); };
    karvel_server::BodyPool pool(std::chrono::hours(1), 2);

    // Taken, its stream is the taker's: nothing of it is left in the pool.
    pool.put(first, body());
    // Held in a variable, so the stream stays open while it is out of the pool. A temporary would
    // close it, and there would be nothing to hand back.
    std::unique_ptr<karvel_server::BodySource> taken = pool.take(first);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(pool.take(first));
    EXPECT_FALSE(pool.size_of(first));
    EXPECT_EQ(pool.kept(), 0u);
    // Room is made by the others' streams, the one kept longest first.
    pool.put(second, body());
    pool.put(third, body());
    pool.put(third, body());
    // Three more were put in and two are held: the second download's stream, in there longest,
    // made room. The one taken out is not counted against the limit.
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_EQ(open, 3); // the one taken, two kept
    EXPECT_FALSE(pool.take(second));
    EXPECT_TRUE(pool.take(third));
    EXPECT_TRUE(pool.take(third));
    // Handed back, it is there for the next request again, of the download as it was alone.
    pool.put(first, std::move(taken));
    BodyKey changed = first;
    changed.met.written += 1;
    // Asking the size for another state gives none but leaves the stream where it is, unlike
    // take(), which would close it. The next two lines still find it.
    EXPECT_FALSE(pool.size_of(changed));
    EXPECT_TRUE(pool.size_of(first));
    EXPECT_TRUE(pool.take(first));
    pool.close_idle();
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_EQ(open, 0);
}

// Tests of the catalog by itself. It derives from ServerHandler for amule() and the folder, and
// gets a suite name of its own.
class ServerCatalog : public ServerHandler {};

TEST_F(ServerCatalog, AnIdIsTheDownloadsWhicheverFileItsPartMetWasReadFrom)
{
    amule("001", "film.avi", 5000, {{100, 200}});
    const Bytes whole = read_file(dir.file("001.part.met"));
    dir.write("001.part.met.bak", whole);
    // The catalog may be given the part file, the part.met or the whole folder, and the id must be
    // the same in each case.
    for (const std::string &named : {dir.file("001.part"), dir.file("001.part.met"), dir.path()}) {
        SCOPED_TRACE(named);
        dl::Catalog catalog({named});
        // Made whole again before the first listing, so the same Catalog sees the file go from
        // whole to damaged and back.
        dir.write("001.part.met", whole);
        ASSERT_EQ(catalog.list().at(0).id, "001");
        dir.write("001.part.met", Bytes(whole.begin(), whole.end() - 5)); // cut short
        const std::vector<dl::CatalogEntry> damaged = catalog.list();
        ASSERT_EQ(damaged.size(), 1u);
        // The entry names the copy it was read from, while its id and its lack of an error are as
        // before. An address given out earlier thus keeps working.
        EXPECT_EQ(fs::path(damaged[0].part_met), fs::path(dir.file("001.part.met.bak")));
        EXPECT_EQ(damaged[0].id, "001");
        EXPECT_EQ(damaged[0].error, "");
        EXPECT_TRUE(catalog.find("001"));
        dir.write("001.part.met", whole);
        EXPECT_EQ(catalog.list().at(0).id, "001");
    }
}

TEST_F(ServerCatalog, ADownloadFinishedAndMovedWhileNothingReadItIsFoundWhereItWent)
{
    constexpr size_t chunk = 1000;
    for (const ClientEnd &k : ends_in_incoming) {
        for (const bool by_id : {true, false}) {
            SCOPED_TRACE(std::string(k.what) + (by_id ? ", asked by its id" : ", listed"));
            TempDir client_dir;
            const std::string temp = client_dir.file("Temp");
            fs::create_directories(temp);
            const Bytes whole = pattern(0, 8 * chunk);
            ClientSimulation c(temp, "001", whole, ClientSimulation::Layout::amule, chunk, 3, "film.mkv");
            c.start(all_chunks_but(chunk, 8, {2, 5}));
            // Finished downloads are to be found as well, by a catalog that lives through the
            // client's finishing.
            dl::Catalog catalog({temp}, {.finished = true, .watch = nullptr});
            // This listing has to come first: it is how the catalog gets to know the download
            // while it is still in Temp. From here until finish() nothing is read.
            ASSERT_EQ(catalog.list().size(), 1u);
            c.finish(k.finish);
            std::optional<dl::CatalogEntry> found;
            if (by_id) {
                // The first call after the finish, with no listing before it, so find() has to
                // discover the move on its own. The other round leaves that to list().
                found = catalog.find("001");
            } else {
                const std::vector<dl::CatalogEntry> listed = catalog.list();
                ASSERT_EQ(listed.size(), 1u);
                found = listed[0];
            }
            ASSERT_TRUE(found);
            EXPECT_EQ(found->id, "001");
            EXPECT_TRUE(found->finished);
            EXPECT_EQ(found->name, "film.mkv");
            EXPECT_EQ(dl::state_of(*found).kind, dl::EntryState::complete);
            ASSERT_TRUE(found->read);
            EXPECT_EQ(fs::path(found->read->download.part_path), fs::path(c.finished_path()));
            // The file is read where the client put it, and the two chunks missing at the start
            // are no longer gaps.
            EXPECT_TRUE(found->read->download.gaps.empty());
            // The next link under the number it freed is that download at once,
            // though nothing of it has come.
            ClientSimulation next(temp, "001", pattern(5, 6 * chunk), ClientSimulation::Layout::amule, chunk, 4,
                                  "Lecture 07.webm");
            // Started with no chunk received, so the number 001 now belongs to a download without
            // any bytes.
            next.start({});
            for (const std::optional<dl::CatalogEntry> &now :
                 {catalog.find("001"), std::optional<dl::CatalogEntry>(catalog.list().at(0))}) {
                ASSERT_TRUE(now);
                EXPECT_FALSE(now->finished);
                EXPECT_EQ(now->name, "Lecture 07.webm");
            }
            // The finished download does not stand beside the new one that took its number, or one
            // id would mean two downloads.
            EXPECT_EQ(catalog.list().size(), 1u);
        }
    }
    // Removed unfinished: nothing to find, and it is no longer listed.
    TempDir client_dir;
    const std::string temp = client_dir.file("Temp");
    fs::create_directories(temp);
    ClientSimulation c(temp, "001", pattern(0, 8 * chunk), ClientSimulation::Layout::amule, chunk, 3, "film.mkv");
    c.start(all_chunks_but(chunk, 8, {2, 5}));
    dl::Catalog catalog({temp}, {.finished = true, .watch = nullptr});
    ASSERT_EQ(catalog.list().size(), 1u);
    c.remove();
    // Even with finished downloads asked for, one that was removed with two chunks missing must
    // not be taken for one that was completed.
    EXPECT_FALSE(catalog.find("001"));
    EXPECT_TRUE(catalog.list().empty());
}

TEST_F(ServerCatalog, PartFilesOutsideTheFolderNamedAreRefusedUnlessAllowed)
{
    TempDir elsewhere;
    elsewhere.write("secret.part", pattern(0, 1000));
    // The folder has to exist, since some of the names below lead through it.
    fs::create_directories(dir.file("sub"));
    dir.write("sub/inside.part", pattern(0, 1000));
    dir.write("beside.part", pattern(0, 1000));
    // Writes a part.met that says little more than the name of its part file, which is what the
    // catalog has to judge here.
    const auto module_met = [&](const std::string &met, const std::string &part_name) {
        partmet::MetWriter writer;
        writer.part_name(part_name);
        dir.write(met, writer.bytes());
    };
    // The last part of the other folder's path. The two test folders lie side by side, so "../"
    // and this name lead from one to the other.
    const std::string other = fs::path(elsewhere.path()).filename().string();
    const struct {
        std::string part_name;
        bool outside;
    } cases[] = {
        {"../" + other + "/secret.part", true},
        {"sub/../../" + other + "/secret.part", true},
        {"beside.part", false},
        {"sub/inside.part", false},
#ifndef _WIN32 // the module takes an absolute name on another drive only
        {elsewhere.file("secret.part"), true},
        {dir.file("sub/../beside.part"), false},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part_name);
        module_met("001.part.met", c.part_name);
        // The rule must hold as well when the part.met is named itself; the folder it lies in then
        // takes the place of the folder named.
        for (const std::string &named : {dir.path(), dir.file("001.part.met")}) {
            dl::Catalog refusing({named});
            const std::vector<dl::CatalogEntry> listed = refusing.list();
            ASSERT_EQ(listed.size(), 1u);
            if (c.outside) {
                // A refused download stays in the list with its reason and does not vanish, so a
                // person can see why it is not served.
                EXPECT_THAT(listed[0].error, ::testing::StartsWith("its part file lies outside ")) << named;
            } else {
                EXPECT_EQ(listed[0].error, "") << named;
            }
            // The same files with allow_outside set: no error in any row, which shows that the
            // refusal above came from the place alone and not from an unreadable file.
            dl::Catalog allowing({named}, {.allow_outside = true, .finished = false, .watch = nullptr});
            EXPECT_EQ(allowing.list().at(0).error, "") << named;
        }
    }
#ifndef _WIN32
    // A link in the folder to a file elsewhere lies where it leads.
    fs::create_symlink(elsewhere.file("secret.part"), dir.file("link.part"));
    // The name is a plain one inside the folder, so looking at the text alone would accept it. The
    // link has to be followed to see that it leads outside.
    module_met("001.part.met", "link.part");
    dl::Catalog refusing({dir.path()});
    EXPECT_THAT(refusing.list().at(0).error, ::testing::StartsWith("its part file lies outside "));
#endif
}

} // namespace
} // namespace karvel_test
