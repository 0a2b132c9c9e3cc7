// The part.met reader: one read per field into one tag buffer, values
// assembled byte by byte, every length checked before it is used; the gap
// tags go to the gap slots (gaps.cpp) as they come. Also the resolution of
// the part file's path and the gap number of a gap tag's name.
#include "met.h"

#include "file.h"
#include "messages.h"

#include <algorithm>
#include <cstring>

namespace karvel {

namespace {

constexpr uint8_t format_byte = 0xE0;
constexpr uint32_t header_size = 23;
constexpr uint32_t hash_size = 16;
constexpr uint32_t tag_buffer_size = 1024; // longest name and longest value
constexpr uint32_t gap_name_limit = 99;    // bytes of a gap tag's name looked at
constexpr uint32_t smallest_tag = 7;       // type, name length, a 1-byte name, the shortest value
constexpr uint32_t first_slots = 64;       // slots made at first when the file's size is not known

enum tag_type : uint8_t { tag_string = 2, tag_integer = 3, tag_four_bytes = 4 };
constexpr uint8_t part_name_tag = 0x12;
constexpr uint8_t gap_start_tag = 0x09;
constexpr uint8_t gap_end_tag = 0x0A;

uint16_t le16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

uint32_t le32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

bool is_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char *concat(const char *a, size_t a_length, const char *b)
{
    size_t b_length = std::strlen(b);
    auto *joined = static_cast<char *>(heap_alloc(a_length + b_length + 1));
    if (joined == nullptr)
        return nullptr;
    std::memcpy(joined, a, a_length);
    std::memcpy(joined + a_length, b, b_length + 1);
    return joined;
}

// The part.met file's plain reader, released when the reading ends.
class met_file {
  public:
    explicit met_file(zeb_access_t *access) : access_(access) {}
    ~met_file() { release(); }
    met_file(const met_file &) = delete;
    met_file &operator=(const met_file &) = delete;

    int32_t open()
    {
        int32_t status = old_Open(access_);
        opened_ = status == status_success;
        return status;
    }

    // One field of length bytes at the start of the tag buffer. The file is
    // read a chunk at a time, but a field is taken from one file: only a
    // field that begins where a file ends moves on to the next listed file,
    // and one that a file ends inside fails, as a single short read of it
    // would.
    bool read(uint32_t length)
    {
        uint32_t have = 0;
        while (have < length) {
            if (chunk_at_ == chunk_end_ && !refill(have == 0))
                return false;
            const uint32_t take = std::min(length - have, chunk_end_ - chunk_at_);
            std::memcpy(buffer + have, chunk_ + chunk_at_, take);
            chunk_at_ += take;
            have += take;
        }
        return true;
    }

    // A field past the header: one that the file ends inside is "unexpected
    // EOF", said here for every field.
    bool field(uint32_t length)
    {
        if (read(length))
            return true;
        karvel_log_error(access_, karvel_messages::unexpected_eof);
        return false;
    }

    void release()
    {
        if (!opened_)
            return;
        plain_release(static_cast<plain_state *>(access_->private_state));
        access_->private_state = nullptr;
        opened_ = false;
    }

    uint8_t buffer[tag_buffer_size];

  private:
    bool refill(bool field_begins)
    {
        const auto size = static_cast<int32_t>(sizeof chunk_);
        const int32_t got = field_begins ? old_Read(access_, chunk_, size) : old_ReadCurrentFile(access_, chunk_, size);
        if (got <= 0)
            return false;
        chunk_at_ = 0;
        chunk_end_ = static_cast<uint32_t>(got);
        return true;
    }

    zeb_access_t *access_;
    bool opened_ = false;
    uint8_t chunk_[16 * 1024]; // bytes read from the file and not taken yet
    uint32_t chunk_at_ = 0;
    uint32_t chunk_end_ = 0;
};

} // namespace

char *met_ResolvePartPath(const char *met_path, const char *name)
{
    if (name[0] != '\0' && name[1] == ':') {
        const char *q = met_path[0] == '/' ? met_path + 1 : met_path;
        if (q[0] != '\0' && q[1] == ':' && ascii_lower(q[0]) == ascii_lower(name[0]))
            name += 2;
        else
            return heap_strdup(name);
    }
    if (name[0] == '/' || name[0] == '\\')
        return heap_strdup(name);

    size_t prefix = std::strlen(met_path);
    while (prefix > 0 && !is_separator(met_path[prefix - 1]))
        prefix -= 1;
    // No separator: the part file lies beside the part.met file, wherever that is.
    return concat(met_path, prefix, name);
}

int32_t met_GapNumber(const uint8_t *name, uint32_t name_length)
{
    const uint32_t end = name_length < gap_name_limit ? name_length : gap_name_limit;
    uint32_t i = 1;
    while (i < end && is_blank(name[i]))
        ++i;
    bool negative = false;
    if (i < end && (name[i] == '+' || name[i] == '-')) {
        negative = name[i] == '-';
        ++i;
    }
    // Digits past the 32-bit range saturate.
    int64_t value = 0;
    for (; i < end && name[i] >= '0' && name[i] <= '9'; ++i) {
        value = value * 10 + (name[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int32_t>(value);
}

int32_t met_ReadPartMet(zeb_access_t *access, met_contents *contents)
{
    const char *met_path = access->path;
    met_file file(access);
    if (int32_t status = file.open(); status != status_success)
        return status;

    if (!file.read(header_size) || file.buffer[0] != format_byte)
        return status_failure; // not a part.met file: no message

    const uint16_t hash_count = le16(file.buffer + 21);
    for (uint32_t h = 0; h < hash_count; ++h) {
        if (!file.field(hash_size))
            return status_failure;
    }

    if (!file.field(4))
        return status_failure;
    const uint32_t tag_count = le32(file.buffer);

    // A file holds no more tags than its size leaves room for, whatever its
    // tag count claims: slots for those, or, where the size is not known
    // (standard input, the access names "stream" and "qumo"), slots that
    // grow as gap tags arrive.
    uint32_t capacity = tag_count;
    if (access->size > 0) {
        const int64_t room = std::max<int64_t>(0, access->size - access->position) / smallest_tag;
        capacity = static_cast<uint32_t>(std::min<int64_t>(capacity, room));
    } else {
        capacity = std::min(capacity, first_slots);
    }
    gap_slots_ptr gaps = met_MakeGapSlots(capacity);
    if (!gaps) {
        karvel_log_error(access, "out of memory");
        return status_no_memory;
    }

    heap_ptr<char> part_path;
    for (uint32_t t = 0; t < tag_count; ++t) {
        if (!file.field(3))
            return status_failure;
        const uint8_t type = file.buffer[0];
        const uint32_t name_length = le16(file.buffer + 1);
        if (type != tag_string && type != tag_integer && type != tag_four_bytes) {
            karvel_log_error(access, "unsupported tag type detected");
            return status_failure;
        }
        if (name_length == 0) {
            karvel_log_error(access, "tag with 0-sized name");
            return status_failure;
        }
        if (name_length > tag_buffer_size) {
            karvel_log_error(access, "buffer overflow");
            return status_failure;
        }
        if (!file.field(name_length))
            return status_failure;

        if (type == tag_string) {
            const bool is_part_name = name_length == 1 && file.buffer[0] == part_name_tag;
            if (!file.field(2))
                return status_failure;
            const uint32_t value_length = le16(file.buffer);
            if (value_length == 0) {
                karvel_log_error(access, "string tag with 0-sized value");
                return status_failure;
            }
            if (value_length > tag_buffer_size) {
                karvel_log_error(access, "buffer overflow");
                return status_failure;
            }
            if (!file.field(value_length))
                return status_failure;
            if (is_part_name && !part_path) {
                const uint32_t end = value_length < tag_buffer_size ? value_length : tag_buffer_size - 1;
                file.buffer[end] = 0;
                part_path.reset(met_ResolvePartPath(met_path, reinterpret_cast<const char *>(file.buffer)));
            }
        } else if (type == tag_integer) {
            const uint8_t first = file.buffer[0];
            const int32_t gap_number = met_GapNumber(file.buffer, name_length);
            if (!file.field(4))
                return status_failure;
            const uint32_t value = le32(file.buffer);
            if ((first == gap_start_tag || first == gap_end_tag) && gaps->count == gaps->capacity &&
                gaps->capacity < tag_count) {
                const uint32_t wanted = gaps->capacity < tag_count / 2 ? std::max(2 * gaps->capacity, first_slots)
                                                                       : tag_count;
                if (!met_GrowGapSlots(gaps.get(), std::min(wanted, tag_count))) {
                    karvel_log_error(access, "out of memory");
                    return status_no_memory;
                }
            }
            if (first == gap_start_tag)
                met_AddGapBound(gaps.get(), gap_bound::start, gap_number, value);
            else if (first == gap_end_tag)
                met_AddGapBound(gaps.get(), gap_bound::end, gap_number, value);
        } else if (!file.field(4)) {
            return status_failure;
        }
    }

    file.release();
    if (!part_path) {
        karvel_log_error(access, karvel_messages::missing_part_name);
        return status_failure;
    }
    contents->part_path = std::move(part_path);
    contents->gaps = std::move(gaps);
    return status_success;
}

} // namespace karvel
