// The plain file reader: open, read and seek over the list of files, with
// the size refresh of a growing file and the clamping of the position.
// The gap-aware operations are what it installs in the access object; it
// never installs its own.
#include "file.h"

#include "access.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace karvel {

namespace {

constexpr int32_t size_refresh_interval = 10; // old_Read calls between two status queries
constexpr int64_t read_error_pause = 100000;  // microseconds

// Converts path for one status query and releases the converted form at once.
// Returns the platform's result with the error number saved in *error.
int stat_path(const char *path, file_status *status, int *error)
{
    char *native = p_symbols->host_path_to_native(path);
    int result = os._stati64(native, status);
    *error = last_error();
    p_symbols->host_path_free(native);
    return result;
}

// Converts path for one open and releases the converted form at once.
int open_path(const char *path, int *error)
{
    char *native = p_symbols->host_path_to_native(path);
    int fd = os._open(native, 0);
    *error = last_error();
    p_symbols->host_path_free(native);
    return fd;
}

// Opens path and keeps it only when the descriptor is a regular file, with
// one message when not: whatever a look at the path said before, the file
// opened may be another (a client swaps files by renames), and a FIFO or a
// device would hold every read (the open itself waits for nothing). The
// descriptor, or -1; *size, when asked for, the file's size.
int open_regular(zeb_access_t *access, const char *path, int64_t *size)
{
    int error = 0;
    const int fd = open_path(path, &error);
    if (fd == -1) {
        karvel_log_error(access, karvel_messages::cannot_open_file, path, error_text(error));
        return -1;
    }
    file_status status{};
    if (os._fstati64(fd, &status) == -1) {
        error = last_error();
        os._close(fd);
        karvel_log_error(access, karvel_messages::cannot_open_file, path, error_text(error));
        return -1;
    }
    if ((status.mode & file_type_mask) != file_type_regular) {
        os._close(fd);
        karvel_log_error(access, karvel_messages::unknown_file_type, path);
        return -1;
    }
    if (size != nullptr)
        *size = status.size;
    return fd;
}

// One read of the current file, counted, with the size refresh of every
// tenth read; the position moves on by what it gave. The platform's result.
int read_current_file(zeb_access_t *access, plain_state *state, uint8_t *buffer, int32_t length)
{
    int n = os._read(state->fd, buffer, static_cast<unsigned int>(length));
    if (n < 0) {
        int error = last_error();
        if (error != EINTR && error != EAGAIN)
            karvel_log_error(access, "read failed (%s)", error_text(error));
        p_symbols->host_sleep(read_error_pause);
    }

    state->read_count += 1;
    if (access->size != 0 && state->read_count % size_refresh_interval == 0)
        old_RefreshSize(access);

    if (n > 0)
        access->position += n;
    return n;
}

// Appends an entry that takes ownership of path. False when out of memory;
// path is then still the caller's.
bool append_entry(plain_state *state, char *path, int64_t size)
{
    auto *entry = static_cast<file_entry *>(heap_alloc(sizeof(file_entry)));
    if (entry == nullptr)
        return false;
    size_t count = static_cast<size_t>(state->file_count);
    auto *files = static_cast<file_entry **>(heap_realloc(state->files, (count + 1) * sizeof(file_entry *)));
    if (files == nullptr) {
        std::free(entry);
        return false;
    }
    entry->path = path;
    entry->size = size;
    files[count] = entry;
    state->files = files;
    state->file_count += 1;
    return true;
}

// "~/rest" becomes "home/rest"; null when out of memory.
char *expand_home(const char *home, const char *path)
{
    const char *rest = path + 2;
    if (home == nullptr)
        home = "";
    size_t length = std::strlen(home) + 1 + std::strlen(rest);
    auto *expanded = static_cast<char *>(heap_alloc(length + 1));
    if (expanded != nullptr)
        std::snprintf(expanded, length + 1, "%s/%s", home, rest);
    return expanded;
}

bool is_drive_letter_form(const char *path)
{
    return path[0] == '/' && path[1] != '\0' && path[2] == ':' && path[3] == '/';
}

// Walks the comma-separated list text, cutting it in place, and appends an
// entry for each item; the access object's size grows by each listed size.
bool add_listed_files(zeb_access_t *access, plain_state *state, char *list)
{
    if (list[0] == '\0')
        return true;
    char *item = list;
    for (;;) {
        char *comma = std::strchr(item, ',');
        if (comma != nullptr)
            *comma = '\0';
        heap_ptr<char> path(heap_strdup(item));
        if (path) {
            karvel_log_debug(access, karvel_messages::adding_file, item);
            file_status status{};
            int error = 0;
            int64_t size = 0;
            if (stat_path(item, &status, &error) == 0) {
                size = status.size;
                access->size += size;
            } else {
                karvel_log_debug(access, "cannot stat() file `%s'", item);
            }
            if (!append_entry(state, path.get(), size))
                return false;
            (void)path.release();
        }
        if (comma == nullptr || comma[1] == '\0')
            return true;
        item = comma + 1;
    }
}

// The plain reader state that old_Open hangs in the access object, released
// there when the open fails after all: the failure is logged with the state
// in place, and the private state is left empty.
class held_state {
  public:
    explicit held_state(zeb_access_t *access) : access_(access) {}
    ~held_state()
    {
        if (access_ == nullptr)
            return;
        plain_release(static_cast<plain_state *>(access_->private_state));
        access_->private_state = nullptr;
    }
    held_state(const held_state &) = delete;
    held_state &operator=(const held_state &) = delete;

    // The open succeeded: the state stays.
    void keep() { access_ = nullptr; }

  private:
    zeb_access_t *access_;
};

int64_t entry_start(const plain_state *state, int32_t index)
{
    int64_t start = 0;
    for (int32_t i = 0; i < index; ++i)
        start += state->files[i]->size;
    return start;
}

} // namespace

void plain_release(plain_state *state)
{
    if (state == nullptr)
        return;
    if (state->fd != -1)
        os._close(state->fd);
    for (int32_t i = 0; i < state->file_count; ++i) {
        std::free(state->files[i]->path);
        std::free(state->files[i]);
    }
    std::free(state->files);
    std::free(state);
}

int32_t old_Open(zeb_access_t *access)
{
    heap_ptr<char> working(heap_strdup(access->path));
    if (!working) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }

    const bool standard_input = std::strcmp(working.get(), "-") == 0;
    file_status status{};
    if (!standard_input) {
        if (working.get()[0] == '~' && working.get()[1] == '/') {
            const char *home = access->root != nullptr ? access->root->home_directory : nullptr;
            working.reset(expand_home(home, working.get()));
            if (!working) {
                karvel_log_error(access, "out of memory");
                return status_no_memory;
            }
        } else if (ascii_iequal(access->access_name, "file") && is_drive_letter_form(working.get())) {
            std::memmove(working.get(), working.get() + 1, std::strlen(working.get()));
        }
        int error = 0;
        if (stat_path(working.get(), &status, &error) != 0) {
            karvel_log_warning(access, karvel_messages::missing_file, working.get(), error_text(error));
            return status_failure;
        }
    }

    access->read = Read;
    access->block = nullptr;
    access->seek = Seek;
    access->control = Control;
    access->update = 0;
    access->size = 0;
    access->position = 0;
    access->eof = 0;
    access->title = 0;
    access->seekpoint = 0;

    // The state hangs in the access object from the start, where the host
    // may look at it during every call below.
    auto *state = static_cast<plain_state *>(heap_alloc(sizeof(plain_state)));
    access->private_state = state;
    if (state == nullptr) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }
    held_state held(access);
    *state = plain_state{
        .read_count = 0,
        .qumo_mode = 0,
        .file_count = 0,
        .files = nullptr,
        .current_file = 0,
        .fd = -1,
        .previous_fd = -1,
        .seekable = 0,
        .pace_control = 0,
    };

    if (ascii_iequal(access->access_name, "stream")) {
        state->seekable = 0;
        state->pace_control = 0;
    } else if (ascii_iequal(access->access_name, "qumo")) {
        state->seekable = 0;
        state->pace_control = 0;
        state->qumo_mode = 1;
    } else {
        state->pace_control = 1;
        // Only a regular file: a FIFO or a device would hold every read.
        if (standard_input) {
            state->seekable = 0;
        } else if ((status.mode & file_type_mask) == file_type_regular) {
            state->seekable = 1;
            access->size = status.size;
        } else {
            karvel_log_error(access, karvel_messages::unknown_file_type, working.get());
            return status_failure;
        }
    }

    karvel_log_debug(access, karvel_messages::opening_file, working.get());

    if (standard_input) {
        state->fd = 0;
    } else {
        int64_t size = 0;
        state->fd = open_regular(access, working.get(), &size);
        if (state->fd == -1)
            return status_failure;
        // The size of the file opened, which the status query may not have seen.
        if (state->seekable == 1)
            access->size = size;
    }

    if (state->seekable == 1 && access->size == 0) {
        karvel_log_error(access, karvel_messages::file_is_empty, working.get());
        return status_failure;
    }

    p_symbols->host_var_create(access, "file-caching", ZEB_VAR_INTEGER);

    if (!append_entry(state, working.get(), access->size)) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }
    (void)working.release();

    p_symbols->host_var_create(access, "file-cat", ZEB_VAR_STRING);
    zeb_value_t value{};
    heap_ptr<char> list;
    if (p_symbols->host_var_get(access, "file-cat", &value) == 0)
        list.reset(value.psz_string);
    if (list && !add_listed_files(access, state, list.get())) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }

    held.keep();
    return status_success;
}

int32_t old_ReadCurrentFile(zeb_access_t *access, uint8_t *buffer, int32_t length)
{
    return read_current_file(access, static_cast<plain_state *>(access->private_state), buffer, length);
}

int32_t old_Read(zeb_access_t *access, uint8_t *buffer, int32_t length)
{
    auto *state = static_cast<plain_state *>(access->private_state);
    // Each turn of the loop is one read of the current file; a turn that
    // meets the end of a file that has a successor moves on and reads again.
    for (;;) {
        const int n = read_current_file(access, state, buffer, length);
        if (n != 0)
            return n;
        if (state->current_file + 1 >= state->file_count) {
            access->eof = 1;
            return 0;
        }

        state->current_file += 1;
        state->previous_fd = state->fd;
        const char *path = state->files[state->current_file]->path;
        karvel_log_debug(access, karvel_messages::opening_file, path);
        state->fd = open_regular(access, path, nullptr);
        if (state->fd == -1) {
            // The descriptor is the previous file's again, and so is the
            // current file: the position stays that file's start plus the
            // descriptor's offset, and the next read tries the failed file again.
            state->fd = state->previous_fd;
            state->current_file -= 1;
            return 0;
        }
        os._close(state->previous_fd);
    }
}

void old_RefreshSize(zeb_access_t *access)
{
    auto *state = static_cast<plain_state *>(access->private_state);
    file_status status{};
    if (os._fstati64(state->fd, &status) == -1) {
        karvel_log_warning(access, "couldn't stat again the file (%s)", error_text(last_error()));
        return;
    }
    file_entry *current = state->files[state->current_file];
    if (status.size != current->size) {
        access->size += status.size - current->size;
        access->update |= ZEB_UPDATE_SIZE;
        current->size = status.size;
    }
}

int32_t old_Seek(zeb_access_t *access, int64_t offset)
{
    auto *state = static_cast<plain_state *>(access->private_state);
    int64_t target_start = 0; // stream offset at which the target file begins

    if (state->file_count >= 2) {
        state->previous_fd = state->fd;
        int32_t target = state->file_count - 1;
        for (int32_t i = 0; i < state->file_count - 1; ++i) {
            if (target_start + state->files[i]->size > offset) {
                target = i;
                break;
            }
            target_start += state->files[i]->size;
        }
        const char *path = state->files[target]->path;
        karvel_log_debug(access, karvel_messages::opening_file, path);
        if (target != state->current_file) {
            state->fd = open_regular(access, path, nullptr);
            if (state->fd == -1) {
                state->fd = state->previous_fd;
                // The stream stays where the still-current descriptor stands.
                int64_t within = os._lseeki64(state->fd, 0, 1);
                if (within >= 0)
                    access->position = entry_start(state, state->current_file) + within;
                access->eof = 0;
                return status_success;
            }
            os._close(state->previous_fd);
            state->current_file = target;
        }
    }

    // The descriptor goes where the position ends up, clamped or not.
    int64_t clamped = offset;
    if (access->size < offset)
        clamped = access->size;
    else if (offset < 0)
        clamped = 0;
    os._lseeki64(state->fd, clamped - target_start, 0);

    access->position = offset;
    if (access->size < offset) {
        karvel_log_error(access, "seeking too far");
        access->position = access->size;
    } else if (offset < 0) {
        karvel_log_error(access, "seeking too early");
        access->position = 0;
    }
    access->eof = 0;
    return status_success;
}

} // namespace karvel
