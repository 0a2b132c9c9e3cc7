/*
 * Starts a program with fork and execv, its standard streams on pipes, and lets a test feed it,
 * read it and wait for its end. Bytes from the two output pipes pass through pump() into
 * out_buffer_ and err_buffer_, from which read_line(), read_bytes() and finish() take them. A
 * descriptor or pid_ of -1 means closed or already reaped, and the methods rely on that to stop
 * their loops. finish() closes the input, drains both pipes and reaps the child; the destructor
 * kills a child that was not finished. error_writes() stands apart and uses a socket in place of
 * the pipes.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace karvel_test {

namespace {

// In a child after fork: the program in its place, or the child's end.
[[noreturn]] void exec_program(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; finish() then reports status 127.
    _exit(127);
}


// Takes the descriptor by reference and leaves -1 behind, so closing twice is harmless and pump()
// sees that the stream has ended.
void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env)
{
    std::signal(SIGPIPE, SIG_IGN); // a test that closes the input early sees EPIPE
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // If the child kept in[1], its own standard input would never reach its end after
        // close_input().
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        // An ignored signal stays ignored across execv, so the default is put back for the
        // program.
        std::signal(SIGPIPE, SIG_DFL);
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        exec_program(program, args);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the child's ends are closed by now; otherwise reads on out_ and err_
    // would never meet end of file.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

ChildProcess::~ChildProcess()
{
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    // finish() sets pid_ to -1, so a reaped id, which the system may have given to another
    // process, is not signalled here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void ChildProcess::write(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return; // the program has stopped reading; its output tells why
        // A pipe may take only part of the text; the next round goes on from there.
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::close_input() { close_fd(in_); }

void ChildProcess::close_output()
{
    close_fd(out_);
    out_buffer_.clear();
}

// True means "look again", not that bytes came: it is also returned after an interrupted poll and
// when both pipes are closed. Callers therefore test the descriptors themselves.
bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline)
{
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out_, err_})
        if (fd >= 0)
            fds[count++] = {fd, POLLIN, 0};
    if (count == 0)
        return true;
    // Rounded down to whole milliseconds, so 0.9 ms left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    const int ready = poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready <= 0)
        return false;
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up sets revents too, so the read below still collects the last bytes and then
        // gets 0.
        if (fds[i].revents == 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        const bool is_out = fds[i].fd == out_;
        if (n <= 0) {
            close_fd(is_out ? out_ : err_);
            continue;
        }
        (is_out ? out_buffer_ : err_buffer_).append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool ChildProcess::read_line(std::string *line, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before out_ is tested, so lines already buffered are still
        // returned after the pipe has closed. A last line without a newline stays in the buffer
        // for read_bytes() or finish().
        const size_t newline = out_buffer_.find('\n');
        if (newline != std::string::npos) {
            *line = out_buffer_.substr(0, newline);
            out_buffer_.erase(0, newline + 1);
            return true;
        }
        if (out_ < 0 || !pump(deadline))
            return false;
    }
}

std::string ChildProcess::read_bytes(size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_buffer_.size() < count && out_ >= 0 && pump(deadline)) {
    }
    // Hands over the whole buffer: with count 4 and 10 bytes buffered, all 10 are returned.
    std::string bytes = out_buffer_;
    out_buffer_.clear();
    return bytes;
}

void ChildProcess::signal(int signal_number)
{
    if (pid_ > 0)
        kill(pid_, signal_number);
}

bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    // Peeks without reaping, so that finish() still sees the status.
    siginfo_t info{};
    info.si_pid = 0;
    // With WNOHANG, waitid also succeeds when the child has not ended, and si_pid then stays 0.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool ChildProcess::output_full() const
{
    int waiting = 0;
    const int capacity = fcntl(out_, F_GETPIPE_SZ);
    // FIONREAD gives the unread bytes in the pipe: at a capacity of 65536, 65535 waiting is not
    // yet full.
    return out_ >= 0 && capacity > 0 && ioctl(out_, FIONREAD, &waiting) == 0 && waiting >= capacity;
}

bool ChildProcess::holds_open(const std::string &path) const
{
    std::error_code error;
    // The links under /proc show resolved paths, so the wanted one is resolved too. A path that
    // does not exist gives false.
    const std::filesystem::path wanted = std::filesystem::canonical(path, error);
    if (pid_ <= 0 || error)
        return false;
    // Descriptors come and go while they are listed: an error ends the look.
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from error, so a descriptor closed meanwhile is passed over without ending
        // the loop.
        std::error_code gone;
        if (std::filesystem::read_symlink(it->path(), gone) == wanted)
            return true;
    }
    return false;
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout)
{
    close_input();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both pipes are drained together, so the program cannot hang on a full one while the other is
    // read.
    while ((out_ >= 0 || err_ >= 0) && pump(deadline)) {
    }
    ProcessResult result;
    // Holds only what read_line() and read_bytes() have not taken already.
    result.out = out_buffer_;
    result.err = err_buffer_;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            result.err += "\n(killed: the program did not end in time)";
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
    // A program ended by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProcessResult run_program(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                          const std::map<std::string, std::string> &env)
{
    ChildProcess child(program, args, env);
    child.write(input);
    return child.finish();
}

std::vector<std::string> error_writes(const std::string &program, const std::vector<std::string> &args)
{
    int ends[2];
    // SOCK_SEQPACKET keeps record boundaries, which a pipe would lose: two writes arrive as two
    // records.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0)
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(ends[1], 2);
        for (int fd : {null, ends[0], ends[1]})
            ::close(fd);
        exec_program(program, args);
    }
    ::close(ends[1]);
    std::vector<std::string> writes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{ends[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        // One call takes one record; what exceeds the 65536 bytes of the buffer is cut off.
        const ssize_t got = ::recv(ends[0], buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        writes.emplace_back(buffer.data(), static_cast<size_t>(got));
    }
    ::close(ends[0]);
    kill(pid, SIGKILL); // ended already, unless it outlived the deadline
    waitpid(pid, nullptr, 0);
    return writes;
}

} // namespace karvel_test
