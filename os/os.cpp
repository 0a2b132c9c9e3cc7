// The part of the platform layer that is the same on every platform: the
// paths a signal removes (their slots and the handler), the search of the
// PATH, the terminal's width, the pipe to a command, private directories,
// replacing output, the whole read of a file, random tokens and this
// process's mark, each on top of what the platform's half gives
// (os_half.h), and the wait of a FolderChanges that has no notification
// from the system. Nothing here calls the system directly; the halves are
// os_posix.cpp and os_windows.cpp.
#include "os.h"
#include "os_half.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

namespace karvel_os {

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
        half::remove_path(latest->path);
        latest->order.store(0);
    }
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

// What names a private directory or temporary file as this process's, after
// the last '-' of its name: "ID.START.", its id and start, so that a later
// process can pass over most of what runs makers left without a look inside.
// Only a first look: the lock its maker holds (half::hold_lock) tells.
const std::string &owner_tag()
{
    static const std::string tag = process_mark() + ".";
    return tag;
}

// Whether a name that owner_tag marked may be that of a process that no
// longer runs, as far as its id and start tell here; false for any other
// name. Another PID or time namespace, or an id used again, makes a running
// maker look ended: the lock decides.
bool abandoned(const std::string &name)
{
    const size_t dash = name.rfind('-');
    if (dash == std::string::npos)
        return false;
    const std::string tag = name.substr(dash + 1);
    uint64_t numbers[2] = {0, 0};
    size_t at = 0;
    for (uint64_t &number : numbers) {
        const size_t start = at;
        for (; at < tag.size() && tag[at] >= '0' && tag[at] <= '9' && at - start < 20; ++at)
            number = number * 10 + static_cast<uint64_t>(tag[at] - '0');
        if (at == start || at == tag.size() || tag[at] != '.')
            return false;
        ++at;
    }
    if (at == tag.size())
        return false; // no random part: no name of ours
    return !half::process_runs(numbers[0], numbers[1]);
}

// Removes what begins with prefix in directory, owned by this user, that a
// process that no longer runs made and could not remove (it was killed).
void remove_abandoned(const std::filesystem::path &directory, const std::string &prefix)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && abandoned(name) && half::owned_by_this_user(it->path().string()))
            half::remove_unlocked(it->path().string());
    }
}

} // namespace

void remove_abandoned_directories(const std::string &prefix, const std::string &parent)
{
    std::error_code error;
    const std::filesystem::path base =
        parent.empty() ? std::filesystem::temp_directory_path(error) : std::filesystem::path(parent);
    if (!error)
        remove_abandoned(base, prefix);
}

// Removes what was named, then ends the program by the same signal (it is
// delivered once the handler returns).
void half::on_ending_signal(int signal_number) // of C linkage, as os_half.h declares it
{
    const int saved_errno = errno;
    if (!half::hand_over_ending(signal_number))
        half::end_by_signal(signal_number);
    errno = saved_errno;
}

void half::end_by_signal(int signal_number)
{
    half::end_running_child();
    remove_named_paths();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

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

void half::Waker::wake()
{
    {
        std::lock_guard lock(mutex_);
        wake_ = true;
    }
    woken_.notify_one();
}

void half::Waker::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, bounded_timeout(timeout), [this] { return wake_; });
    wake_ = false;
}

std::string signal_name(int number)
{
    static const half::SignalName names[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGABRT, "SIGABRT"},
        {SIGSEGV, "SIGSEGV"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
    };
    using Names = std::span<const half::SignalName>;
    for (const Names table : {Names(names), half::more_signal_names()}) {
        for (const auto &[value, name] : table) {
            if (value == number)
                return name;
        }
    }
    return "signal " + std::to_string(number);
}

FileBytes read_regular_file(const std::string &path, size_t limit)
{
    FileBytes got;
    ReadOnlyFile file(path);
    got.stamp = file.stamp();
    switch (file.outcome()) {
    case ReadOnlyFile::opened:
        break;
    case ReadOnlyFile::missing:
        got.outcome = FileBytes::missing;
        return got;
    case ReadOnlyFile::not_regular:
        got.outcome = FileBytes::not_regular;
        return got;
    case ReadOnlyFile::failed:
        got.error = file.error();
        return got;
    }
    // The size the open saw, and one byte more: a file still growing is
    // read on to its end, or to one byte past the limit.
    got.bytes.resize(static_cast<size_t>(std::min<uint64_t>(got.stamp.size, limit)) + 1);
    size_t have = 0;
    for (;;) {
        if (have == got.bytes.size()) {
            if (have > limit)
                break;
            got.bytes.resize(std::min(limit + 1, std::max<size_t>(have * 2, 65536)));
        }
        const int64_t n = file.read(got.bytes.data() + have, got.bytes.size() - have);
        if (n < 0) {
            got.bytes.clear();
            got.error = file.error();
            return got;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    if (have > limit) {
        got.bytes.clear();
        got.outcome = FileBytes::too_large;
        return got;
    }
    got.bytes.resize(have);
    got.outcome = FileBytes::read;
    return got;
}

std::string random_token(size_t bytes)
{
    std::vector<uint8_t> random(bytes);
    if (!half::random_bytes(random.data(), random.size()))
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
        const size_t end = directories.find(half::path_separator, start);
        const std::string directory = directories.substr(start, end == std::string::npos ? end : end - start);
        for (const char *suffix : half::program_suffixes()) {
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
    if (const int columns = half::terminal_columns(); columns > 0)
        return columns;
    if (const char *columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value > 0)
            return static_cast<int>(std::min<long>(value, 100000));
    }
    return 80;
}

PipeToCommand::PipeToCommand(const std::string &command) : pipe_(half::open_pipe(command)) {}

PipeToCommand::~PipeToCommand() { close(); }

int PipeToCommand::close()
{
    if (pipe_ == nullptr)
        return -1;
    std::FILE *pipe = pipe_;
    pipe_ = nullptr;
    return half::close_pipe(pipe);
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
        const std::string candidate = (base / (prefix + owner_tag() + random_suffix())).string();
        if (half::make_private_directory(candidate)) {
            // A sweep may have found it before the lock was held: then it
            // is that sweep's to remove, and another name is made.
            bool lost = false;
            lock_ = half::hold_lock(candidate, &lost);
            if (lost)
                continue;
            path_ = candidate;
            prefix_ = prefix;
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
    half::let_go_lock(lock_);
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

std::string PrivateDirectory::write_file(const std::string &name, const std::string &text, std::string *error) const
{
    const std::string path = file(name);
    int mode = 0;
    const int fd = half::create_exclusive(path, &mode); // made 0600, whatever the umask
    std::FILE *out = fd < 0 ? nullptr : half::open_for_writing(fd);
    if (out == nullptr) {
        *error = std::strerror(errno);
        return {};
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    const int write_error = errno;
    if (std::fclose(out) != 0 || !written) {
        *error = std::strerror(written ? errno : write_error);
        return {};
    }
    return path;
}

void PrivateDirectory::keep()
{
    keep_ = true;
    forget();
    // Without this process's mark, which would have the next program
    // remove it once this one has ended; the lock held until it has gone.
    const std::filesystem::path made(path_);
    for (int attempt = 0; attempt < 100 && !path_.empty(); ++attempt) {
        const std::filesystem::path unmarked = made.parent_path() / (prefix_ + random_suffix());
        std::error_code error, exists;
        if (std::filesystem::exists(unmarked, exists) || exists)
            continue;
        std::filesystem::rename(made, unmarked, error);
        if (!error)
            path_ = unmarked.string();
        break;
    }
    half::let_go_lock(lock_);
    lock_ = -1;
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
    // What an earlier copy to the same FILE left when it was killed.
    const std::string prefix = "." + target.filename().string() + ".karvel-";
    remove_abandoned(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path(), prefix);
    for (int attempt = 0; attempt < 100 && file_ == nullptr; ++attempt) {
        const std::string candidate = (target.parent_path() / (prefix + owner_tag() + random_suffix())).string();
        int mode = 0;
        const int fd = half::create_exclusive(candidate, &mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            error_ = std::strerror(errno);
            return;
        }
        // Held until the rename, which the close of the file comes before.
        bool lost = false;
        lock_ = half::hold_lock(candidate, &lost);
        if (lost) {
            half::close_file(fd);
            continue;
        }
        if (std::filesystem::exists(status))
            mode = static_cast<int>(status.permissions() & std::filesystem::perms::mask);
        half::set_mode(fd, mode);
        temporary_ = candidate;
        remove_at_exit(temporary_);
        file_ = half::open_for_writing(fd);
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
    half::let_go_lock(lock_);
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
    half::let_go_lock(lock_);
    lock_ = -1;
    return true;
}

std::string process_mark()
{
    const uint64_t id = half::process_id();
    return std::to_string(id) + "." + std::to_string(half::process_start(id));
}

} // namespace karvel_os
