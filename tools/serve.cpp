// karvel serve: the downloads over HTTP, with byte ranges, for any player
// and for the browser: a page of them all, their list as JSON, and each
// download's stream at its own URL.
#include "client_folders.h"
#include "commands.h"
#include "os.h"
#include "server.h"
#include "common.h"

#include <filesystem>
#include <iostream>

namespace karvel_cli {

using karvel_server::Server;
using karvel_server::ServerOptions;

namespace {

const CommandSpec serve_spec = {
    .name = "serve",
    .words = "[OPTIONS] [PATH...]",
    .description =
        "Serves each PATH, a download or a client's download folder (every *.part.met\n"
        "in it, looked at again at each listing), over HTTP/1.1; with no PATH, the\n"
        "download folders of the clients it finds (aMule's ~/.aMule/Temp and the\n"
        "TempDir of its amule.conf, eMule's of its preferences.ini). It prints a line\n"
        "for each download it found, then a line that begins with the page's URL. Each\n"
        "download's stream is at /stream/ID, with byte ranges, in the gap mode of\n"
        "--gap-mode or of ?mode=remove|skip|zero|auto; the list of\n"
        "downloads is at /api/downloads. Every request is a live stream of the\n"
        "download: a read that reaches missing data waits for it (--wait) while the\n"
        "download is active, and gaps the download has filled since are served as\n"
        "data.\n"
        "\n"
        "The gap mode is auto unless named: zero-fill mode, where a byte's offset\n"
        "is the download's own, so the stream has the download's full size and\n"
        "ranges stay true, with the gaps filled as the container survives best.\n"
        "Remove and skip mode's offsets move as gaps fill: they are served whole,\n"
        "from the start, without ranges.\n"
        "\n"
        "Only requests that name the server in their Host are answered: its address\n"
        "and port, localhost, 127.0.0.1 or [::1] with the port, or a name that\n"
        "--allow-host gives; others get 421, so that no web page whose name is made\n"
        "to point at this machine reads the downloads. A download whose part file\n"
        "lies outside the folder named (a part.met may name any file) is listed as\n"
        "refused unless --allow-outside is given. A connection that sends no request\n"
        "for 10 seconds, or reads nothing of a response for 120 seconds, is closed.\n",
    .flags =
        {
            {"--bind", nullptr, Value::text, "ADDR", "the address to listen on (127.0.0.1: this machine only; another asks\nclients of other machines for a token)"},
            {"--port", nullptr, Value::count, "N", "the port (8080; 0 takes a free one)", 65535},
            {"--max-clients", nullptr, Value::count, "N", "connections at once (64): an idle one gives way to a new one, else 503", 100000},
            {"--allow-host", nullptr, Value::text, "NAME",
             "a further name that requests may give in their Host (again for more)"},
            {"--allow-outside", nullptr, Value::none, nullptr,
             "serve downloads whose part file lies outside the folder named"},
            {"--open", nullptr, Value::none, nullptr, "start the user's web browser on the page once it is served"},
            wait_flag,
            client_flag,
            preview_first_flag,
        },
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 0,
    .max_operands = SIZE_MAX,
    .check = client_flag_error,
    .gap_mode_default = "auto",
};

// What to serve: the paths given, each of which must be there, else the
// clients' folders found, said on standard output. Nothing (after a line,
// status 2) when there is nothing to serve.
std::optional<std::vector<std::string>> paths_to_serve(const std::vector<std::string> &given)
{
    // The first path that is missing ends the whole command, even when others given before it
    // exist.
    std::vector<std::string> paths;
    for (const std::string &path : given) {
        std::error_code error;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // there. The overload with an error code reports a failure through its result instead of
        // throwing.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            usage_error(serve_spec, path + " does not exist");
            return std::nullopt;
        }
        paths.push_back(path);
    }
    // Naming any path turns the search off: found folders are never added to given ones.
    if (!paths.empty())
        return paths;
    for (const dl::ClientFolder &found : dl::client_temp_folders(dl::ClientPlaces::of_environment())) {
        // Only the printed forms go through printable(); the path kept for the catalog is the
        // folder's name unchanged.
        std::cout << "Found " << printable(found.client) << "'s download folder " << printable(found.folder) << " ("
                  << printable(found.found) << ")\n";
        paths.push_back(found.folder);
    }
    if (paths.empty()) {
        usage_error(serve_spec, "no PATH given, and no client's download folder found (aMule's ~/.aMule/Temp or "
                                "the TempDir of its amule.conf; eMule's of its preferences.ini): name one");
        return std::nullopt;
    }
    return paths;
}

// The page in the user's browser; serving goes on whether or not it opens.
void open_page(const std::string &url)
{
    // The URL is captured by copy, so the callback stays valid even if it is called after
    // open_page() has returned. The same lambda tells of a failure known at once, from the error
    // text below.
    const auto cannot = [url](const std::string &why) {
        complain("cannot start a browser on the page (" + why + "): open " + url + " in one");
    };
    std::string error;
    if (!karvel_os::open_in_browser(url, &error, cannot))
        cannot(error);
}

} // namespace

// Shared by serve and play. The order matters: started is called once listening has succeeded,
// since the URL needs the real port, and before run(), which holds this thread until the server
// stops. A caller that must act while serving therefore starts its own thread in started, as play
// does. Failures up to listening give exit_open_failed, a false from started gives
// exit_read_failed.
int run_server(dl::Module &module, dl::Catalog &catalog, ServerOptions options,
               const std::function<bool(Server &, const std::string &url)> &started)
{
    // server_options() asks for a token for every address that is not loopback, so an empty one
    // here means none could be made. Refusing comes before the socket is opened, so the downloads
    // are not offered without it.
    if (!karvel_server::is_loopback_address(options.bind) && options.remote_token.empty()) {
        complain("cannot make the URL for other machines unguessable: the system gives no random bytes");
        return exit_open_failed;
    }
    Server server(module, catalog, options);
    std::string error;
    if (!server.listen(&error)) {
        complain(error);
        return exit_open_failed;
    }
    if (!server.notice().empty())
        complain(server.notice());
    // Read back from the server rather than from the options, where 0 stands for whichever port is
    // free.
    const std::string port = std::to_string(server.port());
    const bool everywhere = options.bind == "0.0.0.0" || options.bind == "::";
    // An IPv6 address holds colons itself, so brackets set it apart from the port: ::1 with 8080
    // becomes [::1]:8080.
    const std::string host = options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
    // On this machine without the token; from others with it.
    std::string url = "http://" + (everywhere ? std::string("127.0.0.1") : host) + ":" + port + "/";
    if (!karvel_server::is_loopback_address(options.bind)) {
        complain("warning: the downloads become readable from the network at " + options.bind + " port " + port +
                 ", by those who have the URL with its token");
        const std::string remote = (everywhere ? "http://" + karvel_server::machine_name() + ":" + port + "/"
                                               : url) + options.remote_token + "/";
        std::cout << "From other machines: " << remote << " (the token in it is asked of them)" << std::endl;
        if (!everywhere)
            url = remote;
        if (options.allow_hosts.empty() && !everywhere)
            complain("requests that name this machine by another address or name than " + options.bind +
                     " are refused: --allow-host names them");
    }
    // Nothing has been served yet at this point; the server is destroyed on return without having
    // run.
    if (!started(server, url))
        return exit_read_failed;
    server.run();
    return exit_ok;
}

// play calls this too, though it has no --bind or --port flag: the defaults hold there, no remote
// token is made for the loopback address, and play then sets its own address, port and token.
ServerOptions server_options(const ParsedArgs &parsed)
{
    ServerOptions options;
    options.bind = parsed.text("--bind").value_or("127.0.0.1");
    // Only an absent flag becomes 8080. A given --port 0 is a value and stays 0, which takes a
    // free port.
    options.port = static_cast<unsigned short>(parsed.count("--port").value_or(8080));
    options.max_clients = static_cast<size_t>(parsed.count("--max-clients").value_or(64));
    options.verbose = parsed.common.verbose;
    options.allow_hosts = parsed.texts("--allow-host");
    // auto unless another mode is named: offsets that never move, and gaps
    // filled as the container survives best.
    options.mode = parsed.common.gap_mode.value_or(dl::GapMode::auto_fill);
    options.wait = std::chrono::seconds(parsed.count("--wait").value_or(default_wait_seconds));
    // Other machines read only with a URL they cannot guess.
    if (!karvel_server::is_loopback_address(options.bind))
        options.remote_token = karvel_os::random_token(16);
    return options;
}

int command_serve(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    // A value here means the command is already finished, and it is the exit status to return.
    if (const std::optional<int> done = start_command(serve_spec, args, &parsed, &module))
        return *done;
    // The error line has been printed inside the call, so only the status is left to give.
    const std::optional<std::vector<std::string>> paths = paths_to_serve(parsed.operands);
    if (!paths)
        return exit_usage;
    dl::Catalog catalog(*paths, {.allow_outside = parsed.has("--allow-outside"),
                                          .finished = true,
                                          .watch = dl::Watchers::standard()});
    // Gets the operands as typed, not the folders found by the search, so the list is empty when
    // no path was given. The session is held in a variable to last until serving ends; as an
    // unnamed temporary it would be destroyed at the end of this statement.
    const ClientSession client = start_client(parsed, parsed.operands);
    ServerOptions options = server_options(parsed);
    if (parsed.common.verbose) {
        // Without --verbose both callbacks stay unset. The mode is captured by value, so the
        // callback does not depend on this function's options.
        options.on_wait = [mode = options.mode](const std::string &id, const dl::WaitEvent &event) {
            complain(wait_line(id, event, mode));
        };
        options.on_note = [](const std::string &id, const std::string &note) {
            complain("stream " + id + ": " + printable(note));
        };
    }
    const bool open = parsed.has("--open");
    // Capturing catalog and options by reference works because run_server() calls this before it
    // returns, while both still exist.
    return run_server(module, catalog, options, [&catalog, &options, open](Server &, const std::string &url) {
        // What it found, then the page: the line that begins with the URL.
        const std::vector<dl::CatalogEntry> listed = catalog.list();
        // An empty list does not stop the command: it prints "Serving 0 downloads" and the page is
        // served all the same.
        std::cout << "Serving " << listed.size() << " download" << (listed.size() == 1 ? "" : "s") << " in "
                  << dl::name_of(options.mode) << " mode:\n"
                  << catalog_lines(listed, url) << url << "  the page of them all; Ctrl-C stops serving"
                  << std::endl;
        // Comes after the flush above, so the URL is already on standard output if the browser
        // cannot be started.
        if (open)
            open_page(url);
        // When standard output has failed, the URL reached nobody, so false makes run_server() end
        // with exit_read_failed instead of serving on.
        return static_cast<bool>(std::cout);
    });
}

} // namespace karvel_cli
