// The host's reader of part.met files: a bounded cursor over the file's
// bytes, the tag types of today's clients, the part file's path resolved as
// the module resolves it, and the gap bounds paired by number and joined.
// It opens no file.
#include "reader.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace partmet {

namespace {

constexpr uint8_t format_small = 0xE0;
constexpr uint8_t format_large = 0xE2;
constexpr size_t hash_size = 16;

// Tag types.
enum : uint8_t {
    type_hash = 1,
    type_string = 2,
    type_u32 = 3,
    type_float = 4,
    type_bool = 5,
    type_bool_array = 6,
    type_blob = 7,
    type_u16 = 8,
    type_u8 = 9,
    type_bsob = 0x0A,
    type_u64 = 0x0B,
    type_string_1 = 0x11, // to 0x20: strings of (type - 0x10) bytes
    type_string_16 = 0x20,
};
constexpr uint8_t compact_flag = 0x80;

// Tag names.
enum : uint8_t {
    name_file = 0x01,
    name_size = 0x02,
    name_transferred = 0x08,
    name_gap_start = 0x09,
    name_gap_end = 0x0A,
    name_part_file = 0x12,
    name_status = 0x14,
};

// A position over the bytes that cannot read past their end: every read
// checks what is left first, and the first failure is kept as the reason.
class Cursor {
  public:
    // The bytes are not copied, so they must outlive the cursor.
    Cursor(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}

    // The reason doubles as the failure flag, so fail() must be given a text that is not empty.
    bool failed() const { return !reason_.empty(); }
    const std::string &reason() const { return reason_; }
    size_t position() const { return position_; }
    size_t left() const { return size_ - position_; }
    // Where the reading is, for the reason of a failure.
    void at(std::string where) { where_ = std::move(where); }

    void fail(const std::string &what)
    {
        if (reason_.empty())
            reason_ = what + (where_.empty() ? "" : " in " + where_);
    }

    bool need(size_t count)
    {
        if (failed())
            return false;
        // Comparing with left() avoids a sum that could overflow. position_ moves only after a
        // check, so it stays within size_ and left() cannot wrap.
        if (count > left()) {
            fail("cut short after " + std::to_string(size_) + " bytes");
            return false;
        }
        return true;
    }

    uint64_t number(int width)
    {
        // A failed read gives 0 and leaves the position alone, so callers may make several reads
        // and test failed() once afterwards.
        if (!need(static_cast<size_t>(width)))
            return 0;
        // Assembled low byte first, whatever the host's byte order: the bytes 34 12 give 0x1234.
        // width must be at most 8.
        uint64_t value = 0;
        for (int i = 0; i < width; ++i)
            value |= static_cast<uint64_t>(bytes_[position_ + static_cast<size_t>(i)]) << (8 * i);
        position_ += static_cast<size_t>(width);
        return value;
    }

    std::string text(size_t count)
    {
        if (!need(count))
            return {};
        std::string out(reinterpret_cast<const char *>(bytes_ + position_), count);
        position_ += count;
        return out;
    }

    // Bytes of the layout itself: past the end, the file is cut short.
    void skip(uint64_t count)
    {
        // left() + 1 is enough to make need() fail, and spares narrowing a count that may not fit
        // size_t: with 5 bytes left, a count of 16 asks for 6.
        if (need(count > left() ? left() + 1 : static_cast<size_t>(count)))
            position_ += static_cast<size_t>(count);
    }

    // A value whose length the file gives: past the end, the length is wrong.
    void skip_value(uint64_t count)
    {
        if (failed())
            return;
        if (count > left()) {
            fail("cut short after " + std::to_string(size_) + " bytes, inside a value of " + std::to_string(count) +
                 " bytes");
            return;
        }
        position_ += static_cast<size_t>(count);
    }

  private:
    const uint8_t *bytes_;
    size_t size_;
    size_t position_ = 0;
    std::string reason_;
    std::string where_;
};

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
// return, with no dependence on the locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One tag's value: a number, a text, or bytes passed over.
struct Value {
    bool is_number = false;
    uint64_t number = 0;
    bool is_text = false;
    std::string text;
};

// On success the cursor stands at the next tag. Types that are passed over leave both flags false,
// so read_part_met stores nothing from them. After a failure the value means nothing, and the
// caller has to test the cursor first.
Value read_value(Cursor &cursor, uint8_t type)
{
    Value value;
    switch (type) {
    case type_u8:
    case type_u16:
    case type_u32:
    case type_u64:
        value.is_number = true;
        value.number = cursor.number(type == type_u8 ? 1 : type == type_u16 ? 2 : type == type_u32 ? 4 : 8);
        return value;
    case type_string:
        value.is_text = true;
        value.text = cursor.text(static_cast<size_t>(cursor.number(2)));
        return value;
    case type_hash:
        cursor.skip(hash_size);
        return value;
    case type_float:
        cursor.skip(4);
        return value;
    case type_bool:
        cursor.skip(1);
        return value;
    case type_bool_array:
        // The count is in bits and is rounded up to whole bytes: 9 bits take (9 + 7) / 8 = 2
        // bytes.
        cursor.skip_value((cursor.number(2) + 7) / 8);
        return value;
    case type_blob:
        cursor.skip_value(cursor.number(4));
        return value;
    case type_bsob:
        cursor.skip_value(cursor.number(1));
        return value;
    default:
        if (type >= type_string_1 && type <= type_string_16) {
            value.is_text = true;
            // The length is in the type itself, with no length field: 0x13 is followed by 3 bytes
            // of text.
            value.text = cursor.text(static_cast<size_t>(type - 0x10));
            return value;
        }
        // An unknown type ends the reading, because without its value's length the next tag cannot
        // be found.
        cursor.fail("an unknown tag type 0x" + std::string(1, "0123456789abcdef"[type >> 4]) +
                    std::string(1, "0123456789abcdef"[type & 0x0F]));
        return value;
    }
}

std::string without_byte_order_mark(const std::string &text)
{
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

} // namespace

const char *layout_name(Layout layout)
{
    switch (layout) {
    case Layout::module:
        return "the module's own";
    case Layout::amule:
        return "aMule's";
    case Layout::emule:
        return "eMule's";
    case Layout::other:
        return "another client's";
    }
    return "?";
}

std::string resolve_part_path(const std::string &met_path, const std::string &name)
{
    std::string rest = name;
    // A drive in the name is dropped when the part.met is on the same one, ignoring case: beside
    // C:\t\1.part.met, c:1.part becomes C:\t\1.part. With another drive, or none, in met_path the
    // name is returned unchanged.
    if (rest.size() >= 2 && rest[1] == ':') {
        // A path such as /C:/t/1.part.met has its leading slash passed over, so that its drive can
        // be compared.
        const std::string q = !met_path.empty() && met_path[0] == '/' ? met_path.substr(1) : met_path;
        if (q.size() >= 2 && q[1] == ':' && ascii_lower(q[0]) == ascii_lower(rest[0]))
            rest = rest.substr(2);
        else
            return name;
    }
    // A rooted name ignores the part.met's directory. If its drive was dropped above, it is
    // returned without it: C:\a gives \a.
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\'))
        return rest;
    // Without a separator in its path the part.met lies in the current
    // directory, and the part file beside it.
    size_t prefix = met_path.size();
    // The separator stays in the prefix, so dir/1.part.met and 1.part give dir/1.part. A colon
    // counts as one, which keeps C: in front for C:1.part.met.
    while (prefix > 0 && !is_separator(met_path[prefix - 1]))
        --prefix;
    return met_path.substr(0, prefix) + rest;
}

int64_t gap_number(const std::string &name)
{
    // Reading stops before index 99, and digits beyond it are ignored. A name of one byte, or an
    // empty one, runs no loop and gives 0.
    const size_t end = std::min<size_t>(name.size(), 99);
    size_t i = 1;
    while (i < end && is_blank(name[i]))
        ++i;
    bool negative = false;
    if (i < end && (name[i] == '+' || name[i] == '-'))
        negative = name[i++] == '-';
    int64_t value = 0;
    // Capping at each digit keeps the multiplication far from overflowing 64 bits. The cap is one
    // above INT32_MAX so that a negative number can reach -2147483648; the last line brings a
    // positive one down to 2147483647.
    for (; i < end && name[i] >= '0' && name[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (name[i] - '0'), int64_t{INT32_MAX} + 1);
    value = negative ? -value : value;
    return std::min<int64_t>(value, INT32_MAX);
}

std::vector<std::pair<uint64_t, uint64_t>> normalise_gaps(std::vector<std::pair<uint64_t, uint64_t>> ranges)
{
    // Reversed ranges go as well as empty ones.
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const auto &r) { return !(r.first < r.second); }),
                 ranges.end());
    // Sorting by start means a range can only touch or overlap the last one joined, so one pass is
    // enough.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const auto &range : ranges) {
        // [0, 5), [5, 10) and [8, 12) become [0, 12). The maximum matters for a range inside
        // another: [10, 20) must not shorten [0, 100).
        if (!joined.empty() && range.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, range.second);
        else
            joined.push_back(range);
    }
    return joined;
}

ReadResult read_part_met(const uint8_t *bytes, size_t size, const std::string &met_path)
{
    ReadResult result;
    // Fields are filled in place, so a failed result can hold part of a download; ok has to be
    // tested before they are used.
    Download &download = result.download;
    Cursor cursor(bytes, size);
    // This must come before bytes[0] is read.
    if (size == 0) {
        result.reason = "it is empty";
        return result;
    }
    const uint8_t format = bytes[0];
    if (format != format_small && format != format_large) {
        result.reason = "it is not a part.met file";
        return result;
    }
    // Set before the rest is read, so that a damaged file is still reported as a part.met, with ok
    // false.
    result.is_part_met = true;
    download.large = format == format_large;

    cursor.at("its header");
    // Passes over the format byte already tested above.
    cursor.number(1);
    cursor.number(4);      // date
    static const char digits[] = "0123456789abcdef";
    for (const char c : cursor.text(hash_size)) {
        // The cast keeps a byte of 0x80 or more from becoming a negative index where char is
        // signed: 0xA7 gives "a7".
        download.hash += digits[static_cast<uint8_t>(c) >> 4];
        download.hash += digits[static_cast<uint8_t>(c) & 15];
    }
    const uint64_t hashes = cursor.number(2);
    download.has_part_hashes = hashes > 0;
    cursor.at("its part hashes");
    // The count has 16 bits, so the product is at most 65535 * 16 = 1048560.
    cursor.skip(hashes * hash_size);
    cursor.at("its tag count");
    const uint64_t tag_count = cursor.number(4);

    // Tags can only turn module_layout off and emule_marks on, so the order of the tags does not
    // affect the layout.
    bool module_layout = format == format_small;
    bool emule_marks = false;
    std::optional<std::string> part_name;
    // Keyed by gap number, so a start and its end may come in either order and apart from each
    // other. A repeated bound replaces the earlier one.
    std::map<int64_t, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> bounds;
    // The count is the file's own claim, up to 4294967295. Each round reads at least one byte or
    // fails, so an inflated count ends when the bytes run out. Bytes after the last counted tag
    // are not looked at.
    for (uint64_t t = 0; t < tag_count && !cursor.failed(); ++t) {
        cursor.at("tag " + std::to_string(t + 1) + " of " + std::to_string(tag_count));
        const uint8_t first = static_cast<uint8_t>(cursor.number(1));
        const bool compact = (first & compact_flag) != 0;
        // 0x83 is thus a compact tag of type 3, and its value is read just as in the old form.
        const uint8_t type = static_cast<uint8_t>(first & ~compact_flag);
        const std::string name = compact ? cursor.text(1) : cursor.text(static_cast<size_t>(cursor.number(2)));
        const Value value = read_value(cursor, type);
        if (cursor.failed())
            break;
        // An old-form tag can give a name length of 0; it is refused here because the name's first
        // byte selects the field below.
        if (name.empty()) {
            cursor.fail("a tag without a name");
            break;
        }
        module_layout = module_layout && !compact && (type == type_string || type == type_u32 || type == type_float);
        emule_marks = emule_marks || compact || type == type_blob;
        const auto id = static_cast<uint8_t>(name[0]);
        if (value.is_number && value.number > UINT32_MAX)
            download.large = true;
        // The first name that is not empty is kept, so a second name tag, as amule_part_met
        // writes, changes nothing. For size, transferred and status the last tag counts. The
        // length test keeps longer names that begin with the same byte out of these fields.
        if (name.size() == 1 && id == name_file && value.is_text && download.name.empty()) {
            emule_marks = emule_marks || value.text.starts_with("\xEF\xBB\xBF");
            download.name = without_byte_order_mark(value.text);
        } else if (name.size() == 1 && id == name_size && value.is_number) {
            download.size = value.number;
        } else if (name.size() == 1 && id == name_transferred && value.is_number) {
            download.transferred = value.number;
        } else if (name.size() == 1 && id == name_status && value.is_number) {
            download.status = static_cast<uint32_t>(value.number);
        } else if (name.size() == 1 && id == name_part_file && value.is_text && !part_name) {
            // Cut at the first zero byte, or kept whole when there is none. The first such tag
            // counts, even if its text is empty.
            part_name = value.text.substr(0, value.text.find('\0'));
        } else if ((id == name_gap_start || id == name_gap_end) && value.is_number) {
            // Names of other lengths are accepted here, since the number follows the first byte; a
            // lone first byte means gap 0.
            auto &pair = bounds[gap_number(name)];
            (id == name_gap_start ? pair.first : pair.second) = value.number;
        }
    }
    // One test covers the header and the tags: a header cut short yields a tag count of 0, so the
    // loop is passed over and the first reason is still there.
    if (cursor.failed()) {
        result.reason = cursor.reason();
        return result;
    }

    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto &[number, pair] : bounds) {
        // A start without an end, or the reverse, is dropped without failing the file.
        if (pair.first && pair.second)
            ranges.emplace_back(*pair.first, *pair.second);
    }
    download.gaps = normalise_gaps(std::move(ranges));
    if (download.size && *download.size > UINT32_MAX)
        download.large = true;

    if (part_name) {
        download.part_name = *part_name;
        download.part_path = resolve_part_path(met_path, *part_name);
    } else if (met_path.ends_with(".met") && met_path.size() > 4) {
        // /t/001.part.met gives /t/001.part. The length test above refuses a bare .met, which
        // would leave an empty path.
        download.part_path = met_path.substr(0, met_path.size() - 4);
    } else {
        result.reason = "it names no part file, and its own name does not end in .met";
        return result;
    }
    // The order decides: a 0xE0 file with a part-file name tag and just old-form tags of types 2
    // to 4 is the module's, even if its name had a byte-order mark. A blob or compact tag rules
    // that out, and such a file counts as eMule's with or without the part-file name tag.
    download.layout = module_layout && part_name      ? Layout::module
                      : emule_marks                  ? Layout::emule
                      : !part_name                   ? Layout::amule
                                                     : Layout::other;
    result.ok = true;
    return result;
}

} // namespace partmet
