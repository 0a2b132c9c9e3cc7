// An independent model of the logical stream that a part download shows in
// each gap mode, built from the part file's bytes and the gap ranges alone;
// and a model of the reads that the module's part.met reader makes, from the
// layout of the part.met alone.
#pragma once

#include "testkit.h"

#include <string>

namespace karvel_test {

// The outcome of one check against the model: why it failed, or nothing.
class Verdict {
  public:
    static Verdict pass() { return Verdict(true, {}); }
    static Verdict fail(std::string why) { return Verdict(false, std::move(why)); }
    explicit operator bool() const { return passed_; }
    const std::string &message() const { return why_; }

  private:
    Verdict(bool passed, std::string why) : passed_(passed), why_(std::move(why)) {}
    bool passed_;
    std::string why_;
};

class ReferenceStream {
  public:
    ReferenceStream(const Bytes &part, const std::vector<Gap> &gaps, int32_t mode);

    int64_t size() const { return size_; }
    int64_t position() const { return position_; }
    bool at_end() const;

    // Checks one Read's outcome against the model and moves the model on.
    // A read may end early only where the plain reader's pieces meet.
    Verdict check_read(int32_t length, const Bytes &delivered, int64_t position, bool may_end_early);
    // The position a seek must reach; the model moves there.
    int64_t seek(int64_t offset);

    // For a part file that changes while it is read (it grows, shrinks, a
    // listed piece vanishes) or a stream that cannot seek, the module may see
    // less than the model, at any moment: a read from position before gave
    // delivered and left the stream at after. The bytes must be the model's
    // from before on, and after must be where they end (skip mode: up to the
    // next byte present). The model is made over every byte the file held.
    Verdict check_changing_read(int64_t before, const Bytes &delivered, int64_t after) const;

  private:
    bool missing(int64_t physical) const;

    Bytes part_;
    std::vector<bool> missing_;
    int32_t mode_;
    // remove: the present bytes; zero-fill: the part with zeros; skip: the part.
    Bytes logical_;
    int64_t size_;
    int64_t position_ = 0;
};

// One read of the part.met reader: a field of length bytes at offset.
struct FieldRead {
    size_t offset;
    size_t length;
};

// The reads that the module's part.met reader makes of a file, one for each
// field (the header, each hash, the tag count, each tag's type and name
// length, name, value length and value), in order, up to the read at which
// it stops: after the last tag, at a field that the bytes end inside (its
// read is the last one listed), or at a field whose test fails. Nothing but
// the layout: a tag's type and lengths.
std::vector<FieldRead> part_met_reads(const Bytes &met);

// How the reader fares with a part.met cut at an offset, its bytes from
// there on in a listed file that follows it.
enum class CutOutcome {
    empty,         // nothing before the cut: the first file is empty
    inside_header, // the header read comes back short: refused without a message
    inside_field,  // a later read comes back short: "unexpected EOF"
    as_whole,      // the cut lies where a field begins or past the last read: as the whole file
};
CutOutcome part_met_cut(const Bytes &met, size_t cut);

} // namespace karvel_test
