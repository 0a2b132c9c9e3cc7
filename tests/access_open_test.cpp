// Registration of the module, and open and close of a part download.
#include "stream_fixture.h"

#include <cstring>

extern "C" int32_t zeb_entry__0_8_4(zeb_module_t *module);

namespace karvel_test {
namespace {

// Records are checked by position, so one added, dropped or moved shifts the indices below and
// fails here. Names and texts are compared exactly, to the last character.
TEST(Registration, DescriptorAndSixOptionRecords)
{
    zeb::Host host;
    ASSERT_EQ(host.register_module(zeb_entry__0_8_4), 0);
    const zeb_module_t &d = host.descriptor();
    EXPECT_STREQ(d.object_name, "access_karvel");
    EXPECT_STREQ(d.short_name, "Karvel");
    EXPECT_STREQ(d.long_name, "ED2K-met file input");
    EXPECT_EQ(d.further_string, nullptr);
    // Compared as pointers, not as text: the first shortcut has to be the very string that
    // object_name points to.
    EXPECT_EQ(d.shortcuts[0], d.object_name);
    EXPECT_STREQ(d.shortcuts[1], "file");
    EXPECT_STREQ(d.shortcuts[2], "karvel");
    EXPECT_EQ(d.shortcuts[3], nullptr);
    EXPECT_STREQ(d.capability, "access2");
    EXPECT_EQ(d.score, 51);
    EXPECT_EQ(std::vector<uint32_t>(d.flags, d.flags + 4), (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(d.open_callback, karvel::Open);
    EXPECT_EQ(d.close_callback, karvel::Close);
    ASSERT_NE(d.option_list, nullptr);

    const std::vector<zeb::Option> &o = host.options();
    ASSERT_EQ(o.size(), 6u);
    EXPECT_EQ(o[0].type, 6u);
    EXPECT_EQ(o[0].int_value, 4);
    EXPECT_EQ(o[1].type, 7u);
    EXPECT_EQ(o[1].int_value, 402);

    EXPECT_EQ(o[2].type, 0x40u);
    EXPECT_EQ(o[2].name, "file-caching");
    EXPECT_EQ(o[2].short_text, "Caching value in ms");
    EXPECT_EQ(o[2].long_text, "Allows you to modify the default caching value for file streams. This value should be "
                              "set in millisecond units.");
    EXPECT_EQ(o[2].int_value, 300);
    EXPECT_EQ(std::make_pair(o[2].range_min, o[2].range_max), std::make_pair(0, 0));
    EXPECT_EQ(o[2].flag, 1u);

    EXPECT_EQ(o[3].type, 0x10u);
    EXPECT_EQ(o[3].name, "file-cat");
    EXPECT_EQ(o[3].short_text, "Concatenate with additional files");
    EXPECT_EQ(o[3].long_text, "Allows you to play split files as if they were part of a unique file. Specify a "
                              "comma-separated list of files.");
    EXPECT_FALSE(o[3].string_value.has_value());
    EXPECT_EQ(o[3].flag, 1u);

    EXPECT_EQ(o[4].type, 0x40u);
    EXPECT_EQ(o[4].name, "gap-mode");
    EXPECT_EQ(o[4].short_text, "Gap skip mode");
    EXPECT_EQ(o[4].long_text, "Choose gap skipping mode:\n0 - Remove gaps out of the movie\n1 - Skip gaps during "
                              "reading\n2 - Turn gaps into 0-filled parts");
    EXPECT_EQ(o[4].int_value, 0);
    EXPECT_EQ(std::make_pair(o[4].range_min, o[4].range_max), std::make_pair(0, 2));
    EXPECT_EQ(o[4].flag, 0u);

    // A record of type 1 closes the list; it is also the one record left when registration gets no
    // buffer (NoBufferRegistersAnEmptyList).
    EXPECT_EQ(o[5].type, 1u);
    EXPECT_EQ(o[5].name, "");
    EXPECT_EQ(o[5].int_value, 0);

    for (const zeb::Option *category : {&o[0], &o[1]}) {
        EXPECT_EQ(category->name, "");
        EXPECT_EQ(category->flag, 0u);
        EXPECT_FALSE(category->has_range());
    }
}

// The host turns the options down through its hook and registration reports -666, yet the
// capability and the open callback are set in the descriptor all the same.
TEST(Registration, RefusedListGivesFailure)
{
    zeb::Host host;
    zeb::HostHooks hooks;
    hooks.accept_options = [] { return false; };
    host.install_hooks(std::move(hooks));
    EXPECT_EQ(host.register_module(zeb_entry__0_8_4), -666);
    EXPECT_STREQ(host.descriptor().capability, "access2");
    EXPECT_EQ(host.descriptor().open_callback, karvel::Open);
}

// The first allocation is refused, which costs the options but not the registration: the status is
// still 0, the score is in the descriptor, and the list holds just its closing record.
TEST(Registration, NoBufferRegistersAnEmptyList)
{
    zeb::Host host;
    OsGuard os;
    os.fail_nth_alloc(1);
    EXPECT_EQ(host.register_module(zeb_entry__0_8_4), 0);
    ASSERT_EQ(host.options().size(), 1u);
    EXPECT_EQ(host.options()[0].type, 1u);
    EXPECT_EQ(host.descriptor().score, 51);
}

class AccessOpen : public StreamFixture {
  protected:
    // Opens path through a new stream, which takes the place of any earlier one, and returns the
    // status for the caller to judge. The host's pointer is noted before the open and has to be
    // back afterwards, with the same text, whether the open succeeds or fails. A null path is
    // compared as an empty optional, because a std::string cannot be built from null.
    int32_t open_path(const std::optional<std::string> &path)
    {
        stream = std::make_unique<zeb::Stream>(host, "file", path);
        const char *host_path = access()->path;
        int32_t status = stream->open();
        EXPECT_EQ(access()->path, host_path) << "the host's own path field";
        EXPECT_EQ(access()->path == nullptr ? std::optional<std::string>() : std::optional<std::string>(access()->path),
                  path);
        return status;
    }
};

TEST_F(AccessOpen, PartMetPathOpensAtTheFirstAttempt)
{
    download = make_download(dir, "X.part", 100, {{20, 10}, {50, 5}});
    ASSERT_EQ(open_path(download.met_path), 0);
    EXPECT_EQ(take_log(), (std::vector<std::string>{debug_line("opening file `" + download.met_path + "'"),
                                                    debug_line("Added gap 20-30"), debug_line("Added gap 50-55"),
                                                    debug_line("opening file `" + download.part_path + "'")}));
    EXPECT_EQ(os.count("stat"), 2); // no ".met" attempt
    const karvel::gap_state *g = gap_state();
    ASSERT_EQ(g->gap_count, 2u);
    // The lengths follow the starts directly, so with two gaps they begin two elements further on.
    EXPECT_EQ(g->gap_lengths, g->gap_starts + 2);
    EXPECT_EQ(std::vector<uint32_t>(g->gap_starts, g->gap_starts + 2), (std::vector<uint32_t>{20, 50}));
    EXPECT_EQ(std::vector<uint32_t>(g->gap_lengths, g->gap_lengths + 2), (std::vector<uint32_t>{10, 5}));
    EXPECT_EQ(g->physical_size, 100);
    EXPECT_EQ(g->physical_position, 0);
    // The gap mode is left at its default, 0, so both gaps come off the size: 100 - 10 - 5 = 85.
    EXPECT_EQ(access()->size, 85);
    EXPECT_EQ(access()->position, 0);
    EXPECT_EQ(g->plain_state->fd >= 0, true);
}

TEST_F(AccessOpen, PartFilePathOpensThePartMetBesideIt)
{
    download = make_download(dir, "X.part", 100, {{20, 10}});
    ASSERT_EQ(open_path(download.part_path), 0);
    EXPECT_EQ(take_log(zeb::LogLevel::error), std::vector<std::string>{});
    // 90 and not 100: the gap was read from the part.met, although the path given was that of the
    // part file.
    EXPECT_EQ(access()->size, 90);
}

TEST_F(AccessOpen, PartFileShorterThanTheHeaderOpensNoListedFileOnTheFirstAttempt)
{
    // The first attempt reads the part file as a part.met: its header read
    // comes back short, and the listed file that follows is not opened.
    struct Case {
        int64_t part_size;
        int64_t listed_size;
    };
    // The listed file is tried both longer than the part file (9 and 40 bytes against 1) and
    // shorter (1 against 22).
    for (const Case &c : {Case{1, 9}, Case{1, 40}, Case{22, 1}}) {
        SCOPED_TRACE(c.part_size);
        download = make_download(dir, "y.part", c.part_size, {{0, 1}});
        // The listed file carries the pattern on from the offset where the part file stops, so
        // that the two join into one run.
        const std::string listed = dir.write("y.part.1", pattern(c.part_size, c.part_size + c.listed_size));
        ASSERT_TRUE(host.set_option("file-cat", listed, nullptr));
        ASSERT_EQ(open_path(download.part_path), 0);
        // Three opens in order: the part file taken for a part.met, the real part.met, then the
        // part file for its data. Each is followed by the line for the listed file, and the gap is
        // logged only once the real part.met is read.
        EXPECT_EQ(take_log(), (std::vector<std::string>{debug_line("opening file `" + download.part_path + "'"),
                                                        debug_line("adding file `" + listed + "'"),
                                                        debug_line("opening file `" + download.met_path + "'"),
                                                        debug_line("adding file `" + listed + "'"),
                                                        debug_line("Added gap 0-1"),
                                                        debug_line("opening file `" + download.part_path + "'"),
                                                        debug_line("adding file `" + listed + "'")}));
        // Only the one-byte gap at 0 is taken out: 1 + 9 - 1 = 9, 1 + 40 - 1 = 40 and 22 + 1 - 1 =
        // 22.
        EXPECT_EQ(access()->size, c.part_size + c.listed_size - 1);
        // The stream goes before the next round writes y.part and its part.met anew.
        stream.reset();
    }
}

TEST_F(AccessOpen, OrdinaryFileFailsWithTheFirstStatus)
{
    std::string avi = dir.write("a.avi", pattern(0, 50));
    EXPECT_EQ(open_path(avi), -666);
    // The one warning names a.avi.met, which shows that the second attempt was made after a.avi
    // itself failed as a part.met.
    EXPECT_EQ(take_log(zeb::LogLevel::warning),
              std::vector<std::string>{warning_line(avi + ".met: No such file or directory")});
}

TEST_F(AccessOpen, FirstStatusWinsOverTheSecond)
{
    // The first attempt runs out of gap slots (-1); the second finds no file.
    std::string met = dir.write("big.part.met", MetWriter().part_name("a").gap(0, 1, 2).bytes());
    // Refused by size, 36 bytes, and not by count, so the test does not depend on how many
    // allocations come before this one.
    os.refuse_alloc = [](size_t size) { return size == 3 * 12; };
    EXPECT_EQ(open_path(met), -1);
}

// The hook looks at the access object at the very moment the open asks the host for gap-mode. Both
// states must already be in place then, and must be the same objects once the open is done, so
// neither may be set up later or replaced.
TEST_F(AccessOpen, GapModeIsAskedWithTheGapAccessStateInPlace)
{
    download = make_download(dir, "movie.part", 1000, {{10, 10}});
    const void *seen = nullptr;
    const void *seen_plain = nullptr;
    zeb::HostHooks hooks;
    hooks.on_call = [&](zeb_access_t *object, const char *operation, const std::string &name) {
        if (std::string(operation) != "host_config_get_int" || name != "gap-mode")
            return;
        seen = object->private_state;
        seen_plain = seen != nullptr ? static_cast<const karvel::gap_state *>(seen)->plain_state : nullptr;
    };
    host.install_hooks(std::move(hooks));
    ASSERT_EQ(open_path(download.met_path), 0);
    // Had gap-mode not been asked for, seen would still be null and fail here.
    EXPECT_EQ(seen, stream->access()->private_state);
    EXPECT_NE(seen_plain, nullptr);
    EXPECT_EQ(seen_plain, gap_state()->plain_state);
}

TEST_F(AccessOpen, NullPathFailsQuietly)
{
    EXPECT_EQ(open_path(std::nullopt), -666);
    EXPECT_EQ(take_log(), std::vector<std::string>{});
    // An empty trace: the open gives up on a null path before it makes any traced system call.
    EXPECT_EQ(os.trace, std::vector<std::string>{});
}

TEST_F(AccessOpen, MissingPartFileFailsAndRestoresThePath)
{
    download = make_download(dir, "X.part", 100, {{20, 10}});
    // The part.met stays and still names the part file, so the open gets as far as looking for the
    // data and fails there.
    std::filesystem::remove(download.part_path);
    EXPECT_EQ(open_path(download.met_path), -666);
    std::vector<std::string> warnings = take_log(zeb::LogLevel::warning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], warning_line(download.part_path + ": No such file or directory"));
    // What was opened on the way, to read the part.met, has to be closed again although the open
    // failed.
    EXPECT_EQ(os.count("open"), os.count("close"));
}

// Refuses the first allocation of an open, then the second, and so on, and checks what each
// failure leaves behind. A listed file is set so that its allocations are covered too. Success
// does not end the loop at once, since a refused copy of a listed item also gives 0; three
// successes do, and the bound of 60 stops a loop that never gets there.
TEST_F(AccessOpen, EveryAllocationFailureOfTheOpenIsReleased)
{
    download = make_download(dir, "X.part", 100, {{20, 10}, {50, 5}});
    std::string extra = dir.write("extra", pattern(100, 150));
    host.set_option("file-cat", extra, nullptr);
    int successes = 0;
    for (int n = 1; n < 60 && successes < 3; ++n) {
        SCOPED_TRACE(n);
        os.fail_nth_alloc(n);
        // The log starts empty in each round, so that errors.front() below is this round's first
        // error.
        host.log.clear();
        int32_t status = open_path(download.met_path);
        // Allocations work again from here, so that only the open itself meets the refusal.
        os.refuse_alloc = nullptr;
        std::vector<std::string> errors = take_log(zeb::LogLevel::error);
        if (status == 0) {
            ++successes; // a listed item whose copy failed is left out
            stream.reset();
            continue;
        }
        // A part-file path that cannot be resolved counts as no name tag.
        ASSERT_FALSE(errors.empty());
        // The status and the first error have to agree: -1 goes with running out of memory, -666
        // with the missing name tag.
        EXPECT_EQ(errors.front(), error_line(status == -1 ? "out of memory" : "missing part file name tag"));
        EXPECT_TRUE(status == -1 || status == -666);
        EXPECT_EQ(os.count("open"), os.count("close"));
        stream.reset();
        // Looked at only after the stream is gone, so that nothing it still held is counted as
        // left over.
        expect_paths_balanced();
    }
    EXPECT_EQ(successes, 3);
}

TEST_F(AccessOpen, NoGapsLeaveThePartFileAsItIsInEveryMode)
{
    for (int32_t mode : {0, 1, 2}) {
        open_download(100, {}, mode);
        EXPECT_EQ(gap_state()->gap_count, 0u);
        EXPECT_EQ(access()->size, 100) << mode_name(mode);
        // Asks for 200 bytes of a file of 100: the whole file has to come back, and nothing past
        // its end.
        Bytes all = read(200);
        EXPECT_EQ(all, download.data);
    }
}

TEST_F(AccessOpen, LogicalSizeInRemoveMode)
{
    struct Case {
        std::vector<Gap> gaps;
        int64_t size;
    };
    // A gap counts only as far as it lies within the 100 bytes. {90, 50} takes 10, so with {20,
    // 10} the size is 80; {99, 10} takes 1; those that begin at 100 or 200 take nothing; {0, 150}
    // takes 100, giving 0 and not a negative size.
    for (const Case &c : std::vector<Case>{{{{20, 10}}, 90},
                                           {{{20, 10}, {90, 50}}, 80},
                                           {{{99, 10}}, 99},
                                           {{{100, 10}}, 100},
                                           {{{200, 5}}, 100},
                                           {{{0, 100}}, 0},
                                           {{{0, 150}}, 0}}) {
        open_download(100, c.gaps, 0);
        EXPECT_EQ(access()->size, c.size) << ::testing::PrintToString(c.gaps.size());
    }
}

TEST_F(AccessOpen, OtherModesKeepThePhysicalSize)
{
    // 7 and -1 lie outside the option's range of 0 to 2; they are stored as given, not brought
    // into range, and leave the size whole as 1 and 2 do.
    for (int32_t mode : {1, 2, 7, -1}) {
        open_download(100, {{20, 10}, {90, 50}}, mode);
        EXPECT_EQ(access()->size, 100) << mode;
        EXPECT_EQ(gap_state()->gap_mode, mode);
    }
}

TEST_F(AccessOpen, CloseLeavesThePhysicalSize)
{
    open_download(100, {{20, 10}}, 0);
    // The part file grows by 50 bytes under the open stream, as a download under way does.
    append_file(download.part_path, pattern(100, 150));
    // The new size is picked up in the course of reading, so some one-byte reads come before the
    // sizes are checked.
    for (int i = 0; i < 10; ++i)
        read(1);
    EXPECT_EQ(gap_state()->physical_size, 150);
    // The new physical size less the gap, 150 - 10; closing then puts the full 150 in its place.
    EXPECT_EQ(access()->size, 140);
    // Taken before the close, to read the object's fields once the private state is gone.
    zeb_access_t *a = access();
    stream->close();
    EXPECT_EQ(a->size, 150);
    EXPECT_EQ(a->private_state, nullptr);
    EXPECT_EQ(os.count("close"), 1);
}

} // namespace
} // namespace karvel_test
