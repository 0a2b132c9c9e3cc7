// The time a download's watcher and its readers count in, and how they
// sleep on it: the steady clock of the system, or a clock a test moves by
// hand, so that a wait of 30 s passes in no time and never by chance.
// Sleeping is always on a condition variable with a deadline, so that
// whatever wakes the sleeper (new data, a stop) wakes it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dl {

class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    // Told whenever a clock moves on its own (a test's clock does): a
    // sleeper's deadline may have come.
    class Listener {
      public:
        virtual void clock_moved() = 0;

      protected:
        ~Listener() = default;
    };

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Sleeps on condition (lock held, as for std::condition_variable) until
    // it is notified or the deadline has come on this clock; it may wake
    // early, as any condition variable may.
    virtual void sleep_until(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                             time_point deadline) = 0;
    // A listener is told until it stops listening; stop_listening returns
    // once no telling of it is under way.
    virtual void listen(Listener *) {}
    virtual void stop_listening(Listener *) {}
};

// The system's steady clock.
class SteadyClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                     time_point deadline) override
    {
        condition.wait_until(lock, deadline);
    }
};

} // namespace dl
