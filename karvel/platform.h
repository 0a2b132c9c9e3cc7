// The module's only door to the operating system: the low-level file calls
// and the heap, one named slot each. Every slot starts out as the platform's
// real call; a test may point one elsewhere (fail the n-th `_read`, watch the
// offsets given to `_lseeki64`) and put the defaults back afterwards. The
// module's logic has no other way to reach files or memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karvel {

// What a status query reports; the type bits are the platform's own.
struct file_status {
    uint32_t mode; // file type bits (and permission bits)
    int64_t size;  // bytes
};

// File type codes of the platform's status query.
extern const uint32_t file_type_mask;
extern const uint32_t file_type_regular;
extern const uint32_t file_type_character;
extern const uint32_t file_type_block;
extern const uint32_t file_type_fifo;

struct system_calls {
    // Opens a native path read-only, untranslated; -1 and errno on failure.
    // The open never waits (a FIFO's for a writer): a regular file is then
    // read blocking as ever, anything else is left non-blocking for the
    // caller to refuse by its descriptor's type. Others may write, rename
    // and remove the file while it is open (Windows, too).
    int (*_open)(const char *native_path, int flags);
    int (*_read)(int fd, void *buffer, unsigned int count);
    int (*_close)(int fd);
    // Origin 0 from the start, 1 from the current offset; -1 on failure.
    int64_t (*_lseeki64)(int fd, int64_t offset, int origin);
    int (*_stati64)(const char *native_path, file_status *status);
    int (*_fstati64)(int fd, file_status *status);
    // The C heap, shared with the host.
    void *(*malloc)(size_t size);
    void *(*realloc)(void *block, size_t size);
};

// The slots in use.
extern system_calls os;
// The platform's real calls.
extern const system_calls os_defaults;

// The current error number and its text.
int last_error();
const char *error_text(int error);

} // namespace karvel
