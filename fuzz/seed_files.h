// What the two writers of seed corpora share: a seed file read whole or
// written, one line for a seed that differs from its table, and the
// command line of both ("DIR" writes the seeds, "--check DIR" compares).
// What it does not do: know what a seed holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace karvel_fuzz {

inline std::vector<uint8_t> read_seed(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a seed, or with check compares the file with it (same: as same
// says); the count of differences, 0 or 1.
template <class Same>
int write_or_check_seed(const std::filesystem::path &file, const std::vector<uint8_t> &bytes, bool check, Same same)
{
    if (check) {
        if (std::filesystem::exists(file) && same(read_seed(file)))
            return 0;
        std::fprintf(stderr, "%s differs from its table\n", file.string().c_str());
        return 1;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return 0;
}

// The command line: DIR, or --check DIR; the exit status.
inline int seeds_main(int argc, char **argv, int (*write_or_check)(const std::filesystem::path &, bool))
{
    if (argc == 2)
        return write_or_check(argv[1], false);
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0)
        return write_or_check(argv[2], true);
    std::fprintf(stderr, "usage: %s DIR | --check DIR\n", argv[0]);
    return 2;
}

} // namespace karvel_fuzz
