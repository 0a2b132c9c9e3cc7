#include "catalog.h"

#include "text.h"
#include "watch.h"

#include <algorithm>
#include <filesystem>

namespace dl {

namespace {

namespace fs = std::filesystem;


// Whether path lies inside folder, both as the file system resolves them
// (links followed, ".." taken away).
bool lies_inside(const fs::path &path, const fs::path &folder)
{
    std::error_code error;
    const fs::path inner = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error)
        return false;
    const fs::path outer = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (error)
        return false;
    auto a = outer.begin(), b = inner.begin();
    for (; a != outer.end(); ++a, ++b) {
        if (a->empty() && std::next(a) == outer.end())
            break; // a folder named with a final separator
        if (b == inner.end() || *a != *b)
            return false;
    }
    return b != inner.end();
}

// The reason with the folder's path taken out: the file's name is enough
// beside the folder's.
std::string without_folder(const std::string &reason, const std::string &path)
{
    const std::string folder = fs::path(path).parent_path().string();
    if (folder.empty())
        return reason;
    std::string out;
    for (size_t at = 0; at < reason.size();) {
        if (reason.compare(at, folder.size(), folder) == 0 && at + folder.size() < reason.size() &&
            (reason[at + folder.size()] == '/' || reason[at + folder.size()] == '\\')) {
            at += folder.size() + 1;
            continue;
        }
        out += reason[at++];
    }
    return out;
}

constexpr size_t kept_at_most = 4096; // part.mets whose reading is kept

// The refusal of a part file, told whether it lies inside the folder and
// what a look at it said.
std::optional<std::string> refusal(bool inside, const std::string &folder, const std::string &met,
                                   const std::string &part, const karvel_os::FileStamp &stamp)
{
    std::error_code error;
    if (!inside)
        return "its part file lies outside " + fs::absolute(folder, error).lexically_normal().string() + ": " + part;
    if (stamp.found && !stamp.regular) // said here, in words the module's refusal would not give
        return "the part file named by " + met + " is not a regular file: " + part;
    return std::nullopt;
}

} // namespace

std::optional<std::string> part_file_refusal(const CatalogEntry &listed, const PartMetRead &read)
{
    const std::string &part = read.download.part_path;
    const bool inside = listed.outside_allowed || lies_inside(part, listed.folder);
    return refusal(inside, listed.folder, read.met_path, part, karvel_os::stamp_of(part));
}

CatalogEntry Catalog::describe(const Source &source, const std::string &key)
{
    CatalogEntry listed;
    listed.path = source.path;
    listed.part_met = source.path;
    listed.name = source.file_name;
    listed.folder = source.folder;
    listed.outside_allowed = options_.allow_outside;
    const karvel_os::FileStamp stamp = looks_->stamp(source.path);
    std::optional<Kept> kept;
    if (stamp.settled() && stamp.regular) {
        std::lock_guard lock(mutex_);
        if (const auto it = kept_.find(key); it != kept_.end() && it->second.stamp == stamp) {
            kept = it->second;
            kept->stamp = stamp; // as looked at now
        }
    }
    if (!kept) {
        Result<PartMetRead> read = looks_->read(source.path);
        if (!read) {
            listed.error = read.reason();
            listed.met_stamp = stamp;
            return listed;
        }
        // The file the bytes came from, as told by the descriptor they were
        // read through: the look before may have seen another.
        const karvel_os::FileStamp read_stamp = read->met_path == source.path ? read->stamp : stamp;
        kept = Kept{read_stamp, std::make_shared<const PartMetRead>(std::move(*read)), false, {}};
    }
    listed.part_stamp = looks_->stamp(kept->read->download.part_path);
    // (looked: 0 when the part file has not been looked at for this reading yet)
    if (kept->part.looked == 0 || !listed.part_stamp.same_file(kept->part)) {
        kept->inside = options_.allow_outside || lies_inside(kept->read->download.part_path, source.folder);
        kept->part = listed.part_stamp;
        // Only a reading of the file itself, whole: one from a .bak copy or
        // PATH.met hangs on other files too.
        if (kept->stamp.settled() && kept->read->met_path == source.path && kept->read->warning.empty()) {
            std::lock_guard lock(mutex_);
            if (kept_.size() >= kept_at_most && kept_.count(key) == 0)
                kept_.clear();
            kept_[key] = *kept;
        }
    }
    if (source.in_folder && options_.finished) {
        // What a listing knew of it last, for when it goes: its name and size.
        std::lock_guard lock(mutex_);
        if (const auto it = last_read_.find(source.path); it != last_read_.end()) {
            it->second.folder = source.folder;
            it->second.read = kept->read;
        } else {
            if (last_read_.size() >= kept_at_most)
                last_read_.clear();
            last_read_[source.path] = Last{source.folder, kept->read};
        }
    }
    listed.read = kept->read;
    listed.part_met = listed.read->met_path;
    listed.met_stamp = listed.part_met == source.path ? kept->stamp : listed.read->stamp;
    if (!listed.read->download.name.empty())
        listed.name = listed.read->download.name;
    const std::string &part = listed.read->download.part_path;
    if (const std::optional<std::string> refused =
            refusal(kept->inside, source.folder, listed.part_met, part, listed.part_stamp)) {
        listed.error = *refused;
        return listed;
    }
    if (const std::optional<std::string> why = why_not_streamable(*listed.read, GapMode::zero, &listed.part_stamp)) {
        listed.error = *why;
        listed.nothing_yet = nothing_received_yet(*listed.read, &listed.part_stamp);
    }
    return listed;
}

std::optional<CatalogEntry> Catalog::finished_entry(const Source &source) const
{
    if (!options_.finished)
        return std::nullopt;
    const std::shared_ptr<const Reading> reading = Watchers::standard()->finished(source.path);
    if (!reading)
        return std::nullopt;
    CatalogEntry listed;
    listed.path = source.path;
    listed.part_met = source.path;
    listed.folder = source.folder;
    listed.outside_allowed = options_.allow_outside;
    listed.read = std::make_shared<const PartMetRead>(reading->read());
    listed.name = listed.read->download.name.empty() ? source.file_name : listed.read->download.name;
    listed.part_stamp = looks_->stamp(listed.read->download.part_path);
    listed.finished = true;
    return listed;
}

void Catalog::look_for_finished(const Source &source)
{
    std::shared_ptr<const PartMetRead> last;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = last_read_.find(source.path); it != last_read_.end())
            last = it->second.read;
    }
    // A part file still there: the part.met is being replaced, or was removed alone.
    if (!last || looks_->stamp(last->download.part_path).found)
        return;
    Watchers::standard()->find_finished(source.path, *last);
    std::lock_guard lock(mutex_);
    last_read_.erase(source.path);
}

EntryState state_of(const CatalogEntry &listed, std::chrono::milliseconds rest_after)
{
    EntryState state;
    if (!listed.read) {
        state.kind = EntryState::unreadable;
        state.detail = listed.error;
        // "X is not a part.met file ...", said beside X's name.
        std::string why = without_folder(listed.error, listed.part_met);
        const std::string subject = fs::path(listed.part_met).filename().string() + " is ";
        if (why.starts_with(subject))
            why = why.substr(subject.size());
        state.label = "unreadable: " + why;
        state.words = "karvel cannot read " + listed.name + ", the client's file that describes this download.";
        return state;
    }
    const partmet::Download &d = listed.read->download;
    const uint64_t physical = listed.part_stamp.regular ? listed.part_stamp.size : 0;
    state.map = DownloadMap::of(d.gaps, physical, d.size.value_or(0));
    if (!listed.read->warning.empty()) {
        state.warning = listed.name + " is shown from the client's backup copy (.bak): its part.met is damaged.";
        state.warning_detail = listed.read->warning;
    }
    if (!listed.error.empty()) {
        state.detail = listed.error;
        if (nothing_received_yet(*listed.read)) {
            state.kind = EntryState::nothing_yet;
            state.label = "nothing yet";
            state.words = "Nothing of " + listed.name + " has been received yet.";
        } else {
            state.kind = EntryState::unreadable;
            state.label = "unreadable: " + without_folder(listed.error, listed.part_met);
            state.words = "karvel cannot play " + listed.name + ".";
        }
        return state;
    }
    const bool whole = listed.finished || (state.map.total > 0 && state.map.present() == state.map.total);
    state.kind = whole ? EntryState::complete : EntryState::receiving;
    state.label = whole ? "complete" : "receiving";
    // As old as the younger of its files, when the look was made.
    const int64_t written = std::max(listed.met_stamp.written, listed.part_stamp.found ? listed.part_stamp.written : 0);
    const std::chrono::nanoseconds quiet{std::max<int64_t>(0, listed.met_stamp.looked - written)};
    if (!whole && listed.met_stamp.found && quiet > rest_after) {
        state.kind = EntryState::stalled;
        state.label = "paused or stalled (no change for " + human_duration(quiet) + ")";
    }
    // Past the module's 32-bit table only the modes that keep offsets play it.
    if (d.large || state.map.total > 0xFFFFFFFFull)
        state.label += " (zero, auto)";
    return state;
}

const char *kind_name(EntryState::Kind kind)
{
    switch (kind) {
    case EntryState::receiving:
        return "receiving";
    case EntryState::stalled:
        return "paused or stalled";
    case EntryState::complete:
        return "complete";
    case EntryState::nothing_yet:
        return "nothing yet";
    case EntryState::unreadable:
        return "unreadable";
    }
    return "unreadable";
}

std::string Catalog::id_for(const std::string &key, const Source &source)
{
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(key); it != ids_.end())
        return it->second;
    std::string base = source.file_name;
    for (const char *end : {".part.met.bak", ".part.met", ".met", ".part"}) {
        if (base.ends_with(end)) {
            base.resize(base.size() - std::string(end).size());
            break;
        }
    }
    for (char &c : base) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                           c == '-' || c == '.';
        c = plain ? c : '_';
    }
    if (base.empty() || base.find_first_not_of('.') == std::string::npos)
        base = "download";
    std::string id = base;
    for (int n = 2; taken_.count(id) != 0; ++n)
        id = base + "-" + std::to_string(n);
    taken_.insert(id);
    ids_[key] = id;
    sources_[id] = std::make_shared<const Known>(Known{source, kept_key(source)});
    return id;
}

std::vector<CatalogEntry> Catalog::list()
{
    std::vector<CatalogEntry> listed;
    for (const std::string &path : paths_) {
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> mets;
            for (const auto &entry : fs::directory_iterator(path, error)) {
                if (entry.path().filename().string().ends_with(".part.met"))
                    mets.push_back(entry.path());
            }
            std::sort(mets.begin(), mets.end());
            for (const fs::path &met : mets) {
                // There again: a new download under a number a finished one freed.
                if (options_.finished)
                    Watchers::standard()->forget_finished(met.string());
                const Source source{met.string(), met.filename().string(), path, true};
                const std::string id = id_for(fs::absolute(met).string(), source);
                CatalogEntry one = describe(source, kept_key(source));
                one.id = id;
                listed.push_back(std::move(one));
            }
            // Finished and moved away by the client lately: listed a while, complete.
            if (options_.finished) {
                std::vector<Source> gone;
                {
                    std::lock_guard lock(mutex_);
                    for (const auto &[at, last] : last_read_) {
                        if (last.folder == path && !std::binary_search(mets.begin(), mets.end(), fs::path(at)))
                            gone.push_back(Source{at, fs::path(at).filename().string(), path, true});
                    }
                }
                for (const Source &source : gone)
                    look_for_finished(source);
                for (const auto &finished : Watchers::standard()->finished_in(path)) {
                    const std::string &key = finished.first;
                    if (std::any_of(mets.begin(), mets.end(), [&key](const fs::path &met) {
                            return fs::absolute(met).lexically_normal().string() == key;
                        }))
                        continue;
                    const std::string name = fs::path(key).filename().string();
                    const std::string at = (fs::path(path) / name).string();
                    const Source source{at, name, path, true};
                    const std::string id = id_for(fs::absolute(at).string(), source);
                    if (std::optional<CatalogEntry> one = finished_entry(source)) {
                        one->id = id;
                        listed.push_back(std::move(*one));
                    }
                }
            }
            continue;
        }
        // The id is the path's as the user named it: the same whether the
        // part.met was read, its .bak copy or nothing at all.
        const fs::path named(path);
        const Source source{path, named.filename().string(), named.parent_path().string()};
        const std::string id = id_for(fs::absolute(named, error).string(), source);
        CatalogEntry one = describe(source, kept_key(source));
        one.id = id;
        listed.push_back(std::move(one));
    }
    if (options_.watch)
        watch(listed);
    return listed;
}

void Catalog::watch(const std::vector<CatalogEntry> &listed)
{
    std::map<std::string, std::shared_ptr<Watcher>> watched;
    {
        std::lock_guard lock(mutex_);
        watched.swap(watched_);
    }
    std::map<std::string, std::shared_ptr<Watcher>> now;
    for (const CatalogEntry &entry : listed) {
        if (!entry.read || entry.finished || (!entry.error.empty() && !entry.nothing_yet) ||
            entry.read->download.gaps.empty())
            continue;
        const std::string &met = entry.read->met_path;
        const auto kept = watched.find(met);
        std::shared_ptr<Watcher> watcher = kept != watched.end() ? kept->second : options_.watch->of(met);
        // One whose download has ended is let go: a new one watches what comes under its name.
        if (watcher->current(Clock::duration::max())->end != Snapshot::End::none)
            watcher = options_.watch->of(met);
        now[met] = std::move(watcher);
    }
    std::lock_guard lock(mutex_);
    watched_.swap(now);
}

std::optional<CatalogEntry> Catalog::find(const std::string &id)
{
    // A download listed before is looked at alone, while its part.met is
    // there: a request names one, and the folder need not be listed for it.
    std::shared_ptr<const Known> known;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = sources_.find(id); it != sources_.end())
            known = it->second;
    }
    if (known) {
        const Source &source = known->source;
        CatalogEntry one = describe(source, known->key);
        if (source.in_folder && !one.met_stamp.found && fs::path(one.part_met) == fs::path(source.path)) {
            // Gone from its folder, as a listing would say; unless finished lately.
            look_for_finished(source);
            std::optional<CatalogEntry> finished = finished_entry(source);
            if (finished)
                finished->id = id;
            return finished;
        }
        if (options_.finished && source.in_folder && one.met_stamp.found)
            Watchers::standard()->forget_finished(source.path);
        one.id = id;
        return one;
    }
    for (CatalogEntry &listed : list()) {
        if (listed.id == id)
            return std::move(listed);
    }
    return std::nullopt;
}

} // namespace dl
