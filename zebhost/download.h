// What the host tells a user about a download that the module would not
// open: the reason in plain words, from the lines the module logged on its
// two attempts (the path, then the path with ".met"), each line with the
// path it was opening.
#pragma once

#include "host.h"

#include <string>
#include <vector>

namespace zeb {

// One line: what was tried and why it failed, e.g. "X is not a part.met
// file, and there is no X.met beside it" or "the part file named by X is
// missing: Y".
std::string explain_refusal(const std::string &path, const std::vector<LogEntry> &open_log);

// The module's lines worth showing with the reason: those of the attempt
// that reached the part file when one did (the other attempt's lines then
// only mislead), else all, each line once; no debug lines.
std::vector<LogEntry> relevant_lines(const std::string &path, const std::vector<LogEntry> &open_log);

// True when the refusal says that nothing of the download has been
// received yet (its part file is missing or empty).
bool nothing_received(const std::string &path, const std::vector<LogEntry> &open_log);

} // namespace zeb
