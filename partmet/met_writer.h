// Writes ED2K part.met files from readable tables: the header, hashes and
// tags of every kind, in the old form (type, name length, name) and the
// compact one (type | 0x80, a 1-byte name), malformed ones included; and
// whole part.met files as today's clients write them. Used by the host to
// hand the module a download in the layout it reads, by the tests, the fuzz
// seeds and the demo.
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

    // Tags of today's clients.
    MetWriter &u64_tag(const std::string &name, uint64_t value);
    MetWriter &blob_tag(const std::string &name, const Bytes &value);
    // Any type in the old form, its value's bytes as they are.
    MetWriter &typed_tag(uint8_t type, const std::string &name, const Bytes &value);
    // The compact form: type | 0x80, a 1-byte name, the value's bytes.
    MetWriter &compact_tag(uint8_t type, uint8_t name, const Bytes &value);

    Bytes bytes() const;

  private:
    Bytes header_;
    Bytes tags_;
    uint32_t written_ = 0;
    bool count_set_ = false;
    uint32_t count_ = 0;
};

// Little-endian values, for the value bytes of typed and compact tags.
Bytes le(uint64_t value, int bytes);

// A download as a client's part.met describes it.
struct ClientDownload {
    std::string name;                                // the file's own name, UTF-8
    uint64_t size = 0;                               // bytes
    std::vector<std::pair<uint64_t, uint64_t>> gaps; // [start, end), ascending
    uint16_t part_hashes = 0;
};

// aMule 2.3: no part-file name tag; 0xE2 and 64-bit values for large files.
Bytes amule_part_met(const ClientDownload &download);
// eMule 0.50 to 0.70: the name with a byte-order mark when it is not plain
// ASCII, the AICH hash set (a blob) when aich, and only then the part-file
// name tag (its value part_name) and the gaps.
Bytes emule_part_met(const ClientDownload &download, const std::string &part_name, bool aich = true);

} // namespace partmet
