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
#include "met_writer.h"
#include "reader.h"
#include "testkit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: karvel_make_download module|amule|emule DIR BASE [--size N | --from FILE] "
                         "[--name NAME] [--part-name NAME] [--received N] [START-END ...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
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
