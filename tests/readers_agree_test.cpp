// The module's part.met reader and the host's are two implementations (the
// plugin links nothing of the host): one table of cases runs against both.
// The part file's path from its name tag, with and without a directory,
// drive letters and either separator; the gap number of a gap tag's name;
// the normalisation of gap ranges; and whole part.met files of the module's
// layout, read by each.
#include "fixture.h"
#include "met.h"
#include "reader.h"

#include <ostream>

namespace karvel_test {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>; // [start, end)

// Takes over the buffer that met_ResolvePartPath returns, copies it into a string and frees it
// through heap_ptr on the way out. A null result becomes a text that equals no row of the table,
// so the comparison fails legibly; building a std::string from a null pointer would be undefined.
std::string module_resolution(const std::string &met_path, const std::string &name)
{
    karvel::heap_ptr<char> path(karvel::met_ResolvePartPath(met_path.c_str(), name.c_str()));
    return path ? std::string(path.get()) : std::string("(out of memory)");
}

// One row for both readers: part_path is the exact text each must return, separators included, so
// a mixed path such as E:\dl\sub/a.part is expected unaltered.
struct Resolution {
    const char *met_path;
    const char *name;
    const char *part_path;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Resolution; without it a failing row would be shown as the raw bytes of three pointers.
void PrintTo(const Resolution &c, std::ostream *out) { *out << c.met_path << " naming " << c.name; }

class BothReadersResolve : public ::testing::TestWithParam<Resolution> {};

TEST_P(BothReadersResolve, PartFilePathFromTheNameTag)
{
    const Resolution &c = GetParam();
    EXPECT_EQ(module_resolution(c.met_path, c.name), c.part_path) << "the module's reader";
    EXPECT_EQ(partmet::resolve_part_path(c.met_path, c.name), c.part_path) << "the host's reader";
}

// Without a separator in its path, the part.met lies in the current
// directory and the part file beside it.
INSTANTIATE_TEST_SUITE_P(
    Table, BothReadersResolve,
    ::testing::Values(Resolution{"E:\\dl\\a.part.met", "a.part", "E:\\dl\\a.part"},
                      Resolution{"E:\\dl\\a.part.met", "sub/a.part", "E:\\dl\\sub/a.part"},
                      Resolution{"E:\\dl\\a.part.met", "e:\\tmp\\a.part", "\\tmp\\a.part"},
                      Resolution{"E:\\dl\\a.part.met", "F:\\tmp\\a.part", "F:\\tmp\\a.part"},
                      Resolution{"E:\\dl\\a.part.met", "E:a.part", "E:\\dl\\a.part"},
                      Resolution{"E:\\dl\\a.part.met", "e:", "E:\\dl\\"},
                      Resolution{"E:a.part.met", "a.part", "E:a.part"},
                      Resolution{"/E:/dl/a.part.met", "E:\\x\\a.part", "\\x\\a.part"},
                      Resolution{"/home/u/a.part.met", "H:\\x\\a.part", "H:\\x\\a.part"},
                      Resolution{"/home/u/a.part.met", "h:", "h:"},
                      Resolution{"/home/u/a.part.met", "a.part", "/home/u/a.part"},
                      Resolution{"/home/u/a.part.met", "/srv/a.part", "/srv/a.part"},
                      Resolution{"/home/u/a.part.met", "\\srv\\a.part", "\\srv\\a.part"},
                      Resolution{"/home/u/a.part.met", "", "/home/u/"},
                      Resolution{"dl\\a.part.met", "a.part", "dl\\a.part"},
                      Resolution{"dl/a.part.met", "a.part", "dl/a.part"},
                      Resolution{"a.part.met", "a.part", "a.part"},
                      Resolution{"x.part.met", "x.part", "x.part"},
                      Resolution{"x.part.met", "sub\\x.part", "sub\\x.part"},
                      Resolution{"-", "a.part", "a.part"}));

// The number is read the way atoi reads it: blanks skipped, one sign taken, digits up to the first
// other byte, and 0 where no digit stands. Values out of range stop at the limits of int32_t
// instead of wrapping.
TEST(BothReaders, GapNumberIsTheDigitsAfterTheFirstByte)
{
    struct Case {
        std::string name;
        int32_t number;
    };
    // The first byte is a literal of its own because a hex escape swallows the hex digits after
    // it, as the 12ab of the second row would be. In the row of zeros, 1 byte, 97 zeros and the
    // digit 1 make 99 bytes, so the 2 falls off and the number is 1.
    for (const Case &c : std::vector<Case>{{"\x09", 0},
                                           {"\x09" "12ab", 12},
                                           {"\x09" "ab", 0},
                                           {"\x09" "  \t7", 7},
                                           {"\x09" "-3", -3},
                                           {"\x09" "+4", 4},
                                           {"\x09" "07", 7},
                                           {"\x09" "- 3", 0},
                                           {"\x09" "99999999999", INT32_MAX},
                                           {"\x09" "-99999999999", INT32_MIN},
                                           {"\x09" + std::string(97, '0') + "12", 1}, // cut after 99 bytes
                                           {std::string("\x09" "5\0" "7", 4), 5}}) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        // The length goes along with the pointer, because the last row has a NUL inside its 4
        // bytes: reading ends there with 5, and the 7 behind it doesn't count.
        EXPECT_EQ(karvel::met_GapNumber(reinterpret_cast<const uint8_t *>(c.name.data()),
                                        static_cast<uint32_t>(c.name.size())),
                  c.number)
            << "the module's reader";
        EXPECT_EQ(partmet::gap_number(c.name), c.number) << "the host's reader";
    }
}

// Feeds the ranges to the module as a part.met's tags would come, a start and an end under one
// number, then reads back what the normalisation left in the same slots.
Ranges module_normalisation(const Ranges &ranges)
{
    // Two slots are asked for per range, one for each bound added below.
    karvel::gap_slots_ptr slots = karvel::met_MakeGapSlots(static_cast<uint32_t>(2 * ranges.size()));
    int32_t number = 0;
    for (auto [start, end] : ranges) {
        // The module's bounds are 32 bits wide. The table's values end at 0xFFFFFFFF, so the casts
        // lose nothing; a larger value in a new row would be cut and compare wrongly.
        karvel::met_AddGapBound(slots.get(), karvel::gap_bound::start, number, static_cast<uint32_t>(start));
        karvel::met_AddGapBound(slots.get(), karvel::gap_bound::end, number, static_cast<uint32_t>(end));
        ++number;
    }
    karvel::met_NormalizeGaps(slots.get());
    Ranges out;
    // The count is read after the normalisation, which lowers it: {5, 5} leaves no range, and {10,
    // 20} with {20, 30} leaves one.
    for (uint32_t i = 0; i < slots->count; ++i)
        out.emplace_back(slots->starts[i], slots->ends[i]);
    return out;
}

// Ends are exclusive, so 10-20 and 20-30 touch and become one gap, while 20 and 21 leave a byte
// between them and stay two. A later slot can bridge earlier ones: 5-27 joins 10-20 and 25-30 into
// 5-30.
TEST(BothReaders, NormalisationJoinsAndOrders)
{
    // The top bit of 32 is set here, so a signed comparison would sort this range before {1, 2};
    // the row expects it after.
    const uint64_t big = uint64_t{1} << 31;
    struct Case {
        Ranges slots;
        Ranges gaps;
    };
    for (const Case &c : std::vector<Case>{
             {{{10, 20}, {20, 30}}, {{10, 30}}},
             {{{10, 20}, {21, 30}}, {{10, 20}, {21, 30}}},
             {{{20, 30}, {10, 20}}, {{10, 30}}},
             {{{5, 5}}, {}},
             {{{7, 3}}, {}},
             {{{10, 20}, {12, 15}}, {{10, 20}}},
             {{{10, 20}, {25, 30}, {0, 5}}, {{0, 5}, {10, 20}, {25, 30}}},
             {{{10, 20}, {25, 30}, {5, 27}}, {{5, 30}}},
             {{{big, big + (1u << 28)}, {1, 2}}, {{1, 2}, {big, big + (1u << 28)}}},
             {{{0, 0xFFFFFFFFu}, {0xFFFFFFFEu, 0xFFFFFFFFu}}, {{0, 0xFFFFFFFFu}}},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.slots));
        EXPECT_EQ(module_normalisation(c.slots), c.gaps) << "the module's reader";
        EXPECT_EQ(partmet::normalise_gaps(c.slots), c.gaps) << "the host's reader";
    }
}

// Whole files of the module's layout: both find the same part file and the
// same gaps, whatever order and numbering the gap tags come in.
class BothReadersRead : public HostFixture {};

TEST_F(BothReadersRead, TheSamePartFileAndGaps)
{
    struct Case {
        const char *what;
        MetWriter met;
        const char *part_name; // the file that the part.met names, in its directory
        Ranges gaps;
    };
    // The rows are pushed one by one because the elements of an initializer list are const and
    // could only be copied. Each std::move takes from a temporary writer that lives until its
    // push_back is done.
    const std::vector<Case> cases = [] {
        std::vector<Case> c;
        c.push_back({"one gap", std::move(MetWriter().part_name("a.part").gap(0, 10, 20)), "a.part", {{10, 20}}});
        // Bounds pair by number, wherever they stand: number 2 gives 30-40 and number 5 gives
        // 80-90, and the result is ordered by offset, not by tag.
        c.push_back({"end tags first, numbers out of order",
                     std::move(MetWriter()
                                   .gap_end(5, 90)
                                   .gap_end(2, 40)
                                   .part_name("b.part")
                                   .gap_start(2, 30)
                                   .gap_start(5, 80)),
                     "b.part",
                     {{30, 40}, {80, 90}}});
        // Start 0 has no end, end 1 has no start, 50-50 is empty and 70-60 runs backwards, so no
        // gap is left.
        c.push_back({"unpaired and empty gaps dropped",
                     std::move(
                         MetWriter().part_name("c.part").gap_start(0, 5).gap_end(1, 9).gap(2, 50, 50).gap(3, 70, 60)),
                     "c.part",
                     {}});
        // The second start numbered 0 replaces 100 by 111. The names 07 and 7x behind a blank both
        // read as 7, so 5 and 9 form a pair.
        c.push_back({"the last tag of a kind counts, padded numbers pair",
                     std::move(MetWriter()
                                   .part_name("d.part")
                                   .gap(0, 100, 200)
                                   .gap_start(0, 111)
                                   .int_tag("\x09" "07", 5)
                                   .int_tag("\x0A" " 7x", 9)),
                     "d.part",
                     {{5, 9}, {111, 200}}});
        c.push_back({"overlapping and touching gaps joined",
                     std::move(
                         MetWriter().part_name("e.part").gap(0, 10, 20).gap(1, 20, 30).gap(2, 25, 40).gap(3, 50, 60)),
                     "e.part",
                     {{10, 40}, {50, 60}}});
        // The later part-file name is ignored, and so is the string tag holding movie.avi.
        c.push_back({"hashes, other tags, the first part-file name",
                     std::move(MetWriter(2)
                                   .string_tag("\x01", "movie.avi")
                                   .part_name("sub/f.part")
                                   .four_byte_tag("\x13", 7)
                                   .part_name("other.part")
                                   .gap(1, 0, 1)),
                     "sub/f.part",
                     {{0, 1}}});
        return c;
    }();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = c.met.bytes();
        const std::string met_path = dir.write("x.part.met", bytes);

        karvel::met_contents contents;
        // Nothing in contents can be relied on after a failed read, so the case ends here and
        // shows the module's log.
        ASSERT_EQ(karvel::met_ReadPartMet(make_access(met_path), &contents), 0) << ::testing::PrintToString(take_log());
        // The module's reader leaves the gaps as the tags gave them, so this step is a separate
        // call; the host's read_part_met returns them joined and ordered already.
        karvel::met_NormalizeGaps(contents.gaps.get());
        Ranges module_gaps;
        for (uint32_t i = 0; i < contents.gaps->count; ++i)
            module_gaps.emplace_back(contents.gaps->starts[i], contents.gaps->ends[i]);

        const partmet::ReadResult host_read = partmet::read_part_met(bytes.data(), bytes.size(), met_path);
        ASSERT_TRUE(host_read.ok) << host_read.reason;

        EXPECT_EQ(std::string(contents.part_path.get()), dir.file(c.part_name)) << "the module's reader";
        EXPECT_EQ(host_read.download.part_path, dir.file(c.part_name)) << "the host's reader";
        EXPECT_EQ(module_gaps, c.gaps) << "the module's reader";
        EXPECT_EQ(host_read.download.gaps, c.gaps) << "the host's reader";
    }
}

} // namespace
} // namespace karvel_test
