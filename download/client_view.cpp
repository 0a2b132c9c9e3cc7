// The words of a client's view of a download.
#include "client_view.h"

#include <cstdio>

namespace dl {

namespace {

// Counted after ranges are joined, so it limits the shares printed, not the ranges given.
constexpr size_t shares_shown = 3;

std::string rate_words(double bytes_per_second)
{
    // aMule's own unit: kB/s of 1,024 bytes.
    const double kb = bytes_per_second / 1024;
    char text[32];
    // One decimal below 10 and none from there on: 2,048 bytes a second gives "2.0 kB/s", 225,280
    // gives "220 kB/s".
    std::snprintf(text, sizeof text, kb < 10 ? "%.1f kB/s" : "%.0f kB/s", kb);
    return text;
}

std::string sources_words(uint32_t count)
{
    return std::to_string(count) + (count == 1 ? " source" : " sources");
}

} // namespace

std::string share_words(const std::vector<Gap> &ranges, uint64_t size)
{
    // Without a size there is nothing to divide by; client_words then leaves the fetching part
    // out.
    if (size == 0)
        return {};
    struct Share {
        uint64_t from, to; // percent
    };
    std::vector<Share> shares;
    for (const Gap &range : ranges) {
        if (range.end <= range.start)
            continue;
        // Rounds down for a start and up for an end, so a small range never shows as nothing: of
        // 1,000 bytes, [455, 458) becomes 45 to 46. The cap holds a range that runs past the size
        // at 100.
        const auto percent = [size](uint64_t offset, bool up) {
            const long double exact = static_cast<long double>(offset) * 100 / static_cast<long double>(size);
            auto whole = static_cast<uint64_t>(exact);
            if (up && static_cast<long double>(whole) < exact)
                ++whole;
            return std::min<uint64_t>(whole, 100);
        };
        Share share{percent(range.start, false), percent(range.end, true)};
        // Compares rounded percents with the last share only, so the ranges must ascend. Of 1,000
        // bytes, [100, 105) gives 10–11 and [108, 120) gives 10–12; they join as 10–12 although
        // the bytes between are not requested.
        if (!shares.empty() && share.from <= shares.back().to)
            shares.back().to = std::max(shares.back().to, share.to);
        else
            shares.push_back(share);
    }
    std::string words;
    for (size_t i = 0; i < shares.size() && i < shares_shown; ++i)
        words += (i > 0 ? ", " : "") + std::to_string(shares[i].from) + "\u2013" + std::to_string(shares[i].to) + "%";
    if (shares.size() > shares_shown)
        words += ", \u2026";
    return words;
}

std::string client_words(const ClientDownload &download)
{
    std::string words = download.client + ": ";
    // Set only for the two states in which sources are being asked; a paused download, say, shows
    // no shares even when requested still holds ranges.
    bool fetching = false;
    if (download.status == "downloading") {
        words += "downloading from " + sources_words(download.transferring) + " at " + rate_words(download.rate);
        fetching = true;
    } else if (download.status == "waiting") {
        // Here the count is of sources known, while the downloading branch counts those sending
        // now.
        words += download.sources == 0 ? "waiting for sources" : "waiting, " + sources_words(download.sources) + " known";
        fetching = true;
    } else {
        words += download.status;
    }
    const std::string shares = share_words(download.requested, download.size);
    if (fetching && !shares.empty())
        words += "; fetching " + shares;
    return words;
}

} // namespace dl
