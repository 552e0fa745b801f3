#pragma once
// Text that came from outside (a value typed on the command line, a file or
// port name, a line of the store) as the program shows it again: what is
// UTF-8 stays as it is, anything else is written as C escapes, so nothing
// shown can move a terminal's cursor, change its colours or break a line,
// and a name that is no UTF-8 is not turned into U+FFFD.

#include <string>
#include <string_view>

namespace tarnwell {

// For a terminal or a status line: control characters (C0, DEL and C1) as
// \n, \r, \t or \xHH, bytes that are no UTF-8 as \xHH.
std::string EscapedText(std::string_view text);
// For JSON, which escapes control characters itself: only the bytes that are
// no UTF-8, as \xHH.
std::string Utf8Escaped(std::string_view text);
// A JSON string of `text`, quotes included: `"` and `\` escaped, control
// characters as \u00XX, every other byte as it is.
void AppendJsonQuoted(std::string& out, std::string_view text);
std::string JsonQuoted(std::string_view text);

}  // namespace tarnwell
