/*
 * Holds open streams in groups by path and mode, under one mutex. A stream enters by put under a
 * BodyKey from key_of and leaves by take with an equal key, by age in close_idle, or through
 * oldest when the pool is full. count_ sums the streams of the groups, so whatever adds or removes
 * one adjusts it under the same lock. Streams to be closed are first moved to a local vector,
 * since closing one may take time while other threads wait.
 */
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
    // An unsettled part.met could change again without its stamp showing it, so no key is given
    // and the stream is not kept.
    if (!dl::row_of(mode).keeps_offsets || !listed.met_stamp.settled() || !listed.met_stamp.regular)
        return std::nullopt;
    return BodyKey{listed.path, mode, listed.met_stamp, listed.part_stamp};
}

namespace {

// The streams of a group, moved out to be closed outside the lock.
template <class Kept> void let_go(std::deque<Kept> &kept, std::vector<std::unique_ptr<BodySource>> &closed)
{
    for (Kept &one : kept)
        closed.push_back(std::move(one.body));
    kept.clear();
}

} // namespace

std::unique_ptr<BodySource> BodyPool::take(const BodyKey &key)
{
    // Declared before the lock, so destroyed after it: the streams close once the mutex is
    // released. Swapping the two lines would close them under the lock.
    std::vector<std::unique_ptr<BodySource>> stale; // closed outside the lock
    std::lock_guard lock(mutex_);
    const auto group = groups_.find(ByPath::Name{key.path, key.mode});
    if (group == groups_.end())
        return nullptr;
    std::deque<Kept> &kept = group->second.kept;
    if (kept.empty())
        return nullptr;
    if (group->second.key == key) {
        // The latest put is taken, which leaves the older ones at the front to age out.
        std::unique_ptr<BodySource> body = std::move(kept.back().body);
        kept.pop_back();
        --count_;
        return body;
    }
    // Its download has changed since: they are no use to anyone.
    count_ -= kept.size();
    let_go(kept, stale);
    groups_.erase(group);
    return nullptr;
}

std::optional<int64_t> BodyPool::size_of(const BodyKey &key) const
{
    std::lock_guard lock(mutex_);
    const auto group = groups_.find(ByPath::Name{key.path, key.mode});
    if (group == groups_.end() || group->second.kept.empty() || !(group->second.key == key))
        return std::nullopt;
    return group->second.kept.back().body->size();
}

std::unique_ptr<BodySource> BodyPool::oldest()
{
    auto longest = groups_.end();
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        // Within a group the front is the oldest, so comparing the fronts is enough. Groups
        // emptied by take are skipped.
        if (!it->second.kept.empty() &&
            (longest == groups_.end() || it->second.kept.front().since < longest->second.kept.front().since))
            longest = it;
    }
    if (longest == groups_.end())
        return nullptr;
    std::unique_ptr<BodySource> body = std::move(longest->second.kept.front().body);
    longest->second.kept.pop_front();
    --count_;
    if (longest->second.kept.empty())
        groups_.erase(longest);
    return body;
}

void BodyPool::put(BodyKey key, std::unique_ptr<BodySource> body)
{
    std::vector<std::unique_ptr<BodySource>> closed; // outside the lock
    std::lock_guard lock(mutex_);
    // Room is made before the lookup below, because oldest may erase the very group this key
    // belongs to and leave an iterator to it dangling.
    if (count_ >= at_most_)
        closed.push_back(oldest());
    auto found = groups_.find(ByPath::Name{key.path, key.mode});
    // The path is copied here, as key is still needed for the comparison and is moved only
    // afterwards.
    if (found == groups_.end())
        found = groups_.emplace(std::pair<std::string, dl::GapMode>{key.path, key.mode}, Group{}).first;
    Group &group = found->second;
    if (!group.kept.empty() && !(group.key == key)) {
        count_ -= group.kept.size();
        let_go(group.kept, closed);
    }
    group.key = std::move(key);
    group.kept.push_back(Kept{std::move(body), steady::now()});
    ++count_;
}

void BodyPool::close_idle()
{
    std::vector<std::unique_ptr<BodySource>> idle;
    std::lock_guard lock(mutex_);
    const steady::time_point now = steady::now();
    for (auto group = groups_.begin(); group != groups_.end();) {
        std::deque<Kept> &kept = group->second.kept;
        // Times rise from front to back, so the first stream still fresh ends the walk of its
        // group.
        while (!kept.empty() && now - kept.front().since >= idle_) {
            idle.push_back(std::move(kept.front().body));
            kept.pop_front();
            --count_;
        }
        group = kept.empty() ? groups_.erase(group) : std::next(group);
    }
}

size_t BodyPool::kept() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

} // namespace karvel_server
