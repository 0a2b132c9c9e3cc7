#include "os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace karvel_os {

// Ends the program that run_program waits for; safe in a signal handler.
void end_running_child();

namespace {

// Paths to remove when a signal ends the program: fixed storage, so that the
// handler touches nothing but these slots and the file system. Threads name
// and keep paths under exit_mutex (a server's connections do it at once); a
// slot's path is written only while its order is 0, and the order, stored
// after the path, publishes it to the handler, which takes no lock.
struct ExitSlot {
    std::atomic<long> order{0}; // 0: free; else the order of naming
    char path[4096];
};
ExitSlot exit_slots[256];
std::atomic<long> exit_order{0};
std::mutex exit_mutex;
// The program run_program waits for, 0 when none.
std::atomic<long> running_child{0};

void remove_named_paths()
{
    for (;;) {
        // The latest named first: files inside a directory before it.
        ExitSlot *latest = nullptr;
        long latest_order = 0;
        for (ExitSlot &slot : exit_slots) {
            const long order = slot.order.load();
            if (order > latest_order) {
                latest = &slot;
                latest_order = order;
            }
        }
        if (latest == nullptr)
            return;
#ifdef _WIN32
        if (::_unlink(latest->path) != 0)
            ::_rmdir(latest->path);
#else
        if (::unlink(latest->path) != 0)
            ::rmdir(latest->path);
#endif
        latest->order.store(0);
    }
}

// Removes what was named, then ends the program by the same signal (it is
// delivered once the handler returns).
extern "C" void on_ending_signal(int signal_number)
{
    const int saved_errno = errno;
    end_running_child();
    remove_named_paths();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    errno = saved_errno;
}

std::string random_suffix()
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 10; ++i)
        suffix += digits[random() % 36];
    return suffix;
}

} // namespace

void remove_at_exit(const std::string &path)
{
    if (path.size() >= sizeof exit_slots[0].path)
        return;
    std::lock_guard lock(exit_mutex);
    for (ExitSlot &slot : exit_slots) {
        if (slot.order.load() != 0)
            continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.order.store(++exit_order);
        return;
    }
}

void keep_at_exit(const std::string &path)
{
    std::lock_guard lock(exit_mutex);
    for (ExitSlot &slot : exit_slots) {
        if (slot.order.load() != 0 && path == slot.path)
            slot.order.store(0);
    }
}

#ifdef _WIN32

void prepare_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) == -1) {
            const int null = ::_open("NUL", _O_RDONLY);
            if (null != fd && null >= 0) {
                ::_dup2(null, fd);
                ::_close(null);
            }
        }
    }
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    std::signal(SIGINT, on_ending_signal);
    std::signal(SIGTERM, on_ending_signal);
}

// The host takes UTF-8 paths: the arguments as UTF-8, whatever the code page.
std::vector<std::string> arguments(int argc, char **argv)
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

std::string program_directory()
{
    char buffer[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::filesystem::path(std::string(buffer, length)).parent_path().string();
}

const char *plugin_file_name() { return "libaccess_karvel_plugin.dll"; }

bool is_terminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

static int terminal_columns() { return 0; }

void end_running_child()
{
    if (const long child = running_child.load(); child != 0)
        TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(child)), 1);
}

static const char path_separator = ';';
static const char *const program_suffixes[] = {".exe", ".bat", ".cmd"};

int run_program(const std::vector<std::string> &argv)
{
    std::vector<const char *> words;
    for (const std::string &word : argv)
        words.push_back(word.c_str());
    words.push_back(nullptr);
    const intptr_t process = _spawnvp(_P_NOWAIT, words[0], words.data());
    if (process == -1)
        return -1;
    running_child.store(static_cast<long>(process));
    int status = -1;
    const intptr_t done = _cwait(&status, process, 0);
    running_child.store(0);
    return done == -1 ? -1 : status;
}

std::string shell_quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
}

std::string remove_directory_command(const std::string &path) { return "rmdir /s /q " + shell_quote(path); }

static std::FILE *open_pipe(const std::string &command) { return _popen(command.c_str(), "wb"); }
static int close_pipe(std::FILE *pipe) { return _pclose(pipe); }

static bool make_private_directory(const std::string &path) { return ::_mkdir(path.c_str()) == 0; }

static constexpr size_t page = 4096;

PageBuffer::PageBuffer(size_t size) : data_(static_cast<uint8_t *>(_aligned_malloc(size, page))), size_(size)
{
    if (data_ == nullptr)
        throw std::bad_alloc();
}

PageBuffer::~PageBuffer() { _aligned_free(data_); }

static int create_exclusive(const std::string &path, int *mode)
{
    *mode = 0;
    return ::_open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}

static void set_mode(int, int) {}

bool reader_gone(std::FILE *) { return false; }

#else

void prepare_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null != fd && null >= 0) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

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

void end_running_child()
{
    if (const long child = running_child.load(); child != 0)
        ::kill(static_cast<pid_t>(child), SIGTERM);
}

static const char path_separator = ':';
static const char *const program_suffixes[] = {""};

int run_program(const std::vector<std::string> &argv)
{
    std::vector<char *> words;
    for (const std::string &word : argv)
        words.push_back(const_cast<char *>(word.c_str()));
    words.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, words[0], nullptr, nullptr, words.data(), environ) != 0)
        return -1;
    running_child.store(child);
    int status = 0;
    pid_t done = -1;
    while ((done = ::waitpid(child, &status, 0)) == -1 && errno == EINTR) {
    }
    running_child.store(0);
    return done == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string remove_directory_command(const std::string &path) { return "rm -r " + shell_quote(path); }

static std::FILE *open_pipe(const std::string &command) { return popen(command.c_str(), "w"); }

static int close_pipe(std::FILE *pipe)
{
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static bool make_private_directory(const std::string &path) { return ::mkdir(path.c_str(), 0700) == 0; }

static constexpr size_t page = 4096;

PageBuffer::PageBuffer(size_t size) : data_(nullptr), size_(size)
{
    void *memory = nullptr;
    if (::posix_memalign(&memory, page, size) != 0)
        throw std::bad_alloc();
    data_ = static_cast<uint8_t *>(memory);
}

PageBuffer::~PageBuffer() { std::free(data_); }

// Made readable as a new file would be: the mode of the file it replaces,
// else what the umask leaves of 0666.
static int create_exclusive(const std::string &path, int *mode)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    *mode = static_cast<int>(0666 & ~mask);
    return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
}

static void set_mode(int fd, int mode) { ::fchmod(fd, static_cast<mode_t>(mode)); }

bool reader_gone(std::FILE *stream)
{
    pollfd output{fileno(stream), 0, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

#endif

bool have_program(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "";
    size_t start = 0;
    for (;;) {
        const size_t end = directories.find(path_separator, start);
        const std::string directory = directories.substr(start, end == std::string::npos ? end : end - start);
        for (const char *suffix : program_suffixes) {
            const std::filesystem::path candidate =
                std::filesystem::path(directory.empty() ? "." : directory) / (std::string(name) + suffix);
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error) &&
                (std::filesystem::status(candidate, error).permissions() & std::filesystem::perms::owner_exec) !=
                    std::filesystem::perms::none)
                return true;
        }
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

int terminal_width()
{
    if (const int columns = terminal_columns(); columns > 0)
        return columns;
    if (const char *columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value > 0)
            return static_cast<int>(std::min<long>(value, 100000));
    }
    return 80;
}

PipeToCommand::PipeToCommand(const std::string &command) : pipe_(open_pipe(command)) {}

PipeToCommand::~PipeToCommand() { close(); }

int PipeToCommand::close()
{
    if (pipe_ == nullptr)
        return -1;
    std::FILE *pipe = pipe_;
    pipe_ = nullptr;
    return close_pipe(pipe);
}

PrivateDirectory::PrivateDirectory(const std::string &prefix, const std::string &parent)
{
    std::error_code error;
    const std::filesystem::path base =
        parent.empty() ? std::filesystem::temp_directory_path(error) : std::filesystem::path(parent);
    if (error) {
        error_ = error.message();
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = (base / (prefix + random_suffix())).string();
        if (make_private_directory(candidate)) {
            path_ = candidate;
            remove_at_exit(path_);
            return;
        }
        if (errno != EEXIST) {
            error_ = std::strerror(errno);
            return;
        }
    }
    error_ = "no free name";
}

PrivateDirectory::~PrivateDirectory()
{
    if (path_.empty() || keep_)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    forget();
}

void PrivateDirectory::forget() const
{
    for (const std::string &file : files_)
        keep_at_exit(file);
    keep_at_exit(path_);
}

std::string PrivateDirectory::file(const std::string &name) const
{
    const std::string full = (std::filesystem::path(path_) / name).string();
    if (!keep_) {
        remove_at_exit(full);
        files_.push_back(full);
    }
    return full;
}

void PrivateDirectory::keep()
{
    keep_ = true;
    forget();
}

ReplacingOutput::ReplacingOutput(const std::string &path) : path_(path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr)
            error_ = std::strerror(errno);
        return;
    }
    const std::filesystem::path target(path);
    for (int attempt = 0; attempt < 100 && file_ == nullptr; ++attempt) {
        const std::string candidate =
            (target.parent_path() / ("." + target.filename().string() + ".karvel-" + random_suffix())).string();
        int mode = 0;
        const int fd = create_exclusive(candidate, &mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            error_ = std::strerror(errno);
            return;
        }
        if (std::filesystem::exists(status))
            mode = static_cast<int>(status.permissions() & std::filesystem::perms::mask);
        set_mode(fd, mode);
        temporary_ = candidate;
        remove_at_exit(temporary_);
#ifdef _WIN32
        file_ = ::_fdopen(fd, "wb");
#else
        file_ = ::fdopen(fd, "wb");
#endif
    }
    if (file_ == nullptr && error_.empty())
        error_ = "no free name beside it";
}

ReplacingOutput::~ReplacingOutput()
{
    if (file_ != nullptr)
        std::fclose(file_);
    if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        keep_at_exit(temporary_);
    }
}

bool ReplacingOutput::commit()
{
    std::FILE *file = file_;
    file_ = nullptr;
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error_ = std::strerror(written ? errno : write_error);
        return false;
    }
    if (temporary_.empty())
        return true;
    std::error_code error;
    std::filesystem::rename(temporary_, path_, error);
    if (error) {
        error_ = error.message();
        return false;
    }
    keep_at_exit(temporary_);
    temporary_.clear();
    return true;
}

std::optional<double> seconds_since_written(const std::string &path)
{
#ifdef _WIN32
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    auto ticks = [](const FILETIME &t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(now) - ticks(data.ftLastWriteTime)) / 1e7; // 100 ns ticks
#else
    struct stat status {};
    timespec now {};
    if (::stat(path.c_str(), &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return std::nullopt;
    return static_cast<double>(now.tv_sec - status.st_mtim.tv_sec) +
           static_cast<double>(now.tv_nsec - status.st_mtim.tv_nsec) / 1e9;
#endif
}

} // namespace karvel_os
