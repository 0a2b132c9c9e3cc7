/*
 * Gives the tests a host that records: sleeps go into a vector, and log entries become "LEVEL
 * text" strings when a test takes them. Taking the log also empties it, so the next take covers
 * only what was logged in between.
 */
#include "fixture.h"

#include <zeb_host.h>

extern "C" int32_t zeb_entry__0_8_4(zeb_module_t *module);

namespace karvel_test {

std::string log_line(zeb::LogLevel level, const std::string &text) { return std::string(zeb::level_name(level)) + " " + text; }

HostFixture::HostFixture()
{
    host.record_log = true;
    host.set_sleep([this](int64_t microseconds) { sleeps.push_back(microseconds); });
    host.home_directory = "/home/u";
    EXPECT_EQ(host.register_module(zeb_entry__0_8_4), 0);
    // Anything logged during registration is dropped, so a test starts with an empty log.
    host.log.clear();
}

zeb_access_t *HostFixture::make_access(const std::optional<std::string> &path, const std::string &access_name)
{
    return host.make_access(access_name, path);
}

std::vector<std::string> HostFixture::take_log()
{
    std::vector<std::string> lines;
    for (const zeb::LogEntry &entry : host.log)
        lines.push_back(log_line(entry.level, entry.text));
    host.log.clear();
    return lines;
}

std::vector<std::string> HostFixture::take_log(zeb::LogLevel level)
{
    std::vector<std::string> lines;
    for (const zeb::LogEntry &entry : host.log) {
        if (entry.level == level)
            lines.push_back(log_line(entry.level, entry.text));
    }
    // Lines of the other levels go too, so a second call for another level finds nothing.
    host.log.clear();
    return lines;
}

void HostFixture::expect_paths_balanced() const { EXPECT_EQ(host.paths_converted, host.paths_freed); }

} // namespace karvel_test
