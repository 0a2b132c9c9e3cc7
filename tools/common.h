// What the commands share: the module loaded with the user's options
// applied; the module's messages on standard error; opening a download and
// showing why it failed; and the checked output of the program.
#pragma once

#include "args.h"
#include "catalog.h"
#include "client_channel.h"
#include "live.h"
#include "opening.h"
#include "plugin.h"
#include "os.h"
#include "text.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace karvel_cli {

using dl::printable;

// The module's messages on standard error, "karvel: PATH: LEVEL: MESSAGE",
// PATH being what the module was opening; debug lines only when verbose. A
// line that comes again right after itself is printed once and counted.
class MessageLog {
  public:
    explicit MessageLog(bool verbose) : verbose_(verbose), live_(verbose) {}
    // Every line as it comes, to printer: a protocol of the program's own.
    explicit MessageLog(zeb::LogSink printer) : verbose_(false), live_(true), printer_(std::move(printer)) {}
    ~MessageLog() { finish(); }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    zeb::LogSink sink();
    void print(const zeb::LogEntry &entry);
    // Errors printed since the log was made.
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
    int errors_ = 0;
    std::string last_;
    int repeats_ = 0;
};

// Loads the plugin, registers the module, applies the options. On failure,
// prints the reason and sets *exit_status.
bool load_module(const CommandSpec &spec, const CommonOptions &options, dl::Module *module, int *exit_status);

// What a server offers, one line a download: its ID, name, share present
// and stream URL (base: the server's URL with any token; none when empty),
// or why it cannot be played; names cut to fit.
std::string catalog_lines(const std::vector<dl::CatalogEntry> &listed, const std::string &base);

// A line for a live stream's wait: "001 waits for data at 37%", "001: the
// data came after 2.1 s".
std::string wait_line(const std::string &id, const dl::WaitEvent &event, dl::GapMode mode);
// The same without the stream's id: "no data at 40% (offset N) after 2.0 s, filled: ...".
std::string wait_words(const dl::WaitEvent &event, dl::GapMode mode);

// --wait: how long a live stream waits at missing data.
constexpr int64_t default_wait_seconds = 30; // below the read time limits of common players (mpv: 60 s)
extern const Flag wait_flag;

// --client: the client whose view of the downloads is shown and waited by
// (auto: aMule's External Connections, when the folder served is an aMule
// Temp folder whose amule.conf enables them; none; or HOST:PORT);
// --preview-first: aMule's preview setting on for the session.
extern const Flag client_flag;
extern const Flag preview_first_flag;
// The flag's value, when it is none of those: the error of the command.
std::string client_flag_error(const ParsedArgs &parsed);
// The channel's place as the flags and the paths say; none when off or when
// no client was found. *named: the user named it (--client HOST:PORT).
std::optional<dl::ClientPlace> client_place(const ParsedArgs &parsed, const std::vector<std::string> &paths,
                                            bool *named);
// The channel started for the paths served, its lines on standard error
// (channel null when there is none). With --preview-first, the preview
// setting is set back also when a signal ends the program: ending holds
// that, and goes before the channel.
struct ClientSession {
    std::unique_ptr<dl::ClientChannel> channel;
    std::unique_ptr<karvel_os::BeforeEnding> ending;
};
ClientSession start_client(const ParsedArgs &parsed, const std::vector<std::string> &paths);

// The program's version, as `karvel version` tells it.
extern const char *const program_version;

// The start of every command that loads the module: the arguments parsed
// and the session started with the options they give. Nothing when the
// command goes on; else its exit status (help shown, or an error printed).
std::optional<int> start_command(const CommandSpec &spec, const std::vector<std::string> &args, ParsedArgs *parsed,
                                 dl::Module *module);

// The options of an open with the user's gap mode, the module's lines going
// to log.
dl::OpenOptions open_options(const CommonOptions &common, MessageLog &log);

// Opens PATH; when it fails, shows the module's lines worth seeing and one
// line of the reason (the warning of a .bak copy read comes first).
dl::OpenedDownload open_and_report(dl::Module &module, const std::string &path, const dl::OpenOptions &options,
                                   MessageLog &log);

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
std::string module_defaults(const CommonOptions &options, const char *gap_mode_default = nullptr);

} // namespace karvel_cli
