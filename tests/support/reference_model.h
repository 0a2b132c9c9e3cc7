// An independent model of the logical stream that a part download shows in
// each gap mode, built from the part file's bytes and the gap ranges alone.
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

} // namespace karvel_test
