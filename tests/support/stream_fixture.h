// A part download opened through the module's open callback, with the
// gap-access state at hand, in any gap mode and as one part file or as the
// same bytes split over a "file-cat" list.
#pragma once

#include "access.h"
#include "fixture.h"
#include "os_guard.h"

#include <memory>

namespace karvel_test {

enum class Layout { single, split };

const char *mode_name(int32_t mode);

// A gap mode and a layout: what the table-driven tests run over.
struct ModeLayout {
    int32_t mode;
    Layout layout;
};
// Every mode, as one file and split.
::testing::internal::ParamGenerator<ModeLayout> every_mode_and_layout();
std::string mode_layout_name(const ::testing::TestParamInfo<ModeLayout> &info);

class StreamFixture : public HostFixture {
  protected:
    // Writes a download of size bytes with the gaps and opens it.
    void open_download(int64_t size, const std::vector<Gap> &gaps, int32_t mode, Layout layout = Layout::single,
                       const std::string &access_name = "file");

    karvel::gap_state *gap_state() const { return static_cast<karvel::gap_state *>(access()->private_state); }
    zeb_access_t *access() const { return stream->access(); }

    // Places the stream at a physical offset, the position field at the
    // offset's logical view.
    void place(int64_t physical);

    // One Read; the bytes delivered.
    Bytes read(int32_t length);
    // Reads of at most piece bytes until n bytes came or twelve reads in a
    // row gave none (a split stream may end a read where its pieces meet).
    Bytes read_up_to(size_t n, int32_t piece);

    // The lower-layer calls seen by the platform since the last call.
    std::vector<std::string> take_calls();

    void TearDown() override;

    OsGuard os;
    Download download;
    std::unique_ptr<zeb::Stream> stream;
    int32_t last = 0;
};

// Bytes a-b of the part file, both included; n zero bytes.
Bytes data(int64_t first, int64_t last);
Bytes zeros(int64_t count);
Bytes join(std::initializer_list<Bytes> parts);

} // namespace karvel_test
