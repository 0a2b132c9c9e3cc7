#include "download_json.h"

#include "client_view.h"
#include "file_types.h"
#include "outlook.h"
#include "ranges.h"
#include "text.h"

#include <filesystem>

namespace karvel_server {

namespace fs = std::filesystem;
using namespace dl;

boost::json::object download_json(const DownloadJsonInput &input)
{
    const CatalogEntry &listed = input.listed;
    const EntryState &state = input.state;
    boost::json::object item;
    item["id"] = listed.id;
    item["name"] = valid_utf8(listed.name);
    if (input.local_paths) {
        item["part_met"] = valid_utf8(listed.part_met);
        // What `karvel play` takes, from wherever it is run.
        std::error_code ignored;
        item["path"] = valid_utf8(fs::absolute(listed.path, ignored).string());
    } else {
        item["part_met"] = valid_utf8(fs::path(listed.part_met).filename().string());
        item["path"] = valid_utf8(fs::path(listed.path).filename().string());
    }
    item["type"] = media_type(listed.name);
    item["state"] = kind_name(state.kind);
    // The texts a person reads on the page: no format character of a
    // name turns them around; the name itself is as the client has it.
    item["label"] = visible_format_characters(valid_utf8(state.label));
    if (listed.read) {
        item["size"] = state.map.total;
        item["physical"] = state.map.physical; // past it nothing has come
        item["present"] = state.map.share();
        boost::json::array gaps;
        for (const auto &[start, end] : listed.read->download.gaps)
            gaps.push_back(boost::json::array{start, end});
        item["gaps"] = std::move(gaps);
        // What its watcher saw arrive: bytes a second over the last
        // minute, and the missing ranges of the parts receiving now.
        if (const std::shared_ptr<Watcher> watcher = input.watchers.existing(listed.read->met_path)) {
            const std::shared_ptr<const Snapshot> seen = watcher->current(Clock::duration::max());
            const Clock::time_point now = watcher->clock().now();
            item["rate"] = rate_of(*seen, now);
            boost::json::array coming;
            for (const Gap &range : receiving(*seen, now))
                coming.push_back(boost::json::array{range.start, range.end});
            item["receiving"] = std::move(coming);
            // What its own client says it does with it, where one is reached.
            if (const ClientDownload *client = seen->client.get()) {
                boost::json::array requested;
                for (const Gap &range : client->requested)
                    requested.push_back(boost::json::array{range.start, range.end});
                item["client"] = boost::json::object{
                    {"name", valid_utf8(client->client)},
                    {"version", valid_utf8(client->version)},
                    {"status", client->status},
                    {"priority", client->priority},
                    {"sources", client->sources},
                    {"transferring", client->transferring},
                    {"rate", client->rate},
                    {"done", client->done},
                    {"requested", std::move(requested)},
                    {"part_sources", boost::json::array(client->part_sources.begin(), client->part_sources.end())},
                    {"words", visible_format_characters(valid_utf8(client_words(*client)))},
                };
            }
        }
    }
    if (!state.warning.empty()) {
        item["warning"] = visible_format_characters(valid_utf8(state.warning));
        item["warning_detail"] = visible_format_characters(valid_utf8(state.warning_detail));
    }
    std::string error = state.words, detail = state.detail;
    if (listed.error.empty() || (listed.nothing_yet && input.waits_for_first_bytes)) {
        std::string reason;
        const int64_t size = input.stream_size ? input.stream_size(&reason) : -1;
        if (size >= 0) {
            item["stream_size"] = size;
            if (input.url_prefix) {
                item["url"] = *input.url_prefix + "/stream/" + listed.id;
                // Whether a byte of the map is the same byte of the stream,
                // so that a place on the map is one to seek to.
                item["mode"] = name_of(input.mode);
                item["ranges"] = row_of(input.mode).keeps_offsets;
            }
            error.clear(); // nothing yet, but its stream waits for the first bytes
        } else if (!listed.nothing_yet) {
            error = "karvel cannot stream " + listed.name + ".";
            detail = reason.empty() ? "the module cannot stream it" : reason;
        }
    }
    if (!error.empty()) {
        item["error"] = visible_format_characters(valid_utf8(error));
        item["error_detail"] = visible_format_characters(valid_utf8(detail));
    }
    // One for each open stream of it: where it is serving, and whether
    // it waits for missing data or plays through a filled gap.
    boost::json::array playing;
    for (const Playhead &head : input.heads) {
        if (head.path != listed.path && head.met_path != listed.part_met)
            continue;
        boost::json::object one;
        one["position"] = head.position;
        one["waiting"] = head.waiting;
        one["waited"] = head.waited;
        one["filled"] = head.filled;
        if (head.waiting)
            one["outlook"] = head.outlook;
        playing.push_back(std::move(one));
    }
    item["playheads"] = std::move(playing);
    return item;
}

} // namespace karvel_server
