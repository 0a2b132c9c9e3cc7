/*
 * Counts the uses under way and keeps when the latest ended, both under one mutex.
 */
#include "token_use.h"

#include <algorithm>

namespace karvel_server {

std::shared_ptr<void> TokenUse::begin()
{
    {
        // Released before the shared_ptr is made: if that cannot allocate, it runs the deleter,
        // and end() locks this mutex too.
        std::lock_guard lock(mutex_);
        ++under_way_;
        ever_ = true;
    }
    // Nothing to free: the deleter only ends the use.
    return std::shared_ptr<void>(static_cast<void *>(this), [self = shared_from_this()](void *) { self->end(); });
}

void TokenUse::end()
{
    std::lock_guard lock(mutex_);
    --under_way_;
    last_end_ = Clock::now();
}

bool TokenUse::used_within(Clock::duration quiet, Clock::time_point since) const
{
    std::lock_guard lock(mutex_);
    if (under_way_ > 0)
        return true;
    // An end 30 s ago, since 4 s ago and quiet 10 s: 4 < 10, so true.
    return Clock::now() - (last_end_ ? std::max(*last_end_, since) : since) < quiet;
}

bool TokenUse::ever() const
{
    std::lock_guard lock(mutex_);
    return ever_;
}

} // namespace karvel_server
