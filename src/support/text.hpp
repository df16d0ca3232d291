#pragma once
// UTF-8 text helpers. Everything here works on std::string holding UTF-8;
// nothing ever cuts a multi-byte sequence in half.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorlane::text {

// A std::string that dies at the end of the full expression that made it.
// A reader returning views into its argument declares a deleted overload
// for it, so that `for (auto line : lines(read_file(p)))` — views into a
// string already freed when the loop body runs — does not compile; the
// caller names the string first.
template <class S>
concept TemporaryString = std::is_same_v<std::remove_cvref_t<S>, std::string> && !std::is_lvalue_reference_v<S>;

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD
// (one replacement per maximal invalid subpart, as the Unicode standard advises).
std::string decode_lossy(std::string_view bytes);

// Decodes the next scalar value at `pos` of valid UTF-8 and advances `pos`.
// On an invalid byte it returns U+FFFD and advances by one.
char32_t next_char(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);

// The first `n` scalar values.
std::string take_chars(std::string_view s, std::size_t n);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character; bytes that belong to no character (invalid input) are cut as is.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);
template <TemporaryString S>
std::string_view cut_bytes(S&&, std::size_t) = delete;

// Unicode White_Space property.
bool is_space(char32_t c);

// A character that can stand inside a word: a Unicode letter, combining mark
// or number (general categories L, M and N).
bool is_word_char(char32_t c);

// The character that ends just before byte `pos` of valid UTF-8 (U+FFFD when
// the bytes there do not form one), or nothing at the start of the text.
std::optional<char32_t> char_before(std::string_view s, std::size_t pos);

// Trims Unicode white space at both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
template <TemporaryString S>
std::string_view trim(S&&) = delete;
template <TemporaryString S>
std::string_view trim_start(S&&) = delete;
template <TemporaryString S>
std::string_view trim_end(S&&) = delete;

// Trims only ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);
template <TemporaryString S>
std::string_view trim_ascii(S&&) = delete;

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);

// Splits at every occurrence of `sep` (keeps empty pieces).
std::vector<std::string> split(std::string_view s, std::string_view sep);

// Splits into lines at "\n", dropping one "\r" before each "\n".
std::vector<std::string_view> lines(std::string_view s);
template <TemporaryString S>
std::vector<std::string_view> lines(S&&) = delete;

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Every occurrence of `from` (not empty) replaced by `to`, scanning left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// ASCII letters to lower case, every other byte unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Full Unicode lower-casing (utf8proc); invalid input is decoded lossily first.
std::string lower(std::string_view s);

// Full Unicode upper-casing: characters such as "ß" or "ﬁ" expand into several
// capitals ("SS", "FI"); invalid input is decoded lossily first.
std::string upper(std::string_view s);

// The text as it may be shown on a terminal: every control character (C0,
// DEL, C1) written as an escape ("\n", "\t", "\r", "\u001b", "\u009b"), so
// that a value read from a file or an argument can neither move the cursor,
// set a window title nor clear the screen. The escapes are JSON's own, so a
// JSON text keeps its meaning. With `keep_line_breaks`, "\n"
// and "\t" stay as they are (for multi-line text such as a message body).
// Invalid UTF-8 is decoded lossily first.
std::string escape_controls(std::string_view s, bool keep_line_breaks = false);

// The text without its terminal escape sequences, each removed whole: a
// control sequence (ESC "[" or CSI U+009B, its parameters and its final
// character), a string (ESC "]", "P", "X", "^", "_" or their C1 forms, up to
// BEL or the string terminator, ESC and a backslash or U+009C; one never
// closed ends at its line's end, so that no other line is lost), and the
// other escapes (ESC, its intermediate characters and its final one).
// Every other character stays, control characters included.
std::string without_escape_sequences(std::string_view s);

// The columns a character takes on a terminal: 0 (combining, zero-width), 1
// or 2 (wide East Asian characters, most emoji).
unsigned display_width(char32_t c);

// `s` followed by spaces up to `width` characters (Unicode scalar values);
// never cut when it is already longer.
std::string pad_end(std::string_view s, std::size_t width);

bool contains(std::string_view haystack, std::string_view needle);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

bool is_ascii_digit(char c);
bool is_ascii_alpha(char c);
bool is_ascii_alnum(char c);
// An ASCII letter, digit, "-" or "_": the characters of run ids and lock names.
bool is_id_char(char c);

// Unsigned decimal of at most 64 bits: optional leading "+" when `allow_plus`,
// then one or more ASCII digits and nothing else, no overflow.
std::optional<unsigned long long> parse_u64(std::string_view s, bool allow_plus = false);
std::optional<unsigned int> parse_u32(std::string_view s, bool allow_plus = false);

// Unsigned hexadecimal of at most 64 bits, digits in either case, with the same
// rules for "+" and overflow.
std::optional<unsigned long long> parse_hex_u64(std::string_view s, bool allow_plus = false);

}  // namespace vorlane::text
