// Arbitrary bytes as a download and a script of calls on it: Read, Seek
// (small and 64-bit offsets) and Control, and changes of the files between
// calls: the part file grows or shrinks, a listed piece vanishes and comes
// back. The gap mode, one part file or the same bytes split by "file-cat",
// a plain reader that cannot seek (access "stream"), and a part.met
// continued by a listed file come from the input. The "file-cat" list
// follows the part.met as well as the part file: a continued part.met is
// cut at an offset, its bytes from there on in the list's first file, and
// that file's bytes are then part of the stream after the part file. It must
// open where the cut lies at a field's start (the model of the part.met
// reader's field reads says where), else be refused. While nothing has
// changed and the stream can seek, every call must give exactly what the
// reference model of the logical stream holds; afterwards every byte
// delivered must still be the model's byte at the stream's place (a byte
// of the stream is the same whenever a piece holds it), no byte twice. Any
// difference aborts.
//
// Input: byte 0 bits 0-1 gap mode (modulo 3), bit 2 split layout, bit 3 a
// plain reader that cannot seek (one file only: it counts the part file as
// 0 bytes, so a seek over a list would land where the model's offsets are
// not), bit 4 a continued part.met (not with bit 3); bytes 1-2 part size - 1
// (modulo 4096); byte 3 gap count (modulo 9); per gap a 2-byte start and a
// 2-byte length; with bit 4 the 2-byte cut (modulo the part.met's size + 1);
// then calls, one byte each (modulo 8) plus operands: 0-1 Read with a 2-byte
// length, 2 Seek with a 2-byte offset, 3 Control with a 1-byte query, 4 Seek
// with an 8-byte offset, 5 growth by a 2-byte count, 6 shrinking by a 2-byte
// count, 7 a listed piece of the part file (1 byte: which) vanishes or comes
// back. Numbers are little-endian.
#include "harness.h"
#include "reference_model.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace karvel_fuzz {
namespace {

using karvel_test::Gap;

struct Script {
    int32_t mode;
    bool split;
    bool unseekable;
    bool continued; // the part.met continued by the list's first file
    int64_t size;
    std::vector<Gap> gaps;
    uint16_t cut = 0; // where, modulo the part.met's size + 1
};

Script read_download(InputReader &input)
{
    Script script;
    const uint8_t flags = input.byte();
    script.mode = (flags & 3) % 3;
    script.unseekable = (flags & 8) != 0;
    script.split = (flags & 4) != 0 && !script.unseekable;
    script.continued = (flags & 16) != 0 && !script.unseekable;
    script.size = 1 + input.u16() % 4096;
    const int count = input.byte() % 9;
    for (int i = 0; i < count; ++i) {
        const uint32_t start = input.u16() % static_cast<uint32_t>(script.size + 64);
        const uint32_t length = 1 + input.u16() % 1024u;
        script.gaps.push_back({start, length});
    }
    if (script.continued)
        script.cut = input.u16();
    return script;
}

std::string describe(const Script &script)
{
    std::string text = "mode " + std::to_string(script.mode) + (script.split ? ", split" : ", one file") +
                       (script.unseekable ? ", cannot seek" : "") +
                       (script.continued ? ", part.met cut at " + std::to_string(script.cut) : "") + ", size " +
                       std::to_string(script.size) + ", gaps";
    for (const Gap &gap : script.gaps)
        text += " " + std::to_string(gap.start) + "+" + std::to_string(gap.length);
    return text;
}

// The pieces of the stream: the part file and its listed pieces of
// pattern bytes, and, for a continued part.met, the part.met's rest first
// in the list, so that the stream holds its bytes after the part file's
// first piece. Only the last piece grows or shrinks, and it grows with the
// bytes it held there before (pattern bytes where it never reached), so
// that a byte the stream held once is the same whenever it is held again;
// listed pieces of pattern bytes may vanish and come back.
class Files {
  public:
    Files(const karvel_test::TempDir &dir, const Script &script, const Bytes &met_rest) : dir_(dir)
    {
        const bool split = script.split && script.size >= 3;
        const int64_t first_end = split ? script.size / 3 : script.size;
        add("movie.part", karvel_test::pattern(0, first_end), false);
        if (script.continued)
            add("met-rest", met_rest, false);
        if (split) {
            add("piece2", karvel_test::pattern(first_end, script.size - script.size / 4), true);
            add("piece3", karvel_test::pattern(script.size - script.size / 4, script.size), true);
        }
        longest_last_ = pieces_.back().bytes;
    }

    bool split() const { return pieces_.size() > 1; }
    std::string listed() const
    {
        std::string list;
        for (size_t i = 1; i < pieces_.size(); ++i)
            list += (i > 1 ? "," : "") + path(i);
        return list;
    }
    // Every byte the stream has held, at its offset.
    Bytes held() const
    {
        Bytes all;
        for (size_t i = 0; i + 1 < pieces_.size(); ++i)
            all.insert(all.end(), pieces_[i].bytes.begin(), pieces_[i].bytes.end());
        all.insert(all.end(), longest_last_.begin(), longest_last_.end());
        return all;
    }

    void grow(int64_t count)
    {
        Piece &last = pieces_.back();
        if (!last.present)
            return;
        // What the piece held there before, if it ever reached that far.
        Bytes more;
        for (size_t at = last.bytes.size(); at < last.bytes.size() + static_cast<size_t>(count); ++at)
            more.push_back(at < longest_last_.size()
                               ? longest_last_[at]
                               : karvel_test::pattern_byte(last_start() + static_cast<int64_t>(at)));
        karvel_test::append_file(path(pieces_.size() - 1), more);
        last.bytes.insert(last.bytes.end(), more.begin(), more.end());
        if (last.bytes.size() > longest_last_.size())
            longest_last_ = last.bytes;
    }

    void shrink(int64_t count)
    {
        Piece &last = pieces_.back();
        if (!last.present)
            return;
        const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(last.bytes.size()) - count);
        last.bytes.resize(static_cast<size_t>(left));
        std::filesystem::resize_file(path(pieces_.size() - 1), last.bytes.size());
    }

    void toggle(size_t which)
    {
        std::vector<size_t> listed;
        for (size_t i = 0; i < pieces_.size(); ++i) {
            if (pieces_[i].may_vanish)
                listed.push_back(i);
        }
        if (listed.empty())
            return;
        const size_t i = listed[which % listed.size()];
        pieces_[i].present = !pieces_[i].present;
        if (pieces_[i].present)
            dir_.write(pieces_[i].name, pieces_[i].bytes);
        else
            std::filesystem::remove(path(i));
    }

  private:
    struct Piece {
        std::string name;
        Bytes bytes;
        bool may_vanish;
        bool present = true;
    };

    void add(const std::string &name, const Bytes &bytes, bool may_vanish)
    {
        pieces_.push_back({name, bytes, may_vanish});
        dir_.write(name, bytes);
    }
    std::string path(size_t i) const { return dir_.file(pieces_[i].name); }
    int64_t last_start() const
    {
        int64_t start = 0;
        for (size_t i = 0; i + 1 < pieces_.size(); ++i)
            start += static_cast<int64_t>(pieces_[i].bytes.size());
        return start;
    }

    const karvel_test::TempDir &dir_;
    std::vector<Piece> pieces_;
    Bytes longest_last_;
};

void run(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const Script script = read_download(input);
    const karvel_test::TempDir &dir = work_dir();
    QuietHost quiet;

    const karvel_test::Download download = karvel_test::make_download(dir, "movie.part", script.size, script.gaps);
    // A continued part.met: its first bytes stay where they are, the rest
    // goes to the list's first file.
    const Bytes met = karvel_test::read_file(download.met_path);
    const size_t cut = script.continued ? script.cut % (met.size() + 1) : met.size();
    dir.write("movie.part.met", Bytes(met.begin(), met.begin() + static_cast<ptrdiff_t>(cut)));
    Files files(dir, script, Bytes(met.begin() + static_cast<ptrdiff_t>(cut), met.end()));
    quiet.host.set_option_unchecked("file-cat", files.listed());
    quiet.host.set_option_unchecked("gap-mode", std::to_string(script.mode));

    zeb::Stream stream(quiet.host, script.unseekable ? "stream" : "file", download.met_path);
    const int32_t status = stream.open();
    if (karvel_test::part_met_cut(met, cut) != karvel_test::CutOutcome::as_whole) {
        if (status != -666)
            mismatch("open of " + describe(script) + ", the part.met cut inside a field, returned " +
                     std::to_string(status));
        return;
    }
    if (status != 0)
        mismatch("open of " + describe(script) + " returned " + std::to_string(status));
    const void *state = stream.access()->private_state;
    Bytes held = files.held();
    karvel_test::ReferenceStream model(held, script.gaps, script.mode);
    // Exact while nothing changes and the stream can seek.
    bool exact = !script.unseekable;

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
            if (files.held().size() > held.size()) {
                held = files.held();
                model = karvel_test::ReferenceStream(held, script.gaps, script.mode);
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
                exact ? model.check_read(length, buffer, stream.position(), files.split())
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
