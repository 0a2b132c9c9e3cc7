// Swaps the module's system-call slots for the length of a test: every call
// is traced, and any one can be replaced by a hook. The destructor puts the
// platform's real calls back.
#pragma once

#include "platform.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace karvel_test {

class OsGuard {
  public:
    OsGuard();
    ~OsGuard();
    OsGuard(const OsGuard &) = delete;
    OsGuard &operator=(const OsGuard &) = delete;

    // Hooks; an empty hook forwards to the real call.
    std::function<int(const char *, int)> open;
    std::function<int(int, void *, unsigned int)> read;
    std::function<int(int)> close;
    std::function<int64_t(int, int64_t, int)> lseek;
    std::function<int(const char *, karvel::file_status *)> stat;
    std::function<int(int, karvel::file_status *)> fstat;
    // True: this allocation (malloc or realloc, of size bytes) fails.
    std::function<bool(size_t)> refuse_alloc;

    // "read N" (count asked for), "seek O" (absolute offset), "tell",
    // "open PATH", "close FD", "stat PATH", "fstat FD".
    std::vector<std::string> trace;
    // The trace entries that start with one of the given words.
    std::vector<std::string> calls(std::initializer_list<const char *> kinds) const;
    int count(const char *kind) const;

    // The n-th read from now (1-based) fails with the error number.
    void fail_nth_read(int n, int error);
    // The n-th allocation from now (1-based) fails.
    void fail_nth_alloc(int n);
    int allocations = 0;

    static OsGuard *current();

  private:
    karvel::system_calls saved_;
};

} // namespace karvel_test
