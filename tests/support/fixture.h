// Shared pieces of the module's tests: a temporary directory with real
// files, a writer of part.met files, sample downloads, and a recording host
// with the module registered through its entry function.
#pragma once

#include "host.h"
#include "met_writer.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace karvel_test {

using karvel_tools::Bytes;
using karvel_tools::MetWriter;

// The byte that sample files hold at an offset: differs from its neighbours,
// so a byte from the wrong place shows.
uint8_t pattern_byte(int64_t offset);
Bytes pattern(int64_t begin, int64_t end);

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
void append_file(const std::string &path, const Bytes &bytes);

struct Gap {
    uint32_t start;
    uint32_t length;
};

// A part file of pattern bytes and its part.met beside it.
struct Download {
    std::string part_path;
    std::string met_path;
    Bytes data; // the part file's bytes
};

Download make_download(const TempDir &dir, const std::string &name, int64_t size, const std::vector<Gap> &gaps);

// A host that records every log line and sleep, with the module registered.
class HostFixture : public ::testing::Test {
  protected:
    HostFixture();

    // An access object as the host makes it.
    zeb_access_t *make_access(const std::optional<std::string> &path, const std::string &access_name = "file");

    // The log lines as "LEVEL text", and the recorded log cleared.
    std::vector<std::string> take_log();
    std::vector<std::string> take_log(zeb::LogLevel level);

    // Every converted path was released again.
    void expect_paths_balanced() const;

    zeb::Host host;
    std::vector<int64_t> sleeps;
    TempDir dir;
};

std::string log_line(zeb::LogLevel level, const std::string &text);
inline std::string error_line(const std::string &text) { return log_line(zeb::LogLevel::error, text); }
inline std::string warning_line(const std::string &text) { return log_line(zeb::LogLevel::warning, text); }
inline std::string debug_line(const std::string &text) { return log_line(zeb::LogLevel::debug, text); }

} // namespace karvel_test
