#ifdef _WIN32
#define _CRT_RAND_S // rand_s, the system's source of randomness
#endif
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
#include <string_view>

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
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace karvel_os {

// Ends the program that run_program waits for; safe in a signal handler.
void end_running_child();

namespace {

// Paths to remove when a signal ends the program: fixed storage, so that the
// handler touches nothing but these slots and the file system. The slots
// come in blocks, one more made whenever every slot is taken (a server's
// connections name paths at once, as many as there are connections), and
// never freed, so that the handler can walk them without a lock while
// another thread adds one. Threads name and keep paths under exit_mutex; a
// slot's path is written only while its order is 0, and the order, stored
// after the path, publishes it to the handler, which takes no lock.
struct ExitSlot {
    std::atomic<long> order{0}; // 0: free; else the order of naming
    char path[4096];            // no longer path can be removed by its name here
};
struct ExitBlock {
    ExitSlot slots[256];
    std::atomic<ExitBlock *> next{nullptr};
};
ExitBlock first_exit_block;
std::atomic<long> exit_order{0};
std::mutex exit_mutex;
// The program run_program waits for, 0 when none.
std::atomic<long> running_child{0};

template <class Visit> void for_each_exit_slot(Visit visit)
{
    for (ExitBlock *block = &first_exit_block; block != nullptr; block = block->next.load()) {
        for (ExitSlot &slot : block->slots)
            visit(slot);
    }
}

void remove_named_paths()
{
    for (;;) {
        // The latest named first: files inside a directory before it.
        ExitSlot *latest = nullptr;
        long latest_order = 0;
        for_each_exit_slot([&](ExitSlot &slot) {
            const long order = slot.order.load();
            if (order > latest_order) {
                latest = &slot;
                latest_order = order;
            }
        });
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
    if (path.size() >= sizeof first_exit_block.slots[0].path)
        return;
    std::lock_guard lock(exit_mutex);
    ExitSlot *free_slot = nullptr;
    ExitBlock *last = nullptr;
    for (ExitBlock *block = &first_exit_block; block != nullptr && free_slot == nullptr; block = block->next.load()) {
        last = block;
        for (ExitSlot &slot : block->slots) {
            if (slot.order.load() == 0) {
                free_slot = &slot;
                break;
            }
        }
    }
    if (free_slot == nullptr) {
        auto *block = new ExitBlock; // never freed: the handler may be walking it
        free_slot = &block->slots[0];
        last->next.store(block);
    }
    std::memcpy(free_slot->path, path.c_str(), path.size() + 1);
    free_slot->order.store(++exit_order);
}

void keep_at_exit(const std::string &path)
{
    std::lock_guard lock(exit_mutex);
    for_each_exit_slot([&](ExitSlot &slot) {
        if (slot.order.load() != 0 && path == slot.path)
            slot.order.store(0);
    });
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

// An argument as the C runtime of the started program splits its command
// line: quoted when it holds a blank or a quote, backslashes doubled before
// a quote.
static std::string command_line_word(const std::string &word)
{
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos)
        return word;
    std::string out = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < word.size() && word[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == word.size()) {
            out.append(backslashes * 2, '\\');
            break;
        }
        if (word[i] == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        out += word[i];
    }
    return out + "\"";
}

ProgramEnd run_program(const std::vector<std::string> &argv)
{
    ProgramEnd end;
    // The runtime joins the words with spaces as they are: each is quoted here.
    std::vector<std::string> quoted;
    for (const std::string &word : argv)
        quoted.push_back(command_line_word(word));
    std::vector<const char *> words;
    for (const std::string &word : quoted)
        words.push_back(word.c_str());
    words.push_back(nullptr);
    const intptr_t process = _spawnvp(_P_NOWAIT, argv[0].c_str(), words.data());
    if (process == -1) {
        end.error = std::strerror(errno);
        return end;
    }
    running_child.store(static_cast<long>(process));
    int status = -1;
    const intptr_t done = _cwait(&status, process, 0);
    running_child.store(0);
    if (done == -1) {
        end.error = std::strerror(errno);
        return end;
    }
    end.how = ProgramEnd::exited;
    end.code = status;
    return end;
}

std::optional<std::vector<std::string>> command_words(const std::string &text, std::string *error)
{
    std::vector<std::string> words;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return words;
    if (std::count(text.begin(), text.end(), '"') % 2 != 0) {
        *error = "a quote is left open";
        return std::nullopt;
    }
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(wide_length > 0 ? wide_length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), wide_length);
    int count = 0;
    LPWSTR *split = CommandLineToArgvW(wide.c_str(), &count);
    if (split == nullptr) {
        *error = "it cannot be split into words";
        return std::nullopt;
    }
    for (int i = 0; i < count; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, split[i], -1, nullptr, 0, nullptr, nullptr);
        std::string word(static_cast<size_t>(length > 0 ? length : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, split[i], -1, word.data(), length, nullptr, nullptr);
        word.resize(std::strlen(word.c_str()));
        words.push_back(word);
    }
    LocalFree(split);
    return words;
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

static bool random_bytes(uint8_t *out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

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

ProgramEnd run_program(const std::vector<std::string> &argv)
{
    ProgramEnd end;
    std::vector<char *> words;
    for (const std::string &word : argv)
        words.push_back(const_cast<char *>(word.c_str()));
    words.push_back(nullptr);
    pid_t child = 0;
    if (const int error = posix_spawnp(&child, words[0], nullptr, nullptr, words.data(), environ); error != 0) {
        end.error = std::strerror(error);
        return end;
    }
    running_child.store(child);
    int status = 0;
    pid_t done = -1;
    while ((done = ::waitpid(child, &status, 0)) == -1 && errno == EINTR) {
    }
    running_child.store(0);
    if (done != child) {
        end.error = std::strerror(errno);
    } else if (WIFEXITED(status)) {
        end.how = ProgramEnd::exited;
        end.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.how = ProgramEnd::killed;
        end.code = WTERMSIG(status);
    }
    return end;
}

std::optional<std::vector<std::string>> command_words(const std::string &text, std::string *error)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    const std::string_view quoted_in_double("\"\\$`\n"); // what a backslash quotes within double quotes
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\' && i + 1 < text.size()) {
            if (text[++i] != '\n') // a backslash and a newline join two lines
                word += text[i];
            continue;
        }
        if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) {
                *error = "a quote (') is left open";
                return std::nullopt;
            }
            word += text.substr(i + 1, end - i - 1);
            i = end;
            continue;
        }
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size() && quoted_in_double.find(text[i + 1]) != std::string_view::npos) {
                    if (text[++i] != '\n')
                        word += text[i];
                    continue;
                }
                word += text[i];
            }
            if (i >= text.size()) {
                *error = "a quote (\") is left open";
                return std::nullopt;
            }
            continue;
        }
        word += c;
    }
    if (in_word)
        words.push_back(std::move(word));
    return words;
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

static bool random_bytes(uint8_t *out, size_t count)
{
    std::FILE *source = std::fopen("/dev/urandom", "rb");
    if (source == nullptr)
        return false;
    const bool read = std::fread(out, 1, count, source) == count;
    std::fclose(source);
    return read;
}

#endif

std::string signal_name(int number)
{
    static const std::pair<int, const char *> names[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"},
        {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
#ifndef _WIN32
        {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}, {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGBUS, "SIGBUS"},
        {SIGTRAP, "SIGTRAP"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
#endif
    };
    for (const auto &[value, name] : names) {
        if (value == number)
            return name;
    }
    return "signal " + std::to_string(number);
}

std::string random_token(size_t bytes)
{
    std::vector<uint8_t> random(bytes);
    if (!random_bytes(random.data(), random.size()))
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const uint8_t byte : random) {
        token += digits[byte >> 4];
        token += digits[byte & 0x0F];
    }
    return token;
}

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

double processor_seconds()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME &t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7; // 100 ns ticks
#else
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

FileStamp stamp_of(const std::string &path)
{
    FileStamp stamp;
#ifdef _WIN32
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100 ns ticks since 1601 to nanoseconds since 1970.
    auto unix_ns = [](const FILETIME &t) {
        const auto ticks = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
        return (ticks - 116444736000000000LL) * 100;
    };
    stamp.looked = unix_ns(now);
    const HANDLE file =
        CreateFileW(std::filesystem::path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return stamp;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    if (!known)
        return stamp;
    stamp.found = true;
    stamp.regular = disk && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    stamp.device = information.dwVolumeSerialNumber;
    stamp.inode = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    stamp.size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    stamp.written = unix_ns(information.ftLastWriteTime);
    stamp.changed = stamp.written;
#else
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    stamp.looked = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return stamp;
    stamp.found = true;
    stamp.regular = S_ISREG(status.st_mode);
    stamp.device = static_cast<uint64_t>(status.st_dev);
    stamp.inode = static_cast<uint64_t>(status.st_ino);
    stamp.size = static_cast<uint64_t>(status.st_size);
    stamp.written = static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    stamp.changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
#endif
    return stamp;
}

} // namespace karvel_os
