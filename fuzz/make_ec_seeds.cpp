// Writes the EC target's seeds of a megabyte and more beside the packets
// recorded from aMule (fuzz/corpus/ec/recorded-*): what a hostile peer on
// the channel's port sends to take memory, plain and compressed, and a
// large queue that is no bomb. Each is the target's input: four bytes whose
// last holds the flags (0x01 zlib, 0x02 UTF-8 numbers), then a payload.
// With --check DIR it compares DIR with what it would write instead.
#include "amule_ec.h"
#include "seed_files.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace ec = dl::ec;

void put_utf8(Bytes &out, uint32_t value)
{
    if (value < 0x80) {
        out.push_back(static_cast<uint8_t>(value));
        return;
    }
    int more = value < 0x800 ? 1 : value < 0x10000 ? 2 : 3;
    const uint8_t lead[] = {0, 0xC0, 0xE0, 0xF0};
    out.push_back(static_cast<uint8_t>(lead[more] | value >> (6 * more)));
    while (more-- > 0)
        out.push_back(static_cast<uint8_t>(0x80 | (value >> (6 * more) & 0x3F)));
}

// A download queue of `parents` tags of 65,535 empty tags of three bytes each.
Bytes empty_tags(uint32_t parents)
{
    Bytes out{ec::op_dload_queue};
    put_utf8(out, parents);
    for (uint32_t i = 0; i < parents; ++i) {
        put_utf8(out, ec::tag::partfile << 1 | 1);
        out.push_back(ec::type_custom);
        put_utf8(out, 65535 * 7);
        put_utf8(out, 65535);
        for (int j = 0; j < 65535; ++j)
            out.insert(out.end(), {0x02, 0x00, 0x00});
    }
    return out;
}

ec::Tag download(uint32_t id, uint64_t size, const Bytes &gaps, const Bytes &parts)
{
    std::array<uint8_t, 16> hash{};
    for (int i = 0; i < 4; ++i)
        hash[static_cast<size_t>(i)] = static_cast<uint8_t>(id >> (8 * i));
    ec::Tag gap_plane, part_plane;
    gap_plane.name = ec::tag::partfile_gap_status;
    part_plane.name = ec::tag::partfile_part_status;
    gap_plane.type = part_plane.type = ec::type_custom;
    gap_plane.data = gaps;
    part_plane.data = parts;
    ec::Tag tag = ec::Tag::of_children(
        ec::tag::partfile, {ec::Tag::of_hash(ec::tag::partfile_hash, hash),
                            ec::Tag::of_text(ec::tag::partfile_name, "film " + std::to_string(id) + ".mkv"),
                            ec::Tag::of_number(ec::tag::partfile_size_full, size),
                            ec::Tag::of_number(ec::tag::partfile_size_done, size / 2),
                            ec::Tag::of_number(ec::tag::partfile_status, 0), gap_plane, part_plane});
    const ec::Tag number = ec::Tag::of_number(0, id);
    tag.type = number.type;
    tag.data = number.data;
    return tag;
}

// A gap list of runs of 255 zeros, `bytes` long: it decodes 85 times longer.
Bytes runs(size_t bytes)
{
    Bytes out;
    while (out.size() + 3 <= bytes)
        out.insert(out.end(), {0, 0, 255});
    return out;
}

Bytes payload_of(const ec::Packet &packet)
{
    const Bytes whole = ec::encode(packet);
    return Bytes(whole.begin() + ec::header_size, whole.end());
}

Bytes deflated(const Bytes &plain)
{
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9) != Z_OK)
        out.clear();
    out.resize(size);
    return out;
}

// A seed as its table has it: flags and the payload before compression,
// since another zlib may compress the same bytes otherwise.
struct Seed {
    uint8_t flags;
    Bytes plain;
};

Seed input(uint8_t flags, const Bytes &plain) { return {flags, plain}; }

Bytes bytes_of(const Seed &seed)
{
    Bytes out{0, 0, 0, seed.flags};
    const Bytes payload = (seed.flags & ec::flag_zlib) != 0 ? deflated(seed.plain) : seed.plain;
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Whether a file is the seed: its flags, and its payload inflated when compressed.
bool is(const Bytes &file, const Seed &seed)
{
    if (file.size() < 4 || file[0] != 0 || file[1] != 0 || file[2] != 0 || file[3] != seed.flags)
        return false;
    if ((seed.flags & ec::flag_zlib) == 0)
        return Bytes(file.begin() + 4, file.end()) == seed.plain;
    Bytes plain(seed.plain.size() + 1);
    uLongf size = static_cast<uLongf>(plain.size());
    return uncompress(plain.data(), &size, file.data() + 4, static_cast<uLong>(file.size() - 4)) == Z_OK &&
           size == seed.plain.size() && std::equal(seed.plain.begin(), seed.plain.end(), plain.begin());
}

std::map<std::string, Seed> seeds()
{
    std::map<std::string, Seed> out;
    // Tags: 6 parents, 1.2 MB plain; 80 parents, 15.7 MB once inflated; 90, past what a packet may inflate to.
    out["bomb-empty-tags"] = input(ec::flag_utf8_numbers, empty_tags(6));
    out["bomb-empty-tags-compressed"] = input(ec::flag_utf8_numbers | ec::flag_zlib, empty_tags(80));
    out["bomb-empty-tags-compressed-past-the-bound"] =
        input(ec::flag_utf8_numbers | ec::flag_zlib, empty_tags(90));
    // Byte planes: 1.5 MB of runs plain, 15 MB compressed, of a download of 700 MB.
    ec::Packet plain, compressed;
    plain.op = compressed.op = ec::op_dload_queue;
    plain.tags.push_back(download(1, 700000000, runs(3u << 19), {1, 2, 3}));
    compressed.tags.push_back(download(1, 700000000, runs(15u << 20), {1, 2, 3}));
    out["bomb-gap-runs"] = input(0, payload_of(plain));
    out["bomb-gap-runs-compressed"] = input(ec::flag_zlib, payload_of(compressed));
    // No bomb: 8,000 downloads of two gaps each, 1.1 MB.
    ec::Packet queue;
    queue.op = ec::op_dload_queue;
    for (uint32_t id = 1; id <= 8000; ++id) {
        Bytes gaps(32, 0); // two ranges as planes of 64-bit numbers, low bytes first
        gaps[0] = static_cast<uint8_t>(id), gaps[1] = 0x10, gaps[2] = 0x20, gaps[3] = 0x30;
        gaps[4] = 0x01, gaps[5] = 0x01, gaps[6] = 0x02, gaps[7] = 0x02;
        queue.tags.push_back(download(id, 9728000u * 3 + id, gaps, {1, 0, 2, 1}));
    }
    out["queue-of-eight-thousand"] = input(0, payload_of(queue));
    return out;
}

int write_or_check(const std::filesystem::path &dir, bool check)
{
    int differences = 0;
    if (!check)
        std::filesystem::create_directories(dir);
    for (const auto &[name, seed] : seeds()) {
        // Compressed seeds are compared inflated: another zlib may deflate otherwise.
        const Seed &table = seed;
        differences += karvel_fuzz::write_or_check_seed(dir / name, check ? Bytes{} : bytes_of(table), check,
                                                        [&table](const Bytes &kept) { return is(kept, table); });
    }
    return differences == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) { return karvel_fuzz::seeds_main(argc, argv, write_or_check); }
