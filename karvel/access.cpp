// The gap-aware access: open and close of a part download, the position
// mapping between the host's logical stream and the part file, and the
// gap-aware read, seek and control operations.
//
// Between two calls of the host the access object shows the logical view:
// the gap-access state, the logical size and the logical position. Only a
// lower-layer call shows the plain reader the physical view, for that one
// call.
#include "access.h"

#include "messages.h"
#include "met.h"

#include <algorithm>
#include <cstring>

namespace karvel {

namespace {

constexpr int32_t caching_delay_scale = 1000; // "file-caching" is in ms, the answer in us

int64_t gap_start(const gap_state *state, uint32_t i) { return state->gap_starts[i]; }

int64_t gap_end(const gap_state *state, uint32_t i)
{
    return static_cast<uint32_t>(state->gap_starts[i] + state->gap_lengths[i]);
}

// Below this many gaps a walk from the first gap is cheaper than a search.
constexpr uint32_t linear_gaps = 8;

// The first gap that ends after the physical offset (gap_count when none):
// the gaps ascend and keep apart, so their ends ascend too.
uint32_t first_ending_after(const gap_state *state, int64_t physical)
{
    uint32_t low = 0, high = state->gap_count;
    if (high <= linear_gaps) {
        while (low < high && gap_end(state, low) <= physical)
            ++low;
        return low;
    }
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (gap_end(state, middle) <= physical)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// A field of the access object holds another value while the guard lives
// and its own again when the guard ends: the path while another file is
// opened, the private state while the host is asked on the plain reader's
// behalf.
template <class T> class swapped_field {
  public:
    swapped_field(T &field, T value) : field_(field), saved_(field) { field_ = value; }
    ~swapped_field() { field_ = saved_; }
    swapped_field(const swapped_field &) = delete;
    swapped_field &operator=(const swapped_field &) = delete;

  private:
    T &field_;
    T saved_;
};

struct gap_state_deleter {
    void operator()(gap_state *state) const
    {
        std::free(state->gap_starts);
        std::free(state->gap_prefix);
        std::free(state);
    }
};
using gap_state_ptr = std::unique_ptr<gap_state, gap_state_deleter>;

// One call of the plain reader in the physical view.
template <class Call>
int32_t lower_call(zeb_access_t *access, gap_state *state, int64_t &saved_logical_size, Call call)
{
    physical_view view(access, state, &saved_logical_size);
    return call();
}

int64_t logical_of(const gap_state *state, int64_t physical)
{
    return state->gap_mode == gap_mode_remove ? PhysicalToLogical(state, physical) : physical;
}

// A plain reader that cannot seek (standard input, the access names
// "stream" and "qumo") passes a gap by reading it: into the caller's buffer
// at done, where the bytes are overwritten by what follows (remove and skip
// mode) or zeroed and delivered (zero-fill mode). Positive when the stream
// stands at the target; 0 at the end of the stream, negative for a failed
// read.
int32_t read_over_gap(zeb_access_t *access, gap_state *state, int64_t &saved_logical_size, uint8_t *buffer,
                      int32_t length, int32_t *done, int64_t target)
{
    while (state->physical_position < target) {
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(target - state->physical_position, length - *done));
        const int32_t r = lower_call(access, state, saved_logical_size,
                                     [&] { return old_Read(access, buffer + *done, piece); });
        if (r > 0) {
            state->physical_position += r;
            if (state->gap_mode == gap_mode_zero_fill) {
                std::memset(buffer + *done, 0, static_cast<size_t>(r));
                *done += r;
            }
        }
        access->position = logical_of(state, state->physical_position);
        if (r <= 0)
            return r;
    }
    return 1;
}

} // namespace

physical_view::physical_view(zeb_access_t *access, gap_state *state, int64_t *logical_size)
    : access_(access), state_(state), logical_size_(logical_size)
{
    access->size = state->physical_size;
    access->private_state = state->plain_state;
}

physical_view::~physical_view()
{
    if (access_ == nullptr)
        return;
    access_->private_state = state_;
    if (access_->size != state_->physical_size) {
        state_->physical_size = access_->size;
        *logical_size_ = LogicalSize(state_, state_->physical_size);
    }
    access_->size = *logical_size_;
}

int64_t PhysicalToLogical(const gap_state *state, int64_t physical)
{
    if (state->gap_prefix != nullptr && state->gap_count > linear_gaps) {
        // Less every gap that ends at or before the offset, and the part of
        // the one it lies in.
        const uint32_t i = first_ending_after(state, physical);
        int64_t logical = physical - state->gap_prefix[i];
        if (i < state->gap_count && gap_start(state, i) <= physical)
            logical -= physical - gap_start(state, i);
        return logical;
    }
    int64_t logical = physical;
    for (uint32_t i = 0; i < state->gap_count; ++i) {
        if (gap_start(state, i) > physical)
            break;
        if (gap_end(state, i) > physical) {
            logical -= physical - gap_start(state, i);
            break;
        }
        logical -= state->gap_lengths[i];
    }
    return logical;
}

int64_t LogicalToPhysical(const gap_state *state, int64_t logical)
{
    if (state->gap_prefix != nullptr && state->gap_count > linear_gaps) {
        // Gap i is passed over when the logical offset of its start, its start
        // less the gaps before it, is at or before the offset; those offsets
        // ascend, so the gaps passed over are the first k.
        uint32_t low = 0, high = state->gap_count;
        while (low < high) {
            const uint32_t middle = low + (high - low) / 2;
            if (gap_start(state, middle) - state->gap_prefix[middle] <= logical)
                low = middle + 1;
            else
                high = middle;
        }
        // Past every offset a stream can have: the seek is "seeking too far".
        if (logical > INT64_MAX - state->gap_prefix[low])
            return INT64_MAX;
        return logical + state->gap_prefix[low];
    }
    int64_t physical = logical;
    for (uint32_t i = 0; i < state->gap_count; ++i) {
        if (gap_start(state, i) > physical)
            break;
        // Past every offset a stream can have: the seek is "seeking too far".
        if (physical > INT64_MAX - state->gap_lengths[i])
            return INT64_MAX;
        physical += state->gap_lengths[i];
    }
    return physical;
}

int64_t LogicalSize(const gap_state *state, int64_t physical_size) { return logical_of(state, physical_size); }

int32_t Open(zeb_access_t *access)
{
    if (access->path == nullptr)
        return status_failure;
    const int32_t first = met_Open(access);
    if (first == status_success)
        return status_success;

    const size_t length = std::strlen(access->path);
    heap_ptr<char> met_path(static_cast<char *>(heap_alloc(length + 5)));
    if (!met_path)
        return status_no_memory;
    std::memcpy(met_path.get(), access->path, length);
    std::memcpy(met_path.get() + length, ".met", 5);

    int32_t second = status_failure;
    {
        swapped_field<const char *> path(access->path, met_path.get());
        second = met_Open(access);
    }
    return second == status_success ? status_success : first;
}

int32_t met_Open(zeb_access_t *access)
{
    met_contents contents;
    if (int32_t status = met_ReadPartMet(access, &contents); status != status_success)
        return status;
    met_NormalizeGaps(contents.gaps.get());
    const gap_slots *slots = contents.gaps.get();

    gap_state_ptr state(static_cast<gap_state *>(heap_alloc(sizeof(gap_state))));
    if (!state) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }
    *state = gap_state{
        .plain_state = nullptr,
        .physical_size = 0,
        .physical_position = 0,
        .gap_count = slots->count,
        .gap_starts = nullptr,
        .gap_lengths = nullptr,
        .gap_mode = gap_mode_remove,
        .gap_prefix = nullptr,
    };
    state->gap_starts = static_cast<uint32_t *>(heap_alloc(8 * static_cast<size_t>(slots->count)));
    if (state->gap_starts == nullptr) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }
    state->gap_lengths = state->gap_starts + slots->count;
    // The bytes of the gaps before each gap, for the mappings' searches.
    state->gap_prefix = static_cast<int64_t *>(heap_alloc(8 * (static_cast<size_t>(slots->count) + 1)));
    if (state->gap_prefix == nullptr) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }
    state->gap_prefix[0] = 0;

    for (uint32_t i = 0; i < slots->count; ++i) {
        state->gap_starts[i] = slots->starts[i];
        state->gap_lengths[i] = slots->ends[i] - slots->starts[i];
        state->gap_prefix[i + 1] = state->gap_prefix[i] + state->gap_lengths[i];
        karvel_log_debug(access, karvel_messages::added_gap, static_cast<int>(static_cast<int32_t>(slots->starts[i])),
                         static_cast<int>(static_cast<int32_t>(slots->ends[i])));
    }
    contents.gaps.reset();

    int32_t status = status_failure;
    {
        swapped_field<const char *> path(access->path, contents.part_path.get());
        status = old_Open(access);
    }
    contents.part_path.reset();
    if (status != status_success)
        return status;

    // From here on nothing fails: the access object owns the gap-access
    // state, and the host may see it there while it answers "gap-mode".
    state->plain_state = static_cast<plain_state *>(access->private_state);
    gap_state *opened = state.release();
    access->private_state = opened;
    opened->gap_mode = p_symbols->host_config_get_int(access, "gap-mode");
    opened->physical_size = access->size;
    access->size = LogicalSize(opened, opened->physical_size);
    return status_success;
}

void Close(zeb_access_t *access)
{
    auto *state = static_cast<gap_state *>(access->private_state);
    int64_t logical_size = access->size;
    physical_view view(access, state, &logical_size);
    plain_release(state->plain_state);
    view.stay_physical(); // the states are gone: the host discards the object
    access->private_state = nullptr;
    gap_state_deleter{}(state);
}

int32_t Read(zeb_access_t *access, uint8_t *buffer, int32_t length)
{
    if (length <= 0)
        return 0; // nothing asked for: nothing is called
    auto *state = static_cast<gap_state *>(access->private_state);
    int64_t saved_logical_size = access->size;
    int32_t done = 0;
    const bool seekable = state->plain_state->seekable != 0;

    for (;;) {
        // Gap search: the read step stops at the next gap; a position inside
        // a gap has no read step.
        int32_t chunk = length - done;
        bool has_target = false;
        bool inside_gap = false;
        int64_t skip_target = 0;
        // The gaps that end at or before the position are passed; the next
        // one lies ahead or holds the position.
        if (const uint32_t i = first_ending_after(state, state->physical_position); i < state->gap_count) {
            const int64_t start = gap_start(state, i);
            if (start >= state->physical_position) {
                const int64_t distance = start - state->physical_position;
                if (distance < chunk) {
                    chunk = static_cast<int32_t>(distance);
                    has_target = true;
                    skip_target = gap_end(state, i);
                }
            } else {
                inside_gap = true;
                has_target = true;
                skip_target = gap_end(state, i);
            }
        }

        if (!inside_gap && chunk != 0) {
            const int32_t r = lower_call(access, state, saved_logical_size,
                                         [&] { return old_Read(access, buffer + done, chunk); });
            if (r < 0)
                return done > 0 ? done : r; // delivered bytes first; the error comes back next call
            done += r;
            state->physical_position += r;
            if (r < chunk || done >= length)
                return done;
        }

        if (!has_target)
            return done; // the read step served the whole request

        // Gap step.
        const int32_t wanted = length - done;
        if (state->gap_mode == gap_mode_zero_fill && skip_target > state->physical_position + wanted)
            skip_target = state->physical_position + wanted;
        if (!seekable) {
            const int32_t r = read_over_gap(access, state, saved_logical_size, buffer, length, &done, skip_target);
            if (r <= 0)
                return r < 0 && done == 0 ? r : done;
            if (done >= length)
                return done;
            continue;
        }
        if (skip_target > state->physical_size) {
            // Cut by the physical size as last seen: the part file may have
            // grown since, so its size is looked at again first.
            const int64_t target = skip_target;
            lower_call(access, state, saved_logical_size, [&] {
                old_RefreshSize(access);
                return 0;
            });
            skip_target = std::min(target, state->physical_size);
        }
        if (skip_target < state->physical_position) {
            // The part file ends before the position (the read step went
            // past a size that has shrunk since): going back would deliver
            // bytes twice.
            access->eof = 1;
            return done;
        }
        const int64_t step_start = state->physical_position;
        state->physical_position = skip_target;
        lower_call(access, state, saved_logical_size, [&] { return old_Seek(access, skip_target); });
        if (state->gap_mode == gap_mode_zero_fill && access->position > step_start) {
            int64_t count = access->position - step_start;
            if (count > wanted)
                count = wanted;
            std::memset(buffer + done, 0, static_cast<size_t>(count));
            done += static_cast<int32_t>(count);
        }
        state->physical_position = access->position;
        if (state->gap_mode == gap_mode_remove)
            access->position = PhysicalToLogical(state, state->physical_position);
        if (state->physical_position >= state->physical_size) {
            access->eof = 1;
            return done;
        }
        // A plain reader that could not move on (a listed file that cannot be
        // opened) would otherwise have this call try the same gap forever.
        if (state->physical_position <= step_start)
            return done;
        if (done >= length)
            return done;
    }
}

int32_t Seek(zeb_access_t *access, int64_t offset)
{
    auto *state = static_cast<gap_state *>(access->private_state);
    int64_t saved_logical_size = access->size;

    int64_t target = offset;
    if (state->gap_mode == gap_mode_remove) {
        target = LogicalToPhysical(state, offset);
    } else if (state->gap_mode != gap_mode_zero_fill) {
        // Skip mode: an offset inside a gap moves to the gap's end.
        // Gaps keep apart: only the first that ends after the offset can hold it.
        if (const uint32_t i = first_ending_after(state, offset); i < state->gap_count && gap_start(state, i) <= offset) {
            offset = gap_end(state, i);
            target = offset;
        }
    }

    state->physical_position = target;
    const int32_t result = lower_call(access, state, saved_logical_size, [&] { return old_Seek(access, target); });
    if (access->position == state->physical_position) {
        access->position = offset;
    } else {
        state->physical_position = access->position;
        access->position = logical_of(state, state->physical_position);
    }
    return result;
}

int32_t Control(zeb_access_t *access, int32_t query, va_list args)
{
    auto *state = static_cast<gap_state *>(access->private_state);
    const plain_state *plain = state->plain_state;

    if (static_cast<uint32_t>(query) > ZEB_QUERY_LAST_KNOWN) {
        swapped_field<void *> plain_reader_asks(access->private_state, state->plain_state);
        karvel_log_warning(access, "unimplemented query in control");
        return status_failure;
    }

    switch (query) {
    case ZEB_QUERY_SEEKABLE_A:
    case ZEB_QUERY_SEEKABLE_B:
        *va_arg(args, int32_t *) = plain->seekable;
        return status_success;
    case ZEB_QUERY_PACE_CONTROL_A:
    case ZEB_QUERY_PACE_CONTROL_B:
        *va_arg(args, int32_t *) = plain->pace_control;
        return status_success;
    case ZEB_QUERY_ZERO_INT:
        *va_arg(args, int32_t *) = 0;
        return status_success;
    case ZEB_QUERY_CACHING_DELAY: {
        swapped_field<void *> plain_reader_asks(access->private_state, state->plain_state);
        int64_t *delay = va_arg(args, int64_t *);
        zeb_value_t value{};
        const int32_t milliseconds = p_symbols->host_var_get(access, "file-caching", &value) == 0 ? value.i_int : 0;
        *delay = static_cast<int64_t>(milliseconds) * caching_delay_scale;
        return status_success;
    }
    case ZEB_QUERY_NO_EFFECT:
        return status_success;
    default:
        return status_failure;
    }
}

} // namespace karvel
