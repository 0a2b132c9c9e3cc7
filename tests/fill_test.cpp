// --gap-mode auto: the container told by a download's first received bytes
// or its name, and the fill of its gaps, byte for byte and whatever the
// sizes of the reads, checked against what the containers' own rules ask
// for: null packets on the packet grid of MPEG-TS and M2TS, a chain of FLV
// tags that a demuxer can walk.
#include "fill.h"
#include "opening.h"
#include "module_fixture.h"
#include "testkit.h"

#include <gmock/gmock.h>

#include <random>

namespace karvel_test {
namespace {

using dl::Container;
using dl::Fill;
using dl::GapTable;

// An MPEG-TS null packet: the sync byte 0x47, PID 0x1FFF, payload only,
// then 184 bytes of payload 0xFF, 188 in all. In M2TS each packet is a
// 4-byte arrival time stamp (zeros in a fill) and then a TS packet, 192 in
// all.
Bytes null_packet(int packet)
{
    const size_t stamp = packet == 192 ? 4 : 0;
    Bytes bytes(stamp + 188, 0xFF);
    std::fill(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(stamp), 0x00);
    const uint8_t header[] = {0x47, 0x1F, 0xFF, 0x10};
    std::copy(std::begin(header), std::end(header), bytes.begin() + static_cast<ptrdiff_t>(stamp));
    return bytes;
}

// The stream that a demuxer must find, from the zero mode's: on the grid of
// packets that begins at phase (the stream's offset of its first packet),
// each packet that a gap holds whole is a null packet, and the gap's bytes
// of packets that it cuts at its edges (or that come before the first
// packet) are 0xFF padding. The received bytes stay where they are.
Bytes filled_by_the_rules(const Bytes &zero_stream, const GapTable &gaps, int packet, int64_t phase)
{
    Bytes bytes = zero_stream;
    const int64_t size = static_cast<int64_t>(bytes.size());
    const Bytes null = null_packet(packet);
    for (const dl::Gap &gap : gaps) {
        const auto start = static_cast<int64_t>(gap.start), end = static_cast<int64_t>(gap.end);
        for (int64_t o = start; o < std::min<int64_t>(end, size); ++o)
            bytes[static_cast<size_t>(o)] = 0xFF;
        int64_t slot = phase;
        while (slot < start)
            slot += packet;
        for (; slot + packet <= end; slot += packet)
            for (int i = 0; i < packet && slot + i < size; ++i)
                bytes[static_cast<size_t>(slot + i)] = null[static_cast<size_t>(i)];
    }
    return bytes;
}

Bytes ts_packets(int count, int packet = 188, int64_t phase = 0)
{
    Bytes bytes(static_cast<size_t>(phase), 0x11);
    for (int k = 0; k < count; ++k) {
        Bytes one(static_cast<size_t>(packet), static_cast<uint8_t>(k));
        one[packet == 192 ? 4 : 0] = 0x47;
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

TEST(AutoFill, TheContainerIsToldByItsFirstBytesElseByItsName)
{
    auto with = [](const std::string &text, size_t size = 64) {
        Bytes bytes(text.begin(), text.end());
        bytes.resize(size, 0);
        return bytes;
    };
    struct Case {
        Bytes first;
        int64_t at;
        std::string name;
        Container container;
        int packet;
        int64_t phase;
        bool by_name;
    } cases[] = {
        {ts_packets(8), 0, "x.bin", Container::mpeg_ts, 188, 0, false},
        {ts_packets(8, 188, 100), 0, "x.bin", Container::mpeg_ts, 188, 100, false},
        // A grid found in the first range received, at 1000.
        {ts_packets(8, 188, 40), 1000, "x.mkv", Container::mpeg_ts, 188, (1000 + 40) % 188, false},
        {ts_packets(8, 192), 0, "x.ts", Container::m2ts, 192, 0, false},
        {with(std::string("\x00\x00\x01\xBA", 4)), 0, "x.bin", Container::mpeg_ps, 0, 0, false},
        {with(std::string("\x00\x00\x00\x20" "ftypisom", 12)), 0, "x.bin", Container::mp4, 0, 0, false},
        {with(std::string("\x1A\x45\xDF\xA3", 4)), 0, "x.bin", Container::matroska, 0, 0, false},
        {with(std::string("RIFF\x10\x00\x00\x00" "AVI LIST", 16)), 0, "x.bin", Container::avi, 0, 0, false},
        {with("FLV\x01"), 0, "x.bin", Container::flv, 0, 0, false},
        {with("ID3\x04"), 0, "x.bin", Container::mp3, 0, 0, false},
        {with("\xFF\xFB\x90\x00"), 0, "x.bin", Container::mp3, 0, 0, false},
        {with("\xFF\xF1\x50\x80"), 0, "x.bin", Container::adts, 0, 0, false},
        {with("nothing known"), 0, "x.bin", Container::unknown, 0, 0, false},
        // The first bytes are missing: the name tells.
        {{}, 0, "Film.TS", Container::mpeg_ts, 188, 0, true},
        {with("middle of something"), 5000, "clip.m2ts", Container::m2ts, 192, 0, true},
        {{}, 0, "a.mp4", Container::mp4, 0, 0, true},
        {{}, 0, "a.webm", Container::matroska, 0, 0, true},
        {{}, 0, "a.avi", Container::avi, 0, 0, true},
        {{}, 0, "a.mpg", Container::mpeg_ps, 0, 0, true},
        {{}, 0, "a.dat", Container::unknown, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.at));
        const Fill fill = dl::choose_fill(c.first, c.at, c.name);
        EXPECT_EQ(fill.container, c.container);
        EXPECT_EQ(fill.packet, c.packet);
        EXPECT_EQ(fill.phase, c.phase);
        EXPECT_EQ(fill.by_name, c.by_name);
    }
}

TEST(AutoFill, GapEdgesGetThePaddingAndWholePacketsTheNullPacket)
{
    const Bytes zero(4000, 0);
    struct Case {
        const char *what;
        GapTable gaps;
        int packet;
        int64_t phase;
    } cases[] = {
        {"a gap from mid-packet to mid-packet", {{100, 1000}}, 188, 0},
        {"a gap at the stream's start", {{0, 600}}, 188, 0},
        {"a gap shorter than a packet", {{200, 300}}, 188, 0},
        {"a gap on the grid exactly", {{376, 376 + 3 * 188}}, 188, 0},
        {"a grid that begins at 50, a gap before its first packet", {{0, 500}}, 188, 50},
        {"M2TS packets", {{100, 2000}}, 192, 0},
        {"several gaps", {{10, 20}, {188, 376}, {3000, 4000}}, 188, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fill fill;
        fill.container = c.packet == 192 ? Container::m2ts : Container::mpeg_ts;
        fill.packet = c.packet;
        fill.phase = c.phase;
        Bytes bytes = zero;
        dl::apply_fill(fill, c.gaps, 0, bytes.data(), bytes.size());
        const Bytes expected = filled_by_the_rules(zero, c.gaps, c.packet, c.phase);
        for (size_t o = 0; o < bytes.size(); ++o)
            ASSERT_EQ(bytes[o], expected[o]) << o;
    }
    // The null packet itself, read as a demuxer reads a TS header, in a gap
    // from inside the first packet to the end of the third.
    Fill ts;
    ts.container = Container::mpeg_ts;
    ts.packet = 188;
    Bytes bytes(188 * 3, 0);
    dl::apply_fill(ts, {{100, 188 * 3}}, 0, bytes.data(), bytes.size());
    const uint8_t *null = bytes.data() + 188;
    EXPECT_EQ(Bytes(null, null + 4), (Bytes{0x47, 0x1F, 0xFF, 0x10}));
    EXPECT_EQ(null[0], 0x47);                          // sync
    EXPECT_EQ(null[1] & 0x80, 0);                      // no transport error
    EXPECT_EQ(((null[1] & 0x1F) << 8) | null[2], 0x1FFF); // the null PID
    EXPECT_EQ((null[3] >> 4) & 3, 1);                  // payload only, no adaptation field
    EXPECT_EQ(Bytes(null + 4, null + 188), Bytes(184, 0xFF));
    EXPECT_EQ(bytes[99], 0);
    EXPECT_EQ(Bytes(bytes.begin() + 100, bytes.begin() + 188), Bytes(88, 0xFF));
    EXPECT_EQ(Bytes(bytes.begin() + 376, bytes.end()), Bytes(null, null + 188));
    // No grid: zero mode's zeros stay.
    Fill none;
    Bytes zeros(1000, 0);
    dl::apply_fill(none, {{0, 1000}}, 0, zeros.data(), zeros.size());
    EXPECT_EQ(zeros, Bytes(1000, 0));
}

class AutoStream : public ModuleFixture {};

TEST_F(AutoStream, ReadsOfAnySizeGiveTheSameFill)
{
    // A TS download whose first packets are missing, its grid found further on,
    // a gap past the part file's end.
    const Bytes part = ts_packets(400, 188, 0);
    const GapTable gaps{{0, 1000}, {5000, 5100}, {20000, 30000}, {70000, 80000}, {75200, 90000}};
    dir.write("001.part", part);
    partmet::ClientDownload d{"clip.ts", 90000, {}, 0};
    for (const auto &[start, end] : {std::pair<uint64_t, uint64_t>{0, 1000}, {5000, 5100}, {20000, 30000},
                                     {70000, 90000}})
        d.gaps.emplace_back(start, end);
    dir.write("001.part.met", partmet::amule_part_met(d));
    const GapTable table{{0, 1000}, {5000, 5100}, {20000, 30000}, {70000, 90000}};
    Bytes zero_stream = part;
    for (const auto &[start, end] : table)
        std::fill(zero_stream.begin() + std::min<size_t>(start, part.size()),
                  zero_stream.begin() + std::min<size_t>(end, part.size()), 0);
    const Bytes expected = filled_by_the_rules(zero_stream, table, 188, 0);

    std::mt19937 random(3);
    for (int round = 0; round < 20; ++round) {
        dl::OpenedDownload opened =
            dl::open_download(module, dir.file("001.part"), dl::OpenOptions::in_mode(dl::GapMode::auto_fill));
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened.filler->fill().container, Container::mpeg_ts);
        EXPECT_FALSE(opened.filler->fill().by_name);
        EXPECT_EQ(opened.report.gaps, table);
        EXPECT_EQ(opened.stream->size(), static_cast<int64_t>(part.size()));
        const int64_t from = round == 0 ? 0 : static_cast<int64_t>(random() % part.size());
        ASSERT_EQ(opened.stream->seek(from), 0);
        Bytes all, buffer(5000);
        for (int32_t got; (got = opened.read(buffer.data(), 1 + static_cast<int32_t>(random() % 4999))) > 0;)
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        ASSERT_EQ(all.size(), part.size() - static_cast<size_t>(from));
        for (size_t i = 0; i < all.size(); ++i) {
            const int64_t o = from + static_cast<int64_t>(i);
            ASSERT_EQ(all[i], expected[static_cast<size_t>(o)]) << "offset " << o << ", round " << round;
        }
    }
}

// An FLV file: its header, then tags of every size with the size of each
// after it, as a demuxer walks them.
Bytes flv_file(std::mt19937 &random, int tags)
{
    Bytes bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    for (int k = 0; k < tags; ++k) {
        const uint32_t size = 20 + static_cast<uint32_t>(random() % 3000);
        const uint8_t header[] = {static_cast<uint8_t>(k % 3 == 0 ? 8 : 9), static_cast<uint8_t>(size >> 16),
                                  static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 0, 0, 0, 0};
        bytes.insert(bytes.end(), header, header + 11);
        for (uint32_t i = 0; i < size; ++i)
            bytes.push_back(static_cast<uint8_t>(random()));
        const uint32_t total = size + 11;
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(total >> shift));
    }
    return bytes;
}

TEST_F(AutoStream, AnFlvGapIsCrossedByTagsTheDemuxerSkips)
{
    std::mt19937 random(9);
    const Bytes part = flv_file(random, 400);
    const GapTable table{{20000, 40000}, {100000, 100020}, {300000, 360000}};
    dir.write("002.part", part);
    partmet::ClientDownload d{"clip.flv", part.size(), {}, 0};
    for (const auto &[start, end] : table)
        d.gaps.emplace_back(start, end);
    dir.write("002.part.met", partmet::emule_part_met(d, "002.part"));

    Bytes first;
    for (int round = 0; round < 3; ++round) {
        dl::OpenedDownload opened =
            dl::open_download(module, dir.file("002.part"), dl::OpenOptions::in_mode(dl::GapMode::auto_fill));
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened.filler->fill().container, Container::flv);
        Bytes all, buffer(9000);
        for (int32_t got; (got = opened.read(buffer.data(), 1 + static_cast<int32_t>(random() % 8999))) > 0;)
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        ASSERT_EQ(all.size(), part.size());
        if (round == 0)
            first = all;
        EXPECT_TRUE(all == first) << "the fill changed with the read sizes";
    }
    // Every received byte where it was; the chain of tags unbroken from the
    // first tag to the end, across every gap.
    for (size_t o = 0; o < part.size(); ++o) {
        bool missing = false;
        for (const auto &[start, end] : table)
            missing = missing || (o >= start && o < end);
        if (!missing) {
            ASSERT_EQ(first[o], part[o]) << o;
        }
    }
    // The walk of a demuxer: the header says where the body begins, whose
    // first size (of no tag before it) is zero; each tag is its type, its
    // size, a time stamp and a stream id that is always zero, the data, and
    // its size once more.
    const size_t body = (size_t{first[5]} << 24) | (size_t{first[6]} << 16) | (size_t{first[7]} << 8) | first[8];
    ASSERT_EQ(body, 9u);
    EXPECT_EQ(Bytes(first.begin() + 9, first.begin() + 13), Bytes(4, 0));
    size_t at = body + 4, skipped = 0;
    while (at < first.size()) {
        ASSERT_LE(at + 11, first.size());
        const uint8_t type = first[at] & 0x1F;
        ASSERT_TRUE(type == 8 || type == 9 || type == 0x1F) << "a tag at " << at;
        EXPECT_EQ(Bytes(first.begin() + static_cast<ptrdiff_t>(at + 8), first.begin() + static_cast<ptrdiff_t>(at + 11)),
                  Bytes(3, 0))
            << "the stream id of the tag at " << at;
        skipped += type == 0x1F;
        const size_t size = (size_t{first[at + 1]} << 16) | (size_t{first[at + 2]} << 8) | first[at + 3];
        const size_t end = at + 11 + size;
        ASSERT_LE(end + 4, first.size());
        const size_t after = (size_t{first[end]} << 24) | (size_t{first[end + 1]} << 16) |
                             (size_t{first[end + 2]} << 8) | first[end + 3];
        ASSERT_EQ(after, size + 11) << "the size after the tag at " << at;
        at = end + 4;
    }
    EXPECT_EQ(at, first.size());
    EXPECT_GE(skipped, 2u);
}

// An FLV gap of hundreds of megabytes: the fill reads a window on each side
// of it, never the gap, and still carries the chain of tags across.
TEST(AutoFill, AnFlvGapOfHundredsOfMegabytesIsFilledFromWindowsOnItsSides)
{
    std::mt19937 random(4);
    const Bytes head = flv_file(random, 300);
    Bytes tail = flv_file(random, 300);
    tail.erase(tail.begin(), tail.begin() + 13); // tags only: the chain goes on after the gap
    const int64_t s = static_cast<int64_t>(head.size()) - 5000, e = s + (int64_t{400} << 20);
    const int64_t size = e + static_cast<int64_t>(tail.size());
    size_t asked = 0, largest = 0;
    // The stream: the head, zeros in the gap, the tail after it.
    auto reader = [&](int64_t at, uint8_t *out, size_t count) {
        asked += count;
        largest = std::max(largest, count);
        for (size_t i = 0; i < count; ++i) {
            const int64_t o = at + static_cast<int64_t>(i);
            out[i] = o < s ? head[static_cast<size_t>(o)] : o < e ? 0 : tail[static_cast<size_t>(o - e)];
        }
        return count;
    };
    Fill flv;
    flv.container = Container::flv;
    dl::GapFiller filler(flv, GapTable{{static_cast<uint64_t>(s), static_cast<uint64_t>(e)}}, size, reader);
    Bytes bytes(20000, 0);
    filler.apply(s - 10000, bytes.data(), bytes.size());
    EXPECT_LE(largest, size_t{512} << 10);
    EXPECT_LE(asked, size_t{1} << 20);
    // A tag the demuxer skips begins in the gap, where the cut tag's chain led.
    EXPECT_NE(std::find(bytes.begin() + 10000, bytes.end(), 0x1F), bytes.end());
}

} // namespace
} // namespace karvel_test
