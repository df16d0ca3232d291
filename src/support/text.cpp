/*
 * Reads, cuts, rewrites and parses UTF-8 text, keeping no state between calls. The validity check
 * in valid_sequence_length decides what counts as a character; next_char builds on it, and the
 * counting, trimming, white-space splitting and escape-handling loops step through next_char, so
 * they agree on where a character ends. Case mapping and control escaping first repair bad input
 * with decode_lossy. Functions that return a string_view hand back a slice of their argument, so
 * the caller's bytes must outlive the result. Separator splitting, ASCII case changes and number
 * parsing work on plain bytes.
 */
#include "support/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <bit>
#include <cstring>
#include <iterator>
#include <utf8proc.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vorlane::text {

namespace {

// Length of the well-formed sequence starting at s[pos], or 0 when invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    const std::size_t left = s.size() - pos;
    // The bounds test comes before the read, so a sequence cut off by the end of the text fails
    // instead of reading past it.
    auto cont = [&](std::size_t i) {
        return i < left && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they fall
    // through to the final 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 2) return 0;
        const auto b1 = static_cast<unsigned char>(s[pos + 1]);
        // A smaller second byte would encode a value below 0x800, which already fits in two bytes.
        // The upper limit of b1 is left to cont(1).
        if (b0 == 0xE0 && b1 < 0xA0) return 0;
        if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 2) return 0;
        const auto b1 = static_cast<unsigned char>(s[pos + 1]);
        // Below 0x90 the value would fit in three bytes; after 0xF4, a second byte above 0x8F
        // would pass U+10FFFF, the last code point.
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 > 0x8F) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Length of the maximal invalid subpart at s[pos] (at least 1).
std::size_t invalid_subpart_length(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t need = 0;
    // Only the second byte ever has a narrower range than 0x80..0xBF. For ED A0 80, hi is 0x9F, so
    // A0 fails at once and the result is 1; the two bytes left over then count as one subpart
    // each.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, or a byte that can start no sequence, stands alone.
        return 1;
    }
    // Counts the lead byte plus the continuation bytes that fit. For E2 82 41 it accepts 82, stops
    // at 41 and returns 2, so the letter "A" is not swallowed by the replacement.
    std::size_t i = 1;
    for (; i <= need && pos + i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = (i == 1) ? lo : 0x80;
        const unsigned char h = (i == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    return i;
}

// Checks nothing itself: len must be the non-zero result of valid_sequence_length for the same
// position. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        default:
            return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                   (b(3) & 0x3Fu);
    }
}

}  // namespace

// At the top of each round pos stands at the start of a character, since it moves only over ASCII
// bytes or over a whole checked sequence.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII, the bulk of records and journals, sixteen bytes at a
        // time; in a run that is not, straight to its first byte that is not
        // ASCII (French text has one every few letters).
#ifdef __SSE2__
        if (bytes.size() - pos >= 16) {
            // The unaligned load is needed because pos can fall on any address.
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos));
            // Bit i of the mask is the top bit of byte i, so zero means that all sixteen bytes are
            // ASCII.
            const auto high = static_cast<unsigned>(_mm_movemask_epi8(block));
            if (high == 0) {
                pos += 16;
                continue;
            }
            // The lowest set bit gives the number of ASCII bytes in front: a mask of 0b1000 skips
            // three. The mask is not zero here, so the skip is at most 15 and pos stays inside the
            // block.
            pos += static_cast<std::size_t>(std::countr_zero(high));
        }
#endif
        // Takes the last bytes, too few for a block, and the whole text when SSE2 is not
        // available.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t n = valid_sequence_length(bytes, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: a single bad byte turns into three, so the result can outgrow it.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t n = valid_sequence_length(bytes, pos);
        if (n) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            // These three bytes are U+FFFD in UTF-8.
            out.append("\xEF\xBF\xBD");
            // The length is at least 1, which guarantees that the loop moves on.
            pos += invalid_subpart_length(bytes, pos);
        }
    }
    return out;
}

// The caller must make sure that pos < s.size(), as the byte there is read unchecked. Bad input
// advances by one byte, not by a whole subpart, so E2 82 41 yields two U+FFFD here but one in
// decode_lossy.
char32_t next_char(std::string_view s, std::size_t& pos) {
    const std::size_t n = valid_sequence_length(s, pos);
    if (n == 0) {
        ++pos;
        return 0xFFFD;
    }
    const char32_t c = decode_at(s, pos, n);
    pos += n;
    return c;
}

// Picks the shortest form by range and does not test for surrogates or values above U+10FFFF.
// U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Each invalid byte counts as one character, following next_char.
std::size_t char_count(std::string_view s) {
    std::size_t count = 0, pos = 0;
    while (pos < s.size()) {
        next_char(s, pos);
        ++count;
    }
    return count;
}

std::string take_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0, count = 0;
    while (pos < s.size() && count < n) {
        next_char(s, pos);
        ++count;
    }
    // pos is where the last counted character ended, so the cut falls between characters; an n
    // beyond the text copies all of it.
    return std::string(s.substr(0, pos));
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // A character holds at most three continuation bytes: step back over them
    // to its first byte. A longer run of continuation bytes is no character,
    // and cutting through it splits nothing.
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // end is the first byte left out, and the size check above makes s[end] readable. With "aé"
    // (61 C3 A9) and a limit of 2, s[2] is a continuation byte, end drops to 1 at C3, and "a" is
    // returned.
    std::size_t end = max_bytes;
    for (int k = 0; k < 3 && end > 0 && continuation(end); ++k) --end;
    if (continuation(end)) return s.substr(0, max_bytes);
    return s.substr(0, end);
}

unsigned display_width(char32_t c) {
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    // Clamping a negative width keeps the unsigned result from wrapping to a huge number.
    return w < 0 ? 0u : static_cast<unsigned>(w);
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range stops before U+200B, the zero width space, which does not have the
            // White_Space property.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_word_char(char32_t c) {
    // Rejected before the cast, which would turn the largest values into negative ones.
    if (c > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::optional<char32_t> char_before(std::string_view s, std::size_t pos) {
    if (pos == 0 || pos > s.size()) return std::nullopt;
    // A character is at most four bytes: step back over continuation bytes.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // next_char moves its position argument, so it works on a copy whose end can be compared with
    // pos.
    std::size_t at = start;
    const char32_t c = next_char(s, at);
    // The decoded character must end exactly at pos. For "é" with pos 1, decoding from byte 0 ends
    // at 2, so the answer is U+FFFD.
    return at == pos ? c : U'�';
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // The look-ahead uses its own position, leaving pos in front of the first character that
        // is not a space.
        std::size_t next = pos;
        if (!is_space(next_char(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    // Walk forward remembering where the last non-space character ended.
    std::size_t pos = 0, end = 0;
    while (pos < s.size()) {
        const char32_t c = next_char(s, pos);
        // Invalid bytes decode to U+FFFD, which is not a space, so they are kept. A text of spaces
        // alone leaves end at 0 and gives an empty view.
        if (!is_space(c)) end = pos;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Going byte by byte from both ends is enough, because bytes of a multi-byte sequence are all 0x80
// or above and cannot match.
std::string_view trim_ascii(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t b = 0, e = s.size();
    while (b < e && sp(s[b])) ++b;
    while (e > b && sp(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pos = 0, start = 0;
    bool in_word = false;
    while (pos < s.size()) {
        // Saved before next_char advances: it is the end of a word when a space follows, and the
        // start of one otherwise.
        const std::size_t here = pos;
        const char32_t c = next_char(s, pos);
        if (is_space(c)) {
            if (in_word) out.emplace_back(s.substr(start, here - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = here;
        }
    }
    // A word that runs to the end of the text has no space after it to trigger the push.
    if (in_word) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // Without this case find would match the empty separator at start every time, and the loop
    // would never advance.
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, at - start));
        // Neighbouring separators produce an empty piece, and so does one at the end: "a," split
        // at "," gives "a" and "".
        start = at + sep.size();
    }
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t at = s.find('\n', start);
        std::string_view line = s.substr(start, at == std::string_view::npos ? s.npos : at - start);
        if (at == std::string_view::npos) {
            // A final "\n" opens no extra line: "a\n" gives one line, while "a\n\nb" gives three.
            // An unterminated last line keeps a trailing "\r".
            if (!line.empty()) out.push_back(line);
            break;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = at + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    // An empty from skips the loop and returns a plain copy. The search resumes in s after the
    // match, so inserted text is not scanned again: "aa" with "a" replaced by "aa" ends as "aaaa".
    for (auto at = s.find(from); !from.empty() && at != std::string_view::npos; at = s.find(from, pos)) {
        out.append(s.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {

// Decodes `s` lossily and appends what `map` makes of each character.
template <class Map>
std::string map_chars(std::string_view s, Map map) {
    // Repairing first means map receives U+FFFD once per invalid subpart, where next_char on the
    // raw bytes would report it once per byte.
    const std::string valid = decode_lossy(s);
    std::string out;
    out.reserve(valid.size());
    std::size_t pos = 0;
    while (pos < valid.size()) map(out, next_char(valid, pos));
    return out;
}

// One character and the capitals it expands to; unused places in to hold 0, which upper skips.
struct SpecialUpper {
    char32_t from;
    char32_t to[3];
};

// Entries must be in ascending order of from, because upper finds them by binary search.
constexpr SpecialUpper kSpecialUpper[] = {
#include "support/special_upper.inc"
};

}  // namespace

std::string lower(std::string_view s) {
    return map_chars(s, [](std::string& out, char32_t c) {
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    });
}

std::string upper(std::string_view s) {
    return map_chars(s, [](std::string& out, char32_t c) {
        const auto* it = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), c,
                                          [](const SpecialUpper& e, char32_t v) { return e.from < v; });
        // lower_bound stops at the first entry not below c, which may belong to a later character,
        // hence the equality test.
        if (it != std::end(kSpecialUpper) && it->from == c) {
            for (const char32_t u : it->to)
                if (u != 0) append_utf8(out, u);
            return;
        }
        append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    });
}

namespace {

constexpr char32_t ESC = 0x1B;
constexpr char32_t BEL = 0x07;
constexpr char32_t C1_CSI = 0x9B;
constexpr char32_t C1_ST = 0x9C;

// The characters that follow ESC to open OSC, DCS, SOS, PM and APC strings, in that order.
bool opens_string(char32_t after_esc) {
    return after_esc == ']' || after_esc == 'P' || after_esc == 'X' || after_esc == '^' || after_esc == '_';
}

// The single-character forms of the same five openers, each 0x40 above its ESC form: "]" is 0x5D
// and OSC is 0x9D.
bool opens_c1_string(char32_t c) { return c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F; }

// The position after a control sequence whose parameters start at `pos`:
// parameter and intermediate characters, then one final character from "@"
// to "~". A sequence cut short by anything else ends before that character.
std::size_t after_control_sequence(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const auto b = static_cast<unsigned char>(s[pos]);
        // For the parameters "31m", "3" and "1" are passed over and "m" ends the sequence, so the
        // result is just after "m".
        if (b >= 0x40 && b <= 0x7E) return pos + 1;
        // The character that breaks the sequence is not consumed, so a line break or a new ESC is
        // still handled by the caller.
        if (b < 0x20 || b > 0x3F) return pos;
        ++pos;
    }
    return pos;
}

// The position after a string whose body starts at `pos`.
std::size_t after_string(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t next = pos;
        // Decoding whole characters matters here: byte 0x9C also occurs inside others, such as "Ü"
        // (C3 9C), and must not end the string.
        const char32_t c = next_char(s, next);
        if (c == BEL || c == C1_ST) return next;
        // The line break itself is left in place and so reaches the output.
        if (c == '\n') return pos;
        if (c == ESC) {
            // ESC and a backslash end the string; another escape ends it and starts.
            if (next < s.size() && s[next] == '\\') return next + 1;
            return pos;
        }
        pos = next;
    }
    return pos;
}

}  // namespace

std::string without_escape_sequences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = next_char(s, pos);
        if (c == C1_CSI) {
            pos = after_control_sequence(s, pos);
        } else if (opens_c1_string(c)) {
            pos = after_string(s, pos);
        } else if (c == ESC) {
            // A lone ESC at the end of the text is dropped.
            if (pos >= s.size()) break;
            const char32_t kind = static_cast<unsigned char>(s[pos]);
            if (kind == '[') {
                pos = after_control_sequence(s, pos + 1);
            } else if (opens_string(kind)) {
                pos = after_string(s, pos + 1);
            } else {
                // Intermediate characters, then one final character.
                while (pos < s.size() && static_cast<unsigned char>(s[pos]) >= 0x20 &&
                       static_cast<unsigned char>(s[pos]) <= 0x2F)
                    ++pos;
                // ESC "(" "B" is removed whole: "(" is an intermediate and "B" the final
                // character. If no final character follows, the next byte is kept as ordinary
                // text.
                if (pos < s.size() && static_cast<unsigned char>(s[pos]) >= 0x30 &&
                    static_cast<unsigned char>(s[pos]) <= 0x7E)
                    ++pos;
            }
        } else {
            // Copies the original bytes rather than re-encoding c, so invalid bytes pass through
            // unchanged.
            out.append(s.substr(at, pos - at));
        }
    }
    return out;
}

std::string escape_controls(std::string_view s, bool keep_line_breaks) {
    // Most text holds no control character at all: one pass over the bytes
    // tells (C1 controls are U+0080..U+009F, encoded 0xC2 0x80..0x9F).
    bool plain = true;
    for (std::size_t i = 0; i < s.size() && plain; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20) plain = keep_line_breaks && (b == '\n' || b == '\t');
        else if (b == 0x7F) plain = false;
        else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) plain = false;
    }
    // The byte scan does not notice malformed sequences, so validity is tested before the text is
    // returned as it is.
    if (plain && is_valid_utf8(s)) return std::string(s);
    const std::string valid = is_valid_utf8(s) ? std::string() : decode_lossy(s);
    // An empty valid means that s needed no repair: an invalid s has at least one byte, so its
    // decoded form holds at least one U+FFFD.
    const std::string_view in = valid.empty() ? s : std::string_view(valid);
    std::string out;
    out.reserve(in.size());
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t at = i;
        const char32_t c = next_char(in, i);
        if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)) {
            out.append(in.substr(at, i - at));
        } else if (keep_line_breaks && (c == '\n' || c == '\t')) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            // What arrives here is at most 0x9F, so two hex digits after "00" are enough: 0x9B
            // gives "9" and "b".
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string pad_end(std::string_view s, std::size_t width) {
    std::string out(s);
    // Counts scalar values, not terminal columns, so a wide character still uses up one unit of
    // width.
    for (std::size_t n = char_count(s); n < width; ++n) out += ' ';
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_id_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

std::optional<unsigned long long> parse_u64(std::string_view s, bool allow_plus) {
    // Removes a single "+", so "+" alone and "++1" are both refused by the checks that follow.
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!is_ascii_digit(c)) return std::nullopt;
    unsigned long long v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports values that do not fit: 18446744073709551615 is accepted and one more
    // gives nothing.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<unsigned int> parse_u32(std::string_view s, bool allow_plus) {
    const auto v = parse_u64(s, allow_plus);
    // Parsing in 64 bits first lets the range be tested before narrowing: 4294967295 passes,
    // 4294967296 does not.
    if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned int>(*v);
}

std::optional<unsigned long long> parse_hex_u64(std::string_view s, bool allow_plus) {
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // Also refuses a "0x" prefix, since "x" is not a hex digit.
    for (char c : s)
        if (!is_ascii_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    unsigned long long v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace vorlane::text
