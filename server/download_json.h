// A listed download as the JSON of the server's list (/api/downloads) and
// of `karvel info --json` tells it: one object of the same fields for both,
// made here alone. It opens no stream itself: the size of the download's
// stream comes from the caller, which keeps or opens one as it serves.
#pragma once

#include "catalog.h"
#include "gap_mode.h"
#include "watch.h"

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace karvel_server {

struct DownloadJsonInput {
    const dl::CatalogEntry &listed;
    const dl::EntryState &state;
    // The watchers whose watcher of it tells its rate and the ranges coming;
    // the open streams of every download, for its playheads.
    const dl::Watchers &watchers;
    const std::vector<dl::Playhead> &heads;
    // Whether a stream of one with nothing received yet waits for its first
    // bytes (a live server), so that it is played, not refused.
    bool waits_for_first_bytes = false;
    // The size of its stream in bytes, or -1 with *reason when it cannot be
    // opened; asked only of a download that may be played.
    std::function<int64_t(std::string *reason)> stream_size;
    // Where its stream is ("/TOKEN" or ""), when it is served; nothing: no "url".
    std::optional<std::string> url_prefix;
    // The gap mode of that stream, when it is served.
    dl::GapMode mode = dl::GapMode::auto_fill;
    // Whether "path" and "part_met" are the paths on this machine; else
    // (for a client on another machine) the files' names alone.
    bool local_paths = true;
};

boost::json::object download_json(const DownloadJsonInput &input);

} // namespace karvel_server
