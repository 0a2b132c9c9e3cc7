// The plain file reader: a local file, standard input ("-"), or a chain of
// local files named by "file-cat", read and positioned as one stream of bytes
// whose size it keeps current. It knows nothing of part downloads or gaps.
#pragma once

#include "module.h"

namespace karvel {

struct file_entry {
    char *path;   // owned; as the reader keeps it, not native
    int64_t size; // bytes, as the last status query saw it; 0 if none did
};

struct plain_state {
    uint32_t read_count;  // old_Read calls so far; drives the size refresh
    int32_t qumo_mode;    // opened under the access name "qumo"
    int32_t file_count;   // entries in files
    file_entry **files;   // the stream's files in stream order
    int32_t current_file; // index in files of the file being read
    int32_t fd;           // descriptor of the current file; 0 for standard input
    int32_t previous_fd;  // descriptor kept while moving to another file
    int32_t seekable;     // the stream can be positioned
    int32_t pace_control; // the host may pause and pace the stream
};

// The owner's release of a plain reader state: closes the descriptor and
// frees the entries, the list and the state.
void plain_release(plain_state *state);

// Opens what the access object's path names; hangs a new plain reader state
// in its private state. 0, -666 or (out of memory) -1, after one message.
int32_t old_Open(zeb_access_t *access);

// Reads into buffer at the stream position: a count, 0 at the end (or after
// a failed move to the next file), or the negative result of the platform.
int32_t old_Read(zeb_access_t *access, uint8_t *buffer, int32_t length);

// As old_Read, but of the current file alone: at its end 0, with no move
// to the next file and the end-of-stream flag left as it is. For a reader
// that has begun a field in this file and must not take the rest of it
// from another.
int32_t old_ReadCurrentFile(zeb_access_t *access, uint8_t *buffer, int32_t length);

// Positions the stream at offset, clamped to 0 and the size. Always 0.
int32_t old_Seek(zeb_access_t *access, int64_t offset);

// Looks at the current file's size again, as every tenth old_Read does: a
// change moves the access object's size and sets its update flag.
void old_RefreshSize(zeb_access_t *access);

} // namespace karvel
