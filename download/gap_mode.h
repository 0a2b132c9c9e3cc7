// The gap modes a front-end offers, in one table: the module's three
// (remove, skip, zero) and the program's auto (the module's zero mode, the
// gaps then filled as the container survives best). Every place that names,
// parses or acts on a mode reads this table.
#pragma once

#include "host.h"

#include <cstdint>
#include <optional>
#include <string>

namespace dl {

enum class GapMode { remove = 0, skip = 1, zero = 2, auto_fill = 3 };

struct GapModeRow {
    GapMode mode;
    const char *name;       // as the user writes it: "remove"
    const char *alias;      // another accepted name, or null
    int32_t module_value;   // the module's "gap-mode" value it streams in
    bool program_fill;      // the program fills the gaps (auto)
    bool keeps_offsets;     // a byte's offset is the download's own: byte ranges can be served
};

inline constexpr GapModeRow gap_modes[] = {
    {GapMode::remove, "remove", nullptr, 0, false, false},
    {GapMode::skip, "skip", nullptr, 1, false, false},
    {GapMode::zero, "zero", "zero-fill", 2, false, true},
    {GapMode::auto_fill, "auto", nullptr, 2, true, true},
};

const GapModeRow &row_of(GapMode mode);
inline const char *name_of(GapMode mode) { return row_of(mode).name; }

// The mode a name or the module's number names ("remove", "zero-fill", "2");
// nothing for anything else.
std::optional<GapMode> gap_mode_named(const std::string &text);

// The mode the module streams in for a value of its "gap-mode" option.
std::optional<GapMode> gap_mode_of_module_value(int64_t value);

// "remove, skip, zero or auto".
std::string gap_mode_names(const char *last_joint = " or ");

// The module's option values that select the mode.
zeb::OptionValues module_values(GapMode mode, zeb::OptionValues others = {});

} // namespace dl
