// The server's handler without a socket, with Google Benchmark: the answer
// to a random 64 KiB range of a download at rest whose stream was kept from
// the request before (the case of a player's requests, one after another),
// as a snapshot (serve --wait 0) and as a live stream (the default wait). A
// download of 1 GiB in aMule's layout with 99 gaps, its part.met last
// written an hour ago, as bench/nginx serves it. "answer" counts the call
// of Handler::answer alone; "round" also hands the stream back for the next
// request, as the connection does after a response went out whole. The
// counters user_ns and system_ns are the thread's processor time per
// iteration in each mode (the two looks at the download's files are the
// system's part).
//
//   karvel_bench_handler [--benchmark_filter=...]
#include "handler.h"
#include "met_writer.h"
#include "testkit.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using karvel_server::Request;
using karvel_server::Response;

constexpr uint64_t download_size = uint64_t{1} << 30;
constexpr uint64_t range_length = 64 * 1024;

// The module, loaded once.
dl::Module &module()
{
    static dl::Module *loaded = [] {
        auto *made = new dl::Module;
        std::string error;
        if (!made->plugin.load(KARVEL_PLUGIN, &error) || made->host.register_module(made->plugin.entry()) != 0) {
            std::fprintf(stderr, "cannot load the plugin: %s\n", error.c_str());
            std::exit(1);
        }
        return made;
    }();
    return *loaded;
}

// The download, made once: its part file sparse (the answer reads none of it).
const karvel_test::TempDir &download()
{
    static const karvel_test::TempDir *dir = [] {
        auto *made = new karvel_test::TempDir;
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        const uint64_t every = download_size / 99;
        for (uint64_t g = 0; g < 99; ++g)
            gaps.emplace_back(g * every + every / 2, g * every + every / 2 + every / 10);
        made->write("001.part.met", partmet::amule_part_met({"film.mkv", download_size, gaps, 0}));
        std::ofstream(made->file("001.part"), std::ios::binary).close();
        fs::resize_file(made->file("001.part"), download_size);
        for (const char *name : {"001.part.met", "001.part"})
            fs::last_write_time(made->file(name), fs::file_time_type::clock::now() - std::chrono::hours(1));
        return made;
    }();
    return *dir;
}

// Requests as a player sends them, random ranges made before the clock runs.
std::vector<Request> requests()
{
    std::mt19937_64 random(7);
    std::uniform_int_distribution<uint64_t> first(0, download_size - range_length - 1);
    std::vector<Request> made;
    for (int i = 0; i < 1024; ++i) {
        Request asked{http::verb::get, "/stream/001", 11};
        asked.set(http::field::host, "127.0.0.1:8080");
        asked.set(http::field::user_agent, "wrk");
        const uint64_t at = first(random);
        asked.set(http::field::range, "bytes=" + std::to_string(at) + "-" + std::to_string(at + range_length - 1));
        made.push_back(std::move(asked));
    }
    return made;
}

// The processor time of this thread so far, in user and system mode (ns).
std::pair<double, double> thread_times()
{
#ifdef RUSAGE_THREAD
    rusage used{};
    getrusage(RUSAGE_THREAD, &used);
    const auto ns = [](const timeval &t) { return (static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec)) * 1e3; };
    return {ns(used.ru_utime), ns(used.ru_stime)};
#else
    return {0, 0};
#endif
}

void answer_kept(benchmark::State &state, bool live, bool whole_round)
{
    // As serve has it.
    dl::Catalog catalog({download().path()}, {.allow_outside = false, .finished = true, .watch = dl::Watchers::standard()});
    karvel_server::ServerOptions options;
    options.mode = dl::GapMode::zero;
    dl::StopSource stopping;
    karvel_server::BodyOpener bodies;
    if (live) {
        dl::LiveOptions waits;
        waits.wait = options.wait;
        bodies = karvel_server::live_bodies(module(), waits, stopping.get_token());
    } else {
        options.wait = std::chrono::milliseconds(0);
        bodies = karvel_server::module_bodies(module());
    }
    int opens = 0; // every one past the first: a stream that was not kept
    const karvel_server::Handler handler(
        catalog, options,
        [&](const dl::CatalogEntry &listed, dl::GapMode mode, std::string *reason) {
            ++opens;
            return bodies(listed, mode, reason);
        },
        8080);
    const std::vector<Request> asked = requests();
    size_t next = 0;
    // The first opens the stream, which is kept from then on.
    {
        Response first = handler.answer(asked[0]);
        if (first.message.result() != http::status::partial_content || !first.body) {
            state.SkipWithError("the download was not served");
            return;
        }
        handler.done_with(first);
    }
    const std::pair<double, double> before = thread_times();
    for (auto _ : state) {
        const Request &request = asked[next++ % asked.size()];
        const auto start = std::chrono::steady_clock::now();
        Response response = handler.answer(request);
        if (!whole_round) {
            const auto end = std::chrono::steady_clock::now();
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
        benchmark::DoNotOptimize(response);
        if (response.message.result() != http::status::partial_content) {
            state.SkipWithError("a range was not served");
            return;
        }
        handler.done_with(response);
        if (whole_round) {
            const auto end = std::chrono::steady_clock::now();
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
    }
    const std::pair<double, double> after = thread_times();
    // Per iteration, the clock reads of the loop included.
    const double rounds = static_cast<double>(state.iterations());
    state.counters["user_ns"] = (after.first - before.first) / rounds;
    state.counters["system_ns"] = (after.second - before.second) / rounds;
    state.counters["opens"] = opens;
    stopping.request_stop();
}

BENCHMARK_CAPTURE(answer_kept, snapshot_answer, false, false)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(answer_kept, snapshot_round, false, true)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(answer_kept, live_answer, true, false)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(answer_kept, live_round, true, true)->UseManualTime()->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
