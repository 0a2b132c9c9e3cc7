// Where the bytes of a stream's response come from: one small interface
// between the server and what reads a download (bodies.cpp: the module's
// stream of the download as it is, or its live stream). The server reads
// with read_now, which never sleeps at missing data but says what it
// waits for, so that a waiting stream holds no thread; read may block. What it does not do: name places in a
// download, or know HTTP.
#pragma once

#include "catalog.h"
#include "gap_mode.h"
#include "live.h"
#include "plugin.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include "stop.h"
#include <string>

namespace karvel_server {

class BodySource {
  public:
    virtual ~BodySource() = default;
    // Bytes of the stream as known now.
    virtual int64_t size() const = 0;
    // To a stream offset; false when it cannot go there.
    [[nodiscard]] virtual bool seek(int64_t offset) = 0;
    // Up to length bytes at the current place; 0 at the end, below 0 when
    // reading failed.
    [[nodiscard]] virtual int32_t read(uint8_t *buffer, int32_t length) = 0;
    // What a read that would wait for data waits for: a snapshot of the
    // download newer than seen, or the deadline.
    struct Wait {
        std::shared_ptr<dl::Watcher> watcher;
        uint64_t seen = 0;
        std::chrono::steady_clock::time_point until{};
    };
    static constexpr int32_t waits = dl::LiveStream::waits;
    static constexpr int32_t needs_thread = dl::LiveStream::needs_thread;
    // A read that never sleeps: as read, or `waits` with *wait set when the
    // read would wait; called again then, it goes on with the same read.
    // On a socket thread it touches no file but through what it has open
    // (present bytes, from the page cache), and returns `needs_thread`
    // where it would (a look at the files, an open): the same read is then
    // called again on a reading thread.
    [[nodiscard]] virtual int32_t read_now(uint8_t *buffer, int32_t length, Wait *wait, bool socket_thread)
    {
        (void)wait;
        (void)socket_thread;
        return read(buffer, length);
    }
    // Whether read_now may block whatever it is told (then the server calls
    // it on a thread of its own, not one that runs sockets): a source of its
    // own kind; the download's are read from the page cache, and never wait.
    virtual bool may_block() const { return true; }
    // Whether a read now may wait for data (then the response's header goes
    // out first, on its own).
    virtual bool would_wait() const { return false; }
    // Put aside until a later request takes it: no longer shown as being
    // read (a live stream's playhead).
    virtual void put_aside() {}
    // While a response is written: asked while a read waits, true ends the
    // wait (its client has gone); null when the response is done.
    virtual void stop_when(std::function<bool()> client_gone) { (void)client_gone; }
};

// Opens the stream of a listed download in a mode; null, with *reason set,
// when it cannot be opened now.
using BodyOpener =
    std::function<std::unique_ptr<BodySource>(const dl::CatalogEntry &listed, dl::GapMode mode, std::string *reason)>;

// Streams of the module: the download opened anew (dl::open_download), the
// gaps filled as the mode says.
BodyOpener module_bodies(dl::Module &module);

// Live streams of the download (dl::LiveStream): a read at missing data
// waits within live.wait while the download is active, and gives up at
// once when stopping is asked for.
// on_wait, when set, hears of each stream's waits with the download's id.
using WaitTeller = std::function<void(const std::string &id, const dl::WaitEvent &event)>;
// on_note, when set, hears what befalls a download under a stream (its part
// file cut short or gone), with its id.
using NoteTeller = std::function<void(const std::string &id, const std::string &note)>;
BodyOpener live_bodies(dl::Module &module, dl::LiveOptions live, dl::StopToken stopping,
                       WaitTeller on_wait = nullptr, NoteTeller on_note = nullptr);

} // namespace karvel_server
