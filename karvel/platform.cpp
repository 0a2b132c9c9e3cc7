// Real low-level file calls for the slots of platform.h: the Windows
// runtime's own on Windows, thin wrappers over POSIX elsewhere.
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
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace karvel {

namespace {

#ifdef _WIN32

// Binary mode: the module counts offsets in file bytes.
int real_open(const char *native_path, int flags) { return ::_open(native_path, flags | _O_RDONLY | _O_BINARY); }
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

int real_open(const char *native_path, int flags) { return ::open(native_path, flags | O_RDONLY); }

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
