// A download played as it arrives. A live stream keeps its reader's place
// as a byte of the part file, whatever the gap table says, and reads the
// bytes the download holds through the module. A read that reaches a
// missing range waits for it while the download is active (its part.met or
// part file changed within the wait limit): it watches the part.met and
// the part file, and when a rewrite shows the range received it opens the
// download again and delivers the real bytes. Only when the range has not
// come within the limit, or the download is at rest, does it do what the
// gap mode says (remove and skip: pass over it; zero: zeros; auto: the
// container's fill) and go on. A part.met caught in the middle of a rewrite
// is read again at the next look, never taken as the download's end or a
// new gap table.
//
// In zero and auto mode a byte's offset is the download's own and the
// stream's size is the download's full size (from the client's part.met;
// for the module's layout, the larger of the part file's size and the last
// gap's end). In remove and skip mode offsets move as gaps fill: such a
// stream is read from its start, in order.
//
// The stream ends when the download is complete and every byte has been
// delivered, or when the client has taken the finished file away (its
// part.met and part file gone after a table with no gap); a download removed
// unfinished ends the stream too, and says so.
#pragma once

#include "opening.h"
#include "os.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dl {

// A read's wait at missing data, as it begins and as it ends.
struct WaitEvent {
    bool begins = true;   // else it ends
    bool came = false;    // when it ends: the data came (else the limit passed, or it was cut short)
    int64_t position = 0; // physical: where it waits
    int64_t size = 0;     // of the download as known, to say where that is
    double seconds = 0;   // waited, when it ends
};

struct LiveOptions {
    std::chrono::milliseconds wait{30000}; // longest wait at a missing range; 0: never wait
    std::chrono::milliseconds poll{200};   // between two looks at the download's files
    // Asked at every look while a read waits: false ends the wait, and the
    // read returns 0 (the reader has gone, the server stops, a quiet limit).
    std::function<bool()> keep_waiting;
    // Told of each wait as it begins and ends (on the reading thread).
    std::function<void(const WaitEvent &)> on_wait;
    // Asked of the download's part.met, read again when it has changed,
    // before the stream opens the download anew: a reason why it may not be
    // read (its part file now lies elsewhere, or is a FIFO) ends the stream.
    std::function<std::optional<std::string>(const PartMetRead &read)> vet;
};

// How a live stream ended, when it has.
enum class LiveEnd {
    none,     // not ended (at the end of what is there, the download may grow)
    complete, // every byte of the finished download delivered
    removed,  // the download was removed before it was complete
    refused,  // as written since, it may not be read (LiveOptions::vet)
};

// Where a stream stands, for those who show it.
struct Playhead {
    std::string path;      // the download as opened
    std::string met_path;  // its part.met
    int64_t position = 0;  // physical: the byte of the part file it serves next
    bool waiting = false;  // for missing data
    double waited = 0;     // seconds, so far
    bool filled = false;   // the last bytes it delivered were a fill
    size_t gaps = 0;       // in the gap table it reads by now
    uint64_t looks = 0;    // at the download's files, so far
};

// Every live stream's place, now.
std::vector<Playhead> playheads();

class LiveStream {
  public:
    // Opens PATH. A download with nothing received yet opens too: its reads
    // wait for the first bytes as they wait at any gap. Null with *reason
    // (and *lines, the module's lines worth showing) when it cannot open.
    static std::unique_ptr<LiveStream> open(Module &module, const std::string &path, const OpenOptions &options,
                                            const LiveOptions &live, std::string *reason,
                                            std::vector<zeb::LogEntry> *lines = nullptr);
    ~LiveStream();
    LiveStream(const LiveStream &) = delete;
    LiveStream &operator=(const LiveStream &) = delete;

    // Bytes of the stream as known now: the download's full size in the
    // modes that keep offsets; what the module streams now in the others.
    int64_t size() const;
    // The stream's offset of the next byte read.
    int64_t position() const;
    // To a stream offset; false when the mode cannot name places (remove
    // and skip past the start) or the offset is negative.
    bool seek(int64_t offset);
    // Up to count bytes at the position, waiting at missing data as above.
    // 0 at the end (end() says whether it is final), -1 when reading failed.
    int32_t read(uint8_t *buffer, int32_t count);
    LiveEnd end() const { return end_; }
    // Ended, for good: removed or refused.
    bool over() const { return end_ == LiveEnd::removed || end_ == LiveEnd::refused; }
    // Whether a read now may wait: the place is missing, and the download
    // active (as a look at its files tells, when the last is a while ago).
    bool would_wait();
    // No longer shown among the playheads, until it reads again.
    void hide();
    // The reader's own reason to stop waiting, from now on.
    void keep_waiting(std::function<bool()> go_on) { live_.keep_waiting = std::move(go_on); }
    void on_wait(std::function<void(const WaitEvent &)> told) { live_.on_wait = std::move(told); }

    GapMode mode() const { return mode_; }
    // What was opened last: the download's name, its report, the host's reading.
    const OpenedDownload &opened() const { return opened_; }
    // Waits begun so far (each at a missing range), and those that ended
    // because the range came.
    int waits_begun() const { return waits_begun_; }
    int waits_rewarded() const { return waits_rewarded_; }

  private:
    LiveStream(Module &module, std::string path, OpenOptions options, LiveOptions live);

    struct Stamp {
        karvel_os::FileStamp met, part;
        bool operator==(const Stamp &other) const { return met == other.met && part == other.part; }
    };
    Stamp stamp() const;
    // Opens the download again when its files changed; true when the open
    // stream has changed.
    bool refresh(bool force);
    bool reopen();
    bool active() const;
    // The download's full size as known now; the part file's bytes.
    int64_t full_size() const;
    int64_t part_size() const;
    int32_t fill(uint8_t *buffer, int32_t count, int64_t until);
    void tell_wait(bool begins, bool came);
    void publish(bool waiting, bool filled);
    Playhead &shown_locked();

    Module &module_;
    const std::string path_;
    OpenOptions options_;
    LiveOptions live_;
    GapMode mode_ = GapMode::remove;
    OpenedDownload opened_; // empty while nothing has been received
    std::optional<uint64_t> declared_size_; // from the client's part.met
    std::string met_path_;                 // the part.met to watch
    std::string part_path_;                // the part file to watch
    Stamp stamp_;
    std::chrono::steady_clock::time_point last_look_{};
    std::chrono::steady_clock::time_point last_change_{};
    int64_t physical_ = 0; // the reader's place, a byte of the part file
    GapTable gaps_;        // as the download was opened last
    int64_t wait_place_ = -1; // where a read waits, or waited last
    int64_t gave_up_until_ = -1; // the end of the missing range the last wait gave up on
    std::chrono::steady_clock::time_point wait_since_{};
    LiveEnd end_ = LiveEnd::none;
    int waits_begun_ = 0, waits_rewarded_ = 0;
    bool gone_once_ = false; // the part.met was missing at the last look
    struct Registration;
    std::unique_ptr<Registration> registration_;
};

} // namespace dl
