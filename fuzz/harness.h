// What both fuzz targets share: a quiet host with the module registered,
// file calls confined to the target's own directory, an allocation limit
// like the 32-bit host's address space, and a reader of the fuzz input that
// gives zeros once the input runs out.
#pragma once

#include "host.h"
#include "stream.h"
#include "testkit.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace karvel_fuzz {

using karvel_test::Bytes;

// The directory the target's files live in, made once per process. The
// module may open only paths inside it: a fuzzed part file name must not
// reach a terminal or a FIFO elsewhere, where a read would block.
const karvel_test::TempDir &work_dir();

// Points the module's file and heap slots at the confined forms, before the
// first input. Allocations above the limit fail, as they would in the
// plugin's 32-bit address space.
void confine_module();
constexpr size_t allocation_limit = 16u << 20;
// The largest block the module asked for since the last reset.
size_t largest_allocation();
void reset_largest_allocation();

// A host as the real one serves the module: logs and sleeps go nowhere.
class QuietHost {
  public:
    QuietHost();
    zeb::Host host;
};

// Prints what went wrong and aborts, so that the fuzzer keeps the input.
[[noreturn]] void mismatch(const std::string &what);

class InputReader {
  public:
    InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t u16()
    {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    // What is left, as it stands.
    Bytes rest()
    {
        Bytes left(data_ + (offset_ < size_ ? offset_ : size_), data_ + size_);
        offset_ = size_;
        return left;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};

} // namespace karvel_fuzz
