// Text that comes from outside (names from a part.met, paths, the module's
// messages): made safe for a terminal, and compared as the clients' users
// write names.
#pragma once

#include <string>

namespace dl {

// Control characters, DEL, C1 controls and bytes that are not UTF-8 become
// \xNN.
std::string printable(const std::string &text);

// Text with its ASCII capitals made small (file extensions compared as the
// clients' users write them: .AVI, .Mkv).
std::string ascii_lower(std::string text);

} // namespace dl
