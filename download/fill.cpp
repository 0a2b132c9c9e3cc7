#include "fill.h"
#include "text.h"

#include <algorithm>
#include <cstring>

namespace dl {

namespace {

constexpr int ts_packet = 188;
constexpr int m2ts_packet = 192; // a 4-byte arrival-time prefix, then a TS packet
constexpr int m2ts_prefix = 4;
constexpr uint8_t ts_sync = 0x47;
constexpr int grid_packets_checked = 5; // sync bytes in a row that make a grid

// An MPEG-TS null packet: PID 0x1FFF, payload only, the payload all 0xFF.
uint8_t null_packet_byte(int index)
{
    switch (index) {
    case 0:
        return ts_sync;
    case 1:
        return 0x1F;
    case 2:
        return 0xFF;
    case 3:
        return 0x10;
    default:
        return 0xFF;
    }
}

// The offset of a packet grid in the bytes: sync bytes at phase + prefix,
// then every packet bytes on; -1 when there is none.
int64_t grid_phase(const std::vector<uint8_t> &bytes, int packet, int prefix)
{
    const size_t needed = static_cast<size_t>(packet) * grid_packets_checked;
    if (bytes.size() < needed + static_cast<size_t>(packet))
        return -1;
    for (int phase = 0; phase < packet; ++phase) {
        bool grid = true;
        for (int k = 0; k < grid_packets_checked && grid; ++k)
            grid = bytes[static_cast<size_t>(phase + prefix + k * packet)] == ts_sync;
        if (grid)
            return phase;
    }
    return -1;
}

bool starts(const std::vector<uint8_t> &bytes, size_t at, const char *text)
{
    const size_t length = std::strlen(text);
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

Container by_first_bytes(const std::vector<uint8_t> &b)
{
    if (b.size() >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3)
        return Container::matroska;
    if (starts(b, 0, "RIFF") && starts(b, 8, "AVI "))
        return Container::avi;
    if (starts(b, 4, "ftyp") || starts(b, 4, "moov") || starts(b, 4, "mdat") || starts(b, 4, "wide") ||
        starts(b, 4, "free"))
        return Container::mp4;
    if (starts(b, 0, "FLV\x01"))
        return Container::flv;
    if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA)
        return Container::mpeg_ps;
    if (starts(b, 0, "ID3") || (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE6) == 0xE2))
        return Container::mp3;
    if (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0)
        return Container::adts;
    return Container::unknown;
}

} // namespace

const char *container_name(Container container)
{
    switch (container) {
    case Container::mpeg_ts:
        return "MPEG-TS";
    case Container::m2ts:
        return "M2TS";
    case Container::mpeg_ps:
        return "MPEG-PS";
    case Container::mp4:
        return "MP4/MOV";
    case Container::matroska:
        return "Matroska/WebM";
    case Container::avi:
        return "AVI";
    case Container::flv:
        return "FLV";
    case Container::mp3:
        return "MP3";
    case Container::adts:
        return "ADTS audio";
    case Container::unknown:
        return "unknown";
    }
    return "?";
}

std::string Fill::describe() const
{
    if (container == Container::unknown)
        return "no container known, gaps filled with zeros";
    std::string text = std::string(container_name(container)) + (by_name ? " (by its name)" : " (by its first bytes)");
    if (packet != 0)
        return text + ", gaps filled with null packets on its " + std::to_string(packet) + "-byte packet grid";
    if (container == Container::flv)
        return text + ", gaps filled with tags that carry the chain of tags across them";
    return text + ", gaps filled with zeros";
}

Fill choose_fill(const std::vector<uint8_t> &first_bytes, int64_t at, const std::string &name)
{
    Fill fill;
    // A grid of TS packets, or of M2TS ones, in what was received first.
    struct Grid {
        int packet;
        int prefix;
        Container container;
    };
    static const Grid grids[] = {{m2ts_packet, m2ts_prefix, Container::m2ts}, {ts_packet, 0, Container::mpeg_ts}};
    for (const auto &[packet, prefix, container] : grids) {
        const int64_t phase = grid_phase(first_bytes, packet, prefix);
        if (phase >= 0) {
            fill.container = container;
            fill.packet = packet;
            fill.phase = (at + phase) % packet;
            return fill;
        }
    }
    fill.container = at == 0 ? by_first_bytes(first_bytes) : Container::unknown;
    if (fill.container == Container::unknown) {
        fill.container = container_by_name(name);
        fill.by_name = fill.container != Container::unknown;
        // Without bytes to find it in, a TS grid is taken to begin at 0.
        if (fill.container == Container::mpeg_ts)
            fill.packet = ts_packet;
        else if (fill.container == Container::m2ts)
            fill.packet = m2ts_packet;
    }
    return fill;
}

void apply_fill(const Fill &fill, const GapTable &gaps, int64_t position, uint8_t *bytes, size_t count)
{
    if (fill.packet == 0 || count == 0)
        return; // zero-fill mode's zeros stand
    const int64_t end = position + static_cast<int64_t>(count);
    const int64_t packet = fill.packet;
    const int prefix = fill.packet == m2ts_packet ? m2ts_prefix : 0;
    // The first gap that ends after the position.
    for (auto gap = gaps.first_ending_after(static_cast<uint64_t>(std::max<int64_t>(0, position)));
         gap != gaps.end() && static_cast<int64_t>(gap->start) < end; ++gap) {
        const auto start = static_cast<int64_t>(gap->start), stop = static_cast<int64_t>(gap->end);
        for (int64_t o = std::max(start, position); o < std::min(stop, end); ++o) {
            // The packet of the grid that holds o, and whether it lies in the gap whole.
            const int64_t k = o >= fill.phase ? (o - fill.phase) / packet : -1;
            const int64_t packet_start = fill.phase + k * packet;
            const bool whole = k >= 0 && packet_start >= start && packet_start + packet <= stop;
            uint8_t value = 0xFF;
            if (whole) {
                const int index = static_cast<int>(o - packet_start);
                value = index < prefix ? 0x00 : null_packet_byte(index - prefix);
            }
            bytes[o - position] = value;
        }
    }
}

} // namespace dl

namespace dl {

namespace {

constexpr int flv_header = 11;          // type, size (3), time (4), stream (3)
constexpr int flv_trailer = 4;          // the size of the tag, header included, after it
constexpr uint8_t flv_skipped_type = 0x1F; // a tag type that demuxers pass over
constexpr int64_t flv_window = 512 * 1024; // bytes looked at on each side of a gap

uint32_t be24(const uint8_t *p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | be24(p + 1); }

void put_be(std::vector<uint8_t> &out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

GapFiller::GapFiller(Fill fill, GapTable gaps, int64_t size, StreamReader reader)
    : fill_(fill), gaps_(std::move(gaps)), size_(size), reader_(std::move(reader))
{
}

void GapFiller::apply(int64_t position, uint8_t *bytes, size_t count)
{
    if (fill_.packet != 0) {
        apply_fill(fill_, gaps_, position, bytes, count);
        return;
    }
    if (fill_.container != Container::flv || count == 0)
        return;
    const int64_t end = position + static_cast<int64_t>(count);
    for (auto gap = gaps_.first_ending_after(static_cast<uint64_t>(std::max<int64_t>(0, position)));
         gap != gaps_.end() && static_cast<int64_t>(gap->start) < end; ++gap) {
        // Only the gap's own bytes: a header half received keeps its received half.
        const int64_t from = std::max<int64_t>(position, static_cast<int64_t>(gap->start));
        const int64_t to = std::min<int64_t>(end, static_cast<int64_t>(gap->end));
        for (const Patch &patch : patches_of(static_cast<size_t>(gap - gaps_.begin()))) {
            for (size_t i = 0; i < patch.bytes.size(); ++i) {
                const int64_t o = patch.at + static_cast<int64_t>(i);
                if (o >= from && o < to)
                    bytes[o - position] = patch.bytes[i];
            }
        }
    }
}

const std::vector<GapFiller::Patch> &GapFiller::patches_of(size_t gap)
{
    auto it = patches_.find(gap);
    if (it == patches_.end())
        it = patches_.emplace(gap, flv_patches(gap)).first;
    return it->second;
}

// The demuxer enters the gap inside a tag that began before it; its next
// header would lie at h, in the gap. A tag it skips is written at h whose
// end meets the first whole tag after the gap, at t; when the tag before t
// began inside the gap (at q, known by the size after it), h's tag ends at
// q and a skipped tag of the right size is written at q. Where this cannot
// be found, the gap stays zeros.
std::vector<GapFiller::Patch> GapFiller::flv_patches(size_t index)
{
    const auto s = static_cast<int64_t>(gaps_[index].start);
    const int64_t e = std::min<int64_t>(static_cast<int64_t>(gaps_[index].end), size_);
    if (s >= e)
        return {};
    // A window on each side of the gap, never the gap itself: the memory
    // and the reads are the same whatever the gap's size.
    const int64_t from = std::max<int64_t>(0, s - flv_window);
    const int64_t to = std::min<int64_t>(size_, e + flv_window);
    std::vector<uint8_t> before(static_cast<size_t>(s - from)), after(static_cast<size_t>(to - e));
    before.resize(reader_(from, before.data(), before.size()));
    after.resize(reader_(e, after.data(), after.size()));
    const int64_t before_end = from + static_cast<int64_t>(before.size());
    const int64_t until = e + static_cast<int64_t>(after.size());
    // Received: in a window, and in no gap (the first gap that ends after o
    // begins at or after o + n).
    auto received = [&](int64_t o, int64_t n) {
        if (!((o >= from && o + n <= before_end) || (o >= e && o + n <= until)))
            return false;
        const auto next = gaps_.first_ending_after(static_cast<uint64_t>(o));
        return next == gaps_.end() || static_cast<int64_t>(next->start) >= o + n;
    };
    auto at = [&](int64_t o) { return o < e ? before.data() + (o - from) : after.data() + (o - e); };
    // A whole tag at c: a known type, and the size after it that matches.
    auto whole_tag = [&](int64_t c) {
        if (!received(c, flv_header) || (at(c)[0] & 0x1F) == 0 ||
            ((at(c)[0] & 0x1F) != 8 && (at(c)[0] & 0x1F) != 9 && (at(c)[0] & 0x1F) != 18))
            return false;
        const int64_t size = be24(at(c) + 1);
        return received(c + flv_header + size, flv_trailer) && be32(at(c + flv_header + size)) == size + flv_header;
    };

    // The chain before the gap, and the header it leads to.
    int64_t last = -1;
    for (int64_t c = s - flv_header - flv_trailer; c >= from && last < 0; --c) {
        if (whole_tag(c))
            last = c;
    }
    if (last < 0)
        return {};
    int64_t h = last;
    while (h < s) {
        if (!received(h, flv_header))
            return {};
        last = h;
        h += flv_header + be24(at(h) + 1) + flv_trailer;
    }
    if (h + flv_header > e)
        return {}; // the tag that holds the gap's start reaches past it: the chain holds
    int64_t t = -1;
    for (int64_t c = e; c + flv_header + flv_trailer <= until && t < 0; ++c) {
        if (whole_tag(c))
            t = c;
    }
    if (t < 0)
        return {};

    std::vector<Patch> patches;
    auto tag = [&](int64_t start, int64_t size) {
        std::vector<uint8_t> header{flv_skipped_type};
        put_be(header, static_cast<uint64_t>(size), 3);
        header.resize(flv_header, 0);
        patches.push_back({start, header});
    };
    auto trailer = [&](int64_t end, int64_t size) {
        std::vector<uint8_t> value;
        put_be(value, static_cast<uint64_t>(size + flv_header), 4);
        patches.push_back({end, value});
    };
    // The size after the tag that holds the gap's start, where it lies in the gap.
    if (h - flv_trailer >= s)
        trailer(h - flv_trailer, be24(at(last) + 1));
    if (t - flv_trailer < e) {
        if (t > e)
            return {}; // a size after the last lost tag that is half lost
        const int64_t size = t - flv_trailer - (h + flv_header);
        if (size < 0)
            return {};
        tag(h, size);
        trailer(t - flv_trailer, size);
        return patches;
    }
    const int64_t q = t - flv_trailer - be32(at(t - flv_trailer));
    if (q < h || q >= e)
        return {};
    if (q > h) {
        const int64_t size = q - flv_trailer - (h + flv_header);
        if (size < 0)
            return {};
        tag(h, size);
        trailer(q - flv_trailer, size);
    }
    tag(q, be32(at(t - flv_trailer)) - flv_header);
    return patches;
}

} // namespace dl
