// What the commands share: a session of our host with the plugin loaded,
// the module registered and the user's options applied; the log of the
// module's messages on standard error; opening a download with a plain
// reason when it fails; and the checked output of the program.
#pragma once

#include "args.h"
#include "host.h"
#include "stream.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace karvel_cli {

// Outside text (names from a part.met, paths, the module's messages) made
// safe for a terminal: control characters, DEL, C1 controls and bytes that
// are not UTF-8 become \xNN.
std::string printable(const std::string &text);

// Text with its ASCII capitals made small (file extensions compared as the
// clients' users write them: .AVI, .Mkv).
std::string ascii_lower(std::string text);

// The module's messages on standard error, "karvel: PATH: LEVEL: MESSAGE",
// PATH being what the module was opening; debug lines only when verbose. A
// line that comes again right after itself is printed once and counted.
class ErrorLog {
  public:
    explicit ErrorLog(bool verbose) : verbose_(verbose), live_(verbose) {}
    // Every line as it comes, to printer: a protocol of the program's own.
    explicit ErrorLog(zeb::LogSink printer) : verbose_(false), live_(true), printer_(std::move(printer)) {}
    ~ErrorLog() { finish(); }
    ErrorLog(const ErrorLog &) = delete;
    ErrorLog &operator=(const ErrorLog &) = delete;

    zeb::LogSink sink();
    // Held lines are not printed (the lines of an open, shown after it when
    // it fails); a verbose log holds nothing.
    void hold(bool held);
    void print(const zeb::LogEntry &entry);
    // Errors printed (or held) since the log was made.
    int errors() const;
    // Prints how often the last line came again.
    void finish();
    bool verbose() const { return verbose_; }
    // Lines are printed as they come, none held.
    bool live() const { return live_; }

  private:
    void print_locked(const zeb::LogEntry &entry);
    void finish_locked();

    const bool verbose_;
    const bool live_;
    const zeb::LogSink printer_;
    mutable std::mutex mutex_;
    bool held_ = false;
    int errors_ = 0;
    std::string last_;
    int repeats_ = 0;
};

class Session {
  public:
    // Loads the plugin, registers the module, applies the options. On
    // failure, prints the reason and sets *exit_status.
    bool start(const CommandSpec &spec, const CommonOptions &options, int *exit_status);

    // Declared first, so that the library is unloaded after the host that
    // points into it is gone.
    zeb::Plugin plugin;
    zeb::Host host;
    std::string access_name = "file";
    std::string plugin_path;
};

// The start of every command that loads the module: the arguments parsed
// and the session started with the options they give. Nothing when the
// command goes on; else its exit status (help shown, or an error printed).
std::optional<int> start_command(const CommandSpec &spec, const std::vector<std::string> &args, ParsedArgs *parsed,
                                 Session *session);

// A sink that drops every line.
zeb::LogSink no_log();

// The plugin beside the program (or installed below ../lib/karvel).
std::string default_plugin_path();

// Prints "karvel: MESSAGE" on standard error.
void complain(const std::string &message);

// Writes all bytes and flushes; false on failure, errno saying why.
bool write_all(std::FILE *out, const void *bytes, size_t count);
// The exit status after a failed write: 0 when the reader has gone, else 3
// after a line that says why.
int write_failed(const std::string &what, int error);

// The end of every command: standard output flushed and closed. The status
// the command gave, or 3 (after a line) when its output could not be written.
int finish_output(int status);

// The defaults of the module's options, as the module registered them.
std::string module_defaults(const CommonOptions &options);

} // namespace karvel_cli
