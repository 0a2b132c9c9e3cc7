// Which addresses `karvel serve` warns of: every one that is not this
// machine's loopback. Decided without listening on any of them.
#include "server.h"

#include <gtest/gtest.h>

namespace {

TEST(ServeBindAddress, OnlyLoopbackAddressesKeepTheDownloadsToThisMachine)
{
    const struct {
        const char *address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},      {"127.1.2.3", true},   {"::1", true},          {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},       {"::", false},         {"192.168.1.2", false}, {"10.0.0.1", false},
        {"::ffff:10.0.0.1", false}, {"128.0.0.1", false}, {"fe80::1", false},     {"localhost", false},
        {"127.0.0.1.5", false},   {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(karvel_server::is_loopback_address(c.address), c.loopback) << c.address;
}

} // namespace
