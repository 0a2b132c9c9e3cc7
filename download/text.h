// Text that comes from outside (names from a part.met, paths, the module's
// messages, numbers given): made safe for a terminal, compared as the
// clients' users write names, read as numbers.
#pragma once

#include <cstdint>
#include <string>

namespace dl {

// The whole text as a decimal number: an optional minus sign, then digits
// only. False for anything else (blanks, a plus sign, an empty text) or a
// number beyond 64 bits.
bool parse_decimal(const std::string &text, int64_t *value);

// Control characters, DEL, C1 controls and bytes that are not UTF-8 become
// \xNN.
std::string printable(const std::string &text);

// Text with its ASCII capitals made small (file extensions compared as the
// clients' users write them: .AVI, .Mkv).
std::string ascii_lower(std::string text);

} // namespace dl
