// The program on downloads as today's ED2K clients write them: played
// through the module, shown by info (one download; a client's download
// folder in info_test.cpp), followed while the client fills gaps and writes its part.met
// anew, and never a temporary file left behind.
#include "child_process.h"
#include "client_simulation.h"
#include "fixture.h"
#include "program_run.h"

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace karvel_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using partmet::ClientDownload;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

class Clients : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() const { return {{"TMPDIR", tmp.path()}}; }
    void expect_no_temporary_left() const { EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}); }

    TempDir dir;
    TempDir tmp;
};

TEST_F(Clients, ADownloadOfEachClientPlaysAndLeavesNothingBehind)
{
    const ClientDownload d{"Film.avi", 400000, {{100, 5000}, {300000, 400000}}, 1};
    dir.write("001.part", pattern(0, 300000));
    dir.write("001.part.met", partmet::amule_part_met(d));
    dir.write("002.part", pattern(0, 300000));
    dir.write("002.part.met", partmet::emule_part_met(d, "002.part"));
    for (const char *name : {"001.part", "002.part.met"}) {
        SCOPED_TRACE(name);
        const ProcessResult result = run_program(program, {"cat", "--gap-mode=zero", dir.file(name)}, "", env());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, ""); // the module's refusal of the client's layout is not shown
        EXPECT_TRUE(result.out == text(expected_stream(pattern(0, 300000), gaps_of(d.gaps), 2)));
        expect_no_temporary_left();

        ChildProcess gone(program, {"cat", dir.file(name)}, env());
        EXPECT_EQ(gone.read_bytes(100).substr(0, 100), text(pattern(0, 100)));
        gone.close_output();
        EXPECT_EQ(gone.finish().status, 0);
        expect_no_temporary_left();

        ChildProcess interrupted(program, {"cat", "--follow", dir.file(name)}, env());
        interrupted.read_bytes(1000);
        interrupted.signal(SIGINT);
        EXPECT_EQ(interrupted.finish().status, 128 + SIGINT);
        expect_no_temporary_left();
    }
    // With -v the lines of the open that opened it are shown; not the
    // module's refusal of the client's layout, which the program retried.
    const ProcessResult verbose = run_program(program, {"cat", "-v", "--length=1", dir.file("001.part")}, "", env());
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_THAT(verbose.err, HasSubstr("debug: opening file `" + dir.file("001.part") + "'"));
    EXPECT_THAT(verbose.err, ::testing::Not(HasSubstr("error:")));
    EXPECT_THAT(verbose.err, ::testing::Not(HasSubstr(".met.met")));

    // An open that fails after the host has read the part.met.
    fs::create_directory(dir.file("003.part"));
    dir.write("003.part.met", partmet::amule_part_met(d));
    const ProcessResult failed = run_program(program, {"cat", dir.file("003.part")}, "", env());
    EXPECT_EQ(failed.status, 1);
    expect_no_temporary_left();
}

// The shell shows every line of the module, and -v of the other commands
// the debug lines: of an aMule download, reloaded at each rewrite of its
// part.met, only those of the opens that opened it, never the module's
// refusal of the client's own file that the program then retried.
TEST_F(Clients, ReloadsOfAnAmuleDownloadSayNoFalseErrors)
{
    ClientDownload d{"Film.mkv", 400000, {{100000, 400000}}, 1};
    dir.write("001.part", pattern(0, 400000));
    dir.write("001.part.met", partmet::amule_part_met(d));
    ChildProcess shell(program, {"shell", dir.file("001.part.met")}, env());
    std::string line, out;
    const auto answer = [&](const std::string &word) {
        while (shell.read_line(&line)) {
            out += line + "\n";
            if (line.starts_with(word))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(answer("open ")) << out;
    EXPECT_EQ(line, "open 0");
    for (uint64_t end = 100000; end <= 400000; end += 50000) {
        // aMule: its .bak, then the part.met written anew in place.
        dir.write("001.part.met.bak", partmet::amule_part_met(d));
        d.gaps = end < 400000 ? Ranges{{end, 400000}} : Ranges{};
        dir.write("001.part.met", partmet::amule_part_met(d));
        shell.write("seek 0\nread 4\n");
        ASSERT_TRUE(answer("read ")) << out;
    }
    shell.write("close\n");
    shell.close_input();
    const ProcessResult result = shell.finish();
    out += result.out;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(out, HasSubstr("log debug opening file `" + dir.file("001.part") + "'"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("log error")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr(".met.met")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("part.met: ")));

    const ProcessResult verbose = run_program(program, {"cat", "-v", dir.file("001.part.met")}, "", env());
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_THAT(verbose.err, ::testing::Not(HasSubstr("error:")));
    EXPECT_THAT(verbose.err, ::testing::Not(HasSubstr(".met.met")));
    expect_no_temporary_left();
}

TEST_F(Clients, InfoShowsTheDownloadAsTheClientDescribesIt)
{
    const ClientDownload d{"\xC3\x9C" "ber.mkv", 400000, {{100, 5000}, {300000, 400000}}, 1};
    dir.write("001.part", pattern(0, 300000));
    dir.write("001.part.met", partmet::emule_part_met(d, "001.part"));
    const ProcessResult result = run_program(program, {"info", dir.file("001.part")}, "", {{"COLUMNS", "22"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{
                                     "name:           \xC3\x9C" "ber.mkv",
                                     "size:           400000 bytes (390.6 KiB)",
                                     "transferred:    295100 bytes (288.2 KiB)",
                                     "layout:         eMule's",
                                     "part file:      " + dir.file("001.part"),
                                     "physical size:  300000 bytes (293.0 KiB)",
                                     "gaps:           2",
                                     "  100-5000 (4900 bytes, 4.8 KiB)",
                                     "  300000-400000 (100000 bytes, 97.7 KiB)",
                                     "stream size:    remove 295100 bytes (288.2 KiB)",
                                     "                skip   300000 bytes (293.0 KiB)",
                                     "                zero   300000 bytes (293.0 KiB)",
                                     "gap mode auto:  Matroska/WebM (by its name), gaps filled with zeros",
                                     "present:        73.7% (295100 of 400000 bytes, 288.2 KiB of 390.6 KiB)",
                                     "[:##############.....]",
                                     " # received   : partly received   . missing",
                                 }));
}

TEST_F(Clients, ADownloadPastFourGibibytesIsRefusedWithOneLine)
{
    const ClientDownload big{"huge.mkv", 6000000000ull, {{1000, 6000000000ull}}, 0};
    dir.write("004.part", pattern(0, 1000));
    dir.write("004.part.met", partmet::amule_part_met(big));
    for (const char *command : {"cat", "shell"}) {
        const ProcessResult result = run_program(program, {command, dir.file("004.part")}, "", env());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(lines(result.err).back(),
                  "karvel: huge.mkv is 5.6 GiB (6000000000 bytes): remove mode plays downloads up to 4 GiB; zero and auto mode play it (--gap-mode zero)");
    }
    const ProcessResult info = run_program(program, {"info", dir.file("004.part")}, "", env());
    EXPECT_EQ(info.status, 0);
    EXPECT_THAT(info.out, HasSubstr("size:           6000000000 bytes (5.6 GiB)\n"));
    EXPECT_THAT(info.out, HasSubstr("stream size:    remove none\n"));
    EXPECT_THAT(info.out, HasSubstr("plays in:       zero, auto mode (past the 4 GiB that remove and skip mode play)\n"));
    expect_no_temporary_left();
}

// cat --follow of a client at work, in both layouts: it plays the download
// as its chunks come and ends with status 0 once the client has finished
// and moved the file away; a download removed unfinished ends it with a
// line and status 3.
TEST_F(Clients, FollowEndsWhenTheDownloadIsCompleteOrRemoved)
{
    constexpr size_t chunk = 8192, chunks = 16;
    for (const auto layout : {ClientSimulation::Layout::amule, ClientSimulation::Layout::emule}) {
        SCOPED_TRACE(layout == ClientSimulation::Layout::amule ? "aMule" : "eMule");
        TempDir here;
        ClientSimulation client(here.path(), "001", pattern(0, chunk * chunks), layout, chunk, 5, "clip.bin");
        client.start({0});
        ChildProcess cat(program, {"cat", "--follow", "--gap-mode", "zero", client.met_path()}, env());
        // The first chunk; then the stream waits for the others as the
        // client fetches them, one every 20 ms.
        std::string out = cat.read_bytes(chunk);
        std::thread fetching([&client] {
            while (client.step())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        // Every byte delivered: the stream has seen the part.met that lists
        // no gap, the client may move the finished file away.
        out += cat.read_bytes(chunk * chunks - chunk, std::chrono::seconds(60));
        fetching.join();
        client.finish(ClientSimulation::Finish::move_away);
        const ProcessResult result = cat.finish(std::chrono::seconds(60));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(out + result.out == text(pattern(0, chunk * chunks))) << (out + result.out).size() << " bytes";

        TempDir there;
        ClientSimulation removed(there.path(), "002", pattern(0, chunk * chunks), layout, chunk, 6, "gone.bin");
        removed.start({0});
        ChildProcess waiting(program, {"cat", "--follow", removed.met_path()}, env());
        ASSERT_EQ(waiting.read_bytes(chunk).size(), chunk); // now at the first missing chunk
        removed.remove();
        const ProcessResult ended = waiting.finish(std::chrono::seconds(60));
        EXPECT_EQ(ended.status, 3);
        EXPECT_THAT(ended.err, HasSubstr("the download was removed before it was complete"));
    }
    expect_no_temporary_left();
}

// A download past 4 GiB through the program: cat --offset in zero and auto
// mode gives the download's bytes around every gap edge and around 4 GiB.
TEST_F(Clients, CatPlaysADownloadPastFourGibibytesInZeroAndAuto)
{
    const LargeDownload big = make_large_download(dir);
    if (big.part_path.empty())
        GTEST_SKIP() << "this file system takes no sparse file of 6 GiB";
    for (const char *mode : {"zero", "auto"}) {
        for (const uint64_t edge : big.edges) {
            const uint64_t from = edge - 3000;
            const ProcessResult result = run_program(
                program, {"cat", "--gap-mode", mode, "--offset", std::to_string(from), "--length", "6000", big.met_path},
                "", env());
            ASSERT_EQ(result.status, 0) << result.err;
            const uint64_t expected = from >= big.part_size ? 0 : std::min<uint64_t>(6000, big.part_size - from);
            ASSERT_EQ(result.out.size(), expected) << mode << " at " << from;
            for (size_t i = 0; i < result.out.size(); ++i)
                ASSERT_EQ(static_cast<uint8_t>(result.out[i]), big.zero_mode_byte(from + i)) << mode << " " << from + i;
        }
    }
    expect_no_temporary_left();
}

// A client at work: the reader comes to a gap and waits there while the
// client fills it and one ahead of it and writes its part.met anew. The
// stream delivers every byte that came, none twice, then waits at the gap
// that stays until its quiet limit ends it, in every mode.
TEST_F(Clients, FollowWaitsAtAGapAndTakesUpWhatTheClientFills)
{
    const uint64_t size = 4 << 20;
    const Ranges before{{100000, 150000}, {2000000, 2100000}, {3900000, size}};
    const Ranges after{{3900000, size}};
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode_words[mode]);
        TempDir here;
        Bytes part = pattern(0, static_cast<int64_t>(size));
        for (const auto &[start, end] : before)
            std::fill(part.begin() + static_cast<ptrdiff_t>(start), part.begin() + static_cast<ptrdiff_t>(end), 0);
        here.write("001.part", part);
        const std::string met = here.write("001.part.met", partmet::amule_part_met({"f.avi", size, before, 0}));
        ChildProcess cat(program, {"cat", "--follow", "--idle", "2", "--gap-mode", mode_words[mode], met}, env());
        // The bytes up to the first gap, where the stream now waits.
        const std::string head = cat.read_bytes(100000);
        ASSERT_TRUE(head == text(pattern(0, 100000)));

        // The client writes into the part file in place, then its part.met.
        for (const auto &[start, end] : {std::pair<int64_t, int64_t>{100000, 150000}, {2000000, 2100000}}) {
            const Bytes bytes = pattern(start, end);
            std::fstream file(here.file("001.part"), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(start);
            file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        here.write("001.part.met", partmet::amule_part_met({"f.avi", size, after, 0}));

        const ProcessResult result = cat.finish(std::chrono::seconds(30));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.err, HasSubstr("nothing new for 2 s (--idle): stopped at offset "));
        EXPECT_EQ(head.size() + result.out.size(), 3900000u);
        EXPECT_TRUE(head + result.out == text(pattern(0, 3900000))) << "wrong bytes";
        expect_no_temporary_left();
    }
}

} // namespace
} // namespace karvel_test
