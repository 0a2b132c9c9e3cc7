// The POSIX half of the platform layer (Linux and the other Unix systems):
// the process set-up and its signals, the arguments, where the program lies,
// terminals, programs started and how they ended, the browser started, the
// shell's words and quotes, pipes, private and exclusive files, page-aligned
// memory, file stamps and times, the reads of a client's files, randomness
// from /dev/urandom, changes in folders (inotify where the system has it,
// Linux; none elsewhere), files held locked (flock) and the state folder.
// What is the same on every platform is in os.cpp; nothing here is for
// Windows (os_windows.cpp).
#include "os.h"
#include "os_half.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#ifdef __linux__
#include <sys/prctl.h>
#endif

#if KARVEL_HAVE_INOTIFY
#include <climits>
#include <unordered_map>

#include <sys/eventfd.h>
#include <sys/inotify.h>
#endif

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

namespace {
// The write end of the BeforeEnding held, -1 when none is; whether it was
// handed a signal.
std::atomic<int> ending_pipe{-1};
std::atomic<bool> ending_handed{false};
} // namespace

bool half::hand_over_ending(int signal_number)
{
    const int fd = ending_pipe.load();
    if (fd < 0 || ending_handed.exchange(true))
        return false;
    const auto byte = static_cast<unsigned char>(signal_number);
    return ::write(fd, &byte, 1) == 1;
}

struct BeforeEnding::State {
    int read_end = -1, write_end = -1;
    std::thread thread;
};

BeforeEnding::BeforeEnding(std::function<void()> call)
{
    int ends[2];
    if (ending_pipe.load() >= 0 || ::pipe2(ends, O_CLOEXEC) != 0)
        return;
    state_ = std::make_unique<State>();
    state_->read_end = ends[0];
    state_->write_end = ends[1];
    state_->thread = std::thread([read_end = ends[0], call = std::move(call)] {
        unsigned char byte = 0;
        ssize_t got;
        while ((got = ::read(read_end, &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1 || byte == 0)
            return; // let go of
        call();
        half::end_by_signal(byte);
    });
    ending_handed.store(false);
    ending_pipe.store(ends[1]);
}

BeforeEnding::~BeforeEnding()
{
    if (!state_)
        return;
    ending_pipe.store(-1);
    const unsigned char none = 0;
    if (!ending_handed.load())
        (void)!::write(state_->write_end, &none, 1);
    state_->thread.join(); // after a signal handed over, the program ends there
    ::close(state_->read_end);
    ::close(state_->write_end);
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

// Started by fork and exec, not posix_spawn, for what the child must do
// between them: on Linux it asks for SIGTERM when the thread that started it
// ends (this program killed outright, SIGKILL included: a player must not
// play on, holding the stream's URL), and ends at once if that has happened
// already. Every signal is blocked across the fork, so that no handler of
// this program's runs in the child (one that removes this program's files);
// the child sets the ending signals' handlers back before it lets them in.
// What makes the exec fail comes back through a pipe closed by the exec.
ProgramEnd run_program(const std::vector<std::string> &argv)
{
    ProgramEnd end;
    std::vector<char *> words;
    for (const std::string &word : argv)
        words.push_back(const_cast<char *>(word.c_str()));
    words.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        end.error = std::strerror(errno);
        return end;
    }
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
            ::signal(signal_number, SIG_DFL);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
#endif
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::execvp(words[0], words.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        end.error = std::strerror(fork_error);
        return end;
    }
    running_child.store(child);
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    int status = 0;
    pid_t done = -1;
    while ((done = ::waitpid(child, &status, 0)) == -1 && errno == EINTR) {
    }
    running_child.store(0);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        end.error = std::strerror(exec_error);
    } else if (done != child) {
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

bool open_in_browser(const std::string &url, std::string *error,
                     const std::function<void(const std::string &)> &failed)
{
    static const char opener[] = "xdg-open";
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Nothing to read; what it says goes with this program's messages, not
    // into the listing on standard output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // A browser it starts outlives this program: it must not hold the
    // server's socket, and the port, after it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // Its own process group: Ctrl-C ends the server, not a browser just started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string word = url;
    char *words[] = {const_cast<char *>(opener), word.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, opener, &actions, &attributes, words, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        *error = std::string(opener) + ": " + std::strerror(spawned);
        return false;
    }
    // It may wait as long as the browser it starts runs: waited for aside,
    // and forgotten if this program ends first.
    std::thread([child, failed] {
        int status = 0;
        pid_t done = -1;
        while ((done = ::waitpid(child, &status, 0)) == -1 && errno == EINTR) {
        }
        if (done != child)
            failed(std::string(opener) + ": " + std::strerror(errno));
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            failed(std::string(opener) + " exited with status " + std::to_string(WEXITSTATUS(status)));
        else if (WIFSIGNALED(status))
            failed(std::string(opener) + " was ended by " + signal_name(WTERMSIG(status)));
    }).detach();
    return true;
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

void half::close_file(int fd) { ::close(fd); }

namespace {

// Takes flock's lock on fd, asked again until the deadline while another
// holds it (once only without one), and tells whether fd is then still the
// file at path (a file or directory removed, or another in its place,
// between the open and the lock is not): 0 when held; else EWOULDBLOCK
// (another's), ENOENT (gone or replaced) or the lock's own error.
int lock_as_named(int fd, const std::string &path, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 &&
           (errno == EINTR || (errno == EWOULDBLOCK && deadline && std::chrono::steady_clock::now() < *deadline))) {
        if (errno == EWOULDBLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (locked != 0)
        return errno;
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::lstat(path.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return ENOENT;
    return 0;
}

// The path opened for the lock on it (a directory or a file, never a link,
// never waiting on a FIFO), locked when no one else holds it, and still
// the one at the path: -1, with *lost set when the lock is another's or the
// path has gone or names another since.
int open_locked(const std::string &path, bool *lost)
{
    *lost = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *lost = errno == ENOENT;
        return -1;
    }
    if (const int error = lock_as_named(fd, path, std::nullopt); error != 0) {
        *lost = error == EWOULDBLOCK || error == ENOENT;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// flock's lock belongs to the open file, which the process holds until it
// ends (opened close-on-exec: no program it starts holds it after it).
intptr_t half::hold_lock(const std::string &path, bool *lost) { return open_locked(path, lost); }

void half::let_go_lock(intptr_t lock)
{
    if (lock >= 0)
        ::close(static_cast<int>(lock));
}

// Removed while the lock is held: a maker that opens it meanwhile finds it
// taken, or gone.
void half::remove_unlocked(const std::string &path)
{
    bool lost = false;
    const int fd = open_locked(path, &lost);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ::close(fd);
}

uint64_t half::process_id() { return static_cast<uint64_t>(::getpid()); }

// Linux: the start of the process in clock ticks since the boot, the 22nd
// field of /proc/ID/stat (after the name, which may hold spaces and
// parentheses of its own).
uint64_t half::process_start(uint64_t id)
{
    std::FILE *stat = std::fopen(("/proc/" + std::to_string(id) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return 0;
    char text[1024];
    const size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[got] = '\0';
    const char *field = std::strrchr(text, ')');
    for (int number = 2; field != nullptr && number < 22; ++number)
        field = std::strchr(field + 1, ' ');
    return field == nullptr ? 0 : std::strtoull(field + 1, nullptr, 10);
}

bool half::process_runs(uint64_t id, uint64_t start)
{
    if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max()))
        return false;
    if (::kill(static_cast<pid_t>(id), 0) != 0 && errno != EPERM)
        return false;
    return start == 0 || process_start(id) == start;
}

bool half::owned_by_this_user(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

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

bool share_port(intptr_t handle)
{
#ifdef SO_REUSEPORT
    const int on = 1;
    return ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
#else
    (void)handle;
    return false;
#endif
}

std::optional<uint64_t> descriptor_limit(uint64_t want)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

double processor_seconds()
{
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace {

int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

FileStamp stamp_from(const struct stat &status, int64_t looked)
{
    FileStamp stamp;
    stamp.looked = looked;
    stamp.found = true;
    stamp.regular = S_ISREG(status.st_mode);
    stamp.device = static_cast<uint64_t>(status.st_dev);
    stamp.inode = static_cast<uint64_t>(status.st_ino);
    stamp.size = static_cast<uint64_t>(status.st_size);
    stamp.written = static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    stamp.changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    return stamp;
}

} // namespace

FileStamp stamp_of(const std::string &path)
{
    const int64_t looked = now_ns();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        FileStamp stamp;
        stamp.looked = looked;
        return stamp;
    }
    return stamp_from(status, looked);
}

ReadOnlyFile::ReadOnlyFile(const std::string &path)
{
    stamp_.looked = now_ns();
    // Non-blocking: the open of a FIFO would wait for a writer, a device's
    // for its medium. No controlling terminal is taken either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        outcome_ = errno == ENOENT || errno == ENOTDIR ? missing : failed;
        error_ = std::strerror(errno);
        return;
    }
    handle_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error_ = std::strerror(errno);
        close();
        return;
    }
    stamp_ = stamp_from(status, stamp_.looked);
    if (!S_ISREG(status.st_mode)) {
        outcome_ = not_regular;
        close();
        return;
    }
    // A regular file's reads as they always are, blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        error_ = std::strerror(errno);
        close();
        return;
    }
    outcome_ = opened;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

void ReadOnlyFile::close()
{
    if (handle_ != -1)
        ::close(static_cast<int>(handle_));
    handle_ = -1;
}

int64_t ReadOnlyFile::read(uint8_t *into, size_t count)
{
    if (handle_ == -1)
        return -1;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), into, count);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            error_ = std::strerror(errno);
            return -1;
        }
    }
}

int64_t ReadOnlyFile::read_at(uint64_t offset, uint8_t *into, size_t count)
{
    if (handle_ == -1)
        return -1;
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(handle_), into, count, static_cast<off_t>(offset));
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            error_ = std::strerror(errno);
            return -1;
        }
    }
}

std::vector<std::pair<uint64_t, uint64_t>> holes_of(const std::string &path, uint64_t from, uint64_t to)
{
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return holes;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        to = std::min<uint64_t>(to, static_cast<uint64_t>(status.st_size));
        for (uint64_t at = from; at < to;) {
            const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO) // no data from here to the end
                    holes.emplace_back(at, to);
                break; // else the file system cannot tell
            }
            if (static_cast<uint64_t>(data) > at)
                holes.emplace_back(at, std::min<uint64_t>(static_cast<uint64_t>(data), to));
            const off_t hole = lseek(fd, data, SEEK_HOLE);
            if (hole < 0)
                break;
            at = static_cast<uint64_t>(hole);
        }
    }
    ::close(fd);
    return holes;
}

#if KARVEL_HAVE_INOTIFY

// One inotify queue for every folder, and an eventfd that wake() counts up
// and a wait reads back to 0. The watches are inotify's watch descriptors,
// one for each folder however often it is added (inotify gives the same for
// the same folder), counted; events of descriptors no longer counted (their
// last remove() came) are dropped. The queue is read, and its events told,
// under the mutex that add() and remove() take, so that no event is read for
// a watch that add() has made but not yet counted.
struct FolderChanges::State {
    int inotify = -1;
    int wake = -1; // eventfd
    std::string error;
    half::Waker waker; // while not available

    struct Watch {
        int references = 0; // add()s not yet undone by remove()
        bool gone = false;  // folder_gone told: the system watches it no more
    };
    std::mutex mutex;
    std::unordered_map<int, Watch> watches; // by watch descriptor

    // Room for many of the largest events (a whole name), read at once.
    static constexpr size_t largest_event = sizeof(inotify_event) + NAME_MAX + 1;
    alignas(inotify_event) char events[64 * largest_event];

    void tell(const inotify_event &event, const std::string &name, std::vector<FolderChange> *changes);
};

namespace {

constexpr uint32_t watched_events = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// An event of a file in the folder, as a change of it.
constexpr struct {
    uint32_t event;
    FolderChange::Kind kind;
} file_events[] = {
    {IN_CREATE, FolderChange::created},          {IN_MODIFY, FolderChange::modified},
    {IN_ATTRIB, FolderChange::attributes},       {IN_CLOSE_WRITE, FolderChange::written},
    {IN_MOVED_FROM, FolderChange::renamed_away}, {IN_MOVED_TO, FolderChange::renamed_here},
    {IN_DELETE, FolderChange::removed},
};

} // namespace

FolderChanges::FolderChanges() : state_(std::make_unique<State>())
{
    state_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state_->inotify < 0) {
        state_->error = std::string("no inotify queue: ") + std::strerror(errno);
        return;
    }
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->wake < 0) {
        state_->error = std::string("no eventfd: ") + std::strerror(errno);
        ::close(state_->inotify);
        state_->inotify = -1;
    }
}

FolderChanges::~FolderChanges()
{
    if (state_->inotify >= 0)
        ::close(state_->inotify); // its watches go with it
    if (state_->wake >= 0)
        ::close(state_->wake);
}

bool FolderChanges::available() const { return state_->inotify >= 0; }

const std::string &FolderChanges::error() const { return state_->error; }

int FolderChanges::add(const std::string &folder, std::string *error)
{
    if (!available()) {
        *error = state_->error;
        return -1;
    }
    std::lock_guard lock(state_->mutex);
    const int watch = ::inotify_add_watch(state_->inotify, folder.c_str(), watched_events);
    if (watch < 0) {
        *error = errno == ENOSPC ? "the user's limit of watched folders is reached (fs.inotify.max_user_watches)"
                                 : std::strerror(errno);
        return -1;
    }
    State::Watch &counted = state_->watches[watch];
    counted.gone = false; // a descriptor the system gives again is watched again
    ++counted.references;
    return watch;
}

void FolderChanges::remove(int watch)
{
    if (!available())
        return;
    std::lock_guard lock(state_->mutex);
    const auto found = state_->watches.find(watch);
    if (found == state_->watches.end() || --found->second.references > 0)
        return;
    if (!found->second.gone)
        ::inotify_rm_watch(state_->inotify, watch); // its IN_IGNORED is dropped, as it is no longer counted
    state_->watches.erase(found);
}

void FolderChanges::State::tell(const inotify_event &event, const std::string &name,
                                std::vector<FolderChange> *changes)
{
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        changes->push_back({-1, {}, FolderChange::lost});
        return;
    }
    const auto found = watches.find(event.wd);
    if (found == watches.end() || found->second.gone)
        return; // removed, or told gone already
    if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        found->second.gone = true;
        // A folder moved elsewhere is still watched there: no more of it.
        // (A removed or unmounted one ends its watch itself.)
        if ((event.mask & IN_MOVE_SELF) != 0)
            ::inotify_rm_watch(inotify, event.wd);
        changes->push_back({event.wd, {}, FolderChange::folder_gone});
        return;
    }
    // The folder's own times (a name-less event) and folders inside it are
    // not its files.
    if (name.empty() || (event.mask & IN_ISDIR) != 0)
        return;
    for (const auto &[bit, kind] : file_events) {
        if ((event.mask & bit) != 0)
            changes->push_back({event.wd, name, kind});
    }
}

std::vector<FolderChange> FolderChanges::wait(std::chrono::milliseconds timeout)
{
    State &state = *state_;
    if (!available()) {
        state.waker.wait(timeout);
        return {};
    }
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + half::bounded_timeout(timeout);
    pollfd ready[2] = {{state.inotify, POLLIN, 0}, {state.wake, POLLIN, 0}};
    for (;;) {
        // Until the deadline, through signals and waits longer than poll()
        // takes at once.
        using Count = std::chrono::milliseconds::rep;
        const Count left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        ready[0].revents = ready[1].revents = 0;
        const int count = ::poll(ready, 2, static_cast<int>(std::clamp<Count>(left, 0, INT_MAX)));
        if (count > 0 || (count < 0 && errno != EINTR) || (count == 0 && clock::now() >= deadline))
            break;
    }
    if ((ready[1].revents & POLLIN) != 0) {
        uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t got = ::read(state.wake, &wakes, sizeof wakes); // back to 0
    }
    // Every event ready, also when woken: the burst that came with the wake.
    std::vector<FolderChange> changes;
    std::lock_guard lock(state.mutex);
    for (;;) {
        const ssize_t got = ::read(state.inotify, state.events, sizeof state.events);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // EAGAIN: all read
        const auto end = static_cast<size_t>(got);
        for (size_t at = 0; at + sizeof(inotify_event) <= end;) {
            inotify_event event;
            std::memcpy(&event, state.events + at, sizeof event);
            const size_t name_at = at + sizeof event;
            if (event.len > end - name_at)
                break; // never: the system gives whole events
            // The name is padded with NULs, at least one.
            state.tell(event, std::string(state.events + name_at, ::strnlen(state.events + name_at, event.len)),
                       &changes);
            at = name_at + event.len;
        }
    }
    return changes;
}

void FolderChanges::wake()
{
    if (!available()) {
        state_->waker.wake();
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
}

#else

// No notification here: the caller looks at its files.
struct FolderChanges::State {
    std::string error = "no change notification on this system";
    half::Waker waker;
};

FolderChanges::FolderChanges() : state_(std::make_unique<State>()) {}
FolderChanges::~FolderChanges() = default;
bool FolderChanges::available() const { return false; }
const std::string &FolderChanges::error() const { return state_->error; }

int FolderChanges::add(const std::string &, std::string *error)
{
    *error = state_->error;
    return -1;
}

void FolderChanges::remove(int) {}

std::vector<FolderChange> FolderChanges::wait(std::chrono::milliseconds timeout)
{
    state_->waker.wait(timeout);
    return {};
}

void FolderChanges::wake() { state_->waker.wake(); }

#endif

HeldFile::HeldFile(const std::string &path, bool make, std::chrono::milliseconds wait) : path_(path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, std::chrono::milliseconds(0));
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | (make ? O_CREAT : 0), 0600);
        if (fd == -1) {
            outcome_ = errno == ENOENT && !make ? missing : failed;
            error_ = std::strerror(errno);
            return;
        }
        handle_ = fd;
        const int error = lock_as_named(fd, path, deadline);
        if (error == 0) {
            outcome_ = HeldFile::held;
            return;
        }
        close();
        // Gone or replaced: its holder removed it before it let it go, and
        // the file now at the name (or made anew) is tried.
        if (error != ENOENT) {
            outcome_ = error == EWOULDBLOCK ? busy : failed;
            error_ = std::strerror(error);
            return;
        }
    }
}

HeldFile::~HeldFile() { close(); }

void HeldFile::close()
{
    if (handle_ != -1)
        ::close(static_cast<int>(handle_)); // the lock goes with the descriptor
    handle_ = -1;
}

bool HeldFile::remove()
{
    if (handle_ == -1)
        return false;
    const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    if (!removed)
        error_ = std::strerror(errno);
    close();
    return removed;
}

std::string state_folder(bool make, std::string *error)
{
    std::filesystem::path base;
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        base = state;
    else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        base = std::filesystem::path(home) / ".local" / "state";
    else {
        *error = "neither XDG_STATE_HOME nor HOME names a folder";
        return {};
    }
    const std::filesystem::path folder = base / "karvel";
    if (!make)
        return folder.string();
    std::error_code made;
    std::filesystem::create_directories(base, made);
    if (made || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        *error = "cannot make " + folder.string() + ": " + (made ? made.message() : std::strerror(errno));
        return {};
    }
    return folder.string();
}

} // namespace karvel_os
