// aMule's External Connections (EC), the local control channel that
// amulecmd, amulegui and amuleweb speak to aMule 2.3, on bytes: packets and
// their tags, the login, the download queue with its run-length and XOR
// coded byte planes, and aMule's "download first and last chunks first"
// setting. No socket here (client_channel.h has the connection), and no
// request that takes a download: no priority, no pause or resume, which
// make aMule write a part.met ahead of its file; aMule has no request that
// fetches a chosen part next.
//
// A packet on the wire: 32-bit big-endian flags (0x20 always; 0x01 zlib,
// 0x02 numbers as UTF-8, each only when the peer asked for it at the
// login), a 32-bit length, then the payload (a zlib stream when so
// flagged): an 8-bit opcode, a 16-bit tag count and the tags. A tag: its
// 16-bit name shifted left by one with the low bit set when it has
// children, an 8-bit type, a 32-bit length that counts its data and its
// children as if every number were plain, then its children (a count and
// the tags) and its data. Numbers of the data are big-endian, whatever the
// flags. Every length is checked against what is left before it is used;
// a packet that does not parse is one reason, made in one place. What a
// packet may cost is bounded too: its inflated size, its count of tags (a
// tag of three bytes is kept in some sixty) and the bytes its byte planes
// decode to (a run of three bytes stands for 255); past a bound it is
// refused like a malformed one, before the memory is taken.
#pragma once

#include "client_view.h"
#include "result.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dl::ec {

constexpr uint32_t flags_base = 0x20;
constexpr uint32_t flag_zlib = 0x01;
constexpr uint32_t flag_utf8_numbers = 0x02;
constexpr uint32_t flags_unknown = 0xff7f7f08; // set in no packet of this protocol
constexpr uint16_t protocol_version = 0x0204;
constexpr size_t header_size = 8;
constexpr uint32_t max_packet = 16u << 20;   // aMule's own bound on a packet's length
constexpr size_t max_inflated = max_packet;  // of a compressed payload, once inflated: no more than a plain one
// Tags in one packet, at every depth: aMule's full answer has some thirty
// for each download, so this is room for some 4,000 downloads.
constexpr size_t max_tags = 1u << 17;
// Bytes the byte planes of a download queue decode to, every plane of every
// download together (16 for each range): half a million ranges.
constexpr size_t max_planes = 8u << 20;
// Bytes of an ED2K part; a download's part plane has a byte for each.
constexpr uint64_t part_size = 9728000;

enum Op : uint8_t {
    op_noop = 0x01,
    op_auth_req = 0x02,
    op_auth_fail = 0x03,
    op_auth_ok = 0x04,
    op_failed = 0x05,
    op_get_dload_queue = 0x0D,
    op_dload_queue = 0x1F,
    op_get_preferences = 0x3F,
    op_set_preferences = 0x40,
    op_auth_salt = 0x4F,
    op_auth_passwd = 0x50,
};

namespace tag {
constexpr uint16_t string = 0x0000;
constexpr uint16_t passwd_hash = 0x0001;
constexpr uint16_t protocol_version = 0x0002;
constexpr uint16_t detail_level = 0x0004;
constexpr uint16_t passwd_salt = 0x000B;
constexpr uint16_t can_zlib = 0x000C;
constexpr uint16_t client_name = 0x0100;
constexpr uint16_t client_version = 0x0101;
constexpr uint16_t server_version = 0x050B;
constexpr uint16_t partfile = 0x0300;
constexpr uint16_t partfile_name = 0x0301;
constexpr uint16_t partfile_size_full = 0x0303;
constexpr uint16_t partfile_size_done = 0x0306;
constexpr uint16_t partfile_speed = 0x0307;
constexpr uint16_t partfile_status = 0x0308;
constexpr uint16_t partfile_prio = 0x0309;
constexpr uint16_t partfile_source_count = 0x030A;
constexpr uint16_t partfile_source_count_xfer = 0x030D;
constexpr uint16_t partfile_part_status = 0x0312;
constexpr uint16_t partfile_gap_status = 0x0313;
constexpr uint16_t partfile_req_status = 0x0314;
constexpr uint16_t partfile_stopped = 0x0317;
constexpr uint16_t partfile_hash = 0x031E;
constexpr uint16_t select_prefs = 0x1000;
constexpr uint16_t prefs_files = 0x1800;
constexpr uint16_t files_preview_prio = 0x1805;
} // namespace tag

enum Type : uint8_t {
    type_unknown = 0, // no data
    type_custom = 1,
    type_u8 = 2,
    type_u16 = 3,
    type_u32 = 4,
    type_u64 = 5,
    type_string = 6, // UTF-8, ending in a NUL
    type_double = 7,
    type_ipv4 = 8,
    type_hash16 = 9,
    type_u128 = 10,
};

// Detail levels of a request: full (what the default carries, the tag left
// out), update (only what changed, the byte planes as XOR of the last).
constexpr uint8_t detail_full = 0x02;
constexpr uint8_t detail_update = 0x03;
constexpr uint32_t prefs_files_selected = 0x00000080;

struct Tag {
    uint16_t name = 0;
    uint8_t type = type_unknown;
    std::vector<uint8_t> data;
    std::vector<Tag> children;

    // The first child of that name, or null.
    const Tag *child(uint16_t child_name) const;
    // An integer tag's value; none for another type or a length that is not its type's.
    std::optional<uint64_t> number() const;
    // A string tag's text, without its NUL.
    std::string text() const;
    // A hash's 16 bytes as 32 lower-case hex digits; empty for another type.
    std::string hex() const;

    // As aMule writes them: an integer in the smallest type that holds it.
    static Tag of_number(uint16_t name, uint64_t value);
    static Tag of_text(uint16_t name, const std::string &text);
    static Tag of_hash(uint16_t name, const std::array<uint8_t, 16> &hash);
    static Tag of_children(uint16_t name, std::vector<Tag> children);
};

struct Packet {
    uint8_t op = 0;
    std::vector<Tag> tags;
    const Tag *tag(uint16_t name) const;
};

// The bytes of a packet to send: header and payload, numbers plain, not compressed.
std::vector<uint8_t> encode(const Packet &packet);

struct Header {
    uint32_t flags = 0;
    uint32_t length = 0; // of the payload that follows
};
// The first header_size bytes of a packet: refused when its flags are no
// EC packet's or its length is past max_packet.
Result<Header> read_header(const uint8_t *bytes);
// The payload of a packet whose header was read.
Result<Packet> decode(const Header &header, const uint8_t *payload, size_t size);

// ---- The login ---------------------------------------------------------------

// The first packet: the client's name and version, the protocol's version,
// and that zlib may be used towards us.
Packet login_request(const std::string &client, const std::string &version);
// MD5 of the text, as 32 lower-case hex digits.
std::string md5_hex(const std::string &text);
// What aMule checks at the login: MD5(password_md5 + MD5(salt in upper-case
// hex, no leading zeros)), each hash in lower-case hex. password_md5 is
// what amule.conf keeps as ECPassword.
std::string password_hash(const std::string &password_md5, uint64_t salt);
// The second packet, for the salt the first answer gave; refused when
// password_md5 is no MD5 in hex.
Result<Packet> password_packet(const std::string &password_md5, uint64_t salt);

// ---- The download queue ----------------------------------------------------

// A byte plane as the client sends it for one download: run-length coded
// (two equal bytes and a count stand for a run of that many; any other
// byte for itself), and, at the update detail, XOR'ed with what the same
// connection sent last for it. A plane keeps what was decoded last.
class Plane {
  public:
    // Decodes data over what was kept, which it becomes; the size follows
    // the data (grown with zeros, or cut). False, keeping what it had, when
    // the data decodes to more than limit bytes: it stops there.
    bool apply(const uint8_t *data, size_t size, size_t limit = max_planes);
    void reset() { bytes_.clear(); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    // 64-bit numbers laid out as byte planes: the low bytes of all of them,
    // then the next bytes, and so on; none when the size is no multiple of 8.
    std::optional<std::vector<uint64_t>> numbers() const;

  private:
    std::vector<uint8_t> bytes_;
};

// The request of the download queue: at the full detail every field of
// every download (and the byte planes plain), else only what changed.
Packet queue_request(bool full);

// aMule's words for a download's status ("downloading", "paused", ...),
// from its status number, whether it is stopped and how many sources send.
std::string status_words(uint64_t status, bool stopped, uint64_t transferring);
// And for a priority: "low", "normal", "high", "very high", "very low",
// "auto (normal)"...
std::string priority_words(uint64_t priority);

// The download queue as one connection has been told it, answer by
// answer: each download by the client's id of it, its fields and byte
// planes kept between answers.
class Queue {
  public:
    // Takes the answer to queue_request(full). Its value: whether the next
    // request must be a full one (a download came that is known by its id
    // only). A malformed answer, or one whose byte planes decode to more
    // than max_planes in all or than a download's size allows, is refused
    // with the reason, and the queue must be asked in full again.
    Result<bool> take(const Packet &answer, bool full);
    // The downloads known whole, as the client has them now (client,
    // version and time left empty for the caller).
    std::vector<ClientDownload> downloads() const;
    void reset() { items_.clear(); }

  private:
    struct Item {
        ClientDownload view;
        bool whole = false; // its name, hash and size are known
        uint64_t status = 0, stopped = 0;
        Plane gaps, requested, parts;
    };
    std::map<uint64_t, Item> items_;
};

// ---- Preferences -----------------------------------------------------------

// The request of aMule's file preferences, and whether the answer says the
// "download first and last chunks first" setting is on; none when it is no
// such answer.
Packet preview_request();
std::optional<bool> preview_of(const Packet &answer);
// The request that sets that one setting, leaving every other as it is.
Packet preview_set(bool on);

} // namespace dl::ec
