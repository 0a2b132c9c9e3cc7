// karvel: plays an ED2K download in progress through the access module,
// loaded as the zeb host loads it.
#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace karvel_cli {

namespace {

const char *plugin_file_name =
#ifdef _WIN32
    "libaccess_karvel_plugin.dll";
#else
    "libaccess_karvel_plugin.so";
#endif

bool take_value(const std::vector<std::string> &args, size_t &i, std::string *value, std::string *error)
{
    const std::string &arg = args[i];
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
        *value = arg.substr(equals + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
    }
    *value = args[++i];
    return true;
}

std::string option_name(const std::string &arg) { return arg.substr(0, arg.find('=')); }

const char *usage = "usage: karvel COMMAND [OPTIONS] PATH\n"
                    "\n"
                    "Plays an ED2K download while it is still downloading. PATH is the part.met\n"
                    "file, or the part file beside it.\n"
                    "\n"
                    "Commands:\n"
                    "  cat      write the stream to standard output (or a file)\n"
                    "  info     show the download: part file, gaps, sizes, what is present\n"
                    "  shell    open the stream and take read/seek/control commands on stdin\n"
                    "  module   show the module as it registered with the host\n"
                    "  demo     build a sample download and play it in every gap mode\n"
                    "\n"
                    "karvel COMMAND --help tells more.\n";

} // namespace

const char *common_options_help = "  --gap-mode N      remove (0), skip (1) or zero (2): what to do with the gaps\n"
                                  "  --file-caching MS caching delay the stream reports, in milliseconds\n"
                                  "  --file-cat LIST   comma-separated files that continue the part file\n"
                                  "  --access NAME     access name the stream is asked for under (file)\n"
                                  "  --plugin FILE     the module library to load\n"
                                  "  -v                show the module's debug messages\n";

bool take_common_option(const std::vector<std::string> &args, size_t &i, CommonOptions &options, std::string *error)
{
    const std::string name = option_name(args[i]);
    std::string value;
    if (name == "-v" || name == "--verbose") {
        options.verbose = true;
        return true;
    }
    static const std::pair<const char *, const char *> module_options[] = {
        {"--gap-mode", "gap-mode"}, {"--file-caching", "file-caching"}, {"--file-cat", "file-cat"}};
    for (const auto &[flag, option] : module_options) {
        if (name == flag) {
            if (!take_value(args, i, &value, error))
                return true;
            if (name == "--gap-mode") {
                if (value == "remove")
                    value = "0";
                else if (value == "skip")
                    value = "1";
                else if (value == "zero" || value == "zero-fill")
                    value = "2";
            }
            options.module_options.emplace_back(option, value);
            return true;
        }
    }
    if (name == "--access") {
        if (take_value(args, i, &value, error))
            options.access_name = value;
        return true;
    }
    if (name == "--plugin") {
        if (take_value(args, i, &value, error))
            options.plugin = value;
        return true;
    }
    return false;
}

std::string program_directory()
{
#ifdef _WIN32
    char buffer[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::filesystem::path(std::string(buffer, length)).parent_path().string();
#else
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
#endif
}

std::string default_plugin_path()
{
    const std::filesystem::path here = program_directory();
    for (const std::filesystem::path &candidate :
         {here / plugin_file_name, here / ".." / "lib" / "karvel" / plugin_file_name}) {
        if (std::filesystem::exists(candidate))
            return candidate.string();
    }
    return (here / plugin_file_name).string();
}

void complain(const std::string &message) { std::cerr << "karvel: " << message << std::endl; }

bool write_all(std::FILE *out, const uint8_t *bytes, size_t count)
{
    return std::fwrite(bytes, 1, count, out) == count && std::fflush(out) == 0;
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
    for (const auto &[name, value] : options.module_options) {
        if (!host.set_option(name, value, &error)) {
            complain(error);
            *exit_status = exit_usage;
            return false;
        }
    }
    return true;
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
        if (option.type != ZEB_OPTION_INTEGER && option.type != ZEB_OPTION_STRING)
            continue;
        text += "  " + option.name + " (" + (option.type == ZEB_OPTION_INTEGER ? "integer" : "string");
        if (option.type == ZEB_OPTION_INTEGER)
            text += ", default " + std::to_string(option.int_value);
        if (option.has_range())
            text += ", " + std::to_string(option.range_min) + " to " + std::to_string(option.range_max);
        text += "): " + option.short_text + "\n";
        size_t start = 0;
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

#ifdef _WIN32
std::vector<std::string> utf8_arguments(int argc, char **argv)
{
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) {
        if (wide != nullptr)
            LocalFree(wide);
        return std::vector<std::string>(argv + 1, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<size_t>(length > 0 ? length : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), length, nullptr, nullptr);
        arg.resize(std::strlen(arg.c_str()));
        args.push_back(arg);
    }
    LocalFree(wide);
    return args;
}
#endif

} // namespace karvel_cli

int main(int argc, char **argv)
{
    using namespace karvel_cli;
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#else
    std::signal(SIGPIPE, SIG_IGN); // a player that quits is an EPIPE, not a signal
#endif
#ifdef _WIN32
    // The host takes UTF-8 paths: the arguments as UTF-8, whatever the code page.
    std::vector<std::string> args = utf8_arguments(argc, argv);
#else
    std::vector<std::string> args(argv + 1, argv + argc);
#endif
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << usage;
        return args.empty() ? exit_usage : exit_ok;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "cat")
        return command_cat(args);
    if (command == "info")
        return command_info(args);
    if (command == "shell")
        return command_shell(args);
    if (command == "module")
        return command_module(args);
    if (command == "demo")
        return command_demo(args);
    complain("unknown command \"" + command + "\" (karvel --help lists them)");
    return exit_usage;
}
