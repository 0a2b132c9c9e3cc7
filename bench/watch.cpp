// How the one watcher of a download holds up as readers wait at its gaps:
// 1 and 50 readers of one 64 MiB download in aMule's layout, each an HTTP
// client of a server in this process on 127.0.0.1 (zero mode), reading on
// from a gap; the client (the tests' simulation) receives the gap's chunk
// and writes its part.met anew, as aMule 2.3.3 does (removed, made again,
// written a little at a time, closed), and the readers read on to the next
// gap. Prints, for each count of readers and for the
// watcher told of changes by the system and looking for them itself: the
// time from the rewrite to the first new byte at each reader (median, 90th
// percentile and the longest over the rounds), the watcher's file calls
// per second while nothing changes, its reads of the part.met per rewrite,
// and the process's processor time while the readers wait. Not a test.
// --in-place rewrites the part.met in place (two writes, its .bak after)
// instead: under wine, whose removed file that a reader still holds takes
// the one made anew under its name with it when the reader closes it.
//
//   karvel_bench_watch [--rounds N] [--quiet-seconds S] [--in-place]
#include "catalog.h"
#include "client_simulation.h"
#include "server.h"
#include "testkit.h"
#include "watch.h"

#include "os.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using karvel_test::ClientSimulation;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr size_t chunk = 256 * 1024;
constexpr size_t chunks = 256; // 64 MiB

// The system's looks at files, counted.
class CountedLooks final : public dl::FileLooks {
  public:
    karvel_os::FileStamp stamp(const std::string &path) override
    {
        ++stamps;
        return dl::system_file_looks()->stamp(path);
    }
    std::vector<std::pair<uint64_t, uint64_t>> holes(const std::string &path, uint64_t from, uint64_t to) override
    {
        ++stamps;
        return dl::system_file_looks()->holes(path, from, to);
    }
    std::vector<std::pair<uint64_t, uint64_t>> zeros(const std::string &path, uint64_t from, uint64_t to,
                                                    uint64_t block) override
    {
        ++stamps;
        return dl::system_file_looks()->zeros(path, from, to, block);
    }
    dl::Result<dl::PartMetRead> read(const std::string &met_path) override
    {
        ++reads;
        return dl::system_file_looks()->read(met_path);
    }
    uint64_t calls() const { return stamps + reads; }
    std::atomic<uint64_t> stamps{0}, reads{0};
};

// One player: a request of the stream from the first gap on, read for good.
// When it has each round's first new byte is noted.
class Reader {
  public:
    Reader(unsigned short port, int64_t from, std::vector<int64_t> marks)
        : marks_(std::move(marks)), times_(marks_.size()), socket_(io_)
    {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const std::string request = "GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nRange: bytes=" + std::to_string(from) + "-\r\n\r\n";
        asio::write(socket_, asio::buffer(request));
        thread_ = std::thread([this, from] { run(from); });
    }
    ~Reader()
    {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        thread_.join();
    }
    // When the byte of mark i came; none while it has not.
    std::optional<Clock::time_point> at(size_t i) const
    {
        const int64_t when = times_[i].load();
        return when == 0 ? std::nullopt : std::optional(Clock::time_point(Clock::duration(when)));
    }

  private:
    void run(int64_t from)
    {
        std::vector<char> buffer(1 << 20);
        std::string header;
        int64_t offset = from;
        size_t next = 0;
        for (;;) {
            boost::system::error_code error;
            const size_t got = socket_.read_some(asio::buffer(buffer), error);
            if (error)
                return;
            const Clock::time_point now = Clock::now();
            size_t body = 0;
            if (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
                // The header first, then the body's bytes in the same read.
                size_t i = 0;
                while (i < got && (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0))
                    header += buffer[i++];
                body = got - i;
            } else {
                body = got;
            }
            offset += static_cast<int64_t>(body);
            while (next < marks_.size() && offset > marks_[next])
                times_[next++].store(now.time_since_epoch().count());
        }
    }

    const std::vector<int64_t> marks_;
    std::vector<std::atomic<int64_t>> times_;
    asio::io_context io_;
    tcp::socket socket_;
    std::thread thread_;
};

struct Figures {
    std::vector<double> latencies; // ms, one per reader and round
    double calls_per_second = 0;
    double reads_per_rewrite = 0;
    int most_reads = 0;
    double cpu_share = 0; // of one processor, while the readers waited
    bool told = false;
};

bool until(const std::function<bool()> &condition, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "karvel_bench_watch: %s\n", why.c_str());
    std::exit(1);
}

Figures measure(dl::Module &module, int readers, bool notifications, int rounds, int quiet_seconds,
                ClientSimulation::MetWrite met_write)
{
    karvel_test::TempDir dir;
    ClientSimulation::Options writes;
    writes.met_write = met_write;
    ClientSimulation client(dir.path(), "001", karvel_test::pattern(0, chunk * chunks), ClientSimulation::Layout::amule,
                            chunk, 1, "film.mkv", writes);
    // Every other chunk of the first rounds missing: a reader reads one
    // chunk that came, one that was there, and waits at the next.
    std::vector<uint64_t> received;
    for (size_t c = 0; c < chunks; ++c) {
        if (c % 2 == 0 || c > static_cast<size_t>(2 * rounds + 1))
            received.push_back(c * chunk);
    }
    client.start(received);

    auto looks = std::make_shared<CountedLooks>();
    dl::WatchOptions watch;
    watch.looks = looks;
    watch.notifications = notifications;
    auto watchers = dl::Watchers::make(watch);
    dl::Catalog catalog({dir.path()});
    karvel_server::ServerOptions options;
    options.port = 0;
    options.mode = dl::GapMode::zero;
    options.max_clients = static_cast<size_t>(readers) + 8;
    options.wait = std::chrono::seconds(600); // the readers wait through the quiet time
    options.watchers = watchers;
    karvel_server::Server server(module, catalog, options);
    std::string error;
    if (!server.listen(&error))
        fail(error);
    std::thread serving([&server] { server.run(); });

    std::vector<int64_t> marks;
    for (int r = 0; r < rounds; ++r)
        marks.push_back(static_cast<int64_t>((2 * r + 1) * chunk));
    std::vector<std::unique_ptr<Reader>> players;
    for (int i = 0; i < readers; ++i)
        players.push_back(std::make_unique<Reader>(server.port(), marks.front(), marks));

    auto all_waiting_at = [&](int64_t place) {
        const std::vector<dl::Playhead> heads = watchers->playheads();
        return heads.size() == static_cast<size_t>(readers) &&
               std::all_of(heads.begin(), heads.end(),
                           [place](const dl::Playhead &head) { return head.waiting && head.position == place; });
    };

    Figures figures;
    figures.told = watchers->notified();
    uint64_t reads = 0;
    for (int r = 0; r < rounds; ++r) {
        if (!until([&] { return all_waiting_at(marks[static_cast<size_t>(r)]); }))
            fail("the readers did not come to wait at round " + std::to_string(r));
        const uint64_t reads_before = looks->reads;
        const Clock::time_point written = Clock::now();
        client.receive(static_cast<size_t>(2 * r + 1));
        if (!until([&] {
                return std::all_of(players.begin(), players.end(),
                                   [r](const auto &p) { return p->at(static_cast<size_t>(r)).has_value(); });
            }))
            fail("a reader did not get round " + std::to_string(r) + "'s bytes");
        for (const auto &player : players)
            figures.latencies.push_back(
                std::chrono::duration<double, std::milli>(*player->at(static_cast<size_t>(r)) - written).count());
        const auto these = static_cast<int>(looks->reads - reads_before);
        reads += static_cast<uint64_t>(these);
        figures.most_reads = std::max(figures.most_reads, these);
    }
    figures.reads_per_rewrite = static_cast<double>(reads) / rounds;

    // Quiet: every reader waits at a gap that does not come.
    const auto last = static_cast<int64_t>((2 * rounds + 1) * chunk);
    if (!until([&] { return all_waiting_at(last); }))
        fail("the readers did not come to wait at the last gap");
    const uint64_t calls_before = looks->calls();
    const double cpu_before = karvel_os::processor_seconds();
    const Clock::time_point quiet_since = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(quiet_seconds)); // the time measured over
    const double quiet = std::chrono::duration<double>(Clock::now() - quiet_since).count();
    figures.cpu_share = (karvel_os::processor_seconds() - cpu_before) / quiet;
    figures.calls_per_second = static_cast<double>(looks->calls() - calls_before) / quiet;

    server.stop();
    serving.join();
    players.clear();
    return figures;
}

double at(std::vector<double> sorted, double share)
{
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * static_cast<double>(sorted.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 50, quiet_seconds = 30;
    auto met_write = ClientSimulation::MetWrite::anew; // as aMule 2.3.3 writes its part.met
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--in-place") == 0)
            met_write = ClientSimulation::MetWrite::in_two_writes;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--quiet-seconds") == 0 && i + 1 < argc)
            quiet_seconds = std::max(1, std::atoi(argv[++i]));
        else
            fail(std::string("unknown argument: ") + argv[i]);
    }
    if (2 * rounds + 2 > static_cast<int>(chunks))
        fail("at most " + std::to_string(chunks / 2 - 1) + " rounds");
    dl::Module module;
    std::string error;
    if (!module.plugin.load(KARVEL_PLUGIN, &error) || module.host.register_module(module.plugin.entry()) != 0)
        fail("cannot load the plugin: " + error);
    std::printf("Readers of one download waiting at its gaps over HTTP: from a part.met %s\n"
                "to the first new byte at each reader (ms, %d rounds), the watcher's file calls while\n"
                "nothing changes, its reads of the part.met per rewrite, the processor while %d s pass.\n\n",
                met_write == ClientSimulation::MetWrite::anew ? "made anew (aMule 2.3.3)" : "rewritten in place",
                rounds, quiet_seconds);
    std::printf("%-28s %7s %8s %8s %8s %11s %12s %9s\n", "watcher", "readers", "p50", "p90", "max", "calls/s",
                "reads/write", "CPU");
    for (const bool notifications : {true, false}) {
        for (const int readers : {1, 50}) {
            const Figures f = measure(module, readers, notifications, rounds, quiet_seconds, met_write);
            const std::string how = !notifications ? "looks every 200 ms"
                                    : f.told       ? "told by the system"
                                                   : "told (none here): looks";
            std::printf("%-28s %7d %8.1f %8.1f %8.1f %11.1f %8.2f (%d) %8.2f%%\n", how.c_str(), readers,
                        at(f.latencies, 0.5), at(f.latencies, 0.9), at(f.latencies, 1.0), f.calls_per_second,
                        f.reads_per_rewrite, f.most_reads, 100 * f.cpu_share);
            std::fflush(stdout);
        }
    }
    return 0;
}
