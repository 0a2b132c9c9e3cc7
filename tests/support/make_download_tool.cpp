// Makes a download in progress for the tests that drive the program from a
// script: a part file and its part.met, in the module's layout or a client's.
//
//   karvel_make_download LAYOUT DIR BASE [--size N | --from FILE] [--name NAME]
//                        [--part-name NAME] [--received N] [START-END ...]
//
// LAYOUT is module, amule or emule; BASE the file names' stem (001 makes
// 001.part and 001.part.met). --part-name is the part file's name that a
// module or eMule part.met gives (BASE.part by default); the part file is
// written where that name leads. The bytes are the test pattern (--size) or a
// file's (--from); each gap START-END (end excluded) is zeroed in the part
// file, as clients leave it, and the part file holds the first --received
// bytes only (all of them by default).
//
//   karvel_make_download large DIR
//
// makes the tests' sparse download past 4 GiB (aMule's layout) as
// DIR/001.part and prints the offsets around which it holds bytes.
//
//   karvel_make_download simulate amule|emule DIR BASE --from FILE [--name NAME]
//                        [--chunk N] [--first N] [--last N] [--seconds S]
//                        [--finish keep|move|incoming|incoming-unseen|copy]
//                        [--order shuffled|amule] [--part-size N]
//                        [--part-file sparse|preallocated]
//                        [--replace rename-over|remove-then-rename] [--seed N]
//                        [--present START-END ...] [--fetch START-END]
//                        [--with-the-end N]
//
// is a client at work: the first and last N chunks received at the start
// (N of --first, --last), then the others in a random order (or aMule's,
// in parts of --part-size bytes), one every S / chunks seconds, the part.met
// written anew after each as the client writes it (aMule in place with its
// .bak, eMule by a new file renamed over the old one, or eMule's own
// removal, rename and .bak); at the end the file kept with a part.met that
// lists no gap, or moved to DIR/done and its part.met removed, or moved to
// DIR/../Incoming as the clients do (with the part.met without gaps before,
// or not seen, or copied as across file systems). It prints "started" once
// the first state is on disk and "finished" at the end. --present adds the
// chunks of a byte range to those received at the start; with --fetch only
// the chunks of that range come (over S seconds), then nothing more: it
// prints "fetched" and leaves the files as a client busy elsewhere does.
// With --with-the-end the last N chunks come with the end, in one instant
// with the part.met without gaps and the move (no pause for hashing).
#include "client_simulation.h"
#include "met_writer.h"
#include "reader.h"
#include "testkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: karvel_make_download module|amule|emule DIR BASE [--size N | --from FILE] "
                         "[--name NAME] [--part-name NAME] [--received N] [START-END ...]\n"
                         "       karvel_make_download simulate amule|emule DIR BASE --from FILE [--name NAME] "
                         "[--chunk N] [--first N] [--last N] [--seconds S] [--finish keep|move|incoming|"
                         "incoming-unseen|copy] [--order shuffled|amule] [--part-size N] [--part-file "
                         "sparse|preallocated] [--replace rename-over|remove-then-rename] [--seed N] "
                         "[--present START-END ...] [--fetch START-END] [--with-the-end N]\n");
    return 2;
}

// The value of a word of a table; false when it has none.
template <typename Value, size_t count>
bool named(const char *word, const std::pair<const char *, Value> (&words)[count], Value &value)
{
    for (const auto &[name, meaning] : words) {
        if (std::strcmp(word, name) == 0) {
            value = meaning;
            return true;
        }
    }
    return false;
}

using karvel_test::ClientSimulation;

const std::pair<const char *, ClientSimulation::Finish> finishes[] = {
    {"keep", ClientSimulation::Finish::keep},
    {"move", ClientSimulation::Finish::move_away},
    {"incoming", ClientSimulation::Finish::move_to_incoming},
    {"incoming-unseen", ClientSimulation::Finish::move_to_incoming_without_last_met},
    {"copy", ClientSimulation::Finish::copy_to_incoming},
};
const std::pair<const char *, ClientSimulation::Order> orders[] = {
    {"shuffled", ClientSimulation::Order::shuffled},
    {"amule", ClientSimulation::Order::amule},
};
const std::pair<const char *, ClientSimulation::PartFile> part_files[] = {
    {"sparse", ClientSimulation::PartFile::sparse},
    {"preallocated", ClientSimulation::PartFile::preallocated},
};
const std::pair<const char *, ClientSimulation::Replace> replaces[] = {
    {"rename-over", ClientSimulation::Replace::rename_over},
    {"remove-then-rename", ClientSimulation::Replace::remove_then_rename},
};

} // namespace

int simulate(int argc, char **argv)
{
    if (argc < 5)
        return usage();
    const std::string layout = argv[2];
    const std::string dir = argv[3];
    const std::string base = argv[4];
    partmet::Bytes bytes;
    std::string name = base + ".bin";
    size_t chunk = 180 * 1024;
    size_t first = 1, last = 1;
    double seconds = 10;
    ClientSimulation::Finish finish = ClientSimulation::Finish::keep;
    ClientSimulation::Options options;
    unsigned seed = 1;
    size_t with_the_end = 0;
    // Byte ranges: received before the start, besides the first and last
    // blocks; and, when given, the only range that comes afterwards.
    std::vector<std::pair<uint64_t, uint64_t>> present;
    std::optional<std::pair<uint64_t, uint64_t>> fetched;
    auto range_of = [](const char *text) -> std::optional<std::pair<uint64_t, uint64_t>> {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(text, "%llu-%llu", &start, &end) != 2 || start >= end)
            return std::nullopt;
        return std::pair<uint64_t, uint64_t>{start, end};
    };
    for (int i = 5; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char *value = argv[i + 1];
        if (arg == "--from")
            bytes = karvel_test::read_file(value);
        else if (arg == "--name")
            name = value;
        else if (arg == "--chunk")
            chunk = static_cast<size_t>(std::atoll(value));
        else if (arg == "--first")
            first = static_cast<size_t>(std::atoll(value));
        else if (arg == "--last")
            last = static_cast<size_t>(std::atoll(value));
        else if (arg == "--seconds")
            seconds = std::atof(value);
        else if (arg == "--finish") {
            if (!named(value, finishes, finish))
                return usage();
        } else if (arg == "--order") {
            if (!named(value, orders, options.order))
                return usage();
        } else if (arg == "--part-size")
            options.part_size = static_cast<uint64_t>(std::atoll(value));
        else if (arg == "--part-file") {
            if (!named(value, part_files, options.part_file))
                return usage();
        } else if (arg == "--replace") {
            if (!named(value, replaces, options.replace))
                return usage();
        } else if (arg == "--seed")
            seed = static_cast<unsigned>(std::atoll(value));
        else if (arg == "--with-the-end")
            with_the_end = static_cast<size_t>(std::atoll(value));
        else if (arg == "--present" || arg == "--fetch") {
            const std::optional<std::pair<uint64_t, uint64_t>> range = range_of(value);
            if (!range)
                return usage();
            if (arg == "--present")
                present.push_back(*range);
            else
                fetched = range;
        } else
            return usage();
    }
    if (bytes.empty() || chunk == 0 || options.part_size == 0 || (layout != "amule" && layout != "emule"))
        return usage();
    ClientSimulation client(dir, base, bytes,
                            layout == "amule" ? ClientSimulation::Layout::amule : ClientSimulation::Layout::emule,
                            chunk, seed, name, options);
    std::vector<uint64_t> received;
    auto within = [&client](size_t c, const std::pair<uint64_t, uint64_t> &range) {
        return client.block(c).first < range.second && client.block(c).second > range.first;
    };
    for (size_t c = 0; c < client.chunks(); ++c) {
        const bool listed = std::any_of(present.begin(), present.end(), [&](const auto &range) { return within(c, range); });
        if (c < first || c + last >= client.chunks() || listed)
            received.push_back(client.block(c).first);
    }
    client.start(received);
    std::printf("started\n");
    std::fflush(stdout);
    if (fetched) {
        // A client busy with one range alone, the rest never coming: until killed.
        std::vector<size_t> coming;
        for (size_t c = 0; c < client.chunks(); ++c) {
            if (within(c, *fetched) && std::find(received.begin(), received.end(), client.block(c).first) == received.end())
                coming.push_back(c);
        }
        const auto each = std::chrono::duration<double>(seconds / static_cast<double>(std::max<size_t>(1, coming.size())));
        for (size_t c : coming) {
            std::this_thread::sleep_for(each);
            client.receive(c);
        }
        // Nothing more comes: the files stand as a client busy elsewhere leaves them.
        std::printf("fetched\n");
        std::fflush(stdout);
        return 0;
    }
    const auto pause = std::chrono::duration<double>(seconds / static_cast<double>(std::max<size_t>(1, client.missing_chunks())));
    // Unseen: the last block comes with the end, before any part.met says so.
    const size_t left_to_the_end =
        std::max<size_t>(with_the_end, finish == ClientSimulation::Finish::move_to_incoming_without_last_met ? 1 : 0);
    while (client.missing_chunks() > left_to_the_end) {
        std::this_thread::sleep_for(pause);
        client.step();
    }
    // The client hashes the finished file before it moves it; or the
    // chunks that come with the end arrive as the others did.
    if (with_the_end > 0)
        std::this_thread::sleep_for(pause);
    else
        std::this_thread::sleep_for(std::chrono::seconds(1));
    client.finish(finish);
    std::printf("finished\n");
    std::fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "simulate")
        return simulate(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "large") {
        // The sparse download past 4 GiB of the tests, as DIR/001.part;
        // its edges, one a line; nothing when the file system takes none.
        const karvel_test::LargeDownload big = karvel_test::make_large_download_in(argv[2]);
        for (uint64_t edge : big.edges)
            std::printf("%llu\n", static_cast<unsigned long long>(edge));
        return big.part_path.empty() ? 1 : 0;
    }
    if (argc < 4)
        return usage();
    const std::string layout = argv[1];
    const std::string dir = argv[2];
    const std::string base = argv[3];
    partmet::Bytes bytes;
    std::string name = base + ".bin";
    std::string part_name = base + ".part";
    int64_t received = -1;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc)
            bytes = karvel_test::pattern(0, std::atoll(argv[++i]));
        else if (arg == "--from" && i + 1 < argc)
            bytes = karvel_test::read_file(argv[++i]);
        else if (arg == "--name" && i + 1 < argc)
            name = argv[++i];
        else if (arg == "--part-name" && i + 1 < argc)
            part_name = argv[++i];
        else if (arg == "--received" && i + 1 < argc)
            received = std::atoll(argv[++i]);
        else if (const size_t dash = arg.find('-'); dash != std::string::npos && dash > 0)
            gaps.emplace_back(std::strtoull(arg.c_str(), nullptr, 10), std::strtoull(arg.c_str() + dash + 1, nullptr, 10));
        else
            return usage();
    }
    for (const auto &[start, end] : gaps) {
        for (uint64_t o = start; o < end && o < bytes.size(); ++o)
            bytes[o] = 0;
    }
    const uint64_t size = bytes.size();
    if (received >= 0 && static_cast<uint64_t>(received) < bytes.size())
        bytes.resize(static_cast<size_t>(received));

    const std::string met = dir + "/" + base + ".part.met";
    const std::string part = layout == "amule" ? dir + "/" + base + ".part" : partmet::resolve_part_path(met, part_name);
    partmet::Bytes met_bytes;
    if (layout == "module") {
        partmet::MetWriter writer;
        writer.part_name(part_name);
        int number = 0;
        for (const auto &[start, end] : gaps)
            writer.gap(number++, static_cast<uint32_t>(start), static_cast<uint32_t>(end));
        met_bytes = writer.bytes();
    } else if (layout == "amule") {
        met_bytes = partmet::amule_part_met({name, size, gaps, 1});
    } else if (layout == "emule") {
        met_bytes = partmet::emule_part_met({name, size, gaps, 1}, part_name);
    } else {
        return usage();
    }
    FILE *out = std::fopen(part.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::perror(part.c_str());
        return 1;
    }
    out = std::fopen(met.c_str(), "wb");
    if (out == nullptr || std::fwrite(met_bytes.data(), 1, met_bytes.size(), out) != met_bytes.size() ||
        std::fclose(out) != 0) {
        std::perror(met.c_str());
        return 1;
    }
    return 0;
}
