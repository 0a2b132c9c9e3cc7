#include "met_writer.h"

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

MetWriter::MetWriter(uint16_t hash_count, uint8_t format)
{
    header_.push_back(format);
    header_.insert(header_.end(), 20, 0);
    put16(header_, hash_count);
    for (uint16_t h = 0; h < hash_count; ++h)
        header_.insert(header_.end(), 16, static_cast<uint8_t>(0xA0 + (h & 0x0F)));
}

MetWriter &MetWriter::string_tag(const std::string &name, const std::string &value)
{
    tags_.push_back(2);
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
    put16(tags_, name_length);
    tags_.insert(tags_.end(), rest.begin(), rest.end());
    ++written_;
    return *this;
}

MetWriter &MetWriter::tag_count(uint32_t count)
{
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
