// The Windows half of the platform layer: the process set-up and its
// signals (SIGINT and SIGTERM: Windows has no SIGHUP), the arguments as
// UTF-8 from the wide command line, where the program lies, terminals,
// programs started through the C runtime and how they ended, the runtime's
// rules of words and quotes, pipes, exclusive files, page-aligned memory,
// file stamps and times through the file's handle, and randomness from
// rand_s. What is the same on every platform is in os.cpp; the POSIX half is
// os_posix.cpp.
#define _CRT_RAND_S // rand_s, the system's source of randomness
#include "os.h"
#include "os_half.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>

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

bool reader_gone(std::FILE *) { return false; }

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

std::optional<double> seconds_since_written(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide_of(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    auto ticks = [](const FILETIME &t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(now) - ticks(data.ftLastWriteTime)) / 1e7; // 100 ns ticks
}

FileStamp stamp_of(const std::string &path)
{
    FileStamp stamp;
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
    return stamp;
}

} // namespace karvel_os
