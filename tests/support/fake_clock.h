// A clock for the tests of downloads in progress that moves only when the
// test says so: a wait of 30 s passes at once, a look due every 200 ms
// comes when the test asks for it, and nothing happens by chance of timing.
#pragma once

#include "clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace karvel_test {

class FakeClock final : public dl::Clock {
  public:
    FakeClock() : now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

    time_point now() const override { return time_point(duration(now_.load())); }
    void sleep_until(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                     time_point deadline) override
    {
        // Woken by the sleeper's own notifications and by advance().
        if (now() < deadline)
            condition.wait(lock);
    }
    void listen(Listener *listener) override
    {
        std::lock_guard lock(mutex_);
        listeners_.push_back(listener);
    }
    void stop_listening(Listener *listener) override
    {
        std::lock_guard lock(mutex_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    }

    // Moves the clock on, and wakes every sleeper whose deadline may have come.
    void advance(duration by)
    {
        std::lock_guard lock(mutex_);
        now_ += by.count();
        for (Listener *listener : listeners_)
            listener->clock_moved();
    }

  private:
    std::atomic<duration::rep> now_;
    std::mutex mutex_;
    std::vector<Listener *> listeners_;
};

} // namespace karvel_test
