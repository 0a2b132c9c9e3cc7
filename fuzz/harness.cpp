/*
 * Replaces the module's open, stat, read, malloc and realloc slots with wrappers that refuse some
 * calls and hand the others to the defaults. LLVMFuzzerInitialize installs them before the first
 * input, and each QuietHost then registers the module afresh. Both heap wrappers feed one
 * high-water mark, so a target resets it just before the call it measures.
 */
#include "harness.h"

#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int32_t zeb_entry__0_8_4(zeb_module_t *module);

namespace karvel_fuzz {
namespace {

bool inside_work_dir(const char *path)
{
    // The byte after the prefix must be a slash: with "/tmp/x" as the directory, "/tmp/xy/f"
    // matches the prefix but is refused.
    const std::string &dir = work_dir().path();
    if (std::strncmp(path, dir.c_str(), dir.size()) != 0 || path[dir.size()] != '/')
        return false;
    // No way back out through "..".
    for (const char *p = path + dir.size(); (p = std::strstr(p, "/..")) != nullptr; ++p) {
        // Only a whole ".." component is refused; a name such as "/..a" passes and the search goes
        // on.
        if (p[3] == '/' || p[3] == '\0')
            return false;
    }
    return true;
}

int confined_open(const char *path, int flags)
{
    if (!inside_work_dir(path)) {
        errno = ENOENT;
        return -1;
    }
    return karvel::os_defaults._open(path, flags);
}

int confined_stat(const char *path, karvel::file_status *status)
{
    if (!inside_work_dir(path)) {
        errno = ENOENT;
        return -1;
    }
    return karvel::os_defaults._stati64(path, status);
}

// Standard input ("-") reads as an empty file whatever the fuzzer is started with.
int confined_read(int fd, void *buffer, unsigned int count)
{
    if (fd == 0)
        return 0;
    return karvel::os_defaults._read(fd, buffer, count);
}

size_t largest = 0;

void *limited_malloc(size_t size)
{
    // Recorded before the limit is applied, so a refused request counts as well.
    largest = std::max(largest, size);
    return size > allocation_limit ? nullptr : karvel::os_defaults.malloc(size);
}

void *limited_realloc(void *block, size_t size)
{
    largest = std::max(largest, size);
    // On refusal the old block is left untouched and still belongs to the caller.
    return size > allocation_limit ? nullptr : karvel::os_defaults.realloc(block, size);
}

} // namespace

size_t largest_allocation() { return largest; }

void reset_largest_allocation() { largest = 0; }

const karvel_test::TempDir &work_dir()
{
    static const karvel_test::TempDir dir;
    return dir;
}

void confine_module()
{
    karvel::os._open = confined_open;
    karvel::os._stati64 = confined_stat;
    karvel::os._read = confined_read;
    karvel::os.malloc = limited_malloc;
    karvel::os.realloc = limited_realloc;
}

QuietHost::QuietHost()
{
    host.set_sleep([](int64_t) {});
    host.home_directory = work_dir().path();
    if (host.register_module(zeb_entry__0_8_4) != 0)
        mismatch("the module did not register");
}

void mismatch(const std::string &what)
{
    std::fprintf(stderr, "karvel fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace karvel_fuzz

// Both targets run with the module confined from the first input on.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    karvel_fuzz::confine_module();
    return 0;
}
