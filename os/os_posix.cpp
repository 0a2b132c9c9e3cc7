// The POSIX half of the platform layer (Linux and the other Unix systems):
// the process set-up and its signals, the arguments, where the program lies,
// terminals, programs started and how they ended, the shell's words and
// quotes, pipes, private and exclusive files, page-aligned memory, file
// stamps and times, randomness from /dev/urandom. What is the same on every
// platform is in os.cpp; nothing here is for Windows (os_windows.cpp).
#include "os.h"
#include "os_half.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace karvel_os {

namespace {

// The program run_program waits for, 0 when none.
std::atomic<long> running_child{0};

} // namespace

void half::remove_path(const char *path)
{
    if (::unlink(path) != 0)
        ::rmdir(path);
}

std::span<const half::SignalName> half::more_signal_names()
{
    static const SignalName names[] = {
        {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"}, {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGBUS, "SIGBUS"},
        {SIGTRAP, "SIGTRAP"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
    };
    return names;
}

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
        action.sa_handler = half::on_ending_signal;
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

int half::terminal_columns()
{
    struct winsize size {};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}

void half::end_running_child()
{
    if (const long child = running_child.load(); child != 0)
        ::kill(static_cast<pid_t>(child), SIGTERM);
}

const char half::path_separator = ':';

std::span<const char *const> half::program_suffixes()
{
    static const char *const suffixes[] = {""};
    return suffixes;
}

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

std::FILE *half::open_pipe(const std::string &command) { return popen(command.c_str(), "w"); }

int half::close_pipe(std::FILE *pipe)
{
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool half::make_private_directory(const std::string &path) { return ::mkdir(path.c_str(), 0700) == 0; }

constexpr size_t page = 4096;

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
int half::create_exclusive(const std::string &path, int *mode)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    *mode = static_cast<int>(0666 & ~mask);
    return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
}

void half::set_mode(int fd, int mode) { ::fchmod(fd, static_cast<mode_t>(mode)); }

std::FILE *half::open_for_writing(int fd) { return ::fdopen(fd, "wb"); }

bool reader_gone(std::FILE *stream)
{
    pollfd output{fileno(stream), 0, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

bool half::random_bytes(uint8_t *out, size_t count)
{
    std::FILE *source = std::fopen("/dev/urandom", "rb");
    if (source == nullptr)
        return false;
    const bool read = std::fread(out, 1, count, source) == count;
    std::fclose(source);
    return read;
}

std::optional<double> seconds_since_written(const std::string &path)
{
    struct stat status {};
    timespec now {};
    if (::stat(path.c_str(), &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return std::nullopt;
    return static_cast<double>(now.tv_sec - status.st_mtim.tv_sec) +
           static_cast<double>(now.tv_nsec - status.st_mtim.tv_nsec) / 1e9;
}

FileStamp stamp_of(const std::string &path)
{
    FileStamp stamp;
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
    return stamp;
}

} // namespace karvel_os
