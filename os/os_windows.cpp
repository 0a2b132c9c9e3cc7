// The Windows half of the platform layer: the process set-up and its
// signals (SIGINT and SIGTERM: Windows has no SIGHUP), the arguments as
// UTF-8 from the wide command line, where the program lies, terminals,
// programs started through the C runtime and how they ended, the browser
// through the shell, the runtime's
// rules of words and quotes, pipes, exclusive files, page-aligned memory,
// file stamps and times without a handle on the file, the reads of a
// client's files (shared, so that the client may rename and remove them
// meanwhile), randomness from rand_s, changes in folders from
// ReadDirectoryChangesW, files held locked (LockFileEx) and the state
// folder in %LOCALAPPDATA%.
// What is the same on every platform is in os.cpp; the POSIX half is
// os_posix.cpp.
#define _CRT_RAND_S // rand_s, the system's source of randomness
#include "os.h"
#include "os_half.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

namespace karvel_os {

namespace {

// The program run_program waits for (its process handle), 0 when none.
std::atomic<long> running_child{0};

// UTF-16 of the system's calls to and from the UTF-8 of the program: length
// in characters, -1 for a text that ends at its NUL. Empty when the text
// cannot be converted.
std::string utf8_of(const wchar_t *text, int length = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length < 0)
        out.resize(std::strlen(out.c_str()));
    return out;
}

std::wstring wide_of(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

} // namespace

void half::remove_path(const char *path)
{
    if (::_unlink(path) != 0)
        ::_rmdir(path);
}

std::span<const half::SignalName> half::more_signal_names() { return {}; }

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
    std::signal(SIGINT, half::on_ending_signal);
    std::signal(SIGTERM, half::on_ending_signal);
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
    for (int i = 1; i < count; ++i)
        args.push_back(utf8_of(wide[i]));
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

int half::terminal_columns() { return 0; }

// No call is held before an ending signal here: the program has nothing
// on Windows that needs one (the client's channel is not built).
bool half::hand_over_ending(int) { return false; }

struct BeforeEnding::State {};
BeforeEnding::BeforeEnding(std::function<void()>) {}
BeforeEnding::~BeforeEnding() = default;

void half::end_running_child()
{
    if (const long child = running_child.load(); child != 0)
        TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(child)), 1);
}

const char half::path_separator = ';';

std::span<const char *const> half::program_suffixes()
{
    static const char *const suffixes[] = {".exe", ".bat", ".cmd"};
    return suffixes;
}

namespace {

// An argument as the C runtime of the started program splits its command
// line: quoted when it holds a blank or a quote, backslashes doubled before
// a quote.
std::string command_line_word(const std::string &word)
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

// The job that programs started by run_program are put in: the system ends
// what it holds when its last handle closes, which this process holds (not
// inherited) until it ends, however it ends: a player must not play on,
// holding the stream's URL, after this program was killed. Null where a job
// cannot be made (then they may outlive it).
HANDLE ending_with_this_program()
{
    static const HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        if (made == nullptr)
            return made;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(made);
            return HANDLE{nullptr};
        }
        return made;
    }();
    return job;
}

} // namespace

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
    if (HANDLE job = ending_with_this_program())
        AssignProcessToJobObject(job, reinterpret_cast<HANDLE>(process));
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
    int count = 0;
    LPWSTR *split = CommandLineToArgvW(wide_of(text).c_str(), &count);
    if (split == nullptr) {
        *error = "it cannot be split into words";
        return std::nullopt;
    }
    for (int i = 0; i < count; ++i)
        words.push_back(utf8_of(split[i]));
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

std::FILE *half::open_pipe(const std::string &command) { return _popen(command.c_str(), "wb"); }
int half::close_pipe(std::FILE *pipe) { return _pclose(pipe); }

bool half::make_private_directory(const std::string &path) { return ::_mkdir(path.c_str()) == 0; }

constexpr size_t page = 4096;

PageBuffer::PageBuffer(size_t size) : data_(static_cast<uint8_t *>(_aligned_malloc(size, page))), size_(size)
{
    if (data_ == nullptr)
        throw std::bad_alloc();
}

PageBuffer::~PageBuffer() { _aligned_free(data_); }

int half::create_exclusive(const std::string &path, int *mode)
{
    *mode = 0;
    return ::_open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}

void half::set_mode(int, int) {}

std::FILE *half::open_for_writing(int fd) { return ::_fdopen(fd, "wb"); }

void half::close_file(int fd) { ::_close(fd); }

// The maker's lock is a handle open for reading, which shares everything
// (the maker may still write, rename and remove it); a sweep's open that
// shares nothing is refused while any such handle lasts, and the system
// closes them all however the process ends.
intptr_t half::hold_lock(const std::string &path, bool *lost)
{
    *lost = false;
    HANDLE lock = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *lost = error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return -1;
    }
    return reinterpret_cast<intptr_t>(lock);
}

void half::let_go_lock(intptr_t lock)
{
    if (lock != -1)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

void half::remove_unlocked(const std::string &path)
{
    HANDLE only = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (only == INVALID_HANDLE_VALUE)
        return; // its maker's lock is held (or it cannot be opened at all)
    BY_HANDLE_FILE_INFORMATION info{};
    const bool link = !GetFileInformationByHandle(only, &info) ||
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // What it holds goes while no maker can take it; the directory itself
    // (or the file) once this handle, which shares nothing, is closed.
    std::error_code ignored;
    if (!link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        for (std::filesystem::directory_iterator it(path, ignored), end; !ignored && it != end; it.increment(ignored)) {
            std::error_code each;
            std::filesystem::remove_all(it->path(), each);
        }
    }
    CloseHandle(only);
    if (!link)
        std::filesystem::remove_all(path, ignored);
}

bool reader_gone(std::FILE *) { return false; }

uint64_t half::process_id() { return GetCurrentProcessId(); }

namespace {

// When a process started, in the system's 100-ns units; 0 when it cannot be told.
uint64_t start_of(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

} // namespace

uint64_t half::process_start(uint64_t id)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr)
        return 0;
    const uint64_t start = start_of(process);
    CloseHandle(process);
    return start;
}

bool half::process_runs(uint64_t id, uint64_t start)
{
    if (id == 0 || id > 0xFFFFFFFFu)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED; // another user's, running
    DWORD code = 0;
    const bool runs = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                      (start == 0 || start_of(process) == start);
    CloseHandle(process);
    return runs;
}

// The user's temporary folder is the user's own.
bool half::owned_by_this_user(const std::string &) { return true; }

bool half::random_bytes(uint8_t *out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

std::optional<uint64_t> descriptor_limit(uint64_t) { return std::nullopt; }

bool share_port(intptr_t) { return false; }

double processor_seconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME &t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7; // 100 ns ticks
}

namespace {

// 100 ns ticks since 1601 to nanoseconds since 1970.
int64_t unix_ns(const FILETIME &t)
{
    const auto ticks = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (ticks - 116444736000000000LL) * 100;
}

int64_t now_ns()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return unix_ns(now);
}

// What an open handle tells of its file; found false when it tells nothing.
FileStamp stamp_from(HANDLE file, int64_t looked)
{
    FileStamp stamp;
    stamp.looked = looked;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information))
        return stamp;
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    stamp.found = true;
    stamp.regular = disk && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    stamp.device = information.dwVolumeSerialNumber;
    stamp.inode = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    stamp.size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    stamp.written = unix_ns(information.ftLastWriteTime);
    stamp.changed = stamp.written;
    return stamp;
}

// Every file of a client's is opened shared: while the program holds it,
// the client still writes it, replaces it by a rename, removes it and moves
// it away when the download is done.
constexpr DWORD shared_with_everyone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The look through a handle, for what has no entry of its own in a folder
// (a drive's root, a device) or is a link, which the open follows.
FileStamp stamp_through_handle(const std::filesystem::path &path, int64_t looked)
{
    const HANDLE file =
        CreateFileW(path.c_str(), 0, shared_with_everyone, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FileStamp stamp;
        stamp.looked = looked;
        return stamp;
    }
    const FileStamp stamp = stamp_from(file, looked);
    CloseHandle(file);
    return stamp;
}

using QueryDirectory = NTSTATUS(NTAPI *)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                          FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);

// A file's volume and index, from its entry in its folder: the folder is
// opened, never the file.
struct Identity {
    enum { found, no_entry, cannot_tell } outcome = cannot_tell;
    uint64_t volume = 0, index = 0;
};

Identity identity_in_folder(const std::filesystem::path &path)
{
    static const auto query = reinterpret_cast<QueryDirectory>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
    Identity identity;
    std::wstring name = path.filename().wstring();
    // No name, dots (the folder itself, or the one above) or a pattern of names.
    if (query == nullptr || name.find_first_not_of(L'.') == std::wstring::npos ||
        name.find_first_of(L"*?<>\"") != std::wstring::npos || name.size() > 255)
        return identity;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    const HANDLE handle = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, shared_with_everyone, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return identity;
    BY_HANDLE_FILE_INFORMATION information{};
    // An entry and a name of up to 255 characters.
    alignas(LARGE_INTEGER) BYTE entry[sizeof(FILE_ID_BOTH_DIR_INFORMATION) + 256 * sizeof(WCHAR)];
    UNICODE_STRING wanted{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                          static_cast<USHORT>(name.size() * sizeof(wchar_t)), name.data()};
    IO_STATUS_BLOCK status{};
    if (GetFileInformationByHandle(handle, &information)) {
        const NTSTATUS asked = query(handle, nullptr, nullptr, nullptr, &status, entry, sizeof entry,
                                     FileIdBothDirectoryInformation, TRUE, &wanted, TRUE);
        constexpr NTSTATUS no_such_file = static_cast<NTSTATUS>(0xC000000F);
        constexpr NTSTATUS no_more_files = static_cast<NTSTATUS>(0x80000006);
        if (asked >= 0) {
            FILE_ID_BOTH_DIR_INFORMATION found;
            std::memcpy(&found, entry, sizeof found);
            identity = {Identity::found, information.dwVolumeSerialNumber, static_cast<uint64_t>(found.FileId.QuadPart)};
        } else if (asked == no_such_file || asked == no_more_files) {
            identity.outcome = Identity::no_entry;
        }
    }
    CloseHandle(handle);
    return identity;
}

bool same_attributes(const WIN32_FILE_ATTRIBUTE_DATA &a, const WIN32_FILE_ATTRIBUTE_DATA &b)
{
    return a.dwFileAttributes == b.dwFileAttributes && a.nFileSizeHigh == b.nFileSizeHigh &&
           a.nFileSizeLow == b.nFileSizeLow && a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

} // namespace

// A look holds no handle on the file: a file removed while a handle is
// open keeps its name until the handle closes, and the client's rename of
// its new part.met onto that name would fail. The size and times come from
// the file's own record (a folder's entry may lag behind a file held open
// for writing), its identity from its entry in the folder. A file replaced
// between the two is looked at again, so that a stamp never joins one
// file's identity to another's times: it would differ from the next look
// at the same file.
FileStamp stamp_of(const std::string &path)
{
    const std::filesystem::path name(path);
    FileStamp stamp;
    for (int tries = 0; tries < 3; ++tries) {
        stamp = FileStamp{};
        stamp.looked = now_ns();
        WIN32_FILE_ATTRIBUTE_DATA data{}, again{};
        if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
            return stamp;
        if ((data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
            return stamp_through_handle(name, stamp.looked); // what a link leads to; a device
        const Identity identity = identity_in_folder(name);
        if (identity.outcome == Identity::cannot_tell)
            return stamp_through_handle(name, stamp.looked); // a drive's root
        if (identity.outcome == Identity::no_entry)
            continue; // removed since: there again, or gone for good
        stamp.found = true;
        stamp.regular = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        stamp.device = identity.volume;
        stamp.inode = identity.index;
        stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        stamp.written = unix_ns(data.ftLastWriteTime);
        stamp.changed = stamp.written;
        if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &again) && same_attributes(data, again))
            break;
    }
    return stamp;
}

std::vector<std::pair<uint64_t, uint64_t>> holes_of(const std::string &path, uint64_t from, uint64_t to)
{
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    const HANDLE file = CreateFileW(wide_of(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return holes;
    LARGE_INTEGER size{};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size)) {
        to = std::min<uint64_t>(to, static_cast<uint64_t>(size.QuadPart));
        // What is allocated in [from, to), a batch at a time; the rest are holes.
        uint64_t at = from;
        FILE_ALLOCATED_RANGE_BUFFER ask{}, ranges[64];
        bool more = from < to;
        while (more) {
            ask.FileOffset.QuadPart = static_cast<LONGLONG>(at);
            ask.Length.QuadPart = static_cast<LONGLONG>(to - at);
            DWORD got = 0;
            const BOOL whole = DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &ask, sizeof ask, ranges,
                                               sizeof ranges, &got, nullptr);
            if (!whole && GetLastError() != ERROR_MORE_DATA) {
                holes.clear(); // cannot be told: no holes
                break;
            }
            const DWORD count = got / sizeof ranges[0];
            for (DWORD i = 0; i < count; ++i) {
                const auto start = static_cast<uint64_t>(ranges[i].FileOffset.QuadPart);
                if (start > at)
                    holes.emplace_back(at, std::min(start, to));
                at = std::max(at, start + static_cast<uint64_t>(ranges[i].Length.QuadPart));
            }
            more = !whole && count > 0 && at < to;
            if (whole && at < to)
                holes.emplace_back(at, to);
        }
    }
    CloseHandle(file);
    return holes;
}

namespace {

// A system error as the C library says it for the usual ones, so that the
// program says the same on every platform; else as the system says it.
std::string error_text(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
        return std::strerror(EACCES);
    case ERROR_DIRECTORY:
        return std::strerror(ENOTDIR);
    default:
        break;
    }
    wchar_t *text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string message = length > 0 ? utf8_of(text, static_cast<int>(length)) : std::string();
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (std::isspace(static_cast<unsigned char>(message.back())) || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

constexpr DWORD change_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES;

// The completion key of a wake(); a folder's is its id, from 1.
constexpr ULONG_PTR wake_key = 0;

// Completions one wait takes at most: a folder written to without pause
// completes its read again as soon as it is issued, and the wait must end.
constexpr int most_completions = 1024;

// What the system said of a file, as a change of it.
constexpr struct {
    DWORD action;
    FolderChange::Kind kind;
} file_actions[] = {
    {FILE_ACTION_ADDED, FolderChange::created},
    {FILE_ACTION_REMOVED, FolderChange::removed},
    {FILE_ACTION_MODIFIED, FolderChange::modified},
    {FILE_ACTION_RENAMED_OLD_NAME, FolderChange::renamed_away},
    {FILE_ACTION_RENAMED_NEW_NAME, FolderChange::renamed_here},
};

} // namespace

bool open_in_browser(const std::string &url, std::string *error, const std::function<void(const std::string &)> &)
{
    // The shell opens the URL with the user's default browser and returns;
    // whatever fails is known by then.
    const std::wstring wide = wide_of(url);
    const auto done = reinterpret_cast<intptr_t>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (done > 32)
        return true;
    *error = done == SE_ERR_NOASSOC ? std::string("no browser is set to open web pages")
                                    : error_text(static_cast<DWORD>(done));
    return false;
}

// The path as the program's other file calls take it (std::filesystem's),
// so that a look at a path and its read reach the same file. The folder
// flag lets a folder be opened, and refused as what is no regular file.
ReadOnlyFile::ReadOnlyFile(const std::string &path)
{
    stamp_.looked = now_ns();
    const HANDLE file = CreateFileW(std::filesystem::path(path).c_str(), GENERIC_READ, shared_with_everyone, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        outcome_ = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? missing : failed;
        error_ = error_text(code);
        return;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    stamp_ = stamp_from(file, stamp_.looked);
    if (!stamp_.found) {
        error_ = error_text(GetLastError());
        close();
        return;
    }
    if (!stamp_.regular) {
        outcome_ = not_regular;
        close();
        return;
    }
    outcome_ = opened;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

void ReadOnlyFile::close()
{
    if (handle_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

namespace {

// One read of a handle, where it stands or (with at) at an offset: the
// bytes read, 0 at the end, -1 with error set.
int64_t read_handle(HANDLE handle, uint8_t *into, size_t count, OVERLAPPED *at, std::string &error)
{
    DWORD got = 0;
    const auto asked = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    if (!ReadFile(handle, into, asked, &got, at)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF)
            return 0;
        error = error_text(code);
        return -1;
    }
    return got;
}

} // namespace

int64_t ReadOnlyFile::read(uint8_t *into, size_t count)
{
    if (handle_ == -1)
        return -1;
    return read_handle(reinterpret_cast<HANDLE>(handle_), into, count, nullptr, error_);
}

int64_t ReadOnlyFile::read_at(uint64_t offset, uint8_t *into, size_t count)
{
    if (handle_ == -1)
        return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return read_handle(reinterpret_cast<HANDLE>(handle_), into, count, &at, error_);
}

// One completion port for every folder; each folder a handle bound to it
// (its id the key) with one overlapped read outstanding, issued again by the
// waiting thread after each completion. The first read is issued by add(),
// whatever the thread: I/O on a handle bound to a completion port is not
// cancelled when the thread that issued it ends (and should a system cancel
// it all the same, the waiting thread reads again and tells `lost`). The
// folders are kept under a mutex that add() and remove() take and the
// waiting thread takes for each completion, never while it waits. A read's
// OVERLAPPED and buffer are the system's until its completion has been
// dequeued, so a folder is freed only then: remove() cancels its read, and
// the completion, dequeued by a wait or the destructor, frees it.
struct FolderChanges::State {
    HANDLE port = nullptr;
    std::string error;
    half::Waker waker;                   // while not available
    std::atomic<bool> wake_posted{false}; // a wake() in the port not yet dequeued

    struct Folder {
        OVERLAPPED overlapped{};
        HANDLE handle = INVALID_HANDLE_VALUE;
        uint64_t volume = 0, index = 0; // the folder's identity
        int references = 0;             // add()s not yet undone by remove()
        bool reading = false;           // a read outstanding: its completion not yet dequeued
        bool removed = false;           // the last remove() came: freed once its read has completed
        bool gone = false;              // folder_gone told, its handle closed
        // FILE_NOTIFY_INFORMATION entries, DWORD-aligned; no more than 64
        // KiB, as a folder on the network refuses a larger buffer.
        alignas(DWORD) BYTE buffer[64 * 1024];
    };
    std::mutex mutex;
    std::map<int, std::unique_ptr<Folder>> folders; // by id
    int next_id = 1;

    bool read(Folder &folder, DWORD *error);
    void completed(ULONG_PTR key, OVERLAPPED *overlapped, DWORD bytes, DWORD error, std::vector<FolderChange> *changes);
    static void tell(int id, const Folder &folder, DWORD bytes, std::vector<FolderChange> *changes);
};

FolderChanges::FolderChanges() : state_(std::make_unique<State>())
{
    state_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (state_->port == nullptr)
        state_->error = "no I/O completion port: " + error_text(GetLastError());
}

FolderChanges::~FolderChanges()
{
    State &state = *state_;
    if (state.port == nullptr)
        return;
    // Every read cancelled, and its completion waited for: till then the
    // system may still write into its buffer.
    int reading = 0;
    for (const auto &[id, folder] : state.folders) {
        if (folder->reading) {
            CancelIoEx(folder->handle, &folder->overlapped);
            ++reading;
        }
    }
    while (reading > 0) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *overlapped = nullptr;
        const BOOL dequeued = GetQueuedCompletionStatus(state.port, &bytes, &key, &overlapped, 10'000);
        if (overlapped == nullptr) {
            if (!dequeued)
                break; // no completion for 10 s: the system keeps what it has
            continue;  // a wake
        }
        const auto found = state.folders.find(static_cast<int>(key));
        if (found != state.folders.end() && found->second->reading && &found->second->overlapped == overlapped) {
            found->second->reading = false;
            --reading;
        }
    }
    for (auto &[id, folder] : state.folders) {
        if (folder->handle != INVALID_HANDLE_VALUE)
            CloseHandle(folder->handle);
        if (folder->reading)
            folder.release(); // never completed: left to the system rather than freed under it
    }
    CloseHandle(state.port);
}

bool FolderChanges::available() const { return state_->port != nullptr; }

const std::string &FolderChanges::error() const { return state_->error; }

bool FolderChanges::State::read(Folder &folder, DWORD *error)
{
    folder.overlapped = OVERLAPPED{};
    if (!ReadDirectoryChangesW(folder.handle, folder.buffer, sizeof folder.buffer, FALSE, change_filter, nullptr,
                               &folder.overlapped, nullptr)) {
        *error = GetLastError();
        return false;
    }
    folder.reading = true;
    return true;
}

int FolderChanges::add(const std::string &folder, std::string *error)
{
    State &state = *state_;
    if (!available()) {
        *error = state.error;
        return -1;
    }
    const HANDLE handle = CreateFileW(wide_of(folder).c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = error_text(GetLastError());
        return -1;
    }
    auto fail = [&](DWORD code) {
        *error = error_text(code);
        CloseHandle(handle);
        return -1;
    };
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information))
        return fail(GetLastError());
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return fail(ERROR_DIRECTORY);
    const uint64_t volume = information.dwVolumeSerialNumber;
    const uint64_t index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;

    std::lock_guard lock(state.mutex);
    for (const auto &[id, watched] : state.folders) {
        if (!watched->removed && !watched->gone && watched->volume == volume && watched->index == index) {
            ++watched->references;
            CloseHandle(handle);
            return id;
        }
    }
    const int id = state.next_id++;
    if (CreateIoCompletionPort(handle, state.port, static_cast<ULONG_PTR>(id), 0) == nullptr)
        return fail(GetLastError());
    auto watched = std::make_unique<State::Folder>();
    watched->handle = handle;
    watched->volume = volume;
    watched->index = index;
    watched->references = 1;
    DWORD failure = 0;
    if (!state.read(*watched, &failure))
        return fail(failure);
    state.folders.emplace(id, std::move(watched));
    return id;
}

void FolderChanges::remove(int watch)
{
    State &state = *state_;
    if (!available())
        return;
    std::lock_guard lock(state.mutex);
    const auto found = state.folders.find(watch);
    if (found == state.folders.end() || found->second->removed || --found->second->references > 0)
        return;
    State::Folder &folder = *found->second;
    folder.removed = true;
    if (folder.reading) {
        CancelIoEx(folder.handle, &folder.overlapped); // freed when its completion is dequeued
        return;
    }
    if (folder.handle != INVALID_HANDLE_VALUE)
        CloseHandle(folder.handle);
    state.folders.erase(found);
}

void FolderChanges::State::tell(int id, const Folder &folder, DWORD bytes, std::vector<FolderChange> *changes)
{
    constexpr size_t name_offset = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (size_t at = 0; at + name_offset <= bytes;) {
        FILE_NOTIFY_INFORMATION entry;
        std::memcpy(&entry, folder.buffer + at, name_offset);
        if (entry.FileNameLength > bytes - (at + name_offset))
            break; // never: the system gives whole entries
        std::wstring name(entry.FileNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), folder.buffer + at + name_offset, name.size() * sizeof(wchar_t));
        for (const auto &[action, kind] : file_actions) {
            if (action == entry.Action && !name.empty())
                changes->push_back({id, utf8_of(name.data(), static_cast<int>(name.size())), kind});
        }
        if (entry.NextEntryOffset == 0)
            break;
        at += entry.NextEntryOffset;
    }
}

void FolderChanges::State::completed(ULONG_PTR key, OVERLAPPED *overlapped, DWORD bytes, DWORD error,
                                     std::vector<FolderChange> *changes)
{
    const auto found = folders.find(static_cast<int>(key));
    if (found == folders.end() || &found->second->overlapped != overlapped || !found->second->reading)
        return; // never: a folder with a read outstanding stays till its completion
    const int id = found->first;
    Folder &folder = *found->second;
    folder.reading = false;
    if (folder.removed) {
        CloseHandle(folder.handle);
        folders.erase(found);
        return;
    }
    auto gone = [&] {
        folder.gone = true;
        CloseHandle(folder.handle); // lets a removal of the folder finish
        folder.handle = INVALID_HANDLE_VALUE;
        changes->push_back({id, {}, FolderChange::folder_gone});
    };
    if (error == ERROR_SUCCESS && bytes > 0) {
        tell(id, folder, bytes, changes);
    } else if (error == ERROR_SUCCESS || error == ERROR_NOTIFY_ENUM_DIR || error == ERROR_OPERATION_ABORTED) {
        // Nothing in the buffer: more changed than it holds. Or cancelled
        // without a remove(): on a system that cancels a read when the
        // thread that issued it ends. Either way, read again.
        changes->push_back({id, {}, FolderChange::lost});
    } else {
        gone(); // removed (ERROR_ACCESS_DENIED), its volume gone, ...
        return;
    }
    DWORD failure = 0;
    if (!read(folder, &failure))
        gone();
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
    std::vector<FolderChange> changes;
    // The first completion waited for, then every one ready taken.
    for (int taken = 0; taken < most_completions;) {
        DWORD milliseconds = 0;
        if (taken == 0) {
            using Count = std::chrono::milliseconds::rep;
            const Count left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            milliseconds = static_cast<DWORD>(std::clamp<Count>(left, 0, INFINITE - 1));
        }
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *overlapped = nullptr;
        const BOOL dequeued = GetQueuedCompletionStatus(state.port, &bytes, &key, &overlapped, milliseconds);
        if (overlapped == nullptr && !dequeued) {
            // Nothing more; or, before the deadline, a wait longer than the
            // system takes at once (or one it ended a tick early).
            if (taken == 0 && GetLastError() == WAIT_TIMEOUT && clock::now() < deadline)
                continue;
            break;
        }
        ++taken;
        if (overlapped == nullptr) {
            state.wake_posted.store(false);
            continue;
        }
        const DWORD error = dequeued ? ERROR_SUCCESS : GetLastError();
        std::lock_guard lock(state.mutex);
        state.completed(key, overlapped, bytes, error, &changes);
    }
    return changes;
}

void FolderChanges::wake()
{
    State &state = *state_;
    if (!available()) {
        state.waker.wake();
        return;
    }
    if (!state.wake_posted.exchange(true))
        PostQueuedCompletionStatus(state.port, 0, wake_key, nullptr);
}

// Opened with DELETE, so that remove() takes the file held and no other of
// that name; shared with everyone, so that others may open it to find it busy.
HeldFile::HeldFile(const std::string &path, bool make, std::chrono::milliseconds wait) : path_(path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, std::chrono::milliseconds(0));
    for (;;) {
        const HANDLE file = CreateFileW(std::filesystem::path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                        shared_with_everyone, nullptr, make ? OPEN_ALWAYS : OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            outcome_ = !make && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? missing : failed;
            error_ = error_text(code);
            return;
        }
        handle_ = reinterpret_cast<intptr_t>(file);
        BOOL locked;
        DWORD code = 0;
        for (;;) {
            OVERLAPPED whole{};
            locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole);
            code = locked ? 0 : GetLastError();
            if (locked || code != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline)
                break;
            Sleep(10);
        }
        if (!locked) {
            outcome_ = code == ERROR_LOCK_VIOLATION ? busy : failed;
            error_ = error_text(code);
            close();
            return;
        }
        // Held, unless the holder removed it before it let it go.
        FILE_STANDARD_INFO standard{};
        if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
            !standard.DeletePending) {
            outcome_ = held;
            return;
        }
        close();
    }
}

HeldFile::~HeldFile() { close(); }

void HeldFile::close()
{
    if (handle_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(handle_)); // the lock goes with the handle
    handle_ = -1;
}

bool HeldFile::remove()
{
    if (handle_ == -1)
        return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool removed = SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), FileDispositionInfo,
                                                    &disposition, sizeof disposition) != 0;
    if (!removed)
        error_ = error_text(GetLastError());
    close();
    return removed;
}

std::string state_folder(bool make, std::string *error)
{
    std::filesystem::path base;
    if (const wchar_t *local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && local[0] != L'\0')
        base = local;
    else if (const wchar_t *profile = _wgetenv(L"USERPROFILE"); profile != nullptr && profile[0] != L'\0')
        base = std::filesystem::path(profile) / "AppData" / "Local";
    else {
        *error = "neither LOCALAPPDATA nor USERPROFILE names a folder";
        return {};
    }
    // Within the user's profile, whose permissions it takes: the user's own.
    const std::filesystem::path folder = base / "karvel";
    if (!make)
        return utf8_of(folder.c_str());
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) {
        *error = "cannot make " + utf8_of(folder.c_str()) + ": " + made.message();
        return {};
    }
    return utf8_of(folder.c_str());
}

} // namespace karvel_os
