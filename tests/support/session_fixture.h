// The program's session in-process, with the plugin the build made loaded:
// for the tests of what the program does around the module.
#pragma once

#include "session.h"
#include "testkit.h"

#include <gtest/gtest.h>

namespace karvel_test {

class SessionFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        common.plugin = KARVEL_PLUGIN;
        ASSERT_TRUE(session.start(spec, common, &status));
    }

    const karvel_cli::CommandSpec spec{"test", "", "", {}, karvel_cli::Common::download, nullptr, 0, 0};
    karvel_cli::CommonOptions common;
    karvel_cli::Session session;
    int status = 0;
    TempDir dir;
};

} // namespace karvel_test
