// A stop that readers' waits end at: asked for once, by anyone (a server
// that stops, an unmount), seen by every token of it, and a callback that
// runs when it comes (a sleeper woken). The shape of std::stop_source,
// std::stop_token and std::stop_callback, made here because the removal of
// a std::stop_callback whose callback runs on another thread waits on a
// semaphore that mingw-w64's runtime (GCC 12) can leave asleep for good:
// this one waits on a condition variable under its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace dl {

namespace stop_detail {
struct State {
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable ran;             // a callback has run
    std::list<std::function<void()> *> waiting; // registered, not yet run
    const std::function<void()> *running = nullptr;
    std::thread::id runner; // the thread that runs them
};
} // namespace stop_detail

class StopToken {
  public:
    StopToken() = default;
    bool stop_requested() const { return state_ && state_->stopped.load(); }
    // Whether a stop can come at all (the token is of a source).
    bool stop_possible() const { return state_ != nullptr; }

  private:
    friend class StopSource;
    friend class StopCallback;
    explicit StopToken(std::shared_ptr<stop_detail::State> state) : state_(std::move(state)) {}
    std::shared_ptr<stop_detail::State> state_;
};

class StopSource {
  public:
    StopToken get_token() const { return StopToken(state_); }
    bool stop_requested() const { return state_->stopped.load(); }
    // Runs each registered callback, on this thread, once; false when the
    // stop had been asked for before.
    bool request_stop()
    {
        std::unique_lock lock(state_->mutex);
        if (state_->stopped.exchange(true))
            return false;
        state_->runner = std::this_thread::get_id();
        while (!state_->waiting.empty()) {
            const std::function<void()> *callback = state_->waiting.front();
            state_->waiting.pop_front();
            state_->running = callback;
            lock.unlock();
            (*callback)();
            lock.lock();
            state_->running = nullptr;
            state_->ran.notify_all();
        }
        return true;
    }

  private:
    std::shared_ptr<stop_detail::State> state_ = std::make_shared<stop_detail::State>();
};

// Runs callback when the token's stop comes (at once, when it has come);
// once destroyed, it runs no more and is no longer running.
class StopCallback {
  public:
    StopCallback(const StopToken &token, std::function<void()> callback)
        : state_(token.state_), callback_(std::move(callback))
    {
        if (!state_)
            return;
        std::unique_lock lock(state_->mutex);
        if (state_->stopped.load()) {
            lock.unlock();
            callback_();
            return;
        }
        state_->waiting.push_back(&callback_);
        registered_ = true;
    }
    ~StopCallback()
    {
        if (!registered_)
            return;
        std::unique_lock lock(state_->mutex);
        state_->waiting.remove(&callback_);
        // Running on another thread: until it has run.
        state_->ran.wait(lock, [this] {
            return state_->running != &callback_ || state_->runner == std::this_thread::get_id();
        });
    }
    StopCallback(const StopCallback &) = delete;
    StopCallback &operator=(const StopCallback &) = delete;

  private:
    std::shared_ptr<stop_detail::State> state_;
    std::function<void()> callback_;
    bool registered_ = false;
};

} // namespace dl
