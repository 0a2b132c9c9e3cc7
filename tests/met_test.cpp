// The part.met reader and the gap table: the example file, every malformed
// file with its message, pairing and normalisation against a reference.
// Path resolution, gap numbers and the normalisation table run against the
// host's reader too, in readers_agree_test.cpp.
#include "fixture.h"
#include "met.h"
#include "os_guard.h"

#include <algorithm>
#include <random>

namespace karvel_test {
namespace {

using karvel::gap_bound;
using karvel::met_contents;

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>; // (start, end)

// Copies the first count entries in slot order, so an == on the result checks the order of the
// slots as well as their values.
Ranges slot_ranges(const karvel::gap_slots *slots)
{
    Ranges out;
    for (uint32_t i = 0; i < slots->count; ++i)
        out.emplace_back(slots->starts[i], slots->ends[i]);
    return out;
}

// Each test writes a file into dir, reads it through met_ReadPartMet and looks at the Result. The
// checks that hold for every read, good or bad, sit in read_path, so a new test gets them by going
// through it.
class MetReader : public HostFixture {
  protected:
    struct Result {
        int32_t status;
        // Stays empty when the read fails, as does gaps; only a status of 0 fills them.
        std::string part_path;
        Ranges gaps; // normalised
    };

    Result read_bytes(const Bytes &bytes, const std::string &name = "x.part.met")
    {
        return read_path(dir.write(name, bytes));
    }

    // access_name picks the kind of access: "file" by default, "stream" for a source whose size is
    // not known. Besides reading, this checks that the reader leaves the access's path and
    // private_state as they were and closes what it opens.
    Result read_path(const std::string &path, const std::string &access_name = "file")
    {
        zeb_access_t *access = make_access(path, access_name);
        met_contents contents;
        Result result{karvel::met_ReadPartMet(access, &contents), "", {}};
        EXPECT_EQ(access->path, path);
        EXPECT_EQ(access->private_state, nullptr);
        EXPECT_EQ(os.count("open"), os.count("close")) << "the part.met file stays open";
        expect_paths_balanced();
        if (result.status == 0) {
            result.part_path = contents.part_path.get();
            // Normalises in place before the copy, so tests that go through here never see raw
            // slots. Unpaired or unmerged slots can only be looked at through pair_bounds.
            karvel::met_NormalizeGaps(contents.gaps.get());
            result.gaps = slot_ranges(contents.gaps.get());
        } else {
            // A failed read must hand nothing back, even when it fails after the name or some gaps
            // were already read.
            EXPECT_FALSE(contents.part_path);
            EXPECT_FALSE(contents.gaps);
        }
        return result;
    }

    OsGuard os;
};

// Numbers are little-endian: 0x0A 0x00 0x00 0x00 is 10. A tag is a type byte, a two-byte name
// length, the name and a value; a string value (type 2) has its own two-byte length, an integer
// value (type 3) is four bytes. In a gap tag's name the first byte tells start (0x09) from end
// (0x0A) and the digits after it, here 0x30 for "0", give the gap number.
const Bytes example_bytes = [] {
    Bytes bytes{0xE0};
    bytes.insert(bytes.end(), 20, 0x00);
    Bytes rest{0x00, 0x00, 0x03, 0x00, 0x00, 0x00,                                     // H = 0, T = 3
               0x02, 0x01, 0x00, 0x12, 0x06, 0x00, 0x61, 0x2E, 0x70, 0x61, 0x72, 0x74, // part-file name a.part
               0x03, 0x02, 0x00, 0x09, 0x30, 0x0A, 0x00, 0x00, 0x00,                   // gap 0 starts at 10
               0x03, 0x02, 0x00, 0x0A, 0x30, 0x14, 0x00, 0x00, 0x00};                  // gap 0 ends at 20
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}();

MetWriter example_writer() { return std::move(MetWriter().part_name("a.part").gap(0, 10, 20)); }

TEST_F(MetReader, ExampleFileGivesItsPartFileAndOneGap)
{
    // 27 bytes up to the first tag, 12 for the name tag and 9 for each gap tag: 27 + 12 + 9 + 9 =
    // 57.
    ASSERT_EQ(example_bytes.size(), 57u);
    // Ties MetWriter to bytes written out by hand, since the other tests build their files with
    // it.
    EXPECT_EQ(example_writer().bytes(), example_bytes);

    // Read as /d/x.part.met: the file system is pointed at the fixture.
    std::string real = dir.write("x.part.met", example_bytes);
    // Both hooks send the same made-up path to the real file, so a size query and an open agree;
    // other paths pass through unchanged. The path is captured by value, so the hooks do not
    // depend on the local string.
    os.stat = [real](const char *path, karvel::file_status *status) {
        return karvel::os_defaults._stati64(std::string(path) == "/d/x.part.met" ? real.c_str() : path, status);
    };
    os.open = [real](const char *path, int flags) {
        return karvel::os_defaults._open(std::string(path) == "/d/x.part.met" ? real.c_str() : path, flags);
    };
    Result r = read_path("/d/x.part.met");
    ASSERT_EQ(r.status, 0);
    // The directory comes from the path of the part.met, the file name from its tag.
    EXPECT_EQ(r.part_path, "/d/a.part");
    EXPECT_EQ(r.gaps, (Ranges{{10, 20}}));
    // The file is read a chunk at a time: the 57 bytes in one read.
    EXPECT_EQ(os.calls({"read"}), (std::vector<std::string>{"read 16384"}));
}

TEST_F(MetReader, BytesAfterTheLastTagAreNeverRead)
{
    // Past the chunk that holds the last tag, nothing more is read.
    Bytes bytes = example_bytes;
    // The file is now 100057 bytes, which would take seven reads of 16384 to reach the end; the
    // tags lie in the first.
    bytes.insert(bytes.end(), 100000, 0xFF);
    Result r = read_bytes(bytes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(os.count("read"), 1);
}

TEST_F(MetReader, HashesArePassedOver)
{
    // Three hashes, and more than a chunk of them: the tags after them count.
    for (uint16_t hashes : {uint16_t{3}, uint16_t{2000}}) {
        // A hash takes 16 bytes, so 2000 of them end at 23 + 32000 = 32023, and the tags begin in
        // the second chunk of 16384.
        Result r = read_bytes(MetWriter(hashes).part_name("a.part").gap(0, 5, 9).bytes());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.part_path, dir.file("a.part"));
        EXPECT_EQ(r.gaps, (Ranges{{5, 9}}));
    }
}

// Every malformed file, with its message (or none) and status.
struct BadFile {
    const char *what;
    Bytes bytes;
    const char *message; // null: no message
};

std::vector<BadFile> bad_files()
{
    auto ok_header = [](MetWriter w) { return w.bytes(); };
    // One byte short of the 23 that run from the format byte to the end of the hash count.
    Bytes shorter(example_bytes.begin(), example_bytes.begin() + 22);
    Bytes not_met = example_bytes;
    not_met[0] = 0xE1;
    Bytes ends_after_hashes = MetWriter(2).bytes();
    // Keeps the 23 bytes and two whole hashes of 16, and cuts off the tag count. The next case
    // takes 20 more bytes away, which leaves 35 and ends 12 bytes into the first hash.
    ends_after_hashes.resize(23 + 32);
    // The cases also fix the order of the checks. Type 1 with an empty name is reported for its
    // type, so the type is checked before the name length. The name of 1025 has no bytes behind it
    // yet gives "buffer overflow", not "unexpected EOF", so a length is checked before its bytes
    // are read. The value length 0x01, 0x04 is 0x0401, or 1025, one over the limit.
    return {
        {"shorter than the header", shorter, nullptr},
        {"wrong format byte", not_met, nullptr},
        {"ends after the hashes", ends_after_hashes, "unexpected EOF"},
        {"ends inside a hash", Bytes(ends_after_hashes.begin(), ends_after_hashes.end() - 20), "unexpected EOF"},
        {"no tags", ok_header(MetWriter()), "missing part file name tag"},
        {"type 1 with empty name", ok_header(std::move(MetWriter().raw_tag(1, 0))), "unsupported tag type detected"},
        {"type 5 with empty name", ok_header(std::move(MetWriter().raw_tag(5, 0))), "unsupported tag type detected"},
        {"type 0", ok_header(std::move(MetWriter().raw_tag(0, 1, {0x12}))), "unsupported tag type detected"},
        {"empty name", ok_header(std::move(MetWriter().raw_tag(3, 0))), "tag with 0-sized name"},
        {"name of 1025", ok_header(std::move(MetWriter().raw_tag(2, 1025))), "buffer overflow"},
        {"empty value", ok_header(std::move(MetWriter().raw_tag(2, 1, {0x12, 0x00, 0x00}))), "string tag with 0-sized value"},
        {"empty value of another tag", ok_header(std::move(MetWriter().raw_tag(2, 2, {'a', 'b', 0x00, 0x00}))),
         "string tag with 0-sized value"},
        {"value of 1025", ok_header(std::move(MetWriter().raw_tag(2, 1, {0x55, 0x01, 0x04}))), "buffer overflow"},
        {"no part-file name", ok_header(std::move(MetWriter().gap(0, 1, 2).string_tag("\x13", "a"))),
         "missing part file name tag"},
        {"tag count beyond the tags", ok_header(std::move(example_writer().tag_count(4))), "unexpected EOF"},
    };
}

TEST_F(MetReader, MalformedFilesAreRefused)
{
    for (const BadFile &bad : bad_files()) {
        SCOPED_TRACE(bad.what);
        Result r = read_bytes(bad.bytes);
        EXPECT_EQ(r.status, -666);
        std::vector<std::string> expected;
        if (bad.message != nullptr)
            expected.push_back(error_line(bad.message));
        // The whole error log is compared, so a case without a message also proves that the reader
        // logs no error for it.
        EXPECT_EQ(take_log(zeb::LogLevel::error), expected);
    }
}

TEST_F(MetReader, EveryTruncationIsRefused)
{
    // Holds a hash, a string tag, integer tags and a four-byte tag, so the cuts fall inside each
    // of these kinds of field.
    const Bytes full = MetWriter(1).part_name("a.part").gap(0, 10, 20).four_byte_tag("\x20", 7).bytes();
    for (size_t length = 1; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        Result r = read_bytes(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(length)));
        EXPECT_EQ(r.status, -666);
        std::vector<std::string> expected;
        // Up to 22 bytes the file is refused without a message. From 23 on the header has been
        // accepted, and the missing rest is reported.
        if (length >= 23)
            expected.push_back(error_line("unexpected EOF"));
        EXPECT_EQ(take_log(zeb::LogLevel::error), expected);
    }
    // The uncut file must pass, or the refusals above would prove nothing about the cuts.
    EXPECT_EQ(read_bytes(full).status, 0);
}

TEST_F(MetReader, MissingFileFailsWithTheOpenStatus)
{
    Result r = read_path(dir.file("nowhere.part.met"));
    EXPECT_EQ(r.status, -666);
    // The log is taken at every level here: one warning and no error line beside it.
    EXPECT_EQ(take_log(), std::vector<std::string>{warning_line(dir.file("nowhere.part.met") +
                                                                ": No such file or directory")});
}

TEST_F(MetReader, LengthsOf1024AreAccepted)
{
    // 1024 is the longest length allowed; bad_files has 1025 refused. The part-file name comes
    // last, so finding it shows that the reader stepped over exactly the bytes of the long tags.
    Result r = read_bytes(MetWriter()
                              .string_tag(std::string(1024, 'n'), std::string(1024, 'v'))
                              .int_tag("\x09" + std::string(1023, '1'), 5)
                              .part_name("a.part")
                              .bytes());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.part_path, dir.file("a.part"));
}

TEST_F(MetReader, FirstPartFileNameTagCounts)
{
    // The opposite of gap bounds, where a later tag replaces an earlier one.
    Result r = read_bytes(MetWriter().part_name("first.part").part_name("second.part").bytes());
    EXPECT_EQ(r.part_path, dir.file("first.part"));
}

TEST_F(MetReader, LongestNameValueLosesItsLastByte)
{
    // A length of 1024 is within the limit, so the file is accepted, but only 1023 bytes reach the
    // path.
    std::string value(1024, 'p');
    Result r = read_bytes(MetWriter().part_name(value).bytes());
    EXPECT_EQ(r.part_path, dir.file(std::string(1023, 'p')));
}

TEST_F(MetReader, NameValueThatBeginsWithNulIsTheDirectory)
{
    // The length 4 is passed explicitly, because a std::string made from the literal alone would
    // stop at the NUL and be empty, which is a different case: an empty value is refused.
    Result r = read_bytes(MetWriter().part_name(std::string("\0abc", 4)).bytes());
    EXPECT_EQ(r.part_path, dir.path() + "/");
}

TEST_F(MetReader, NamesAreMatchedOnTheirBytes)
{
    // A two-byte string name is not the part-file name; gap names on string
    // and four-byte tags are ignored; integer tags are gap tags by their
    // first byte alone.
    Result r = read_bytes(MetWriter()
                              .string_tag("\x12\x12", "wrong.part")
                              .string_tag("\x09" "0", "x")
                              .four_byte_tag("\x0A" "0", 99)
                              .int_tag("\x12", 3)
                              .part_name("a.part")
                              .int_tag("\x09" "1xyz", 30)
                              .int_tag("\x0A" "1", 40)
                              .bytes());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.part_path, dir.file("a.part"));
    // Start "1xyz" and end "1" land in the same slot, so what follows the digits does not count
    // towards the gap number.
    EXPECT_EQ(r.gaps, (Ranges{{30, 40}}));
}

TEST_F(MetReader, SlotsThatCannotBeAllocatedAreOutOfMemory)
{
    // Three tags in 25 bytes: room for three slots of 12 bytes.
    os.refuse_alloc = [](size_t size) { return size == 3 * 12; };
    Result r = read_bytes(MetWriter().part_name("a").gap(0, 1, 2).bytes());
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(take_log(zeb::LogLevel::error), std::vector<std::string>{error_line("out of memory")});
}

TEST_F(MetReader, TagCountBeyondWhatTheFileHoldsIsUnexpectedEof)
{
    // Slots are made for the tags the file can hold, not for the count it
    // claims: no large allocation, and the file fails where it ends.
    size_t largest = 0;
    // Refuses nothing; it only records the largest request.
    os.refuse_alloc = [&largest](size_t size) {
        largest = std::max(largest, size);
        return false;
    };
    // At 12 bytes a slot, believing the first two counts would ask for some 51 and 12 gigabytes.
    // With 40 the slots would need just 480 bytes, so that case is about the failure at the end of
    // the file alone.
    for (uint32_t count : {0xFFFFFFFFu, 1000000000u, 40u}) {
        SCOPED_TRACE(count);
        largest = 0;
        Result r = read_bytes(MetWriter().part_name("a.part").gap(0, 10, 20).gap(1, 30, 40).tag_count(count).bytes());
        EXPECT_EQ(r.status, -666);
        EXPECT_EQ(take_log(zeb::LogLevel::error), std::vector<std::string>{error_line("unexpected EOF")});
        EXPECT_LE(largest, 1024u);
    }
}

TEST_F(MetReader, GapSlotsGrowWhenTheFilesSizeIsNotKnown)
{
    // A part.met read as a stream (size 0, as standard input is): slots
    // grow as gap tags arrive.
    MetWriter met;
    met.part_name("a.part");
    Ranges expected;
    for (int i = 0; i < 3000; ++i) {
        // Gaps of 5 with 5 bytes between them, 0 to 5, 10 to 15 and so on, never touch, so
        // normalisation must keep all 3000 apart and in order.
        met.gap(i, static_cast<uint32_t>(10 * i), static_cast<uint32_t>(10 * i + 5));
        expected.emplace_back(10 * i, 10 * i + 5);
    }
    Result r = read_path(dir.write("x.part.met", met.bytes()), "stream");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.gaps, expected);
}

// One gap tag as met_AddGapBound takes it, so that pairing can be tested without a file.
struct Bound {
    gap_bound kind;
    int32_t number;
    uint32_t value;
};

Ranges pair_bounds(const std::vector<Bound> &bounds, bool normalise)
{
    // One slot per bound is the most that can be needed: when no two bounds share a number, each
    // takes a slot of its own.
    karvel::gap_slots_ptr slots = karvel::met_MakeGapSlots(static_cast<uint32_t>(bounds.size()));
    for (const Bound &b : bounds)
        karvel::met_AddGapBound(slots.get(), b.kind, b.number, b.value);
    if (normalise)
        karvel::met_NormalizeGaps(slots.get());
    return slot_ranges(slots.get());
}

constexpr gap_bound S = gap_bound::start;
constexpr gap_bound E = gap_bound::end;

TEST(GapSlots, TagsPairByGapNumberAndTheLastOneCounts)
{
    struct Case {
        std::vector<Bound> bounds;
        Ranges slots;
    };
    for (const Case &c : std::vector<Case>{
             {{{S, 0, 100}, {E, 0, 200}}, {{100, 200}}},
             {{{E, 1, 50}, {S, 1, 40}}, {{40, 50}}},
             {{{S, 2, 7}}, {{7, 0}}},
             {{{E, 3, 9}}, {{0xFFFFFFFFu, 9}}},
             {{{S, 0, 100}, {E, 0, 200}, {S, 0, 111}}, {{111, 200}}},
         }) {
        // Left unnormalised so that lone bounds show: a start without an end keeps end 0, and an
        // end without a start keeps start 0xFFFFFFFF.
        EXPECT_EQ(pair_bounds(c.bounds, false), c.slots);
    }
    // Both lone bounds give a slot whose start is not below its end, (7, 0) and (0xFFFFFFFF, 9),
    // and normalisation drops such slots.
    EXPECT_EQ(pair_bounds({{S, 2, 7}, {E, 3, 9}}, true), Ranges{});
}

// The table is the union of the slot ranges, whatever order the tags came in.
TEST(GapSlots, NormalisationIsTheUnionInAnyOrder)
{
    // The seed is fixed, so a failing round comes back on the next run.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        // The highest end is 379 + 29 = 408, so 420 entries hold every offset.
        std::vector<bool> missing(420, false);
        std::vector<Bound> bounds;
        const int count = static_cast<int>(random() % 12);
        for (int32_t n = 0; n < count; ++n) {
            uint32_t start = random() % 380;
            // The length may be 0; such a slot marks no offset and must vanish from the table.
            uint32_t end = start + random() % 30;
            for (uint32_t o = start; o < end; ++o)
                missing[o] = true;
            bounds.push_back({S, n, start});
            bounds.push_back({E, n, end});
        }
        Ranges expected;
        for (uint32_t o = 0; o < missing.size(); ++o) {
            // A range opens where the offset before is not missing, and otherwise the last one
            // grows. Ranges that only touch therefore count as one: 5 to 9 and 9 to 12 give 5 to
            // 12.
            if (missing[o] && (o == 0 || !missing[o - 1]))
                expected.emplace_back(o, o + 1);
            else if (missing[o])
                expected.back().second = o + 1;
        }
        // Each number has just one start and one end, so shuffling changes the order of the slots
        // but not the pairs.
        std::shuffle(bounds.begin(), bounds.end(), random);
        EXPECT_EQ(pair_bounds(bounds, true), expected) << "round " << round;
    }
}

// The pairing and normalisation as first written down: a linear search of the
// slots for each tag, and a pass that compares every pair of slots and
// begins again after each join. The module's faster forms must give exactly
// its table.
Ranges reference_table(const std::vector<Bound> &bounds)
{
    struct Slot {
        uint32_t start, end;
        int32_t number;
    };
    std::vector<Slot> slots;
    for (const Bound &b : bounds) {
        auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot &slot) { return slot.number == b.number; });
        if (it != slots.end())
            (b.kind == S ? it->start : it->end) = b.value;
        else
            slots.push_back({b.kind == S ? b.value : 0xFFFFFFFFu, b.kind == S ? 0 : b.value, b.number});
    }
    size_t n = slots.size();
    for (size_t j = 0; j < n; ++j) {
        // A loop rather than a single test, because the slot moved in from the end may be empty
        // too.
        while (j < n && !(slots[j].start < slots[j].end))
            slots[j] = slots[--n];
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = i + 1; k < n;) {
            // Keeps the lower start in slot i, which the join below relies on and which leaves the
            // finished table in ascending order.
            if (slots[k].start < slots[i].start)
                std::swap(slots[i], slots[k]);
            if (!(slots[i].end < slots[k].start)) {
                slots[i].end = std::max(slots[i].end, slots[k].end);
                slots[k] = slots[--n];
                // The longer slot may now reach one already passed. With (0, 5), (10, 20), (5,
                // 12), the second is passed at first, the third makes slot i (0, 12), and only a
                // new pass joins (10, 20) to give (0, 20).
                k = i + 1;
            } else {
                ++k;
            }
        }
    }
    Ranges table;
    for (size_t i = 0; i < n; ++i)
        table.emplace_back(slots[i].start, slots[i].end);
    return table;
}

TEST(GapSlots, TheFastPairingAndNormalisationGiveTheReferenceTable)
{
    std::mt19937 random(11);
    // Values at both ends of the range and around the top bit; a signed comparison would put
    // 0x80000000 below 0. 0xFFFFFFFF is also what a slot holds while its start is not set.
    const uint32_t edges[] = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (int round = 0; round < 2000; ++round) {
        std::vector<Bound> bounds;
        // Every tenth round may have up to 399 bounds, the others up to 29. With a count of 0,
        // numbers is still 1, so the modulo below never divides by zero.
        const int count = static_cast<int>(random() % (round % 10 == 0 ? 400 : 30));
        const int32_t numbers = 1 + static_cast<int32_t>(random() % (count + 1)); // repeated numbers too
        uint32_t at = static_cast<uint32_t>(random() % 1000);
        for (int t = 0; t < count; ++t) {
            uint32_t value = 0;
            switch (random() % 6) {
            case 0: // the bounds of the slot before: touching and nesting
                value = at;
                break;
            case 1:
                value = edges[random() % std::size(edges)];
                break;
            default:
                at += static_cast<uint32_t>(random() % 50);
                // The value can fall below earlier ones, which makes slots overlap. When at is
                // small it wraps round: 10 - 40 becomes 0xFFFFFFE2.
                value = at - static_cast<uint32_t>(random() % 80);
            }
            // About one bound in eight has 5 taken off its number, so negative numbers down to -5
            // are paired as well.
            const int32_t number = static_cast<int32_t>(random() % numbers) - (random() % 8 == 0 ? 5 : 0);
            bounds.push_back({random() % 2 == 0 ? S : E, number, value});
        }
        EXPECT_EQ(pair_bounds(bounds, true), reference_table(bounds)) << "round " << round;
    }
}

TEST_F(MetReader, GapNumbersPairAsNumbers)
{
    // The literals are split because a hex escape takes every hex digit that follows: "\x0907"
    // would be a single escape. Compared as text, "07" and "7" would leave two lone bounds, and
    // the table would be empty.
    Result r = read_bytes(MetWriter().part_name("a").int_tag("\x09" "07", 5).int_tag("\x0A" "7", 9).bytes());
    EXPECT_EQ(r.gaps, (Ranges{{5, 9}}));
}

} // namespace
} // namespace karvel_test
