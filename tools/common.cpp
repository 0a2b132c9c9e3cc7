/*
 * Carries a command from its arguments to its exit status. start_command parses them and loads the
 * module; open_options then ties an open to a MessageLog, and open_and_report prints why an open
 * failed. Output goes through write_all, which remembers the first failure on standard output so
 * that finish_output, called last because it closes that stream, does not report it again.
 * MessageLog keeps its counters and the last printed line under one mutex. The rest words
 * catalogs, waits and defaults, and starts the client channel that lives beside a session.
 */
#include "common.h"

#include "os.h"
#include "picture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace karvel_cli {

// The sink holds a bare pointer to this log, so the log must outlive everything the sink was
// handed to.
zeb::LogSink MessageLog::sink()
{
    return [this](const zeb::LogEntry &entry) { print(entry); };
}

int MessageLog::errors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

void MessageLog::print(const zeb::LogEntry &entry)
{
    std::lock_guard lock(mutex_);
    // Counted before any filtering, so an error is included even when a printer takes the entry or
    // the line is a repeat that is not printed.
    if (entry.level == zeb::LogLevel::error)
        ++errors_;
    print_locked(entry);
}

// The caller holds mutex_. The printer runs under that lock too, so it must not call print, errors
// or finish on the same log: the mutex is not recursive.
void MessageLog::print_locked(const zeb::LogEntry &entry)
{
    if (printer_) {
        printer_(entry);
        return;
    }
    // Dropped before the comparison with last_, so a hidden debug entry between two equal lines
    // does not break their run.
    if (entry.level == zeb::LogLevel::debug && !verbose_)
        return;
    std::string line = "karvel: ";
    if (!entry.subject.empty())
        line += printable(entry.subject) + ": ";
    line += std::string(zeb::level_name(entry.level)) + ": " + printable(entry.text);
    // The whole line is compared, subject and level included. Three equal lines in a row print the
    // first and leave repeats_ at 2; the next different line, or finish, then reports "2 more
    // times".
    if (line == last_) {
        ++repeats_;
        return;
    }
    // The count must go out before the new line, since its text points at "the line above".
    finish_locked();
    dl::write_error_line(line);
    last_ = line;
}

void MessageLog::finish()
{
    std::lock_guard lock(mutex_);
    finish_locked();
}

// The caller holds mutex_. Clearing last_ ends the run, so the same line coming after a finish is
// printed in full again. With a printer, repeats_ stays 0 and nothing is written here.
void MessageLog::finish_locked()
{
    if (repeats_ > 0)
        dl::write_error_line("karvel: (the line above came " + std::to_string(repeats_) + " more time" +
                             (repeats_ > 1 ? "s" : "") + ")");
    repeats_ = 0;
    last_.clear();
}

zeb::LogSink no_log()
{
    return [](const zeb::LogEntry &) {};
}

std::string default_plugin_path()
{
    // Beside the program (a build, the Windows zip), then where an installed
    // tree keeps it, relative to the program so that the tree can move, then
    // where KARVEL_PLUGIN says.
    const std::filesystem::path here = karvel_os::program_directory();
    const char *name = karvel_os::plugin_file_name();
    std::vector<std::filesystem::path> candidates{here / name, here / ".." / "lib" / "karvel" / name};
    if (const char *named = std::getenv("KARVEL_PLUGIN"); named != nullptr && *named != '\0')
        candidates.emplace_back(named);
    // The first candidate that exists wins, so KARVEL_PLUGIN counts only when neither place near
    // the program has the file. The error_code overloads keep an unreadable directory from
    // throwing. The ".." is resolved in the result: /opt/k/bin/../lib/karvel/NAME comes back as
    // /opt/k/lib/karvel/NAME.
    for (const std::filesystem::path &candidate : candidates) {
        std::error_code error;
        if (std::filesystem::exists(candidate, error))
            return std::filesystem::weakly_canonical(candidate, error).string();
    }
    // Nothing was found: a path is still returned, so the failure comes from loading it and
    // module_defaults has a file to name.
    return (here / name).string();
}

void complain(const std::string &message) { dl::write_error_line("karvel: " + printable(message)); }

namespace {
// The error of the first write to standard output that failed.
int stdout_error = 0;
} // namespace

bool write_all(std::FILE *out, const void *bytes, size_t count)
{
    // Flushing on each call makes a failure show here, while the command can still act on it, and
    // not only when the stream is closed.
    if (std::fwrite(bytes, 1, count, out) == count && std::fflush(out) == 0)
        return true;
    // Only the first failure is kept. A nonzero value tells finish_output that the command already
    // knows, hence EIO when errno says nothing.
    if (out == stdout && stdout_error == 0)
        stdout_error = errno != 0 ? errno : EIO;
    return false;
}

int write_failed(const std::string &what, int error)
{
    if (error == EPIPE)
        return exit_ok; // the reader has gone: nothing more to do
    complain("cannot write " + what + " (" + std::strerror(error) + ")");
    return exit_read_failed;
}

int finish_output(int status)
{
    // Cleared so that a value left by some earlier call is not taken for the reason of a failed
    // flush.
    errno = 0;
    // ferror also catches an earlier write that failed although this flush succeeds.
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    // Saved now because fclose may change errno.
    int error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (flushed && closed)
        return status;
    if (stdout_error != 0)
        return status; // the command has met the failure and answered it
    // After a good flush the failure lies in the close or in an earlier write, so errno is read
    // again; a failed flush keeps its own reason.
    if (flushed || error == 0)
        error = errno != 0 ? errno : EIO;
    const int failure = write_failed("the output", error);
    // A command's own failure status takes precedence over that of the output.
    return status != exit_ok ? status : failure;
}

std::string catalog_lines(const std::vector<dl::CatalogEntry> &listed, const std::string &base)
{
    // In a terminal's cells, as info's table: a wide character takes two.
    constexpr int longest = 40;
    // The name column is as wide as the widest name, capped at longest: names of 12 and 55 cells
    // give a width of 40, and 42 with the two spaces of separation.
    int width = 0;
    for (const dl::CatalogEntry &entry : listed)
        width = std::max(width, std::min(cells(printable(entry.name)), longest));
    std::string lines;
    for (const dl::CatalogEntry &entry : listed) {
        const dl::EntryState state = dl::state_of(entry);
        std::string line = "  " + entry.id + "  " + pad_right(cut_middle(printable(entry.name), longest), width + 2);
        // A download with nothing received yet is listed with its stream even when the entry has
        // an error. Otherwise the error is worded from the state, with the 12 characters of
        // "unreadable: " cut off the label where it starts with them.
        if (entry.error.empty() || state.kind == dl::EntryState::nothing_yet)
            line += (entry.read ? state.map.share_text() : std::string("?")) +
                    (base.empty() ? "" : "  " + base + "stream/" + entry.id);
        else
            line += "cannot be played: " + printable(state.label.starts_with("unreadable: ") ? state.label.substr(12)
                                                                                            : state.words);
        if (state.kind == dl::EntryState::nothing_yet)
            line += "  (nothing received yet)";
        lines += line + "\n";
    }
    return lines;
}

std::string wait_words(const dl::WaitEvent &event, dl::GapMode mode)
{
    char where[32] = "";
    // An unknown or empty size leaves the percentage out and avoids dividing by zero. Position 370
    // of 1000 gives " at 37%".
    if (event.size > 0)
        std::snprintf(where, sizeof where, " at %.0f%%", 100.0 * static_cast<double>(event.position) /
                                                              static_cast<double>(event.size));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", event.seconds);
    const std::string place = std::string(where) + " (offset " + std::to_string(event.position) + ")";
    // The flags are tested in order: begins, came, stopped. An event with none of them is a wait
    // that ran out, worded by what the gap mode does with the missing data.
    if (event.begins)
        return "waits for data" + place;
    if (event.came)
        return std::string("the data came after ") + seconds;
    if (event.stopped)
        return std::string("the wait for data") + where + " ended after " + seconds + ": its reader has gone or the program stops";
    const char *what = mode == dl::GapMode::remove ? "left out" : mode == dl::GapMode::skip ? "passed over" : "filled";
    return "no data" + place + " after " + seconds + ", " + what +
           (event.coming ? ": its part received nothing more within the wait" : ": not being fetched");
}

std::string wait_line(const std::string &id, const dl::WaitEvent &event, dl::GapMode mode)
{
    return "stream " + id + (event.begins ? " " : ": ") + wait_words(event, mode);
}

const Flag wait_flag = {"--wait", nullptr, Value::count, "S",
                        "at missing data the client is fetching (bytes came into its part within\n"
                        "the last minute), wait while they keep coming, up to S seconds (30) past\n"
                        "the last; at the stream's start, S seconds past the last bytes received\n"
                        "anywhere; at data nothing fetches, 2 s (none for a look far ahead of\n"
                        "every reader, as a player's at the file's end), then the gap mode's way\n"
                        "with it. Only while the download is active; 0: never wait",
                        86400};

bool load_module(const CommandSpec &spec, const CommonOptions &options, dl::Module *module, int *exit_status)
{
    module->access_name = options.access_name;
    std::string error;
    // A reference, so the resolved path stays in the module for later use, also when loading
    // fails.
    std::string &plugin_path = module->plugin_path;
    plugin_path = options.plugin.empty() ? default_plugin_path() : options.plugin;
    // A name without a directory is a file here, not one for the loader to search.
    if (std::filesystem::path(plugin_path).is_relative())
        plugin_path = std::filesystem::absolute(plugin_path).string();
    if (!module->plugin.load(plugin_path, &error)) {
        complain("cannot load the module: " + error);
        *exit_status = exit_open_failed;
        return false;
    }
    if (module->host.register_module(module->plugin.entry()) != 0) {
        complain("the module did not register");
        *exit_status = exit_open_failed;
        return false;
    }
    // Options are set only once the module is registered, in the order given; the first one
    // refused ends the start as a usage error.
    for (const auto &[name, value] : options.module_options) {
        if (!module->host.set_option(name, value, &error)) {
            *exit_status = usage_error(spec, error);
            return false;
        }
    }
    return true;
}

const Flag client_flag = {"--client", nullptr, Value::text, "HOST:PORT",
                          "the client to ask what it fetches: auto (aMule's External Connections, when\n"
                          "the folder is an aMule Temp folder whose amule.conf enables them, with its\n"
                          "password), none, or HOST:PORT of another aMule (the password from that\n"
                          "amule.conf, else ~/.aMule/amule.conf or remote.conf)"};
const Flag preview_first_flag = {"--preview-first", nullptr, Value::none, nullptr,
                                 "turn aMule's preview setting (first and last chunks first) on for the\n"
                                 "session, and back off at its end; without it nothing in the client changes"};

std::string client_flag_error(const ParsedArgs &parsed)
{
    const std::optional<std::string> value = parsed.text("--client");
    if (value && *value != "auto" && *value != "none" && !dl::place_named(*value))
        return "--client takes auto, none or HOST:PORT, not '" + *value + "'";
    // An absent --client compares unequal to "none", so --preview-first alone passes.
    if (parsed.has("--preview-first") && value == "none")
        return "--preview-first needs the client: not with --client none";
    return "";
}

std::optional<dl::ClientPlace> client_place(const ParsedArgs &parsed, const std::vector<std::string> &paths,
                                            bool *named)
{
    const std::string value = parsed.text("--client").value_or("auto");
    *named = false;
    if (value == "none")
        return std::nullopt;
    if (value == "auto")
        return dl::client_of_paths(paths);
    // Text that is no HOST:PORT gives no place here and leaves *named false; client_flag_error is
    // what turns it into a message.
    std::optional<dl::ClientPlace> place = dl::place_named(value);
    if (place) {
        place->password_md5 = dl::password_for(paths);
        *named = true;
    }
    return place;
}

ClientSession start_client(const ParsedArgs &parsed, const std::vector<std::string> &paths)
{
    bool named = false;
    const std::optional<dl::ClientPlace> place = client_place(parsed, paths, &named);
    if (!place) {
        // Finding no client is silent unless --preview-first asked for something that now cannot
        // be done.
        if (parsed.has("--preview-first"))
            complain("client: --preview-first: no aMule whose External Connections are on found for " +
                     printable(paths.empty() ? std::string() : paths[0]) + "; nothing changed");
        return {};
    }
    dl::ChannelOptions options;
    options.place = *place;
    options.program_version = program_version;
    options.preview_first = parsed.has("--preview-first");
    options.say = [](const std::string &line) { complain(line); };
    ClientSession session;
    session.channel = dl::ClientChannel::start(std::move(options), named);
    // The callback keeps a raw pointer to the channel. Moving the session out leaves the channel
    // at its address, and members are destroyed in reverse order, so ending goes before the
    // channel it points to.
    if (session.channel && parsed.has("--preview-first"))
        session.ending =
            std::make_unique<karvel_os::BeforeEnding>([channel = session.channel.get()] { channel->finish(); });
    return session;
}

std::optional<int> start_command(const CommandSpec &spec, const std::vector<std::string> &args, ParsedArgs *parsed,
                                 dl::Module *module)
{
    // Help shown gives a present value of 0, so callers must test whether there is a value, not
    // whether it is nonzero.
    if (const std::optional<int> done = parse_args(spec, args, parsed))
        return done;
    int status = 0;
    if (!load_module(spec, parsed->common, module, &status))
        return status;
    return std::nullopt;
}

dl::OpenOptions open_options(const CommonOptions &common, MessageLog &log)
{
    dl::OpenOptions options;
    options.mode = common.gap_mode;
    // The options carry a sink into log, so log has to outlive the opened download as well.
    options.sink = log.sink();
    options.lines_as_they_come = log.live();
    return options;
}

dl::OpenedDownload open_and_report(dl::Module &module, const std::string &path, const dl::OpenOptions &options,
                                   MessageLog &log)
{
    dl::OpenedDownload opened = dl::open_download(module, path, options);
    if (!opened.warning.empty())
        complain("warning: " + opened.warning);
    if (opened)
        return opened;
    // The lines held during the open go through the log, which filters, counts and folds them like
    // live ones.
    for (const zeb::LogEntry &entry : opened.lines)
        log.print(entry);
    // Writes any pending repeat count now, so that it stands under its own line and not after the
    // reason.
    log.finish();
    complain(log.verbose() && opened.status != 0 ? opened.reason + " (status " + std::to_string(opened.status) + ")"
                                                 : opened.reason);
    return opened;
}

std::string module_defaults(const CommonOptions &options, const char *gap_mode_default)
{
    dl::Module module;
    std::string error;
    const std::string file = options.plugin.empty() ? default_plugin_path() : options.plugin;
    // A module of its own is loaded without applying the user's options, so the values listed are
    // the registered ones.
    if (!module.plugin.load(file, &error) || module.host.register_module(module.plugin.entry()) != 0)
        return "(the module's defaults are not shown: cannot load " + file + ")\n";
    // One default for each option: the command's own gap mode in place of the module's.
    std::string text = gap_mode_default != nullptr ? "Defaults: --gap-mode " + std::string(gap_mode_default) + ";"
                                                   : "Defaults:";
    text += " the module's, as it registered them:";
    for (const zeb::Option &option : module.host.options()) {
        // Only integer options are listed; gap-mode is skipped when the command's own default
        // already opened the text.
        if (option.type == ZEB_OPTION_INTEGER && !(gap_mode_default != nullptr && option.name == "gap-mode"))
            text += " --" + option.name + " " + std::to_string(option.int_value);
    }
    return text + " (karvel module shows the registration)\n";
}

} // namespace karvel_cli
