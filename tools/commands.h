// The commands of the program, one source file each. Each takes the
// arguments after its name and returns the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace karvel_cli {

using Arguments = std::vector<std::string>;

int command_cat(const Arguments &args);
int command_info(const Arguments &args);
int command_shell(const Arguments &args);
int command_module(const Arguments &args);
int command_demo(const Arguments &args);
int command_serve(const Arguments &args);
int command_play(const Arguments &args);
int command_version(const Arguments &args);

class Session;
// What info shows of one download, through a session already started.
int show_info(Session &session, const std::string &path, bool verbose);

// What serve and play share: the server's options from the arguments, and
// a server run until it is stopped, started tells the URL of its page.
class ParsedArgs;
class Server;
struct ServerOptions;
ServerOptions server_options(const ParsedArgs &parsed, Session &session);
int run_server(Session &session, const ParsedArgs &parsed, ServerOptions options,
               const std::function<bool(Server &, const std::string &url)> &started);

} // namespace karvel_cli
