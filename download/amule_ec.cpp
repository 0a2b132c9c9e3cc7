// aMule's External Connections on bytes: the cursor that reads a payload
// (plain or UTF-8 numbers, inflated first when compressed), the writer of
// our requests, the login's hashes (MD5 from nettle), the byte planes and
// the download queue kept between answers.
#include "amule_ec.h"

#include <nettle/md5.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace dl::ec {

namespace {

constexpr int max_depth = 16;             // of tags within tags: deeper is no packet of aMule's
constexpr size_t nominal_header = 2 + 1 + 4; // a child's name, type and length, as lengths count them

// A position over a payload that cannot read past its end: each read
// checks what is left first; the first failure is kept as the reason.
class Cursor {
  public:
    // The payload is borrowed, not copied, so it must outlive the cursor; when a packet was
    // compressed, decode keeps the inflated bytes in a local vector for this.
    Cursor(const uint8_t *bytes, size_t size, bool utf8_numbers)
        : bytes_(bytes), size_(size), utf8_(utf8_numbers)
    {
    }

    bool failed() const { return !reason_.empty(); }
    const std::string &reason() const { return reason_; }
    size_t left() const { return size_ - position_; }

    // The position is written into the text at once, so the reason names the place of the first
    // failure. Later failures are mostly echoes of it, and leave it as it is.
    void fail(const std::string &what)
    {
        if (reason_.empty())
            reason_ = what + " at byte " + std::to_string(position_) + " of " + std::to_string(size_);
    }

    // A number of the packet's structure, width bytes wide when plain.
    uint64_t number(int width)
    {
        // After a failure each read gives 0 or nothing and moves no further, so callers may make
        // several reads in a row and ask failed() once, before they act on the values.
        if (failed())
            return 0;
        if (!utf8_) {
            if (left() < static_cast<size_t>(width)) {
                fail("cut short");
                return 0;
            }
            // Plain numbers come with the most significant byte first: 01 2C at width 2 gives 1,
            // then 1 * 256 + 44 = 300.
            uint64_t value = 0;
            for (int i = 0; i < width; ++i)
                value = (value << 8) | bytes_[position_++];
            return value;
        }
        // As UTF-8 encodes a code point, in up to six bytes.
        if (left() < 1) {
            fail("cut short");
            return 0;
        }
        // The first byte tells how many follow and holds the top bits. C4 80 has one more byte: C4
        // & 1F is 4, then 4 << 6 | 0 gives 256. The position stays at the first byte until the
        // whole number has passed its checks, so a failure is reported where the number starts.
        const uint8_t first = bytes_[position_];
        int more = 0;
        uint64_t value = first;
        if (first < 0x80) {
            more = 0;
        } else if ((first & 0xE0) == 0xC0) {
            more = 1, value = first & 0x1F;
        } else if ((first & 0xF0) == 0xE0) {
            more = 2, value = first & 0x0F;
        } else if ((first & 0xF8) == 0xF0) {
            more = 3, value = first & 0x07;
        } else if ((first & 0xFC) == 0xF8) {
            more = 4, value = first & 0x03;
        } else if ((first & 0xFE) == 0xFC) {
            more = 5, value = first & 0x01;
        } else {
            fail("a number that is no UTF-8");
            return 0;
        }
        // Checked before the loop below, which looks ahead of the position without checks of its
        // own.
        if (left() < static_cast<size_t>(more) + 1) {
            fail("cut short inside a number");
            return 0;
        }
        for (int i = 1; i <= more; ++i) {
            const uint8_t next = bytes_[position_ + static_cast<size_t>(i)];
            if ((next & 0xC0) != 0x80) {
                fail("a number that is no UTF-8");
                return 0;
            }
            value = (value << 6) | (next & 0x3F);
        }
        // The UTF-8 form does not tell the field's width, so the value is held against it here: C4
        // 80 is 256, which fits a field of two bytes but is refused for one. Without this the
        // callers' casts to uint8_t and uint16_t would cut it silently.
        if (value >> (8 * width) != 0) {
            fail("a number too large for its field");
            return 0;
        }
        position_ += static_cast<size_t>(more) + 1;
        return value;
    }

    // Counts tags about to be read against the packet's bound.
    bool take_tags(uint64_t count)
    {
        if (failed())
            return false;
        // Written as a subtraction because tags_ never passes max_tags, so it cannot wrap, while
        // tags_ + count could with a large count.
        if (count > max_tags - tags_) {
            fail("more than " + std::to_string(max_tags) + " tags in one packet");
            return false;
        }
        tags_ += static_cast<size_t>(count);
        return true;
    }

    std::vector<uint8_t> bytes(uint64_t count)
    {
        if (failed())
            return {};
        // Compared as 64-bit numbers and before the vector is made, so a false length costs no
        // memory.
        if (count > left()) {
            fail("cut short inside a value of " + std::to_string(count) + " bytes");
            return {};
        }
        std::vector<uint8_t> out(bytes_ + position_, bytes_ + position_ + count);
        position_ += static_cast<size_t>(count);
        return out;
    }

  private:
    const uint8_t *bytes_;
    size_t size_;
    bool utf8_;
    size_t position_ = 0;
    size_t tags_ = 0; // read or about to be, at every depth
    std::string reason_;
};

// What a tag's length counts of it: its data, and each child with its
// header and its children's count, as if every number were plain.
uint64_t nominal_length(const Tag &tag)
{
    // A child with one byte of data adds 1 + 7 = 8; if that child has children too, 2 more for
    // their count and then their own lengths. A tag's own count of children is not in its own
    // length, but in that of the tag around it.
    uint64_t length = tag.data.size();
    for (const Tag &child : tag.children)
        length += nominal_length(child) + nominal_header + (child.children.empty() ? 0 : 2);
    return length;
}

// Declared ahead because tags and lists of children read each other in turn.
bool read_children(Cursor &in, std::vector<Tag> &children, int depth);

bool read_tag(Cursor &in, Tag &tag, int depth)
{
    // The name's lowest bit tells whether children follow; the name itself is the rest. 0x0201 is
    // name 0x0100 with children, 0x0200 the same name without.
    const uint64_t named = in.number(2);
    tag.name = static_cast<uint16_t>(named >> 1);
    tag.type = static_cast<uint8_t>(in.number(1));
    const uint64_t length = in.number(4);
    if (in.failed())
        return false;
    // The children stand between the length and the tag's own data, so they have to be read before
    // the size of that data can be known.
    if ((named & 1) != 0 && !read_children(in, tag.children, depth + 1))
        return false;
    // tag.data is still empty here, so this counts the children alone. Their nominal length is
    // used, not the bytes they took, since the packet's lengths are counted as if numbers were
    // plain even when they came as UTF-8.
    const uint64_t of_children = nominal_length(tag);
    if (of_children > length) {
        in.fail("a tag whose children are longer than the tag");
        return false;
    }
    // What the children leave of the length is the tag's own data: a length of 9 with one child of
    // one byte (8) leaves 1. The check above keeps the subtraction from wrapping.
    tag.data = in.bytes(length - of_children);
    return !in.failed();
}

bool read_children(Cursor &in, std::vector<Tag> &children, int depth)
{
    // Bounds the recursion, and so the stack that a packet can make this use. The packet's own
    // list is depth 0, and each level of children adds one.
    if (depth > max_depth) {
        in.fail("tags nested too deep");
        return false;
    }
    const uint64_t count = in.number(2);
    // Each tag takes three bytes at the least.
    if (!in.failed() && count > in.left() / 3) {
        in.fail("more tags than bytes for them");
        return false;
    }
    // The check above holds one list against the bytes left; this one holds all lists of the
    // packet together against max_tags. Both come before any tag of the list is made.
    if (!in.take_tags(count))
        return false;
    for (uint64_t i = 0; i < count && !in.failed(); ++i) {
        // The tag is filled in its place in the vector. The reference stays good through the
        // recursion, which adds to the new tag's own children and not to this vector.
        children.emplace_back();
        if (!read_tag(in, children.back(), depth))
            return false;
    }
    return !in.failed();
}

// Writes the lowest width bytes of value, the most significant first, as Cursor::number reads
// plain numbers; higher bits are dropped, so the caller picks a width that holds the value.
void put(std::vector<uint8_t> &out, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void write_children(std::vector<uint8_t> &out, const std::vector<Tag> &children);

// The mirror of read_tag: name with the children bit, type, nominal length, children, then the
// tag's own data. The order has to stay the same in both.
void write_tag(std::vector<uint8_t> &out, const Tag &tag)
{
    put(out, (static_cast<uint64_t>(tag.name) << 1) | (tag.children.empty() ? 0 : 1), 2);
    put(out, tag.type, 1);
    put(out, nominal_length(tag), 4);
    if (!tag.children.empty())
        write_children(out, tag.children);
    out.insert(out.end(), tag.data.begin(), tag.data.end());
}

void write_children(std::vector<uint8_t> &out, const std::vector<Tag> &children)
{
    put(out, children.size(), 2);
    for (const Tag &child : children)
        write_tag(out, child);
}

Result<std::vector<uint8_t>> inflated(const uint8_t *payload, size_t size)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return Failure{"zlib could not start"};
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(64 * 1024);
    z.next_in = const_cast<Bytef *>(payload);
    z.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    bool too_large = false;
    // Ends in one of four ways: the stream's end, an error of zlib, too much output, or input that
    // ran out. All of them pass inflateEnd below, which frees zlib's state, before any return.
    while (status == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            break;
        const size_t made = chunk.size() - z.avail_out;
        // out never grows past max_inflated, so the subtraction cannot wrap. Checked for each
        // chunk, so a small packet that inflates to a huge one is stopped at most one chunk past
        // the bound.
        if (made > max_inflated - out.size()) {
            too_large = true;
            break;
        }
        out.insert(out.end(), chunk.data(), chunk.data() + made);
        // Room left in the output with no input left means zlib has nothing more to give. The
        // status is still Z_OK, not Z_STREAM_END, so this is reported below as a packet that does
        // not inflate.
        if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0)
            break; // the input ended before the stream did
    }
    inflateEnd(&z);
    if (too_large)
        return Failure{"a compressed packet of more than " + std::to_string(max_inflated) + " bytes"};
    if (status != Z_STREAM_END)
        return Failure{"a compressed packet that does not inflate"};
    return out;
}

std::string hex_of(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Takes digits of either case; none when the text is not 32 characters long or one of them is no
// hex digit.
std::optional<std::array<uint8_t, 16>> hash_of_hex(const std::string &text)
{
    if (text.size() != 32)
        return std::nullopt;
    std::array<uint8_t, 16> hash{};
    for (size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            return std::nullopt;
        // Two digits make a byte, the high one first: "a7" gives 0x0a, then 0x0a << 4 | 7 = 0xa7.
        hash[i / 2] = static_cast<uint8_t>(hash[i / 2] << 4 | v);
    }
    return hash;
}

// Changes A to Z alone and does not ask the locale, so the text that goes into the password's hash
// is the same on each system.
std::string ascii_lower(std::string text)
{
    for (char &c : text)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// Inclusive [first, last] pairs of a plane of numbers, as [start, end)
// ranges; none when the numbers do not pair, or a pair runs backwards.
std::optional<std::vector<Gap>> ranges_of(const Plane &plane)
{
    const std::optional<std::vector<uint64_t>> numbers = plane.numbers();
    if (!numbers || numbers->size() % 2 != 0)
        return std::nullopt;
    std::vector<Gap> ranges;
    for (size_t i = 0; i < numbers->size(); i += 2) {
        const uint64_t first = (*numbers)[i], last = (*numbers)[i + 1];
        // The end is last + 1, which would wrap to 0 for the largest number, so that one is
        // refused as well. The pair 0, 99 becomes [0, 100).
        if (last < first || last == UINT64_MAX)
            return std::nullopt;
        ranges.push_back({first, last + 1});
    }
    return ranges;
}

} // namespace

// ---- Tags and packets --------------------------------------------------------

const Tag *Tag::child(uint16_t child_name) const
{
    for (const Tag &one : children)
        if (one.name == child_name)
            return &one;
    return nullptr;
}

// The type says how many bytes there must be; a tag of another type or with another count of bytes
// gives none rather than a guess, and the callers then treat the number as not sent.
std::optional<uint64_t> Tag::number() const
{
    size_t width = 0;
    switch (type) {
    case type_u8: width = 1; break;
    case type_u16: width = 2; break;
    case type_u32: width = 4; break;
    case type_u64: width = 8; break;
    default: return std::nullopt;
    }
    if (data.size() != width)
        return std::nullopt;
    uint64_t value = 0;
    for (const uint8_t b : data)
        value = (value << 8) | b;
    return value;
}

std::string Tag::text() const
{
    if (type != type_string)
        return {};
    std::string out(data.begin(), data.end());
    // Strings carry a closing zero byte, as of_text writes it; the text ends at the first one, and
    // a string without one is taken whole.
    if (const size_t nul = out.find('\0'); nul != std::string::npos)
        out.resize(nul);
    return out;
}

std::string Tag::hex() const
{
    // Empty when the tag is no 16-byte hash; Queue::take relies on this to keep the hash it
    // already has.
    return type == type_hash16 && data.size() == 16 ? hex_of(data.data(), data.size()) : std::string();
}

Tag Tag::of_number(uint16_t name, uint64_t value)
{
    Tag tag;
    tag.name = name;
    int width = 8;
    tag.type = type_u64;
    // The narrowest type that holds the value is chosen: 300 is past 0xFF, so it goes out as
    // type_u16 with the bytes 01 2C.
    if (value <= 0xFF)
        width = 1, tag.type = type_u8;
    else if (value <= 0xFFFF)
        width = 2, tag.type = type_u16;
    else if (value <= 0xFFFFFFFF)
        width = 4, tag.type = type_u32;
    put(tag.data, value, width);
    return tag;
}

Tag Tag::of_text(uint16_t name, const std::string &text)
{
    Tag tag;
    tag.name = name;
    tag.type = type_string;
    tag.data.assign(text.begin(), text.end());
    tag.data.push_back(0);
    return tag;
}

Tag Tag::of_hash(uint16_t name, const std::array<uint8_t, 16> &hash)
{
    Tag tag;
    tag.name = name;
    tag.type = type_hash16;
    tag.data.assign(hash.begin(), hash.end());
    return tag;
}

Tag Tag::of_children(uint16_t name, std::vector<Tag> children)
{
    Tag tag;
    tag.name = name;
    tag.type = type_custom;
    tag.children = std::move(children);
    return tag;
}

const Tag *Packet::tag(uint16_t name) const
{
    for (const Tag &one : tags)
        if (one.name == name)
            return &one;
    return nullptr;
}

std::vector<uint8_t> encode(const Packet &packet)
{
    std::vector<uint8_t> out;
    put(out, flags_base, 4);
    put(out, 0, 4); // the length, once known
    put(out, packet.op, 1);
    write_children(out, packet.tags);
    // The length counts what follows the header. A packet without tags has one byte of opcode and
    // two for the count of tags, so 3 is written over the zeros at bytes 4 to 7.
    const uint64_t length = out.size() - header_size;
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * (3 - i)));
    return out;
}

// Reads eight bytes without being told how many there are, so the caller must have them all. The
// length is checked here, before a caller makes room for a payload of that size.
Result<Header> read_header(const uint8_t *bytes)
{
    Header header;
    for (int i = 0; i < 4; ++i) {
        header.flags = (header.flags << 8) | bytes[i];
        header.length = (header.length << 8) | bytes[4 + i];
    }
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%08x", static_cast<unsigned>(header.flags));
    if ((header.flags & 0x60) != flags_base || (header.flags & flags_unknown) != 0)
        return Failure{"not an EC packet (its flags are " + std::string(flags) + ")"};
    if (header.length > max_packet)
        return Failure{"an EC packet of " + std::to_string(header.length) + " bytes, past the protocol's " +
                       std::to_string(max_packet)};
    return header;
}

Result<Packet> decode(const Header &header, const uint8_t *payload, size_t size)
{
    std::vector<uint8_t> plain;
    if ((header.flags & flag_zlib) != 0) {
        Result<std::vector<uint8_t>> got = inflated(payload, size);
        if (!got)
            return Failure{got.reason()};
        plain = std::move(*got);
        // From here on the payload is the inflated one; plain is declared outside this block
        // because the cursor below still reads from it.
        payload = plain.data();
        size = plain.size();
    }
    Cursor in(payload, size, (header.flags & flag_utf8_numbers) != 0);
    Packet packet;
    packet.op = static_cast<uint8_t>(in.number(1));
    // The result can be left aside: a failure is kept in the cursor, and failed() is asked below
    // before the packet is given out.
    read_children(in, packet.tags, 0);
    // A payload has to be used up to its last byte; bytes left over would mean that the tags were
    // not read as they were written.
    if (!in.failed() && in.left() != 0)
        in.fail(std::to_string(in.left()) + " bytes past the packet's tags");
    if (in.failed())
        return Failure{"a malformed EC packet: " + in.reason()};
    return packet;
}

// ---- The login -----------------------------------------------------------------

Packet login_request(const std::string &client, const std::string &version)
{
    Packet packet;
    packet.op = op_auth_req;
    packet.tags.push_back(Tag::of_text(tag::client_name, client));
    packet.tags.push_back(Tag::of_text(tag::client_version, version));
    packet.tags.push_back(Tag::of_number(tag::protocol_version, protocol_version));
    Tag zlib; // an empty tag, as aMule makes them
    zlib.name = tag::can_zlib;
    zlib.type = type_custom;
    packet.tags.push_back(zlib);
    return packet;
}

std::string md5_hex(const std::string &text)
{
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof digest, digest);
    return hex_of(digest, sizeof digest);
}

std::string password_hash(const std::string &password_md5, uint64_t salt)
{
    // Room for the 16 digits of the largest 64-bit salt and the closing zero.
    char salt_text[24];
    // The salt is hashed as text, so its form matters: capital digits and no zeros in front.
    // 0x1a2b becomes "1A2B".
    std::snprintf(salt_text, sizeof salt_text, "%llX", static_cast<unsigned long long>(salt));
    // The two hex texts are joined and hashed, not their bytes. The password's hash is brought to
    // small letters first, since "AB" and "ab" would give different results.
    return md5_hex(ascii_lower(password_md5) + md5_hex(salt_text));
}

Result<Packet> password_packet(const std::string &password_md5, uint64_t salt)
{
    // Checked here because password_hash would hash any text without complaint, and the mistake
    // would show only as a refused login. The second hash_of_hex, below, always has a value:
    // md5_hex gives 32 digits.
    if (!hash_of_hex(password_md5))
        return Failure{"the EC password is no MD5 hash in hex"};
    Packet packet;
    packet.op = op_auth_passwd;
    packet.tags.push_back(Tag::of_hash(tag::passwd_hash, *hash_of_hex(password_hash(password_md5, salt))));
    return packet;
}

// ---- Byte planes -----------------------------------------------------------------

bool Plane::apply(const uint8_t *data, size_t size, size_t limit)
{
    // Its size first, so that nothing past the limit is ever made.
    size_t length = 0;
    for (size_t i = 0; i < size;) {
        // Two equal bytes and a third make a run, the third being its whole length: 05 05 03 07 is
        // 05 05 05 07, so length comes to 3 + 1 = 4. Two equal bytes at the very end have no
        // length after them and stand for themselves. The loop below must split the bytes in the
        // same way.
        if (i + 2 < size && data[i + 1] == data[i]) {
            length += data[i + 2];
            i += 3;
        } else {
            ++length;
            ++i;
        }
        if (length > limit)
            return false;
    }
    std::vector<uint8_t> decoded;
    decoded.reserve(length);
    for (size_t i = 0; i < size;) {
        if (i + 2 < size && data[i + 1] == data[i]) {
            decoded.insert(decoded.end(), data[i + 2], data[i]);
            i += 3;
        } else {
            decoded.push_back(data[i]);
            ++i;
        }
    }
    // What was decoded is the difference from the plane held, so a zero leaves a byte as it was.
    // The new size is the decoded one: bytes added start as 0 and so take the decoded value, bytes
    // beyond it are dropped. A refusal above leaves the plane untouched.
    bytes_.resize(decoded.size(), 0);
    for (size_t i = 0; i < decoded.size(); ++i)
        bytes_[i] ^= decoded[i];
    return true;
}

std::optional<std::vector<uint64_t>> Plane::numbers() const
{
    if (bytes_.size() % 8 != 0)
        return std::nullopt;
    const size_t count = bytes_.size() / 8;
    std::vector<uint64_t> out(count, 0);
    // The plane holds the lowest byte of each number first, then the next byte of each, and so on;
    // byte j of number i is at i + j * count. With two numbers, 01 02 00 01 and twelve zeros are 1
    // and 0x0102 = 258. Going from j = 7 down puts the highest byte in first.
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 8; j-- > 0;)
            out[i] = (out[i] << 8) | bytes_[i + j * count];
    return out;
}

// ---- The download queue ------------------------------------------------------------

Packet queue_request(bool full)
{
    Packet packet;
    packet.op = op_get_dload_queue;
    if (!full)
        packet.tags.push_back(Tag::of_number(tag::detail_level, detail_update));
    return packet;
}

std::string status_words(uint64_t status, bool stopped, uint64_t transferring)
{
    std::string words;
    switch (status) {
    case 2: // waiting for its hash
    case 3: words = "hashing"; break;
    case 4: words = "erroneous"; break;
    case 5: words = "insufficient disk space"; break;
    case 7: words = "paused"; break;
    case 8: words = "completing"; break;
    case 9: words = "complete"; break;
    case 10: words = "allocating"; break;
    default: words = transferring > 0 ? "downloading" : "waiting"; break;
    }
    // A stopped download still has a status of its own; "stopped" replaces it except where the
    // file is complete, being hashed or being allocated.
    if (stopped && status != 9 && status != 2 && status != 3 && status != 10)
        words = "stopped";
    return words;
}

std::string priority_words(uint64_t priority)
{
    static const char *const names[] = {"low", "normal", "high", "very high", "very low", "auto", "release"};
    // Ten and up are the same names set automatically: 12 is "auto (high)". A number outside both
    // ranges, such as 8 or 17, is shown as it is.
    if (priority >= 10 && priority - 10 < std::size(names))
        return "auto (" + std::string(names[priority - 10]) + ")";
    return priority < std::size(names) ? names[priority] : "priority " + std::to_string(priority);
}

Result<bool> Queue::take(const Packet &answer, bool full)
{
    // A refusal forgets all downloads. Planes come as differences, and by then some may be changed
    // and some items moved out of items_, so there is nothing left that a later update could be
    // applied to.
    auto refuse = [this](const std::string &why) -> Result<bool> {
        items_.clear();
        return Failure{"an answer of the download queue that karvel cannot read: " + why};
    };
    if (answer.op != op_dload_queue)
        return refuse("opcode " + std::to_string(answer.op));
    // A full answer starts from nothing: its planes must be applied to empty ones, or they would
    // be mixed with what was held before.
    if (full)
        items_.clear();
    std::map<uint64_t, Item> next;
    size_t in_all = 0; // bytes of the planes that the downloads taken so far keep
    bool unknown = false;
    for (const Tag &one : answer.tags) {
        if (one.name != tag::partfile)
            continue;
        const std::optional<uint64_t> id = one.number();
        if (!id)
            return refuse("a download without its id");
        auto it = items_.find(*id);
        // An update names only what changed, so the item goes on from what was held, its planes
        // above all. It is moved out of items_, which is replaced as a whole at the end.
        Item item = it != items_.end() ? std::move(it->second) : Item{};
        ClientDownload &view = item.view;
        auto number = [&one](uint16_t name) -> std::optional<uint64_t> {
            const Tag *child = one.child(name);
            return child != nullptr ? child->number() : std::nullopt;
        };
        if (const Tag *name = one.child(tag::partfile_name))
            view.name = name->text();
        if (const Tag *hash = one.child(tag::partfile_hash); hash != nullptr && !hash->hex().empty())
            view.hash = hash->hex();
        if (const std::optional<uint64_t> size = number(tag::partfile_size_full))
            view.size = *size;
        // Once the hash and a size are known the download stays whole, for later updates need not
        // repeat them.
        item.whole = item.whole || (!view.hash.empty() && view.size > 0);
        item.status = number(tag::partfile_status).value_or(item.status);
        item.stopped = number(tag::partfile_stopped).value_or(item.stopped);
        view.sources = static_cast<uint32_t>(number(tag::partfile_source_count).value_or(view.sources));
        view.transferring =
            static_cast<uint32_t>(number(tag::partfile_source_count_xfer).value_or(view.transferring));
        // Sent while a source sends, and at the full detail: else the rate is nil.
        const std::optional<uint64_t> speed = number(tag::partfile_speed);
        // With no speed sent, the last rate is kept while a source is sending and set to 0
        // otherwise. This needs the count of sending sources taken just above.
        view.rate = speed ? static_cast<double>(*speed) : view.transferring > 0 ? view.rate : 0.0;
        view.done = number(tag::partfile_size_done).value_or(view.done);
        if (const std::optional<uint64_t> priority = number(tag::partfile_prio))
            view.priority = priority_words(*priority);
        view.status = status_words(item.status, item.stopped != 0, view.transferring);
        // A plane is sent only when it changed. What it may decode to: what
        // the file's size allows (a range at the most for each byte, a byte
        // for each part and one more), and what is left of the bound of
        // all planes together.
        auto apply = [&](Plane &plane, const Tag &coded, bool of_ranges) -> std::string {
            // The bytes of all planes but the one about to change: those of earlier downloads, and
            // this download's three less the old size of this plane, which the new one replaces.
            const size_t kept = in_all + item.gaps.bytes().size() + item.requested.bytes().size() +
                                item.parts.bytes().size() - plane.bytes().size();
            const size_t left = kept < max_planes ? max_planes - kept : 0;
            uint64_t by_file = UINT64_MAX; // a size not yet told
            if (view.size != 0 && !of_ranges)
                by_file = view.size / part_size + 1;
            else if (view.size != 0 && view.size <= UINT64_MAX / 16)
                by_file = view.size * 16;
            if (plane.apply(coded.data.data(), coded.data.size(), static_cast<size_t>(std::min<uint64_t>(left, by_file))))
                return "";
            // Plane::apply refuses for its limit alone, so the smaller of the two bounds is the
            // one that was passed. An empty answer from this lambda means the plane was applied.
            if (by_file < left)
                return "a byte plane longer than a download of " + std::to_string(view.size) + " bytes can have";
            return "byte planes of more than " + std::to_string(max_planes) + " bytes in all";
        };
        if (const Tag *plane = one.child(tag::partfile_gap_status)) {
            if (const std::string why = apply(item.gaps, *plane, true); !why.empty())
                return refuse(why);
            const std::optional<std::vector<Gap>> gaps = ranges_of(item.gaps);
            if (!gaps)
                return refuse("a gap list that does not pair");
            view.gaps = GapTable::united(*gaps).gaps();
        }
        if (const Tag *plane = one.child(tag::partfile_req_status)) {
            if (const std::string why = apply(item.requested, *plane, true); !why.empty())
                return refuse(why);
            const std::optional<std::vector<Gap>> requested = ranges_of(item.requested);
            if (!requested)
                return refuse("a list of requested blocks that does not pair");
            view.requested = GapTable::united(*requested).gaps();
        }
        if (const Tag *plane = one.child(tag::partfile_part_status)) {
            if (const std::string why = apply(item.parts, *plane, false); !why.empty())
                return refuse(why);
            view.part_sources.assign(item.parts.bytes().begin(), item.parts.bytes().end());
        }
        // One download that is not whole is enough for take to return true, which tells the caller
        // that it cannot show everything yet.
        unknown = unknown || !item.whole;
        // Counted after the planes were applied, so that the next download's share is what these
        // really leave of max_planes.
        in_all += item.gaps.bytes().size() + item.requested.bytes().size() + item.parts.bytes().size();
        next[*id] = std::move(item);
    }
    items_ = std::move(next); // those the answer leaves out are no longer downloads
    return unknown;
}

std::vector<ClientDownload> Queue::downloads() const
{
    std::vector<ClientDownload> out;
    // Those whose hash or size is not yet known are left out here, though they stay in the queue
    // and a later answer can complete them.
    for (const auto &[id, item] : items_)
        if (item.whole)
            out.push_back(item.view);
    return out;
}

// ---- Preferences ---------------------------------------------------------------------

Packet preview_request()
{
    Packet packet;
    packet.op = op_get_preferences;
    packet.tags.push_back(Tag::of_number(tag::select_prefs, prefs_files_selected));
    return packet;
}

// None means that the answer does not tell: another opcode, or no file preferences in it. That is
// not the same as false.
std::optional<bool> preview_of(const Packet &answer)
{
    if (answer.op != op_set_preferences)
        return std::nullopt;
    const Tag *files = answer.tag(tag::prefs_files);
    if (files == nullptr)
        return std::nullopt;
    // The tag's presence is the answer; its value is not looked at.
    return files->child(tag::files_preview_prio) != nullptr;
}

Packet preview_set(bool on)
{
    // At the full detail (no level given) aMule sets what a tag names to
    // the tag's value and leaves the rest: at another, what is not named
    // would be turned off.
    Packet packet;
    packet.op = op_set_preferences;
    // Off is sent as a 0 and not by leaving the tag out, which at this detail would change
    // nothing.
    packet.tags.push_back(Tag::of_children(tag::prefs_files, {Tag::of_number(tag::files_preview_prio, on ? 1 : 0)}));
    return packet;
}

} // namespace dl::ec
