/*
 * Plays a download on disk: blocks of a known file go into a part file, and a part.met listing the
 * remaining gaps is saved beside it. A block index starts in missing_, may pass through claimed_,
 * and is in neither once its bytes are written; gaps() and the part.met are derived from missing_
 * alone. start() makes the files and comes first, then step(), receive(), claim() and flush() move
 * blocks along, and finish() or remove() ends the download. The file helpers report to the
 * after_each hook through done(), in the middle of the calling method, so a hook sees the states
 * between two operations.
 */
#include "client_simulation.h"

#include "testkit.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace karvel_test {

namespace fs = std::filesystem;
using Kind = ClientSimulation::FileOperation::Kind;

namespace {

// Opening for both reading and writing keeps the bytes already there but does not create a file;
// the second open does that when the first fails. Writing past the end leaves a gap that reads as
// zeros.
void write_at(const std::string &path, uint64_t offset, const uint8_t *bytes, size_t count)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file)
        file.open(path, std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(count));
    file.close();
    // Checked after close(), since buffered bytes may reach the file only then and a full disk
    // shows up there.
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// mode is std::ios::trunc to replace the content or std::ios::app to add to it.
void write_whole(const std::string &path, const partmet::Bytes &bytes, std::ios::openmode mode)
{
    std::ofstream file(path, std::ios::binary | mode);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// Written from one buffer of 1 MiB so that a large file needs no memory of its size: 2.5 MiB goes
// out as 1, 1 and 0.5. Size 0 leaves an empty file.
void write_zeros(const std::string &path, uint64_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::vector<char> zeros(1 << 20, 0);
    for (uint64_t left = size; left > 0 && file;) {
        const auto piece = static_cast<std::streamsize>(std::min<uint64_t>(left, zeros.size()));
        file.write(zeros.data(), piece);
        left -= static_cast<uint64_t>(piece);
    }
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// Blocks of chunk bytes by offset; in aMule's order none crosses a part's end,
// as its requests do not.
std::vector<std::pair<uint64_t, uint64_t>> blocks_of(uint64_t size, size_t chunk, ClientSimulation::Order order,
                                                      uint64_t part)
{
    // A chunk of 0 would never advance the inner loop, nor a part of 0 the outer one in aMule's
    // order.
    if (chunk == 0 || part == 0)
        throw std::invalid_argument("a client simulation needs blocks and parts of some bytes");
    // With size 25, chunk 4 and part 10, aMule's order gives 8 blocks, as [8,10) and [18,20) are
    // cut at the parts' ends. The shuffled order takes the file as one span and gives 7, with just
    // [24,25) short. An empty file has no blocks.
    const uint64_t span = order == ClientSimulation::Order::amule ? part : size;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    for (uint64_t from = 0; from < size; from += span) {
        const uint64_t to = std::min(from + span, size);
        for (uint64_t start = from; start < to; start += chunk)
            blocks.emplace_back(start, std::min<uint64_t>(start + chunk, to));
    }
    return blocks;
}

// INCOMING/NAME, or NAME(0).EXT, NAME(1).EXT, ... when it is taken, as aMule
// leaves a file of the same name where it is.
std::string free_name(const fs::path &folder, const std::string &name)
{
    // The number goes before the last extension: film.avi becomes film(0).avi, and a.tar.gz
    // becomes a.tar(0).gz.
    const fs::path plain(name);
    fs::path candidate = folder / plain;
    for (unsigned count = 0; fs::exists(candidate); ++count)
        candidate = folder / (plain.stem().string() + "(" + std::to_string(count) + ")" + plain.extension().string());
    return candidate.string();
}

} // namespace

ClientSimulation::ClientSimulation(std::string dir, std::string base, partmet::Bytes whole, Layout layout,
                                   size_t chunk, unsigned seed, std::string name)
    : ClientSimulation(std::move(dir), std::move(base), std::move(whole), layout, chunk, seed, std::move(name), {})
{
}

// Members are initialised in the order the class declares them, not the order written here.
// blocks_ reads whole_, chunk_ and options_, and the paths read dir_ and base_, so those must stay
// declared earlier.
ClientSimulation::ClientSimulation(std::string dir, std::string base, partmet::Bytes whole, Layout layout,
                                   size_t chunk, unsigned seed, std::string name, Options options)
    : dir_(std::move(dir)), base_(std::move(base)), name_(name.empty() ? base_ + ".bin" : std::move(name)),
      whole_(std::move(whole)), layout_(layout), chunk_(chunk), options_(std::move(options)),
      blocks_(blocks_of(whole_.size(), chunk_, options_.order, options_.part_size)),
      part_path_(dir_ + "/" + base_ + ".part"), met_path_(part_path_ + ".met"), random_(seed)
{
    for (size_t i = 0; i < blocks_.size(); ++i)
        missing_.push_back(i);
    if (options_.order == Order::shuffled) {
        // The same seed gives the same order again with the same standard library.
        std::shuffle(missing_.begin(), missing_.end(), random_);
    } else if (whole_.size() > options_.part_size && whole_.size() % options_.part_size != 0) {
        // One source: the short last part first, then from the first part on.
        const uint64_t last_part = whole_.size() / options_.part_size * options_.part_size;
        // With size 25, part 10 and chunk 4, last_part is 20 and block 6 is the first at or after
        // it, so the order becomes 6, 7, 0, 1, 2, 3, 4, 5. Such a block exists because aMule's
        // blocks start anew at each part.
        const auto first_of_last = std::find_if(missing_.begin(), missing_.end(),
                                                [&](size_t i) { return blocks_[i].first >= last_part; });
        std::rotate(missing_.begin(), first_of_last, missing_.end());
    }
}

bool ClientSimulation::has(size_t chunk) const
{
    // An index past the last block is not in missing_ either, so the range is tested first.
    return chunk < blocks_.size() && std::find(missing_.begin(), missing_.end(), chunk) == missing_.end();
}

bool ClientSimulation::written(size_t chunk) const
{
    return has(chunk) && std::find(claimed_.begin(), claimed_.end(), chunk) == claimed_.end();
}

std::vector<std::pair<uint64_t, uint64_t>> ClientSimulation::gaps() const
{
    // missing_ is in order of arrival, so a sorted copy is needed before neighbours can be joined.
    // Missing blocks [18,20), [20,24) and [24,25) become the one gap [18,25). Claimed blocks have
    // left missing_ and so count as received.
    std::vector<size_t> sorted = missing_;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    for (size_t chunk : sorted) {
        const auto [start, end] = blocks_[chunk];
        if (!gaps.empty() && gaps.back().second == start)
            gaps.back().second = end;
        else
            gaps.emplace_back(start, end);
    }
    return gaps;
}

std::string ClientSimulation::moved_path() const { return dir_ + "/done/" + name_; }

std::string ClientSimulation::incoming_path() const
{
    if (!options_.incoming.empty())
        return options_.incoming;
    // Worked out from the text of the path, without following links: /t/Temp gives /t/Incoming.
    return ((fs::path(dir_) / "..").lexically_normal() / "Incoming").string();
}

// Called after the operation has succeeded; the helpers throw before reaching it when a write
// fails.
void ClientSimulation::done(Kind kind, const std::string &path, const std::string &target, uint64_t offset,
                            uint64_t bytes) const
{
    if (options_.after_each)
        options_.after_each(FileOperation{kind, path, target, offset, bytes});
}

void ClientSimulation::rewrite(const std::string &path, const partmet::Bytes &bytes) const
{
    write_whole(path, bytes, std::ios::trunc);
    done(Kind::rewrite, path, "", 0, bytes.size());
}

void ClientSimulation::copy(const std::string &from, const std::string &to) const
{
    // The whole file is held in memory while it is copied.
    const partmet::Bytes bytes = read_file(from);
    write_whole(to, bytes, std::ios::trunc);
    done(Kind::copy, from, to, 0, bytes.size());
}

void ClientSimulation::remove_if_there(const std::string &path) const
{
    // fs::remove returns false when there was nothing to remove, and then no operation is
    // reported.
    if (fs::remove(path))
        done(Kind::remove, path);
}

// Leaves the part.met as it was, so a caller that wants the block listed as received must call
// write_part_met() afterwards. chunk must be below chunks(), as the index is not checked.
void ClientSimulation::write_chunk(size_t chunk)
{
    const auto [start, end] = blocks_[chunk];
    write_at(part_path_, start, whole_.data() + start, static_cast<size_t>(end - start));
    // The hook runs before the block leaves missing_, so has() called from it still answers false
    // for a block written straight from there.
    done(Kind::write, part_path_, "", start, end - start);
    // A claimed block has already left missing_, so flush() passes here without erasing anything.
    const auto coming = std::find(missing_.begin(), missing_.end(), chunk);
    if (coming != missing_.end())
        missing_.erase(coming);
}

// Saves the current gaps in the way the layout and options choose. Change missing_ before calling
// it, since the gaps are taken at the start.
void ClientSimulation::write_part_met()
{
    const partmet::ClientDownload download{name_, whole_.size(), gaps(), static_cast<uint16_t>(blocks_.size())};
    if (layout_ == Layout::amule) {
        const partmet::Bytes bytes = partmet::amule_part_met(download);
        if (options_.met_write == MetWrite::in_two_writes) {
            // A reader may find it cut between the two.
            const auto half = static_cast<std::ptrdiff_t>(bytes.size() / 2);
            // 301 bytes are split into 150 and 151. The hook is called after the first half, when
            // the file on disk is cut, and again after the second.
            rewrite(met_path_, partmet::Bytes(bytes.begin(), bytes.begin() + half));
            write_whole(met_path_, partmet::Bytes(bytes.begin() + half, bytes.end()), std::ios::app);
            done(Kind::append, met_path_, "", 0, bytes.size() - static_cast<size_t>(half));
        } else if (options_.met_write == MetWrite::anew) {
            const std::string backup = met_path_ + ".backup";
            copy(met_path_, backup);
            remove_if_there(met_path_);
            {
                // Made anew and written field by field, then closed once: a
                // reader sees it grow.
                constexpr size_t piece = 16;
                std::ofstream out(met_path_, std::ios::binary | std::ios::trunc);
                for (size_t at = 0; at < bytes.size(); at += piece) {
                    out.write(reinterpret_cast<const char *>(bytes.data() + at),
                              static_cast<std::streamsize>(std::min(piece, bytes.size() - at)));
                    // Without the flush the stream would hold the small pieces back, and a reader
                    // would not see the file grow.
                    out.flush();
                }
                out.close();
                if (!out)
                    throw std::runtime_error("cannot write " + met_path_);
            }
            // The pieces count as one operation, reported once the file is closed.
            done(Kind::rewrite, met_path_, "", 0, bytes.size());
            remove_if_there(backup);
            remove_if_there(met_path_ + ".bak");
        } else {
            rewrite(met_path_, bytes);
        }
        // Reached by all three ways of writing, so the .bak matches the part.met just saved.
        copy(met_path_, met_path_ + ".bak");
        return;
    }
    const std::string fresh = met_path_ + ".tmp";
    // The new file is complete and closed before the old part.met is touched, so a reader of
    // met_path_ never finds it half written.
    rewrite(fresh, partmet::emule_part_met(download, base_ + ".part"));
    if (options_.replace == Replace::remove_then_rename)
        remove_if_there(met_path_); // no part.met until the rename
    rename_into_place(fresh);
    done(Kind::rename, fresh, met_path_);
    if (options_.replace == Replace::remove_then_rename)
        copy(met_path_, met_path_ + ".bak");
}

// Windows refuses a rename onto a file that anyone holds open, however
// shared: while a reader looks at the old part.met, for a moment. Tried
// again, as the client's next save would.
void ClientSimulation::rename_into_place(const std::string &fresh)
{
    std::error_code error;
    fs::rename(fresh, met_path_, error);
    if (!error)
        return;
    // Gives up after ten seconds. The exception then carries the error of the first attempt, not
    // of the last.
    const bool renamed = wait_until(
        [&] {
            std::error_code again;
            fs::rename(fresh, met_path_, again);
            return !again;
        },
        std::chrono::seconds(10));
    if (!renamed)
        throw std::runtime_error("cannot rename " + fresh + " to " + met_path_ + ": " + error.message());
}

// To be called once, before blocks arrive: it empties the part file but does not put received
// blocks back into missing_.
void ClientSimulation::start(const std::vector<uint64_t> &received)
{
    if (options_.part_file == PartFile::preallocated) {
        write_zeros(part_path_, whole_.size());
        done(Kind::rewrite, part_path_, "", 0, whole_.size());
    } else {
        rewrite(part_path_, {});
    }
    for (uint64_t offset : received) {
        // Finds the first block that starts after the offset; the one before it holds the offset.
        // With blocks starting at 0, 4, 8 and 10, offset 9 finds index 3 and so block 2, [8,10).
        const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                            [](uint64_t at, const auto &block) { return at < block.first; });
        // An offset at or past the end would otherwise be taken for the last block. The first test
        // holds when there are no blocks, since the first one starts at 0.
        if (after == blocks_.begin() || offset >= whole_.size())
            continue;
        const auto chunk = static_cast<size_t>(after - blocks_.begin() - 1);
        // Two offsets in one block write it once.
        if (!has(chunk))
            write_chunk(chunk);
    }
    write_part_met();
}

// Blocks still to come go before claimed ones, so after a claim the flush is one extra step at the
// end that also returns true.
bool ClientSimulation::step()
{
    if (!missing_.empty()) {
        write_chunk(missing_.front());
        write_part_met();
        return true;
    }
    if (claimed_.empty())
        return false;
    flush();
    return true;
}

void ClientSimulation::receive(size_t chunk)
{
    // A block that is claimed counts as received too: it stays in the buffer and the part.met is
    // not saved again.
    if (has(chunk))
        return;
    write_chunk(chunk);
    write_part_met();
}

size_t ClientSimulation::claim(size_t count)
{
    // Asking for more than is left takes what there is; taking none leaves the part.met untouched.
    const size_t taken = std::min(count, missing_.size());
    claimed_.insert(claimed_.end(), missing_.begin(), missing_.begin() + static_cast<std::ptrdiff_t>(taken));
    missing_.erase(missing_.begin(), missing_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken > 0)
        write_part_met();
    return taken;
}

bool ClientSimulation::claim_block(size_t chunk)
{
    const auto coming = std::find(missing_.begin(), missing_.end(), chunk);
    if (coming == missing_.end())
        return false;
    // Takes the block out of its turn; the others keep their order.
    missing_.erase(coming);
    claimed_.push_back(chunk);
    write_part_met();
    return true;
}

void ClientSimulation::flush()
{
    if (claimed_.empty())
        return;
    // write_chunk() erases from missing_ and not from claimed_, so the loop's iterators stay
    // valid. The list is cleared after the loop, so a hook sees written() answer false for these
    // blocks until the last one is in.
    for (size_t chunk : claimed_)
        write_chunk(chunk);
    claimed_.clear();
    write_part_met();
}

// Claimed blocks are written first, whichever end is chosen. Keeping and moving away do not fetch
// missing blocks, so step until complete() before asking for those.
void ClientSimulation::finish(Finish finish)
{
    flush();
    switch (finish) {
    case Finish::keep:
        finished_path_ = part_path_;
        return;
    case Finish::move_away:
        // create_directories returns false for a folder that is already there, and then no
        // operation is reported.
        if (fs::create_directories(dir_ + "/done"))
            done(Kind::make_folder, dir_ + "/done");
        fs::rename(part_path_, moved_path());
        done(Kind::rename, part_path_, moved_path());
        remove_if_there(met_path_);
        remove_if_there(met_path_ + ".bak");
        finished_path_ = moved_path();
        return;
    case Finish::move_to_incoming:
    case Finish::move_to_incoming_without_last_met:
    case Finish::copy_to_incoming:
        to_incoming(finish);
        return;
    }
}

void ClientSimulation::to_incoming(Finish finish)
{
    if (finish == Finish::move_to_incoming_without_last_met) {
        // write_chunk() removes the front block from missing_, which is what ends this loop.
        while (!missing_.empty())
            write_chunk(missing_.front());
    } else {
        while (step()) {
        }
        write_part_met(); // the one of the completion, listing no gap
    }
    const std::string folder = incoming_path();
    if (fs::create_directories(folder))
        done(Kind::make_folder, folder);
    // The name is chosen just before the move, and finished_path_ keeps it, as it may differ from
    // name_.
    const std::string target = free_name(folder, name_);
    // A copy leaves the part file behind, so it is removed separately and the hook sees a moment
    // with both files.
    if (finish == Finish::copy_to_incoming) {
        copy(part_path_, target);
        remove_if_there(part_path_);
    } else {
        fs::rename(part_path_, target);
        done(Kind::rename, part_path_, target);
    }
    // The part.met goes after the file has reached its target, so it still stands beside no part
    // file for a moment.
    remove_if_there(met_path_);
    remove_if_there(met_path_ + ".bak");
    finished_path_ = target;
}

// Files that are not there are passed over. The lists of blocks in memory stay as they were.
void ClientSimulation::remove()
{
    remove_if_there(part_path_);
    remove_if_there(met_path_);
    remove_if_there(met_path_ + ".bak");
}

} // namespace karvel_test
