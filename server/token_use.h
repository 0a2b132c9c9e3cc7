// How recently the token of a private server was presented: each request
// that presents it holds a use for as long as its response is on its way
// (a stream that plays for an hour is in use for that hour), and the end of
// the last use is kept. A request without the token is no use. What `play`
// asks to tell whether anyone that has its URL still reads it. Safe from any
// thread. It knows nothing of sockets or connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace karvel_server {

class TokenUse : public std::enable_shared_from_this<TokenUse> {
  public:
    using Clock = std::chrono::steady_clock;

    // A use, under way until the value returned is destroyed (which keeps
    // this alive); only of a TokenUse that a shared_ptr holds.
    std::shared_ptr<void> begin();

    // Whether a use is under way now, or one ended less than quiet before
    // now; no use counts before since.
    bool used_within(Clock::duration quiet, Clock::time_point since) const;
    // Whether any request has presented the token.
    bool ever() const;

  private:
    void end();

    mutable std::mutex mutex_;
    size_t under_way_ = 0;
    bool ever_ = false;
    std::optional<Clock::time_point> last_end_; // none while no use has ended
};

} // namespace karvel_server
