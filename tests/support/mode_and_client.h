// The table of the tests of downloads in progress: each gap mode (of the
// download library's table) with each client's layout, and the names
// GoogleTest gives its cases.
#pragma once

#include "client_simulation.h"
#include "gap_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace karvel_test {

struct ModeAndClient {
    dl::GapMode mode;
    ClientSimulation::Layout layout;
};

inline std::string mode_and_client_name(const ::testing::TestParamInfo<ModeAndClient> &info)
{
    return std::string(dl::name_of(info.param.mode)) +
           (info.param.layout == ClientSimulation::Layout::amule ? "_aMule" : "_eMule");
}

// Every mode, or those that keep offsets, with both clients.
inline std::vector<ModeAndClient> modes_and_clients(bool keeping_offsets_only = false)
{
    std::vector<ModeAndClient> all;
    for (const dl::GapModeRow &row : dl::gap_modes) {
        if (keeping_offsets_only && !row.keeps_offsets)
            continue;
        for (const auto layout : {ClientSimulation::Layout::amule, ClientSimulation::Layout::emule})
            all.push_back({row.mode, layout});
    }
    return all;
}

// The offsets of the chunks of a download of count chunks, all but the lost
// ones: what a client has received when it starts.
inline std::vector<uint64_t> all_chunks_but(size_t chunk, size_t count, std::initializer_list<size_t> lost)
{
    std::vector<uint64_t> received;
    for (size_t c = 0; c < count; ++c) {
        if (std::find(lost.begin(), lost.end(), c) == lost.end())
            received.push_back(c * chunk);
    }
    return received;
}

} // namespace karvel_test
