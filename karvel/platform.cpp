// Real low-level file calls for the slots of platform.h: the Windows
// runtime's own on Windows (but for the open, which the system makes
// shared and hands to the runtime), thin wrappers over POSIX elsewhere.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <cstdio>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace karvel {

namespace {

#ifdef _WIN32

// The runtime's error number for a system error of an open, as its own
// open would set it.
int error_number_of(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOMEM;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_LOCK_FAILED:
        return EACCES;
    default:
        // From a write-protected disk to a full sharing buffer: all refusals.
        return code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED ? EACCES : EINVAL;
    }
}

// The runtime's _open would keep a client from renaming or removing the
// file while it is open here: the client's save of its part.met (the old one
// removed, a new one renamed into its place) and its move of the finished
// download would fail.
// So the file is opened with every share mode, and the runtime given the
// handle. The path is the runtime's narrow form, converted as its own file
// calls convert it; binary mode, as the module counts offsets in file bytes.
int real_open(const char *native_path, int flags)
{
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int length = MultiByteToWideChar(code_page, 0, native_path, -1, nullptr, 0);
    if (length <= 0) {
        errno = ENOENT;
        return -1;
    }
    auto *wide = static_cast<wchar_t *>(std::malloc(static_cast<size_t>(length) * sizeof(wchar_t)));
    if (wide == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    MultiByteToWideChar(code_page, 0, native_path, -1, wide, length);
    const HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD code = GetLastError();
    std::free(wide);
    if (file == INVALID_HANDLE_VALUE) {
        errno = error_number_of(code);
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_RDONLY | _O_BINARY);
    if (fd == -1)
        CloseHandle(file);
    return fd;
}

// Once a read has met the end of a file the runtime answers every later
// read with 0 until the file is sought, so a part file that grows would
// never be read further. A seek to where the descriptor stands clears that;
// on a pipe it fails and changes nothing.
int real_read(int fd, void *buffer, unsigned int count)
{
    const int n = ::_read(fd, buffer, count);
    if (n == 0 && count != 0) {
        const int saved_error = errno;
        ::_lseeki64(fd, 0, SEEK_CUR);
        errno = saved_error;
    }
    return n;
}

int real_close(int fd) { return ::_close(fd); }
int64_t real_lseeki64(int fd, int64_t offset, int origin) { return ::_lseeki64(fd, offset, origin); }

int real_stati64(const char *native_path, file_status *status)
{
    struct _stati64 st;
    if (::_stati64(native_path, &st) == -1)
        return -1;
    status->mode = st.st_mode;
    status->size = st.st_size;
    return 0;
}

int real_fstati64(int fd, file_status *status)
{
    struct _stati64 st;
    if (::_fstati64(fd, &st) == -1)
        return -1;
    status->mode = st.st_mode;
    status->size = st.st_size;
    return 0;
}

#else

// Non-blocking, so that the open of a FIFO never waits for a writer (nor a
// device's for its medium); a regular file goes back to blocking reads,
// which the reader expects. Anything else stays as it is, for the reader to
// refuse.
int real_open(const char *native_path, int flags)
{
    const int fd = ::open(native_path, flags | O_RDONLY | O_NONBLOCK);
    if (fd == -1)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

int real_read(int fd, void *buffer, unsigned int count) { return static_cast<int>(::read(fd, buffer, count)); }

int real_close(int fd) { return ::close(fd); }

int64_t real_lseeki64(int fd, int64_t offset, int origin)
{
    return ::lseek(fd, static_cast<off_t>(offset), origin == 1 ? SEEK_CUR : SEEK_SET);
}

int real_stati64(const char *native_path, file_status *status)
{
    struct stat st;
    if (::stat(native_path, &st) == -1)
        return -1;
    status->mode = st.st_mode;
    status->size = st.st_size;
    return 0;
}

int real_fstati64(int fd, file_status *status)
{
    struct stat st;
    if (::fstat(fd, &st) == -1)
        return -1;
    status->mode = st.st_mode;
    status->size = st.st_size;
    return 0;
}

#endif

void *real_malloc(size_t size) { return std::malloc(size); }
void *real_realloc(void *block, size_t size) { return std::realloc(block, size); }

} // namespace

#ifdef _WIN32
const uint32_t file_type_mask = _S_IFMT;
const uint32_t file_type_regular = _S_IFREG;
const uint32_t file_type_character = _S_IFCHR;
const uint32_t file_type_block = 0x3000; // the runtime's block-device code; it has no macro for it
const uint32_t file_type_fifo = _S_IFIFO;
#else
const uint32_t file_type_mask = S_IFMT;
const uint32_t file_type_regular = S_IFREG;
const uint32_t file_type_character = S_IFCHR;
const uint32_t file_type_block = S_IFBLK;
const uint32_t file_type_fifo = S_IFIFO;
#endif

constexpr system_calls real_calls = {
    ._open = real_open,
    ._read = real_read,
    ._close = real_close,
    ._lseeki64 = real_lseeki64,
    ._stati64 = real_stati64,
    ._fstati64 = real_fstati64,
    .malloc = real_malloc,
    .realloc = real_realloc,
};

// Both constant-initialised: usable before any dynamic initialiser runs.
const system_calls os_defaults = real_calls;
system_calls os = real_calls;

int last_error() { return errno; }

const char *error_text(int error) { return std::strerror(error); }

} // namespace karvel
