// Arbitrary bytes as a download and a script of calls on it: Read, Seek
// (small and 64-bit offsets) and Control, and changes of the files between
// calls: the part file grows or shrinks, a listed piece vanishes and comes
// back. The gap mode, one part file or the same bytes split by "file-cat",
// and a plain reader that cannot seek (access "stream") come from the input.
// While nothing has changed and the stream can seek, every call must give
// exactly what the reference model of the logical stream holds; afterwards
// every byte delivered must still be the model's byte at the stream's place
// (the file only ever holds pattern bytes), no byte twice. Any difference
// aborts.
//
// Input: byte 0 bits 0-1 gap mode (modulo 3), bit 2 split layout, bit 3 a
// plain reader that cannot seek (one file only); bytes 1-2 part size - 1
// (modulo 4096); byte 3 gap count (modulo 9); per gap a 2-byte start and a
// 2-byte length; then calls, one byte each (modulo 8) plus operands: 0-1
// Read with a 2-byte length, 2 Seek with a 2-byte offset, 3 Control with a
// 1-byte query, 4 Seek with an 8-byte offset, 5 growth by a 2-byte count,
// 6 shrinking by a 2-byte count, 7 a listed piece (1 byte: which) vanishes
// or comes back. Numbers are little-endian.
#include "harness.h"
#include "reference_model.h"

#include <filesystem>
#include <vector>

namespace karvel_fuzz {
namespace {

using karvel_test::Gap;

struct Script {
    int32_t mode;
    bool split;
    bool unseekable;
    int64_t size;
    std::vector<Gap> gaps;
};

Script read_download(InputReader &input)
{
    Script script;
    const uint8_t flags = input.byte();
    script.mode = (flags & 3) % 3;
    script.unseekable = (flags & 8) != 0;
    script.split = (flags & 4) != 0 && !script.unseekable;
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
    std::string text = "mode " + std::to_string(script.mode) + (script.split ? ", split" : ", one file") +
                       (script.unseekable ? ", cannot seek" : "") + ", size " + std::to_string(script.size) +
                       ", gaps";
    for (const Gap &gap : script.gaps)
        text += " " + std::to_string(gap.start) + "+" + std::to_string(gap.length);
    return text;
}

// The files of the download: pieces of the pattern at their offsets. Only
// the last piece grows or shrinks, so that every byte of the stream stays
// the pattern's byte at its offset; listed pieces may vanish and come back.
class Files {
  public:
    Files(const karvel_test::TempDir &dir, const Script &script) : dir_(dir)
    {
        if (script.split && script.size >= 3) {
            names_ = {"movie.part", "piece2", "piece3"};
            starts_ = {0, script.size / 3, script.size - script.size / 4};
        } else {
            names_ = {"movie.part"};
            starts_ = {0};
        }
        ends_ = starts_;
        for (size_t i = 0; i + 1 < ends_.size(); ++i)
            ends_[i] = starts_[i + 1];
        ends_.back() = script.size;
        present_.assign(names_.size(), true);
        for (size_t i = 0; i < names_.size(); ++i)
            write(i);
        longest_ = script.size;
    }

    bool split() const { return names_.size() > 1; }
    std::string listed() const { return split() ? path(1) + "," + path(2) : ""; }
    // Every byte the stream has ever held lies below this.
    int64_t longest() const { return longest_; }

    void grow(int64_t count)
    {
        if (!present_.back())
            return;
        karvel_test::append_file(path(names_.size() - 1), karvel_test::pattern(ends_.back(), ends_.back() + count));
        ends_.back() += count;
        longest_ = std::max(longest_, ends_.back());
    }

    void shrink(int64_t count)
    {
        if (!present_.back())
            return;
        ends_.back() = std::max(starts_.back(), ends_.back() - count);
        std::filesystem::resize_file(path(names_.size() - 1),
                                     static_cast<uintmax_t>(ends_.back() - starts_.back()));
    }

    void toggle(size_t which)
    {
        if (!split())
            return;
        const size_t i = 1 + which % 2;
        present_[i] = !present_[i];
        if (present_[i])
            write(i);
        else
            std::filesystem::remove(path(i));
    }

  private:
    std::string path(size_t i) const { return dir_.file(names_[i]); }
    void write(size_t i) const { dir_.write(names_[i], karvel_test::pattern(starts_[i], ends_[i])); }

    const karvel_test::TempDir &dir_;
    std::vector<std::string> names_;
    std::vector<int64_t> starts_, ends_;
    std::vector<bool> present_;
    int64_t longest_;
};

void run(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const Script script = read_download(input);
    const karvel_test::TempDir &dir = work_dir();
    QuietHost quiet;

    const karvel_test::Download download = karvel_test::make_download(dir, "movie.part", script.size, script.gaps);
    Files files(dir, script);
    if (files.split())
        quiet.host.set_option_unchecked("file-cat", files.listed());
    quiet.host.set_option_unchecked("gap-mode", std::to_string(script.mode));

    zeb::Stream stream(quiet.host, script.unseekable ? "stream" : "file", download.met_path);
    if (const int32_t status = stream.open(); status != 0)
        mismatch("open of " + describe(script) + " returned " + std::to_string(status));
    const void *state = stream.access()->private_state;
    karvel_test::ReferenceStream model(download.data, script.gaps, script.mode);
    // Exact while nothing changes and the stream can seek.
    bool exact = !script.unseekable;
    int64_t modelled = script.size;

    for (int step = 0; !input.empty(); ++step) {
        const std::string where = describe(script) + ", call " + std::to_string(step) + ": ";
        const uint8_t call = input.byte() % 8;
        if (call >= 5) {
            if (call == 5)
                files.grow(input.u16() % 3000);
            else if (call == 6)
                files.shrink(input.u16() % 3000);
            else
                files.toggle(input.byte());
            exact = false;
            if (files.longest() > modelled) {
                modelled = files.longest();
                model = karvel_test::ReferenceStream(karvel_test::pattern(0, modelled), script.gaps, script.mode);
            }
            continue;
        }
        if (call <= 1) {
            const int32_t length = static_cast<int32_t>(input.u16() % 5000) - 16;
            std::vector<uint8_t> buffer(static_cast<size_t>(length > 0 ? length : 0));
            const int64_t before = stream.position();
            const int32_t got = stream.read(buffer.data(), length);
            if (got < 0)
                mismatch(where + "read of " + std::to_string(length) + " failed with " + std::to_string(got));
            buffer.resize(static_cast<size_t>(got));
            const karvel_test::Verdict same =
                exact ? model.check_read(length, buffer, stream.position(), script.split)
                      : model.check_changing_read(before, buffer, stream.position());
            if (!same)
                mismatch(where + "read of " + std::to_string(length) + ": " + same.message());
            if (exact && length > 0 && got == 0 && !stream.eof())
                mismatch(where + "an empty read left the end-of-stream flag clear");
            if (exact && stream.eof() && !model.at_end())
                mismatch(where + "end of stream at " + std::to_string(stream.position()) + " before the model's end");
        } else if (call == 2 || call == 4) {
            int64_t offset = 0;
            if (call == 2) {
                offset = static_cast<int64_t>(input.u16() % static_cast<uint32_t>(script.size + 128)) - 32;
            } else {
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i)
                    bits |= static_cast<uint64_t>(input.byte()) << (8 * i);
                offset = static_cast<int64_t>(bits);
            }
            if (const int32_t status = stream.seek(offset); status != 0)
                mismatch(where + "seek to " + std::to_string(offset) + " returned " + std::to_string(status));
            if (exact) {
                const int64_t expected = model.seek(offset);
                if (stream.position() != expected)
                    mismatch(where + "seek to " + std::to_string(offset) + " reached " +
                             std::to_string(stream.position()) + ", the model " + std::to_string(expected));
            } else if (stream.position() < 0 || stream.position() > model.size()) {
                mismatch(where + "seek to " + std::to_string(offset) + " reached " +
                         std::to_string(stream.position()) + ", outside the model's 0 to " +
                         std::to_string(model.size()));
            }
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
        if (exact && stream.size() != model.size())
            mismatch(where + "size " + std::to_string(stream.size()) + ", the model's " + std::to_string(model.size()));
        if (!exact && (stream.size() < 0 || stream.size() > model.size()))
            mismatch(where + "size " + std::to_string(stream.size()) + " outside the model's 0 to " +
                     std::to_string(model.size()));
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
