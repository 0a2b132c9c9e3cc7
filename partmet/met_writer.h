// Writes ED2K part.met files from readable tables: the header, hashes and
// tags of every kind, malformed ones included. Used by the tests and by the
// demo to make sample downloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace partmet {

using Bytes = std::vector<uint8_t>;

// The tag count is the number of tags written unless set.
class MetWriter {
  public:
    explicit MetWriter(uint16_t hash_count = 0, uint8_t format = 0xE0);

    MetWriter &string_tag(const std::string &name, const std::string &value);
    MetWriter &int_tag(const std::string &name, uint32_t value);
    MetWriter &four_byte_tag(const std::string &name, uint32_t value);
    // A tag header with any type and name length, then raw bytes.
    MetWriter &raw_tag(uint8_t type, uint16_t name_length, const Bytes &rest = {});
    MetWriter &part_name(const std::string &name) { return string_tag("\x12", name); }
    MetWriter &gap_start(int number, uint32_t start) { return int_tag("\x09" + std::to_string(number), start); }
    MetWriter &gap_end(int number, uint32_t end) { return int_tag("\x0A" + std::to_string(number), end); }
    MetWriter &gap(int number, uint32_t start, uint32_t end) { return gap_start(number, start).gap_end(number, end); }
    MetWriter &tag_count(uint32_t count);

    Bytes bytes() const;

  private:
    Bytes header_;
    Bytes tags_;
    uint32_t written_ = 0;
    bool count_set_ = false;
    uint32_t count_ = 0;
};

} // namespace partmet
