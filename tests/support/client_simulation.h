// A client downloading a file, as aMule and eMule do it, for the tests and
// the benchmarks of downloads in progress: the file's chunks arrive in a
// random order (some received before the start), each written into the
// part file at its offset, and after each the part.met is written anew —
// in place by aMule (in two writes, so that a reader may catch it cut, then
// its .bak copy), through a new file renamed into place by eMule. At the
// end the client keeps the finished part file with a part.met that lists
// no gap, or moves the file away and removes its part.met.
#pragma once

#include "met_writer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace karvel_test {

class ClientSimulation {
  public:
    enum class Layout { amule, emule };
    enum class Finish { keep, move_away };

    // The download of whole, named name, as DIR/BASE.part and its part.met,
    // in chunks of chunk bytes.
    ClientSimulation(std::string dir, std::string base, partmet::Bytes whole, Layout layout, size_t chunk,
                     unsigned seed, std::string name = "");

    // Writes the part file with the chunks already received (the chunks that
    // hold the offsets of received, each in turn) and the part.met.
    void start(const std::vector<uint64_t> &received = {});
    // The next chunk in the client's order, arrived: written, the part.met
    // anew. False when none is left.
    bool step();
    // Only this chunk arrives next (by index).
    void receive(size_t chunk);
    // After the last chunk: the file moved away (to DIR/done/NAME) and the
    // part.met and its .bak removed; or kept as it is.
    void finish(Finish finish);
    // Every trace of the download removed, unfinished.
    void remove();

    bool complete() const { return missing_.empty(); }
    size_t chunks() const { return count_; }
    size_t missing_chunks() const { return missing_.size(); }
    bool has(size_t chunk) const;
    // [start, end) ranges still missing.
    std::vector<std::pair<uint64_t, uint64_t>> gaps() const;
    const std::string &part_path() const { return part_path_; }
    const std::string &met_path() const { return met_path_; }
    std::string moved_path() const;

  private:
    void write_chunk(size_t chunk);
    void write_part_met();
    void rename_into_place(const std::string &fresh);

    const std::string dir_, base_, name_;
    const partmet::Bytes whole_;
    const Layout layout_;
    const size_t chunk_, count_;
    std::string part_path_, met_path_;
    std::vector<size_t> missing_; // in the order they will come
    std::mt19937 random_;
};

} // namespace karvel_test
