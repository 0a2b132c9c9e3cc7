// The module loaded in-process as the program loads it, from the plugin the
// build made: for the tests of what the download library and the program do
// around the module.
#pragma once

#include "common.h"
#include "testkit.h"

#include <gtest/gtest.h>

namespace karvel_test {

class ModuleFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        common.plugin = KARVEL_PLUGIN;
        ASSERT_TRUE(karvel_cli::load_module(spec, common, &module, &status));
    }

    const karvel_cli::CommandSpec spec{"test", "", "", {}, karvel_cli::Common::download, nullptr, 0, 0};
    karvel_cli::CommonOptions common;
    dl::Module module;
    int status = 0;
    TempDir dir;
};

} // namespace karvel_test
