// The commands of the program, one source file each. Each takes the
// arguments after its name and returns the exit status.
#pragma once

#include "plugin.h"
#include "server.h"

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
int command_mount(const Arguments &args);
int command_version(const Arguments &args);

// What info shows of one download, through the module already loaded.
int show_info(dl::Module &module, const std::string &path, bool verbose);

// What serve and play share: the server's options from the arguments, and
// a server of the catalog's downloads run until it is stopped; started
// tells the URL of its page.
class ParsedArgs;
karvel_server::ServerOptions server_options(const ParsedArgs &parsed);
int run_server(dl::Module &module, dl::Catalog &catalog, karvel_server::ServerOptions options,
               const std::function<bool(karvel_server::Server &, const std::string &url)> &started);

} // namespace karvel_cli
