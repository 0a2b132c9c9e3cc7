// The speed of a file of `karvel mount` against the part file it shows: a
// download of 1 GiB in aMule's layout, 10% of it missing in 100 gaps (at
// rest, so no read waits: --wait 0), mounted in auto mode; the file read
// from its start in reads of 1 MiB, and read at random offsets in reads of
// 64 KiB (by one reader, and by four at once), each case measured in turn
// on the mounted file and on the part file with pread() into a buffer
// aligned to the page, both from the page cache. It prints one table of
// medians and their ratios. Not a test: its figures depend on the machine.
//
//   karvel_mount_bench KARVEL [--rounds N]
//
// KARVEL_BENCH_DIR keeps the download (1 GiB) for the next run.
#include "child_process.h"
#include "met_writer.h"
#include "os.h"
#include "testkit.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t file_size = int64_t{1} << 30;
constexpr int gaps = 100;
constexpr size_t sequential_block = 1 << 20;
constexpr size_t random_block = 64 << 10;
constexpr int random_reads = 4000; // per round and reader

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "karvel_mount_bench: %s\n", what.c_str());
    std::exit(1);
}

// The download, made once: the pattern, with the gaps zeroed as clients
// leave them, and its part.met; then read once, into the page cache.
void make_download(const std::string &dir)
{
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    const int64_t every = file_size / gaps;
    for (int g = 0; g < gaps; ++g)
        missing.emplace_back(g * every + every / 2, g * every + every / 2 + every / 10);
    const std::string part = dir + "/001.part";
    std::error_code error;
    if (fs::file_size(part, error) != static_cast<uintmax_t>(file_size)) {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        constexpr int64_t step = 8 << 20;
        for (int64_t at = 0; at < file_size; at += step) {
            partmet::Bytes bytes = karvel_test::pattern(at, std::min(file_size, at + step));
            for (const auto &[start, end] : missing) {
                const int64_t from = std::max(at, static_cast<int64_t>(start));
                const int64_t to = std::min(at + static_cast<int64_t>(bytes.size()), static_cast<int64_t>(end));
                if (from < to)
                    std::memset(bytes.data() + (from - at), 0, static_cast<size_t>(to - from));
            }
            out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (!out)
            fail("cannot write " + part);
    }
    const partmet::Bytes met = partmet::amule_part_met({"film.mkv", static_cast<uint64_t>(file_size), missing, 1});
    std::ofstream(dir + "/001.part.met", std::ios::binary)
        .write(reinterpret_cast<const char *>(met.data()), static_cast<std::streamsize>(met.size()));
    // At rest: long written, so that no read waits.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(part, long_ago);
    fs::last_write_time(dir + "/001.part.met", long_ago);
    karvel_os::PageBuffer buffer(sequential_block);
    const int fd = ::open(part.c_str(), O_RDONLY);
    while (::read(fd, buffer.data(), sequential_block) > 0) {
    }
    ::close(fd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The whole file in reads of 1 MiB: bytes per second.
double sequential(const std::string &path)
{
    karvel_os::PageBuffer buffer(sequential_block);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("cannot open " + path);
    int64_t bytes = 0;
    const auto start = Clock::now();
    for (ssize_t got; (got = ::pread(fd, buffer.data(), sequential_block, bytes)) > 0;)
        bytes += got;
    const double seconds = seconds_since(start);
    ::close(fd);
    if (bytes != file_size)
        fail("read " + std::to_string(bytes) + " bytes of " + path);
    return static_cast<double>(bytes) / seconds;
}

// Reads of 64 KiB at random offsets by readers at once, each on its own
// descriptor: reads per second, all readers together.
double random_reads_per_second(const std::string &path, int readers, unsigned seed)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(static_cast<size_t>(readers), 0);
    const auto start = Clock::now();
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            karvel_os::PageBuffer buffer(random_block);
            std::mt19937_64 random(seed + static_cast<unsigned>(r));
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (int i = 0; i < random_reads; ++i) {
                const auto offset = static_cast<off_t>(random() % (file_size - random_block));
                if (::pread(fd, buffer.data(), random_block, offset) != static_cast<ssize_t>(random_block))
                    ++failures[static_cast<size_t>(r)];
            }
            ::close(fd);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const double seconds = seconds_since(start);
    for (int failed : failures) {
        if (failed != 0)
            fail("short reads of " + path);
    }
    return static_cast<double>(readers) * random_reads / seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: karvel_mount_bench KARVEL [--rounds N]");
    const std::string karvel = argv[1];
    int rounds = 5;
    if (argc == 4 && std::string(argv[2]) == "--rounds")
        rounds = std::max(1, std::atoi(argv[3]));

    std::unique_ptr<karvel_test::TempDir> temporary;
    std::string work;
    if (const char *kept = std::getenv("KARVEL_BENCH_DIR"); kept != nullptr && *kept != '\0') {
        work = std::string(kept) + "/mount";
    } else {
        temporary = std::make_unique<karvel_test::TempDir>();
        work = temporary->path();
    }
    const std::string downloads = work + "/Temp";
    const std::string mountpoint = work + "/mnt";
    fs::create_directories(downloads);
    fs::create_directories(mountpoint);
    make_download(downloads);

    karvel_test::ChildProcess mount(karvel, {"mount", "--wait", "0", downloads, mountpoint});
    std::string line;
    if (!mount.read_line(&line, std::chrono::seconds(30)) || line.rfind("mounted at ", 0) != 0)
        fail("karvel mount did not mount: " + mount.finish().err);
    const std::string raw = downloads + "/001.part";
    const std::string mounted = mountpoint + "/film.mkv";

    struct Case {
        const char *name;
        const char *unit;
        double scale;
        std::function<double(const std::string &, int)> measure;
        std::vector<double> through_mount, direct;
    };
    std::vector<Case> cases;
    cases.push_back({"sequential reads of 1 MiB", "GB/s", 1e-9,
                     [](const std::string &path, int) { return sequential(path); }, {}, {}});
    cases.push_back({"random reads of 64 KiB", "reads/s", 1,
                     [](const std::string &path, int round) { return random_reads_per_second(path, 1, round); }, {},
                     {}});
    cases.push_back({"random reads of 64 KiB, 4 readers at once", "reads/s", 1,
                     [](const std::string &path, int round) { return random_reads_per_second(path, 4, round); },
                     {}, {}});
    // In turn, so that both sides meet the same moments of a shared machine.
    for (int round = 0; round < rounds; ++round) {
        for (Case &c : cases) {
            c.direct.push_back(c.measure(raw, round));
            c.through_mount.push_back(c.measure(mounted, round));
        }
    }
    mount.signal(SIGTERM);
    const karvel_test::ProcessResult ended = mount.finish();
    if (ended.status != 0)
        fail("karvel mount ended with " + std::to_string(ended.status) + ": " + ended.err);

    std::printf("| %d rounds, medians | through the mount | the part file | ratio |\n", rounds);
    std::printf("|---|---|---|---|\n");
    for (const Case &c : cases) {
        const double mount_rate = median(c.through_mount), raw_rate = median(c.direct);
        std::printf("| %s | %.*f %s | %.*f %s | %.3f |\n", c.name, c.scale < 1 ? 2 : 0, mount_rate * c.scale, c.unit,
                    c.scale < 1 ? 2 : 0, raw_rate * c.scale, c.unit, mount_rate / raw_rate);
    }
    return 0;
}
