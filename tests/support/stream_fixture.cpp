/*
 * Runs one stream over a generated download, so that tests can compare its bytes and the calls
 * below it. open_download comes first, as it makes the stream that place and the reads use. read
 * keeps the raw result in last, which read_up_to checks after each call. Opening and placing end
 * by emptying the log and the trace, so what gathers there afterwards stems from the test's own
 * calls.
 */
#include "stream_fixture.h"

#include <algorithm>

namespace karvel_test {

const char *mode_name(int32_t mode)
{
    switch (mode) {
    case 0:
        return "remove";
    case 1:
        return "skip";
    case 2:
        return "zero";
    }
    return "other";
}

::testing::internal::ParamGenerator<ModeLayout> every_mode_and_layout()
{
    return ::testing::Values(ModeLayout{0, Layout::single}, ModeLayout{1, Layout::single},
                             ModeLayout{2, Layout::single}, ModeLayout{0, Layout::split},
                             ModeLayout{1, Layout::split}, ModeLayout{2, Layout::split});
}

std::string mode_layout_name(const ::testing::TestParamInfo<ModeLayout> &info)
{
    return std::string(mode_name(info.param.mode)) + (info.param.layout == Layout::single ? "OneFile" : "FileCat");
}

void StreamFixture::open_download(int64_t size, const std::vector<Gap> &gaps, int32_t mode, Layout layout,
                                  const std::string &access_name)
{
    download = make_download(dir, "movie.part", size, gaps);
    if (layout == Layout::split && size >= 3) {
        // The same bytes as a first piece and two listed pieces.
        const int64_t a = size / 3;
        // For 100 bytes a is 33 and b is 75, so the pieces hold bytes 0-32, 33-74 and 75-99.
        const int64_t b = size - size / 4;
        // Replaces the whole part file just written with its first piece; download.data still
        // holds all the bytes.
        dir.write("movie.part", pattern(0, a));
        std::string second = dir.write("piece2", pattern(a, b));
        std::string third = dir.write("piece3", pattern(b, size));
        EXPECT_TRUE(host.set_option("file-cat", second + "," + third, nullptr));
    }
    // Values outside the option's range too, as a host that checks nothing would pass them.
    host.set_option_unchecked("gap-mode", std::to_string(mode));
    stream = std::make_unique<zeb::Stream>(host, access_name, download.met_path);
    ASSERT_EQ(stream->open(), 0) << ::testing::PrintToString(take_log());
    host.log.clear();
    os.trace.clear();
}

void StreamFixture::place(int64_t physical)
{
    karvel::gap_state *state = gap_state();
    zeb_access_t *a = access();
    int64_t logical_size = a->size;
    {
        karvel::physical_view view(a, state, &logical_size);
        karvel::old_Seek(a, physical);
    }
    state->physical_position = physical;
    // Remove mode counts present bytes only: past a single gap of 10 bytes, physical 30 is
    // position 20.
    a->position = state->gap_mode == 0 ? karvel::PhysicalToLogical(state, physical) : physical;
    host.log.clear();
    os.trace.clear();
}

Bytes StreamFixture::read(int32_t length)
{
    // The 0xEE fill makes a byte that is counted but not written differ from a gap's zeros. A
    // negative length reaches the stream unchanged.
    Bytes buffer(static_cast<size_t>(length > 0 ? length : 0), 0xEE);
    last = stream->read(buffer.data(), length);
    buffer.resize(last > 0 ? static_cast<size_t>(last) : 0);
    return buffer;
}

Bytes StreamFixture::read_up_to(size_t n, int32_t piece)
{
    Bytes all;
    for (int quiet = 0; all.size() < n && quiet < 12;) {
        // Asks for no more than is still wanted: n 10 with piece 4 gives reads of 4, 4 and 2.
        const Bytes got = read(static_cast<int32_t>(std::min<size_t>(n - all.size(), static_cast<size_t>(piece))));
        EXPECT_GE(last, 0);
        quiet = got.empty() ? quiet + 1 : 0;
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

std::vector<std::string> StreamFixture::take_calls()
{
    std::vector<std::string> calls = os.calls({"read", "seek"});
    os.trace.clear();
    return calls;
}

void StreamFixture::TearDown()
{
    // The stream goes first, so that the check runs after its destruction.
    stream.reset();
    expect_paths_balanced();
}

Bytes data(int64_t first, int64_t last) { return pattern(first, last + 1); }

Bytes zeros(int64_t count) { return Bytes(static_cast<size_t>(count), 0); }

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace karvel_test
