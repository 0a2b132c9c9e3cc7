// Arbitrary bytes as a part.met file for the host's reader of today's
// clients' part.met files. It must read or refuse with a reason, never read
// out of bounds, and what it reads must hold together: gaps in order, apart
// and not empty, a part file named.
#include "reader.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so that a read one past the end is one past the allocation.
    const std::vector<uint8_t> bytes(data, data + size);
    const partmet::ReadResult result = partmet::read_part_met(bytes.data(), bytes.size(), "/d/001.part.met");
    auto fail = [](const char *what) {
        std::fprintf(stderr, "karvel fuzz: %s\n", what);
        std::abort();
    };
    if (result.ok == !result.reason.empty())
        fail("a result with a reason, or a refusal without one");
    if (!result.ok)
        return 0;
    const partmet::Download &d = result.download;
    if (d.part_path.empty())
        fail("no part file");
    for (size_t i = 0; i < d.gaps.size(); ++i) {
        if (!(d.gaps[i].first < d.gaps[i].second))
            fail("an empty gap");
        if (i > 0 && !(d.gaps[i - 1].second < d.gaps[i].first))
            fail("gaps out of order or touching");
    }
    return 0;
}
