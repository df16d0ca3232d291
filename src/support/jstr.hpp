#pragma once
// The JSON string literal that the cockpit and the local model client write by
// hand into their JSON texts. Unlike a general JSON writer it never uses the
// short escapes \b and \f: every control character other than line feed,
// carriage return and tab is written as \u and four lowercase hex digits.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane::server {

// The text between double quotes, with `"` and `\` escaped, \n, \r, \t for
// those three controls, \u00xx for the other characters below U+0020, and every
// other character (DEL, "/", non-ASCII) unchanged. Bytes that are not valid
// UTF-8 are written as U+FFFD.
std::string jstr(std::string_view text);

// The same literal with at most `limit` bytes between its quotes, whole
// characters only: a text that does not fit is cut there and `mark` (a
// visible sign of the cut) is written after it.
std::string jstr_cut(std::string_view text, std::size_t limit, std::string_view mark);

}  // namespace vorlane::server
