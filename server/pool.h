// Streams of downloads kept open between responses. A player's requests of
// one download come one after another (ranges of the same file), and each
// would open the download anew; a stream whose response went out whole is
// kept here instead, for the next request of the same download in the same
// mode while its files are what they were (the part.met the same file,
// unchanged and settled; the part file the same file of the same size), and
// placed where that request begins. Only the modes that keep offsets, whose
// streams can go anywhere. A kept stream unused for a moment is closed, so
// that no file stays open long after its last request. What it does not do:
// open a stream, or know HTTP.
#pragma once

#include "body.h"
#include "os.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace karvel_server {

// A download in a mode, as its files stood when its stream was opened.
struct BodyKey {
    std::string path;
    dl::GapMode mode = dl::GapMode::zero;
    karvel_os::FileStamp met;
    karvel_os::FileStamp part;

    bool operator==(const BodyKey &other) const;
};

// The key of a listed download's stream in a mode, when such a stream may
// be kept.
std::optional<BodyKey> key_of(const dl::CatalogEntry &listed, dl::GapMode mode);

class BodyPool {
  public:
    explicit BodyPool(std::chrono::milliseconds idle = std::chrono::milliseconds(2000), size_t at_most = 64)
        : idle_(idle), at_most_(at_most)
    {
    }

    // A kept stream of key, taken out; null when there is none.
    std::unique_ptr<BodySource> take(const BodyKey &key);
    // The size of a kept stream of key, left where it is; nothing when
    // there is none.
    std::optional<int64_t> size_of(const BodyKey &key) const;
    // Keeps a stream for the next request of key.
    void put(BodyKey key, std::unique_ptr<BodySource> body);
    // Closes the streams unused for longer than the idle limit.
    void close_idle();
    size_t kept() const;

  private:
    using steady = std::chrono::steady_clock;
    struct Kept {
        std::unique_ptr<BodySource> body;
        steady::time_point since;
    };
    // The streams of one download in one mode, all of the download as key
    // saw it (a put of another key lets the others go); the latest put
    // last. Each request takes from its group alone: many players of one
    // download, or of many, cost no walk of all that is kept. A group
    // emptied by a take stays for the put that most often follows (the
    // same stream handed back), until close_idle.
    struct Group {
        BodyKey key;
        std::deque<Kept> kept;
    };
    // By path and mode; looked up by a key's own path, without a copy of it.
    struct ByPath {
        using is_transparent = void;
        using Name = std::pair<std::string_view, dl::GapMode>;
        static Name name(const std::pair<std::string, dl::GapMode> &key) { return {key.first, key.second}; }
        static Name name(const Name &key) { return key; }
        template <class A, class B> bool operator()(const A &a, const B &b) const { return name(a) < name(b); }
    };
    using Groups = std::map<std::pair<std::string, dl::GapMode>, Group, ByPath>;

    // Takes out the stream kept longest, to make room; with the lock held.
    std::unique_ptr<BodySource> oldest();

    const std::chrono::milliseconds idle_;
    const size_t at_most_;
    mutable std::mutex mutex_;
    Groups groups_;
    size_t count_ = 0; // of all groups
};

} // namespace karvel_server
