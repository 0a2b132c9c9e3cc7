// aMule's External Connections on bytes, against packets recorded from
// aMule 2.3.3 (tests/ec/: amulecmd's logins with the right and a wrong
// password and its look at the download queue, UTF-8 numbers on; karvel's
// own channel through a real transfer, from the add to the move to
// Incoming): the login's hash, the packets and tags, the byte planes and
// the download queue kept between answers; every way a packet can be cut
// or lie about its lengths; what a packet may cost (tags, inflated bytes,
// byte planes); where a client's channel is found; against a made-up aMule
// on 127.0.0.1, who sets the preview setting back; and peers on 127.0.0.1
// that are no aMule: silent, dripping, cutting a packet short, or sending a
// memory bomb to a karvel serve after "auth ok".
#include "amule_ec.h"
#include "child_process.h"
#include "client_channel.h"
#include "client_view.h"
#include "testkit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace dl;

struct Recorded {
    bool from_client = false; // else from aMule
    std::vector<uint8_t> bytes;
};
using Connection = std::vector<Recorded>;

// A recording: "# ..." begins a connection, "> HEX" a packet to aMule,
// "< HEX" one from it. Each direction in its order; an answer may be
// written down before the request it answers.
std::vector<Connection> recorded(const std::string &name)
{
    std::ifstream in(std::string(KARVEL_SOURCE_DIR) + "/tests/ec/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<Connection> connections;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '#') {
            connections.emplace_back();
            continue;
        }
        Recorded packet;
        packet.from_client = line[0] == '>';
        for (size_t i = 2; i + 1 < line.size(); i += 2)
            packet.bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        if (connections.empty())
            connections.emplace_back();
        connections.back().push_back(std::move(packet));
    }
    return connections;
}

Result<ec::Packet> parsed(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() < ec::header_size)
        return Failure{"shorter than a header"};
    Result<ec::Header> header = ec::read_header(bytes.data());
    if (!header)
        return Failure{header.reason()};
    if (header->length != bytes.size() - ec::header_size)
        return Failure{"the length is not the packet's"};
    return ec::decode(*header, bytes.data() + ec::header_size, bytes.size() - ec::header_size);
}

ec::Packet must_parse(const std::vector<uint8_t> &bytes)
{
    Result<ec::Packet> packet = parsed(bytes);
    EXPECT_TRUE(packet) << packet.reason();
    return packet ? *packet : ec::Packet{};
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char two[3];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(ClientChannelLogin, AmulecmdsHashOfEachSaltIsOurs)
{
    // amulecmd logged in with "probe" (aMule's password), then with "wrong".
    const std::vector<Connection> logins = recorded("amulecmd.ecrec");
    ASSERT_EQ(logins.size(), 3u);
    const std::string passwords[] = {"probe", "wrong", "probe"};
    for (size_t i = 0; i < logins.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        const Connection &c = logins[i];
        ASSERT_GE(c.size(), 4u);
        const ec::Packet request = must_parse(c[0].bytes);
        EXPECT_EQ(request.op, ec::op_auth_req);
        ASSERT_TRUE(request.tag(ec::tag::client_name));
        EXPECT_EQ(request.tag(ec::tag::client_name)->text(), "aMulecmd");
        ASSERT_TRUE(request.tag(ec::tag::protocol_version));
        EXPECT_EQ(request.tag(ec::tag::protocol_version)->number(), ec::protocol_version);
        const ec::Packet salt = must_parse(c[1].bytes);
        ASSERT_EQ(salt.op, ec::op_auth_salt);
        ASSERT_TRUE(salt.tag(ec::tag::passwd_salt) && salt.tag(ec::tag::passwd_salt)->number());
        const uint64_t value = *salt.tag(ec::tag::passwd_salt)->number();
        const ec::Packet theirs = must_parse(c[2].bytes);
        ASSERT_EQ(theirs.op, ec::op_auth_passwd);
        ASSERT_TRUE(theirs.tag(ec::tag::passwd_hash));
        const std::string password_md5 = ec::md5_hex(passwords[i]);
        EXPECT_EQ(ec::password_hash(password_md5, value), theirs.tag(ec::tag::passwd_hash)->hex());
        // Ours, made for the same salt, is amulecmd's to the byte but for
        // the numbers, which it writes as UTF-8.
        Result<ec::Packet> ours = ec::password_packet(password_md5, value);
        ASSERT_TRUE(ours) << ours.reason();
        EXPECT_EQ(must_parse(ec::encode(*ours)).tag(ec::tag::passwd_hash)->data, theirs.tag(ec::tag::passwd_hash)->data);
        const ec::Packet answer = must_parse(c[3].bytes);
        if (passwords[i] == "probe") {
            EXPECT_EQ(answer.op, ec::op_auth_ok);
            ASSERT_TRUE(answer.tag(ec::tag::server_version));
            EXPECT_EQ(answer.tag(ec::tag::server_version)->text(), "2.3.3");
        } else {
            EXPECT_EQ(answer.op, ec::op_auth_fail);
            ASSERT_TRUE(answer.tag(ec::tag::string));
            EXPECT_EQ(answer.tag(ec::tag::string)->text(), "Authentication failed: wrong password.");
        }
    }
    // The well-known MD5, and a password that is no MD5 refused.
    EXPECT_EQ(ec::md5_hex("probe"), "8da843ff65205a61374b09b81ed0fa35");
    EXPECT_FALSE(ec::password_packet("probe", 1));
    // The salt in upper-case hex with no leading zeros, the password's MD5 taken in lower case.
    EXPECT_EQ(ec::password_hash("8DA843FF65205A61374B09B81ED0FA35", 0xABC),
              ec::md5_hex("8da843ff65205a61374b09b81ed0fa35" + ec::md5_hex("ABC")));
}

TEST(ClientChannelPackets, OurRequestsAreWrittenAsAmuleWritesThemAndReadBack)
{
    // Ours, as recorded on their way to aMule 2.3.3, which answered them.
    const Connection transfer = recorded("transfer.ecrec").at(0);
    ASSERT_GE(transfer.size(), 8u);
    const ec::Packet login = must_parse(transfer[0].bytes);
    EXPECT_EQ(login.op, ec::op_auth_req);
    EXPECT_EQ(login.tag(ec::tag::client_name)->text(), "karvel");
    EXPECT_TRUE(login.tag(ec::tag::can_zlib));
    EXPECT_EQ(hex(ec::encode(ec::queue_request(true))), "00000020000000030d0000");
    EXPECT_EQ(hex(ec::encode(ec::queue_request(false))), "000000200000000b0d000100080200000001" "03");
    EXPECT_EQ(ec::encode(ec::queue_request(true)), transfer[4].bytes);
    EXPECT_EQ(ec::encode(ec::queue_request(false)), transfer[6].bytes);
    // A tag with children: its length counts them as if every number were plain.
    const std::vector<uint8_t> set = ec::encode(ec::preview_set(true));
    EXPECT_EQ(hex(set), "00000020" "00000014" "40" "0001" "3001" "01" "00000008" "0001" "300a" "02" "00000001" "01");
    const ec::Packet back = must_parse(set);
    ASSERT_TRUE(back.tag(ec::tag::prefs_files));
    ASSERT_TRUE(back.tag(ec::tag::prefs_files)->child(ec::tag::files_preview_prio));
    EXPECT_EQ(back.tag(ec::tag::prefs_files)->child(ec::tag::files_preview_prio)->number(), 1u);
    // Numbers in the smallest type that holds them, as aMule writes them.
    for (const uint64_t value : {uint64_t{0}, uint64_t{255}, uint64_t{256}, uint64_t{65536}, uint64_t{1} << 40}) {
        const ec::Tag tag = ec::Tag::of_number(1, value);
        EXPECT_EQ(tag.data.size(), value <= 255 ? 1u : value <= 65535 ? 2u : value <= 0xFFFFFFFF ? 4u : 8u);
        EXPECT_EQ(tag.number(), value);
    }
}

TEST(ClientChannelPackets, ACompressedPacketReadsAsItsPlainSelf)
{
    // aMule compresses what is larger than a packet of these; the same
    // answer deflated as aMule does (a zlib stream of the payload).
    const Connection transfer = recorded("transfer.ecrec").at(0);
    const std::vector<uint8_t> &plain = transfer.at(9).bytes;
    std::vector<uint8_t> payload(plain.begin() + ec::header_size, plain.end());
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    std::vector<uint8_t> deflated(size);
    ASSERT_EQ(compress2(deflated.data(), &size, payload.data(), static_cast<uLong>(payload.size()), 9), Z_OK);
    deflated.resize(size);
    ec::Header header{ec::flags_base | ec::flag_zlib, static_cast<uint32_t>(deflated.size())};
    Result<ec::Packet> packet = ec::decode(header, deflated.data(), deflated.size());
    ASSERT_TRUE(packet) << packet.reason();
    EXPECT_EQ(ec::encode(*packet), ec::encode(must_parse(plain)));
    // Cut short, or not a zlib stream: refused with a reason.
    Result<ec::Packet> cut = ec::decode(header, deflated.data(), deflated.size() / 2);
    EXPECT_FALSE(cut);
    EXPECT_NE(cut.reason().find("does not inflate"), std::string::npos) << cut.reason();
    EXPECT_FALSE(ec::decode(header, payload.data(), payload.size()));
}

TEST(ClientChannelPackets, EveryPacketCutShortOrLyingAboutItsLengthsIsRefusedWithAReason)
{
    // Every recorded packet cut at every length: the header's length no
    // longer its own, so its payload read as the whole of one.
    for (const Connection &c : recorded("amulecmd.ecrec")) {
        for (const Recorded &packet : c) {
            Result<ec::Header> header = ec::read_header(packet.bytes.data());
            ASSERT_TRUE(header);
            const uint8_t *payload = packet.bytes.data() + ec::header_size;
            for (size_t cut = 0; cut < header->length; ++cut) {
                Result<ec::Packet> short_one = ec::decode(*header, payload, cut);
                EXPECT_FALSE(short_one) << hex(packet.bytes) << " cut at " << cut;
                EXPECT_NE(short_one.reason().find("malformed"), std::string::npos);
            }
        }
    }
    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
        uint32_t flags;
        const char *reason;
    };
    const Case cases[] = {
        {"bytes past the tags", {0x01, 0x00, 0x00, 0xFF}, 0x20, "past the packet's tags"},
        {"more tags than bytes", {0x01, 0xFF, 0xFF, 0x00}, 0x20, "more tags than bytes"},
        {"a tag longer than what is left", {0x01, 0x00, 0x01, 0x00, 0x02, 0x06, 0x00, 0x00, 0x00, 0x09, 'a'}, 0x20,
         "cut short inside a value"},
        {"children longer than their tag",
         {0x01, 0x00, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00,
          0x01, 0x07},
         0x20, "children are longer than the tag"},
        {"a number that is no UTF-8", {0x01, 0x01, 0xFE, 0x01, 0x00}, 0x22, "no UTF-8"},
        {"a UTF-8 number too large for its field", {0x01, 0x01, 0x02, 0xE2, 0x82, 0xAC, 0x01, 0x00}, 0x22, "too large"},
    };
    for (const Case &one : cases) {
        Result<ec::Packet> packet = ec::decode({one.flags, static_cast<uint32_t>(one.payload.size())},
                                               one.payload.data(), one.payload.size());
        EXPECT_FALSE(packet) << one.what;
        EXPECT_NE(packet.reason().find(one.reason), std::string::npos) << one.what << ": " << packet.reason();
    }
    // Tags within tags deeper than any packet of aMule's: refused, not a deep recursion.
    std::vector<uint8_t> deep{0x01, 0x00, 0x01};
    for (int i = 0; i < 100000; ++i)
        deep.insert(deep.end(), {0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    Result<ec::Packet> nested = ec::decode({0x20, static_cast<uint32_t>(deep.size())}, deep.data(), deep.size());
    EXPECT_FALSE(nested);
    EXPECT_NE(nested.reason().find("nested too deep"), std::string::npos) << nested.reason();
    // Headers: flags of no EC packet (an encrypted channel's bytes, a
    // web server's), and a length past the protocol's bound.
    const uint8_t http[8] = {'H', 'T', 'T', 'P', '/', '1', '.', '1'};
    EXPECT_FALSE(ec::read_header(http));
    const uint8_t huge[8] = {0, 0, 0, 0x20, 0x7F, 0, 0, 0};
    Result<ec::Header> too_long = ec::read_header(huge);
    EXPECT_FALSE(too_long);
    EXPECT_NE(too_long.reason().find("past the protocol's"), std::string::npos);
}

TEST(ClientChannelPlanes, RunsAreDecodedAndEachAnswerIsXoredWithTheLast)
{
    struct Case {
        std::vector<uint8_t> coded, decoded;
    };
    const Case cases[] = {
        {{}, {}},
        {{5}, {5}},
        {{7, 7, 3}, {7, 7, 7}},
        {{1, 2, 2, 4, 3}, {1, 2, 2, 2, 2, 3}},
        {{9, 9, 0}, {}},                     // a run of none
        {{4, 4}, {4, 4}},                    // two equal bytes at the end, no count after them: themselves
        {{0, 0, 255, 0}, std::vector<uint8_t>(256, 0)}, // a run's longest, and one more
    };
    for (const Case &one : cases) {
        ec::Plane plane;
        plane.apply(one.coded.data(), one.coded.size());
        EXPECT_EQ(plane.bytes(), one.decoded) << hex(one.coded);
    }
    // Each answer after the first says what changed: XOR with the last,
    // grown with zeros or cut to its own size.
    ec::Plane plane;
    const std::vector<uint8_t> first{1, 2, 3}, change{0, 2, 0, 9}, cut{1};
    plane.apply(first.data(), first.size());
    plane.apply(change.data(), change.size());
    EXPECT_EQ(plane.bytes(), (std::vector<uint8_t>{1, 0, 3, 9}));
    plane.apply(cut.data(), cut.size());
    EXPECT_EQ(plane.bytes(), (std::vector<uint8_t>{0}));
    plane.reset();
    plane.apply(first.data(), first.size());
    EXPECT_EQ(plane.bytes(), first);
    // 64-bit numbers as byte planes, low bytes first (aMule's own example).
    const std::vector<uint8_t> planes{0x8A, 0x8B, 0x7A, 0x7B, 0x6A, 0x6B, 0x5A, 0x5B,
                                      0x04, 0x04, 0x03, 0x03, 0x00, 0x00, 0x00, 0x00};
    ec::Plane numbers;
    const std::vector<uint8_t> coded{0x8A, 0x8B, 0x7A, 0x7B, 0x6A, 0x6B, 0x5A, 0x5B, 0x04, 0x04, 2, 0x03, 0x03, 2, 0, 0, 4};
    numbers.apply(coded.data(), coded.size());
    EXPECT_EQ(numbers.bytes(), planes);
    ASSERT_TRUE(numbers.numbers());
    EXPECT_EQ(*numbers.numbers(), (std::vector<uint64_t>{0x000003045A6A7A8A, 0x000003045B6B7B8B}));
    const std::vector<uint8_t> odd{1, 2, 3};
    numbers.reset();
    numbers.apply(odd.data(), odd.size());
    EXPECT_FALSE(numbers.numbers());
}

TEST(ClientChannelQueue, ARealTransferDecodesAnswerByAnswerAsTheClientCountedIt)
{
    // karvel's channel through a transfer of aMule 2.3.3: a full answer,
    // then answers of what changed, whose planes are XOR'ed with the last.
    const Connection transfer = recorded("transfer.ecrec").at(0);
    std::vector<ec::Packet> requests, answers_of;
    for (const Recorded &packet : transfer)
        (packet.from_client ? requests : answers_of).push_back(must_parse(packet.bytes));
    ASSERT_EQ(requests.size(), answers_of.size());
    ec::Queue queue;
    int answers = 0, downloading = 0, with_requests = 0;
    std::optional<ClientDownload> last;
    for (size_t i = 2; i < requests.size(); ++i) {
        const ec::Packet &request = requests[i];
        ASSERT_EQ(request.op, ec::op_get_dload_queue);
        const bool full = request.tag(ec::tag::detail_level) == nullptr;
        Result<bool> taken = queue.take(answers_of[i], full);
        ASSERT_TRUE(taken) << taken.reason();
        ++answers;
        const std::vector<ClientDownload> downloads = queue.downloads();
        if (downloads.empty())
            continue;
        ASSERT_EQ(downloads.size(), 1u);
        const ClientDownload &d = downloads[0];
        SCOPED_TRACE("answer " + std::to_string(answers));
        EXPECT_EQ(d.name, "karvel-amule-test.mkv");
        EXPECT_EQ(d.hash.size(), 32u);
        ASSERT_GT(d.size, 0u);
        // The gap list decoded through every XOR is the one the client
        // counts its bytes by: what is missing of it is what is not done.
        uint64_t missing = 0, at = 0;
        for (const Gap &gap : d.gaps) {
            EXPECT_GE(gap.start, at);
            EXPECT_LT(gap.start, gap.end);
            EXPECT_LE(gap.end, d.size);
            missing += gap.size();
            at = gap.end;
        }
        EXPECT_EQ(d.size - missing, d.done);
        // The blocks asked for: within the file, each still missing a byte
        // as the client counts them, at most three of 180 KiB each from its one source.
        uint64_t asked = 0;
        for (const Gap &block : d.requested) {
            EXPECT_LT(block.start, block.end);
            EXPECT_LE(block.end, d.size);
            asked += block.size();
            bool missing_here = false;
            for (const Gap &gap : d.gaps)
                missing_here = missing_here || (gap.start < block.end && block.start < gap.end);
            EXPECT_TRUE(missing_here) << block.start << "-" << block.end;
        }
        EXPECT_LE(asked, 3u * 184320u);
        with_requests += d.requested.empty() ? 0 : 1;
        downloading += d.status == "downloading" ? 1 : 0;
        if (d.status == "downloading") {
            EXPECT_EQ(d.transferring, 1u);
            // One source, which has every part.
            EXPECT_EQ(d.part_sources, std::vector<uint16_t>(2, 1));
        }
        last = d;
    }
    EXPECT_GE(answers, 80);
    EXPECT_GE(downloading, 60);
    EXPECT_GE(with_requests, 60);
    // Its last word: every byte there, nothing asked for.
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->gaps.empty());
    EXPECT_EQ(last->done, last->size);
    // A malformed answer is refused, and the queue is then asked in full.
    ec::Packet broken = answers_of.at(4);
    ASSERT_FALSE(broken.tags.empty());
    broken.tags[0].data.clear();
    EXPECT_FALSE(queue.take(broken, false));
    EXPECT_TRUE(queue.downloads().empty());
}

TEST(ClientChannelQueue, ADownloadKnownByItsIdOnlyAsksForTheFullQueue)
{
    // An answer at the update detail names a download added since by its
    // id alone: no hash to match it by until the full answer.
    ec::Packet update;
    update.op = ec::op_dload_queue;
    update.tags.push_back(ec::Tag::of_children(ec::tag::partfile, {ec::Tag::of_number(ec::tag::partfile_status, 0)}));
    update.tags[0].type = ec::type_u8;
    update.tags[0].data = {7};
    ec::Queue queue;
    Result<bool> taken = queue.take(update, false);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    EXPECT_TRUE(queue.downloads().empty());
    ec::Packet wrong = update;
    wrong.op = ec::op_failed;
    EXPECT_FALSE(queue.take(wrong, true));
}

TEST(ClientChannelWords, TheRowSaysWhatTheClientDoesAndWhereItFetches)
{
    ClientDownload d;
    d.client = "aMule";
    d.size = 1000;
    d.status = "downloading";
    d.transferring = 3;
    d.sources = 7;
    d.rate = 220 * 1024;
    d.requested = {{450, 480}, {480, 520}};
    EXPECT_EQ(client_words(d), "aMule: downloading from 3 sources at 220 kB/s; fetching 45\u201352%");
    d.transferring = 1;
    d.rate = 1536;
    d.requested = {{0, 5}, {990, 1000}};
    EXPECT_EQ(client_words(d), "aMule: downloading from 1 source at 1.5 kB/s; fetching 0\u20131%, 99\u2013100%");
    d.status = "waiting";
    d.requested.clear();
    EXPECT_EQ(client_words(d), "aMule: waiting, 7 sources known");
    d.sources = 0;
    EXPECT_EQ(client_words(d), "aMule: waiting for sources");
    d.status = "paused";
    d.requested = {{0, 5}};
    EXPECT_EQ(client_words(d), "aMule: paused");
    // Shares rounded outward, then joined where they meet; a few, then "…".
    EXPECT_EQ(share_words({{0, 1}, {100, 200}, {500, 600}, {900, 950}}, 1000),
              "0\u20131%, 10\u201320%, 50\u201360%, \u2026");
    EXPECT_EQ(share_words({{0, 1}, {10, 20}, {21, 30}}, 1000), "0\u20133%");
    EXPECT_EQ(share_words({}, 1000), "");
    EXPECT_EQ(ec::status_words(0, false, 2), "downloading");
    EXPECT_EQ(ec::status_words(0, true, 0), "stopped");
    EXPECT_EQ(ec::status_words(9, true, 0), "complete");
    EXPECT_EQ(ec::status_words(3, false, 0), "hashing");
    EXPECT_EQ(ec::priority_words(12), "auto (high)");
    EXPECT_EQ(ec::priority_words(3), "very high");
}

// Payload bytes with numbers as UTF-8 (flag 0x02), as a hostile peer
// writes them to make each empty tag three bytes.
void put_utf8(std::vector<uint8_t> &out, uint32_t value)
{
    if (value < 0x80) {
        out.push_back(static_cast<uint8_t>(value));
    } else if (value < 0x800) {
        out.insert(out.end(), {static_cast<uint8_t>(0xC0 | value >> 6), static_cast<uint8_t>(0x80 | (value & 0x3F))});
    } else if (value < 0x10000) {
        out.insert(out.end(), {static_cast<uint8_t>(0xE0 | value >> 12), static_cast<uint8_t>(0x80 | (value >> 6 & 0x3F)),
                               static_cast<uint8_t>(0x80 | (value & 0x3F))});
    } else {
        out.insert(out.end(), {static_cast<uint8_t>(0xF0 | value >> 18), static_cast<uint8_t>(0x80 | (value >> 12 & 0x3F)),
                               static_cast<uint8_t>(0x80 | (value >> 6 & 0x3F)), static_cast<uint8_t>(0x80 | (value & 0x3F))});
    }
}

// A download queue of `parents` tags, each with 65,535 empty children of
// three bytes: 196 KB a parent, a packet's worth of tags in each.
std::vector<uint8_t> tag_bomb(uint32_t parents)
{
    std::vector<uint8_t> out{ec::op_dload_queue};
    put_utf8(out, parents);
    for (uint32_t i = 0; i < parents; ++i) {
        put_utf8(out, ec::tag::partfile << 1 | 1);
        out.push_back(ec::type_custom);
        put_utf8(out, 65535 * 7); // each child as if its numbers were plain
        put_utf8(out, 65535);
        for (int j = 0; j < 65535; ++j)
            out.insert(out.end(), {0x02, 0x00, 0x00});
    }
    return out;
}

std::vector<uint8_t> deflated(const std::vector<uint8_t> &plain)
{
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// A plane of n zero bytes, run-length coded.
std::vector<uint8_t> zeros_coded(size_t n)
{
    std::vector<uint8_t> out;
    for (; n > 0; n -= std::min<size_t>(n, 255))
        out.insert(out.end(), {0, 0, static_cast<uint8_t>(std::min<size_t>(n, 255))});
    return out;
}

// One download of the queue at the full detail: its id, hash, size and planes.
ec::Tag download_tag(uint8_t id, uint64_t size, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &planes)
{
    std::array<uint8_t, 16> hash{};
    hash[0] = id;
    std::vector<ec::Tag> children{ec::Tag::of_hash(ec::tag::partfile_hash, hash),
                                  ec::Tag::of_text(ec::tag::partfile_name, "film.mkv"),
                                  ec::Tag::of_number(ec::tag::partfile_size_full, size)};
    for (const auto &[name, data] : planes) {
        ec::Tag plane;
        plane.name = name;
        plane.type = ec::type_custom;
        plane.data = data;
        children.push_back(std::move(plane));
    }
    ec::Tag tag = ec::Tag::of_children(ec::tag::partfile, std::move(children));
    tag.type = ec::type_u8;
    tag.data = {id};
    return tag;
}

// The gap list of a 700 MB download as 15 MiB of runs of 255 zeros: a
// plane of 1.3 GB, 15 KB once compressed.
std::vector<uint8_t> plane_bomb()
{
    std::vector<uint8_t> runs;
    runs.reserve(15u << 20);
    while (runs.size() < (15u << 20))
        runs.insert(runs.end(), {0, 0, 255});
    ec::Packet queue;
    queue.op = ec::op_dload_queue;
    queue.tags.push_back(download_tag(1, 700000000, {{ec::tag::partfile_gap_status, runs}}));
    return ec::encode(queue);
}

TEST(ClientChannelBounds, WhatAPacketMayCostIsBoundedAndABreachIsRefusedBeforeItsMemoryIsTaken)
{
    const uint32_t utf8 = ec::flags_base | ec::flag_utf8_numbers;
    // Tags: two parents of 65,535 are the bound to the tag; a third is past it.
    for (const uint32_t parents : {2u, 3u}) {
        const std::vector<uint8_t> bomb = tag_bomb(parents);
        Result<ec::Packet> packet = ec::decode({utf8, static_cast<uint32_t>(bomb.size())}, bomb.data(), bomb.size());
        EXPECT_EQ(static_cast<bool>(packet), parents == 2) << parents;
        if (parents == 3) {
            EXPECT_NE(packet.reason().find("more than 131072 tags in one packet"), std::string::npos) << packet.reason();
        }
    }
    // Inflated: no more than a plain packet may be.
    const std::vector<uint8_t> big = deflated(std::vector<uint8_t>(ec::max_inflated + 1, 0));
    Result<ec::Packet> inflated = ec::decode({ec::flags_base | ec::flag_zlib, static_cast<uint32_t>(big.size())},
                                             big.data(), big.size());
    EXPECT_FALSE(inflated);
    EXPECT_NE(inflated.reason().find("a compressed packet of more than 16777216 bytes"), std::string::npos)
        << inflated.reason();
    // A plane past its limit keeps what it had.
    ec::Plane plane;
    const std::vector<uint8_t> kept{1, 2}, run{0, 0, 255};
    ASSERT_TRUE(plane.apply(kept.data(), kept.size(), 2));
    EXPECT_FALSE(plane.apply(run.data(), run.size(), 254));
    EXPECT_EQ(plane.bytes(), kept);
    EXPECT_TRUE(plane.apply(run.data(), run.size(), 255));
    EXPECT_EQ(plane.bytes().size(), 255u);
    // A download's planes as its size allows: 16 bytes a byte of the file
    // for ranges, a byte a part and one more; all planes together 8 MiB.
    struct Case {
        const char *what;
        std::vector<ec::Tag> downloads;
        const char *reason; // null: taken
    };
    const Case cases[] = {
        {"gaps of 100 bytes at the most", {download_tag(1, 100, {{ec::tag::partfile_gap_status, zeros_coded(1600)}})}, nullptr},
        {"gaps past 100 bytes",
         {download_tag(1, 100, {{ec::tag::partfile_gap_status, zeros_coded(1616)}})},
         "a byte plane longer than a download of 100 bytes can have"},
        {"requested blocks past 100 bytes",
         {download_tag(1, 100, {{ec::tag::partfile_req_status, zeros_coded(1616)}})},
         "a byte plane longer than a download of 100 bytes can have"},
        {"two parts of one", {download_tag(1, 100, {{ec::tag::partfile_part_status, zeros_coded(2)}})},
         "a byte plane longer than a download of 100 bytes can have"},
        {"the planes' bound in all",
         {download_tag(1, 1u << 30, {{ec::tag::partfile_gap_status, zeros_coded(4u << 20)}}),
          download_tag(2, 1u << 30, {{ec::tag::partfile_gap_status, zeros_coded(4u << 20)}})},
         nullptr},
        {"past the planes' bound in all",
         {download_tag(1, 1u << 30, {{ec::tag::partfile_gap_status, zeros_coded(4u << 20)}}),
          download_tag(2, 1u << 30, {{ec::tag::partfile_gap_status, zeros_coded(4u << 20)}}),
          download_tag(3, 1u << 30, {{ec::tag::partfile_req_status, zeros_coded(16)}})},
         "byte planes of more than 8388608 bytes in all"},
    };
    for (const Case &one : cases) {
        ec::Packet answer;
        answer.op = ec::op_dload_queue;
        answer.tags = one.downloads;
        ec::Queue queue;
        Result<bool> taken = queue.take(answer, true);
        EXPECT_EQ(static_cast<bool>(taken), one.reason == nullptr) << one.what;
        if (one.reason != nullptr) {
            EXPECT_NE(taken.reason().find(one.reason), std::string::npos) << one.what << ": " << taken.reason();
        }
    }
    // The plane of 15 KB that decodes to 1.3 GB, refused at the bound.
    const std::vector<uint8_t> bomb = plane_bomb();
    ASSERT_LT(deflated(std::vector<uint8_t>(bomb.begin() + ec::header_size, bomb.end())).size(), 20000u);
    ec::Queue queue;
    Result<bool> taken = queue.take(must_parse(bomb), true);
    EXPECT_FALSE(taken);
    EXPECT_NE(taken.reason().find("byte planes of more than 8388608 bytes in all"), std::string::npos) << taken.reason();
}

} // namespace

namespace {

using dl::ClientPlace;

// amule.conf files as aMule writes them, and where karvel finds them.
class ClientPlaces : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *home = std::getenv("HOME");
        home_ = home != nullptr ? home : "";
        setenv("HOME", (root_ / "home").c_str(), 1);
        std::filesystem::create_directories(root_ / "home" / ".aMule");
    }
    void TearDown() override
    {
        setenv("HOME", home_.c_str(), 1);
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path conf(const std::filesystem::path &folder, const std::string &text)
    {
        std::filesystem::create_directories(folder / "Temp");
        std::ofstream(folder / "amule.conf") << text;
        return folder / "Temp";
    }

    std::filesystem::path root_ = std::filesystem::temp_directory_path() / ("karvel-places-" + std::to_string(getpid()));
    std::string home_;
};

TEST_F(ClientPlaces, TheTempFoldersAmuleConfSaysWhereItsChannelIsAndWithWhatPassword)
{
    const std::string on = "[eMule]\r\nNick=x\r\n[ExternalConnect]\r\nAcceptExternalConnections=1\r\nECAddress=\r\n"
                           "ECPort=4999\r\nECPassword=8DA843FF65205A61374B09B81ED0FA35\r\n";
    const std::filesystem::path temp = conf(root_ / "client", on);
    // The folder, a download in it, or one of several paths.
    for (const std::string &path : {temp.string(), (temp / "001.part.met").string()}) {
        const std::optional<ClientPlace> place = dl::client_of_paths({"/nowhere", path});
        ASSERT_TRUE(place) << path;
        EXPECT_EQ(place->address(), "127.0.0.1:4999");
        EXPECT_EQ(place->password_md5, "8da843ff65205a61374b09b81ed0fa35");
        EXPECT_EQ(place->config, (root_ / "client" / "amule.conf").string());
    }
    // Off, or in another section: none; the password is still there for --client.
    const std::filesystem::path off = conf(root_ / "off", "[ExternalConnect]\nAcceptExternalConnections=0\nECPassword=ab\n");
    EXPECT_FALSE(dl::client_of_paths({off.string()}));
    const std::filesystem::path elsewhere = conf(root_ / "elsewhere", "[Other]\nAcceptExternalConnections=1\n");
    EXPECT_FALSE(dl::client_of_paths({elsewhere.string()}));
    EXPECT_EQ(dl::password_for({off.string()}), "ab");
    // ~/.aMule/amule.conf, for the folder it names as its TempDir only.
    const std::filesystem::path named = root_ / "downloads" / "Temp";
    std::filesystem::create_directories(named);
    std::ofstream(root_ / "home" / ".aMule" / "amule.conf")
        << "[eMule]\nTempDir=" << named.string() << "/\n[ExternalConnect]\nAcceptExternalConnections=1\nECAddress=0.0.0.0\n";
    const std::optional<ClientPlace> standard = dl::client_of_paths({named.string()});
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->address(), "127.0.0.1:4712"); // aMule's default port; all addresses: this machine's
    std::filesystem::create_directories(root_ / "other" / "Temp");
    EXPECT_FALSE(dl::client_of_paths({(root_ / "other" / "Temp").string(), "-"}));
    // With no amule.conf of the paths', amulecmd's remote.conf has the password.
    std::filesystem::remove(root_ / "home" / ".aMule" / "amule.conf");
    std::ofstream(root_ / "home" / ".aMule" / "remote.conf") << "[EC]\nHost=localhost\nPassword=CD\n";
    EXPECT_EQ(dl::password_for({(root_ / "other" / "Temp").string()}), "cd");
}

TEST(ClientPlaceNamed, HostAndPortAsTheUserWritesThem)
{
    struct Case {
        const char *text;
        const char *address; // null: refused
    };
    const Case cases[] = {
        {"127.0.0.1:4712", "127.0.0.1:4712"}, {"localhost:1", "localhost:1"}, {"[::1]:4712", "[::1]:4712"},
        {"127.0.0.1", nullptr},               {":4712", nullptr},             {"host:0", nullptr},
        {"host:65536", nullptr},              {"host:47x", nullptr},          {"::1:4712", nullptr},
        {"[]:4712", nullptr},
    };
    for (const Case &one : cases) {
        const std::optional<ClientPlace> place = dl::place_named(one.text);
        EXPECT_EQ(place.has_value(), one.address != nullptr) << one.text;
        if (place && one.address) {
            EXPECT_EQ(place->address(), one.address);
        }
    }
}

} // namespace

namespace {

using namespace dl;
using namespace std::chrono_literals;
using karvel_test::read_text;
using karvel_test::wait_until;

// A peer on 127.0.0.1 that takes the channel's connections one at a time
// and does with each what the test says: a fake aMule, or what binds its
// port while it is down. It counts the connections and sees each one's end.
class FakeAmule {
  public:
    // Given the connection; returns when done with it, or when stopping() is true.
    using Conduct = std::function<void(FakeAmule &, int)>;

    explicit FakeAmule(Conduct conduct) : conduct_(std::move(conduct))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), size), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeAmule()
    {
        stopping_ = true;
        thread_.join();
        close(listener_);
    }

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    int ended() const { return ended_; } // connections the channel closed
    bool stopping() const { return stopping_; }

    // Whether the connection has bytes (or its end) within the time, or the fake stops.
    bool readable(int fd, std::chrono::milliseconds time = 50ms) const
    {
        pollfd one{fd, POLLIN, 0};
        return poll(&one, 1, static_cast<int>(time.count())) == 1;
    }
    // A packet of the channel's, whole; empty at the end of the connection.
    std::vector<uint8_t> receive(int fd)
    {
        std::vector<uint8_t> packet(ec::header_size);
        if (!read_all(fd, packet.data(), packet.size()))
            return {};
        const size_t length = static_cast<size_t>(packet[4]) << 24 | packet[5] << 16 | packet[6] << 8 | packet[7];
        packet.resize(ec::header_size + length);
        return read_all(fd, packet.data() + ec::header_size, length) ? packet : std::vector<uint8_t>{};
    }
    bool send_all(int fd, const std::vector<uint8_t> &bytes)
    {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads and drops what comes until the channel closes the connection.
    void until_closed(int fd)
    {
        char sink[4096];
        while (!stopping_) {
            if (readable(fd) && recv(fd, sink, sizeof sink, 0) <= 0) {
                ++ended_;
                return;
            }
        }
    }
    // The login as aMule answers it, whatever the password: a salt, then "auth ok".
    bool log_in(int fd)
    {
        ec::Packet salt;
        salt.op = ec::op_auth_salt;
        salt.tags.push_back(ec::Tag::of_number(ec::tag::passwd_salt, 0x1234));
        ec::Packet ok;
        ok.op = ec::op_auth_ok;
        ok.tags.push_back(ec::Tag::of_text(ec::tag::server_version, "2.3.3"));
        return !receive(fd).empty() && send_all(fd, ec::encode(salt)) && !receive(fd).empty() &&
               send_all(fd, ec::encode(ok));
    }

  private:
    bool read_all(int fd, uint8_t *to, size_t size)
    {
        while (size > 0 && !stopping_) {
            if (!readable(fd))
                continue;
            const ssize_t n = recv(fd, to, size, 0);
            if (n <= 0)
                return false;
            to += n;
            size -= static_cast<size_t>(n);
        }
        return size == 0;
    }

    void run()
    {
        while (!stopping_) {
            if (!readable(listener_))
                continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++connections_;
            conduct_(*this, fd);
            close(fd);
        }
    }

    Conduct conduct_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0}, ended_{0};
};

// The salt's packet as aMule sends it, for a peer to send in part.
std::vector<uint8_t> salt_packet()
{
    ec::Packet salt;
    salt.op = ec::op_auth_salt;
    salt.tags.push_back(ec::Tag::of_number(ec::tag::passwd_salt, 0x1234));
    return ec::encode(salt);
}

TEST(ClientChannelSilence, APeerThatNeverAnswersWholeIsSaidToBeSilentAndTriedAgain)
{
    struct Case {
        const char *what;
        FakeAmule::Conduct conduct;
    };
    const Case cases[] = {
        {"silent", [](FakeAmule &fake, int fd) { fake.until_closed(fd); }},
        {"a slow drip",
         [](FakeAmule &fake, int fd) {
             // A byte of the salt every 200 ms: never whole within the limit.
             fake.receive(fd);
             const std::vector<uint8_t> salt = salt_packet();
             for (size_t i = 0; i < salt.size() && !fake.stopping() && !fake.readable(fd, 200ms); ++i)
                 fake.send_all(fd, {salt[i]});
             fake.until_closed(fd);
         }},
        {"a packet cut short",
         [](FakeAmule &fake, int fd) {
             fake.receive(fd);
             const std::vector<uint8_t> salt = salt_packet();
             fake.send_all(fd, std::vector<uint8_t>(salt.begin(), salt.end() - 3));
             fake.until_closed(fd);
         }},
        {"silent after the password",
         [](FakeAmule &fake, int fd) {
             fake.receive(fd);
             fake.send_all(fd, salt_packet());
             fake.until_closed(fd);
         }},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        FakeAmule fake(one.conduct);
        ClientPlace place;
        place.port = fake.port();
        place.password_md5 = ec::md5_hex("probe");
        const std::string line = "client: aMule on " + fake.address() + " did not answer within 500 ms; going on without it";
        // A look, as info takes one.
        Result<ClientLook> look = look_at_client(place, "1.0", 500ms);
        ASSERT_FALSE(look);
        EXPECT_EQ(look.reason(), line);
        // The channel: one line, and tried again as one not reached.
        std::mutex mutex;
        std::vector<std::string> said;
        ChannelOptions options;
        options.place = place;
        options.program_version = "1.0";
        options.watchers = Watchers::make();
        options.say = [&](const std::string &text) {
            std::lock_guard lock(mutex);
            said.push_back(text);
        };
        options.timeout = 500ms;
        options.retry = 100ms;
        const int before = fake.connections();
        std::unique_ptr<ClientChannel> channel = ClientChannel::start(options);
        EXPECT_TRUE(wait_until([&] { return fake.connections() >= before + 2; }, 10s)) << fake.connections();
        channel->finish();
        std::lock_guard lock(mutex);
        EXPECT_EQ(said, std::vector<std::string>{line});
    }
}

// The peak of a process's resident memory, in bytes; 0 when not known.
uint64_t peak_memory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}


TEST(ClientChannelBombs, ServeDropsAPeerThatSendsAMemoryBombWithOneLineAndStaysSmall)
{
    struct Case {
        const char *what;
        uint32_t flags;
        std::vector<uint8_t> payload;
        std::string says; // what the line says after "dropped the connection to aMule on ADDRESS: "
    };
    const std::vector<uint8_t> plane = plane_bomb();
    const Case cases[] = {
        {"80 tags of 65,535 empty tags each: 15 MB of tags, 5 million of them", ec::flags_base | ec::flag_zlib | ec::flag_utf8_numbers,
         deflated(tag_bomb(80)), "a malformed EC packet: more than 131072 tags in one packet"},
        {"a gap list of 15 KB compressed that decodes to 1.3 GB", ec::flags_base | ec::flag_zlib,
         deflated(std::vector<uint8_t>(plane.begin() + ec::header_size, plane.end())),
         "an answer of the download queue that karvel cannot read: byte planes of more than 8388608 bytes in all"},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        // Any local user's program on the port while aMule is down: "auth ok" to any password, then the bomb.
        FakeAmule fake([&one](FakeAmule &fake, int fd) {
            if (!fake.log_in(fd) || fake.receive(fd).empty())
                return;
            std::vector<uint8_t> packet;
            for (const uint32_t word : {one.flags, static_cast<uint32_t>(one.payload.size())})
                for (int shift = 24; shift >= 0; shift -= 8)
                    packet.push_back(static_cast<uint8_t>(word >> shift));
            packet.insert(packet.end(), one.payload.begin(), one.payload.end());
            fake.send_all(fd, packet);
            fake.until_closed(fd);
        });
        karvel_test::TempDir dir;
        std::filesystem::create_directories(dir.path() + "/aMule/Temp");
        std::ofstream(dir.path() + "/aMule/amule.conf")
            << "[ExternalConnect]\nAcceptExternalConnections=1\nECPort=" << fake.port()
            << "\nECPassword=" << ec::md5_hex("other") << "\n";
        // Under an address-space limit, as a small machine has, so that a bomb that is not refused ends serve;
        // not under a sanitizer, whose shadow memory takes terabytes of it, and whose memory is its own.
        const bool sanitized = std::getenv("ASAN_OPTIONS") != nullptr || std::getenv("TSAN_OPTIONS") != nullptr;
        const std::string limit = sanitized ? "" : "ulimit -v 1048576 && ";
        const std::string err = dir.path() + "/serve.err";
        karvel_test::ChildProcess serve(
            "/bin/sh",
            {"-c", limit + "exec \"$0\" \"$@\" 2>\"$KARVEL_TEST_ERR\"", KARVEL_PROGRAM, "serve",
             dir.path() + "/aMule/Temp", "--port", "0"},
            {{"KARVEL_TEST_ERR", err}});
        const std::string dropped = "karvel: client: dropped the connection to aMule on " + fake.address() + ": " + one.says;
        EXPECT_TRUE(wait_until([&] { return fake.ended() == 1 && read_text(err).find(dropped) != std::string::npos; }, 20s))
            << read_text(err);
        EXPECT_TRUE(serve.running()) << read_text(err);
        if (!sanitized) {
            const uint64_t peak = peak_memory(serve.pid());
            EXPECT_GT(peak, 0u);
            EXPECT_LT(peak, 100u << 20) << peak;
        }
        serve.signal(SIGTERM);
        serve.finish();
        std::vector<std::string> said;
        std::istringstream text(read_text(err));
        for (std::string line; std::getline(text, line);)
            said.push_back(line);
        EXPECT_EQ(said.size(), 2u) << read_text(err);
        if (said.size() == 2) {
            EXPECT_EQ(said[0], "karvel: client: aMule 2.3.3 reached on " + fake.address());
            EXPECT_EQ(said[1].rfind(dropped, 0), 0u) << said[1];
            EXPECT_EQ(said[1].substr(said[1].size() - 21), "; going on without it") << said[1];
        }
    }
}

} // namespace

namespace {

using namespace std::chrono_literals;

// aMule's External Connections on 127.0.0.1 as far as the preview setting
// goes: any password taken, an empty download queue, the setting kept
// across connections. A set is taken at once, as aMule takes it, and
// answered only while sets are answered.
class MadeUpAmule {
  public:
    MadeUpAmule()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            ADD_FAILURE() << "no listener on 127.0.0.1";
        port_ = ntohs(address.sin_port);
        accepter_ = std::thread([this] { accept_all(); });
    }
    ~MadeUpAmule()
    {
        shutdown(listener_, SHUT_RDWR);
        accepter_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            for (const int fd : connections_)
                shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (std::thread &thread : threads)
            thread.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

    std::atomic<bool> preview{false};
    std::atomic<bool> answer_sets{true};
    std::atomic<int> sets_off{0}; // sets to off taken

  private:
    void accept_all()
    {
        for (;;) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            threads_.emplace_back([this, fd] { converse(fd); });
        }
    }

    static bool read_all(int fd, uint8_t *into, size_t count)
    {
        for (size_t got = 0; got < count;) {
            const ssize_t n = recv(fd, into + got, count - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    void converse(int fd)
    {
        for (;;) {
            uint8_t head[ec::header_size];
            if (!read_all(fd, head, sizeof head))
                break;
            Result<ec::Header> header = ec::read_header(head);
            std::vector<uint8_t> payload(header ? header->length : 0);
            if (!header || !read_all(fd, payload.data(), payload.size()))
                break;
            Result<ec::Packet> request = ec::decode(*header, payload.data(), payload.size());
            if (!request)
                break;
            ec::Packet answer;
            switch (request->op) {
            case ec::op_auth_req:
                answer.op = ec::op_auth_salt;
                answer.tags.push_back(ec::Tag::of_number(ec::tag::passwd_salt, 0x1234));
                break;
            case ec::op_auth_passwd:
                answer.op = ec::op_auth_ok;
                answer.tags.push_back(ec::Tag::of_text(ec::tag::server_version, "2.3.3"));
                break;
            case ec::op_get_dload_queue:
                answer.op = ec::op_dload_queue;
                break;
            case ec::op_get_preferences: {
                std::vector<ec::Tag> files;
                if (preview)
                    files.push_back(ec::Tag::of_number(ec::tag::files_preview_prio, 1));
                answer.op = ec::op_set_preferences;
                answer.tags.push_back(ec::Tag::of_children(ec::tag::prefs_files, std::move(files)));
                break;
            }
            case ec::op_set_preferences: {
                const ec::Tag *files = request->tag(ec::tag::prefs_files);
                const ec::Tag *on = files != nullptr ? files->child(ec::tag::files_preview_prio) : nullptr;
                if (on != nullptr && on->number()) {
                    preview = *on->number() != 0;
                    sets_off += preview ? 0 : 1;
                }
                if (!answer_sets)
                    continue;
                answer.op = ec::op_noop;
                break;
            }
            default:
                answer.op = ec::op_failed;
            }
            const std::vector<uint8_t> bytes = ec::encode(answer);
            if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                break;
        }
        std::lock_guard lock(mutex_);
        std::erase(connections_, fd);
        close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread accepter_;
    std::mutex mutex_; // what follows
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
};

// The lines a channel says, waited for.
class Said {
  public:
    std::function<void(const std::string &)> sink()
    {
        return [this](const std::string &line) {
            std::lock_guard lock(mutex_);
            lines_ += line + "\n";
            came_.notify_all();
        };
    }
    bool says(const std::string &what, std::chrono::milliseconds within = 10s)
    {
        std::unique_lock lock(mutex_);
        return came_.wait_for(lock, within, [&] { return lines_.find(what) != std::string::npos; });
    }
    std::string all()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable came_;
    std::string lines_;
};

class ClientPreview : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove_all(records_); }

    std::unique_ptr<ClientChannel> session(Said &said)
    {
        ChannelOptions options;
        options.place.port = amule_.port();
        options.place.password_md5 = "8da843ff65205a61374b09b81ed0fa35";
        options.program_version = "test";
        options.preview_first = true;
        options.records = records_.string();
        options.say = said.sink();
        options.timeout = 500ms;
        options.every = 50ms;
        options.retry = 60s; // a connection given up is not tried again meanwhile
        return ClientChannel::start(std::move(options));
    }
    std::filesystem::path record() const
    {
        return records_ / ("preview-127.0.0.1-" + std::to_string(amule_.port())) / "record";
    }

    MadeUpAmule amule_;
    std::filesystem::path records_ =
        std::filesystem::temp_directory_path() / ("karvel-preview-records-" + std::to_string(getpid()));
};

TEST_F(ClientPreview, ASetThatAmuleTookAndNeverAnsweredCountsAsOnAndIsTurnedOffAtTheEnd)
{
    amule_.answer_sets = false;
    Said said;
    std::unique_ptr<ClientChannel> channel = session(said);
    ASSERT_TRUE(said.says("may have been turned on: aMule did not answer")) << said.all();
    EXPECT_TRUE(amule_.preview);
    EXPECT_TRUE(std::filesystem::exists(record()));
    amule_.answer_sets = true;
    channel->finish();
    EXPECT_FALSE(amule_.preview) << said.all();
    EXPECT_EQ(amule_.sets_off, 1);
    EXPECT_TRUE(said.says("preview setting turned off again, as it was", 0ms)) << said.all();
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(ClientPreview, OfTwoSessionsThatOverlapTheLastToEndTurnsItOff)
{
    Said first_said, second_said;
    std::unique_ptr<ClientChannel> first = session(first_said);
    ASSERT_TRUE(first_said.says("turned on for this session")) << first_said.all();
    std::unique_ptr<ClientChannel> second = session(second_said);
    ASSERT_TRUE(second_said.says("preview setting")) << second_said.all();
    EXPECT_TRUE(second_said.says("is on for another karvel session already", 0ms)) << second_said.all();
    first->finish();
    EXPECT_TRUE(first_said.says("stays on for another karvel session", 0ms)) << first_said.all();
    EXPECT_TRUE(amule_.preview);
    EXPECT_EQ(amule_.sets_off, 0);
    second->finish();
    EXPECT_FALSE(amule_.preview) << second_said.all();
    EXPECT_EQ(amule_.sets_off, 1);
    EXPECT_FALSE(std::filesystem::exists(record()));
}

} // namespace
