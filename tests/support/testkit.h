// Helpers of the tests, the fuzz targets and the benchmarks that need no
// test framework: temporary directories with real files, the pattern bytes
// that sample files hold, sample downloads (a part file and its part.met)
// and a wait for a condition with a deadline. Nothing here knows the
// module's internals.
#pragma once

#include "met_writer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace karvel_test {

using partmet::Bytes;
using partmet::MetWriter;

// The byte that sample files hold at an offset: differs from its neighbours,
// so a byte from the wrong place shows.
uint8_t pattern_byte(int64_t offset);
Bytes pattern(int64_t begin, int64_t end);

// A fresh directory, removed with all it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const Bytes &bytes) const;
    std::string write(const std::string &name, const std::string &text) const;

  private:
    std::string path_;
};

Bytes read_file(const std::string &path);
// A file's bytes as text (none when it cannot be read).
std::string read_text(const std::string &path);
void append_file(const std::string &path, const Bytes &bytes);

struct Gap {
    uint32_t start;
    uint32_t length;
};

// Gaps of the [start, end) ranges a part.met of a client lists.
std::vector<Gap> gaps_of(const std::vector<std::pair<uint64_t, uint64_t>> &ranges);

// A part file of pattern bytes and its part.met beside it.
struct Download {
    std::string part_path;
    std::string met_path;
    Bytes data; // the part file's bytes
};

Download make_download(const TempDir &dir, const std::string &name, int64_t size, const std::vector<Gap> &gaps);

// A download past 4 GiB as aMule writes it (0xE2, 64-bit tags), its part
// file sparse: the pattern only around the edges of its gaps and around
// 4 GiB, holes (zeros) elsewhere; gaps below the module's 32-bit limit, one
// across it, one above it and the missing end.
struct LargeDownload {
    std::string part_path;
    std::string met_path;
    uint64_t size = 0;        // the whole download
    uint64_t part_size = 0;   // of the part file
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    std::vector<uint64_t> edges; // offsets worth looking around
    // The byte zero mode delivers at an offset.
    uint8_t zero_mode_byte(uint64_t offset) const;
    bool written(uint64_t offset) const;
};
// Empty part_path when the file system takes no such file.
LargeDownload make_large_download_in(const std::string &dir, const std::string &base = "001");
inline LargeDownload make_large_download(const TempDir &dir, const std::string &base = "001")
{
    return make_large_download_in(dir.path(), base);
}

// Asks condition again and again, a few milliseconds apart, until it holds
// or timeout has passed; whether it held. A test waits with it on what it
// tests (a file a program makes, its output, an answer), never on a fixed
// sleep that a slow machine outruns.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace karvel_test
