/*
 * Makes sample files whose bytes follow from their offsets, so a test can compute what it expects
 * without keeping a copy. One formula fills both the small downloads and the sparse one past 4
 * GiB. For the large one, LargeDownload's queries work out again from its edges and gaps what the
 * builder put on disk, so the two must change together. Paths from TempDir::write hold only while
 * that TempDir lives.
 */
#include "testkit.h"

#include <algorithm>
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

// Offsets 0, 1 and 256 give 1, 132 and 8: 131 separates neighbours, 7 separates blocks of 256. The
// sequence repeats every 64 KiB, so a shift by a multiple of that goes unseen. One byte in each
// such block is itself 0, so a single zero does not prove a gap.
uint8_t pattern_byte(int64_t offset) { return static_cast<uint8_t>((offset * 131 + (offset >> 8) * 7 + 1) & 0xFF); }

Bytes pattern(int64_t begin, int64_t end)
{
    Bytes bytes;
    // Without the test, an end before begin would become a huge size_t and reserve would throw;
    // such a range gives no bytes.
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
        // False means either a name already taken or an error; both go on to the next number, and
        // the limit below ends the loop when no name works.
        if (std::filesystem::create_directory(candidate, exists)) {
            path_ = candidate;
            break;
        }
        if (made > 100000)
            throw std::runtime_error("cannot make a temporary directory: " + exists.message());
    }
#else
    // mkdtemp writes the chosen name over the X's in base itself, so path_ is taken from base only
    // afterwards.
    if (mkdtemp(base.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = base;
#endif
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code form reports a failed removal instead of throwing, since an exception leaving
    // a destructor would end the program.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const Bytes &bytes) const
{
    std::string full = file(name);
    // Binary mode keeps line ends unchanged on Windows; the stream closes on return, before the
    // caller can open the path.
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
    // A file that cannot be opened gives no bytes, just as an empty one does.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void append_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Turns an exclusive end into a length: {200, 300} becomes start 200, length 100. Both must fit in
// 32 bits.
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
    // The pattern runs through the gaps too, so a reader that overlooks a gap shows it by
    // delivering pattern bytes.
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

namespace {
constexpr uint64_t large_window = 64 * 1024; // written bytes on each side of an edge
} // namespace

bool LargeDownload::written(uint64_t offset) const
{
    for (uint64_t edge : edges) {
        // Adding the window to offset, not subtracting it from edge, keeps the unsigned arithmetic
        // from wrapping below zero.
        if (offset + large_window >= edge && offset < edge + large_window)
            return offset < part_size;
    }
    return false;
}

uint8_t LargeDownload::zero_mode_byte(uint64_t offset) const
{
    // Gaps come first because written() is also true just inside a gap's edges, where the file
    // holds zeros.
    for (const auto &[start, end] : gaps) {
        if (offset >= start && offset < end)
            return 0;
    }
    return written(offset) ? pattern_byte(static_cast<int64_t>(offset)) : 0;
}

LargeDownload make_large_download_in(const std::string &dir, const std::string &base)
{
    constexpr uint64_t mib = 1 << 20;
    constexpr uint64_t four_gib = uint64_t{1} << 32;
    LargeDownload d;
    d.size = 6 * (uint64_t{1} << 30);
    d.part_size = d.size - 3 * mib;
    d.gaps = {{1 * mib, 2 * mib}, {four_gib - mib, four_gib + mib}, {5 * (uint64_t{1} << 30), 5 * (uint64_t{1} << 30) + mib},
              {d.part_size, d.size}};
    for (const auto &[start, end] : d.gaps) {
        d.edges.push_back(start);
        d.edges.push_back(end);
    }
    // Both sides of 4 GiB lie inside the second gap, so these two windows are written as zeros.
    d.edges.push_back(four_gib);
    d.edges.push_back(four_gib - 1);
    d.part_path = dir + "/" + base + ".part";
    d.met_path = dir + "/" + base + ".part.met";
    {
        std::ofstream part(d.part_path, std::ios::binary | std::ios::trunc);
        for (uint64_t edge : d.edges) {
            const uint64_t from = edge >= large_window ? edge - large_window : 0;
            // The edge at the download's end starts its window past part_size, so it is skipped
            // below; the one at part_size is cut to its lower half.
            const uint64_t to = std::min(edge + large_window, d.part_size);
            if (from >= to)
                continue;
            Bytes bytes = pattern(static_cast<int64_t>(from), static_cast<int64_t>(to));
            for (uint64_t o = from; o < to; ++o) {
                for (const auto &[start, end] : d.gaps) {
                    if (o >= start && o < end)
                        bytes[o - from] = 0; // a client leaves its gaps as holes
                }
            }
            part.seekp(static_cast<std::streamoff>(from));
            part.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // Closing flushes the last bytes, so a late write error shows in the test of part below,
        // and the resize acts on the finished file.
        part.close();
        std::error_code error;
        std::filesystem::resize_file(d.part_path, d.part_size, error);
        if (!part || error) {
            d.part_path.clear();
            return d;
        }
    }
    const Bytes met = partmet::amule_part_met({"film.mkv", d.size, d.gaps, 0});
    std::ofstream(d.met_path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(met.data()), static_cast<std::streamsize>(met.size()));
    return d;
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace karvel_test
