// karvel play: a download served on a free port of this machine and played
// by the user's player from its URL, with seeking. The URL holds a token
// that other users of the machine cannot guess, so that only the player
// reads the stream; it reaches the player in a playlist file that only this
// user can read, never on a command line that every user's `ps` shows,
// unless the player named takes nothing else. Serving ends with the player,
// once nothing that has the token is reading; a player that ends without
// having asked for the stream (it handed the URL on to a player already
// running) leaves it served until nothing that has the token has been read
// for a while. A client without the token keeps nothing served. karvel ends
// as the player did; the player ends with karvel, killed outright too.
#include "commands.h"
#include "os.h"
#include "server.h"
#include "common.h"

#include <filesystem>
#include <iostream>
#include <thread>

namespace karvel_cli {

using karvel_server::Server;
using karvel_server::ServerOptions;
using karvel_server::TokenUse;

namespace {

// How long a stream handed on stays served with nothing that has the token reading.
constexpr std::chrono::seconds handed_on_idle{10};
constexpr std::chrono::milliseconds reading_look{100}; // between looks at what reads with the token
const std::string playlist_word = "{playlist}";
constexpr size_t token_bytes = 16;

const CommandSpec play_spec = {
    .name = "play",
    .words = "[OPTIONS] PATH",
    .description = "Serves the download PATH on a free port of this machine (as serve does) and\n"
                   "starts a player on its stream's URL: --player, else the first of mpv,\n"
                   "vlc and ffplay found on the PATH. The URL holds a token that other users\n"
                   "of this machine cannot guess, and reaches the player in a playlist file\n"
                   "that only you can read: {playlist} in --player stands for its path, and\n"
                   "mpv and vlc, known by their names, are given it as they take it. Any\n"
                   "other player (ffplay too, which reads no playlist of a stream) gets the\n"
                   "URL last on its command line, which every user's ps shows, and a line\n"
                   "says so. Serving stops when the player ends and\n"
                   "nothing that has the token reads on; a player that ends without having\n"
                   "asked for the stream (one that hands the URL to a player already running)\n"
                   "leaves it served until nothing with the token has read for 10 seconds.\n"
                   "The exit status is the player's (128 and the signal's number when a\n"
                   "signal ended it).\n",
    .flags =
        {
            {"--player", nullptr, Value::text, "CMD",
             "the player and its arguments, split as the shell splits words; {playlist}: the playlist's path"},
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
        {"mpv"}, {"vlc", "--play-and-exit"}, {"ffplay", "-autoexit"}};
    for (const std::vector<std::string> &player : known) {
        if (karvel_os::have_program(player[0].c_str()))
            return player;
    }
    return std::vector<std::string>();
}

// A program's name as a player is known by: no directory, no .exe, lower case.
std::string program_name(const std::string &word)
{
    std::string name = dl::ascii_lower(std::filesystem::path(word).filename().string());
    if (name.ends_with(".exe"))
        name.resize(name.size() - 4);
    return name;
}

// The player's words with the way to the URL added: a playlist file in
// directory where {playlist} stands or the player is known to take one,
// else the URL itself (*on_command_line). Nothing, with *error set, when the
// playlist cannot be written.
std::optional<std::vector<std::string>> hand_url(std::vector<std::string> player, const std::string &url,
                                                 const karvel_os::PrivateDirectory &directory, bool *on_command_line,
                                                 std::string *error)
{
    *on_command_line = false;
    auto write = [&](const std::string &name, const std::string &text) -> std::optional<std::string> {
        if (directory.path().empty()) {
            *error = "cannot make a private directory for the playlist: " + directory.error();
            return std::nullopt;
        }
        std::string written = directory.write_file(name, text, error);
        if (written.empty()) {
            *error = "cannot write the playlist in " + directory.path() + ": " + *error;
            return std::nullopt;
        }
        return written;
    };
    const std::string m3u = "#EXTM3U\n" + url + "\n";
    const bool placeholder = std::any_of(player.begin(), player.end(), [](const std::string &word) {
        return word.find(playlist_word) != std::string::npos;
    });
    const std::string program = program_name(player[0]);
    if (placeholder) {
        const std::optional<std::string> playlist = write("stream.m3u", m3u);
        if (!playlist)
            return std::nullopt;
        for (std::string &word : player) {
            for (size_t at = word.find(playlist_word); at != std::string::npos;
                 at = word.find(playlist_word, at + playlist->size()))
                word.replace(at, playlist_word.size(), *playlist);
        }
    } else if (program == "mpv") {
        const std::optional<std::string> playlist = write("stream.m3u", m3u);
        if (!playlist)
            return std::nullopt;
        player.push_back("--playlist=" + *playlist);
    } else if (program == "vlc" || program == "cvlc") {
        const std::optional<std::string> playlist = write("stream.m3u", m3u);
        if (!playlist)
            return std::nullopt;
        player.push_back(*playlist);
    } else {
        player.push_back(url);
        *on_command_line = true;
    }
    return player;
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
    const auto reading = std::make_shared<TokenUse>();
    options.token_use = reading;
    karvel_os::PrivateDirectory playlists("karvel-play-");
    std::thread watcher;
    karvel_os::ProgramEnd ended;
    std::string hand_error;
    const int status = run_server(module, catalog, options, [&](Server &server, const std::string &url) {
        const std::string stream = url + options.token + "/stream/" + listed[0].id;
        bool on_command_line = false;
        const std::optional<std::vector<std::string>> handed =
            hand_url(player, stream, playlists, &on_command_line, &hand_error);
        if (!handed)
            return false;
        player = *handed;
        std::cout << "Playing " << printable(listed[0].name) << " with " << program << " in "
                  << dl::name_of(options.mode) << " mode: " << printable(stream) << std::endl;
        if (on_command_line)
            complain("the stream's URL is on the command line of " + program + ", where every user of this " +
                     "machine can read it; " + playlist_word + " in --player gives it a playlist file instead");
        watcher = std::thread([&server, &player, &ended, &program, &reading] {
            ended = karvel_os::run_program(player);
            if (!ended.ok()) {
                server.stop();
                return;
            }
            // Its own connections are closing as it ends; one that it
            // handed the URL to is given a while to begin.
            std::chrono::milliseconds quiet(0);
            if (!reading->ever()) {
                complain("the player " + program + " ended without asking for the stream; it stays served until " +
                         "nothing that has its URL has read it for " + std::to_string(handed_on_idle.count()) +
                         " seconds");
                quiet = handed_on_idle;
            }
            const TokenUse::Clock::time_point since = TokenUse::Clock::now();
            while (reading->used_within(quiet, since))
                std::this_thread::sleep_for(reading_look);
            server.stop();
        });
        return true;
    });
    if (watcher.joinable())
        watcher.join();
    if (!hand_error.empty()) {
        complain(hand_error);
        return exit_open_failed;
    }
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
