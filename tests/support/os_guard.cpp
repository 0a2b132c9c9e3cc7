/*
 * Puts tracing functions into the slots of karvel::os while an OsGuard lives. A traced function
 * reaches the guard through one file-wide pointer, notes the call, then runs the guard's hook or,
 * when that is empty, the call in karvel::os_defaults. Allocations are counted instead of traced,
 * and their hook can only refuse them.
 */
#include "os_guard.h"

#include <cstdlib>
#include <memory>

namespace karvel_test {

namespace {

OsGuard *guard = nullptr;

int traced_open(const char *path, int flags)
{
    guard->trace.push_back(std::string("open ") + path);
    return guard->open ? guard->open(path, flags) : karvel::os_defaults._open(path, flags);
}

int traced_read(int fd, void *buffer, unsigned int count)
{
    guard->trace.push_back("read " + std::to_string(count));
    return guard->read ? guard->read(fd, buffer, count) : karvel::os_defaults._read(fd, buffer, count);
}

int traced_close(int fd)
{
    guard->trace.push_back("close " + std::to_string(fd));
    return guard->close ? guard->close(fd) : karvel::os_defaults._close(fd);
}

int64_t traced_lseek(int fd, int64_t offset, int origin)
{
    // Origin 0 is an absolute seek, so offset 100 gives "seek 100"; with another origin the entry
    // is "tell" and the offset is left out.
    guard->trace.push_back(origin == 0 ? "seek " + std::to_string(offset) : std::string("tell"));
    return guard->lseek ? guard->lseek(fd, offset, origin) : karvel::os_defaults._lseeki64(fd, offset, origin);
}

int traced_stat(const char *path, karvel::file_status *status)
{
    guard->trace.push_back(std::string("stat ") + path);
    return guard->stat ? guard->stat(path, status) : karvel::os_defaults._stati64(path, status);
}

int traced_fstat(int fd, karvel::file_status *status)
{
    guard->trace.push_back("fstat " + std::to_string(fd));
    return guard->fstat ? guard->fstat(fd, status) : karvel::os_defaults._fstati64(fd, status);
}

bool refused(size_t size)
{
    // Refused allocations are counted as well. A refused realloc never reaches the real one, so
    // the old block stays valid.
    guard->allocations += 1;
    return guard->refuse_alloc && guard->refuse_alloc(size);
}

void *traced_malloc(size_t size) { return refused(size) ? nullptr : karvel::os_defaults.malloc(size); }

void *traced_realloc(void *block, size_t size)
{
    return refused(size) ? nullptr : karvel::os_defaults.realloc(block, size);
}

} // namespace

OsGuard::OsGuard() : saved_(karvel::os)
{
    // Set before the slots change, because the traced functions use the pointer without a check;
    // the destructor goes the other way round.
    guard = this;
    karvel::os._open = traced_open;
    karvel::os._read = traced_read;
    karvel::os._close = traced_close;
    karvel::os._lseeki64 = traced_lseek;
    karvel::os._stati64 = traced_stat;
    karvel::os._fstati64 = traced_fstat;
    karvel::os.malloc = traced_malloc;
    karvel::os.realloc = traced_realloc;
}

OsGuard::~OsGuard()
{
    karvel::os = saved_;
    guard = nullptr;
}

OsGuard *OsGuard::current() { return guard; }

std::vector<std::string> OsGuard::calls(std::initializer_list<const char *> kinds) const
{
    std::vector<std::string> selected;
    for (const std::string &entry : trace) {
        for (const char *kind : kinds) {
            const std::string word = std::string(kind) + " ";
            // The equality is for "tell", which has no argument. The break keeps an entry from
            // being listed twice when two kinds match it.
            if (entry.rfind(word, 0) == 0 || entry == kind) {
                selected.push_back(entry);
                break;
            }
        }
    }
    return selected;
}

int OsGuard::count(const char *kind) const { return static_cast<int>(calls({kind}).size()); }

void OsGuard::fail_nth_read(int n, int error)
{
    // The count is shared because a lambda that is not mutable can't change its own copy. With n =
    // 2 the first read is forwarded, the second fails as the count reaches 0, and later ones are
    // forwarded again.
    auto remaining = std::make_shared<int>(n);
    read = [remaining, error](int fd, void *buffer, unsigned int count) {
        if (--*remaining == 0) {
            errno = error;
            return -1;
        }
        return karvel::os_defaults._read(fd, buffer, count);
    };
}

void OsGuard::fail_nth_alloc(int n)
{
    auto remaining = std::make_shared<int>(n);
    // malloc and realloc draw on the same count.
    refuse_alloc = [remaining](size_t) { return --*remaining == 0; };
}

} // namespace karvel_test
