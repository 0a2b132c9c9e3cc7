// karvel play: a download served on a free port of this machine and played
// by the user's player from its URL, with seeking. The URL holds a token
// that other users of the machine cannot guess, so that only the player
// reads the stream. Serving ends with the player; a player that ends
// without having asked for the stream (it handed the URL on to a player
// already running) leaves it served until no client has been connected for
// a while. karvel ends as the player did.
#include "commands.h"
#include "os.h"
#include "server.h"
#include "common.h"

#include <iostream>
#include <thread>

namespace karvel_cli {

using karvel_server::Server;
using karvel_server::ServerOptions;

namespace {

// How long a stream handed on stays served with no client connected.
constexpr std::chrono::seconds handed_on_idle{10};
constexpr size_t token_bytes = 16;

const CommandSpec play_spec = {
    .name = "play",
    .words = "[OPTIONS] PATH",
    .description = "Serves the download PATH on a free port of this machine (as serve does) and\n"
                   "starts a player on its stream's URL: --player, else the first of mpv,\n"
                   "ffplay and vlc found on the PATH. Serving stops when the player ends; a\n"
                   "player that ends without having asked for the stream (one that hands the\n"
                   "URL to a player already running) leaves it served until no client has been\n"
                   "connected for 10 seconds. The URL holds a token that other users of this\n"
                   "machine cannot guess. The exit status is the player's (128 and the\n"
                   "signal's number when a signal ended it).\n",
    .flags =
        {
            {"--player", nullptr, Value::text, "CMD",
             "the player and its arguments, split as the shell splits words; the URL is added last"},
            wait_flag,
            client_flag,
            preview_first_flag,
        },
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
    .check = client_flag_error,
    .gap_mode_default = "auto",
};

// The player to start: the user's, else one found, with what makes it end
// at the end of the stream. Nothing, with *error set, when the user's
// cannot be split into words.
std::optional<std::vector<std::string>> find_player(const ParsedArgs &parsed, std::string *error)
{
    if (const std::optional<std::string> named = parsed.text("--player"))
        return karvel_os::command_words(*named, error);
    static const std::vector<std::vector<std::string>> known = {
        {"mpv"}, {"ffplay", "-autoexit"}, {"vlc", "--play-and-exit"}};
    for (const std::vector<std::string> &player : known) {
        if (karvel_os::have_program(player[0].c_str()))
            return player;
    }
    return std::vector<std::string>();
}

} // namespace

int command_play(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    if (const std::optional<int> done = start_command(play_spec, args, &parsed, &module))
        return *done;
    std::string split_error;
    const std::optional<std::vector<std::string>> found = find_player(parsed, &split_error);
    if (!found)
        return usage_error(play_spec, "--player: " + split_error);
    std::vector<std::string> player = *found;
    if (player.empty()) {
        complain(parsed.has("--player") ? "--player names no program"
                                        : "no player found (mpv, ffplay or vlc); name one with --player");
        return exit_open_failed;
    }
    // The one download the user named, wherever its part file lies.
    dl::Catalog catalog(parsed.operands, {.allow_outside = true, .finished = true, .watch = dl::Watchers::standard()});
    const std::vector<dl::CatalogEntry> listed = catalog.list();
    if (listed.size() > 1) {
        complain(parsed.operands[0] + " holds " + std::to_string(listed.size()) + " downloads:");
        std::cerr << catalog_lines(listed, "");
        complain("name one by its part.met, as in: karvel play " + printable(listed[0].path));
        return exit_open_failed;
    }
    if (listed.empty() || (!listed[0].error.empty() && !listed[0].nothing_yet)) {
        complain(listed.empty() ? parsed.operands[0] + " holds no download" : listed[0].error);
        return exit_open_failed;
    }
    const ClientSession client = start_client(parsed, parsed.operands);
    ServerOptions options = server_options(parsed);
    options.bind = "127.0.0.1";
    options.port = 0;
    options.token = karvel_os::random_token(token_bytes);
    if (options.token.empty()) {
        complain("cannot make the stream's URL unguessable: the system gives no random bytes");
        return exit_open_failed;
    }
    const std::string program = printable(player[0]);
    // One line when the stream waits for data: the player may seem stuck.
    options.on_wait = [mode = options.mode](const std::string &id, const dl::WaitEvent &event) {
        if (event.begins)
            complain(wait_line(id, event, mode));
    };
    options.on_note = [](const std::string &, const std::string &note) { complain(printable(note)); };
    std::thread watcher;
    karvel_os::ProgramEnd ended;
    const int status = run_server(module, catalog, options, [&](Server &server, const std::string &url) {
        player.push_back(url + options.token + "/stream/" + listed[0].id);
        std::cout << "Playing " << printable(listed[0].name) << " with " << program << " in "
                  << dl::name_of(options.mode) << " mode: " << printable(player.back()) << std::endl;
        watcher = std::thread([&server, &player, &ended, &program] {
            ended = karvel_os::run_program(player);
            if (!ended.ok()) {
                server.stop();
            } else if (server.requests() == 0) {
                complain("the player " + program + " ended without asking for the stream; it stays served until no " +
                         "client has been connected for " + std::to_string(handed_on_idle.count()) + " seconds");
                server.stop_when_idle(handed_on_idle);
            } else {
                // Its own connections are closing as it ends.
                server.stop_when_idle(std::chrono::milliseconds(0));
            }
        });
        return true;
    });
    if (watcher.joinable())
        watcher.join();
    if (status != exit_ok)
        return status;
    switch (ended.how) {
    case karvel_os::ProgramEnd::not_started:
        complain("cannot start the player " + program + ": " + ended.error);
        return exit_open_failed;
    case karvel_os::ProgramEnd::killed:
        complain("the player " + program + " was ended by " + karvel_os::signal_name(ended.code));
        return 128 + ended.code;
    case karvel_os::ProgramEnd::exited:
        if (ended.code != 0)
            complain("the player " + program + " exited with status " + std::to_string(ended.code));
        return ended.code;
    }
    return exit_ok;
}

} // namespace karvel_cli
