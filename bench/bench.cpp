// The speed of the plugin against the file it reads, with Google Benchmark:
// a page-cached part file of 1 GiB read through the loaded plugin (our host,
// Read in a loop) in each gap mode, block size and gap count, as one file
// and split by "file-cat"; random seeks each followed by a 64 KiB read; and
// Open + Close of downloads with up to 100,000 gaps. Each read and scrub
// case also reads the raw file with read() (or lseek and read) into a buffer
// aligned to the page, of the same block size, in turn with the plugin, so
// that both see the same moment of a shared machine; its rate is the counter
// raw_rate, and bench/run turns the two into ratios.
#include "host.h"
#include "met_writer.h"
#include "stream.h"
#include "testkit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

constexpr int64_t file_size = int64_t{1} << 30; // bytes
constexpr int64_t split_first = file_size / 3;   // bytes of the first piece of the split
constexpr int64_t split_second = file_size / 3;
const char *const mode_names[] = {"remove", "skip", "zero"};

struct Buffer {
    explicit Buffer(size_t size)
    {
        void *memory = nullptr;
        if (posix_memalign(&memory, 4096, size) != 0)
            std::abort();
        data = static_cast<uint8_t *>(memory);
    }
    ~Buffer() { std::free(data); }
    uint8_t *data;
};

// The files, made once, in a directory of their own.
class Files {
  public:
    static Files &get()
    {
        static Files files;
        return files;
    }

    std::string part() const { return file("big.part"); }
    // The part.met of the download with gaps gaps, as one file or split.
    std::string met(int gaps, bool split)
    {
        const std::string name = (split ? "split-" : "one-") + std::to_string(gaps) + ".part.met";
        const std::string path = file(name);
        if (!std::filesystem::exists(path)) {
            partmet::MetWriter writer;
            writer.part_name(split ? "first" : "big.part");
            // Evenly spread, 10% of the file missing.
            const int64_t every = file_size / std::max(gaps, 1);
            const int64_t length = every / 10;
            for (int g = 0; g < gaps; ++g)
                writer.gap(g, static_cast<uint32_t>(g * every + every / 2),
                           static_cast<uint32_t>(g * every + every / 2 + length));
            write_file(name, writer.bytes());
        }
        return path;
    }
    std::string listed() const { return file("second") + "," + file("third"); }

    // A download of gaps gaps whose gap tags come in shuffled order.
    std::string shuffled(int gaps)
    {
        const std::string name = "shuffled-" + std::to_string(gaps) + ".part.met";
        const std::string path = file(name);
        if (!std::filesystem::exists(path)) {
            std::vector<std::pair<int, bool>> tags;
            for (int g = 0; g < gaps; ++g) {
                tags.emplace_back(g, true);
                tags.emplace_back(g, false);
            }
            std::shuffle(tags.begin(), tags.end(), std::mt19937(gaps));
            partmet::MetWriter writer;
            writer.part_name("big.part");
            const int64_t every = file_size / gaps;
            for (const auto &[g, start] : tags) {
                const auto at = static_cast<uint32_t>(g * every + every / 2);
                if (start)
                    writer.gap_start(g, at);
                else
                    writer.gap_end(g, at + static_cast<uint32_t>(every / 10));
            }
            write_file(name, writer.bytes());
        }
        return path;
    }

  private:
    // KARVEL_BENCH_DIR keeps the files for the next run; else they are made
    // anew in a temporary directory.
    Files()
    {
        if (const char *kept = std::getenv("KARVEL_BENCH_DIR")) {
            std::filesystem::create_directories(kept);
            path_ = kept;
        } else {
            temporary_ = std::make_unique<karvel_test::TempDir>();
            path_ = temporary_->path();
        }
        write("big.part", 0, file_size);
        write("first", 0, split_first);
        write("second", split_first, split_first + split_second);
        write("third", split_first + split_second, file_size);
    }

    std::string file(const std::string &name) const { return path_ + "/" + name; }

    void write_file(const std::string &name, const partmet::Bytes &bytes) const
    {
        std::ofstream out(file(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Pattern bytes, then read once, so that the page cache holds them.
    void write(const std::string &name, int64_t from, int64_t to) const
    {
        std::error_code error;
        if (std::filesystem::file_size(file(name), error) != static_cast<uintmax_t>(to - from)) {
            std::ofstream out(file(name), std::ios::binary);
            constexpr int64_t step = 8 << 20;
            for (int64_t at = from; at < to; at += step) {
                const partmet::Bytes bytes = karvel_test::pattern(at, std::min(to, at + step));
                out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
        }
        std::ifstream in(file(name), std::ios::binary);
        std::vector<char> sink(8 << 20);
        while (in.read(sink.data(), static_cast<std::streamsize>(sink.size())) || in.gcount() > 0) {
        }
    }

    std::unique_ptr<karvel_test::TempDir> temporary_;
    std::string path_;
};

// Our host with the plugin loaded, as the program has it.
struct Loaded {
    static Loaded &get()
    {
        static Loaded loaded;
        return loaded;
    }
    Loaded()
    {
        // KARVEL_BENCH_PLUGIN measures another build of the plugin (an older
        // commit's, say) against the same files.
        const char *other = std::getenv("KARVEL_BENCH_PLUGIN");
        const char *path = other != nullptr && *other != '\0' ? other : KARVEL_PLUGIN;
        std::string error;
        if (!plugin.load(path, &error) || host.register_module(plugin.entry()) != 0) {
            std::fprintf(stderr, "bench: cannot load %s: %s\n", path, error.c_str());
            std::abort();
        }
        host.set_log_sink([](const zeb::LogEntry &) {});
    }
    zeb::Plugin plugin;
    zeb::Host host;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The raw file's side of a case: what it read (bytes or seeks) and how long
// it took, given to bench/run as raw_rate.
struct RawSide {
    double amount = 0;
    double seconds = 0;
    void report(benchmark::State &state) const
    {
        if (seconds > 0)
            state.counters["raw_rate"] = amount / seconds;
    }
};

// The whole part file read with read(); the bytes read.
int64_t raw_pass(const std::string &path, Buffer &buffer, int64_t block)
{
    int64_t bytes = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (ssize_t got; (got = ::read(fd, buffer.data, static_cast<size_t>(block))) > 0;)
        bytes += got;
    ::close(fd);
    return bytes;
}

void plugin_read(benchmark::State &state, int64_t block, int gaps, int mode, bool split)
{
    const std::string met = Files::get().met(gaps, split);
    zeb::OptionValues values{{"gap-mode", std::to_string(mode)}};
    if (split)
        values["file-cat"] = Files::get().listed();
    Buffer buffer(static_cast<size_t>(block));
    int64_t bytes = 0;
    RawSide raw;
    for (auto _ : state) {
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        raw.amount += static_cast<double>(raw_pass(Files::get().part(), buffer, block));
        raw.seconds += seconds_since(start);
        state.ResumeTiming();
        zeb::Stream stream(Loaded::get().host, "file", met, values);
        if (stream.open() != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (int32_t got; (got = stream.read(buffer.data, static_cast<int32_t>(block))) > 0;)
            bytes += got;
    }
    state.SetBytesProcessed(bytes);
    raw.report(state);
}

// A player scrubbing: a seek to a random place, then a read of 64 KiB; an
// iteration is a batch of them on the plugin's stream and as many on the raw
// file (timed by hand: pausing the clock for each would cost more than they).
constexpr int64_t scrub_read = 64 * 1024;
constexpr int scrub_batch = 256;

void plugin_scrub(benchmark::State &state, int gaps, int mode)
{
    zeb::Stream stream(Loaded::get().host, "file", Files::get().met(gaps, false), {{"gap-mode", std::to_string(mode)}});
    if (stream.open() != 0) {
        state.SkipWithError("open failed");
        return;
    }
    const int fd = ::open(Files::get().part().c_str(), O_RDONLY);
    Buffer buffer(scrub_read);
    std::mt19937_64 random(1);
    std::mt19937_64 raw_random(1);
    RawSide raw;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < scrub_batch; ++i) {
            ::lseek(fd, static_cast<off_t>(raw_random() % (file_size - scrub_read)), SEEK_SET);
            benchmark::DoNotOptimize(::read(fd, buffer.data, scrub_read));
        }
        raw.seconds += seconds_since(start);
        raw.amount += scrub_batch;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < scrub_batch; ++i) {
            benchmark::DoNotOptimize(
                stream.seek(static_cast<int64_t>(random() % static_cast<uint64_t>(stream.size() - scrub_read))));
            benchmark::DoNotOptimize(stream.read(buffer.data, scrub_read));
        }
        state.SetIterationTime(seconds_since(start));
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * scrub_batch);
    raw.report(state);
}

void open_close(benchmark::State &state, int gaps)
{
    const std::string met = Files::get().shuffled(gaps);
    for (auto _ : state) {
        zeb::Stream stream(Loaded::get().host, "file", met);
        if (stream.open() != 0) {
            state.SkipWithError("open failed");
            return;
        }
        stream.close();
    }
}

void register_all()
{
    for (int64_t block : {int64_t{4} << 10, int64_t{64} << 10, int64_t{1} << 20}) {
        const std::string size = std::to_string(block >> 10) + "KiB";
        for (bool split : {false, true}) {
            for (int gaps : {0, 100, 10000}) {
                for (int mode = 0; mode < 3; ++mode) {
                    const std::string name = "read/plugin/" + size + "/" + std::to_string(gaps) + "gaps/" +
                                             mode_names[mode] + (split ? "/file-cat" : "/one-file");
                    benchmark::RegisterBenchmark(name.c_str(), plugin_read, block, gaps, mode, split)
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
    for (int gaps : {0, 100, 10000}) {
        for (int mode = 0; mode < 3; ++mode) {
            const std::string name = "scrub/plugin/" + std::to_string(gaps) + "gaps/" + mode_names[mode];
            benchmark::RegisterBenchmark(name.c_str(), plugin_scrub, gaps, mode)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (int gaps : {10, 1000, 10000, 50000, 100000}) {
        benchmark::RegisterBenchmark(("open/" + std::to_string(gaps) + "gaps").c_str(), open_close, gaps)
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
