#include "watch.h"

#include "client_folders.h"

#include "outlook.h"

#include "text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace dl {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

constexpr size_t arrivals_kept = 256;     // the latest arrivals a snapshot tells, at most
constexpr auto arrivals_for = std::chrono::minutes(2); // and for how long
constexpr uint64_t zero_block = 4096;                  // bytes: a file system's block
constexpr uint64_t zeros_looked_at_most = 64 << 20;    // bytes of claims read for zeros at one reading
constexpr auto settle = std::chrono::milliseconds(50); // after a write to a part.met that is not closed
constexpr auto settle_at_most = std::chrono::milliseconds(200); // however long it goes on being written

// The part.met a client rewrites: the one a .bak copy stands in for.
std::string watched_met(const std::string &path)
{
    return path.ends_with(".bak") ? path.substr(0, path.size() - 4) : path;
}

std::string absolute_of(const std::string &path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? fs::path(path) : absolute).lexically_normal().string();
}

std::string folder_of(const std::string &absolute_path) { return fs::path(absolute_path).parent_path().string(); }

// The part file of a part.met that could not be read: the clients' own
// name for it, the part.met's less ".met".
std::string part_beside(const std::string &met_path)
{
    return met_path.ends_with(".met") ? met_path.substr(0, met_path.size() - 4) : met_path;
}

Clock::duration age_of(const karvel_os::FileStamp &stamp)
{
    return std::chrono::nanoseconds(std::max<int64_t>(0, stamp.looked - stamp.written));
}

// The ranges that arrived at a reading (missing in the table before it,
// present in its own), as one arrival, every one of them kept: how much
// each part received tells where the client fetches now. None when
// nothing arrived.
std::optional<Arrival> arrival_of(const GapTable &before, const GapTable &after, Clock::time_point at)
{
    GapTable arrived = before.less(after);
    if (arrived.empty())
        return std::nullopt;
    Arrival arrival;
    arrival.at = at;
    arrival.bytes = arrived.total();
    arrival.ranges = std::move(arrived);
    return arrival;
}

// Where a client puts its finished downloads, for a part.met in its Temp
// folder: the Incoming folder beside Temp (aMule's and eMule's own), and
// the one its configuration names (aMule: amule.conf beside Temp; eMule:
// config/preferences.ini).
std::vector<std::string> incoming_folders(const std::string &met_path)
{
    const fs::path temp = fs::path(absolute_of(met_path)).parent_path();
    const fs::path client = temp.parent_path();
    std::vector<std::string> folders{(client / "Incoming").string()};
    for (const fs::path &config : {client / "amule.conf", client / "config" / "preferences.ini",
                                   client / "preferences.ini"}) {
        const std::string named = client_setting(config.string(), "IncomingDir");
        if (!named.empty())
            folders.push_back(absolute_of(named));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

// The names a client gives a finished file: its own, else (when that is
// taken) aMule's NAME(0).EXT, NAME(1).EXT, ...
std::vector<std::string> finished_names(const std::string &name)
{
    std::vector<std::string> names{name};
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = stem.size() == name.size() ? "" : name.substr(dot);
    for (int n = 0; n < 10; ++n)
        names.push_back(stem + "(" + std::to_string(n) + ")" + extension);
    return names;
}

class SystemFileLooks final : public FileLooks {
  public:
    karvel_os::FileStamp stamp(const std::string &path) override { return karvel_os::stamp_of(path); }
    std::vector<std::pair<uint64_t, uint64_t>> holes(const std::string &path, uint64_t from, uint64_t to) override
    {
        return karvel_os::holes_of(path, from, to);
    }
    std::vector<std::pair<uint64_t, uint64_t>> zeros(const std::string &path, uint64_t from, uint64_t to,
                                                    uint64_t block) override
    {
        std::vector<std::pair<uint64_t, uint64_t>> found;
        karvel_os::ReadOnlyFile file(path);
        if (file.outcome() != karvel_os::ReadOnlyFile::opened)
            return found;
        std::vector<uint8_t> bytes(static_cast<size_t>(block));
        for (uint64_t at = from; at < to; at += block) {
            const auto want = static_cast<int64_t>(std::min(block, to - at));
            if (file.read_at(at, bytes.data(), static_cast<size_t>(want)) != want)
                break;
            if (std::all_of(bytes.begin(), bytes.begin() + want, [](uint8_t b) { return b == 0; })) {
                if (!found.empty() && found.back().second == at)
                    found.back().second = at + static_cast<uint64_t>(want);
                else
                    found.emplace_back(at, at + static_cast<uint64_t>(want));
            }
        }
        return found;
    }
    Result<PartMetRead> read(const std::string &met_path) override { return read_part_met(met_path); }
};

// The system's word of changes in the folders of every watcher that takes
// it, on one thread of the process: the watchers concerned look at their
// files at once, a part.met written and not yet closed a moment later.
class Notifier {
  public:
    static Notifier &instance()
    {
        static Notifier notifier;
        return notifier;
    }

    // Tells watcher of the changes in folder (absolute); false when the
    // system cannot.
    bool subscribe(const std::string &folder, const std::shared_ptr<Watcher> &watcher)
    {
        std::lock_guard lock(mutex_);
        if (!changes_.available())
            return false;
        Folder &entry = folders_[folder];
        if (entry.watch < 0) {
            std::string error;
            entry.watch = changes_.add(folder, &error);
            if (entry.watch < 0) {
                folders_.erase(folder);
                return false;
            }
            by_watch_[entry.watch] = folder;
        }
        entry.watchers.emplace_back(watcher.get(), watcher);
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        return true;
    }

    void unsubscribe(const std::string &folder, const Watcher *watcher)
    {
        std::lock_guard lock(mutex_);
        deferred_.erase(watcher);
        const auto it = folders_.find(folder);
        if (it == folders_.end())
            return;
        auto &list = it->second.watchers;
        const auto one = std::find_if(list.begin(), list.end(), [watcher](const auto &w) { return w.first == watcher; });
        if (one == list.end())
            return;
        list.erase(one);
        if (list.empty()) {
            changes_.remove(it->second.watch);
            by_watch_.erase(it->second.watch);
            folders_.erase(it);
        }
    }

    ~Notifier()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changes_.wake();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    struct Folder {
        int watch = -1;
        std::vector<std::pair<const Watcher *, std::weak_ptr<Watcher>>> watchers;
    };
    // A look to take later, for a part.met still being written.
    struct Deferred {
        std::weak_ptr<Watcher> watcher;
        steady::time_point first, due;
    };
    // What one burst of changes asks of a watcher: one look, told the most
    // the burst said.
    struct Asked {
        std::weak_ptr<Watcher> watcher;
        Watcher::Told what = Watcher::Told::changed;
    };

    Notifier() = default;

    void run()
    {
        for (;;) {
            std::chrono::milliseconds timeout{60000};
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                const steady::time_point now = steady::now();
                for (const auto &[key, deferred] : deferred_)
                    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(
                                                    std::max(deferred.due - now, steady::duration::zero())));
            }
            const std::vector<karvel_os::FolderChange> changes = changes_.wait(timeout);
            std::vector<Asked> asked;
            // The watchers looked at while sorting, let go of only once the
            // lock is: the last one to let go of a watcher ends it, and its
            // end unsubscribes, under the same lock.
            std::vector<std::shared_ptr<Watcher>> held;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                for (const karvel_os::FolderChange &change : changes)
                    sort(change, asked, held);
                const steady::time_point now = steady::now();
                for (auto it = deferred_.begin(); it != deferred_.end();) {
                    if (it->second.due <= now) {
                        asked.push_back({it->second.watcher, Watcher::Told::changed});
                        it = deferred_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            // Outside the lock: a look reads files, and a watcher whose last
            // reader has gone meanwhile may go here, unsubscribing.
            for (const Asked &one : asked) {
                if (const std::shared_ptr<Watcher> watcher = one.watcher.lock())
                    watcher->told(one.what);
            }
        }
    }

    // What a change asks of the watchers of its folder, merged into asked:
    // one look for each watcher, however many changes of a burst concern it.
    void sort(const karvel_os::FolderChange &change, std::vector<Asked> &asked,
              std::vector<std::shared_ptr<Watcher>> &held)
    {
        using Kind = karvel_os::FolderChange::Kind;
        auto ask = [&asked](const std::weak_ptr<Watcher> &weak, Watcher::Told what) {
            const auto it = std::find_if(asked.begin(), asked.end(), [&weak](const Asked &a) {
                return !a.watcher.owner_before(weak) && !weak.owner_before(a.watcher);
            });
            if (it == asked.end())
                asked.push_back({weak, what});
            else
                it->what = std::max(it->what, what);
        };
        const bool everywhere = change.kind == Kind::lost && change.watch < 0;
        const auto folder = by_watch_.find(change.watch);
        for (const auto &[path, entry] : folders_) {
            if (!everywhere && (folder == by_watch_.end() || path != folder->second))
                continue;
            for (const auto &[key, weak] : entry.watchers) {
                if (change.kind == Kind::lost || change.kind == Kind::folder_gone) {
                    ask(weak, Watcher::Told::changed);
                    continue;
                }
                std::shared_ptr<Watcher> watcher = weak.lock();
                const Watcher::File file = watcher ? watcher->which(path, change.name) : Watcher::File::none;
                if (watcher)
                    held.push_back(std::move(watcher));
                if (file == Watcher::File::none)
                    continue;
                const bool being_written = change.kind == Kind::modified || change.kind == Kind::created;
                if (being_written && file != Watcher::File::part) {
                    // Being written (aMule makes its part.met anew, then
                    // writes it): read once it is closed, or once it has
                    // been quiet for a moment (a client that keeps it open,
                    // a system that does not tell of the close).
                    if (file == Watcher::File::met) {
                        const steady::time_point now = steady::now();
                        auto [it, made] = deferred_.try_emplace(key, Deferred{weak, now, now + settle});
                        if (!made)
                            it->second.due = std::min(now + settle, it->second.first + settle_at_most);
                    }
                    continue;
                }
                const bool written = change.kind == Kind::written || change.kind == Kind::renamed_here;
                const bool gone = change.kind == Kind::removed || change.kind == Kind::renamed_away;
                switch (file) {
                case Watcher::File::part:
                    ask(weak, Watcher::Told::part_changed);
                    break;
                case Watcher::File::bak:
                    if (written)
                        ask(weak, Watcher::Told::bak_written);
                    break;
                case Watcher::File::met:
                    if (written)
                        deferred_.erase(key); // read now, whole
                    ask(weak, written ? Watcher::Told::met_written : gone ? Watcher::Told::met_gone
                                                                           : Watcher::Told::changed);
                    break;
                default:
                    ask(weak, Watcher::Told::changed);
                    break;
                }
            }
        }
    }

    karvel_os::FolderChanges changes_;
    std::mutex mutex_;
    std::thread thread_;
    bool stopping_ = false;
    std::map<std::string, Folder> folders_;
    std::map<int, std::string> by_watch_;
    std::map<const Watcher *, Deferred> deferred_;
};

} // namespace

// The looks due of the watchers whose readers wait without sleeping on
// them, on one thread of the process made with the first such wait: their
// safety net against a missed notification, as a sleeper takes it for the
// others. It sleeps while no watcher has such a reader.
class Looker {
  public:
    static Looker &instance()
    {
        static Looker looker;
        return looker;
    }

    void add(const std::shared_ptr<Watcher> &watcher)
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        watchers_[watcher.get()] = watcher;
        every_ = std::min(every_, std::max<Clock::duration>(watcher->poll_, std::chrono::milliseconds(10)));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        woken_.notify_one();
    }

    ~Looker()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    Looker() = default;

    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (watchers_.empty()) {
                every_ = Clock::duration::max();
                woken_.wait(lock);
                continue;
            }
            woken_.wait_for(lock, every_);
            // Held through the sweep, so that a watcher added meanwhile is
            // not dropped by a look that found it without wakers.
            for (auto it = watchers_.begin(); it != watchers_.end();) {
                const std::shared_ptr<Watcher> watcher = it->second.lock();
                if (watcher && watcher->look_for_wakers())
                    ++it;
                else
                    it = watchers_.erase(it);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    std::map<const Watcher *, std::weak_ptr<Watcher>> watchers_;
    Clock::duration every_ = Clock::duration::max();
    bool stopping_ = false;
    std::thread thread_;
};

std::optional<std::string> finished_file_of(const std::string &met_path, const partmet::Download &d, FileLooks &looks)
{
    if (d.name.empty() || !d.size)
        return std::nullopt;
    // A name is a file's own name, never a path.
    if (d.name.find_first_of("/\\") != std::string::npos || d.name == "." || d.name == "..")
        return std::nullopt;
    for (const std::string &folder : incoming_folders(met_path)) {
        for (const std::string &name : finished_names(d.name)) {
            const std::string path = (fs::path(folder) / name).string();
            const karvel_os::FileStamp found = looks.stamp(path);
            if (found.found && found.regular && found.size == *d.size)
                return path;
        }
    }
    return std::nullopt;
}

PartMetRead finished_reading(PartMetRead last, const std::string &finished_path)
{
    last.download.part_path = finished_path;
    last.download.gaps.clear();
    last.warning.clear();
    return last;
}

std::shared_ptr<FileLooks> system_file_looks()
{
    static const std::shared_ptr<FileLooks> looks = std::make_shared<SystemFileLooks>();
    return looks;
}

const char *state_name(DownloadState state)
{
    switch (state) {
    case DownloadState::receiving:
        return "receiving";
    case DownloadState::at_rest:
        return "at rest";
    case DownloadState::complete:
        return "complete";
    case DownloadState::moved:
        return "moved";
    case DownloadState::removed:
        return "removed";
    case DownloadState::refused:
        return "refused";
    }
    return "receiving";
}

// ---- Reading ----------------------------------------------------------------

Reading::Reading(uint64_t number, PartMetRead read)
    : number_(number), read_(std::move(read)), gaps_(GapTable::of_ranges(read_.download.gaps))
{
}

Result<std::shared_ptr<const ModuleCopy>> Reading::copy() const
{
    std::lock_guard lock(mutex_);
    if (!copy_) {
        Result<std::shared_ptr<ModuleCopy>> written = ModuleCopy::write(read_.download);
        if (written)
            copy_.emplace(std::shared_ptr<const ModuleCopy>(std::move(*written)));
        else
            copy_.emplace(Failure{written.reason()});
    }
    return *copy_;
}

// ---- Snapshot ---------------------------------------------------------------

const GapTable &Snapshot::gaps() const
{
    static const GapTable none;
    return reading ? reading->gaps() : none;
}

DownloadState Snapshot::state(Clock::time_point now, Clock::duration rest_after) const
{
    switch (end) {
    case End::moved:
        return DownloadState::moved;
    case End::removed:
        return DownloadState::removed;
    case End::refused:
        return DownloadState::refused;
    case End::none:
        break;
    }
    if (reading && reading->gaps().empty())
        return DownloadState::complete;
    return active(now, rest_after) ? DownloadState::receiving : DownloadState::at_rest;
}

// ---- Watchers ---------------------------------------------------------------

Watchers::Watchers(WatchOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<SteadyClock>()),
      looks_(options_.looks ? options_.looks : system_file_looks())
{
}

Watchers::~Watchers() = default;

std::shared_ptr<Watchers> Watchers::make(WatchOptions options)
{
    return std::shared_ptr<Watchers>(new Watchers(std::move(options)));
}

const std::shared_ptr<Watchers> &Watchers::standard()
{
    static const std::shared_ptr<Watchers> watchers = make();
    return watchers;
}

bool Watchers::notified() const
{
    if (!options_.notifications)
        return false;
    static const bool available = [] {
        karvel_os::FolderChanges probe;
        return probe.available();
    }();
    return available;
}

std::shared_ptr<Watcher> Watchers::of(const std::string &met_path)
{
    const std::string watched = watched_met(met_path);
    const std::string key = absolute_of(watched);
    std::shared_ptr<Watcher> watcher;
    std::shared_ptr<Watcher> ended; // let go of outside the lock, which its end takes
    {
        std::lock_guard lock(mutex_);
        if (const auto it = watchers_.find(key); it != watchers_.end()) {
            watcher = it->second.lock();
            // One whose download has ended is its readers' alone: a client
            // may start a new download under the same name.
            if (watcher && watcher->current(Clock::duration::max())->end != Snapshot::End::none)
                ended = std::move(watcher);
        }
        if (watcher)
            return watcher;
        watcher = std::shared_ptr<Watcher>(new Watcher(shared_from_this(), key, watched));
        watchers_[key] = watcher;
    }
    watcher->start();
    return watcher;
}

std::shared_ptr<Watcher> Watchers::existing(const std::string &met_path) const
{
    const std::string key = absolute_of(watched_met(met_path));
    std::lock_guard lock(mutex_);
    const auto it = watchers_.find(key);
    return it == watchers_.end() ? nullptr : it->second.lock();
}

void Watchers::forget(const std::string &key, const Watcher *watcher)
{
    std::shared_ptr<Watcher> there; // let go of outside the lock, which its end takes
    std::lock_guard lock(mutex_);
    const auto it = watchers_.find(key);
    if (it == watchers_.end())
        return;
    there = it->second.lock();
    if (!there || there.get() == watcher)
        watchers_.erase(it);
}

std::vector<Playhead> Watchers::playheads() const
{
    std::vector<std::shared_ptr<Watcher>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[key, weak] : watchers_) {
            if (std::shared_ptr<Watcher> watcher = weak.lock())
                all.push_back(std::move(watcher));
        }
    }
    std::vector<Playhead> heads;
    for (const std::shared_ptr<Watcher> &watcher : all)
        watcher->add_playheads(heads);
    return heads;
}

std::vector<Playhead> playheads() { return Watchers::standard()->playheads(); }

namespace {
constexpr auto finished_kept = std::chrono::minutes(10); // a finished download served after its move
constexpr auto past_kept = std::chrono::minutes(1);      // what a watcher gone had seen, for the next
constexpr size_t places_kept = 32;                        // of readers gone, the latest
// The age of files whose times nothing tells: older than any limit.
constexpr Clock::duration unknown_age = std::chrono::hours(24 * 365);
} // namespace

void Watchers::remember_past(const std::string &key, Past past)
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = clock_->now();
    std::erase_if(pasts_, [now](const auto &kept) { return now - kept.second.at > past_kept; });
    pasts_[key] = std::move(past);
}

std::optional<Watchers::Past> Watchers::past_of(const std::string &key)
{
    std::lock_guard lock(mutex_);
    const auto it = pasts_.find(key);
    if (it == pasts_.end())
        return std::nullopt;
    std::optional<Past> past;
    if (clock_->now() - it->second.at <= past_kept)
        past = std::move(it->second);
    pasts_.erase(it);
    return past;
}

void Watchers::remember_finished(const std::string &key, std::shared_ptr<const Reading> reading)
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = clock_->now();
    std::erase_if(finished_, [now](const auto &kept) { return now - kept.second.at > finished_kept; });
    finished_[key] = Finished{std::move(reading), now};
}

std::shared_ptr<const Reading> Watchers::find_finished(const std::string &met_path, const PartMetRead &last)
{
    // The number's last download may not be this one: a client numbers a new
    // download with the number a finished one freed.
    if (const std::shared_ptr<const Reading> known = finished(met_path); known && same_download(known->read(), last))
        return known;
    const std::optional<std::string> found = finished_file_of(met_path, last.download, *looks_);
    if (!found)
        return nullptr;
    auto reading = std::make_shared<const Reading>(1, finished_reading(last, *found));
    remember_finished(absolute_of(watched_met(met_path)), reading);
    return reading;
}

std::shared_ptr<const Reading> Watchers::finished(const std::string &path) const
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = clock_->now();
    for (const std::string &key : {absolute_of(watched_met(path)), absolute_of(path + ".met")}) {
        if (const auto it = finished_.find(key); it != finished_.end() && now - it->second.at <= finished_kept)
            return it->second.reading;
    }
    return nullptr;
}

void Watchers::forget_finished(const std::string &met_path)
{
    const std::string key = absolute_of(watched_met(met_path));
    std::lock_guard lock(mutex_);
    finished_.erase(key);
}

bool same_download(const PartMetRead &a, const PartMetRead &b)
{
    const partmet::Download &x = a.download, &y = b.download;
    if (!x.hash.empty() && !y.hash.empty())
        return x.hash == y.hash && x.size == y.size;
    return x.name == y.name && x.size == y.size;
}

std::vector<std::pair<std::string, std::shared_ptr<const Reading>>> Watchers::finished_in(const std::string &folder) const
{
    std::vector<std::pair<std::string, std::shared_ptr<const Reading>>> found;
    std::lock_guard lock(mutex_);
    const Clock::time_point now = clock_->now();
    const std::string wanted = absolute_of(folder);
    for (const auto &[key, kept] : finished_) {
        if (now - kept.at <= finished_kept && folder_of(key) == wanted)
            found.emplace_back(key, kept.reading);
    }
    return found;
}

// ---- Watcher ----------------------------------------------------------------

Watcher::Watcher(std::shared_ptr<Watchers> owner, std::string key, std::string met_path)
    : owner_(std::move(owner)), clock_(owner_->clock_), looks_(owner_->looks_), key_(std::move(key)),
      met_path_(std::move(met_path)), poll_(owner_->options_.poll)
{
    met_key_ = key_;
    bak_key_ = key_ + ".bak";
    auto first = std::make_shared<Snapshot>();
    first->met_path = met_path_;
    first->part_path = part_beside(met_path_);
    // Until the first look says otherwise: nothing changed within any limit.
    first->since = clock_->now();
    first->changed = first->received = first->since - unknown_age;
    snapshot_ = std::move(first);
}

// The first look: what the files are now, and since when they have been
// so (the younger of the two), as the file system tells. The folders are
// watched before the look, so that no change after it goes untold.
void Watcher::start()
{
    const bool notified = owner_->notified();
    auto subscribe = [&](const std::string &folder) {
        if (std::find(folders_.begin(), folders_.end(), folder) != folders_.end())
            return true;
        if (!Notifier::instance().subscribe(folder, shared_from_this()))
            return false;
        folders_.push_back(folder);
        return true;
    };
    bool all = notified && subscribe(folder_of(met_key_));
    {
        std::lock_guard looking(look_mutex_);
        auto first = std::make_shared<Snapshot>(*snapshot_);
        first->met = looks_->stamp(met_path_);
        std::optional<PartMetRead> read;
        if (first->met.found) {
            // A part.met there again is a new download: what finished under
            // its name is no longer what the name stands for.
            owner_->forget_finished(met_path_);
            if (Result<PartMetRead> got = looks_->read(met_path_)) {
                first->part_path = got->download.part_path;
                read = std::move(*got);
            }
        }
        first->part = looks_->stamp(first->part_path);
        if (read) {
            take(*first, *snapshot_, *read, first->met.written, first->part, true, clock_->now());
        } else if (std::shared_ptr<const Reading> finished = owner_->finished(met_path_); finished && !first->met.found) {
            // Finished and moved away lately: what it is, for good.
            first->end = Snapshot::End::moved;
            first->finished_path = finished->read().download.part_path;
            first->part = looks_->stamp(first->finished_path);
            first->reading = std::move(finished);
        }
        Clock::duration age = unknown_age;
        for (const karvel_os::FileStamp *stamp : {&first->met, &first->part}) {
            if (stamp->found)
                age = std::min(age, age_of(*stamp));
        }
        const Clock::time_point now = clock_->now();
        first->changed = now - age;
        first->received = first->changed;
        first->since = now;
        if (std::optional<Watchers::Past> past = owner_->past_of(key_); past && first->reading) {
            // The history goes on from where the watcher before this one left it.
            const Snapshot &last = *past->last;
            first->since = last.since;
            first->received = std::max(first->received, last.received);
            std::vector<Arrival> arrivals = last.arrivals;
            if (std::optional<Arrival> arrival = arrival_of(last.gaps(), first->reading->gaps(), now)) {
                arrivals.push_back(std::move(*arrival));
                first->received = now;
            }
            arrivals.insert(arrivals.end(), std::make_move_iterator(first->arrivals.begin()),
                            std::make_move_iterator(first->arrivals.end()));
            first->arrivals = std::move(arrivals);
            std::lock_guard lock(mutex_);
            left_ = std::move(past->places);
        }
        if (first->part.found && !first->part.regular) {
            first->end = Snapshot::End::refused;
            first->refusal = "the part file is not a regular file: " + first->part_path;
        }
        {
            std::lock_guard lock(mutex_);
            part_key_ = absolute_of(first->part_path);
            ++looks_made_;
            reads_made_ += first->met.found ? 1 : 0;
            last_look_ = now;
        }
        publish(std::move(first));
    }
    all = all && subscribe(folder_of(part_key_));
    clock_->listen(this);
    std::lock_guard lock(mutex_);
    notified_ = all;
}

Watcher::~Watcher()
{
    if (snapshot_->end == Snapshot::End::none && snapshot_->reading)
        owner_->remember_past(key_, Watchers::Past{snapshot_, places_read(past_kept), clock_->now()});
    for (const std::string &folder : folders_)
        Notifier::instance().unsubscribe(folder, this);
    clock_->stop_listening(this);
    owner_->forget(key_, this);
}

void Watcher::clock_moved()
{
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

uint64_t Watcher::looks() const
{
    std::lock_guard lock(mutex_);
    return looks_made_;
}

uint64_t Watcher::reads() const
{
    std::lock_guard lock(mutex_);
    return reads_made_;
}

std::shared_ptr<const Snapshot> Watcher::current() { return current(poll_); }

std::shared_ptr<const Snapshot> Watcher::current(Clock::duration max_age)
{
    auto due = [&] {
        std::lock_guard lock(mutex_);
        return snapshot_->end == Snapshot::End::none && clock_->now() - last_look_ >= max_age;
    };
    if (max_age != Clock::duration::max() && due())
        look(Read::if_changed);
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::shared_ptr<const Snapshot> Watcher::published() const
{
    std::lock_guard lock(mutex_);
    return snapshot_;
}

bool Watcher::look_due() const
{
    std::lock_guard lock(mutex_);
    return snapshot_->end == Snapshot::End::none && clock_->now() - last_look_ >= poll_;
}

Watcher::File Watcher::which(const std::string &folder, const std::string &name) const
{
    if (name.empty())
        return File::folder;
    const std::string path = absolute_of((fs::path(folder) / name).string());
    if (path == met_key_)
        return File::met;
    if (path == bak_key_)
        return File::bak;
    std::lock_guard lock(mutex_);
    return path == part_key_ ? File::part : File::none;
}

void Watcher::told(Told what)
{
    switch (what) {
    case Told::part_changed:
    case Told::met_gone:
        look(Read::never);
        return;
    case Told::changed:
        look(Read::if_changed);
        return;
    case Told::bak_written: {
        // Only while the part.met itself does not read, and its copy stands in.
        bool standing_in = false;
        {
            std::lock_guard lock(mutex_);
            standing_in = !snapshot_->reading || !snapshot_->reading->read().warning.empty();
        }
        look(standing_in ? Read::always : Read::never);
        return;
    }
    case Told::met_written:
        look(Read::always);
        return;
    }
}

void Watcher::look(Read read)
{
    std::lock_guard looking(look_mutex_);
    std::shared_ptr<const Snapshot> before;
    {
        std::lock_guard lock(mutex_);
        before = snapshot_;
        ++looks_made_;
        last_look_ = clock_->now();
    }
    if (before->end != Snapshot::End::none)
        return; // what it was is what it stays
    karvel_os::FileStamp met = looks_->stamp(met_path_);
    karvel_os::FileStamp part = looks_->stamp(before->part_path);
    if (read == Read::never && met.found)
        met = before->met; // what it says is for the look its own word brings
    const bool met_changed = !(met == before->met);
    if (!met_changed && part == before->part && read != Read::always)
        return;
    const Clock::time_point now = clock_->now();
    auto next = std::make_shared<Snapshot>(*before);
    next->changed = now;
    if (!met.found && part.found && looks_->stamp(met_path_ + ".bak").found) {
        // Being replaced (eMule removes its part.met, then renames the new
        // one into place; aMule removes it, then writes it anew; both keep
        // the .bak meanwhile): the look at the old part.met stands, so that
        // the next look tells again. A part file without either may still
        // be there for a while, held open by a reader where the system
        // keeps a removed file's name until its last handle goes (wine).
        gone_once_ = false;
        next->part = part;
        publish(std::move(next));
        return;
    }
    if (!met.found) {
        // Gone with its part file or its .bak: finished and moved, when the
        // finished file is where the client puts it; else looked at again a
        // poll interval later at the soonest (a part file renamed into place
        // is missing for a moment too, and so are a first save's part.met
        // and .bak), then the download has ended.
        const std::optional<std::string> finished = find_finished();
        if (!finished && (!gone_once_ || now - gone_at_ < poll_)) {
            if (!gone_once_)
                gone_at_ = now;
            gone_once_ = true;
            publish(std::move(next)); // the look at the old part.met stands, so that the next look tells again
            return;
        }
        next->met = met;
        next->part = part;
        if (finished) {
            // Finished and moved, whatever the last table said: the rest
            // is read from where it went.
            next->end = Snapshot::End::moved;
            next->finished_path = *finished;
            next->part = looks_->stamp(*finished);
            next->reading = std::make_shared<const Reading>(++readings_, finished_reading(*claimed_, *finished));
            owner_->remember_finished(key_, next->reading);
        } else {
            next->end = !before->reading || !before->reading->gaps().empty() ? Snapshot::End::removed
                                                                              : Snapshot::End::moved;
        }
        publish(std::move(next));
        return;
    }
    gone_once_ = false;
    next->part = part;
    if (met_changed || read == Read::always) {
        Result<PartMetRead> reread = looks_->read(met_path_);
        {
            std::lock_guard lock(mutex_);
            ++reads_made_;
        }
        if (reread) {
            const std::string &named = reread->download.part_path;
            if (named != next->part_path) {
                next->part_path = named;
                part = looks_->stamp(named);
                next->part = part;
                std::lock_guard lock(mutex_);
                part_key_ = absolute_of(named);
            }
            next->met = met;
            take(*next, *before, *reread, met.written, part, true, now);
        }
        // Else caught in the middle of a rewrite (and no copy to stand in):
        // the reading before stands, and the part.met's look before it, so
        // that the next look reads again.
    } else if (claimed_ && !held_.empty() && !(part == before->part)) {
        // The part file has changed: what was held back may be there now.
        const PartMetRead claimed = *claimed_;
        take(*next, *before, claimed, 0, part, false, now);
    }
    if (part.found && part.size > before->part.size && before->part.found)
        next->received = now;
    if (part.found && !part.regular) {
        next->end = Snapshot::End::refused;
        next->refusal = "the part file is not a regular file: " + next->part_path;
    }
    publish(std::move(next));
}

GapTable Watcher::hold(const Snapshot &before, const PartMetRead &claimed, const karvel_os::FileStamp &part) const
{
    if (!part.found || !part.regular || part.size == 0)
        return {};
    const GapTable claimed_gaps = GapTable::of_ranges(claimed.download.gaps);
    // What is claimed since the reading before (what it held back
    // included); at the first reading, all that is claimed.
    const GapTable claimed_now =
        before.reading ? before.reading->gaps().less(claimed_gaps) : claimed_gaps.outside(0, part.size);
    // Past the part file's end a reader finds no byte anyway.
    const GapTable claims = claimed_now.within(GapTable{{0, part.size}});
    if (claims.empty())
        return {};
    const GapTable holes =
        GapTable::of_ranges(partmet::normalise_gaps(looks_->holes(claimed.download.part_path, 0, part.size)));
    // A sparse part file's holes hold nothing.
    std::vector<Gap> held = claims.within(holes).gaps();
    // Where the ranges still missing are holes, the holes tell all. Where
    // they are none (a preallocated part file), a claim is not on disk yet
    // when the part file has not been written since the part.met that did
    // not claim it (within the file system's time step: as likely before).
    // A part.met that claims the whole download is written after the last
    // bytes (the clients complete a download once it is on disk).
    bool missing_in_file = false, missing_is_hole = false;
    for (const Gap &gap : claimed_gaps) {
        if (gap.start >= part.size)
            break;
        missing_in_file = true;
        const auto hole = holes.first_ending_after(gap.start);
        missing_is_hole = missing_is_hole || (hole != holes.end() && hole->start < std::min(gap.end, part.size));
    }
    const bool preallocated = missing_in_file && !missing_is_hole;
    // (A reading of the .bak copy, a part.met caught in the middle of its
    // rewrite, claims as far ahead: it is held back the same way.)
    if (preallocated && before.reading && whole_met_written_) {
        if (part.written < *whole_met_written_)
            return claims;
        if (part.written == *whole_met_written_) {
            // Written within the time step of that part.met: before or
            // after it, the bytes tell (up to a bound; past it, trusted).
            uint64_t looked_at = 0;
            for (const Gap &range : claims) {
                if (looked_at >= zeros_looked_at_most)
                    break;
                const uint64_t to = std::min(range.end, range.start + (zeros_looked_at_most - looked_at));
                for (const auto &[start, end] : looks_->zeros(claimed.download.part_path, range.start, to, zero_block))
                    held.push_back({start, end});
                looked_at += to - range.start;
            }
        }
    }
    return GapTable::united(held);
}

void Watcher::take(Snapshot &next, const Snapshot &before, const PartMetRead &claimed, int64_t met_written,
                   const karvel_os::FileStamp &part, bool read_now, Clock::time_point now)
{
    const GapTable held = hold(before, claimed, part);
    const bool changed = read_now || !(held == held_);
    claimed_ = claimed;
    if (read_now && claimed.warning.empty())
        whole_met_written_ = met_written;
    held_ = held;
    if (!changed)
        return;
    PartMetRead served = claimed;
    if (!held.empty()) {
        const GapTable all = GapTable::of_ranges(claimed.download.gaps).with(held);
        served.download.gaps.clear();
        for (const Gap &gap : all)
            served.download.gaps.emplace_back(gap.start, gap.end);
    }
    auto reading = std::make_shared<const Reading>(++readings_, std::move(served));
    if (before.reading) {
        if (std::optional<Arrival> arrival = arrival_of(before.reading->gaps(), reading->gaps(), now)) {
            next.arrivals.push_back(std::move(*arrival));
            const auto old = std::find_if(next.arrivals.begin(), next.arrivals.end(),
                                          [now](const Arrival &kept) { return now - kept.at <= arrivals_for; });
            next.arrivals.erase(next.arrivals.begin(), old);
            if (next.arrivals.size() > arrivals_kept)
                next.arrivals.erase(next.arrivals.begin(), next.arrivals.end() - arrivals_kept);
        }
        if (reading->gaps().total() < before.reading->gaps().total())
            next.received = now;
    }
    next.reading = std::move(reading);
}

std::optional<std::string> Watcher::find_finished() const
{
    if (!claimed_)
        return std::nullopt;
    return finished_file_of(met_path_, claimed_->download, *looks_);
}

void Watchers::client_said(std::vector<ClientDownload> downloads)
{
    std::map<std::string, std::shared_ptr<const ClientDownload>> views, before;
    const Clock::time_point now = clock_->now();
    for (ClientDownload &download : downloads) {
        download.at = now;
        std::string hash = download.hash;
        views[std::move(hash)] = std::make_shared<const ClientDownload>(std::move(download));
    }
    {
        std::lock_guard lock(client_mutex_);
        before = std::exchange(client_, std::move(views));
    }
    std::vector<std::shared_ptr<Watcher>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[key, weak] : watchers_) {
            if (std::shared_ptr<Watcher> watcher = weak.lock())
                all.push_back(std::move(watcher));
        }
    }
    for (const std::shared_ptr<Watcher> &watcher : all) {
        const std::shared_ptr<const Snapshot> seen = watcher->current(Clock::duration::max());
        if (!seen->reading)
            continue;
        const auto it = before.find(seen->reading->read().download.hash);
        watcher->client_spoke(it == before.end() ? nullptr : it->second);
    }
}

std::shared_ptr<const ClientDownload> Watchers::client_view(const std::string &hash) const
{
    if (hash.empty())
        return nullptr;
    std::lock_guard lock(client_mutex_);
    const auto it = client_.find(hash);
    return it == client_.end() ? nullptr : it->second;
}

namespace {
// A word of the client as the one published says it: the same download in
// the same state. Only an ask of sources for ranges is said again, now
// and then, for a wait on a range it asks for is measured from its word.
constexpr auto asks_said_again = std::chrono::seconds(5);
bool said_before(const std::shared_ptr<const ClientDownload> &published, const std::shared_ptr<const ClientDownload> &now)
{
    if (!published || !now)
        return published == now;
    return now->says_as(*published) && (now->requested.empty() || now->at - published->at < asks_said_again);
}
} // namespace

void Watcher::client_spoke(const std::shared_ptr<const ClientDownload> &before)
{
    std::shared_ptr<const ClientDownload> now;
    {
        std::lock_guard lock(mutex_);
        if (snapshot_->reading)
            now = owner_->client_view(snapshot_->reading->read().download.hash);
    }
    if (before && now && (now->done > before->done || now->gaps != before->gaps))
        look(Read::if_changed); // its files may show it sooner than they are told of
    std::lock_guard looking(look_mutex_);
    std::shared_ptr<const Snapshot> latest;
    {
        std::lock_guard lock(mutex_);
        latest = snapshot_;
    }
    if (latest->end != Snapshot::End::none || said_before(latest->client, now))
        return;
    publish(std::make_shared<Snapshot>(*latest));
}

void Watcher::publish(std::shared_ptr<Snapshot> next)
{
    std::map<uint64_t, Waker> told;
    // Every snapshot with what the client says of the download as read.
    next->client = next->reading ? owner_->client_view(next->reading->read().download.hash) : nullptr;
    {
        std::lock_guard lock(mutex_);
        next->number = snapshot_ ? snapshot_->number + 1 : 1;
        snapshot_ = std::move(next);
        told.swap(wakers_); // each asked of a snapshot before this one
    }
    changed_.notify_all();
    for (auto &[number, waker] : told)
        waker.tell();
}

Watcher::Wake Watcher::when_newer(uint64_t seen, std::function<void()> tell)
{
    uint64_t asked = 0;
    {
        std::lock_guard lock(mutex_);
        if (snapshot_->number <= seen && snapshot_->end == Snapshot::End::none) {
            asked = ++wakers_made_;
            wakers_.emplace(asked, Waker{seen, std::move(tell)});
        }
    }
    if (asked == 0) {
        tell();
        return nullptr;
    }
    Looker::instance().add(shared_from_this());
    // The handle's pointer is only a token; dropping it takes back the ask.
    return Wake(static_cast<void *>(this), [self = weak_from_this(), asked](void *) {
        if (const std::shared_ptr<Watcher> watcher = self.lock()) {
            std::lock_guard lock(watcher->mutex_);
            watcher->wakers_.erase(asked);
        }
    });
}

bool Watcher::look_for_wakers()
{
    {
        std::lock_guard lock(mutex_);
        if (wakers_.empty())
            return false;
    }
    current(); // a look when one is due, as a sleeper takes it
    std::lock_guard lock(mutex_);
    return !wakers_.empty();
}


std::shared_ptr<const Snapshot> Watcher::wait_newer(uint64_t seen, Clock::time_point deadline, const ReaderStop &stop)
{
    // Made before the lock is taken (it runs at once when the stop has
    // come already), and gone after it is given back.
    std::optional<StopCallback> on_stop;
    if (stop.token.stop_possible()) {
        on_stop.emplace(stop.token, [this] {
            { std::lock_guard lock(mutex_); }
            changed_.notify_all();
        });
    }
    const int me = 0; // this sleeper, as the one that takes the looks due
    bool polling = false;
    Clock::time_point next_question = clock_->now() + stop.every;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (snapshot_->number > seen || snapshot_->end != Snapshot::End::none || stop.token.stop_requested())
            break;
        const Clock::time_point now = clock_->now();
        if (now >= deadline)
            break;
        if (stop.ask && now >= next_question) {
            lock.unlock();
            const bool stopping = stop.ask();
            lock.lock();
            if (stopping)
                break;
            next_question = clock_->now() + stop.every;
            continue;
        }
        if (poller_ == nullptr) {
            poller_ = &me;
            polling = true;
        }
        const Clock::time_point look_due = last_look_ + poll_;
        if (polling && now >= look_due) {
            lock.unlock();
            look(Read::if_changed);
            lock.lock();
            continue;
        }
        Clock::time_point wake = deadline;
        if (polling)
            wake = std::min(wake, look_due);
        if (stop.ask)
            wake = std::min(wake, next_question);
        clock_->sleep_until(changed_, lock, wake);
    }
    std::shared_ptr<const Snapshot> latest = snapshot_;
    if (polling) {
        poller_ = nullptr;
        lock.unlock();
        changed_.notify_all(); // another sleeper takes the looks
    }
    return latest;
}

Watcher::Reader Watcher::join(const std::string &path, const std::string &met_path)
{
    Reader reader;
    std::lock_guard lock(mutex_);
    Reader::Entry entry;
    entry.head.path = path;
    entry.head.met_path = met_path;
    reader.entry_ = readers_.insert(readers_.end(), std::move(entry));
    reader.watcher_ = this;
    return reader;
}

Watcher::Reader::Reader(Reader &&other) noexcept : watcher_(other.watcher_), entry_(other.entry_)
{
    other.watcher_ = nullptr;
}

Watcher::Reader &Watcher::Reader::operator=(Reader &&other) noexcept
{
    if (this != &other) {
        this->~Reader();
        watcher_ = other.watcher_;
        entry_ = other.entry_;
        other.watcher_ = nullptr;
    }
    return *this;
}

Watcher::Reader::~Reader()
{
    if (watcher_ == nullptr)
        return;
    std::lock_guard lock(watcher_->mutex_);
    if (entry_->played) {
        std::vector<PlaceRead> &left = watcher_->left_;
        left.push_back({entry_->played->position, watcher_->clock_->now()});
        if (left.size() > places_kept)
            left.erase(left.begin());
    }
    watcher_->readers_.erase(entry_);
    watcher_ = nullptr;
}

std::vector<PlaceRead> Watcher::places_read(Clock::duration within) const
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = clock_->now();
    std::vector<PlaceRead> places;
    for (const PlaceRead &place : left_) {
        if (now - place.at <= within)
            places.push_back(place);
    }
    for (const Reader::Entry &entry : readers_) {
        if (entry.played && now - entry.played->at <= within)
            places.push_back(*entry.played);
    }
    return places;
}

void Watcher::Reader::show(int64_t position, std::optional<Clock::time_point> waiting_since, bool filled, size_t gaps,
                           bool plays)
{
    if (watcher_ == nullptr)
        return;
    std::lock_guard lock(watcher_->mutex_);
    entry_->head.position = position;
    if (plays)
        entry_->played = PlaceRead{position, watcher_->clock_->now()};
    entry_->head.waiting = waiting_since.has_value();
    entry_->waiting_since = waiting_since;
    entry_->head.filled = filled;
    entry_->head.gaps = gaps;
}

void Watcher::add_playheads(std::vector<Playhead> &out) const
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = clock_->now();
    for (const Reader::Entry &entry : readers_) {
        Playhead head = entry.head;
        head.looks = looks_made_;
        if (entry.waiting_since) {
            head.waited = std::chrono::duration<double>(now - *entry.waiting_since).count();
            const auto place = static_cast<uint64_t>(head.position);
            const GapTable &gaps = snapshot_->gaps();
            const auto gap = gaps.holding(place);
            const uint64_t to = gap != gaps.end() ? gap->end : place + 1;
            head.outlook = outlook_words(outlook(*snapshot_, place, to, now));
        }
        out.push_back(std::move(head));
    }
}

} // namespace dl
