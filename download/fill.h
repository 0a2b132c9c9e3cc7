// The fill of --gap-mode auto: the stream is opened in zero-fill mode, so
// that every received byte keeps its offset, and the host writes into the
// bytes of each gap what the container survives best: MPEG-TS and M2TS null
// packets on the stream's packet grid (the partial packets at a gap's edges
// padded with 0xFF), so that a demuxer keeps its sync where a run of zeros
// loses it; in FLV, tags that the demuxer skips, which carry its chain of
// tags across the gap to the first whole tag after it (a run of zeros reads
// as empty tags that lead it astray); zeros for the others. The container is
// told by the download's first received bytes, else by its name. A byte's
// fill depends only on its offset, the gap table the module opened with and
// the received bytes around its gap, never on how it is read.
#pragma once

#include "file_types.h"
#include "gap_table.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dl {

struct Fill {
    Container container = Container::unknown;
    int packet = 0;    // bytes of a packet of the grid; 0: no grid, zeros
    int64_t phase = 0; // offset of the grid's first packet (below one packet)
    bool by_name = false;

    // "MPEG-TS (found in its first bytes), gaps filled with null packets".
    std::string describe() const;
};

const char *container_name(Container container);

// The container of a stream whose received bytes first_bytes begin at
// offset at (the first byte the download holds), else by the name.
Fill choose_fill(const std::vector<uint8_t> &first_bytes, int64_t at, const std::string &name);

// Writes the fill of every gap byte in the count bytes that begin at the
// stream offset position (the zero-fill stream's offsets are physical); for
// the fills of a packet grid, which need nothing else.
void apply_fill(const Fill &fill, const GapTable &gaps, int64_t position, uint8_t *bytes, size_t count);

// Reads count bytes of the zero-fill stream at an offset; the bytes read.
using StreamReader = std::function<size_t(int64_t offset, uint8_t *bytes, size_t count)>;

// The fill of one stream: a grid's, or the FLV tags of each gap, found from
// the received bytes around the gap (read through reader) the first time a
// read meets it, and kept.
class GapFiller {
  public:
    GapFiller(Fill fill, GapTable gaps, int64_t size, StreamReader reader);
    void apply(int64_t position, uint8_t *bytes, size_t count);
    const Fill &fill() const { return fill_; }

  private:
    struct Patch {
        int64_t at;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Patch> &patches_of(size_t gap);
    std::vector<Patch> flv_patches(size_t gap);

    Fill fill_;
    GapTable gaps_;
    int64_t size_;
    StreamReader reader_;
    std::map<size_t, std::vector<Patch>> patches_; // by gap
};

} // namespace dl
