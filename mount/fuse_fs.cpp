// The FUSE adapter, on libfuse 3's high-level interface. Files are opened
// with direct I/O: every read goes to the live stream, so that bytes that
// arrive after a read met their gap are read next time, not a cached fill.
// (A shared mapping of such a file is refused by the kernel; a private one
// works.) libfuse itself is loaded when a mount is made, so that the
// program runs, for its other commands, where libfuse is not installed.
#define FUSE_USE_VERSION 312
#include "fuse_fs.h"

#include "open_file.h"
#include "os.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include "stop.h"
#include <thread>
#include <unistd.h>

namespace karvel_mount {

namespace {

namespace fs = std::filesystem;

constexpr const char *fuse_library_name = "libfuse3.so.3";

// The functions of libfuse the adapter calls, at the versions its headers name.
struct Fuse {
    fuse *(*new_fs)(fuse_args *, const fuse_operations *, size_t, void *);
    int (*mount)(fuse *, const char *);
    void (*unmount)(fuse *);
    void (*destroy)(fuse *);
    fuse_session *(*get_session)(fuse *);
    fuse_context *(*get_context)();
    int (*interrupted)();
    void (*session_exit)(fuse_session *);
    int (*session_exited)(fuse_session *);
    void (*opt_free_args)(fuse_args *);
    int (*loop_mt)(fuse *, fuse_loop_config *);
    fuse_loop_config *(*loop_cfg_create)();
    void (*loop_cfg_destroy)(fuse_loop_config *);
    void (*loop_cfg_set_max_threads)(fuse_loop_config *, unsigned);
    void (*loop_cfg_set_idle_threads)(fuse_loop_config *, unsigned);
    void (*loop_cfg_set_clone_fd)(fuse_loop_config *, unsigned);
};

template <typename Function> bool find(void *library, const char *name, const char *version, Function *function)
{
    void *found = dlvsym(library, name, version);
    if (found == nullptr)
        found = dlsym(library, name); // a libfuse built without symbol versions
    *function = reinterpret_cast<Function>(found);
    return found != nullptr;
}

// libfuse, loaded once and kept; null, with *error, where it is not there.
const Fuse *fuse_library(std::string *error)
{
    static std::mutex mutex;
    static std::optional<Fuse> loaded;
    static std::string why;
    std::lock_guard lock(mutex);
    if (loaded)
        return &*loaded;
    if (why.empty()) {
        void *library = dlopen(fuse_library_name, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            why = std::string(fuse_library_name) + " does not load (" + dlerror() + ")";
        } else {
            Fuse f{};
            const char *missing = nullptr;
            const auto need = [&](const char *name, const char *version, auto *function) {
                if (!find(library, name, version, function) && missing == nullptr)
                    missing = name;
            };
            need("fuse_new", "FUSE_3.1", &f.new_fs);
            need("fuse_mount", "FUSE_3.0", &f.mount);
            need("fuse_unmount", "FUSE_3.0", &f.unmount);
            need("fuse_destroy", "FUSE_3.0", &f.destroy);
            need("fuse_get_session", "FUSE_3.0", &f.get_session);
            need("fuse_get_context", "FUSE_3.0", &f.get_context);
            need("fuse_interrupted", "FUSE_3.0", &f.interrupted);
            need("fuse_session_exit", "FUSE_3.0", &f.session_exit);
            need("fuse_session_exited", "FUSE_3.0", &f.session_exited);
            need("fuse_opt_free_args", "FUSE_3.0", &f.opt_free_args);
            need("fuse_loop_mt", "FUSE_3.12", &f.loop_mt);
            need("fuse_loop_cfg_create", "FUSE_3.12", &f.loop_cfg_create);
            need("fuse_loop_cfg_destroy", "FUSE_3.12", &f.loop_cfg_destroy);
            need("fuse_loop_cfg_set_max_threads", "FUSE_3.12", &f.loop_cfg_set_max_threads);
            need("fuse_loop_cfg_set_idle_threads", "FUSE_3.12", &f.loop_cfg_set_idle_threads);
            need("fuse_loop_cfg_set_clone_fd", "FUSE_3.12", &f.loop_cfg_set_clone_fd);
            if (missing == nullptr) {
                loaded = f;
                return &*loaded;
            }
            why = std::string(fuse_library_name) + " has no " + missing + " (libfuse 3.12 or later is needed)";
            dlclose(library);
        }
    }
    *error = why;
    return nullptr;
}

// Set before the first request, while the library is loaded.
const Fuse *libfuse = nullptr;

constexpr double attribute_seconds = 1.0; // the kernel keeps a file's attributes and name this long
// A read that waits holds a thread; past so many waiting, reads do not
// wait, so that threads are always left for the listing, attributes and
// present bytes.
constexpr unsigned most_waiting_reads = 256;
constexpr unsigned threads_for_others = 64;
constexpr unsigned most_threads = most_waiting_reads + threads_for_others; // requests served at once
constexpr unsigned idle_threads = 8; // kept for the next requests
constexpr blksize_t block_size = 1 << 20; // the reads a program is told to make: few requests, each large
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

// What a signal reaches: the session to end, the flag that ends the waits,
// and the pipe that tells the waits at once (a handler may only write).
std::atomic<fuse_session *> signalled_session{nullptr};
std::atomic<bool> stop_requested{false};
std::atomic<int> stop_pipe{-1};

extern "C" void on_stop_signal(int)
{
    stop_requested.store(true);
    if (fuse_session *session = signalled_session.load())
        libfuse->session_exit(session);
    if (const int fd = stop_pipe.load(); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
}

// Between two questions to libfuse of a read that waits: whether the
// request was interrupted, the session ended from outside.
constexpr std::chrono::milliseconds fuse_looks{500};

// The waits told at once when a signal comes: a thread reads the signal
// handler's pipe and asks the stop of every wait.
class StopRelay {
  public:
    StopRelay()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return; // the waits learn of the signal at their next question
        read_ = fds[0];
        write_ = fds[1];
        stop_pipe.store(write_);
        thread_ = std::thread([this] {
            char byte = 0;
            while (read(read_, &byte, 1) < 0 && errno == EINTR) {
            }
            if (byte == 1)
                stop_.request_stop();
        });
    }
    ~StopRelay()
    {
        if (write_ < 0)
            return;
        stop_pipe.store(-1);
        const char end = 2;
        [[maybe_unused]] const ssize_t written = write(write_, &end, 1);
        thread_.join();
        close(read_);
        close(write_);
    }
    StopRelay(const StopRelay &) = delete;
    StopRelay &operator=(const StopRelay &) = delete;
    dl::StopToken token() const { return stop_.get_token(); }

  private:
    dl::StopSource stop_;
    int read_ = -1, write_ = -1;
    std::thread thread_;
};

struct Mount {
    Mount(dl::Module &m, Listing &l, const MountOptions &o) : module(m), listing(l), options(o) {}

    dl::Module &module;
    Listing &listing;
    const MountOptions &options;
    fuse_session *session = nullptr;
    dl::StopToken unmounting; // asked for by an ending signal
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const std::time_t mounted_at = std::time(nullptr);

    std::mutex mutex;
    std::map<std::string, std::pair<int, MountedFile>> open; // by name: opens, the file as opened
    // Every open file, closed by its release, or with the mount when a
    // program still holds it (a signal, an unmount from outside).
    std::map<const OpenFile *, std::unique_ptr<OpenFile>> files;
    std::set<std::string> said_removed, said_cut_short; // downloads, by path
    WaitingReads waiting{most_waiting_reads};
    std::atomic<bool> said_not_waited{false};
    std::mutex complaining;

    void complain(const std::string &line)
    {
        std::lock_guard lock(complaining);
        if (options.complain)
            options.complain(line);
    }

    // The file of a name: listed, or still open after it left the listing.
    std::optional<MountedFile> file_named(const std::string &name)
    {
        if (std::optional<MountedFile> file = listing.find(name))
            return file;
        std::lock_guard lock(mutex);
        if (auto it = open.find(name); it != open.end())
            return it->second.second;
        return std::nullopt;
    }
};

Mount &mount() { return *static_cast<Mount *>(libfuse->get_context()->private_data); }

OpenFile &open_file(const fuse_file_info *info) { return *reinterpret_cast<OpenFile *>(info->fh); }

timespec time_of(fs::file_time_type time)
{
    const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    return at;
}

void describe(const Mount &m, const MountedFile &file, struct stat *st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_size = static_cast<off_t>(file.size);
    st->st_blksize = block_size;
    st->st_blocks = static_cast<blkcnt_t>((file.size + 511) / 512);
    st->st_mtim = st->st_ctim = st->st_atim = time_of(file.modified);
}

// The name in the root that a path is, or nothing for the root and deeper paths.
std::optional<std::string> name_of(const char *path)
{
    if (path == nullptr || path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/') != nullptr)
        return std::nullopt;
    return std::string(path + 1);
}

void *fs_init(fuse_conn_info *, fuse_config *config)
{
    config->entry_timeout = attribute_seconds;
    config->attr_timeout = attribute_seconds;
    config->negative_timeout = 0; // a download that appears is found at once
    config->direct_io = 1;
    config->kernel_cache = 0;
    return libfuse->get_context()->private_data;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *info)
{
    Mount &m = mount();
    if (info != nullptr && info->fh != 0) {
        describe(m, open_file(info).file(), st);
        return 0;
    }
    if (std::strcmp(path, "/") == 0) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_uid = m.uid;
        st->st_gid = m.gid;
        st->st_mtim.tv_sec = st->st_ctim.tv_sec = st->st_atim.tv_sec = m.mounted_at;
        return 0;
    }
    const std::optional<std::string> name = name_of(path);
    if (!name)
        return -ENOENT;
    const std::optional<MountedFile> file = m.file_named(*name);
    if (!file)
        return -ENOENT;
    describe(m, *file, st);
    return 0;
}

int fs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    Mount &m = mount();
    const auto plus = (flags & FUSE_READDIR_PLUS) != 0 ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const MountedFile &file : m.listing.list_now()) {
        struct stat st;
        describe(m, file, &st);
        if (fill(buffer, file.name.c_str(), &st, 0, plus) != 0)
            break;
    }
    return 0;
}

int fs_open(const char *path, fuse_file_info *info)
{
    if ((info->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    Mount &m = mount();
    const std::optional<std::string> name = name_of(path);
    const std::optional<MountedFile> file = name ? m.listing.find(*name) : std::nullopt;
    if (!file)
        return -ENOENT;
    dl::Result<std::unique_ptr<OpenFile>> made = OpenFile::open(m.module, *file, m.options.open, m.options.live);
    if (!made) {
        m.complain(file->name + ": cannot open: " + made.reason());
        return -EIO;
    }
    std::unique_ptr<OpenFile> opened = std::move(*made);
    info->fh = reinterpret_cast<uint64_t>(opened.get());
    std::lock_guard lock(m.mutex);
    auto &[opens, as_opened] = m.open[file->name];
    ++opens;
    as_opened = *file;
    m.files.emplace(opened.get(), std::move(opened));
    info->direct_io = 1;
    info->keep_cache = 0;
    return 0;
}

int fs_read(const char *, char *buffer, size_t count, off_t offset, fuse_file_info *info)
{
    Mount &m = mount();
    OpenFile &file = open_file(info);
    // A wait ends when the mount is to end or the reader has gone (the
    // kernel interrupts the request): libfuse can only be asked, while the
    // read waits.
    bool told = false;
    dl::ReaderStop stop;
    stop.token = m.unmounting;
    stop.every = fuse_looks;
    stop.ask = [&] {
        if (m.options.verbose && !told) {
            told = true;
            m.complain(file.file().name + ": a read at offset " + std::to_string(offset) + " waits for missing data");
        }
        return stop_requested.load() || libfuse->session_exited(m.session) || libfuse->interrupted() != 0;
    };
    const OpenFile::Read read = file.read(offset, reinterpret_cast<uint8_t *>(buffer), count, stop, &m.waiting);
    if (read.not_waited && !m.said_not_waited.exchange(true))
        m.complain(file.file().name + ": a read at offset " + std::to_string(offset) + " was not waited for: " +
                   std::to_string(m.waiting.most()) + " reads wait already (said once)");
    if (read.count > 0)
        return static_cast<int>(read.count);
    switch (read.stop) {
    case OpenFile::Read::Stop::none:
    case OpenFile::Read::Stop::end:
        return 0;
    case OpenFile::Read::Stop::cut:
        return -EINTR;
    case OpenFile::Read::Stop::removed: {
        std::unique_lock lock(m.mutex);
        if (m.said_removed.insert(file.file().path).second) {
            lock.unlock();
            m.complain(file.file().name + ": the download was removed before it was complete: its reads fail");
        }
        return -EIO;
    }
    case OpenFile::Read::Stop::truncated: {
        std::unique_lock lock(m.mutex);
        if (m.said_cut_short.insert(file.file().path).second) {
            lock.unlock();
            m.complain(file.file().name + ": " + file.truncation() + ": its reads past that fail");
        }
        return -EIO;
    }
    case OpenFile::Read::Stop::failed:
        break;
    }
    return -EIO;
}

int fs_release(const char *, fuse_file_info *info)
{
    Mount &m = mount();
    const OpenFile *file = &open_file(info);
    std::unique_ptr<OpenFile> closed;
    std::lock_guard lock(m.mutex);
    if (auto it = m.open.find(file->file().name); it != m.open.end() && --it->second.first == 0)
        m.open.erase(it);
    if (auto it = m.files.find(file); it != m.files.end()) {
        closed = std::move(it->second);
        m.files.erase(it);
    }
    return 0;
}

int fs_statfs(const char *, struct statvfs *st)
{
    std::memset(st, 0, sizeof *st);
    st->f_bsize = block_size;
    st->f_frsize = block_size;
    st->f_namemax = longest_file_name;
    st->f_files = mount().listing.files().size();
    return 0;
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.release = fs_release;
    ops.statfs = fs_statfs;
    return ops;
}

// The ending signals end the mount while it is served, and do what they did before after.
class StopSignals {
  public:
    StopSignals()
    {
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no restart: the loop's wait for its end returns
        for (size_t i = 0; i < std::size(ending_signals); ++i)
            sigaction(ending_signals[i], &action, &before_[i]);
    }
    ~StopSignals()
    {
        for (size_t i = 0; i < std::size(ending_signals); ++i)
            sigaction(ending_signals[i], &before_[i], nullptr);
    }

  private:
    struct sigaction before_[std::size(ending_signals)] {};
};

} // namespace

bool built_with_fuse() { return true; }

std::optional<std::string> fuse_missing()
{
    std::error_code error;
    if (!fs::exists("/dev/fuse", error))
        return std::string("FUSE is missing here: there is no /dev/fuse (the kernel's fuse module; a container "
                           "needs the device passed in)");
    if (!karvel_os::have_program("fusermount3"))
        return std::string("FUSE is missing here: there is no fusermount3 on the PATH (Debian's package fuse3: "
                           "scripts/install-deps fuse)");
    std::string why;
    if (fuse_library(&why) == nullptr)
        return "FUSE is missing here: " + why + " (Debian's package fuse3: scripts/install-deps fuse)";
    return std::nullopt;
}

bool serve_mount(dl::Module &module, Listing &listing, const MountOptions &options,
                 const std::function<void()> &mounted, std::string *error)
{
    libfuse = fuse_library(error);
    if (libfuse == nullptr)
        return false;
    Mount m(module, listing, options);
    const fuse_operations ops = operations();
    // Read-only, for this user alone (no allow_other), the kernel checking
    // the modes; unmounted by fusermount3 should the program die.
    const char *argv[] = {"karvel", "-o", "ro,default_permissions,auto_unmount,fsname=karvel,subtype=karvel"};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(std::size(argv)), const_cast<char **>(argv));
    fuse *f = libfuse->new_fs(&args, &ops, sizeof ops, &m);
    libfuse->opt_free_args(&args);
    if (f == nullptr) {
        *error = "cannot make the file system (libfuse said why above)";
        return false;
    }
    m.session = libfuse->get_session(f);
    stop_requested.store(false);
    StopRelay relay;
    m.unmounting = relay.token();
    StopSignals signals;
    signalled_session.store(m.session);
    if (libfuse->mount(f, options.mountpoint.c_str()) != 0) {
        signalled_session.store(nullptr);
        libfuse->destroy(f);
        *error = "cannot mount at " + options.mountpoint + " (libfuse said why above)";
        return false;
    }
    mounted();
    fuse_loop_config *config = libfuse->loop_cfg_create();
    libfuse->loop_cfg_set_max_threads(config, most_threads);
    libfuse->loop_cfg_set_idle_threads(config, idle_threads);
    libfuse->loop_cfg_set_clone_fd(config, 0);
    const int status = stop_requested.load() ? 0 : libfuse->loop_mt(f, config);
    libfuse->loop_cfg_destroy(config);
    signalled_session.store(nullptr);
    libfuse->unmount(f);
    libfuse->destroy(f);
    if (status != 0) {
        *error = "the file system failed (" + std::string(std::strerror(status < 0 ? -status : status)) + ")";
        return false;
    }
    return true;
}

} // namespace karvel_mount
