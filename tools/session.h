// What the commands share: a session of our host with the plugin loaded,
// the module registered and the user's options applied; the log sinks that
// show the module's messages; and the plain messages of the program itself.
#pragma once

#include "args.h"
#include "host.h"
#include "stream.h"

#include <cstdio>
#include <memory>
#include <string>

namespace karvel_cli {

class Session {
  public:
    // Loads the plugin, registers the module, applies the options. On
    // failure, prints the reason and sets *exit_status.
    bool start(const CommonOptions &options, int *exit_status);

    // A stream of PATH under the session's access name, opened; *status is
    // the module's open status. Values and sink are the stream's own.
    std::unique_ptr<zeb::Stream> open(const std::string &path, int32_t *status, zeb::OptionValues values = {},
                                      zeb::LogSink sink = nullptr);

    // Declared first, so that the library is unloaded after the host that
    // points into it is gone.
    zeb::Plugin plugin;
    zeb::Host host;
    std::string access_name = "file";
};

// The start of every command that loads the module: the arguments parsed
// and the session started with the options they give. Nothing when the
// command goes on; else its exit status (help shown, or an error printed).
std::optional<int> start_command(const CommandSpec &spec, const std::vector<std::string> &args, ParsedArgs *parsed,
                                 Session *session);

// The module's errors and warnings on standard error, its debug lines too
// when verbose: "karvel: LEVEL: MESSAGE".
zeb::LogSink stderr_log(bool verbose);
// A sink that drops every line.
zeb::LogSink no_log();

// The plugin beside the program (or installed below ../lib/karvel).
std::string default_plugin_path();

// Prints "karvel: MESSAGE" on standard error.
void complain(const std::string &message);

// Writes all bytes; false on failure (errno says why).
bool write_all(std::FILE *out, const uint8_t *bytes, size_t count);

// The help text of the module's options, as the module registered them.
std::string module_options_help(const CommonOptions &options);

} // namespace karvel_cli
