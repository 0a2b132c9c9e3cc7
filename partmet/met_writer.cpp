/*
 * Builds part.met images in memory, from single tags up to whole files. A MetWriter fills one
 * buffer with the header when it is constructed and appends tags to a second; bytes() joins the
 * two with the tag count between them, so the order of the tag calls is the order in the result.
 * The two whole-file builders derive one large flag from the download's size, which sets the
 * format byte and the width of the size, transferred and gap values.
 */
#include "met_writer.h"

#include <algorithm>

namespace partmet {

namespace {

void put16(Bytes &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(Bytes &out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_text(Bytes &out, const std::string &text) { out.insert(out.end(), text.begin(), text.end()); }

} // namespace

Bytes le(uint64_t value, int bytes)
{
    // bytes must be at most 8, since shifting a 64-bit value by 64 is undefined. Higher bytes are
    // dropped: le(0x0102, 1) gives just 02.
    Bytes out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

MetWriter::MetWriter(uint16_t hash_count, uint8_t format)
{
    header_.push_back(format);
    // Zeros for the 4-byte date and the 16-byte file hash that read_part_met expects before the
    // hash count.
    header_.insert(header_.end(), 20, 0);
    put16(header_, hash_count);
    // Part hashes are 16 equal bytes: A0 for the first, A1 for the second, starting again at A0
    // with the seventeenth.
    for (uint16_t h = 0; h < hash_count; ++h)
        header_.insert(header_.end(), 16, static_cast<uint8_t>(0xA0 + (h & 0x0F)));
}

MetWriter &MetWriter::string_tag(const std::string &name, const std::string &value)
{
    tags_.push_back(2);
    // Name and value must each fit in 65535 bytes: the length field has 16 bits, while the text is
    // written whole.
    put16(tags_, static_cast<uint16_t>(name.size()));
    put_text(tags_, name);
    put16(tags_, static_cast<uint16_t>(value.size()));
    put_text(tags_, value);
    ++written_;
    return *this;
}

MetWriter &MetWriter::int_tag(const std::string &name, uint32_t value)
{
    tags_.push_back(3);
    put16(tags_, static_cast<uint16_t>(name.size()));
    put_text(tags_, name);
    put32(tags_, value);
    ++written_;
    return *this;
}

MetWriter &MetWriter::four_byte_tag(const std::string &name, uint32_t value)
{
    tags_.push_back(4);
    put16(tags_, static_cast<uint16_t>(name.size()));
    put_text(tags_, name);
    put32(tags_, value);
    ++written_;
    return *this;
}

MetWriter &MetWriter::raw_tag(uint8_t type, uint16_t name_length, const Bytes &rest)
{
    tags_.push_back(type);
    // name_length is not compared with rest, which carries both the name and the value, so a
    // mismatch gives a malformed tag on purpose-built input. It still counts as one tag.
    put16(tags_, name_length);
    tags_.insert(tags_.end(), rest.begin(), rest.end());
    ++written_;
    return *this;
}

MetWriter &MetWriter::u64_tag(const std::string &name, uint64_t value) { return typed_tag(0x0B, name, le(value, 8)); }

MetWriter &MetWriter::blob_tag(const std::string &name, const Bytes &value)
{
    Bytes bytes = le(value.size(), 4);
    bytes.insert(bytes.end(), value.begin(), value.end());
    return typed_tag(7, name, bytes);
}

MetWriter &MetWriter::typed_tag(uint8_t type, const std::string &name, const Bytes &value)
{
    // Nothing is put before value, so it must already hold the length its type needs, as
    // blob_tag's 4-byte size does.
    tags_.push_back(type);
    put16(tags_, static_cast<uint16_t>(name.size()));
    put_text(tags_, name);
    tags_.insert(tags_.end(), value.begin(), value.end());
    ++written_;
    return *this;
}

MetWriter &MetWriter::compact_tag(uint8_t type, uint8_t name, const Bytes &value)
{
    tags_.push_back(static_cast<uint8_t>(type | 0x80));
    tags_.push_back(name);
    tags_.insert(tags_.end(), value.begin(), value.end());
    ++written_;
    return *this;
}

MetWriter &MetWriter::tag_count(uint32_t count)
{
    // The flag is separate from the count so that a count of 0 can be forced too.
    count_set_ = true;
    count_ = count;
    return *this;
}

Bytes MetWriter::bytes() const
{
    Bytes out = header_;
    put32(out, count_set_ ? count_ : written_);
    out.insert(out.end(), tags_.begin(), tags_.end());
    return out;
}

} // namespace partmet

namespace partmet {

namespace {

// It lies below 4294967295, so sizes up to it fit the 32-bit tags.
constexpr uint64_t largest_small_file = 4290048000ull; // bytes: past it, clients write 0xE2 and 64-bit values

bool plain_ascii(const std::string &text)
{
    for (char c : text) {
        // Without the cast, a signed char holding 0xC3 would be negative and pass as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// A number tag as the client writes it: 32 bits, or 64 for large files.
void number_tag(MetWriter &met, const std::string &name, uint64_t value, bool large)
{
    if (large)
        met.u64_tag(name, value);
    else
        met.int_tag(name, static_cast<uint32_t>(value));
}

void gaps(MetWriter &met, const ClientDownload &download, bool large)
{
    // Start and end share a decimal number after their first byte, which is how the reader pairs
    // them again.
    int number = 0;
    for (const auto &[start, end] : download.gaps) {
        number_tag(met, "\x09" + std::to_string(number), start, large);
        number_tag(met, "\x0A" + std::to_string(number), end, large);
        ++number;
    }
}

uint64_t transferred(const ClientDownload &download)
{
    // Bounds are clamped to the size: with size 1000 and gaps [100, 300) and [900, 1200), 200 +
    // 100 bytes are missing and 700 transferred. Overlapping gaps would be counted twice.
    uint64_t missing = 0;
    for (const auto &[start, end] : download.gaps)
        missing += std::min(end, download.size) - std::min(start, download.size);
    return download.size - missing;
}

} // namespace

Bytes amule_part_met(const ClientDownload &download)
{
    const bool large = download.size > largest_small_file;
    MetWriter met(download.part_hashes, large ? 0xE2 : 0xE0);
    met.string_tag("\x01", download.name).string_tag("\x01", download.name);
    number_tag(met, "\x02", download.size, large);
    number_tag(met, "\x08", transferred(download), large);
    met.int_tag("\x14", 0).int_tag("\x18", 3).int_tag("\x13", 3).int_tag("\x05", 0).int_tag("\x19", 0);
    met.int_tag("\x17", 0).int_tag("\x53", 0);
    number_tag(met, "\x50", 0, large);
    met.int_tag("\x54", 0).int_tag("\x51", 0).int_tag("\x52", 0);
    met.string_tag("\x27", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567").int_tag("\x23", 42);
    gaps(met, download, large);
    return met.bytes();
}

Bytes emule_part_met(const ClientDownload &download, const std::string &part_name, bool aich)
{
    const bool large = download.size > largest_small_file;
    MetWriter met(download.part_hashes, large ? 0xE2 : 0xE0);
    met.string_tag("\x01", plain_ascii(download.name) ? download.name : "\xEF\xBB\xBF" + download.name);
    number_tag(met, "\x02", download.size, large);
    number_tag(met, "\x08", transferred(download), large);
    met.int_tag("\x14", 0).int_tag("\x18", 5).int_tag("\x13", 5).int_tag("\x05", 0);
    met.string_tag("\x27", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    if (aich) {
        // The first two bytes hold 3, low byte first, matching the three 20-byte blocks of 0x5A
        // after them: 62 bytes in all.
        Bytes hash_set(2 + 20 * 3, 0x5A);
        hash_set[0] = 3;
        hash_set[1] = 0;
        met.blob_tag("\x35", hash_set);
    }
    // For a small file without the blob, the tags are of types 2 and 3 alone, so with this one
    // present read_part_met reports Layout::module rather than emule.
    met.part_name(part_name);
    gaps(met, download, large);
    return met.bytes();
}

} // namespace partmet
