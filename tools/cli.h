// The command-line program's shared pieces: the options every streaming
// command takes, and a session of our host with the plugin loaded, the
// module registered and the options applied.
#pragma once

#include "host.h"
#include "stream.h"

#include <cstdio>
#include <string>
#include <vector>

namespace karvel_cli {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_open_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_read_failed = 3;

struct CommonOptions {
    std::vector<std::pair<std::string, std::string>> module_options; // module option name, value
    std::string access_name = "file";
    std::string plugin;
    bool verbose = false;
};

// Takes a common option at args[i] (and its value); true when it was one.
// Sets *error for a missing value.
bool take_common_option(const std::vector<std::string> &args, size_t &i, CommonOptions &options, std::string *error);

class Session {
  public:
    // Loads the plugin, registers the module, applies the options. On
    // failure, prints the reason and sets *exit_status.
    bool start(const CommonOptions &options, int *exit_status);

    zeb::Host host;
    zeb::Plugin plugin;
    std::string access_name;
};

// The plugin beside the program (or installed below ../lib/karvel).
std::string default_plugin_path();
std::string program_directory();

// Prints "karvel: MESSAGE" on standard error.
void complain(const std::string &message);

// Writes all bytes; false on failure (errno says why).
bool write_all(std::FILE *out, const uint8_t *bytes, size_t count);

int command_cat(const std::vector<std::string> &args);
int command_info(const std::vector<std::string> &args);
int command_module(const std::vector<std::string> &args);
int command_shell(const std::vector<std::string> &args);
int command_demo(const std::vector<std::string> &args);

// The help text of the module's options, as the module registered them.
std::string module_options_help(const CommonOptions &options);
extern const char *common_options_help;

} // namespace karvel_cli
