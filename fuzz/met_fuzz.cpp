// Arbitrary bytes as the part.met file of a real part file, opened through
// the module's open callback in the gap mode and under the access name that
// the first byte picks, then read, sought and queried. The module must
// refuse or open without crashing, over-reading or leaking, put the host's
// path back, keep its stream within bounds, and ask for no more memory than
// the part.met's size warrants, whatever counts it claims.
//
// The part.met may be continued: cut at an offset, its bytes from there on
// in a listed file ("file-cat") that follows it, and the part file too. Its
// reading must then come out as the model of the reader's field reads says:
// as the whole file's where the cut lies at a field's start or past the
// last field, else refused ("unexpected EOF", or quietly inside the header).
//
// Input: byte 0 bits 0-1 gap mode (3: a value outside the option's range),
// bit 2 open by the part file's path instead of the part.met's, bits 3-4
// the access name, bit 5 the part.met continued; with bit 5, bytes 1-2 the
// cut (little-endian, modulo the part.met's size + 1); the rest is the
// part.met file.
#include "harness.h"

#include "met.h"
#include "reference_model.h"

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

// What the part.met reader made of a part.met: its status, the part file's
// path, the normalised gaps and the lines it logged above debug level.
struct Reading {
    int32_t status = 0;
    std::string part_path;
    std::vector<std::pair<uint32_t, uint32_t>> gaps;
    std::vector<std::string> lines;
};

Reading read_part_met(zeb::Host &host, const char *access_name, const std::string &met_path,
                      const std::string &listed)
{
    Reading reading;
    std::vector<zeb::LogEntry> log;
    zeb_access_t *access = host.make_access(access_name, met_path, {{"file-cat", listed}});
    host.capture_log(access, &log);
    karvel::met_contents contents;
    reading.status = karvel::met_ReadPartMet(access, &contents);
    if (reading.status == 0) {
        reading.part_path = contents.part_path.get();
        karvel::met_NormalizeGaps(contents.gaps.get());
        for (uint32_t i = 0; i < contents.gaps->count; ++i)
            reading.gaps.emplace_back(contents.gaps->starts[i], contents.gaps->ends[i]);
    }
    host.discard_access(access);
    for (const zeb::LogEntry &entry : log) {
        if (entry.level != zeb::LogLevel::debug)
            reading.lines.push_back(std::string(zeb::level_name(entry.level)) + " " + entry.text);
    }
    return reading;
}

// The continued part.met's reading against the whole file's, as the model
// of the reader's field reads has it.
void check_continued(zeb::Host &host, const char *access_name, bool sized, const Bytes &met, size_t cut,
                     const std::string &head_path, const std::string &rest_path)
{
    const Reading whole = read_part_met(host, access_name, work_dir().write("whole.part.met", met), "");
    const Reading continued = read_part_met(host, access_name, head_path, rest_path);
    karvel_test::CutOutcome outcome = karvel_test::part_met_cut(met, cut);
    if (outcome == karvel_test::CutOutcome::empty && !sized)
        outcome = karvel_test::CutOutcome::as_whole; // an empty first file is read past
    const std::string where = "a part.met of " + std::to_string(met.size()) + " bytes cut at " + std::to_string(cut);
    switch (outcome) {
    case karvel_test::CutOutcome::empty:
        if (continued.status != -666 ||
            continued.lines != std::vector<std::string>{"error file " + head_path + " is empty, aborting"})
            mismatch(where + ": an empty first file was not refused as empty");
        return;
    case karvel_test::CutOutcome::inside_header:
        if (continued.status != -666 || !continued.lines.empty())
            mismatch(where + ": a header cut short was not refused quietly");
        return;
    case karvel_test::CutOutcome::inside_field:
        if (continued.status != -666 || continued.lines != std::vector<std::string>{"error unexpected EOF"})
            mismatch(where + ": a field cut short was not refused with \"unexpected EOF\"");
        return;
    case karvel_test::CutOutcome::as_whole:
        // The two part.met paths share their directory: the part file's path is the same.
        if (continued.status != whole.status || continued.part_path != whole.part_path ||
            continued.gaps != whole.gaps || continued.lines != whole.lines)
            mismatch(where + ": read otherwise than the whole file (status " + std::to_string(continued.status) +
                     ", the whole file's " + std::to_string(whole.status) + ")");
        return;
    }
}

void run(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const uint8_t control = input.byte();
    const bool continued = (control & 0x20) != 0;
    const uint16_t cut_at = continued ? input.u16() : 0;
    const Bytes met = input.rest();
    const size_t cut = continued ? cut_at % (met.size() + 1) : met.size();
    const std::string met_path =
        work_dir().write("movie.part.met", Bytes(met.begin(), met.begin() + static_cast<ptrdiff_t>(cut)));
    const std::string rest_path =
        work_dir().write("movie.part.met.rest", Bytes(met.begin() + static_cast<ptrdiff_t>(cut), met.end()));
    const std::string &part = part_path();

    QuietHost quiet;
    quiet.host.set_option_unchecked("gap-mode", std::to_string(control & 3));
    const std::string opened = control & 4 ? part : met_path;
    const int access_name = (control >> 3) & 3;
    const bool sized = access_name < 2;
    if (continued) {
        check_continued(quiet.host, access_names[access_name], sized, met, cut, met_path, rest_path);
        quiet.host.set_option_unchecked("file-cat", rest_path);
    }
    // The listed file follows the part file as well.
    const int64_t physical_size = part_size + (continued ? static_cast<int64_t>(met.size() - cut) : 0);
    zeb::Stream stream(quiet.host, access_names[access_name], opened);
    const char *host_path = stream.access()->path;
    reset_largest_allocation();
    const int32_t status = stream.open();
    // Slots and the gap table for every tag the file can hold, at most.
    const size_t met_size = met.size();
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
    if (logical_size < 0 || logical_size > physical_size)
        mismatch("logical size " + std::to_string(logical_size) + " of a " + std::to_string(physical_size) +
                 "-byte part file");

    check_read(stream, 4096, sized);
    // A refused seek (outside the stream, or a file that cannot seek) is an
    // answer the module may give; the read after it is checked either way.
    for (int64_t offset : {logical_size / 2, int64_t{-5}, logical_size + 10, int64_t{0}, logical_size - 1}) {
        static_cast<void>(stream.seek(offset));
        check_read(stream, 777, sized);
    }
    static_cast<void>(stream.seek(0));
    check_read(stream, static_cast<int32_t>(physical_size + 1), sized);
    for (int32_t query = 0; query <= 12; ++query) {
        int64_t answer = 0;
        stream.control(query, &answer);
    }
    // Under "stream" and "qumo" the part file counts 0 bytes and a listed file
    // its own; with a listed file the size is not 0, and the plain reader's
    // look at the current file's size may then find the part file's.
    if (stream.size() != logical_size && (sized || !continued))
        mismatch("the logical size changed under a reader");
    if (stream.size() < 0 || stream.size() > physical_size)
        mismatch("size " + std::to_string(stream.size()) + " of a " + std::to_string(physical_size) +
                 "-byte part file");
}

} // namespace
} // namespace karvel_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    karvel_fuzz::run(data, size);
    return 0;
}
