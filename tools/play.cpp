// karvel play: a download served on a free port of this machine and played
// by the user's player from its URL, with seeking; serving stops when the
// player ends.
#include "commands.h"
#include "os.h"
#include "server.h"
#include "common.h"

#include <sstream>
#include <thread>

namespace karvel_cli {

using karvel_server::Server;
using karvel_server::ServerOptions;

namespace {

const CommandSpec play_spec = {
    .name = "play",
    .words = "[OPTIONS] PATH",
    .description = "Serves the download PATH on a free port of this machine (as serve does) and\n"
                   "starts a player on its stream's URL: --player, else the first of mpv,\n"
                   "ffplay and vlc found on the PATH. Serving stops when the player ends.\n",
    .flags =
        {
            {"--player", nullptr, Value::text, "CMD",
             "the player: a program and its arguments, the URL is added last"},
        },
    .common = Common::download,
    .operand = "PATH",
    .min_operands = 1,
    .max_operands = 1,
};

std::vector<std::string> words_of(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The player to start: the user's, else one found, with what makes it end
// at the end of the stream.
std::vector<std::string> find_player(const ParsedArgs &parsed)
{
    if (const std::optional<std::string> named = parsed.text("--player"))
        return words_of(*named);
    static const std::vector<std::vector<std::string>> known = {
        {"mpv"}, {"ffplay", "-autoexit"}, {"vlc", "--play-and-exit"}};
    for (const std::vector<std::string> &player : known) {
        if (karvel_os::have_program(player[0].c_str()))
            return player;
    }
    return {};
}

} // namespace

int command_play(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    if (const std::optional<int> done = start_command(play_spec, args, &parsed, &module))
        return *done;
    std::vector<std::string> player = find_player(parsed);
    if (player.empty()) {
        complain(parsed.has("--player") ? "--player names no program"
                                        : "no player found (mpv, ffplay or vlc); name one with --player");
        return exit_open_failed;
    }
    dl::Catalog catalog(parsed.operands);
    const std::vector<dl::CatalogEntry> listed = catalog.list();
    if (listed.size() != 1 || !listed[0].error.empty()) {
        complain(listed.empty() ? parsed.operands[0] + " holds no download"
                 : listed.size() > 1 ? parsed.operands[0] + " holds several downloads: name one"
                                     : listed[0].error);
        return exit_open_failed;
    }
    ServerOptions options = server_options(parsed);
    options.bind = "127.0.0.1";
    options.port = 0;
    std::thread watcher;
    int player_status = 0;
    const int status = run_server(module, parsed, options, [&](Server &server, const std::string &url) {
        player.push_back(url + "stream/" + listed[0].id);
        watcher = std::thread([&server, &player, &player_status] {
            player_status = karvel_os::run_program(player);
            server.stop();
        });
        return true;
    });
    if (watcher.joinable())
        watcher.join();
    if (status == exit_ok && player_status < 0) {
        complain("cannot start the player " + player[0]);
        return exit_open_failed;
    }
    return status;
}

} // namespace karvel_cli
