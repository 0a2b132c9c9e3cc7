// Arbitrary bytes as the part.met file of a real part file, opened through
// the module's open callback in the gap mode and under the access name that
// the first byte picks, then read, sought and queried. The module must
// refuse or open without crashing, over-reading or leaking, put the host's
// path back, keep its stream within bounds, and ask for no more memory than
// the part.met's size warrants, whatever counts it claims.
//
// Input: byte 0 bits 0-1 gap mode (3: a value outside the option's range),
// bit 2 open by the part file's path instead of the part.met's, bits 3-4
// the access name; the rest is the part.met file.
#include "harness.h"

#include <vector>

namespace karvel_fuzz {
namespace {

constexpr int64_t part_size = 6000;
const char *const access_names[] = {"file", "karvel", "stream", "qumo"};

const std::string &part_path()
{
    static const std::string path = work_dir().write("movie.part", karvel_test::pattern(0, part_size));
    return path;
}

// Under "stream" and "qumo" the size is unknown (0) and bounds nothing.
void check_read(zeb::Stream &stream, int32_t length, bool sized)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    const int64_t before = stream.position();
    const int32_t got = stream.read(buffer.data(), length);
    if (got > length)
        mismatch("a read of " + std::to_string(length) + " returned " + std::to_string(got));
    if (got > 0 && stream.position() <= before)
        mismatch("a read delivered bytes without moving the position");
    if (stream.position() < 0 || (sized && stream.position() > stream.size()))
        mismatch("position " + std::to_string(stream.position()) + " outside a stream of " +
                 std::to_string(stream.size()));
}

void run(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const uint8_t control = input.byte();
    const std::string met_path = work_dir().write("movie.part.met", input.rest());
    const std::string &part = part_path();

    QuietHost quiet;
    quiet.host.set_option_unchecked("gap-mode", std::to_string(control & 3));
    const std::string opened = control & 4 ? part : met_path;
    const int access_name = (control >> 3) & 3;
    const bool sized = access_name < 2;
    zeb::Stream stream(quiet.host, access_names[access_name], opened);
    const char *host_path = stream.access()->path;
    reset_largest_allocation();
    const int32_t status = stream.open();
    // Slots and the gap table for every tag the file can hold, at most.
    const size_t met_size = static_cast<size_t>(size > 0 ? size - 1 : 0);
    if (largest_allocation() > 2 * met_size + 4096)
        mismatch("an allocation of " + std::to_string(largest_allocation()) + " bytes for a part.met of " +
                 std::to_string(met_size));
    if (stream.access()->path != host_path)
        mismatch("the path field is not the host's after open");
    if (status != 0) {
        if (status != -1 && status != -666)
            mismatch("open returned " + std::to_string(status));
        return;
    }
    const int64_t logical_size = stream.size();
    if (logical_size < 0 || logical_size > part_size)
        mismatch("logical size " + std::to_string(logical_size) + " of a " + std::to_string(part_size) +
                 "-byte part file");

    check_read(stream, 4096, sized);
    for (int64_t offset : {logical_size / 2, int64_t{-5}, logical_size + 10, int64_t{0}, logical_size - 1}) {
        stream.seek(offset);
        check_read(stream, 777, sized);
    }
    stream.seek(0);
    check_read(stream, static_cast<int32_t>(part_size + 1), sized);
    for (int32_t query = 0; query <= 12; ++query) {
        int64_t answer = 0;
        stream.control(query, &answer);
    }
    if (stream.size() != logical_size)
        mismatch("the logical size changed under a reader");
}

} // namespace
} // namespace karvel_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    karvel_fuzz::run(data, size);
    return 0;
}
