// A download played as it arrives. A live stream is a reader's cursor over
// what its download's watcher (watch.h) publishes: it keeps its reader's
// place as a byte of the part file, whatever the gap table says, and reads
// the bytes the download holds through the module, opened anew by the one
// reopen rule below each time the watcher has read a new part.met.
//
// A read that reaches a missing range waits for what is coming (outlook.h):
// while bytes keep arriving in the range's part, until the wait limit has
// passed since the last did; for the limit when the whole download comes
// within it; at the stream's start while the download receives anything.
// It sleeps on the watcher, and when a snapshot shows the range received it
// delivers the real bytes. A range nothing is seen fetching gets a short
// grace (one per read, whatever the gaps it meets), and a look far ahead of
// every reader of the download (a player's look at the file's end for its
// index or duration) none, before the gap mode's way with it (remove and
// skip: pass over it; zero: zeros; auto: the container's fill). A download
// at rest is never waited for. A part.met caught in the middle of a rewrite
// is the watcher's to read again, never taken as the download's end or a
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
#include "watch.h"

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
    bool came = false;    // when it ends: the data came (else the limit passed, or it was stopped)
    bool stopped = false; // when it ends: by the reader's stop (its reader gone, the server stopping)
    int64_t position = 0; // physical: where it waits
    int64_t size = 0;     // of the download as known, to say where that is
    double seconds = 0;   // waited, when it ends
    bool coming = false;  // when it ends without the data: its part was receiving (else nothing fetched it)
};

struct LiveOptions {
    // The longest wait at a missing range after the last bytes arrived in
    // its part; 0: never wait.
    std::chrono::milliseconds wait{30000};
    // The watchers of the process when null.
    std::shared_ptr<Watchers> watchers;
    // Ends a wait, and the read returns 0 (the reader has gone, the server
    // stops, a quiet limit).
    ReaderStop stop;
    // Told of each wait as it begins and ends (on the reading thread).
    std::function<void(const WaitEvent &)> on_wait;
    // Told, in a sentence, of what befalls the download under the reader
    // that the stream can only go on past: its part file cut short or gone.
    std::function<void(const std::string &)> on_note;
    // Asked of each new reading of the download's part.met before the
    // stream reads by it: a reason why it may not be read (its part file now
    // lies elsewhere, or is a FIFO) ends the stream.
    std::function<std::optional<std::string>(const PartMetRead &read)> refusal;
};

struct Outlook;

// How a live stream ended, when it has.
enum class LiveEnd {
    none,     // not ended (at the end of what is there, the download may grow)
    complete, // every byte of the finished download delivered
    removed,  // the download was removed before it was complete
    refused,  // as written since, it may not be read (LiveOptions::refusal, or no regular part file)
};

// The one rule by which a stream of a download is opened again: as the
// watcher's snapshot last read its part.met, the module handed that
// reading's copy, so that no client's file but the part file is read again;
// as open_download does while the part.met has never read.
OpenedDownload reopen(Module &module, const std::string &path, const Snapshot &snapshot, const OpenOptions &options);

class LiveStream {
  public:
    // Opens PATH. A download with nothing received yet opens too, while it
    // is active: its reads wait for the first bytes as they wait at any gap.
    // When it cannot open, *lines has the module's lines worth showing
    // beside the reason.
    static Result<std::unique_ptr<LiveStream>> open(Module &module, const std::string &path,
                                                    const OpenOptions &options, const LiveOptions &live,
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
    [[nodiscard]] bool seek(int64_t offset);
    // Up to count bytes at the position, waiting at missing data as above
    // (one read waits at most the wait limit in all, whatever the gaps it
    // meets). 0 at the end (end() says whether it is final), -1 when
    // reading failed.
    [[nodiscard]] int32_t read(uint8_t *buffer, int32_t count);
    // What a read that would wait waits for: a snapshot newer than seen
    // (Watcher::when_newer), or the deadline, whichever comes first.
    struct Pending {
        uint64_t seen = 0;
        Clock::time_point until{};
    };
    // The same read without sleeping: `waits` when it would wait, with
    // *pending set; then the same read goes on when it is called again
    // (its wait is counted from where it began). Meanwhile the stream holds
    // no file of the download. A reader whose stop has come calls it once
    // more to end the wait as stopped.
    static constexpr int32_t waits = -2;
    // On a thread that may not touch the files (a server's socket thread:
    // may_block false) it reads only what its open stream holds now, by the
    // snapshot published last, and returns `needs_thread` instead of doing
    // anything else (a look, the next snapshot taken up, an open again):
    // the same read, called again on a thread that may block, does it.
    static constexpr int32_t needs_thread = -3;
    [[nodiscard]] int32_t read_now(uint8_t *buffer, int32_t count, Pending *pending, bool may_block = true);
    LiveEnd end() const { return end_; }
    // Ended, for good: removed or refused.
    bool over() const { return end_ == LiveEnd::removed || end_ == LiveEnd::refused; }
    // Whether a read now would wait: the place is missing as the snapshot
    // published last tells, and the download active. No look at the files.
    bool would_wait() const;
    // Sleeps until the download changes, at most for the given time or
    // until the reader's stop: for a reader at the end of what is there.
    void wait_for_change(std::chrono::milliseconds at_most);
    // No longer among the playheads, until it reads again.
    void put_aside();
    // The reader's own reason to stop waiting, from now on.
    void set_stop(ReaderStop stop) { live_.stop = std::move(stop); }
    // The longest wait, from the next read on (0: that read does not wait).
    void set_wait(std::chrono::milliseconds wait) { live_.wait = wait; }
    std::chrono::milliseconds wait_limit() const { return live_.wait; }
    const ReaderStop &stop() const { return live_.stop; }
    void on_wait(std::function<void(const WaitEvent &)> tell) { live_.on_wait = std::move(tell); }
    void on_note(std::function<void(const std::string &)> tell) { live_.on_note = std::move(tell); }

    GapMode mode() const { return mode_; }
    // What was opened last: the download's name, its report, the host's reading.
    const OpenedDownload &opened() const { return opened_; }
    // Waits begun so far (each at a missing range), and those that ended
    // because the range came.
    int waits_begun() const { return waits_begun_; }
    int waits_rewarded() const { return waits_rewarded_; }
    // Its download's watcher, shared with every other reader of it.
    Watcher &watcher() const { return *watcher_; }

  private:
    LiveStream(Module &module, std::string path, OpenOptions options, LiveOptions live);

    // Takes what a snapshot says: the download's end, and a new reading
    // (the download opened anew by it) or a part file that has grown under
    // a reader at its end.
    void adopt(const std::shared_ptr<const Snapshot> &snapshot);
    bool active() const;
    // The download's full size as known now; the part file's bytes.
    int64_t full_size() const;
    int64_t part_size() const;
    bool stopping() const;
    bool far_ahead() const;
    Clock::time_point deadline(const Outlook &coming, Clock::time_point since, bool probe,
                               Clock::time_point grace_from) const;
    int32_t fill(uint8_t *buffer, int32_t count, int64_t until);
    void tell_wait(bool begins, bool came, bool stopped = false);
    void show(bool waiting, bool filled);

    Module &module_;
    const std::string path_;
    OpenOptions options_;
    LiveOptions live_;
    GapMode mode_ = GapMode::remove;
    std::shared_ptr<Watcher> watcher_;
    Watcher::Reader reader_; // among the playheads while held
    std::string met_path_;   // as the reader's open named it
    std::shared_ptr<const Snapshot> seen_; // the latest taken
    OpenedDownload opened_; // empty while nothing has been received
    uint64_t opened_by_ = 0; // the reading its stream was opened by (0: none of the watcher's)
    uint64_t vetted_ = 0;    // the latest reading refusal() was asked of
    std::optional<uint64_t> declared_size_; // from the client's part.met
    GapTable gaps_;          // what the stream reads by: always its open's own
    int64_t physical_ = 0;   // the reader's place, a byte of the part file
    int64_t run_from_ = 0;   // where its reading on began: its open's start, or its last seek
    int64_t wait_place_ = -1;     // where a read waits, or waited last
    int64_t gave_up_until_ = -1;  // the end of the missing range the last wait gave up on
    Clock::time_point wait_since_{};
    bool probe_ = false;          // the wait is at a look far ahead of every reader
    bool gave_up_coming_ = false; // the range the last wait gave up on was being fetched
    // The read under way's first wait: its grace for what nothing fetches
    // counts from it; kept while the read is called again after `waits`.
    std::optional<Clock::time_point> grace_from_;
    bool resuming_ = false; // the last read_now returned `waits`
    // While a read_now waits, the module's stream is put down (its file
    // closed), and opened again by the latest snapshot when there are bytes
    // to read: ten thousand players waiting at a gap hold no file each.
    bool rested_ = false;
    int64_t rested_part_size_ = 0; // the part file's bytes, as the snapshots tell while rested
    void rest();
    bool unrest();
    // The part file cannot be opened again for bytes the latest snapshot
    // says it holds: gone since (the client moved the finished file away
    // at once after the part.met that lists no gap), which the watcher's
    // next looks tell, or unreadable. The read waits for a newer snapshot,
    // a few poll intervals at the most from its first failure, then ends
    // (0). What read_now returns; none: read on by the newer snapshot.
    std::optional<int32_t> await_reopen(Pending *pending);
    // Opened again to read on (none), or else what await_reopen says.
    std::optional<int32_t> up_again(Pending *pending);
    std::optional<Clock::time_point> reopen_until_; // the read under way's bound on that wait
    LiveEnd end_ = LiveEnd::none;
    int waits_begun_ = 0, waits_rewarded_ = 0;
};

// A download followed as the module streams it in its own mode (the
// shell's stream): opened again by the reopen rule when its watcher has
// read a new part.met, at the same place in the download: in the modes
// that keep offsets at the same offset, in remove mode at the same byte of
// the part file, mapped through the old and the new gap tables. Bytes that
// arrive behind the place are not sent; the stream goes on forward.
class FollowedDownload {
  public:
    FollowedDownload(Module &module, std::string path, OpenOptions options, OpenedDownload opened,
                     std::shared_ptr<Watchers> watchers = nullptr);

    zeb::Stream &stream() { return *opened_.stream; }
    OpenedDownload &opened() { return opened_; }
    [[nodiscard]] int32_t read(uint8_t *buffer, int32_t length) { return opened_.read(buffer, length); }
    // Opens the download again when its watcher, after a look at most
    // max_age old, has read a new part.met. True when it did.
    bool refresh(Clock::duration max_age);

  private:
    GapMode mode() const;

    Module &module_;
    const std::string path_;
    const OpenOptions options_;
    OpenedDownload opened_;
    std::shared_ptr<Watcher> watcher_;
    uint64_t opened_by_ = 0;
};

} // namespace dl
