// The gap-aware seek in the three modes, and the control queries.
#include "stream_fixture.h"

#include <cstdint>
#include <random>

namespace karvel_test {
namespace {

// One row of the seek table: the mode, gaps and offset that go in, then where the seek must end up
// and what it must log.
struct SeekCase {
    int32_t mode;
    std::vector<Gap> gaps;
    int64_t offset;
    // Where the offset maps to in the part file before it is held to the file's 100 bytes, so it
    // may be negative or past the end. The next field is the same value after clamping.
    int64_t physical_target;
    int64_t physical_position;
    // In mode 0 this leaves out the gap bytes and so falls behind physical_position after a gap.
    // In modes 1 and 2 the two are equal.
    int64_t position;
    // Null where no error line may be logged.
    const char *message;
};

std::vector<SeekCase> seek_cases()
{
    // Bytes 10 to 14 and 20 to 24 are missing, which leaves 90 of 100. In mode 0 offset 14 becomes
    // 19, but 15 becomes 20, the first byte of the second gap, and moves on to 25. In mode 1
    // offset 12 moves to the end of its gap and is reported as 15. In mode 2 it stays 12.
    const std::vector<Gap> two{{10, 5}, {20, 5}};
    return {
        {0, two, 0, 0, 0, 0, nullptr},
        {0, two, 9, 9, 9, 9, nullptr},
        {0, two, 10, 15, 15, 10, nullptr},
        {0, two, 14, 19, 19, 14, nullptr},
        {0, two, 15, 25, 25, 15, nullptr},
        {0, two, 16, 26, 26, 16, nullptr},
        {0, two, 20, 30, 30, 20, nullptr},
        {0, two, 90, 100, 100, 90, nullptr},
        {0, two, 95, 105, 100, 90, "seeking too far"},
        {0, two, -3, -3, 0, 0, "seeking too early"},
        {1, two, 9, 9, 9, 9, nullptr},
        {1, two, 10, 15, 15, 15, nullptr},
        {1, two, 12, 15, 15, 15, nullptr},
        {1, two, 15, 15, 15, 15, nullptr},
        {1, two, 16, 16, 16, 16, nullptr},
        {1, two, 20, 25, 25, 25, nullptr},
        {1, two, 24, 25, 25, 25, nullptr},
        {1, two, 150, 150, 100, 100, "seeking too far"},
        {2, two, 12, 12, 12, 12, nullptr},
        {2, two, 100, 100, 100, 100, nullptr},
        {2, two, 150, 150, 100, 100, "seeking too far"},
        // A gap past the physical end, a gap at the start.
        {0, {{90, 50}}, 89, 89, 89, 89, nullptr},
        {0, {{90, 50}}, 90, 140, 100, 90, "seeking too far"},
        {0, {{0, 10}}, 0, 10, 10, 0, nullptr},
        {1, {{0, 10}}, 0, 10, 10, 10, nullptr},
        {2, {{0, 10}}, 0, 0, 0, 0, nullptr},
        {1, {{0, 10}}, -3, -3, 0, 0, "seeking too early"},
        {1, {{90, 50}}, 95, 140, 100, 100, "seeking too far"},
        // The largest offsets: the remove mapping saturates instead of overflowing.
        {0, {{10, 10}}, INT64_MAX, INT64_MAX, 100, 90, "seeking too far"},
        {1, {{10, 10}}, INT64_MAX, INT64_MAX, 100, 100, "seeking too far"},
        {2, {{10, 10}}, INT64_MAX, INT64_MAX, 100, 100, "seeking too far"},
        {0, {{10, 10}}, INT64_MIN, INT64_MIN, 0, 0, "seeking too early"},
        {1, {{10, 10}}, INT64_MIN, INT64_MIN, 0, 0, "seeking too early"},
        {2, {{10, 10}}, INT64_MIN, INT64_MIN, 0, 0, "seeking too early"},
    };
}

class GapSeek : public StreamFixture, public ::testing::WithParamInterface<Layout> {};

TEST_P(GapSeek, TableOfSeeks)
{
    for (const SeekCase &c : seek_cases()) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + " to " + std::to_string(c.offset));
        open_download(100, c.gaps, c.mode, GetParam());
        place(50);
        // Set by hand, so that the zero expected below shows that the seek cleared it.
        access()->eof = 1;
        const int64_t size = access()->size;
        // An offset outside the stream still answers 0: the seek stops at the nearest end and logs
        // an error line.
        EXPECT_EQ(stream->seek(c.offset), 0);
        EXPECT_EQ(gap_state()->physical_position, c.physical_position);
        EXPECT_EQ(access()->position, c.position);
        EXPECT_EQ(access()->eof, 0);
        EXPECT_EQ(access()->size, size);
        // The access object carries the plain reader's state while that reader is called, so the
        // gap state has to be back in place afterwards.
        EXPECT_EQ(access()->private_state, gap_state());
        std::vector<std::string> errors;
        if (c.message != nullptr)
            errors.push_back(error_line(c.message));
        EXPECT_EQ(take_log(zeb::LogLevel::error), errors);
        // With one file the seek must make exactly one call, straight to the clamped target:
        // offset 95 in mode 0 maps to 105 and seeks to 100.
        if (GetParam() == Layout::single) {
            const int64_t placed = std::clamp<int64_t>(c.physical_target, 0, 100);
            EXPECT_EQ(take_calls(), std::vector<std::string>{"seek " + std::to_string(placed)});
        }
        // The next read comes from where the seek says.
        Bytes next = read(1);
        // No byte follows position 100, and in mode 2 the next byte can be a zero from a gap, so
        // neither is compared with the file's data.
        if (c.physical_position < 100 && c.mode != 2) {
            int64_t from = c.physical_position;
            for (const Gap &g : c.gaps) {
                // A clamped seek can stop inside a gap: offset -3 in mode 1 with the gap 0 to 10
                // is held at 0, and the next read has to start at 10.
                if (from >= g.start && from < g.start + g.length)
                    from = g.start + g.length;
            }
            EXPECT_EQ(next, data(from, from));
        }
    }
}

TEST_P(GapSeek, SeekToTheCurrentPositionClearsTheEndFlag)
{
    open_download(100, {{20, 10}}, 0, GetParam());
    while (read(64).size() > 0) {
    }
    EXPECT_EQ(access()->eof, 1);
    // Drops the calls made while reading to the end, so that the count below covers this one seek.
    os.trace.clear();
    EXPECT_EQ(stream->seek(access()->position), 0);
    EXPECT_EQ(access()->eof, 0);
    // The seek reaches the file although the position does not change.
    EXPECT_EQ(os.count("seek"), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GapSeek, ::testing::Values(Layout::single, Layout::split),
                         [](const auto &info) { return info.param == Layout::single ? "OneFile" : "FileCat"; });

TEST(PositionMapping, PhysicalAndLogicalOffsets)
{
    uint32_t starts[] = {10, 20};
    uint32_t lengths[] = {5, 5};
    // The last field, gap_prefix, is null, so the mappings walk the gaps from the first one.
    karvel::gap_state state{nullptr, 100, 0, 2, starts, lengths, 0, nullptr};
    // Offsets inside a gap, and the first byte after it, share one logical offset: 10, 12 and 15
    // all give 10, and 16 gives 11. Past both gaps 10 bytes come off, so 30 gives 20.
    for (auto [physical, logical] : std::vector<std::pair<int64_t, int64_t>>{
             {9, 9}, {10, 10}, {12, 10}, {15, 10}, {16, 11}, {20, 15}, {25, 15}, {30, 20}, {-4, -4}}) {
        EXPECT_EQ(karvel::PhysicalToLogical(&state, physical), logical) << physical;
    }
    // Runs on past the 90 logical bytes because the mappings do not clamp. The round trip holds in
    // this direction alone: physical 12 maps to 10, which maps back to 15.
    for (int64_t o = -3; o < 120; ++o) {
        const int64_t physical = karvel::LogicalToPhysical(&state, o);
        EXPECT_EQ(karvel::PhysicalToLogical(&state, physical), o) << o;
        if (o >= 0) {
            EXPECT_FALSE(physical >= 10 && physical < 15) << o;
            EXPECT_FALSE(physical >= 20 && physical < 25) << o;
        }
    }
}

// The mappings' searches over many gaps give what their walks from the
// first gap give (the walks are what a table without its prefix sums uses).
TEST(PositionMapping, TheSearchesOfLongTablesGiveTheWalksResults)
{
    // A fixed seed, so each run builds the same tables.
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint32_t> starts, lengths;
        // One entry more than there are gaps: entry i is the total length of the gaps before gap
        // i.
        std::vector<int64_t> prefix{0};
        uint32_t at = static_cast<uint32_t>(random() % 50);
        const int count = 9 + static_cast<int>(random() % 300);
        for (int i = 0; i < count; ++i) {
            starts.push_back(at);
            lengths.push_back(1 + static_cast<uint32_t>(random() % 60));
            prefix.push_back(prefix.back() + lengths.back());
            // At least one present byte separates two gaps, so the table is sorted and its gaps
            // neither touch nor overlap.
            at += lengths.back() + 1 + static_cast<uint32_t>(random() % 60);
        }
        karvel::gap_state searched{nullptr, at, 0, static_cast<uint32_t>(count), starts.data(), lengths.data(),
                                   0, prefix.data()};
        // The copy points at the same starts and lengths; clearing its prefix pointer is what
        // selects the walk.
        karvel::gap_state walked = searched;
        walked.gap_prefix = nullptr;
        for (int64_t o = -3; o < static_cast<int64_t>(at) + 10; ++o) {
            ASSERT_EQ(karvel::PhysicalToLogical(&searched, o), karvel::PhysicalToLogical(&walked, o)) << o;
            ASSERT_EQ(karvel::LogicalToPhysical(&searched, o), karvel::LogicalToPhysical(&walked, o)) << o;
        }
        // Adding the removed bytes to this offset would overflow, so the result has to stay at the
        // limit.
        EXPECT_EQ(karvel::LogicalToPhysical(&searched, INT64_MAX), INT64_MAX);
    }
}

zeb::HostHooks unreadable_caching_variable()
{
    zeb::HostHooks hooks;
    hooks.var_fails = [](const std::string &name) { return name == "file-caching"; };
    return hooks;
}

class ControlQuery : public StreamFixture {
  protected:
    // The query's status, and that it left the access object as it was.
    template <class... Args> int32_t query(int32_t code, Args... args)
    {
        zeb_access_t *a = access();
        void *state = a->private_state;
        const int64_t size = a->size;
        const int64_t position = a->position;
        int32_t status = stream->control(code, args...);
        EXPECT_EQ(a->private_state, state);
        EXPECT_EQ(a->size, size);
        EXPECT_EQ(a->position, position);
        return status;
    }
};

TEST_F(ControlQuery, FlagsComeFromThePlainReader)
{
    struct Case {
        const char *access_name;
        int32_t flag;
    };
    for (const Case &c : {Case{"file", 1}, Case{"stream", 0}, Case{"qumo", 0}}) {
        SCOPED_TRACE(c.access_name);
        open_download(100, {{20, 10}}, 0, Layout::single, c.access_name);
        for (int32_t code = 0; code <= 3; ++code) {
            // Neither flag value is 7, so a query that writes nothing is noticed.
            int32_t answer = 7;
            EXPECT_EQ(query(code, &answer), 0);
            EXPECT_EQ(answer, c.flag) << code;
        }
        int32_t zero = 7;
        // Code 4 answers 0 for the "file" access too, where codes 0 to 3 answer 1.
        EXPECT_EQ(query(4, &zero), 0);
        EXPECT_EQ(zero, 0);
    }
}

TEST_F(ControlQuery, CachingDelayIsInMicroseconds)
{
    struct Case {
        const char *value; // null: the variable cannot be read
        int64_t delay;
    };
    // The variable is in milliseconds, so 300 gives 300000, and a negative value keeps its sign.
    // One that cannot be read gives 0 with status 0. That case comes last because nothing here
    // takes its hook off again.
    for (const Case &c : {Case{"300", 300000}, Case{"-1", -1000}, Case{"2000000", 2000000000}, Case{nullptr, 0}}) {
        if (c.value != nullptr)
            host.set_option("file-caching", c.value, nullptr);
        else
            host.install_hooks(unreadable_caching_variable());
        open_download(100, {{20, 10}}, 0);
        int64_t delay = 12345;
        EXPECT_EQ(query(5, &delay), 0);
        EXPECT_EQ(delay, c.delay);
    }
}

TEST_F(ControlQuery, HostIsAskedWithThePlainReaderStateAndTheLogicalSize)
{
    struct Seen {
        std::string operation;
        const void *private_state;
        int64_t size;
    };
    std::vector<Seen> seen;
    zeb::HostHooks hooks;
    hooks.on_call = [&seen](zeb_access_t *object, const char *operation, const std::string &) {
        seen.push_back({operation, object->private_state, object->size});
    };
    host.install_hooks(std::move(hooks));
    open_download(100, {{20, 10}}, 0);
    struct Case {
        int32_t code;
        const char *operation;
    };
    for (const Case &c : {Case{5, "host_var_get"}, Case{12, "host_log_warning"}}) {
        SCOPED_TRACE(c.code);
        // Calls recorded before the query are dropped, so that exactly one entry is left to check.
        seen.clear();
        int64_t answer = 0;
        query(c.code, &answer);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].operation, c.operation);
        EXPECT_EQ(seen[0].private_state, gap_state()->plain_state);
        // The 100 bytes of the file less the 10 of the gap.
        EXPECT_EQ(seen[0].size, 90);
    }
    take_log();
}

TEST_F(ControlQuery, RefusedAndUnknownCodes)
{
    open_download(100, {{20, 10}}, 0);
    int32_t untouched = 7;
    // Code 8 is accepted but writes no answer.
    EXPECT_EQ(query(8, &untouched), 0);
    EXPECT_EQ(untouched, 7);
    // These are refused without a log line, while 12 and -1 further down are refused with a
    // warning.
    for (int32_t code : {6, 7, 9, 10, 11}) {
        EXPECT_EQ(query(code, &untouched), -666) << code;
        EXPECT_EQ(untouched, 7);
    }
    EXPECT_EQ(take_log(), std::vector<std::string>{});
    for (int32_t code : {12, -1}) {
        EXPECT_EQ(query(code, &untouched), -666) << code;
        EXPECT_EQ(take_log(), std::vector<std::string>{warning_line("unimplemented query in control")});
    }
    EXPECT_EQ(untouched, 7);
}

} // namespace
} // namespace karvel_test
