// Random gap tables and random reads and seeks, in every gap mode, over one
// part file and over the same bytes split by "file-cat": what the module
// delivers must be what the reference model of the logical stream holds.
#include "reference_model.h"
#include "stream_fixture.h"

#include <random>

namespace karvel_test {
namespace {

class StreamProperty : public StreamFixture, public ::testing::WithParamInterface<ModeLayout> {};

std::vector<Gap> random_gaps(std::mt19937 &random, int64_t size, int most = 7)
{
    std::vector<Gap> gaps;
    const int count = static_cast<int>(random() % static_cast<unsigned>(most));
    for (int i = 0; i < count; ++i) {
        const uint32_t start = static_cast<uint32_t>(random() % static_cast<uint32_t>(size + 40));
        const uint32_t length = 1 + static_cast<uint32_t>(random() % (random() % 4 == 0 ? 400 : 40));
        gaps.push_back({start, length});
    }
    return gaps;
}

// Tables of a few gaps, walked from the first, and of many, searched.
TEST_P(StreamProperty, ReadsAndSeeksMatchTheModel)
{
    const ModeLayout &c = GetParam();
    std::mt19937 random(static_cast<unsigned>(1000 + c.mode * 10 + static_cast<int>(c.layout)));
    for (int round = 0; round < 50; ++round) {
        const bool many = round % 5 == 4;
        const int64_t size = 3 + static_cast<int64_t>(random() % (many ? 20000 : 2000));
        const std::vector<Gap> gaps = random_gaps(random, size, many ? 300 : 7);
        SCOPED_TRACE("round " + std::to_string(round) + ", size " + std::to_string(size));
        open_download(size, gaps, c.mode, c.layout);
        ReferenceStream model(download.data, gaps, c.mode);
        ASSERT_EQ(access()->size, model.size());
        for (int op = 0; op < 120; ++op) {
            SCOPED_TRACE("operation " + std::to_string(op));
            if (random() % 3 == 0) {
                const int64_t offset = static_cast<int64_t>(random() % static_cast<uint32_t>(model.size() + 60)) - 20;
                EXPECT_EQ(stream->seek(offset), 0);
                EXPECT_EQ(access()->position, model.seek(offset)) << "seek to " << offset;
                EXPECT_EQ(access()->eof, 0);
            } else {
                const int32_t length = static_cast<int32_t>(random() % 700) - 20;
                Bytes got = read(length);
                ASSERT_GE(last, 0);
                ASSERT_TRUE(holds(model.check_read(length, got, access()->position, c.layout == Layout::split)))
                    << "read of " << length;
                if (length > 0 && last == 0) {
                    EXPECT_EQ(access()->eof, 1);
                }
                if (access()->eof == 1) {
                    EXPECT_TRUE(model.at_end());
                }
            }
            ASSERT_EQ(access()->size, model.size());
            ASSERT_EQ(access()->private_state, gap_state());
        }
        stream.reset();
    }
    take_log(); // clamping messages are expected here
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamProperty, every_mode_and_layout(), mode_layout_name);

} // namespace
} // namespace karvel_test
