#include "live.h"

#include "os.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace dl {

using Clock = std::chrono::steady_clock;

namespace {

std::mutex registry_mutex;
std::list<Playhead> registry; // one entry per live stream

// The part.met a client rewrites: the one a .bak copy stands in for.
std::string watched_met(const std::string &met_path)
{
    return met_path.ends_with(".bak") ? met_path.substr(0, met_path.size() - 4) : met_path;
}

} // namespace

struct LiveStream::Registration {
    std::list<Playhead>::iterator entry;
};

std::vector<Playhead> playheads()
{
    std::lock_guard lock(registry_mutex);
    return {registry.begin(), registry.end()};
}

LiveStream::LiveStream(Module &module, std::string path, OpenOptions options, LiveOptions live)
    : module_(module), path_(std::move(path)), options_(std::move(options)), live_(live)
{
}

LiveStream::~LiveStream()
{
    if (registration_) {
        std::lock_guard lock(registry_mutex);
        registry.erase(registration_->entry);
    }
}

std::unique_ptr<LiveStream> LiveStream::open(Module &module, const std::string &path, const OpenOptions &options,
                                             const LiveOptions &live, std::string *reason,
                                             std::vector<zeb::LogEntry> *lines)
{
    std::unique_ptr<LiveStream> stream(new LiveStream(module, path, options, live));
    stream->mode_ = options.mode ? *options.mode
                                 : gap_mode_of_module_value(module.host.option_int("gap-mode", &options.values))
                                       .value_or(GapMode::remove);
    // The module streams in zero-fill mode, so that a byte's offset is the
    // part file's whatever the gaps; the mode's own handling of a range that
    // does not come is done here.
    stream->options_.mode = stream->mode_ == GapMode::auto_fill ? GapMode::auto_fill : GapMode::zero;
    OpenedDownload opened = open_download(module, path, stream->options_);
    if (opened) {
        stream->opened_ = std::move(opened);
        stream->met_path_ = watched_met(stream->opened_.met_path);
        stream->part_path_ = stream->opened_.download ? stream->opened_.download->part_path
                                                      : stream->opened_.report.part_path;
        if (stream->opened_.download)
            stream->declared_size_ = stream->opened_.download->size;
    } else if (opened.nothing_received) {
        // Nothing yet: the host's reading tells what to watch and how large it will be.
        std::string ignored;
        const std::optional<PartMetRead> read = read_part_met(path, &ignored);
        if (!read) {
            *reason = opened.reason;
            return nullptr;
        }
        stream->met_path_ = watched_met(read->met_path);
        stream->part_path_ = read->download.part_path;
        stream->declared_size_ = read->download.size;
        std::vector<Gap> gaps;
        for (const auto &[start, end] : read->download.gaps)
            gaps.push_back({start, end});
        stream->gaps_ = GapTable(std::move(gaps));
    } else {
        *reason = opened.reason;
        if (lines != nullptr)
            *lines = opened.lines;
        return nullptr;
    }
    if (stream->opened_)
        stream->gaps_ = stream->opened_.gaps;
    stream->stamp_ = stream->stamp();
    stream->last_look_ = Clock::now();
    // Active when its files changed within the wait limit.
    double age = 1e9;
    for (const std::string &file : {stream->met_path_, stream->part_path_}) {
        if (const std::optional<double> since = karvel_os::seconds_since_written(file))
            age = std::min(age, std::max(0.0, *since));
    }
    stream->last_change_ =
        Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(age, 1e6)));

    return stream;
}

LiveStream::Stamp LiveStream::stamp() const
{
    return Stamp{karvel_os::stamp_of(met_path_), karvel_os::stamp_of(part_path_)};
}

bool LiveStream::active() const { return Clock::now() - last_change_ < live_.wait; }

bool LiveStream::would_wait()
{
    if (live_.wait.count() == 0 || over())
        return false;
    refresh(false);
    if (over() || physical_ < gave_up_until_)
        return false;
    const auto gap = gaps_.first_ending_after(static_cast<uint64_t>(physical_));
    const bool in_gap = gap != gaps_.end() && static_cast<int64_t>(gap->start) <= physical_;
    const bool missing = in_gap || (physical_ >= part_size() && !(declared_size_ && physical_ >= full_size()));
    return missing && active();
}

int64_t LiveStream::part_size() const { return opened_ ? opened_.stream->size() : 0; }

int64_t LiveStream::full_size() const
{
    if (declared_size_)
        return static_cast<int64_t>(*declared_size_);
    int64_t size = part_size();
    if (!gaps_.empty())
        size = std::max(size, static_cast<int64_t>(gaps_.gaps().back().end));
    return size;
}

int64_t LiveStream::size() const
{
    switch (mode_) {
    case GapMode::remove:
        return part_size() - static_cast<int64_t>(gaps_.missing_below(static_cast<uint64_t>(part_size())));
    case GapMode::skip:
        return part_size();
    default:
        return full_size();
    }
}

int64_t LiveStream::position() const
{
    return mode_ == GapMode::remove ? gaps_.logical_of(physical_, GapMode::remove) : physical_;
}

bool LiveStream::seek(int64_t offset)
{
    if (offset < 0)
        return false;
    physical_ = gaps_.physical_of(offset, mode_);
    end_ = over() ? end_ : LiveEnd::none;
    wait_place_ = -1;
    gave_up_until_ = -1;
    return true;
}

void LiveStream::hide()
{
    if (!registration_)
        return;
    std::lock_guard lock(registry_mutex);
    registry.erase(registration_->entry);
    registration_.reset();
}

// A stream is shown once it reads: a stream opened only to tell a size is not.
Playhead &LiveStream::shown_locked()
{
    if (!registration_) {
        Playhead head;
        head.path = path_;
        head.met_path = met_path_;
        registration_ = std::make_unique<Registration>();
        registration_->entry = registry.insert(registry.end(), head);
    }
    return *registration_->entry;
}

void LiveStream::publish(bool waiting, bool filled)
{
    std::lock_guard lock(registry_mutex);
    Playhead &head = shown_locked();
    head.position = physical_;
    head.waiting = waiting;
    head.waited = waiting ? std::chrono::duration<double>(Clock::now() - wait_since_).count() : 0.0;
    head.filled = filled;
    head.gaps = gaps_.size();
}

bool LiveStream::reopen()
{
    OpenedDownload again = open_download(module_, path_, options_);
    if (!again)
        return false;
    opened_ = std::move(again);
    gaps_ = opened_.gaps;
    if (opened_.download && opened_.download->size)
        declared_size_ = opened_.download->size;
    if (part_path_.empty())
        part_path_ = opened_.download ? opened_.download->part_path : opened_.report.part_path;
    return true;
}

bool LiveStream::refresh(bool force)
{
    const auto now = Clock::now();
    if (!force && now - last_look_ < live_.poll)
        return false;
    last_look_ = now;
    const Stamp current = stamp();
    {
        std::lock_guard lock(registry_mutex);
        Playhead &head = shown_locked();
        ++head.looks;
        head.gaps = gaps_.size();
    }
    if (current == stamp_)
        return false;
    last_change_ = now;
    const bool met_changed = !(current.met == stamp_.met);
    if (!current.met.found) {
        // Gone: looked at once more (a part.met renamed into place is
        // missing for a moment), then the download has ended.
        if (!gone_once_) {
            gone_once_ = true;
            return false;
        }
        stamp_ = current;
        if (!gaps_.empty() || !opened_)
            end_ = LiveEnd::removed;
        else
            declared_size_ = declared_size_.value_or(static_cast<uint64_t>(part_size()));
        return false;
    }
    gone_once_ = false;
    // The part file alone changed: the module sees growth as it reads on,
    // but a reader already at its end is to see it now.
    if (!met_changed && opened_ && physical_ < part_size()) {
        stamp_ = current;
        return false;
    }
    if (live_.vet) {
        std::string unread; // a part.met caught cut: the next look tries again
        if (const std::optional<PartMetRead> read = read_part_met(path_, &unread)) {
            if (live_.vet(*read)) {
                end_ = LiveEnd::refused;
                return false;
            }
        }
    }
    // A part.met caught in the middle of a rewrite does not read: the old
    // stream stands, and the next look tries again.
    if (!reopen())
        return false;
    stamp_ = current;
    {
        std::lock_guard lock(registry_mutex);
        shown_locked().gaps = gaps_.size();
    }
    return true;
}

void LiveStream::tell_wait(bool begins, bool came)
{
    if (!live_.on_wait)
        return;
    WaitEvent event;
    event.begins = begins;
    event.came = came;
    event.position = physical_;
    event.size = full_size();
    event.seconds = begins ? 0.0 : std::chrono::duration<double>(Clock::now() - wait_since_).count();
    live_.on_wait(event);
}

int32_t LiveStream::fill(uint8_t *buffer, int32_t count, int64_t until)
{
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, until - physical_));
    std::memset(buffer, 0, static_cast<size_t>(n));
    if (opened_.filler)
        opened_.filler->apply(physical_, buffer, static_cast<size_t>(n));
    physical_ += n;
    publish(false, true);
    return n;
}

int32_t LiveStream::read(uint8_t *buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    for (;;) {
        if (over())
            return 0;
        refresh(false);
        if (over())
            return 0;
        const int64_t full = full_size();
        if (declared_size_ && physical_ >= full) {
            end_ = LiveEnd::complete;
            return 0;
        }
        const int64_t present_end = part_size();
        const auto gap = gaps_.first_ending_after(static_cast<uint64_t>(physical_));
        const bool in_gap = gap != gaps_.end() && static_cast<int64_t>(gap->start) <= physical_;
        if (!in_gap && physical_ < present_end) {
            // Received bytes, up to the next gap.
            int64_t until = present_end;
            if (gap != gaps_.end())
                until = std::min(until, static_cast<int64_t>(gap->start));
            const auto want = static_cast<int32_t>(std::min<int64_t>(count, until - physical_));
            zeb::Stream &stream = *opened_.stream;
            if (stream.position() != physical_ && stream.seek(physical_) != 0)
                return -1;
            const int32_t got = opened_.read(buffer, want);
            if (got < 0)
                return -1;
            if (got == 0)
                return 0; // the module cannot read on here (a listed file it cannot open)
            if (got > 0) {
                if (wait_place_ == physical_ && physical_ >= gave_up_until_) {
                    ++waits_rewarded_;
                    tell_wait(false, true);
                }
                physical_ += got;
                wait_place_ = -1;
                publish(false, false);
                return got;
            }
        }
        // Missing here: up to the gap's end, or past what the part file holds.
        const int64_t missing_end = in_gap ? static_cast<int64_t>(gap->end) : full;
        if (missing_end <= physical_) {
            // The end of what is known: the module reads on if the part file
            // has grown or a listed file follows, as at the end of any stream.
            if (!opened_)
                return 0;
            zeb::Stream &stream = *opened_.stream;
            const int64_t end = std::min(physical_, part_size());
            if (stream.position() != end && stream.seek(end) != 0)
                return -1;
            const int32_t got = opened_.read(buffer, count);
            if (got <= 0)
                return got;
            if (end < physical_)
                continue; // bytes before the place a reader asked for: dropped
            physical_ += got;
            publish(false, false);
            return got;
        }
        if (live_.wait.count() > 0 && active() && physical_ >= gave_up_until_) {
            if (live_.keep_waiting && !live_.keep_waiting()) {
                if (wait_place_ == physical_)
                    tell_wait(false, false);
                return 0;
            }
            const auto now = Clock::now();
            if (wait_place_ != physical_) {
                wait_place_ = physical_;
                wait_since_ = now;
                ++waits_begun_;
                tell_wait(true, false);
            }
            if (now - wait_since_ < live_.wait) {
                publish(true, false);
                std::this_thread::sleep_for(std::min<Clock::duration>(live_.poll, live_.wait - (now - wait_since_)));
                refresh(true);
                continue;
            }
            gave_up_until_ = missing_end;
            tell_wait(false, false);
        }
        // Not come within the limit, or the download is at rest.
        if (mode_ == GapMode::remove || mode_ == GapMode::skip) {
            physical_ = std::min(missing_end, full);
            continue;
        }
        return fill(buffer, count, missing_end);
    }
}

} // namespace dl
