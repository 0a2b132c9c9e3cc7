// Every difference between the platforms that the program sees, in one
// place: the process set-up (standard descriptors, binary streams, the
// signals that end it), the arguments as UTF-8, where the program lies,
// terminals, programs on the PATH, how a program started ended, the user's
// browser started, and the pipe to one, private temporary files and
// directories that are removed however the program ends, what a look at a
// file tells, the reads of a client's files, random tokens, whether the
// reader of the output has gone, changes in folders as the system tells
// them, files held locked while their owner lives, and the state folder. The commands, the download library and the server reach the
// operating system through this, the C++ library and Boost.Asio only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace karvel_os {

// At the start of the program: a closed standard descriptor (0, 1, 2) gets
// the null device, read-only, so that no file the program opens takes its
// place and writes to a closed output still fail; binary standard streams;
// a write to a reader that has gone is an error (EPIPE), not a signal; and
// SIGINT, SIGTERM (and SIGHUP) remove what remove_at_exit names before the
// program ends.
void prepare_process();

// A call made before an ending signal (SIGINT, SIGTERM, SIGHUP) ends the
// program, while this is held: the signal's handler hands the ending to a
// thread of this object's, which makes the call (the call bounds its own
// time), then ends the program as the handler would have. A second signal
// meanwhile ends the program at once. One at a time; none where the
// platform cannot (Windows: held() is false).
class BeforeEnding {
  public:
    explicit BeforeEnding(std::function<void()> call);
    ~BeforeEnding();
    BeforeEnding(const BeforeEnding &) = delete;
    BeforeEnding &operator=(const BeforeEnding &) = delete;
    bool held() const { return state_ != nullptr; }

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The command's arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char **argv);

// The directory that holds the running program.
std::string program_directory();

// The file name of the module library on this platform.
const char *plugin_file_name();

bool is_terminal(std::FILE *stream);

// Columns of the terminal on standard output, else $COLUMNS, else 80.
int terminal_width();

// True when the program can be started by name (it is on the PATH).
bool have_program(const char *name);

// How a program that run_program started ended.
struct ProgramEnd {
    enum How {
        not_started, // error says why
        exited,      // with code
        killed,      // by signal number code
    } how = not_started;
    int code = 0;
    std::string error;

    bool ok() const { return how == exited && code == 0; }
};

// Runs a program found on the PATH (or named by a path) with the arguments,
// each passed as it is, and waits for it. A signal that ends this program
// ends it too, and on Linux and Windows so does any end of this program,
// a SIGKILL included (Linux: SIGTERM once the thread that called this has
// gone; Windows: a job that the system ends with this process).
ProgramEnd run_program(const std::vector<std::string> &argv);

// Starts the user's web browser on a URL as the desktop opens a link
// (xdg-open; on Windows the shell's default browser) and does not wait for
// it: it runs on after this program, out of the reach of its terminal's
// Ctrl-C, holding none of its files. False with *error set when it cannot
// be started; a start that fails afterwards (xdg-open finds no browser) is
// told to failed, from another thread, in the same words.
bool open_in_browser(const std::string &url, std::string *error,
                     const std::function<void(const std::string &)> &failed);

// The name of a signal, "SIGKILL"; "signal N" for one without a name here.
std::string signal_name(int number);

// The words of a command line as this platform splits one (a POSIX shell's
// quotes and backslashes, without expansions; the rules of the Windows
// runtime); nothing, with *error set, when a quote is left open.
std::optional<std::vector<std::string>> command_words(const std::string &text, std::string *error);

// The text as one word of the platform's command line.
std::string shell_quote(const std::string &text);

// The command line that removes a directory and all it holds.
std::string remove_directory_command(const std::string &path);

// A command's standard input as a stream, closed (and waited for) on
// destruction.
class PipeToCommand {
  public:
    explicit PipeToCommand(const std::string &command);
    ~PipeToCommand();
    PipeToCommand(const PipeToCommand &) = delete;
    PipeToCommand &operator=(const PipeToCommand &) = delete;

    std::FILE *get() const { return pipe_; }
    // Closes the pipe and waits; the command's exit status, -1 when it
    // could not be told.
    int close();

  private:
    std::FILE *pipe_ = nullptr;
};

// A path that a signal removes (files first, then directories, in the
// reverse order of their naming) if the program is ended before its owner
// removes it and calls keep_at_exit.
void remove_at_exit(const std::string &path);
void keep_at_exit(const std::string &path);

// A new directory that only this user can enter, made exclusively (never
// one that already exists or a link) under parent, or under the user's
// temporary directory when parent is empty. Removed with what it holds when
// the owner goes, or by a signal; a later program removes it when this one
// was killed (remove_abandoned_directories), never while this one runs: this
// process holds a lock on it that the system lets go of when the process
// ends, however it ends. Its name (the prefix, then this process's id and
// start) spares the later program most looks. Empty path() when it could not
// be made; error() says why.
class PrivateDirectory {
  public:
    explicit PrivateDirectory(const std::string &prefix, const std::string &parent = "");
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory &) = delete;
    PrivateDirectory &operator=(const PrivateDirectory &) = delete;

    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }
    // A file inside it, named for removal by a signal.
    std::string file(const std::string &name) const;
    // A new file inside it that only this user can read (mode 0600), holding
    // text: its path, or empty with *error set.
    std::string write_file(const std::string &name, const std::string &text, std::string *error) const;
    // The directory stays when the owner goes: renamed to the prefix and a
    // random name, which no later program removes (path() says where).
    void keep();

  private:
    void forget() const;

    std::string path_;
    std::string prefix_;
    std::string error_;
    bool keep_ = false;
    intptr_t lock_ = -1;                     // the lock held on it; -1 when none is
    mutable std::vector<std::string> files_; // named for removal by a signal
};

// The private directories whose names begin with prefix in the user's
// temporary directory that programs which no longer run made (a signal
// that could not be caught ended them), removed with what they hold: only
// those whose maker's lock the system has let go of. Under parent, as
// PrivateDirectory takes it, when one is given.
void remove_abandoned_directories(const std::string &prefix, const std::string &parent = "");

// Output to FILE through a new file beside it (made exclusively, readable as
// a new FILE would be), which commit() renames into place: an interrupted or
// failed copy never leaves a half-written FILE, and what such a copy by a
// program that no longer runs left beside FILE is removed first (never a
// running copy's: it holds a lock on its new file until the rename). A FILE that exists and is no
// regular file (a FIFO, a device) is written directly.
class ReplacingOutput {
  public:
    explicit ReplacingOutput(const std::string &path);
    ~ReplacingOutput();
    ReplacingOutput(const ReplacingOutput &) = delete;
    ReplacingOutput &operator=(const ReplacingOutput &) = delete;

    std::FILE *get() const { return file_; }
    const std::string &error() const { return error_; }
    // Flushes, closes and renames; false with error() set when that fails.
    bool commit();

  private:
    std::string path_;
    std::string temporary_;
    intptr_t lock_ = -1; // the lock held on temporary_; -1 when none is
    std::FILE *file_ = nullptr;
    std::string error_;
};

// Memory aligned to the page, for the buffers that file reads go into (a
// read into a destination off a 64-byte boundary copies several times
// slower on some processors).
class PageBuffer {
  public:
    explicit PageBuffer(size_t size);
    ~PageBuffer();
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

  private:
    uint8_t *data_;
    size_t size_;
};

// How many descriptors (files, sockets) the process may hold open, as far
// as the system limits them: the limit now, raised to want where the
// system's hard limit allows (never lowered). Nothing where the system sets
// no such limit (Windows).
std::optional<uint64_t> descriptor_limit(uint64_t want);

// The processor time this process has used so far, in its own threads and
// in the system on their behalf: seconds.
double processor_seconds();

// What one look at a file tells (one stat; on Windows a query by its name
// and one of its folder's entry, with no handle on the file left open while
// the client may remove it): that it is there, whether it is a regular
// file, its identity, size and time of the last write. Two equal stamps of
// a path mean the same file, unchanged, as far as the file system tells; a
// file written within a moment of the look may still change under the same
// time (times are as coarse as 2 s on some file systems), which settled()
// says. stamp_of and a ReadOnlyFile's stamp of one file are equal.
struct FileStamp {
    bool found = false;
    bool regular = false;
    uint64_t device = 0, inode = 0; // the volume and file index on Windows
    uint64_t size = 0;              // bytes
    int64_t written = 0;            // the last write: nanoseconds since 1970 by the system's clock
    // The last change of the file or of what is said of it (POSIX's
    // ctime), which no program can set back as it can the time of the last
    // write: a rewrite that puts that time back still changes the stamp.
    // The time of the last write where there is none.
    int64_t changed = 0;
    int64_t looked = 0; // the look itself, on the same clock

    bool operator==(const FileStamp &other) const
    {
        return found == other.found && regular == other.regular && device == other.device &&
               inode == other.inode && size == other.size && written == other.written && changed == other.changed;
    }
    // The same file (or none, both times), whatever has been written to it.
    bool same_file(const FileStamp &other) const
    {
        return found == other.found && device == other.device && inode == other.inode;
    }
    // Written long enough before the look that a later write shows in a
    // later time: what is kept of it may be trusted while the stamp holds.
    bool settled() const { return found && looked - written >= settle_ns; }
    static constexpr int64_t settle_ns = 2'000'000'000;
};
FileStamp stamp_of(const std::string &path);

// The holes of a sparse file within [from, to): ranges, ascending, where
// nothing was ever written (a file system without sparse files, a file
// preallocated, or one that cannot be asked, has none). The file is
// opened without waiting (a FIFO is never read) and only looked at.
std::vector<std::pair<uint64_t, uint64_t>> holes_of(const std::string &path, uint64_t from, uint64_t to);

// A client's file open for reading, as the program opens every one: the
// client may go on writing, renaming and removing it meanwhile (Windows:
// shared for reading, writing and deleting), and the open never waits. Only
// a regular file is taken, as the descriptor opened tells (not a look at the
// path before it, which a swap could outrun): a FIFO, whose open would wait
// for a writer, or a device is refused without a read.
class ReadOnlyFile {
  public:
    enum Outcome {
        opened,
        missing,     // no such file (or a folder on its path is none)
        not_regular, // a FIFO, a device, a folder
        failed,      // error() says why
    };
    explicit ReadOnlyFile(const std::string &path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    Outcome outcome() const { return outcome_; }
    // The system's words for a failed open or read.
    const std::string &error() const { return error_; }
    // The file opened, as its descriptor told at the open (found only then).
    const FileStamp &stamp() const { return stamp_; }
    // Up to count bytes from where the last read ended: how many, 0 at the
    // end, -1 when the read failed (error() says why) or nothing is open.
    int64_t read(uint8_t *into, size_t count);
    // The same from a byte of the file, wherever the last read ended.
    int64_t read_at(uint64_t offset, uint8_t *into, size_t count);

  private:
    void close();

    Outcome outcome_ = failed;
    std::string error_;
    FileStamp stamp_;
    intptr_t handle_ = -1; // the platform's descriptor or handle; -1 when none is open
};

// A regular file's bytes, read whole through one ReadOnlyFile, when there
// are no more than limit of them.
struct FileBytes {
    enum Outcome { read, missing, not_regular, too_large, failed };
    Outcome outcome = failed;
    std::vector<uint8_t> bytes;
    FileStamp stamp; // the file read, as its descriptor told (found once it was opened)
    std::string error; // the system's words when failed
};
FileBytes read_regular_file(const std::string &path, size_t limit);

// A text of hexadecimal digits from the system's source of randomness (bytes
// of it), for names that others must not guess; empty when there is none.
std::string random_token(size_t bytes);

// Lets a socket (its native handle), not bound yet, share its port with
// the listeners of this user that do the same, the system handing each
// new connection to one of them; false where the platform has no such
// sharing (Windows).
bool share_port(intptr_t handle);

// True when the reader of this output has gone (a pipe whose other end is
// closed), as far as the platform can tell without writing.
bool reader_gone(std::FILE *stream);

// What the system said of one file in a watched folder.
struct FolderChange {
    enum Kind {
        modified,     // bytes written to it (more may follow); on Windows also its times or attributes changed
        written,      // closed after writing (where the system tells it: Linux); elsewhere `modified` stands for it
        created,      // a new file of that name (on Windows also one moved in from another folder)
        removed,      // unlinked (on Windows also moved out to another folder)
        renamed_away, // renamed or moved: the name no longer holds that file
        renamed_here, // a file was renamed or moved to this name (a rename over an existing file included)
        attributes,   // its times, permissions or link count changed (Linux, which tells a time of writing set
                      // alone as `modified`; `modified` on Windows)
        lost,         // the system lost count (its queue overflowed): anything in the folder may have changed;
                      // name is empty; watch -1 where one queue serves every folder (Linux), else the folder's
        folder_gone,  // the folder itself was removed or moved, or its file system unmounted: nothing more comes
                      // of it (Windows tells no move); name is empty
    };
    int watch = -1;   // as add() gave it; -1 for every folder (lost on Linux)
    std::string name; // the file's name inside the folder, UTF-8; empty for lost and folder_gone
    Kind kind = modified;
};

// Changes in folders for one thread that waits on them: inotify on Linux,
// ReadDirectoryChangesW on Windows (one overlapped read per folder on an I/O
// completion port), none elsewhere. Where there is none, or it could not be
// opened, available() is false and the caller looks at its files itself;
// wait() then only waits, for wake() or the timeout.
//
// The files of a folder only: neither the folders inside it nor what they
// hold (Windows may tell of a folder inside as `modified` when what it holds
// changes). Changes that came before add() returned are not told. On Windows
// a watch holds its folder open: the folder and its files may still be
// renamed and removed, but no folder above it renamed while it lasts.
class FolderChanges {
  public:
    FolderChanges();
    ~FolderChanges();
    FolderChanges(const FolderChanges &) = delete;
    FolderChanges &operator=(const FolderChanges &) = delete;

    bool available() const;
    const std::string &error() const; // why not, when not available

    // Starts watching the files of a folder (UTF-8 path). The id of the
    // watch, or -1 with *error set. A folder already watched gives its id
    // again; each add() is undone by one remove(). Once its folder_gone has
    // come, a watch is only waiting for its remove(), and an add() of the
    // same path watches anew.
    int add(const std::string &folder, std::string *error);
    void remove(int watch);

    // Waits until changes come, wake() is called, or timeout passes, and
    // gives what came (empty when woken or timed out). Changes that came
    // together are given together, in the order they happened. One thread
    // waits at a time; add, remove and wake may be called from any thread,
    // also while it waits. A wake() while no one waits ends the next wait
    // at once (however many came, one wait), so that a wake() just before
    // the wait begins is not lost. Once the last remove() of a watch has
    // returned, no wait that begins later gives a change of it.
    std::vector<FolderChange> wait(std::chrono::milliseconds timeout);
    void wake();

  private:
    struct State; // the platform's
    std::unique_ptr<State> state_;
};

// A file this process holds locked (flock; LockFileEx on Windows) while the
// object lives: any other HeldFile of it, in this process or another, finds
// it busy until then. The system lets a lock go when its process ends
// however it ends, a SIGKILL included, and a lock is the holder's own
// whatever process id or start another PID or time namespace sees: what
// tells a live owner. The descriptor is not handed to programs started
// meanwhile, whose life would hold the lock on. The file is made (only this
// user may read and write it) when missing and make is true.
class HeldFile {
  public:
    enum Outcome {
        held,
        busy,    // another holds it (after waiting up to wait)
        missing, // no such file, and make was false
        failed,  // error() says why
    };
    // wait: how long another's lock is waited for; 0: not at all.
    HeldFile(const std::string &path, bool make, std::chrono::milliseconds wait = {});
    ~HeldFile();
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    Outcome outcome() const { return outcome_; }
    const std::string &error() const { return error_; }
    // Removes the file while still holding it, then lets it go; false with
    // error() set when it cannot be removed (it is let go all the same).
    bool remove();

  private:
    void close();

    Outcome outcome_ = failed;
    std::string path_;
    std::string error_;
    intptr_t handle_ = -1; // the platform's descriptor or handle; -1 when none is open
};

// The folder where the program keeps, for this user, what must outlive a
// run: $XDG_STATE_HOME/karvel, else ~/.local/state/karvel; on Windows
// %LOCALAPPDATA%\karvel. With make, made (only this user may enter the
// last folder) when missing. Empty with *error set when it cannot be told
// or made.
std::string state_folder(bool make, std::string *error);

// This process as what it writes may name it: "ID.START", its id and when
// it started, for people to read (whether it still runs is told by a
// HeldFile it holds, not by these).
std::string process_mark();

} // namespace karvel_os
