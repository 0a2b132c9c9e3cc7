// One watcher per download: the one owner, in a process, of what has
// arrived of a download. Every reader of a download (a response of the
// server, an open file of the mount, a follow, the shell) shares its
// download's watcher, which is made with the first reader and goes with
// the last.
//
// A watcher learns of changes from the system where it can (the download's
// folder watched: inotify on Linux, ReadDirectoryChangesW on Windows), and
// else by a look at its two files every poll interval, which also stands as
// a safety net, so that a missed notification never leaves a reader
// waiting for good. On a change it reads the part.met once (a read caught
// in the middle of a rewrite is read again at the next change or look; a
// damaged one is read from its .bak copy), and publishes a snapshot that
// never changes once published: the gap table, the sizes, the looks at the
// files, whether the download has ended (its files moved away or removed,
// or its part file no regular file), when it last changed and last
// received bytes, and what arrived when. Each reading is shared by the
// readers that open the download anew, so that the module's copy of it is
// written once.
//
// Readers that wait for missing data sleep on the watcher with a deadline
// and a stop of their own; a new snapshot or the stop wakes them at once.
// A reader that must not hold a thread while it waits (a server's
// connection) asks instead to be told of the next snapshot; while any asks,
// one thread of the process takes the looks due of every watcher.
// The watcher also keeps the list of its readers and where each stands (the
// playheads). The clock and the looks at files are given to the set of
// watchers, so that tests run on a clock they move by hand. What it does
// not do: open the module, read a download's bytes, or decide how long to
// wait.
//
// Threads. A server's socket thread may call published(), look_due(),
// when_newer() (and drop its handle), join() and a Reader's show(),
// places_read(), looks() and reads(): each takes a watcher's mutex_ for a
// copy and touches no file. Everything else may look at the files (stat,
// a part.met read, a hole or zero scan, a search of Incoming) and is for
// the reading threads, the poller and the notifier: current() above all.
// Lock order: a watcher's look_mutex_ (held through a look's file work)
// before its mutex_; Watchers::mutex_ before a watcher's mutex_; a
// watcher's mutex_ before Watchers::client_mutex_. No file is looked at
// with a mutex_ held, and no waker is told with a watcher's mutex_ held.
#pragma once

#include "client_view.h"
#include "clock.h"
#include "gap_table.h"
#include "opening.h"

#include "os.h"

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include "stop.h"
#include <string>
#include <vector>

namespace dl {

// One whole reading of a download's part.met (or of its .bak copy), as far
// as the part file holds what it claims (gaps() lists what it claims that
// the part file cannot hold yet as missing too), shared by every stream
// that opens the download as it was read then.
class Reading {
  public:
    Reading(uint64_t number, PartMetRead read);

    uint64_t number() const { return number_; } // counts the watcher's readings, from 1
    const PartMetRead &read() const { return read_; }
    const GapTable &gaps() const { return gaps_; }
    // The download's size as its part.met declares it (a client's part.met does).
    std::optional<uint64_t> size() const { return read_.download.size; }
    // The copy in the module's layout, written the first time it is asked
    // for (and, when it could not be written, tried no more).
    Result<std::shared_ptr<const ModuleCopy>> copy() const;

  private:
    const uint64_t number_;
    const PartMetRead read_;
    const GapTable gaps_;
    mutable std::mutex mutex_;
    mutable std::optional<Result<std::shared_ptr<const ModuleCopy>>> copy_;
};

// Where a download stands, in the words its users are told.
enum class DownloadState {
    receiving, // its files changed within the limit asked for
    at_rest,   // not since: the client stopped, the download is paused or stalled
    complete,  // its part.met lists no gap
    moved,     // its files went after a table with no gap: the client took the finished file away
    removed,   // its files went while it had gaps
    refused,   // its part file is no regular file
};
const char *state_name(DownloadState state);

// Bytes that arrived: missing at one reading, present at the next.
struct Arrival {
    Clock::time_point at; // when the reading that shows them was made
    GapTable ranges;      // physical, ascending: every one, so that each part's share is known
    uint64_t bytes = 0;   // in all of them
};

struct Snapshot {
    uint64_t number = 0; // from 1: a later snapshot has a greater number
    // The part.met as last read whole (null while it never was), and the
    // files a watcher looks at.
    std::shared_ptr<const Reading> reading;
    std::string met_path;  // the part.met the client rewrites (never its .bak)
    std::string part_path; // the part file
    karvel_os::FileStamp met, part; // as the look that made this snapshot saw them
    enum class End {
        none,
        moved,   // the files went after a table with no gap
        removed, // the files went while there were gaps (or nothing was ever read)
        refused, // the part file is no regular file: the module's open of it could wait for good
    } end = End::none;
    std::string refusal; // why, when refused
    // Where the finished file went, when it was found (the client's
    // Incoming folder): the reading then names it, with no gap.
    std::string finished_path;
    Clock::time_point changed;  // the last change seen of either file
    Clock::time_point received; // the last time bytes arrived (a reading with fewer gaps)
    Clock::time_point since;    // the watcher's first look: what it saw of the arrivals began then
    std::vector<Arrival> arrivals; // those of the last minutes (at most a few hundred), oldest first
    // What the download's own client says of it, as it last said something
    // new (an ask for ranges said again every few seconds; client_channel.h):
    // null when no client says anything of it.
    std::shared_ptr<const ClientDownload> client;

    // The gap table as last read; empty while it never was.
    const GapTable &gaps() const;
    // Changed within limit of now, or its client said within it that it
    // asks its sources for bytes of it.
    bool active(Clock::time_point now, Clock::duration limit) const
    {
        return now - changed < limit || (client && !client->requested.empty() && now - client->at < limit);
    }
    DownloadState state(Clock::time_point now, Clock::duration rest_after) const;
};

// How the watcher looks at files; the tests and benchmarks count or fake it.
class FileLooks {
  public:
    virtual ~FileLooks() = default;
    virtual karvel_os::FileStamp stamp(const std::string &path) = 0;
    // The holes of a sparse file in [from, to), as karvel_os::holes_of.
    virtual std::vector<std::pair<uint64_t, uint64_t>> holes(const std::string &path, uint64_t from, uint64_t to) = 0;
    // The blocks of block bytes (from from on) in [from, to) that hold
    // zeros only, joined into ranges: a preallocated file's bytes not yet
    // written.
    virtual std::vector<std::pair<uint64_t, uint64_t>> zeros(const std::string &path, uint64_t from, uint64_t to,
                                                            uint64_t block) = 0;
    // The part.met (or its .bak copy, when it is damaged), as read_part_met.
    virtual Result<PartMetRead> read(const std::string &met_path) = 0;
};
std::shared_ptr<FileLooks> system_file_looks();

// When a reader is to stop waiting: a stop it is told of at once, and a
// question asked while it waits, where its end can only be asked about (a
// reader of a pipe gone, a request interrupted).
struct ReaderStop {
    StopToken token;
    std::function<bool()> ask; // true: stop
    std::chrono::milliseconds every{100};
};

// Where a reader stands, for those who show it.
struct Playhead {
    std::string path;      // the download as the reader opened it
    std::string met_path;  // its part.met
    int64_t position = 0;  // physical: the byte of the part file it serves next
    bool waiting = false;  // for missing data
    double waited = 0;     // seconds, so far, while waiting
    bool filled = false;   // the last bytes it delivered were a fill
    size_t gaps = 0;       // in the gap table it reads by now
    uint64_t looks = 0;    // at the download's files, by its watcher so far
    // While it waits: what is coming there, in words ("coming (part 3,
    // ~12 s)", "not being fetched").
    std::string outlook;
};

struct WatchOptions {
    std::shared_ptr<Clock> clock;      // null: the system's steady clock
    std::shared_ptr<FileLooks> looks;  // null: the files themselves
    bool notifications = true;         // from the system, where it has them
    std::chrono::milliseconds poll{200}; // between looks when nothing is told
};

class Watcher;

// A place a reader of a download read lately.
struct PlaceRead {
    int64_t position = 0; // physical
    Clock::time_point at;
};

// The watchers of a process (or of a test): at most one per part.met.
class Watchers : public std::enable_shared_from_this<Watchers> {
  public:
    static std::shared_ptr<Watchers> make(WatchOptions options = {});
    // The process's own, with the system's clock and notifications.
    static const std::shared_ptr<Watchers> &standard();
    ~Watchers();

    // The watcher of the part.met at met_path (a .bak copy stands for the
    // part.met it copies), made when there is none.
    std::shared_ptr<Watcher> of(const std::string &met_path);
    // The watcher of that part.met when there is one; none is made.
    std::shared_ptr<Watcher> existing(const std::string &met_path) const;
    // Every reader of every download, now.
    std::vector<Playhead> playheads() const;
    // A download finished and moved away lately (its part.met at met_path,
    // or the part file's path without ".met"): its reading of the finished
    // file; null when there is none. Kept a while after its last reader
    // (players reconnect near the end), until a part.met is seen there again.
    std::shared_ptr<const Reading> finished(const std::string &path) const;
    // A part.met seen at met_path: a new download under the number a
    // finished one freed, which is not that one (a client gives the number
    // again), so the finished one is no longer found there.
    void forget_finished(const std::string &met_path);
    // The downloads of a folder (its part.mets' folder) finished lately.
    std::vector<std::pair<std::string, std::shared_ptr<const Reading>>> finished_in(const std::string &folder) const;
    // A download whose files have gone while no watcher watched it, last
    // read as last from met_path: its finished file where the client put
    // it, as a watcher looks for it, then remembered as finished lately;
    // null when it is not there.
    std::shared_ptr<const Reading> find_finished(const std::string &met_path, const PartMetRead &last);
    Clock &clock() const { return *clock_; }
    const WatchOptions &options() const { return options_; }
    // Whether changes are told by the system here (else only looked for).
    bool notified() const;
    // What the downloads' own client says of them now, each at the clock's
    // now: each view goes with the snapshots of the download whose part.met
    // has its ED2K hash, and one whose client counts bytes received since it
    // last spoke is looked at at once. An empty list: it says nothing more.
    void client_said(std::vector<ClientDownload> downloads);
    // The client's latest view of the download of that hash; null when none.
    std::shared_ptr<const ClientDownload> client_view(const std::string &hash) const;

  private:
    explicit Watchers(WatchOptions options);
    friend class Watcher;
    void forget(const std::string &key, const Watcher *watcher);

    void remember_finished(const std::string &key, std::shared_ptr<const Reading> reading);
    // What a watcher gone with its last reader had seen, for the next of
    // the same download: players close a connection and open the next.
    struct Past {
        std::shared_ptr<const Snapshot> last;
        std::vector<PlaceRead> places;
        Clock::time_point at;
    };
    void remember_past(const std::string &key, Past past);
    std::optional<Past> past_of(const std::string &key);

    const WatchOptions options_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<FileLooks> looks_;
    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Watcher>> watchers_; // by the part.met's absolute path
    struct Finished {
        std::shared_ptr<const Reading> reading;
        Clock::time_point at;
    };
    mutable std::map<std::string, Finished> finished_; // by the part.met's absolute path
    std::map<std::string, Past> pasts_;                 // by the part.met's absolute path
    mutable std::mutex client_mutex_;                   // what follows
    std::map<std::string, std::shared_ptr<const ClientDownload>> client_; // by ED2K hash
};

// Every reader of the process's downloads.
std::vector<Playhead> playheads();

// The finished file of the download read from met_path, where its client
// puts it (its Incoming folder: beside the Temp folder, or as amule.conf or
// preferences.ini name it), under its name (or NAME(k).EXT) and of its
// size; none when it is not there.
std::optional<std::string> finished_file_of(const std::string &met_path, const partmet::Download &download,
                                            FileLooks &looks);
// The reading of a finished file: the last reading, with no gap, its bytes at finished_path.
PartMetRead finished_reading(PartMetRead last, const std::string &finished_path);
// Whether two readings are of one download: by its ED2K hash and size where
// both name a hash, else by its name and size; never by its file's number,
// which a client gives again.
bool same_download(const PartMetRead &a, const PartMetRead &b);

class Watcher final : public std::enable_shared_from_this<Watcher>, private Clock::Listener {
  public:
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // The latest snapshot, after a look when the last look is older than
    // max_age (the poll interval when not given).
    std::shared_ptr<const Snapshot> current();
    std::shared_ptr<const Snapshot> current(Clock::duration max_age);
    // The latest snapshot as published, whatever its age: no look at the
    // files, and no lock held for longer than a copy of a pointer (what a
    // server's socket thread may ask).
    std::shared_ptr<const Snapshot> published() const;
    // Whether the last look is older than the poll interval: current()
    // would look now.
    bool look_due() const;
    // Sleeps until a snapshot newer than the one numbered seen is
    // published, the deadline comes or the stop says so; the latest
    // snapshot then. While it sleeps one sleeper at a time takes the
    // looks due.
    std::shared_ptr<const Snapshot> wait_newer(uint64_t seen, Clock::time_point deadline, const ReaderStop &stop);
    // The same without sleeping: tell is called once, on the thread that
    // publishes it, when a snapshot newer than the one numbered seen is
    // published (at once, on this thread, when there is one already), unless
    // the handle returned is dropped first. It must be short: a post to the
    // waiter's own thread. The deadline is the waiter's own.
    using Wake = std::shared_ptr<void>;
    [[nodiscard]] Wake when_newer(uint64_t seen, std::function<void()> tell);
    // Which of its files the system names by a folder (absolute) and a
    // name in it; an empty name is the folder itself.
    enum class File { none, met, bak, part, folder };
    File which(const std::string &folder, const std::string &name) const;
    // What the system said of its files, looked at now; the later of two
    // told together stands for both.
    enum class Told {
        part_changed, // its part file: the part.met's own word comes when that has changed too
        met_gone,     // its part.met removed or renamed away: missing, or replaced (whose word comes)
        changed,      // its part.met's times or its folder: read when its look shows a change
        bak_written,  // its .bak copy written whole: read while it stands in for the part.met
        met_written,  // its part.met written whole (closed, renamed into place): read even when its
                      // look shows no change (a rewrite within the file system's time step)
    };
    void told(Told what);

    // A reader's place in the list of readers, for as long as it is held.
    class Reader {
      public:
        Reader() = default;
        Reader(Reader &&other) noexcept;
        Reader &operator=(Reader &&other) noexcept;
        ~Reader();
        explicit operator bool() const { return watcher_ != nullptr; }
        // Where it stands now; waiting since, when it waits. A place that
        // plays (read on in a run of its own, not a look about the file) is
        // among the places read.
        void show(int64_t position, std::optional<Clock::time_point> waiting_since, bool filled, size_t gaps,
                  bool plays = true);

      private:
        friend class Watcher;
        struct Entry;
        Watcher *watcher_ = nullptr;
        std::list<Entry>::iterator entry_;
    };
    // A reader of path (as the reader named the download, its part.met
    // met_path) listed from now.
    Reader join(const std::string &path, const std::string &met_path);

    Clock &clock() const { return *clock_; }
    const std::string &met_path() const { return met_path_; }
    // The places its readers played within the given time of now: those
    // reading now (where they last played) and those gone.
    std::vector<PlaceRead> places_read(Clock::duration within) const;
    // Looks at the files and reads of the part.met so far.
    uint64_t looks() const;
    uint64_t reads() const;

  private:
    friend class Watchers;
    Watcher(std::shared_ptr<Watchers> owner, std::string key, std::string met_path);
    void start();
    void clock_moved() override;
    // Looks at the files now, and reads the part.met: when its look shows a
    // change; also when it does not (the system said it was written whole);
    // or not at all (the system will speak of a part.met that has changed:
    // only one that is missing counts).
    enum class Read { if_changed, always, never };
    void look(Read read);
    void publish(std::shared_ptr<Snapshot> next);
    // For the thread that takes the looks of watchers with wakers: whether
    // any is left, after a look when one is due.
    bool look_for_wakers();
    friend class Looker;
    // The client spoke: looked at now when it counts bytes received since
    // before, and its view published with the snapshot.
    void client_spoke(const std::shared_ptr<const ClientDownload> &before);
    void add_playheads(std::vector<Playhead> &out) const;

    const std::shared_ptr<Watchers> owner_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<FileLooks> looks_;
    const std::string key_;
    const std::string met_path_;
    const Clock::duration poll_;

    // Ranges the part.met claims that the part file cannot hold yet, held
    // back from the readings: the holes of a sparse part file; and, in one
    // whose missing ranges are no holes (preallocated), what a part.met
    // newly claims while the part file has not been written since the last
    // part.met read whole was (a client's write buffer, which a part.met
    // written on other occasions counts as received); written within the
    // same time step of the file system, the blocks that are zeros still.
    GapTable hold(const Snapshot &before, const PartMetRead &claimed, const karvel_os::FileStamp &part) const;
    // The snapshot given the part.met as claimed (read now, the part.met
    // written at met_written; or as read before when only the part file
    // has changed): a new reading when that or what is held back has
    // changed.
    void take(Snapshot &next, const Snapshot &before, const PartMetRead &claimed, int64_t met_written,
              const karvel_os::FileStamp &part, bool read_now, Clock::time_point now);
    // The finished file of the download whose files have gone: in the
    // client's Incoming folder, by the download's name and size.
    std::optional<std::string> find_finished() const;

    std::mutex look_mutex_; // one look at a time; held while files are read; what follows with it
    bool gone_once_ = false; // the part.met was missing at the last look
    Clock::time_point gone_at_; // the first look that found it missing, of those in a row
    uint64_t readings_ = 0;
    std::optional<PartMetRead> claimed_; // the part.met as last read (its .bak copy, when it was damaged)
    std::optional<int64_t> whole_met_written_; // when the part.met last read whole was written (ns since 1970)
    GapTable held_;

    mutable std::mutex mutex_; // what follows
    std::condition_variable changed_;
    std::shared_ptr<const Snapshot> snapshot_;
    Clock::time_point last_look_;
    const void *poller_ = nullptr; // the sleeper that takes the looks due
    // Those told of the next snapshot, by the number of their ask.
    struct Waker {
        uint64_t seen;
        std::function<void()> tell;
    };
    std::map<uint64_t, Waker> wakers_;
    uint64_t wakers_made_ = 0;
    uint64_t looks_made_ = 0, reads_made_ = 0;
    std::list<Reader::Entry> readers_;
    std::vector<PlaceRead> left_; // where readers gone lately last read, oldest first
    bool notified_ = false;            // its folders are watched by the system
    std::vector<std::string> folders_; // absolute, as subscribed
    std::string met_key_, bak_key_, part_key_; // absolute paths of its files, for which()
};

struct Watcher::Reader::Entry {
    Playhead head;
    std::optional<Clock::time_point> waiting_since;
    std::optional<PlaceRead> played; // where and when it last stood playing
};

} // namespace dl
