#include "testkit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <process.h>
#endif

namespace karvel_test {

uint8_t pattern_byte(int64_t offset) { return static_cast<uint8_t>((offset * 131 + (offset >> 8) * 7 + 1) & 0xFF); }

Bytes pattern(int64_t begin, int64_t end)
{
    Bytes bytes;
    bytes.reserve(static_cast<size_t>(end > begin ? end - begin : 0));
    for (int64_t i = begin; i < end; ++i)
        bytes.push_back(pattern_byte(i));
    return bytes;
}

TempDir::TempDir()
{
    std::string base = (std::filesystem::temp_directory_path() / "karvel-test-XXXXXX").string();
#ifdef _WIN32
    // Tests run as parallel processes: the process id keeps their names apart,
    // the counter those of one process, and a name left by an earlier run is
    // passed over.
    static int made = 0;
    for (;;) {
        std::string candidate =
            base.substr(0, base.size() - 6) + std::to_string(_getpid()) + "-" + std::to_string(made++);
        std::error_code exists;
        if (std::filesystem::create_directory(candidate, exists)) {
            path_ = candidate;
            break;
        }
        if (made > 100000)
            throw std::runtime_error("cannot make a temporary directory: " + exists.message());
    }
#else
    if (mkdtemp(base.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = base;
#endif
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const Bytes &bytes) const
{
    std::string full = file(name);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return full;
}

std::string TempDir::write(const std::string &name, const std::string &text) const
{
    return write(name, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void append_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<Gap> gaps_of(const std::vector<std::pair<uint64_t, uint64_t>> &ranges)
{
    std::vector<Gap> gaps;
    for (const auto &[start, end] : ranges)
        gaps.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});
    return gaps;
}

Download make_download(const TempDir &dir, const std::string &name, int64_t size, const std::vector<Gap> &gaps)
{
    Download download;
    download.data = pattern(0, size);
    download.part_path = dir.write(name, download.data);
    MetWriter met;
    met.part_name(name);
    int number = 0;
    for (const Gap &gap : gaps) {
        met.gap(number, gap.start, gap.start + gap.length);
        ++number;
    }
    download.met_path = dir.write(name + ".met", met.bytes());
    return download;
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace karvel_test
