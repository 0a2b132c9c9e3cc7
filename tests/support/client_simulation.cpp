#include "client_simulation.h"

#include "testkit.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace karvel_test {

namespace fs = std::filesystem;

namespace {

void write_at(const std::string &path, uint64_t offset, const uint8_t *bytes, size_t count)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file)
        file.open(path, std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(count));
    file.flush();
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

void write_whole(const std::string &path, const partmet::Bytes &bytes, std::ios::openmode mode)
{
    std::ofstream file(path, std::ios::binary | mode);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

ClientSimulation::ClientSimulation(std::string dir, std::string base, partmet::Bytes whole, Layout layout,
                                   size_t chunk, unsigned seed, std::string name)
    : dir_(std::move(dir)), base_(std::move(base)), name_(name.empty() ? base_ + ".bin" : std::move(name)),
      whole_(std::move(whole)), layout_(layout), chunk_(chunk), count_((whole_.size() + chunk - 1) / chunk),
      part_path_(dir_ + "/" + base_ + ".part"), met_path_(part_path_ + ".met"), random_(seed)
{
    for (size_t i = 0; i < count_; ++i)
        missing_.push_back(i);
    std::shuffle(missing_.begin(), missing_.end(), random_);
}

bool ClientSimulation::has(size_t chunk) const
{
    return std::find(missing_.begin(), missing_.end(), chunk) == missing_.end();
}

std::vector<std::pair<uint64_t, uint64_t>> ClientSimulation::gaps() const
{
    std::vector<size_t> sorted = missing_;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    for (size_t chunk : sorted) {
        const uint64_t start = chunk * chunk_;
        const uint64_t end = std::min<uint64_t>(start + chunk_, whole_.size());
        if (!gaps.empty() && gaps.back().second == start)
            gaps.back().second = end;
        else
            gaps.emplace_back(start, end);
    }
    return gaps;
}

std::string ClientSimulation::moved_path() const { return dir_ + "/done/" + name_; }

void ClientSimulation::write_chunk(size_t chunk)
{
    const size_t start = chunk * chunk_;
    const size_t end = std::min(start + chunk_, whole_.size());
    write_at(part_path_, start, whole_.data() + start, end - start);
    missing_.erase(std::find(missing_.begin(), missing_.end(), chunk));
}

void ClientSimulation::write_part_met()
{
    const partmet::ClientDownload download{name_, whole_.size(), gaps(), static_cast<uint16_t>(count_)};
    if (layout_ == Layout::amule) {
        // In place, in two writes: a reader may find it cut between them.
        const partmet::Bytes bytes = partmet::amule_part_met(download);
        const size_t half = bytes.size() / 2;
        write_whole(met_path_, partmet::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half)),
                    std::ios::trunc);
        write_whole(met_path_, partmet::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end()),
                    std::ios::app);
        write_whole(met_path_ + ".bak", bytes, std::ios::trunc);
    } else {
        const std::string fresh = met_path_ + ".tmp";
        write_whole(fresh, partmet::emule_part_met(download, base_ + ".part"), std::ios::trunc);
        rename_into_place(fresh);
    }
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

void ClientSimulation::start(const std::vector<uint64_t> &received)
{
    write_whole(part_path_, {}, std::ios::trunc);
    for (uint64_t offset : received) {
        const size_t chunk = static_cast<size_t>(offset / chunk_);
        if (chunk < count_ && !has(chunk))
            write_chunk(chunk);
    }
    write_part_met();
}

bool ClientSimulation::step()
{
    if (missing_.empty())
        return false;
    write_chunk(missing_.front());
    write_part_met();
    return true;
}

void ClientSimulation::receive(size_t chunk)
{
    if (has(chunk))
        return;
    write_chunk(chunk);
    write_part_met();
}

void ClientSimulation::finish(Finish finish)
{
    if (finish == Finish::keep)
        return;
    fs::create_directories(dir_ + "/done");
    fs::rename(part_path_, moved_path());
    fs::remove(met_path_);
    fs::remove(met_path_ + ".bak");
}

void ClientSimulation::remove()
{
    fs::remove(part_path_);
    fs::remove(met_path_);
    fs::remove(met_path_ + ".bak");
}

} // namespace karvel_test
