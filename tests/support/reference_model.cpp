/*
 * Models in memory what a stream over a part file must deliver, so that a test can compare a real
 * stream with it. The constructor lays out the bytes for the gap mode; check_read and seek then
 * move the model's own position, so they must be called in the same order as on the tested stream.
 * The functions at the end are separate: they list the reads that parsing a part.met takes, and
 * from that list tell where a shortened file breaks off.
 */
#include "reference_model.h"

#include <algorithm>
#include <string>

namespace karvel_test {

ReferenceStream::ReferenceStream(const Bytes &part, const std::vector<Gap> &gaps, int32_t mode)
    : part_(part), missing_(part.size(), false), mode_(mode)
{
    for (const Gap &gap : gaps) {
        // The sum is made in 64 bits, and a gap that runs past the part file is cut at its end.
        for (int64_t o = gap.start; o < int64_t{gap.start} + gap.length && o < static_cast<int64_t>(part.size()); ++o)
            missing_[static_cast<size_t>(o)] = true;
    }
    // For 10 bytes with a gap of 3 at offset 4, mode 0 packs 7 bytes, so logical offset 4 is the
    // part's byte 7; mode 2 keeps 10, three of them zero. Mode 1 leaves logical_ empty and works
    // on part_ with physical offsets.
    for (size_t o = 0; o < part.size(); ++o) {
        if (mode == 0 && !missing_[o])
            logical_.push_back(part[o]);
        else if (mode == 2)
            logical_.push_back(missing_[o] ? 0 : part[o]);
    }
    size_ = mode == 0 || mode == 2 ? static_cast<int64_t>(logical_.size()) : static_cast<int64_t>(part.size());
}

bool ReferenceStream::missing(int64_t physical) const
{
    return physical >= 0 && physical < static_cast<int64_t>(missing_.size()) && missing_[static_cast<size_t>(physical)];
}

bool ReferenceStream::at_end() const
{
    if (mode_ != 1)
        return position_ >= size_;
    // A gap that reaches the end counts as the end: with size 10 and bytes 7 to 9 missing,
    // position 7 is already there.
    int64_t p = position_;
    while (p < size_ && missing(p))
        ++p;
    return p >= size_;
}

Verdict ReferenceStream::check_read(int32_t length, const Bytes &delivered, int64_t position,
                                                        bool may_end_early)
{
    if (length <= 0) {
        if (!delivered.empty() || position != position_)
            return Verdict::fail("a read of " + std::to_string(length) + " changed the stream");
        return Verdict::pass();
    }
    // What the model delivers for the request, and where it then stands.
    Bytes expected;
    std::vector<int64_t> after; // position after each delivered byte
    int64_t p = position_;
    if (mode_ == 1) {
        while (static_cast<int32_t>(expected.size()) < length) {
            while (p < size_ && missing(p))
                ++p;
            if (p >= size_)
                break;
            expected.push_back(part_[static_cast<size_t>(p)]);
            // Noted right after the byte, before a following gap is passed over, so a read that
            // stops here is expected to stand at the gap's start.
            after.push_back(++p);
        }
    } else {
        for (; p < size_ && static_cast<int32_t>(expected.size()) < length; ++p) {
            expected.push_back(logical_[static_cast<size_t>(p)]);
            after.push_back(p + 1);
        }
    }
    const size_t count = delivered.size();
    // Even a read that may end early has to deliver at least one byte while the model still has
    // some.
    if (count > expected.size() || (!may_end_early && count != expected.size()) ||
        (count == 0 && !expected.empty()))
        return Verdict::fail("delivered " + std::to_string(count) + " bytes where the model has " +
                             std::to_string(expected.size()) + " from " + std::to_string(position_));
    if (!std::equal(delivered.begin(), delivered.end(), expected.begin()))
        return Verdict::fail("wrong bytes from " + std::to_string(position_));
    // Take mode 1, size 10, bytes 7 to 9 missing and position 5: a read of 2 ends at 7, while a
    // read of 4 also delivers 2 bytes but ends at 10.
    int64_t expected_position = count == 0 ? position_ : after[count - 1];
    // Skip mode passes over a gap it has not delivered from only when it
    // still wanted bytes; at the stream's end that takes it to the end.
    if (mode_ == 1 && count == expected.size() && count < static_cast<size_t>(length))
        expected_position = size_;
    if (position != expected_position)
        return Verdict::fail("position " + std::to_string(position) + " where the model has " +
                             std::to_string(expected_position));
    // Reached only when the bytes and the position agree; after a failure the model stays where it
    // was.
    position_ = position;
    return Verdict::pass();
}

// Works from the position the caller gives and leaves the model's own alone. The length asked for
// isn't known here, so in mode 1 a position anywhere from the last byte's end to the end of the
// gap behind it is accepted.
Verdict ReferenceStream::check_changing_read(int64_t before, const Bytes &delivered, int64_t after) const
{
    if (before < 0)
        return Verdict::fail("position " + std::to_string(before) + " before the read");
    int64_t p = before;
    for (size_t i = 0; i < delivered.size(); ++i, ++p) {
        if (mode_ == 1) {
            while (p < size_ && missing(p))
                ++p;
        }
        if (p >= size_)
            return Verdict::fail("delivered " + std::to_string(delivered.size()) + " bytes from " +
                                 std::to_string(before) + ", past the model's end " + std::to_string(size_));
        const uint8_t expected = mode_ == 1 ? part_[static_cast<size_t>(p)] : logical_[static_cast<size_t>(p)];
        if (delivered[i] != expected)
            return Verdict::fail("wrong byte " + std::to_string(i) + " of a read from " + std::to_string(before));
    }
    int64_t latest = p; // skip mode may pass over the gap that follows
    if (mode_ == 1) {
        while (latest < size_ && missing(latest))
            ++latest;
    }
    if (after < p || after > latest)
        return Verdict::fail("position " + std::to_string(after) + " after " + std::to_string(delivered.size()) +
                             " bytes from " + std::to_string(before) + ", where the model has " + std::to_string(p) +
                             (latest != p ? " to " + std::to_string(latest) : ""));
    return Verdict::pass();
}

int64_t ReferenceStream::seek(int64_t offset)
{
    int64_t target = offset;
    if (mode_ == 1) {
        // Inside a gap: the gap's end, past the physical end if it reaches there.
        while (target >= 0 && target < size_ && missing(target))
            ++target;
    }
    // Negative targets land on 0 and those past the end on size_. With bytes 4 to 6 missing, a
    // mode 1 seek to 5 gives 7.
    position_ = std::clamp<int64_t>(target, 0, size_);
    return position_;
}

namespace {

uint32_t little_endian(const Bytes &bytes, size_t offset, int width)
{
    // The lowest byte comes first: 0x34 0x12 gives 0x1234. Bounds aren't checked here, so callers
    // read the field successfully first.
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(bytes[offset + static_cast<size_t>(i)]) << (8 * i);
    return value;
}

} // namespace

std::vector<FieldRead> part_met_reads(const Bytes &met)
{
    std::vector<FieldRead> reads;
    size_t at = 0;
    // A read that the bytes hold; false (and the read listed) when they end inside it.
    auto read = [&](size_t length) {
        reads.push_back({at, length});
        // at never passes met.size(), so this subtraction can't wrap, and a huge length can't
        // overflow a sum.
        if (length > met.size() - at)
            return false;
        at += length;
        return true;
    };
    // The first byte is looked at only once 23 bytes are known to be there, so an empty file stops
    // here with one read listed.
    if (!read(23) || met[0] != 0xE0)
        return reads;
    const uint32_t hashes = little_endian(met, 21, 2);
    for (uint32_t h = 0; h < hashes; ++h) {
        if (!read(16))
            return reads;
    }
    if (!read(4))
        return reads;
    const uint32_t tags = little_endian(met, at - 4, 4);
    for (uint32_t t = 0; t < tags; ++t) {
        if (!read(3))
            return reads;
        // at already stands behind the 3 bytes just read: the type is the first of them, the
        // name's length the other two.
        const uint8_t type = met[at - 3];
        const uint32_t name_length = little_endian(met, at - 2, 2);
        // The name is read last in the condition, so a refused type or length ends the list
        // without a read for the name.
        if ((type != 2 && type != 3 && type != 4) || name_length == 0 || name_length > 1024 || !read(name_length))
            return reads;
        // Type 2 has a 2-byte length before its value; types 3 and 4 have a fixed 4 bytes.
        if (type == 2) {
            if (!read(2))
                return reads;
            const uint32_t value_length = little_endian(met, at - 2, 2);
            if (value_length == 0 || value_length > 1024 || !read(value_length))
                return reads;
        } else if (!read(4)) {
            return reads;
        }
    }
    return reads;
}

CutOutcome part_met_cut(const Bytes &met, size_t cut)
{
    if (cut == 0)
        return CutOutcome::empty;
    for (const FieldRead &field : part_met_reads(met)) {
        // Both comparisons are strict, so a cut between two fields is inside neither: 10 falls
        // inside the header, but 23 gives as_whole.
        if (field.offset < cut && cut < field.offset + field.length)
            return field.offset == 0 ? CutOutcome::inside_header : CutOutcome::inside_field;
    }
    return CutOutcome::as_whole;
}

} // namespace karvel_test
