// The GoogleTest side of the tests' shared pieces: a recording host with the
// module registered through its entry function, and the log helpers. The
// framework-free helpers (files, patterns, downloads) are in testkit.h.
#pragma once

#include "host.h"
#include "reference_model.h"
#include "stream.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace karvel_test {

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

// A check against the reference model as a GoogleTest assertion.
inline ::testing::AssertionResult holds(const Verdict &verdict)
{
    if (verdict)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << verdict.message();
}

std::string log_line(zeb::LogLevel level, const std::string &text);
inline std::string error_line(const std::string &text) { return log_line(zeb::LogLevel::error, text); }
inline std::string warning_line(const std::string &text) { return log_line(zeb::LogLevel::warning, text); }
inline std::string debug_line(const std::string &text) { return log_line(zeb::LogLevel::debug, text); }

} // namespace karvel_test
