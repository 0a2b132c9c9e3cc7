// What each half of the platform layer (os_posix.cpp, os_windows.cpp) gives
// the part they share (os.cpp), and what the shared part gives the halves.
// Private to os/: nothing outside includes it. The program's interface is
// os.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

namespace karvel_os::half {

// --- Given by os.cpp.

// A wait's timeout as FolderChanges keeps it: none below 0, none beyond a
// century (as good as for ever, and no overflow of a clock's nanoseconds).
inline std::chrono::milliseconds bounded_timeout(std::chrono::milliseconds timeout)
{
    return std::clamp(timeout, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::years(100)));
}

// What a FolderChanges without the system's notification waits on: wake()
// ends the wait that runs, or else the next one.
class Waker {
  public:
    void wake();
    void wait(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool wake_ = false; // a wake() that no wait has seen yet
};

// Removes what remove_at_exit named, then ends the program by the same
// signal; the handler that prepare_process installs.
extern "C" void on_ending_signal(int signal_number);
// What that handler does: ends the program by the signal, after what is to
// be removed; safe in a signal handler.
void end_by_signal(int signal_number);

// --- Given by each half.

// Hands an ending signal to the BeforeEnding held, when one is and has not
// been handed one yet; safe in a signal handler.
bool hand_over_ending(int signal_number);

// Ends the program that run_program waits for; safe in a signal handler.
void end_running_child();

// Removes a file, else an empty directory, by its name; safe in a signal
// handler.
void remove_path(const char *path);

// Columns of the terminal on standard output; 0 when it cannot be told.
int terminal_columns();

// Between the directories of $PATH, and what may end the name of a program
// found on it ("" for the name as it is).
extern const char path_separator;
std::span<const char *const> program_suffixes();

// The names of the signals this platform has beyond the C library's six
// (SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGFPE, SIGILL).
struct SignalName {
    int number;
    const char *name;
};
std::span<const SignalName> more_signal_names();

// A pipe to a command's standard input; its exit status, -1 when it cannot
// be told.
std::FILE *open_pipe(const std::string &command);
int close_pipe(std::FILE *pipe);

// A directory only this user may enter; false with errno set.
bool make_private_directory(const std::string &path);

// A new file, made exclusively, write-only; its descriptor, -1 with errno
// set. *mode: the mode a new file would get (set_mode gives it once the file
// is there).
int create_exclusive(const std::string &path, int *mode);
void set_mode(int fd, int mode);
void close_file(int fd);
// The descriptor as a stream for binary writes.
std::FILE *open_for_writing(int fd);

// This process: its id, and when it started (a number that another process
// of the same id later never has; 0 when it cannot be told). Only a first
// look: another process may see the same process under another id (another
// PID namespace) or start (another time namespace), so that no path is ever
// removed on these alone (see hold_lock).
uint64_t process_id();
uint64_t process_start(uint64_t id);
// Whether the process of that id that started then still runs (start 0:
// any process of that id).
bool process_runs(uint64_t id, uint64_t start);
// Whether this user owns the path itself (not what a link names).
bool owned_by_this_user(const std::string &path);

// The lock of a private directory or temporary file's maker, which it holds
// from the moment it has made it for as long as it runs, and which the
// system lets go of however the process ends (a SIGKILL too), whatever its
// id, clocks or namespaces look like to another process: a lock on the
// directory or file itself (POSIX: flock; Windows: a handle open for
// reading that a sweep's exclusive open is refused by). -1 when it cannot be
// held: *lost when another process took the path first (a sweep, which
// removes it) or it is gone, so that the maker must make another; else the
// system has no such lock here, and no sweep can take the path either.
intptr_t hold_lock(const std::string &path, bool *lost);
void let_go_lock(intptr_t lock);

// Removes the path (a directory with all it holds, or a file) when this user
// made it and no process holds its lock: its maker has ended. Never a link,
// nor what a link names.
void remove_unlocked(const std::string &path);

// Bytes from the system's source of randomness; false when there is none.
bool random_bytes(uint8_t *out, size_t count);

} // namespace karvel_os::half
