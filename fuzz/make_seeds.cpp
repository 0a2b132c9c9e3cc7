// Writes the fuzz targets' seed corpus: part.met files made by the test
// writer, each behind the met target's control byte (and the cut of one
// continued by a listed file), and download scripts for the stream target.
// With --check DIR it compares DIR with what it would write instead, so
// that the kept corpus cannot drift from its tables.
#include "met_writer.h"
#include "seed_files.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace {

using partmet::Bytes;
using partmet::MetWriter;

// Control byte of the met target: gap mode, open by the part path, access
// name; with a cut, the part.met continued by a listed file from there on.
Bytes met_seed(uint8_t control, const MetWriter &met, std::optional<uint16_t> cut = std::nullopt)
{
    // The flag 0x20 lies above the values the tables pass for gap mode (0 to 2), part path (4) and
    // access name (2 << 3), so it can be joined with any of them. It follows whether a cut is
    // given, not its value: a cut of 0 still sets the flag and writes two zero bytes. Control 2 |
    // 4 with cut 10 starts as 0x26, 10, 0.
    Bytes out{static_cast<uint8_t>(control | (cut ? 0x20 : 0))};
    if (cut) {
        out.push_back(static_cast<uint8_t>(*cut));
        out.push_back(static_cast<uint8_t>(*cut >> 8));
    }
    // The file is appended whole even when it has a cut. Only the two bytes before it say where
    // the first part ends.
    const Bytes file = met.bytes();
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

// Each key becomes the seed's file name, so a key used twice would silently replace the earlier
// seed.
std::map<std::string, Bytes> met_seeds()
{
    std::map<std::string, Bytes> seeds;
    seeds["no-gaps"] = met_seed(0, MetWriter().part_name("movie.part"));
    seeds["three-gaps-skip"] =
        met_seed(1, MetWriter().part_name("movie.part").gap(0, 100, 200).gap(1, 1000, 1500).gap(2, 5900, 6000));
    // The third gap overlaps both others, so 10 to 400, 300 to 3100 and 3000 to 3500 join into the
    // single range 10 to 3500, though the tags come in neither number nor offset order.
    seeds["overlapping-unordered-zero"] =
        met_seed(2, MetWriter().gap(1, 3000, 3500).part_name("movie.part").gap(0, 10, 400).gap(2, 300, 3100));
    // Both bounds of the second gap have the top bit set and would be negative as signed 32-bit
    // numbers; the last gap, 7 to 7, is empty.
    seeds["beyond-the-end-and-large-bounds"] = met_seed(
        0, MetWriter().part_name("movie.part").gap(0, 5990, 7000).gap(1, 0x80000000u, 0xFFFFFFF0u).gap(2, 7, 7));
    // The text of 300 letters needs both bytes of its 16-bit length.
    seeds["hashes-and-other-tags-by-part-path"] = met_seed(
        2 | 4, MetWriter(3)
                   .string_tag("\x01", "movie.avi")
                   .int_tag("\x02", 6000)
                   .four_byte_tag("\x13", 7)
                   .part_name("movie.part")
                   .string_tag("long name", std::string(300, 'x'))
                   .gap(0, 2000, 2100));
    // Gap numbers are text in the tag's name: "07" and "7" differ as text but are equal as
    // numbers, so 50 and 90 pair only when parsed. Start 3 has no end, and the end named " -2x"
    // has no start. The literals are split because a hex escape takes in every hex digit after it:
    // "\x0907" would be one escape.
    seeds["unpaired-and-padded-numbers"] = met_seed(1, MetWriter()
                                                           .part_name("movie.part")
                                                           .int_tag("\x09" "07", 50)
                                                           .int_tag("\x0A" "7", 90)
                                                           .gap_start(3, 400)
                                                           .int_tag("\x0A" " -2x", 30));
    seeds["refused-tag-type"] = met_seed(0, MetWriter().part_name("movie.part").raw_tag(1, 4, {'a', 'b'}));
    seeds["two-part-names-stream-access"] =
        met_seed(2 << 3, MetWriter().part_name("movie.part").part_name("other.part").gap(0, 1, 2));
    seeds["tag-count-too-large"] = met_seed(0, MetWriter().part_name("movie.part").gap(0, 5, 9).tag_count(40));
    // As a 32-bit number this count wraps to 0 when one is added, and is -1 when taken as signed.
    seeds["tag-count-all-ones"] =
        met_seed(0, MetWriter().part_name("movie.part").gap(0, 5, 9).tag_count(0xFFFFFFFFu));
    MetWriter many(1);
    many.part_name("movie.part");
    // Gaps begin every 8 bytes and are 3 to 7 long, so at least one byte parts each from the next
    // and none can be joined: gap 4 is 32 to 39 and gap 5 begins at 40. The last one is 5592 to
    // 5599.
    for (int i = 0; i < 700; ++i)
        many.gap(i, static_cast<uint32_t>(8 * i), static_cast<uint32_t>(8 * i + 3 + i % 5));
    seeds["seven-hundred-gaps"] = met_seed(2, many);
    // Continued by a listed file: at the start of the first gap tag, inside
    // the part-file name tag's header, inside the header, and wholly listed
    // under an access name that reads past an empty first file.
    const MetWriter continued = std::move(MetWriter().part_name("movie.part").gap(0, 100, 200));
    // The header without part hashes takes 27 bytes and the name tag 16: type 1, name length 2,
    // name 1, text length 2, and ten letters. That gives 43, and 28 is one byte into the name tag.
    // Another part name, or a tag put before the gap, moves these places, and the cuts must move
    // too.
    seeds["continued-where-a-tag-begins"] = met_seed(0, continued, 43);
    seeds["continued-inside-a-tag"] = met_seed(1, continued, 28);
    seeds["continued-inside-the-header"] = met_seed(2 | 4, continued, 10);
    seeds["continued-wholly-stream-access"] = met_seed(2 << 3, continued, 0);
    return seeds;
}

// part.met files of today's clients for the host's reader.
std::map<std::string, Bytes> partmet_seeds()
{
    using partmet::ClientDownload;
    const ClientDownload small{"Film \xC3\xBC.avi", 200000, {{0, 100}, {5000, 9000}, {150000, 200000}}, 2};
    // These offsets need 64 bits. The first gap ends at exactly 2^32, which is 0 when cut to 32
    // bits, and 5000000000 would become 705032704.
    const ClientDownload large{"big.mkv", 6000000000ull, {{1000, 4294967296ull}, {5000000000ull, 6000000000ull}}, 1};
    std::map<std::string, Bytes> seeds;
    seeds["amule"] = partmet::amule_part_met(small);
    seeds["amule-large"] = partmet::amule_part_met(large);
    seeds["emule-aich"] = partmet::emule_part_met(small, "001.part");
    seeds["emule-large"] = partmet::emule_part_met(large, "002.part");
    seeds["module-layout"] = MetWriter().part_name("movie.part").gap(0, 10, 20).four_byte_tag("\x13", 1).bytes();
    // Each value must have the length its type implies, or the tags after it are read from the
    // wrong place. Type 0x15 is a text of 0x15 - 0x10 = 5 letters without a length field, type 8 a
    // 16-bit number with the low byte first (0x10, 0x27 is 10000), and type 6 a count of 9 flags
    // followed by two bytes of them. The last two tags make gap 0, from 10 to 20.
    seeds["compact-and-other-types"] = MetWriter(1)
                                           .compact_tag(0x15, 0x01, {'a', 'b', 'c', 'd', 'e'})
                                           .compact_tag(9, 0x14, {3})
                                           .compact_tag(8, 0x02, {0x10, 0x27})
                                           .typed_tag(1, "\x30", Bytes(16, 1))
                                           .typed_tag(5, "\x31", {1})
                                           .typed_tag(6, "\x32", {9, 0, 0xFF, 1})
                                           .typed_tag(0x0A, "\x33", {2, 'x', 'y'})
                                           .blob_tag("\x35", {1, 2, 3})
                                           .typed_tag(8, "\x09" "0", {10, 0})
                                           .typed_tag(8, "\x0A" "0", {20, 0})
                                           .bytes();
    return seeds;
}

// A download script of the stream target.
class ScriptWriter {
  public:
    // With a cut, the part.met is continued by a listed file from there on.
    ScriptWriter(uint8_t flags, uint16_t size, std::initializer_list<std::pair<uint16_t, uint16_t>> gaps,
                 std::optional<uint16_t> met_cut = std::nullopt)
    {
        out_.push_back(static_cast<uint8_t>(flags | (met_cut ? 16 : 0)));
        // Stored less one, so that 1 to 65535 fit and no script can ask for an empty file through
        // this field: 3000 is written as 2999, bytes 0xB7 0x0B. A size of 0 would wrap to 65535.
        put16(static_cast<uint16_t>(size - 1));
        // One byte holds the count, so a list of more than 255 gaps would be miscounted.
        out_.push_back(static_cast<uint8_t>(gaps.size()));
        // A gap is its start and its length less one, not its end: {100, 50} is written as 100 and
        // 49 and covers bytes 100 to 149.
        for (const auto &[start, length] : gaps) {
            put16(start);
            put16(static_cast<uint16_t>(length - 1));
        }
        if (met_cut)
            put16(*met_cut);
    }
    // The length is biased by 16 so that small negative reads can be written: read(-3) stores 13
    // and read(0) stores 16. Anything below -16 wraps to a large positive length.
    ScriptWriter &read(int length)
    {
        out_.push_back(0);
        put16(static_cast<uint16_t>(length + 16));
        return *this;
    }
    // The bias here is 32, so seek(-10) stores 22 and -32 is the lowest offset that can be
    // written.
    ScriptWriter &seek(int offset)
    {
        out_.push_back(2);
        put16(static_cast<uint16_t>(offset + 32));
        return *this;
    }
    ScriptWriter &control(uint8_t query)
    {
        out_.push_back(3);
        out_.push_back(query);
        return *this;
    }
    // All 64 bits are written without a bias, low byte first. The cast to unsigned comes before
    // the shift so that negative offsets shift as plain bits.
    ScriptWriter &seek64(int64_t offset)
    {
        out_.push_back(4);
        for (int i = 0; i < 8; ++i)
            out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i)));
        return *this;
    }
    ScriptWriter &grow(uint16_t count)
    {
        out_.push_back(5);
        put16(count);
        return *this;
    }
    ScriptWriter &shrink(uint16_t count)
    {
        out_.push_back(6);
        put16(count);
        return *this;
    }
    ScriptWriter &toggle_piece(uint8_t which)
    {
        out_.push_back(7);
        out_.push_back(which);
        return *this;
    }
    // A copy, so the result outlives the temporary writer at the end of a chain of calls.
    Bytes bytes() const { return out_; }

  private:
    // Low byte first, the order in which InputReader::u16 puts two bytes together.
    void put16(uint16_t value)
    {
        out_.push_back(static_cast<uint8_t>(value));
        out_.push_back(static_cast<uint8_t>(value >> 8));
    }
    Bytes out_;
};

std::map<std::string, Bytes> stream_seeds()
{
    std::map<std::string, Bytes> seeds;
    // The mode fills the two low bits of the flags; 4, 8 and the cut's 16 are joined above it.
    for (uint8_t mode = 0; mode < 3; ++mode) {
        const std::string name = mode == 0 ? "remove" : mode == 1 ? "skip" : "zero";
        // The last gap runs to 3050, past the end at 3000. Only 10 of its 60 bytes lie in the
        // file, so the gaps cover 50 + 400 + 10 = 460 bytes of it.
        seeds[name + "-one-file"] = ScriptWriter(mode, 3000, {{100, 50}, {1000, 400}, {2990, 60}})
                                        .read(4000)
                                        .seek(120)
                                        .read(100)
                                        .seek(1200)
                                        .read(-3)
                                        .read(0)
                                        .control(5)
                                        .control(13)
                                        .seek(-10)
                                        .read(2999)
                                        .bytes();
        // The gap at 1870 lies wholly inside the one from 1500 to 2400, which is listed after it,
        // so the two must count as one.
        seeds[name + "-file-cat"] = ScriptWriter(mode | 4, 2500, {{0, 10}, {830, 40}, {1870, 3}, {1500, 900}})
                                        .read(833)
                                        .read(1200)
                                        .seek(1874)
                                        .read(700)
                                        .seek(2590)
                                        .read(10)
                                        .control(0)
                                        .seek(0)
                                        .read(4900)
                                        .bytes();
    }
    seeds["tiny-all-gap"] = ScriptWriter(1, 2, {{0, 2}}).read(5).seek(1).read(1).bytes();
    // The part.met's rest in the list's first file, and so in the stream
    // after the part file: cut where the first gap tag begins (it opens),
    // inside that tag's header, and before its first byte (both refused).
    seeds["remove-part-met-continued"] = ScriptWriter(0, 2000, {{100, 50}, {1990, 40}}, 43)
                                             .read(1900)
                                             .seek(1940)
                                             .read(200)
                                             .grow(30)
                                             .read(100)
                                             .bytes();
    seeds["zero-part-met-continued-split"] =
        ScriptWriter(2 | 4, 2000, {{0, 10}, {700, 20}}, 43).read(2500).seek(660).read(100).shrink(20).read(50).bytes();
    // Two bytes past 43: the cut falls between the two bytes of the gap tag's name length.
    seeds["skip-part-met-cut-inside-a-tag"] = ScriptWriter(1, 2000, {{100, 50}}, 45).read(100).bytes();
    seeds["skip-part-met-wholly-listed"] = ScriptWriter(1, 1000, {{100, 50}}, 0).read(400).bytes();
    for (uint8_t mode = 0; mode < 3; ++mode) {
        const std::string name = mode == 0 ? "remove" : mode == 1 ? "skip" : "zero";
        // The end moves across the gaps in both directions: 1000, then 1500, 800 and 1700. At 800
        // it lies before every gap, at 1500 and 1700 beyond them all. The one-byte gap at 1000 is
        // inside the first, and the two 64-bit seeks would overflow if added to a position without
        // a check.
        seeds[name + "-growing-past-gaps"] = ScriptWriter(mode, 1000, {{900, 200}, {1200, 50}, {1000, 1}})
                                                 .read(950)
                                                 .grow(500)
                                                 .read(300)
                                                 .read(300)
                                                 .seek64(INT64_MAX)
                                                 .seek64(INT64_MIN)
                                                 .shrink(700)
                                                 .read(400)
                                                 .grow(900)
                                                 .read(4000)
                                                 .bytes();
        // Each piece is toggled twice, with reads between and after, so both its absence and its
        // return are met in mid-stream.
        seeds[name + "-vanishing-pieces"] = ScriptWriter(mode | 4, 1200, {{100, 20}, {700, 30}})
                                                .read(390)
                                                .toggle_piece(0)
                                                .read(200)
                                                .seek(500)
                                                .read(100)
                                                .toggle_piece(0)
                                                .toggle_piece(1)
                                                .read(1000)
                                                .toggle_piece(1)
                                                .grow(100)
                                                .read(1000)
                                                .bytes();
        // The seek to 40 goes back behind what the two reads asked for. The last gap reaches 3400,
        // so the file is still inside it after growing to 3200.
        seeds[name + "-cannot-seek"] = ScriptWriter(mode | 8, 3000, {{0, 10}, {100, 50}, {2900, 500}})
                                           .read(64)
                                           .read(200)
                                           .seek(40)
                                           .read(3000)
                                           .grow(200)
                                           .read(3000)
                                           .bytes();
    }
    return seeds;
}

int write_or_check(const std::filesystem::path &root, bool check)
{
    int differences = 0;
    // The first of each pair names the directory under the root. All three maps must have the same
    // type, since the braces form one list.
    for (const auto &[target, seeds] : {std::pair{"met", met_seeds()}, std::pair{"stream", stream_seeds()},
                                        std::pair{"partmet", partmet_seeds()}}) {
        const std::filesystem::path dir = root / target;
        if (!check)
            std::filesystem::create_directories(dir);
        for (const auto &[name, bytes] : seeds) {
            // A plain reference for the lambda below, because a structured binding cannot be
            // captured before C++20.
            const Bytes &table = bytes;
            differences += karvel_fuzz::write_or_check_seed(dir / name, table, check,
                                                            [&table](const Bytes &kept) { return kept == table; });
        }
    }
    // The process's exit status: 1 as soon as one seed differs, so a script can rely on --check.
    return differences == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) { return karvel_fuzz::seeds_main(argc, argv, write_or_check); }
