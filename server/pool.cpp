#include "pool.h"

#include <vector>

namespace karvel_server {

bool BodyKey::operator==(const BodyKey &other) const
{
    // The part file's time is not asked: it changes with every write of the
    // client, and an open stream reads those bytes as they are.
    return path == other.path && mode == other.mode && met == other.met && part.same_file(other.part) &&
           part.size == other.part.size;
}

std::optional<BodyKey> key_of(const dl::CatalogEntry &listed, dl::GapMode mode)
{
    if (!dl::row_of(mode).keeps_offsets || !listed.met_stamp.settled() || !listed.met_stamp.regular)
        return std::nullopt;
    return BodyKey{listed.path, mode, listed.met_stamp, listed.part_stamp};
}

std::unique_ptr<BodySource> BodyPool::take(const BodyKey &key)
{
    std::unique_ptr<BodySource> body;
    std::vector<std::unique_ptr<BodySource>> stale; // closed outside the lock
    {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.end(); it != kept_.begin();) {
            --it;
            if (it->key.path != key.path || it->key.mode != key.mode)
                continue;
            if (it->key == key) {
                if (!body) {
                    body = std::move(it->body);
                    it = kept_.erase(it);
                }
                continue;
            }
            // Its download has changed since: it is no use to anyone.
            stale.push_back(std::move(it->body));
            it = kept_.erase(it);
        }
    }
    return body;
}

std::optional<int64_t> BodyPool::size_of(const BodyKey &key) const
{
    std::lock_guard lock(mutex_);
    for (const Kept &kept : kept_) {
        if (kept.key == key)
            return kept.body->size();
    }
    return std::nullopt;
}

void BodyPool::put(BodyKey key, std::unique_ptr<BodySource> body)
{
    std::unique_ptr<BodySource> oldest;
    std::lock_guard lock(mutex_);
    if (kept_.size() >= at_most_) {
        oldest = std::move(kept_.front().body);
        kept_.pop_front();
    }
    kept_.push_back(Kept{std::move(key), std::move(body), steady::now()});
}

void BodyPool::close_idle()
{
    std::vector<std::unique_ptr<BodySource>> idle;
    std::lock_guard lock(mutex_);
    const steady::time_point now = steady::now();
    while (!kept_.empty() && now - kept_.front().since >= idle_) {
        idle.push_back(std::move(kept_.front().body));
        kept_.pop_front();
    }
}

size_t BodyPool::kept() const
{
    std::lock_guard lock(mutex_);
    return kept_.size();
}

} // namespace karvel_server
