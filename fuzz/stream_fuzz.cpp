// Arbitrary bytes as a download and a script of Read, Seek and Control
// calls on it, in the gap mode the input picks, over one part file or the
// same bytes split by "file-cat". After every call the bytes delivered, the
// size, the position and the end-of-stream flag must be what the reference
// model of the logical stream holds; any difference aborts.
//
// Input: byte 0 bits 0-1 gap mode (modulo 3), bit 2 split layout;
// bytes 1-2 part size - 1 (modulo 4096); byte 3 gap count (modulo 9); per
// gap a 2-byte start and a 2-byte length; then calls, one byte each plus
// operands: 0-1 Read with a 2-byte length, 2 Seek with a 2-byte offset,
// 3 Control with a 1-byte query. Numbers are little-endian.
#include "harness.h"
#include "reference_model.h"

#include <vector>

namespace karvel_fuzz {
namespace {

using karvel_test::Gap;

struct Script {
    int32_t mode;
    bool split;
    int64_t size;
    std::vector<Gap> gaps;
};

Script read_download(InputReader &input)
{
    Script script;
    const uint8_t flags = input.byte();
    script.mode = (flags & 3) % 3;
    script.split = (flags & 4) != 0;
    script.size = 1 + input.u16() % 4096;
    const int count = input.byte() % 9;
    for (int i = 0; i < count; ++i) {
        const uint32_t start = input.u16() % static_cast<uint32_t>(script.size + 64);
        const uint32_t length = 1 + input.u16() % 1024u;
        script.gaps.push_back({start, length});
    }
    return script;
}

std::string describe(const Script &script)
{
    std::string text = "mode " + std::to_string(script.mode) + (script.split ? ", split" : ", one file") + ", size " +
                       std::to_string(script.size) + ", gaps";
    for (const Gap &gap : script.gaps)
        text += " " + std::to_string(gap.start) + "+" + std::to_string(gap.length);
    return text;
}

void run(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const Script script = read_download(input);
    const karvel_test::TempDir &dir = work_dir();
    QuietHost quiet;

    const karvel_test::Download download = karvel_test::make_download(dir, "movie.part", script.size, script.gaps);
    if (script.split && script.size >= 3) {
        const int64_t a = script.size / 3;
        const int64_t b = script.size - script.size / 4;
        dir.write("movie.part", karvel_test::pattern(0, a));
        const std::string second = dir.write("piece2", karvel_test::pattern(a, b));
        const std::string third = dir.write("piece3", karvel_test::pattern(b, script.size));
        quiet.host.set_option_unchecked("file-cat", second + "," + third);
    }
    quiet.host.set_option_unchecked("gap-mode", std::to_string(script.mode));

    zeb::Stream stream(quiet.host, "file", download.met_path);
    if (const int32_t status = stream.open(); status != 0)
        mismatch("open of " + describe(script) + " returned " + std::to_string(status));
    const void *state = stream.access()->private_state;
    karvel_test::ReferenceStream model(download.data, script.gaps, script.mode);

    for (int step = 0; !input.empty(); ++step) {
        const std::string where = describe(script) + ", call " + std::to_string(step) + ": ";
        const uint8_t call = input.byte() % 4;
        if (call <= 1) {
            const int32_t length = static_cast<int32_t>(input.u16() % 5000) - 16;
            std::vector<uint8_t> buffer(static_cast<size_t>(length > 0 ? length : 0));
            const int32_t got = stream.read(buffer.data(), length);
            if (got < 0)
                mismatch(where + "read of " + std::to_string(length) + " failed with " + std::to_string(got));
            buffer.resize(static_cast<size_t>(got));
            const karvel_test::Verdict same =
                model.check_read(length, buffer, stream.position(), script.split);
            if (!same)
                mismatch(where + "read of " + std::to_string(length) + ": " + same.message());
            if (length > 0 && got == 0 && !stream.eof())
                mismatch(where + "an empty read left the end-of-stream flag clear");
            if (stream.eof() && !model.at_end())
                mismatch(where + "end of stream at " + std::to_string(stream.position()) + " before the model's end");
        } else if (call == 2) {
            const int64_t offset = static_cast<int64_t>(input.u16() % static_cast<uint32_t>(script.size + 128)) - 32;
            if (const int32_t status = stream.seek(offset); status != 0)
                mismatch(where + "seek to " + std::to_string(offset) + " returned " + std::to_string(status));
            const int64_t expected = model.seek(offset);
            if (stream.position() != expected)
                mismatch(where + "seek to " + std::to_string(offset) + " reached " +
                         std::to_string(stream.position()) + ", the model " + std::to_string(expected));
            if (stream.eof())
                mismatch(where + "a seek left the end-of-stream flag set");
        } else {
            const int32_t query = input.byte() % 16;
            const int64_t position = stream.position();
            const bool eof = stream.eof();
            int64_t answer = 0;
            const int32_t status = stream.control(query, &answer);
            const bool answered = query <= 5 || query == 8;
            if (answered != (status == 0))
                mismatch(where + "query " + std::to_string(query) + " returned " + std::to_string(status));
            if (stream.position() != position || stream.eof() != eof)
                mismatch(where + "query " + std::to_string(query) + " moved the stream");
        }
        if (stream.size() != model.size())
            mismatch(where + "size " + std::to_string(stream.size()) + ", the model's " + std::to_string(model.size()));
        if (stream.access()->private_state != state)
            mismatch(where + "the private state changed");
    }
}

} // namespace
} // namespace karvel_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    karvel_fuzz::run(data, size);
    return 0;
}
