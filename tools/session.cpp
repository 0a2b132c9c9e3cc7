/*
 * Takes a command from its raw arguments to a host with the module ready. start_command parses the
 * arguments, and Session::start then loads the plugin, registers the module and applies the user's
 * options. That order matters: set_option checks names against the list the module hands over
 * while it registers. Session::open makes streams on the same host, and module_options_help builds
 * a session of its own that ends with the call.
 */
#include "session.h"

#include "os.h"

#include <filesystem>
#include <iostream>

namespace karvel_cli {

std::string default_plugin_path()
{
    const std::filesystem::path here = karvel_os::program_directory();
    const char *name = karvel_os::plugin_file_name();
    for (const std::filesystem::path &candidate : {here / name, here / ".." / "lib" / "karvel" / name}) {
        if (std::filesystem::exists(candidate))
            return candidate.string();
    }
    // Neither file exists: the caller still gets a path to try, and the failure shows when it
    // loads it.
    return (here / name).string();
}

void complain(const std::string &message) { std::cerr << "karvel: " << message << std::endl; }

// fwrite may only fill the buffer of out, so the flush is what brings a failed write to light
// here. A count of 0 writes nothing and succeeds if the flush does.
bool write_all(std::FILE *out, const uint8_t *bytes, size_t count)
{
    return std::fwrite(bytes, 1, count, out) == count && std::fflush(out) == 0;
}

zeb::LogSink stderr_log(bool verbose)
{
    return [verbose](zeb::LogLevel level, const std::string &text) {
        if (level == zeb::LogLevel::debug && !verbose)
            return;
        std::cerr << "karvel: " << zeb::level_name(level) << ": " << text << std::endl;
    };
}

zeb::LogSink no_log()
{
    return [](zeb::LogLevel, const std::string &) {};
}

bool Session::start(const CommonOptions &options, int *exit_status)
{
    access_name = options.access_name;
    std::string error;
    const std::string file = options.plugin.empty() ? default_plugin_path() : options.plugin;
    if (!plugin.load(file, &error)) {
        complain("cannot load the module: " + error);
        *exit_status = exit_open_failed;
        return false;
    }
    if (host.register_module(plugin.entry()) != 0) {
        complain("the module did not register");
        *exit_status = exit_open_failed;
        return false;
    }
    // The first bad option ends the start, with the options before it already set. It counts as a
    // usage error, since the module itself did load.
    for (const auto &[name, value] : options.module_options) {
        if (!host.set_option(name, value, &error)) {
            complain(error);
            *exit_status = exit_usage;
            return false;
        }
    }
    return true;
}

std::optional<int> start_command(const CommandSpec &spec, const std::vector<std::string> &args, ParsedArgs *parsed,
                                 Session *session)
{
    if (const std::optional<int> done = parse_args(spec, args, parsed))
        return done;
    int status = 0;
    if (!session->start(parsed->common, &status))
        return status;
    return std::nullopt;
}

std::unique_ptr<zeb::Stream> Session::open(const std::string &path, int32_t *status, zeb::OptionValues values,
                                           zeb::LogSink sink)
{
    // The stream is returned whether or not it opened, so a caller must look at *status first.
    auto stream = std::make_unique<zeb::Stream>(host, access_name, path, std::move(values), std::move(sink));
    *status = stream->open();
    return stream;
}

std::string module_options_help(const CommonOptions &options)
{
    Session session;
    std::string error;
    const std::string file = options.plugin.empty() ? default_plugin_path() : options.plugin;
    if (!session.plugin.load(file, &error) || session.host.register_module(session.plugin.entry()) != 0)
        return "(the module's options are not shown: cannot load " + file + ")\n";
    std::string text = "Module options, as the module registered them:\n";
    for (const zeb::Option &option : session.host.options()) {
        // The host's list includes the module's end record, which has no value to show.
        if (option.type != ZEB_OPTION_INTEGER && option.type != ZEB_OPTION_STRING)
            continue;
        text += "  " + option.name + " (" + (option.type == ZEB_OPTION_INTEGER ? "integer" : "string");
        if (option.type == ZEB_OPTION_INTEGER)
            text += ", default " + std::to_string(option.int_value);
        if (option.has_range())
            text += ", " + std::to_string(option.range_min) + " to " + std::to_string(option.range_max);
        text += "): " + option.short_text + "\n";
        size_t start = 0;
        // Cuts the long text at its line breaks so that each piece gets the indent. A text without
        // a break takes one pass, and an empty one still gives a line of indent.
        for (;;) {
            const size_t end = option.long_text.find('\n', start);
            text += "      " + option.long_text.substr(start, end == std::string::npos ? end : end - start) + "\n";
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return text;
}

} // namespace karvel_cli
