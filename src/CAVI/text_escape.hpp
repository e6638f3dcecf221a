// Quoting of key texts for the debug list lines and for fault messages.
//
// A key prints between double quotes. Inside it, '"' and '\' get a backslash;
// NUL, tab, line feed and carriage return print as \0 \t \n \r; any other
// character that is not printable (general category control, format,
// surrogate, private use, unassigned, line or paragraph separator, or a space
// separator other than U+0020) or that has Grapheme_Extend prints as
// \u{hex}; everything else prints unchanged. Categories come from ICU. A byte
// that is not part of valid UTF-8 prints as \u{fffd}.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkora {

void append_quoted(std::string& out, std::string_view text);

// "[" quoted keys joined by ", " "]".
void append_quoted_list(std::string& out, std::span<const std::string_view> keys);

}  // namespace velkora
