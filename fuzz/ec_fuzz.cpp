// Arbitrary bytes as EC packets of aMule's channel: the first four bytes
// the flags (kept to those of the protocol: zlib, UTF-8 numbers), the rest
// a payload; a payload that parses as a download queue is taken by a queue
// in full, then again as an update over what it kept, and every byte plane
// is decoded over the last. Each must read or refuse with a reason, never
// read out of bounds, and what it reads must hold together: ranges that
// run forward, a plane whose numbers are its bytes' eighth, a plane no
// longer than its limit. It runs under a memory limit (scripts/fuzz): a
// packet of a megabyte must cost no more than the bounds of amule_ec.h.
#include "amule_ec.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void fail(const char *what)
{
    std::fprintf(stderr, "karvel fuzz: %s\n", what);
    std::abort();
}

void check(const std::vector<dl::ClientDownload> &downloads)
{
    for (const dl::ClientDownload &d : downloads) {
        for (const std::vector<dl::Gap> *ranges : {&d.gaps, &d.requested}) {
            for (size_t i = 0; i < ranges->size(); ++i) {
                if (!((*ranges)[i].start < (*ranges)[i].end))
                    fail("an empty or backward range");
                if (i > 0 && !((*ranges)[i - 1].end < (*ranges)[i].start))
                    fail("ranges not joined, or out of order");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t flags = dl::ec::flags_base | (data[3] & (dl::ec::flag_zlib | dl::ec::flag_utf8_numbers));
    // An exact copy, so that a read one past the end is one past the allocation.
    const std::vector<uint8_t> payload(data + 4, data + size);
    const dl::Result<dl::ec::Packet> packet =
        dl::ec::decode({flags, static_cast<uint32_t>(payload.size())}, payload.data(), payload.size());
    if (!packet) {
        if (packet.reason().empty())
            fail("a refusal without a reason");
    } else {
        // What it reads, written again, reads the same.
        const std::vector<uint8_t> again = dl::ec::encode(*packet);
        const dl::Result<dl::ec::Header> header = dl::ec::read_header(again.data());
        if (!header)
            fail("our own packet's header refused");
        const dl::Result<dl::ec::Packet> back =
            dl::ec::decode(*header, again.data() + dl::ec::header_size, again.size() - dl::ec::header_size);
        if (!back || dl::ec::encode(*back) != again)
            fail("a packet written again reads otherwise");
        dl::ec::Packet queue = *packet;
        queue.op = dl::ec::op_dload_queue;
        dl::ec::Queue kept;
        for (const bool full : {true, false}) {
            const dl::Result<bool> taken = kept.take(queue, full);
            if (!taken && taken.reason().empty())
                fail("a queue refused without a reason");
            check(kept.downloads());
        }
    }
    dl::ec::Plane plane;
    plane.apply(payload.data(), payload.size());
    // Past its limit, a plane keeps what it had; within it, it is no longer than the limit.
    const std::vector<uint8_t> before = plane.bytes();
    const size_t limit = size * 2;
    if (plane.apply(payload.data(), payload.size() / 2, limit) ? plane.bytes().size() > limit : plane.bytes() != before)
        fail("a plane past its limit");
    if (const std::optional<std::vector<uint64_t>> numbers = plane.numbers(); numbers && numbers->size() * 8 != plane.bytes().size())
        fail("numbers that are not the plane's eighth");
    return 0;
}
