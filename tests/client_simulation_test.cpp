// The tests' client simulation itself, on real files: aMule's order of the
// blocks, the part file sparse or preallocated, a part.met that claims
// blocks before their bytes are in the part file until the flush, aMule's
// part.met rewritten in place then copied to its .bak, eMule's replace with
// its moment without a part.met, and the ends that leave the whole file in
// Incoming. The program's reading of these files is tested elsewhere.
#include "client_simulation.h"
#include "part_met.h"
#include "reader.h"
#include "testkit.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using Finish = ClientSimulation::Finish;
using Kind = ClientSimulation::FileOperation::Kind;
using Layout = ClientSimulation::Layout;
using Options = ClientSimulation::Options;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The gaps the part.met on disk lists; none when it is not there or does
// not read (cut).
std::optional<Ranges> gaps_on_disk(const std::string &met)
{
    // Two different results must stay apart: nullopt when no list can be had, and an empty list
    // when the part.met reads and has no gap. Callers compare with Ranges{} for a complete
    // download, and a missing or cut file never equals that.
    if (!fs::exists(met))
        return std::nullopt;
    const partmet::ReadResult read = dl::read_part_met_file(met);
    if (!read.ok)
        return std::nullopt;
    return read.download.gaps;
}

// An operation in words, its paths relative to root.
std::string in_words(const ClientSimulation::FileOperation &op, const std::string &root)
{
    // lexically_relative works on the text of the paths alone. That is needed here, as by the time
    // an operation is put into words its source may already be renamed or removed. generic_string
    // gives forward slashes on every platform, as the expected words have them.
    auto at = [&root](const std::string &path) { return fs::path(path).lexically_relative(root).generic_string(); };
    switch (op.kind) {
    // The range is half-open, like the gaps of a part.met: 1000 bytes at offset 3000 become
    // "[3000, 4000)".
    case Kind::write:
        return "write " + at(op.path) + " [" + std::to_string(op.offset) + ", " +
               std::to_string(op.offset + op.bytes) + ")";
    case Kind::rewrite:
        return "rewrite " + at(op.path);
    case Kind::append:
        return "append " + at(op.path);
    case Kind::copy:
        return "copy " + at(op.path) + " -> " + at(op.target);
    case Kind::rename:
        return "rename " + at(op.path) + " -> " + at(op.target);
    case Kind::remove:
        return "remove " + at(op.path);
    case Kind::make_folder:
        return "make " + at(op.path);
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point at a kind added later.
    return "?";
}

// Every regular file under root, relative to it, sorted.
std::vector<std::string> files_under(const std::string &root)
{
    std::vector<std::string> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        // Folders are passed over, so an empty Temp that stays behind after an end does not show
        // in the result.
        if (entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(root).generic_string());
    }
    // The iterator gives entries in no set order, so the list is sorted to be compared as a whole.
    // Expected lists must be in byte order too: "Incoming/film(0).bin" comes before
    // "Incoming/film.bin", as '(' is less than '.'.
    std::sort(files.begin(), files.end());
    return files;
}

// One download and the order its blocks should come in. The size, part and chunk are in bytes, and
// first_writes may stop before the download does.
struct OrderCase {
    const char *what;
    uint64_t size, part;
    size_t chunk;
    Ranges first_writes; // [start, end) of the first writes into the part file, in turn
};

// The order is seen from outside, through the operations the client reports: each write's range is
// noted while the client steps to its end, then compared with the table. The count, the bytes and
// the part.met afterwards show that the blocks past the listed ones came as well.
TEST(ClientSimulation, AmuleOrderBringsTheShortLastPartFirstThenTheFirstPartOnwardsBlockByBlock)
{
    constexpr uint64_t ed2k = ClientSimulation::ed2k_part_size;
    // Blocks are counted from the start of their part and cut at its end, so none crosses into the
    // next part. With 9000 bytes in parts of 2500, the last part is [7500, 9000) and comes first
    // as 1000 and 500 bytes; each whole part then gives 1000, 1000 and 500. With 8000 bytes in
    // parts of 4000 no part is short, so the order starts at 0.
    const OrderCase cases[] = {
        {"a short last part", 10000, 4000, 1000,
         {{8000, 9000}, {9000, 10000}, {0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}, {4000, 5000},
          {5000, 6000}, {6000, 7000}, {7000, 8000}}},
        {"whole parts only", 8000, 4000, 1000,
         {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}, {4000, 5000}, {5000, 6000}, {6000, 7000}, {7000, 8000}}},
        {"one part shorter than a part", 2500, 4000, 1000, {{0, 1000}, {1000, 2000}, {2000, 2500}}},
        {"parts of no whole number of blocks", 9000, 2500, 1000,
         {{7500, 8500}, {8500, 9000}, {0, 1000}, {1000, 2000}, {2000, 2500}, {2500, 3500}, {3500, 4500},
          {4500, 5000}, {5000, 6000}, {6000, 7000}, {7000, 7500}}},
        {"ED2K's parts in aMule's blocks", ed2k + 400000, ed2k, 184320,
         {{ed2k, ed2k + 184320}, {ed2k + 184320, ed2k + 368640}, {ed2k + 368640, ed2k + 400000}, {0, 184320},
          {184320, 368640}}},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Ranges writes;
        Options options;
        options.order = ClientSimulation::Order::amule;
        options.part_size = c.part;
        // The callback holds a reference to writes, which is declared before the client and so
        // outlives it. Operations on the part.met pass through here too and are left out by their
        // kind.
        options.after_each = [&writes](const ClientSimulation::FileOperation &op) {
            if (op.kind == Kind::write)
                writes.emplace_back(op.offset, op.offset + op.bytes);
        };
        const Bytes whole = pattern(0, static_cast<int64_t>(c.size));
        ClientSimulation client(dir.path(), "001", whole, Layout::amule, c.chunk, 1, "film.bin", options);
        client.start({});
        while (client.step()) {
        }
        // Must stop the case when it fails: the next check forms an iterator that many elements
        // in, which would be past the end of a shorter vector.
        ASSERT_GE(writes.size(), c.first_writes.size());
        EXPECT_EQ(Ranges(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(c.first_writes.size())),
                  c.first_writes);
        // One write for each block. Together with the whole content below, this rules out a block
        // fetched twice or left out after the listed ones.
        EXPECT_EQ(writes.size(), client.chunks());
        EXPECT_TRUE(read_file(client.part_path()) == whole);
        EXPECT_EQ(gaps_on_disk(client.met_path()), Ranges{});
    }
}

// A claim made in a given state of the part file. size_at_start is taken before any block has
// come, size_while_claimed after the blocks in before and the claim, but ahead of the flush.
struct AheadCase {
    const char *what;
    ClientSimulation::PartFile part_file;
    std::vector<size_t> before; // blocks received before the claim
    uint64_t size_at_start, size_while_claimed;
    Ranges gaps_while_claimed;
};

// Blocks 0 and 1 claimed, aMule's order in blocks of 1000 bytes.
TEST(ClientSimulation, ClaimedBlocksAreInThePartMetBeforeTheirBytesAreInThePartFileUntilTheFlush)
{
    using PartFile = ClientSimulation::PartFile;
    // Block 5 is [5000, 6000). Received into an empty sparse file it makes the file 6000 bytes
    // long with a hole before it, so blocks 0 and 1 are claimed inside the file. Without it the
    // file still has no bytes, and the claim lies past its end. Either way the claim takes [0,
    // 2000) out of the gaps.
    const AheadCase cases[] = {
        {"sparse, claimed past the file's end", PartFile::sparse, {}, 0, 0, {{2000, 8000}}},
        {"sparse, claimed in a hole", PartFile::sparse, {5}, 0, 6000, {{2000, 5000}, {6000, 8000}}},
        {"preallocated, claimed in zeros", PartFile::preallocated, {5}, 8000, 8000, {{2000, 5000}, {6000, 8000}}},
    };
    const Bytes whole = pattern(0, 8000);
    for (const AheadCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Options options;
        options.order = ClientSimulation::Order::amule;
        options.part_size = 4000;
        options.part_file = c.part_file;
        ClientSimulation client(dir.path(), "001", whole, Layout::amule, 1000, 1, "film.bin", options);
        client.start({});
        EXPECT_EQ(fs::file_size(client.part_path()), c.size_at_start);
        // The parentheses matter: this builds size_at_start zero bytes, where braces would make a
        // list of two values. For a sparse file it is empty.
        EXPECT_TRUE(read_file(client.part_path()) == Bytes(c.size_at_start, 0));
        for (size_t block : c.before)
            client.receive(block);

        // Both parts are whole, so the order begins at the first one and the two blocks claimed
        // are 0 and 1. All the checks below look at just these, hence the assert.
        ASSERT_EQ(client.claim(2), 2u);
        EXPECT_EQ(gaps_on_disk(client.met_path()), c.gaps_while_claimed);
        EXPECT_TRUE(client.has(0) && !client.written(0) && client.has(1) && !client.written(1));
        // Zeros where the file reaches into the claimed blocks, if it does.
        const Bytes claimed = read_file(client.part_path());
        EXPECT_EQ(claimed.size(), c.size_while_claimed);
        // At most the 2000 claimed bytes, and no more than the file has. In the first case the
        // file is empty, the range is empty, and all_of holds for it.
        const auto into_claimed = static_cast<ptrdiff_t>(std::min<size_t>(2000, claimed.size()));
        EXPECT_TRUE(
            std::all_of(claimed.begin(), claimed.begin() + into_claimed, [](uint8_t byte) { return byte == 0; }));

        client.flush();
        // The gaps are the same as before the flush: a reader of the part.met alone cannot tell
        // when the claimed bytes arrive.
        EXPECT_EQ(gaps_on_disk(client.met_path()), c.gaps_while_claimed);
        EXPECT_TRUE(client.written(0) && client.written(1));
        const Bytes flushed = read_file(client.part_path());
        // std::equal below is given no end for flushed, so a shorter file would be read past its
        // end.
        ASSERT_GE(flushed.size(), 2000u);
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 2000, flushed.begin()));

        // All the rest claimed at once: the steps flush them, and it is complete.
        EXPECT_EQ(client.claim(100), 6 - c.before.size());
        // Every block is now received or claimed, yet the download is not complete: claimed blocks
        // do not count until their bytes are in the part file.
        EXPECT_FALSE(client.complete());
        while (client.step()) {
        }
        EXPECT_TRUE(client.complete());
        EXPECT_TRUE(read_file(client.part_path()) == whole);
    }
}

struct InPlaceCase {
    const char *what;
    ClientSimulation::MetWrite met_write;
    std::vector<std::string> operations; // of a block, each with whether the part.met then reads
};

// The callback looks at the part.met after every single operation, so the test sees the states
// another process could meet between two of them, not just the result of a block.
TEST(ClientSimulation, AmuleStartsEmptyAndRewritesItsPartMetInPlaceThenCopiesItToItsBak)
{
    using MetWrite = ClientSimulation::MetWrite;
    // In two writes, the rewrite leaves a file that does not read until the append adds the rest.
    // In one write that state never shows. The copy comes last in both, so the .bak is made from a
    // part.met that reads.
    const InPlaceCase cases[] = {
        {"in two writes (the default)", MetWrite::in_two_writes,
         {"write 001.part [0, 1000): reads", "rewrite 001.part.met: cut", "append 001.part.met: reads",
          "copy 001.part.met -> 001.part.met.bak: reads"}},
        {"in one write", MetWrite::in_one_write,
         {"write 001.part [0, 1000): reads", "rewrite 001.part.met: reads",
          "copy 001.part.met -> 001.part.met.bak: reads"}},
    };
    for (const InPlaceCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> operations;
        // Off while start() writes the first part.met and its copy, so that the list holds the
        // operations of one block only.
        bool recording = false;
        Options options;
        options.order = ClientSimulation::Order::amule;
        options.met_write = c.met_write;
        // The callback needs this path, and it goes into the options before there is a client to
        // ask for it.
        const std::string met = dir.file("001.part.met");
        options.after_each = [&](const ClientSimulation::FileOperation &op) {
            if (recording)
                operations.push_back(in_words(op, dir.path()) + (gaps_on_disk(met) ? ": reads" : ": cut"));
        };
        ClientSimulation client(dir.path(), "001", pattern(0, 4000), Layout::amule, 1000, 1, "film.bin", options);
        client.start({});
        // As at aMule's add: an empty part file, one gap over the whole, its copy.
        EXPECT_EQ(fs::file_size(client.part_path()), 0u);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of the macro's arguments.
        EXPECT_EQ(gaps_on_disk(met), (Ranges{{0, 4000}}));
        EXPECT_TRUE(read_file(met + ".bak") == read_file(met));

        recording = true;
        ASSERT_TRUE(client.step());
        EXPECT_EQ(operations, c.operations);
        EXPECT_EQ(gaps_on_disk(met), (Ranges{{1000, 4000}}));
        // The .bak follows the new part.met, with the gap from 1000 on; it does not keep the state
        // before the block.
        EXPECT_TRUE(read_file(met + ".bak") == read_file(met));
    }
}

struct ReplaceCase {
    const char *what;
    ClientSimulation::Replace replace;
    std::vector<std::string> operations; // of a block, each with whether the part.met is there then
};

TEST(ClientSimulation, EmuleReplaceLeavesNoPartMetBetweenItsRemovalAndTheRenameOnlyInEmulesOwnOrder)
{
    using Replace = ClientSimulation::Replace;
    // Renamed over, the old part.met stays until the new one takes its name, so one is there after
    // each operation. In eMule's own order it is gone after the third operation and back after the
    // fourth, and only this order makes a .bak.
    const ReplaceCase cases[] = {
        {"renamed over", Replace::rename_over,
         {"write 001.part [0, 1000): there", "rewrite 001.part.met.tmp: there",
          "rename 001.part.met.tmp -> 001.part.met: there"}},
        {"eMule's own (the default)", Replace::remove_then_rename,
         {"write 001.part [0, 1000): there", "rewrite 001.part.met.tmp: there", "remove 001.part.met: missing",
          "rename 001.part.met.tmp -> 001.part.met: there", "copy 001.part.met -> 001.part.met.bak: there"}},
    };
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> operations;
        bool recording = false;
        Options options;
        options.order = ClientSimulation::Order::amule;
        options.replace = c.replace;
        const std::string met = dir.file("001.part.met");
        // Presence is enough here: the new content is written under the .tmp name, so the question
        // is whether the part.met's own name exists.
        options.after_each = [&](const ClientSimulation::FileOperation &op) {
            if (recording)
                operations.push_back(in_words(op, dir.path()) + (fs::exists(met) ? ": there" : ": missing"));
        };
        ClientSimulation client(dir.path(), "001", pattern(0, 4000), Layout::emule, 1000, 1, "film.bin", options);
        client.start({});
        recording = true;
        ASSERT_TRUE(client.step());
        EXPECT_EQ(operations, c.operations);
        EXPECT_EQ(gaps_on_disk(met), (Ranges{{1000, 4000}}));
        EXPECT_FALSE(fs::exists(met + ".tmp"));
        EXPECT_EQ(fs::exists(met + ".bak"), c.replace == Replace::remove_then_rename);
    }
}

// One way for a download to end. The operations and gapless_met_written cover only what finish()
// does: "kept" and "moved away" have false there, although the steps before had already written a
// part.met without gaps.
struct EndCase {
    const char *what;
    Layout layout;
    Finish finish;
    size_t blocks_left;                  // when the end comes
    bool taken;                          // Incoming holds a film.bin already
    std::vector<std::string> operations; // of the end
    bool gapless_met_written;            // by the end
    std::string finished;                // relative to the root
    std::vector<std::string> files;      // under the root afterwards
};

// The download in ROOT/Temp, in one-write part.mets, eMule in its own order.
TEST(ClientSimulation, TheEndsLeaveTheWholeFileWhereTheClientPutsIt)
{
    const std::vector<std::string> temp_files = {"Temp/001.part", "Temp/001.part.met", "Temp/001.part.met.bak"};
    // With one block left, finish() first writes [3000, 4000). The plain move then writes the
    // part.met twice, each time with its copy; the variant without the last part.met goes straight
    // on to the move, so the list on disk keeps that gap until it is removed. Where Incoming
    // exists already, no "make Incoming" is expected and the name becomes film(0).bin.
    const EndCase cases[] = {
        {"kept", Layout::amule, Finish::keep, 0, false, {}, false, "Temp/001.part", temp_files},
        {"moved away",
         Layout::amule,
         Finish::move_away,
         0,
         false,
         {"make Temp/done", "rename Temp/001.part -> Temp/done/film.bin", "remove Temp/001.part.met",
          "remove Temp/001.part.met.bak"},
         false,
         "Temp/done/film.bin",
         {"Temp/done/film.bin"}},
        {"aMule's: the part.met without gaps, then the move",
         Layout::amule,
         Finish::move_to_incoming,
         1,
         false,
         {"write Temp/001.part [3000, 4000)", "rewrite Temp/001.part.met",
          "copy Temp/001.part.met -> Temp/001.part.met.bak", "rewrite Temp/001.part.met",
          "copy Temp/001.part.met -> Temp/001.part.met.bak", "make Incoming",
          "rename Temp/001.part -> Incoming/film.bin", "remove Temp/001.part.met", "remove Temp/001.part.met.bak"},
         true,
         "Incoming/film.bin",
         {"Incoming/film.bin"}},
        {"aMule's, its part.met without gaps never seen",
         Layout::amule,
         Finish::move_to_incoming_without_last_met,
         1,
         false,
         {"write Temp/001.part [3000, 4000)", "make Incoming", "rename Temp/001.part -> Incoming/film.bin",
          "remove Temp/001.part.met", "remove Temp/001.part.met.bak"},
         false,
         "Incoming/film.bin",
         {"Incoming/film.bin"}},
        {"aMule's, Incoming on another file system",
         Layout::amule,
         Finish::copy_to_incoming,
         0,
         false,
         {"rewrite Temp/001.part.met", "copy Temp/001.part.met -> Temp/001.part.met.bak", "make Incoming",
          "copy Temp/001.part -> Incoming/film.bin", "remove Temp/001.part", "remove Temp/001.part.met",
          "remove Temp/001.part.met.bak"},
         true,
         "Incoming/film.bin",
         {"Incoming/film.bin"}},
        {"aMule's, a file of that name in Incoming already",
         Layout::amule,
         Finish::move_to_incoming,
         0,
         true,
         {"rewrite Temp/001.part.met", "copy Temp/001.part.met -> Temp/001.part.met.bak",
          "rename Temp/001.part -> Incoming/film(0).bin", "remove Temp/001.part.met", "remove Temp/001.part.met.bak"},
         true,
         "Incoming/film(0).bin",
         {"Incoming/film(0).bin", "Incoming/film.bin"}},
        {"eMule's: its part.met without gaps in its own order, then the move",
         Layout::emule,
         Finish::move_to_incoming,
         0,
         false,
         {"rewrite Temp/001.part.met.tmp", "remove Temp/001.part.met",
          "rename Temp/001.part.met.tmp -> Temp/001.part.met",
          "copy Temp/001.part.met -> Temp/001.part.met.bak", "make Incoming",
          "rename Temp/001.part -> Incoming/film.bin", "remove Temp/001.part.met", "remove Temp/001.part.met.bak"},
         true,
         "Incoming/film.bin",
         {"Incoming/film.bin"}},
    };
    const Bytes whole = pattern(0, 4000);
    const std::string earlier = "an earlier download";
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        fs::create_directory(root.file("Temp"));
        const std::string met = root.file("Temp/001.part.met");
        if (c.taken) {
            fs::create_directory(root.file("Incoming"));
            root.write("Incoming/film.bin", earlier);
        }
        std::vector<std::string> operations;
        bool recording = false, gapless = false;
        Options options;
        options.order = ClientSimulation::Order::amule;
        options.met_write = ClientSimulation::MetWrite::in_one_write;
        options.replace = ClientSimulation::Replace::remove_then_rename;
        options.after_each = [&](const ClientSimulation::FileOperation &op) {
            if (!recording)
                return;
            operations.push_back(in_words(op, root.path()));
            // A part.met comes into place in two ways: written under its own name, or renamed to
            // it from the .tmp. A copy to the .bak also has the part.met as its path, but leaves
            // it as it was and does not count.
            const bool met_written = op.path == met ? op.kind == Kind::rewrite || op.kind == Kind::append
                                                    : op.kind == Kind::rename && op.target == met;
            // Once true it stays true, as the part.met is removed later in the same end. The file
            // is read only just after it was written.
            gapless = gapless || (met_written && gaps_on_disk(met) == Ranges{});
        };
        ClientSimulation client(root.file("Temp"), "001", whole, c.layout, 1000, 1, "film.bin", options);
        client.start({});
        // Each step brings one block of 1000 bytes, so with blocks_left at 1 three of the four are
        // in, and the last is left for finish().
        while (client.missing_chunks() > c.blocks_left)
            client.step();
        EXPECT_TRUE(client.finished_path().empty());

        // Switched on only now, so that the steps above stay out of both the operations and
        // gapless.
        recording = true;
        client.finish(c.finish);
        EXPECT_EQ(operations, c.operations);
        EXPECT_EQ(gapless, c.gapless_met_written);
        // Both paths are normalized as text, so that a different spelling of the same path does
        // not fail the check.
        EXPECT_EQ(fs::path(client.finished_path()).lexically_normal(),
                  fs::path(root.file(c.finished)).lexically_normal());
        EXPECT_TRUE(read_file(client.finished_path()) == whole);
        EXPECT_EQ(files_under(root.path()), c.files);
        // The file that was in Incoming first must still have its own bytes: the new name has to
        // avoid it, not replace it.
        if (c.taken) {
            EXPECT_TRUE(read_file(root.file("Incoming/film.bin")) == Bytes(earlier.begin(), earlier.end()));
        }
    }
}

} // namespace
} // namespace karvel_test
