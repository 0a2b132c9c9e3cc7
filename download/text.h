// Text that comes from outside (names from a part.met, paths, the module's
// messages, numbers given): made safe for a terminal, compared as the
// clients' users write names, read as numbers; and a line on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dl {

// The whole text as a decimal number: an optional minus sign, then digits
// only. False for anything else (blanks, a plus sign, an empty text) or a
// number beyond 64 bits.
bool parse_decimal(std::string_view text, int64_t *value);

// Control characters, DEL, C1 controls and bytes that are not UTF-8 become
// \xNN; format characters (is_format_character) \uNNNN (\UNNNNNNNN past
// the first plane).
std::string printable(const std::string &text);

// The line and a newline on standard error in one write, so that the lines
// of threads that write at once never run together.
void write_error_line(const std::string &line);

// Whether a character is of Unicode's category Cf, the format characters:
// invisible, and some of them (the bidirectional controls, U+202A to
// U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C) turn the text after
// them around, so that "\u202Evkm.exe" reads as "exe.mkv".
bool is_format_character(char32_t c);

// The text with each format character of its UTF-8 written as printable
// writes it, the rest as it is: a name as a person may read it safely.
std::string visible_format_characters(const std::string &text);

// The character that a UTF-8 sequence of length bytes (2 to 4, whole and
// well formed) stands for.
char32_t decode_utf8(const char *sequence, size_t length);

// Text with its ASCII capitals made small (file extensions compared as the
// clients' users write them: .AVI, .Mkv).
std::string ascii_lower(std::string text);
// Equal but for the case of ASCII letters, as ascii_lower would make them.
bool equal_ignoring_case(std::string_view a, std::string_view b);
// Text without the blanks (spaces, tabs) at its ends, as header values come.
std::string_view trimmed(std::string_view text);

} // namespace dl
