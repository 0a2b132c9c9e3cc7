// A client downloading a file, as aMule and eMule do it, for the tests and
// the benchmarks of downloads in progress. The file comes in blocks, each
// written into the part file at its offset, and after each the part.met is
// written anew: in place by aMule (by default in two writes, so that a
// reader may catch it cut; then its .bak copy), through a new file by eMule
// (by default renamed over the old one; or as eMule really does it: the old
// one removed, the new one renamed into place, then copied to its .bak).
//
// The blocks come in a random order (some received before the start), or
// in aMule's order with one source: the last part first when it is shorter
// than a part, then from the first part on, each part's blocks in turn. The
// part file is sparse (holes where nothing came) or preallocated with zeros.
// Blocks may be claimed by the part.met before their bytes are in the part
// file, as aMule's write buffer does, until a flush writes them.
//
// At the end the client keeps the finished part file with a part.met that
// lists no gap; or moves the file away and removes its part.met; or, as
// aMule and eMule do, writes the part.met without gaps and at once moves the
// file to the Incoming folder beside its own (renamed, or copied then
// removed when that is on another file system) and removes the part.met
// and its .bak. Every file is closed after each write, as the clients do;
// a hook sees each file operation once it is done.
//
// It does not hash, verify or corrupt anything, talks to no network and
// keeps no time of its own: the caller says when the next block comes.
#pragma once

#include "met_writer.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace karvel_test {

class ClientSimulation {
  public:
    enum class Layout { amule, emule };
    enum class Finish {
        keep,      // the part file and its part.met stay
        move_away, // the part file renamed to DIR/done/NAME, the part.met and its .bak removed
        // As the clients do: the part.met without gaps, then at once the part
        // file renamed to INCOMING/NAME, the part.met and its .bak removed.
        move_to_incoming,
        // The same when the reader never sees that part.met: the blocks left
        // written to the part file, then at once the move and the removals.
        move_to_incoming_without_last_met,
        // Incoming on another file system: the part.met without gaps, the part
        // file copied to INCOMING/NAME, then it, the part.met and its .bak removed.
        copy_to_incoming,
    };
    enum class Order {
        shuffled, // blocks of chunk bytes in a random order
        amule,    // the last part first when shorter than a part, then from the first on, in blocks in order
    };
    enum class PartFile {
        sparse,       // holes where nothing was written
        preallocated, // the whole size in zeros from the start
    };
    // How aMule writes its part.met: in place (truncated, written, closed),
    // in two writes or one; or anew, as aMule 2.3.3 does: a .backup copy of
    // it made, it removed, a new file made and written a little at a time,
    // the .backup removed, then the .bak removed and copied anew.
    enum class MetWrite { in_two_writes, in_one_write, anew };
    // How eMule replaces its part.met with the NAME.part.met.tmp it wrote:
    // by default in its own order, in which a reader may find no part.met
    // for a moment (its part file and .bak still there).
    enum class Replace {
        rename_over,        // renamed over the old one; no .bak
        remove_then_rename, // eMule's own: the old one removed, the new renamed, then copied to the .bak
    };

    // One file operation, done and its file closed.
    struct FileOperation {
        enum class Kind {
            write,       // bytes written into the part file at their offset
            rewrite,     // a file opened with truncation, written, closed
            append,      // bytes added at a file's end
            copy,        // path copied to target
            rename,      // path renamed to target
            remove,      // path removed
            make_folder, // path made
        };
        Kind kind;
        std::string path;
        std::string target;
        uint64_t offset = 0, bytes = 0; // of a write
    };

    static constexpr uint64_t ed2k_part_size = 9728000; // bytes of a part, the unit of ED2K's hashes

    struct Options {
        Order order = Order::shuffled;
        uint64_t part_size = ed2k_part_size; // of aMule's order
        PartFile part_file = PartFile::sparse;
        MetWrite met_write = MetWrite::in_two_writes; // aMule's
        Replace replace = Replace::remove_then_rename; // eMule's
        std::string incoming;                         // empty: DIR/../Incoming
        // Called after each file operation (a test looks at the files then).
        std::function<void(const FileOperation &)> after_each;
    };

    // The download of whole, named name, as DIR/BASE.part and its part.met,
    // in blocks of chunk bytes.
    ClientSimulation(std::string dir, std::string base, partmet::Bytes whole, Layout layout, size_t chunk,
                     unsigned seed, std::string name = "");
    ClientSimulation(std::string dir, std::string base, partmet::Bytes whole, Layout layout, size_t chunk,
                     unsigned seed, std::string name, Options options);

    // Writes the part file with the blocks already received (the blocks that
    // hold the offsets of received, each in turn) and the part.met.
    void start(const std::vector<uint64_t> &received = {});
    // The next block in the client's order, arrived: written, the part.met
    // anew; or, when none is left to come, the claimed ones flushed. False
    // when complete.
    bool step();
    // Only this block arrives next (by index).
    void receive(size_t chunk);
    // The next count blocks in the client's order taken into the client's
    // write buffer: the part.met written anew, claiming them, their bytes
    // not yet in the part file. How many were taken.
    size_t claim(size_t count);
    // Only this block (by index) taken into the write buffer next; false
    // when it is not missing.
    bool claim_block(size_t chunk);
    // The claimed blocks written into the part file, in the order they came,
    // then the part.met anew. Nothing when none is claimed.
    void flush();
    // After the last block (with claimed ones flushed first): see Finish.
    // The ends to Incoming write the blocks still to come themselves. An
    // INCOMING/NAME already there leaves it, as aMule does: NAME(0).EXT, ...
    void finish(Finish finish);
    // Every trace of the download removed, unfinished.
    void remove();

    // Every byte in the part file and the part.met listing no gap.
    bool complete() const { return missing_.empty() && claimed_.empty(); }
    size_t chunks() const { return blocks_.size(); }
    size_t missing_chunks() const { return missing_.size(); }
    // Received as the part.met says, its bytes written or only claimed.
    bool has(size_t chunk) const;
    // Received and its bytes in the part file.
    bool written(size_t chunk) const;
    size_t claimed_chunks() const { return claimed_.size(); }
    // [start, end) of a block, by index; blocks are by offset.
    std::pair<uint64_t, uint64_t> block(size_t chunk) const { return blocks_.at(chunk); }
    // [start, end) ranges the part.met lists missing.
    std::vector<std::pair<uint64_t, uint64_t>> gaps() const;
    const std::string &part_path() const { return part_path_; }
    const std::string &met_path() const { return met_path_; }
    std::string moved_path() const;
    // The folder the ends to Incoming move the file into.
    std::string incoming_path() const;
    // Where the finished file is after finish(): the part file when kept;
    // empty before.
    const std::string &finished_path() const { return finished_path_; }

  private:
    void write_chunk(size_t chunk);
    void write_part_met();
    void done(FileOperation::Kind kind, const std::string &path, const std::string &target = "", uint64_t offset = 0,
              uint64_t bytes = 0) const;
    void rewrite(const std::string &path, const partmet::Bytes &bytes) const;
    void copy(const std::string &from, const std::string &to) const;
    void remove_if_there(const std::string &path) const;
    void to_incoming(Finish finish);
    void rename_into_place(const std::string &fresh);

    const std::string dir_, base_, name_;
    const partmet::Bytes whole_;
    const Layout layout_;
    const size_t chunk_;
    const Options options_;
    std::vector<std::pair<uint64_t, uint64_t>> blocks_; // by offset
    std::string part_path_, met_path_, finished_path_;
    std::vector<size_t> missing_; // in the order they will come
    std::vector<size_t> claimed_; // in the part.met, not yet in the part file, in the order they came
    std::mt19937 random_;
};

// The ways a client ends a download in its Incoming folder, each with a
// line for a test's trace.
struct ClientEnd {
    const char *what;
    ClientSimulation::Finish finish;
};
inline constexpr ClientEnd ends_in_incoming[] = {
    {"the part.met with no gap, then the move", ClientSimulation::Finish::move_to_incoming},
    {"the move with no such part.met", ClientSimulation::Finish::move_to_incoming_without_last_met},
    {"a copy to another file system, then the removal", ClientSimulation::Finish::copy_to_incoming},
};

} // namespace karvel_test
