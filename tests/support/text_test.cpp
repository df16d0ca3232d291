/*
 * Pins down the text helpers: UTF-8 decoding and cutting, trimming and splitting, case, escaping
 * for the terminal and number parsing. Most tests run a table of inputs and results, with the
 * input in the failure message. The static_asserts check at compile time which kinds of string the
 * view-returning helpers accept.
 */
#include <gtest/gtest.h>

#include "support/text.hpp"

namespace vorlane::text {
namespace {

TEST(Utf8, LossyDecodingReplacesEachInvalidSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one maximal subpart: one replacement.
        {"x\xE2\x82", "x\xEF\xBF\xBD"},
        // Surrogates encoded in UTF-8 are invalid.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Overlong encodings are invalid.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
        // None of the inputs holds U+FFFD itself, so a text is valid exactly when decoding leaves
        // it unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, WordCharactersAndTheCharacterBefore) {
    // Combining accents and digits of other scripts count as word characters, while the underscore
    // below does not. The cast prints the code point as a number, as a char32_t cannot be streamed
    // in C++20.
    for (char32_t c : {U'a', U'Z', U'7', U'\u00e9', U'\u0301', U'\u4e2d', U'\u0663'}) EXPECT_TRUE(is_word_char(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {U' ', U'_', U'-', U'=', U'\u00ab', U'\u2014', U'\u20ac'}) EXPECT_FALSE(is_word_char(c)) << static_cast<std::uint32_t>(c);
    // Positions are byte offsets: a is at 0, é at 1 and 2, the euro sign at 3 to 5, and b at 6.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC" "b";  // "aé€b"
    EXPECT_FALSE(char_before(s, 0));
    EXPECT_EQ(char_before(s, 1), U'a');
    EXPECT_EQ(char_before(s, 3), U'\u00e9');
    EXPECT_EQ(char_before(s, 6), U'\u20ac');
    // Before offset 2 there is only the first byte of é, which is no character alone.
    EXPECT_EQ(char_before(s, 2), U'\uFFFD');  // inside a character
}

TEST(Utf8, CuttingNeverSplitsACharacter) {
    const std::string s = "ab\xE2\x82\xAC" "cd";  // "ab€cd", the euro sign is three bytes
    EXPECT_EQ(cut_bytes(s, 2), "ab");
    // The euro sign fills bytes 2 to 4, so limits 3 and 4 both fall back to 2, and 5 is the first
    // to include it.
    EXPECT_EQ(cut_bytes(s, 3), "ab");
    EXPECT_EQ(cut_bytes(s, 4), "ab");
    EXPECT_EQ(cut_bytes(s, 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(cut_bytes(s, 100), s);
    // A run of stray continuation bytes is no character: the bound is kept.
    const std::string garbage(10, '\x80');
    EXPECT_EQ(cut_bytes(garbage, 6), garbage.substr(0, 6));
    // This limit counts characters, not bytes: three characters take five bytes here.
    EXPECT_EQ(take_chars(s, 3), "ab\xE2\x82\xAC");
    EXPECT_EQ(char_count(s), 5u);
}

TEST(Utf8, TrimAndSplitUseUnicodeWhiteSpace) {
    // U+00A0 and U+3000, two blanks outside ASCII.
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
    const std::string padded = nbsp + " mot " + ideographic;
    EXPECT_EQ(trim(padded), "mot");
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(split_whitespace("  un\tdeux" + nbsp + "trois\n"), (std::vector<std::string>{"un", "deux", "trois"}));
    EXPECT_TRUE(split_whitespace(" \n ").empty());
}

// The readers that hand back views into their text take a named string, a
// view or a literal, and refuse a temporary string: its views would outlive it.
template <class S>
concept ViewsKept = requires(S&& s) {
    // All six calls must compile for the concept to hold. With S a plain std::string, std::forward
    // gives a temporary.
    lines(std::forward<S>(s));
    trim(std::forward<S>(s));
    trim_start(std::forward<S>(s));
    trim_end(std::forward<S>(s));
    trim_ascii(std::forward<S>(s));
    cut_bytes(std::forward<S>(s), 1);
};
// Holds as soon as one call compiles. Its negation is therefore the strong claim that each of the
// six refuses, whereas the negation of ViewsKept would be met by a single refusal.
template <class S>
concept AnyViewKept = requires(S&& s) { lines(std::forward<S>(s)); } ||
                      requires(S&& s) { trim(std::forward<S>(s)); } ||
                      requires(S&& s) { trim_start(std::forward<S>(s)); } ||
                      requires(S&& s) { trim_end(std::forward<S>(s)); } ||
                      requires(S&& s) { trim_ascii(std::forward<S>(s)); } ||
                      requires(S&& s) { cut_bytes(std::forward<S>(s), 1); };
static_assert(ViewsKept<std::string&> && ViewsKept<const std::string&> && ViewsKept<std::string_view> &&
              ViewsKept<const char (&)[4]>);
static_assert(!AnyViewKept<std::string> && !AnyViewKept<const std::string>);

TEST(Text, LinesDropOneCarriageReturn) {
    EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    // A final line break ends the last line and does not open an empty one, whereas split below
    // keeps the empty piece after the last separator.
    EXPECT_EQ(lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_EQ(split("a::b:", ":"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(Text, ReplaceAllScansLeftToRightWithoutRescanning) {
    EXPECT_EQ(replace_all("a && b && c", "&&", "[and]"), "a [and] b [and] c");
    // The first two letters become one a and the third is copied, giving aa. Scanning the result
    // again would shrink it to a.
    EXPECT_EQ(replace_all("aaa", "aa", "a"), "aa");
    // An empty pattern matches nothing, so the text stays as it is.
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(replace_all("", "a", "b"), "");
}

TEST(Text, LowerCasing) {
    EXPECT_EQ(ascii_lower("ÉCOLE Codex"), "École codex");  // accented capitals stay
    EXPECT_EQ(lower("ÉCOLE Codex"), "école codex");
}

TEST(Text, ControlCharactersAreEscapedForTheTerminal) {
    const struct {
        std::string in;
        // When set, line feeds and tabs pass through, but a carriage return is still escaped.
        bool keep_line_breaks;
        std::string out;
    } cases[] = {
        {"plain é ü 漢", false, "plain é ü 漢"},
        {"titre\x1b]0;pwned\x07", false, "titre\\u001b]0;pwned\\u0007"},
        {"\x1b[2J\x1b[H", false, "\\u001b[2J\\u001b[H"},
        {"a\nb\tc\rd", false, "a\\nb\\tc\\rd"},
        {"a\nb\tc\rd", true, "a\nb\tc\\rd"},
        {std::string("nul\0del\x7f", 8), false, "nul\\u0000del\\u007f"},
        {"csi\xc2\x9b" "31m", false, "csi\\u009b31m"},  // U+009B, the one-character CSI
        {"bad\xff", false, "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::escape_controls(c.in, c.keep_line_breaks), c.out) << c.in;
}

// Covers the two-byte forms that start with ESC and the single characters U+009B, U+009D and
// U+009C, with titles closed by BEL or by a string terminator.
TEST(Text, EscapeSequencesAreRemovedWhole) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"\x1b[31mrouge\x1b[0m \x1b[1;38;5;208mé\x1b[m", "rouge é"},
        {"\x1b[?25l\x1b[2J\x1b[Hvu", "vu"},
        {"a\x1b]0;titre\x07" "b\x1b]8;;http://x\x1b\\lien\x1b]8;;\x1b\\c", "ablienc"},
        {"\x1bP1$r0m\x1b\\d\x1b_apc\x1b\\e", "de"},
        {"\x1b(B\x1b" "7\x1b=f", "f"},
        {"\xc2\x9b" "2Kg\xc2\x9d" "0;t\xc2\x9ch", "gh"},
        // A title never closed ends at its line's end; a control sequence cut
        // by a character it cannot hold ends before it.
        {"x\x1b]0;titre\ny", "x\ny"},
        {"\x1b[31é", "é"},
        {"fin\x1b", "fin"},
        {"tab\tet\nligne", "tab\tet\nligne"},
    };
    // The input is escaped in the message, so that a failing case does not act on the terminal
    // that shows it.
    for (const auto& c : cases) EXPECT_EQ(text::without_escape_sequences(c.in), c.out) << text::escape_controls(c.in);
}

TEST(Text, IdCharacters) {
    for (char c : std::string("azAZ09-_")) EXPECT_TRUE(is_id_char(c)) << c;
    // The last character is a lone UTF-8 lead byte: bytes outside ASCII are no id characters.
    for (char c : std::string(".:/ \t\xC3")) EXPECT_FALSE(is_id_char(c)) << c;
}

TEST(Text, UnsignedParsing) {
    EXPECT_EQ(parse_u64("0"), 0u);
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    // One more than the largest 64-bit value is refused, not wrapped to 0.
    EXPECT_FALSE(parse_u64("18446744073709551616"));
    EXPECT_FALSE(parse_u64("+5"));
    EXPECT_EQ(parse_u64("+5", true), 5u);
    // Allowing a plus sign loosens nothing else, and the sign alone is still no number.
    for (const char* bad : {"", "-1", " 1", "1 ", "1.0", "0x10", "+"}) EXPECT_FALSE(parse_u64(bad, true)) << bad;
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_u32("4294967296"));
}

TEST(TextUpper, ExpandsSpecialCasesAndMapsTheRest) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"zudar", "ZUDAR"},
        {"Qwen@Proj-2", "QWEN@PROJ-2"},
        {"straße", "STRASSE"},        // ß becomes two capitals
        {"ﬁn", "FIN"},                // ligature expands
        {"élève", "ÉLÈVE"},
        {"\u0149", "\u02BCN"},
        {"\u0390", "\u0399\u0308\u0301"},  // three code points
        {"a\xff" "b", "A\xEF\xBF\xBD" "B"},  // invalid byte replaced
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upper(c.in), c.out) << c.in;
}

TEST(TextPadEnd, PadsByCharactersAndNeverCuts) {
    EXPECT_EQ(pad_end("ab", 4), "ab  ");
    // é is two bytes but one character, so two spaces are added; counting bytes would add one.
    EXPECT_EQ(pad_end("é", 3), "é  ");
    EXPECT_EQ(pad_end("abcdef", 3), "abcdef");
    EXPECT_EQ(pad_end("", 2), "  ");
}

TEST(Text, HexadecimalParsing) {
    EXPECT_EQ(parse_hex_u64("5"), 5u);
    EXPECT_EQ(parse_hex_u64("fF"), 255u);
    EXPECT_EQ(parse_hex_u64("+1a", true), 26u);
    // Sixteen digits fill 64 bits; the seventeen-digit value below overflows and is refused.
    EXPECT_EQ(parse_hex_u64("ffffffffffffffff"), 0xffffffffffffffffull);
    // The whole text must be a number: 5;ext=1 is refused and not read as 5.
    for (const char* bad : {"", "+", "+1a", "-1", "5;ext=1", "g", " 5", "10000000000000000"})
        EXPECT_FALSE(parse_hex_u64(bad)) << bad;
    EXPECT_FALSE(parse_hex_u64("+", true));
}

}  // namespace
}  // namespace vorlane::text
