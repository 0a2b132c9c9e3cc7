// How soon a live stream delivers the bytes a client has just received:
// the time from the part.met written anew (with the range a reader waits
// at) to the first byte of that range delivered, for each client layout,
// with the default look every 200 ms. Prints one table; not a test.
//
//   karvel_bench_live [ROUNDS]
#include "client_simulation.h"
#include "live.h"
#include "testkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using karvel_test::ClientSimulation;

bool until_waiting()
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const std::vector<dl::Playhead> heads = dl::playheads();
        if (!heads.empty() && heads.front().waiting)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Milliseconds from the rewrite to the first byte of the range, per round.
std::vector<double> measure(dl::Module &module, ClientSimulation::Layout layout, dl::GapMode mode, int rounds)
{
    constexpr size_t chunk = 64 * 1024;
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        karvel_test::TempDir dir;
        ClientSimulation client(dir.path(), "001", karvel_test::pattern(0, chunk * 4), layout, chunk,
                                static_cast<unsigned>(round));
        client.start({0, 2 * chunk, 3 * chunk});
        dl::LiveOptions live; // the defaults: wait 30 s, a look every 200 ms
        dl::Result<std::unique_ptr<dl::LiveStream>> opened =
            dl::LiveStream::open(module, client.met_path(), dl::OpenOptions::in_mode(mode), live);
        if (!opened) {
            std::fprintf(stderr, "cannot open: %s\n", opened.reason().c_str());
            std::exit(1);
        }
        std::unique_ptr<dl::LiveStream> stream = std::move(*opened);
        std::vector<uint8_t> buffer(chunk);
        if (stream->read(buffer.data(), static_cast<int32_t>(chunk)) != static_cast<int32_t>(chunk))
            std::exit(1);
        Clock::time_point written;
        std::thread writer([&] {
            until_waiting();
            // A random moment within the reader's look interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 200));
            written = Clock::now();
            client.receive(1);
        });
        const int32_t got = stream->read(buffer.data(), static_cast<int32_t>(chunk));
        const auto delivered = Clock::now();
        writer.join();
        if (got <= 0 || buffer[0] != karvel_test::pattern_byte(static_cast<int64_t>(chunk))) {
            std::fprintf(stderr, "the range did not come as it was written\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(delivered - written).count());
    }
    std::sort(times.begin(), times.end());
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    dl::Module module;
    std::string error;
    if (!module.plugin.load(KARVEL_PLUGIN, &error) || module.host.register_module(module.plugin.entry()) != 0) {
        std::fprintf(stderr, "cannot load the plugin: %s\n", error.c_str());
        return 1;
    }
    std::printf("From a part.met rewrite to the first byte of the range it brings (ms, %d rounds each;\n"
                "goal: under the 200 ms look interval plus 50 ms)\n\n",
                rounds);
    std::printf("%-8s %-6s %8s %8s %8s %8s\n", "client", "mode", "median", "p90", "max", "min");
    for (const auto layout : {ClientSimulation::Layout::amule, ClientSimulation::Layout::emule}) {
        for (const dl::GapMode mode : {dl::GapMode::zero, dl::GapMode::remove}) {
            const std::vector<double> t = measure(module, layout, mode, rounds);
            std::printf("%-8s %-6s %8.1f %8.1f %8.1f %8.1f\n", layout == ClientSimulation::Layout::amule ? "aMule" : "eMule",
                        dl::name_of(mode), t[t.size() / 2], t[t.size() * 9 / 10], t.back(), t.front());
        }
    }
    return 0;
}
