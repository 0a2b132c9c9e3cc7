// A step's result: its value, or why there is none; the value of a failure
// is never given. That check is made by debug builds, and here whatever the
// build: the header is read as a debug build reads it, for a type of this
// file's own.
#undef NDEBUG
#include "result.h"

#include <gmock/gmock.h>

#include <string>

namespace karvel_test {
namespace {

struct Value {
    std::string text;
};

TEST(Results, GiveTheirValueOrTheirReason)
{
    dl::Result<Value> value(Value{"bytes"});
    ASSERT_TRUE(value);
    EXPECT_EQ((*value).text, "bytes");
    EXPECT_EQ(value->text, "bytes");
    EXPECT_EQ(value.reason(), "");
    const dl::Result<Value> failed(dl::Failure{"cannot read it"});
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.reason(), "cannot read it");
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST(ResultsDeathTest, TheValueOfAFailureStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dl::Result<Value> failed(dl::Failure{"cannot read it"});
    const dl::Result<Value> &seen = failed;
    EXPECT_DEATH((void)(*failed).text.size(), "the value of a failed Result");
    EXPECT_DEATH((void)failed->text.size(), "the value of a failed Result");
    EXPECT_DEATH((void)seen->text.size(), "the value of a failed Result");
}
#endif

} // namespace
} // namespace karvel_test
