// What a watcher's history of arrivals says is coming: how fast the
// download goes, which of its missing ranges the client receives now, and,
// for a place a reader wants, whether its bytes are on their way. A client
// works on a download part by part (ED2K's parts of 9,728,000 bytes: each
// is hashed whole), a few blocks of a part at a time from its sources, so
// bytes that arrived lately in a place's part, or at the edge of the missing
// range it lies in, say that the range is being fetched. What it does not
// do: decide how long a reader waits (live.cpp does), or know any client's
// files. Where the download's own client says which blocks it asks its
// sources for now (client_channel.h), a range of a part it asks for is
// coming as well, for as long as it says so.
#pragma once

#include "watch.h"

#include <optional>
#include <vector>

namespace dl {

constexpr uint64_t ed2k_part_bytes = 9728000;
// Bytes a client receives reach its part file, and so its part.met, within
// this (aMule's write buffer is written out at 240,000 bytes or after 60 s):
// what arrived within it is what the client fetches now.
constexpr Clock::duration lately = std::chrono::seconds(60);

// The download's rate: bytes that arrived within the last minute, per
// second of it that the watcher saw (0 when it saw none).
double rate_of(const Snapshot &snapshot, Clock::time_point now);

// The parts of the download that received bytes lately, as the ranges of
// them still missing (physical, ascending).
std::vector<Gap> receiving(const Snapshot &snapshot, Clock::time_point now);

// What is coming to a place that is missing.
struct Outlook {
    bool coming = false;     // bytes arrived lately in its part, or at the edge of its missing range,
                             // or the client asks its sources for bytes there now
    bool requested = false;  // the client asks for bytes of its part now, as it said last
    uint64_t part = 0;       // the ED2K part it lies in, from 0
    Clock::time_point last;  // when bytes last arrived there (when coming)
    std::optional<double> seconds; // until its missing range has come, at the rate its part receives
    // The whole download comes within this many seconds at its rate now.
    std::optional<double> download_seconds;
};
// For the missing range [from, to) (physical), as the snapshot's history tells.
Outlook outlook(const Snapshot &snapshot, uint64_t from, uint64_t to, Clock::time_point now);

// In words, for those who show it: "coming (part 3, ~12 s)", "coming (part
// 3, requested now)", "not being fetched".
std::string outlook_words(const Outlook &outlook);

} // namespace dl
