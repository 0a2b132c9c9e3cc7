/*
 * Answers lookups in the gap_modes table by mode, text or module number, and builds option values
 * and name lists from it. Zero and auto share module value 2, so number lookups skip program_fill
 * rows and 2 gives zero.
 */
#include "gap_mode.h"

namespace dl {

const GapModeRow &row_of(GapMode mode)
{
    for (const GapModeRow &row : gap_modes) {
        if (row.mode == mode)
            return row;
    }
    return gap_modes[0];
}

std::optional<GapMode> gap_mode_named(const std::string &text)
{
    for (const GapModeRow &row : gap_modes) {
        if (text == row.name || (row.alias != nullptr && text == row.alias))
            return row.mode;
        // Compares text, not numbers: "2" matches, "02" does not.
        if (!row.program_fill && text == std::to_string(row.module_value))
            return row.mode;
    }
    return std::nullopt;
}

std::optional<GapMode> gap_mode_of_module_value(int64_t value)
{
    for (const GapModeRow &row : gap_modes) {
        if (!row.program_fill && row.module_value == value)
            return row.mode;
    }
    return std::nullopt;
}

std::string gap_mode_names(const char *last_joint)
{
    std::string text;
    const size_t count = std::size(gap_modes);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += i + 1 == count ? last_joint : ", ";
        text += gap_modes[i].name;
    }
    return text;
}

zeb::OptionValues module_values(GapMode mode, zeb::OptionValues others)
{
    // Replaces any "gap-mode" already in others; auto is written as "2".
    others["gap-mode"] = std::to_string(row_of(mode).module_value);
    return others;
}

} // namespace dl
