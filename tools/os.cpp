/*
 * Puts the parts of the program that depend on the system behind one set of functions, with a
 * Windows and a POSIX version chosen when it is built. Each branch also defines the static helpers
 * terminal_columns, open_pipe and close_pipe, on which the common code after the branches rests:
 * terminal_width and PipeToCommand.
 */
#include "os.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace karvel_os {

#ifdef _WIN32

// In text mode Windows would write each line feed as two bytes and take Ctrl-Z as the end of the
// input, which would spoil binary data.
void prepare_process()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

// The host takes UTF-8 paths: the arguments as UTF-8, whatever the code page.
std::vector<std::string> arguments(int argc, char **argv)
{
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // When the wide list does not match argc, the arguments are passed on as main received them.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr)
            LocalFree(wide);
        return std::vector<std::string>(argv + 1, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        // The length counts the closing null because -1 was passed, and the resize below cuts it
        // off again. An argument that cannot be converted becomes an empty string and keeps its
        // place.
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<size_t>(length > 0 ? length : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), length, nullptr, nullptr);
        arg.resize(std::strlen(arg.c_str()));
        args.push_back(arg);
    }
    LocalFree(wide);
    return args;
}

std::string program_directory()
{
    char buffer[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::filesystem::path(std::string(buffer, length)).parent_path().string();
}

const char *plugin_file_name() { return "libaccess_karvel_plugin.dll"; }

bool is_terminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

// 0 stands for unknown and sends terminal_width on to COLUMNS.
static int terminal_columns() { return 0; }

bool have_program(const char *name)
{
    const std::string probe = std::string("where ") + name + " >NUL 2>&1";
    return std::system(probe.c_str()) == 0;
}

std::string shell_quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
}

static std::FILE *open_pipe(const std::string &command) { return _popen(command.c_str(), "wb"); }
static int close_pipe(std::FILE *pipe) { return _pclose(pipe); }

#else

// A write to a pipe whose reader has gone then fails with an error instead of ending the process.
void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> arguments(int argc, char **argv) { return std::vector<std::string>(argv + 1, argv + argc); }

std::string program_directory()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

const char *plugin_file_name() { return "libaccess_karvel_plugin.so"; }

bool is_terminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

static int terminal_columns()
{
    struct winsize size {};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}

bool have_program(const char *name)
{
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// Nothing is special to the shell inside single quotes but the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

static std::FILE *open_pipe(const std::string &command) { return popen(command.c_str(), "w"); }

static int close_pipe(std::FILE *pipe)
{
    // Gives the command's own exit status, and -1 when it was ended by a signal or could not be
    // waited for.
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

int terminal_width()
{
    if (const int columns = terminal_columns(); columns > 0)
        return columns;
    if (const char *columns = std::getenv("COLUMNS")) {
        // Text that is no number gives 0 and so falls through to 80.
        const int value = std::atoi(columns);
        if (value > 0)
            return value;
    }
    return 80;
}

PipeToCommand::PipeToCommand(const std::string &command) : pipe_(open_pipe(command)) {}

PipeToCommand::~PipeToCommand() { close(); }

int PipeToCommand::close()
{
    if (pipe_ == nullptr)
        return -1;
    // Cleared before the pipe is closed, so that the destructor after an explicit close() finds
    // nothing to do. A second call, or a pipe that never opened, gives -1.
    std::FILE *pipe = pipe_;
    pipe_ = nullptr;
    return close_pipe(pipe);
}

} // namespace karvel_os
