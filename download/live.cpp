#include "live.h"

#include "outlook.h"

#include <algorithm>
#include <cstring>

namespace dl {

namespace {

// How long a read waits at a range nothing is seen fetching: a client's
// part.met may not tell yet of a range it has just begun.
constexpr auto grace = std::chrono::seconds(2);
// A read this far ahead of every place read lately (of the download's size,
// and at least so many bytes) is a player's look at the file's end: its
// index, its duration.
constexpr int64_t probe_share = 4; // a quarter
constexpr int64_t probe_least = 8 << 20; // bytes, however small the file
constexpr auto places_lately = std::chrono::seconds(10);
// A reader that went to a place plays once it has read this far on from
// it; before, it may be a player's look about the file (a container's
// duration read back from the end in steps that double). One that reads
// from the start plays.
constexpr int64_t playing_run = 8 << 20;
// A watcher's history says what is not being fetched only once it is this
// long: a range of an active download is waited for until then.
constexpr auto judged_after = std::chrono::seconds(10);
// A part file gone under a snapshot that says it is there is told by the
// watcher within two looks a poll interval apart (the first finds it
// missing); one more leaves room for when the looks fall.
constexpr int reopen_looks = 3;

std::shared_ptr<Watchers> watchers_of(const LiveOptions &live)
{
    return live.watchers ? live.watchers : Watchers::standard();
}

// Whether the stream of an open reads as a reading does: the same gap
// table, the same declared size.
bool reads_as(const OpenedDownload &opened, const Reading &reading)
{
    const std::optional<uint64_t> size = opened.download ? opened.download->size : std::nullopt;
    return opened && opened.gaps == reading.gaps() && (!opened.download || size == reading.size());
}

} // namespace

OpenedDownload reopen(Module &module, const std::string &path, const Snapshot &snapshot, const OpenOptions &options)
{
    if (!snapshot.reading)
        return open_download(module, path, options);
    // A copy that could not be written is written (and refused, with the reason) by the open.
    Result<std::shared_ptr<const ModuleCopy>> copy = snapshot.reading->copy();
    return open_reading(module, path, snapshot.reading->read(), copy ? *copy : nullptr, options);
}

LiveStream::LiveStream(Module &module, std::string path, OpenOptions options, LiveOptions live)
    : module_(module), path_(std::move(path)), options_(std::move(options)), live_(std::move(live))
{
}

LiveStream::~LiveStream() = default;

Result<std::unique_ptr<LiveStream>> LiveStream::open(Module &module, const std::string &path,
                                                     const OpenOptions &options, const LiveOptions &live,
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
    // Finished and moved away lately: the finished file, where it went.
    std::shared_ptr<const Reading> finished;
    // Not when a part.met is there with nothing received: that is a new
    // download under the number the finished one freed.
    if (!opened && !opened.nothing_received && (finished = watchers_of(live)->finished(path)))
        opened = open_reading(module, path, finished->read(), nullptr, stream->options_);
    if (opened) {
        stream->opened_ = std::move(opened);
        stream->met_path_ = stream->opened_.met_path;
        stream->gaps_ = stream->opened_.gaps;
        if (stream->opened_.download)
            stream->declared_size_ = stream->opened_.download->size;
    } else if (opened.nothing_received) {
        // Nothing yet: the host's reading tells what to watch and how large it will be.
        const Result<PartMetRead> read = read_part_met(path);
        if (!read)
            return Failure{opened.reason};
        stream->met_path_ = read->met_path;
        stream->declared_size_ = read->download.size;
        stream->gaps_ = GapTable::of_ranges(read->download.gaps);
    } else {
        if (lines != nullptr)
            *lines = opened.lines;
        return Failure{opened.reason};
    }
    stream->watcher_ = watchers_of(live)->of(stream->met_path_);
    // A fresh look: the watcher may have been made long before.
    const std::shared_ptr<const Snapshot> now = stream->watcher_->current(Clock::duration::zero());
    // Nothing to wait for: nothing received, and the download at rest (or no wait at all).
    if (!stream->opened_ && (live.wait.count() == 0 || !now->active(stream->watcher_->clock().now(), live.wait)))
        return Failure{opened.reason};
    if (now->reading && reads_as(stream->opened_, *now->reading)) {
        // The open read as the watcher did, and the listing (or the user) vetted it.
        stream->opened_by_ = now->reading->number();
        stream->vetted_ = stream->opened_by_;
    }
    stream->adopt(now);
    return stream;
}

void LiveStream::adopt(const std::shared_ptr<const Snapshot> &snapshot)
{
    if (snapshot == seen_ || over())
        return;
    const std::shared_ptr<const Snapshot> before = std::move(seen_);
    seen_ = snapshot;
    switch (snapshot->end) {
    case Snapshot::End::refused:
        end_ = LiveEnd::refused;
        return;
    case Snapshot::End::removed:
        end_ = LiveEnd::removed;
        return;
    case Snapshot::End::moved:
        // The finished file taken away: read on from where it went, when
        // that was found; else what the stream has open reads on to its end.
        if (!snapshot->finished_path.empty() && snapshot->reading->number() != opened_by_) {
            if (OpenedDownload again = reopen(module_, path_, *snapshot, options_)) {
                // Open where it went, though put down while it waited:
                // its size is the finished file's.
                opened_ = std::move(again);
                rested_ = false;
                opened_by_ = snapshot->reading->number();
                gaps_ = opened_.gaps;
                if (opened_.download && opened_.download->size)
                    declared_size_ = opened_.download->size;
            }
        }
        if (!opened_ && !rested_)
            end_ = LiveEnd::removed;
        else
            declared_size_ = declared_size_.value_or(static_cast<uint64_t>(part_size()));
        return;
    case Snapshot::End::none:
        break;
    }
    if (before && opened_ && live_.on_note && snapshot->met.found) {
        // The bytes it held are gone: the stream fills or passes over them.
        if (before->part.found && !snapshot->part.found)
            live_.on_note("its part file is gone: " + snapshot->part_path);
        else if (before->part.found && snapshot->part.size < before->part.size)
            live_.on_note("its part file was cut short to " + std::to_string(snapshot->part.size) +
                          " bytes: " + snapshot->part_path);
    }
    const std::shared_ptr<const Reading> &reading = snapshot->reading;
    if (!reading)
        return;
    if (reading->number() != vetted_) {
        vetted_ = reading->number();
        if (live_.refusal && live_.refusal(reading->read())) {
            end_ = LiveEnd::refused;
            return;
        }
    }
    if (rested_) {
        // Put down while it waits: it reads by the latest reading, and opens
        // the download again only when it has bytes to read (a wait of many
        // readers costs no open of each at each rewrite).
        gaps_ = reading->gaps();
        if (reading->size())
            declared_size_ = reading->size();
        if (snapshot->part.found)
            rested_part_size_ = snapshot->part.size;
        return;
    }
    // The part file alone changed: the module sees growth as it reads on,
    // but a reader already at its end is to see it now.
    const bool grown = before && !(snapshot->part == before->part) && (!opened_ || physical_ >= part_size());
    if (reading->number() == opened_by_ && !grown)
        return;
    if (!opened_) {
        // Nothing to read by yet: the reading tells what is missing.
        gaps_ = reading->gaps();
        if (reading->size())
            declared_size_ = reading->size();
    }
    OpenedDownload again = reopen(module_, path_, *snapshot, options_);
    // One that does not open (the part file still empty, or gone) leaves the
    // stream as it is, and the next snapshot tries again.
    if (!again)
        return;
    opened_ = std::move(again);
    opened_by_ = reading->number();
    gaps_ = opened_.gaps;
    if (opened_.download && opened_.download->size)
        declared_size_ = opened_.download->size;
}

bool LiveStream::active() const { return seen_->active(watcher_->clock().now(), live_.wait); }

bool LiveStream::stopping() const
{
    return live_.stop.token.stop_requested() || (live_.stop.ask && live_.stop.ask());
}

bool LiveStream::would_wait() const
{
    if (live_.wait.count() == 0 || over() || physical_ < gave_up_until_)
        return false;
    const std::shared_ptr<const Snapshot> latest = watcher_->published();
    if (latest->end != Snapshot::End::none)
        return false;
    const GapTable &gaps = latest->reading ? latest->reading->gaps() : gaps_;
    const bool in_gap = gaps.holding(static_cast<uint64_t>(physical_)) != gaps.end();
    const bool missing = in_gap || (physical_ >= part_size() && !(declared_size_ && physical_ >= full_size()));
    return missing && latest->active(watcher_->clock().now(), live_.wait);
}

void LiveStream::wait_for_change(std::chrono::milliseconds at_most)
{
    const uint64_t seen = seen_->number;
    watcher_->wait_newer(seen, watcher_->clock().now() + at_most, live_.stop);
}

int64_t LiveStream::part_size() const
{
    if (rested_)
        return rested_part_size_;
    return opened_ ? opened_.stream->size() : 0;
}

void LiveStream::rest()
{
    if (!opened_ || rested_)
        return;
    rested_part_size_ = part_size();
    opened_.stream.reset(); // its file closed; the rest of the open (the filler, the name) kept
    rested_ = true;
}

bool LiveStream::unrest()
{
    if (!rested_)
        return true;
    OpenedDownload again = reopen(module_, path_, *seen_, options_);
    if (!again)
        return false; // the part file cannot be read now: a later read tries again
    opened_ = std::move(again);
    opened_by_ = seen_->reading ? seen_->reading->number() : 0;
    gaps_ = opened_.gaps;
    if (opened_.download && opened_.download->size)
        declared_size_ = opened_.download->size;
    rested_ = false;
    reopen_until_.reset();
    return true;
}

std::optional<int32_t> LiveStream::up_again(Pending *pending)
{
    if (unrest())
        return std::nullopt;
    return await_reopen(pending);
}

std::optional<int32_t> LiveStream::await_reopen(Pending *pending)
{
    const Clock::time_point now = watcher_->clock().now();
    if (!reopen_until_)
        reopen_until_ = now + reopen_looks * watchers_of(live_)->options().poll;
    if (now >= *reopen_until_ || stopping()) {
        reopen_until_.reset();
        return 0; // unreadable, as the snapshots still tell
    }
    if (pending != nullptr) {
        pending->seen = seen_->number;
        pending->until = *reopen_until_;
        resuming_ = true;
        return waits;
    }
    watcher_->wait_newer(seen_->number, *reopen_until_, live_.stop);
    return std::nullopt;
}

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
    if (mode_ == GapMode::remove && physical_ > 0) {
        // Right after a gap: its start, where a read waits for its bytes
        // before it passes over them.
        const auto gap = gaps_.first_ending_after(static_cast<uint64_t>(physical_ - 1));
        if (gap != gaps_.end() && static_cast<int64_t>(gap->end) == physical_)
            physical_ = static_cast<int64_t>(gap->start);
    }
    // Where the reader's run begins is where it reads first: a run from the
    // start whose first bytes had not come is a run from the start, not a
    // look far ahead once it is a quarter in.
    run_from_ = physical_;
    end_ = over() ? end_ : LiveEnd::none;
    wait_place_ = -1;
    gave_up_until_ = -1;
    resuming_ = false;
    return true;
}

void LiveStream::put_aside() { reader_ = Watcher::Reader(); }

// A stream is shown once it reads: a stream opened only to tell a size is not.
void LiveStream::show(bool waiting, bool filled)
{
    if (!reader_)
        reader_ = watcher_->join(path_, met_path_.ends_with(".bak") ? met_path_.substr(0, met_path_.size() - 4)
                                                                    : met_path_);
    reader_.show(physical_, waiting ? std::optional(wait_since_) : std::nullopt, filled, gaps_.size(),
                 run_from_ == 0 || physical_ - run_from_ >= playing_run);
}

void LiveStream::tell_wait(bool begins, bool came, bool stopped)
{
    if (!live_.on_wait)
        return;
    WaitEvent event;
    event.begins = begins;
    event.came = came;
    event.position = physical_;
    event.size = full_size();
    event.seconds = begins ? 0.0 : std::chrono::duration<double>(watcher_->clock().now() - wait_since_).count();
    event.stopped = stopped;
    event.coming = !begins && !came && !stopped && gave_up_coming_;
    live_.on_wait(event);
}

// A look about the file: by a reader that went to a place and has not read
// on from it as a player does (its duration read back from the end in
// growing steps), far ahead of every place played lately; of the start
// when none was (a player reads its file's start before it looks at the
// end).
bool LiveStream::far_ahead() const
{
    if (run_from_ == 0 || physical_ - run_from_ >= playing_run)
        return false;
    const int64_t far = std::max(full_size() / probe_share, probe_least);
    std::vector<PlaceRead> places = watcher_->places_read(places_lately);
    if (places.empty())
        places.push_back({0, {}});
    return far > 0 && std::all_of(places.begin(), places.end(),
                                  [&](const PlaceRead &place) { return physical_ - place.position > far; });
}

// Until when a read waits at a missing range, by what is coming: while
// bytes keep arriving in its part (or at its edge), until the wait limit
// has passed since the last; as long as the limit when the whole download
// comes within it at its rate; the start (without which a player has
// nothing to play) while the download receives anything, for the limit past
// the last bytes that came (a client with one source fetches another part
// first). Else the read's short grace; none for a look at the file's end,
// which waits only for a range whose part brings it within the limit.
// While the watcher's history is too short to say what is not fetched, a
// read waits until it is long enough (or the limit has passed).
Clock::time_point LiveStream::deadline(const Outlook &coming, Clock::time_point since, bool probe,
                                       Clock::time_point grace_from) const
{
    Clock::time_point until = probe ? since : grace_from + std::min<Clock::duration>(grace, live_.wait);
    if (!probe)
        until = std::max(until, std::min(grace_from + live_.wait, seen_->since + judged_after));
    // A look far ahead waits only for what its part's rate brings within the limit.
    const bool soon = !coming.seconds || *coming.seconds <= std::chrono::duration<double>(live_.wait).count();
    if (coming.coming && (!probe || soon))
        until = std::max(until, coming.last + live_.wait);
    if (!probe && coming.download_seconds &&
        *coming.download_seconds <= std::chrono::duration<double>(live_.wait).count())
        until = std::max(until, since + live_.wait);
    if (physical_ == 0)
        until = std::max(until, seen_->received + live_.wait);
    return until;
}

int32_t LiveStream::fill(uint8_t *buffer, int32_t count, int64_t until)
{
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, until - physical_));
    std::memset(buffer, 0, static_cast<size_t>(n));
    if (opened_.filler)
        opened_.filler->apply(physical_, buffer, static_cast<size_t>(n));
    physical_ += n;
    show(false, true);
    return n;
}

int32_t LiveStream::read(uint8_t *buffer, int32_t count) { return read_now(buffer, count, nullptr); }

int32_t LiveStream::read_now(uint8_t *buffer, int32_t count, Pending *pending, bool may_block)
{
    if (count <= 0)
        return 0;
    // Whatever needs the files: put down while it waited, a look due, a
    // snapshot newer than the one it reads by (which may open it again).
    if (!may_block && (rested_ || watcher_->look_due() || watcher_->published() != seen_))
        return needs_thread;
    if (!resuming_) {
        grace_from_.reset();
        reopen_until_.reset();
    }
    resuming_ = false;
    std::optional<Clock::time_point> &grace_from = grace_from_;
    for (;;) {
        if (over())
            return 0;
        adopt(may_block ? watcher_->current() : watcher_->published());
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
            if (rested_) {
                if (const std::optional<int32_t> ends = up_again(pending))
                    return *ends;
                continue; // by the open's own gaps
            }
            // Received bytes, up to the next gap.
            int64_t until = present_end;
            if (gap != gaps_.end())
                until = std::min(until, static_cast<int64_t>(gap->start));
            const auto want = static_cast<int32_t>(std::min<int64_t>(count, until - physical_));
            zeb::Stream &stream = *opened_.stream;
            if (stream.position() != physical_ && stream.seek(physical_) != 0)
                return -1;
            const int32_t got = opened_.read(buffer, want);
            if (got <= 0)
                return got; // 0: the module cannot read on here (a listed file it cannot open)
            if (wait_place_ == physical_ && physical_ >= gave_up_until_) {
                ++waits_rewarded_;
                tell_wait(false, true);
            }
            physical_ += got;
            wait_place_ = -1;
            show(false, false);
            return got;
        }
        // Missing here: up to the gap's end, or past what the part file holds.
        const int64_t missing_end = in_gap ? static_cast<int64_t>(gap->end) : full;
        if (missing_end <= physical_) {
            // The end of what is known: the module reads on if the part file
            // has grown or a listed file follows, as at the end of any stream.
            if (rested_) {
                if (const std::optional<int32_t> ends = up_again(pending))
                    return *ends;
                continue;
            }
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
            show(false, false);
            return got;
        }
        if (live_.wait.count() > 0 && active() && physical_ >= gave_up_until_) {
            if (stopping()) {
                if (wait_place_ == physical_)
                    tell_wait(false, false, true);
                return 0;
            }
            const Clock::time_point now = watcher_->clock().now();
            const bool new_place = wait_place_ != physical_;
            const bool probe = new_place ? far_ahead() : probe_;
            if (!grace_from)
                grace_from = now;
            const Outlook coming =
                outlook(*seen_, static_cast<uint64_t>(physical_), static_cast<uint64_t>(missing_end), now);
            const Clock::time_point until = deadline(coming, new_place ? now : wait_since_, probe, *grace_from);
            if (now < until) {
                if (new_place) {
                    wait_place_ = physical_;
                    wait_since_ = now;
                    probe_ = probe;
                    ++waits_begun_;
                    tell_wait(true, false);
                }
                show(true, false);
                if (pending != nullptr) {
                    pending->seen = seen_->number;
                    pending->until = until;
                    resuming_ = true;
                    rest(); // a reader that waits without sleeping holds no file meanwhile
                    return waits;
                }
                watcher_->wait_newer(seen_->number, until, live_.stop);
                continue;
            }
            // A snapshot published since this one was taken may say otherwise.
            if (watcher_->published()->number != seen_->number)
                continue;
            gave_up_until_ = missing_end;
            gave_up_coming_ = coming.coming;
            if (!new_place)
                tell_wait(false, false);
        } else if (wait_place_ == physical_ && physical_ >= gave_up_until_) {
            // Come to rest while this read waited here: its wait ends, unrewarded.
            gave_up_until_ = missing_end;
            gave_up_coming_ = false;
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

// ---- FollowedDownload ---------------------------------------------------------

FollowedDownload::FollowedDownload(Module &module, std::string path, OpenOptions options, OpenedDownload opened,
                                   std::shared_ptr<Watchers> watchers)
    : module_(module), path_(std::move(path)), options_(std::move(options)), opened_(std::move(opened))
{
    if (opened_.met_path.empty() || path_ == "-")
        return; // nothing to follow
    watcher_ = (watchers ? watchers : Watchers::standard())->of(opened_.met_path);
    const std::shared_ptr<const Snapshot> now = watcher_->current(Clock::duration::zero());
    if (now->reading && reads_as(opened_, *now->reading))
        opened_by_ = now->reading->number();
}

GapMode FollowedDownload::mode() const
{
    if (options_.mode)
        return *options_.mode;
    return gap_mode_of_module_value(module_.host.option_int("gap-mode", &options_.values)).value_or(GapMode::remove);
}

bool FollowedDownload::refresh(Clock::duration max_age)
{
    if (!watcher_)
        return false;
    const std::shared_ptr<const Snapshot> latest = watcher_->current(max_age);
    const bool moved_on = latest->end == Snapshot::End::moved && !latest->finished_path.empty();
    if (!latest->reading || latest->reading->number() == opened_by_ || (latest->end != Snapshot::End::none && !moved_on))
        return false;
    // The place in the download, in the part file's offsets.
    const GapMode mode = this->mode();
    const int64_t physical = opened_.report.gaps.physical_of(opened_.stream->position(), mode);
    OpenedDownload again = reopen(module_, path_, *latest, options_);
    if (!again)
        return false; // the part file cannot be read now: the next reading tries again
    opened_by_ = latest->reading->number();
    if (again.stream->seek(again.report.gaps.logical_of(physical, mode)) != 0)
        return false; // kept at the old place in the old stream
    opened_ = std::move(again);
    return true;
}

} // namespace dl
