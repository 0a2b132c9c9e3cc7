/*
 * Serves reads at any offset by lending live streams from a pool, one stream to a read. read()
 * takes a stream, moves it to the offset if it stands elsewhere, reads until the count is met or
 * the stream stops, and hands it back. Each stream that take() yields must be matched by one
 * give_back() or discard(), or busy_ stays too high and a later take() may wait for a stream that
 * never comes. mutex_ guards the pool, its count and the truncation text, and is not held while a
 * stream opens or reads.
 */
#include "open_file.h"

#include <algorithm>
#include <climits>

namespace karvel_mount {

namespace {

constexpr size_t kept_idle = 4; // streams kept for the reads to come; more are closed

} // namespace

bool WaitingReads::take()
{
    std::lock_guard lock(mutex_);
    // Refuses at once rather than queueing: with most_ at 4, a fifth take() is false until a place
    // is given back.
    if (taken_ >= most_)
        return false;
    ++taken_;
    return true;
}

void WaitingReads::give_back()
{
    std::lock_guard lock(mutex_);
    // Only after a take() that returned true: taken_ is unsigned and would wrap from 0 to its
    // largest value, refusing every later take().
    --taken_;
}

OpenFile::OpenFile(dl::Module &module, MountedFile file, dl::OpenOptions options, dl::LiveOptions live)
    : module_(module), file_(std::move(file)), options_(std::move(options)), live_(std::move(live))
{
}

dl::Result<std::unique_ptr<OpenFile>> OpenFile::open(dl::Module &module, MountedFile file,
                                                     const dl::OpenOptions &options, const dl::LiveOptions &live)
{
    std::unique_ptr<OpenFile> opened(new OpenFile(module, std::move(file), options, live));
    // The parameter file has been moved from by now, so the path comes from the object's own copy.
    dl::Result<std::unique_ptr<dl::LiveStream>> first =
        dl::LiveStream::open(module, opened->file_.path, opened->options_, opened->live_);
    if (!first)
        return dl::Failure{first.reason()};
    // No lock is needed: no other thread has the object yet.
    opened->idle_.push_back(std::move(*first));
    return opened;
}

bool OpenFile::cut_short(dl::LiveStream &stream)
{
    const int64_t at = stream.position();
    if (at >= static_cast<int64_t>(file_.size) || stream.end() != dl::LiveEnd::none)
        return false;
    // A look now: the watcher's last may be older than the cut.
    const std::shared_ptr<const dl::Snapshot> now = stream.watcher().current(dl::Clock::duration::zero());
    // With a size of 1000 and the stream at 600, a part file of 600 bytes is cut short, while one
    // of 800 still holds bytes to read. Where the part.met is gone too, a missing part file is not
    // counted as a cut.
    if (!now->met.found || (now->part.found && now->part.size > static_cast<uint64_t>(at)))
        return false;
    std::lock_guard lock(mutex_);
    truncation_ = now->part.found ? "its part file was cut short to " + std::to_string(now->part.size) +
                                        " bytes: " + now->part_path
                                  : "its part file is gone: " + now->part_path;
    return true;
}

std::string OpenFile::truncation() const
{
    std::lock_guard lock(mutex_);
    return truncation_;
}

size_t OpenFile::streams() const
{
    std::lock_guard lock(mutex_);
    return idle_.size() + busy_;
}

std::unique_ptr<dl::LiveStream> OpenFile::take(int64_t offset)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!idle_.empty()) {
            // A stream already at the offset spares a seek, which suits sequential reads; failing
            // that, the one given back last is taken.
            auto chosen = std::find_if(idle_.begin(), idle_.end(),
                                       [offset](const auto &stream) { return stream->position() == offset; });
            if (chosen == idle_.end())
                chosen = idle_.end() - 1;
            std::unique_ptr<dl::LiveStream> stream = std::move(*chosen);
            idle_.erase(chosen);
            ++busy_;
            return stream;
        }
        // Every stream is busy: one more, opened outside the lock.
        ++busy_;
        // Other reads can take and return streams while this one opens.
        lock.unlock();
        dl::Result<std::unique_ptr<dl::LiveStream>> stream = dl::LiveStream::open(module_, file_.path, options_, live_);
        lock.lock();
        if (stream)
            return std::move(*stream);
        --busy_;
        // The download is gone (or between two writes): the next stream that comes back.
        if (busy_ == 0 && idle_.empty())
            return nullptr;
        returned_.wait(lock, [this] { return !idle_.empty() || busy_ == 0; });
        // The lock is held again, so an idle stream seen here is still there when the loop goes
        // round to pick it.
        if (idle_.empty())
            return nullptr;
    }
}

void OpenFile::give_back(std::unique_ptr<dl::LiveStream> stream)
{
    // Declared outside the locked block, so that a surplus stream is closed after the mutex is
    // released.
    std::unique_ptr<dl::LiveStream> closed;
    {
        std::lock_guard lock(mutex_);
        --busy_;
        if (idle_.size() < kept_idle)
            idle_.push_back(std::move(stream));
        else
            closed = std::move(stream);
    }
    returned_.notify_all();
}

void OpenFile::discard()
{
    {
        std::lock_guard lock(mutex_);
        --busy_;
    }
    // A waiter in take() must also learn that busy_ has reached 0.
    returned_.notify_all();
}

OpenFile::Read OpenFile::read(int64_t offset, uint8_t *buffer, size_t count, const dl::ReaderStop &stop,
                              WaitingReads *waiting)
{
    Read result;
    for (;;) {
        std::unique_ptr<dl::LiveStream> stream = take(offset);
        if (!stream) {
            result.stop = Read::Stop::removed;
            return result;
        }
        // Whether the caller's stop ended the read, as it is told of it.
        bool cut = false;
        dl::ReaderStop mine = stop;
        // Once true, the answer stays true, so the reason is still known after the read returns.
        // The function refers to locals of this call, so the stop must be cleared before the
        // stream goes back to the pool.
        mine.ask = [&stop, &cut] {
            cut = cut || (stop.ask && stop.ask());
            return cut;
        };
        stream->set_stop(mine);
        if (stream->position() != offset && !stream->seek(offset)) {
            stream->set_stop({});
            give_back(std::move(stream));
            result.stop = Read::Stop::failed;
            return result;
        }
        while (result.count < count) {
            const auto want = static_cast<int32_t>(std::min<size_t>(count - result.count, INT32_MAX));
            // A place among the waiting, taken before the wait begins.
            const bool waits = waiting != nullptr && stream->would_wait();
            const bool placed = waits && waiting->take();
            // Kept to be restored after the read: the stream outlives this call, and a later read
            // with a place must wait as long as usual.
            const std::chrono::milliseconds limit = stream->wait_limit();
            if (waits && !placed) {
                stream->set_wait(std::chrono::milliseconds::zero());
                result.not_waited = true;
            }
            const int32_t got = stream->read(buffer + result.count, want);
            // The place is held for one stream read, not for the whole loop.
            if (placed)
                waiting->give_back();
            else if (waits)
                stream->set_wait(limit);
            if (got < 0) {
                result.stop = Read::Stop::failed;
                break;
            }
            if (got == 0) {
                // A stop by token does not pass through ask, so it is looked up here.
                cut = cut || stop.token.stop_requested();
                // The caller's stop comes first, and cut_short() last but for the plain end, since
                // it looks at the files anew.
                result.stop = cut                                     ? Read::Stop::cut
                              : stream->end() == dl::LiveEnd::removed ? Read::Stop::removed
                              : cut_short(*stream)                    ? Read::Stop::truncated
                                                                      : Read::Stop::end;
                break;
            }
            result.count += static_cast<size_t>(got);
        }
        stream->set_stop({});
        if (result.stop == Read::Stop::removed && result.count == 0) {
            // This stream saw the download go while it had gaps; another may
            // have seen its last table with none, and reads on.
            stream.reset();
            discard();
            // No bytes have been delivered, so the next stream can start at the same offset.
            continue;
        }
        give_back(std::move(stream));
        return result;
    }
}

} // namespace karvel_mount
