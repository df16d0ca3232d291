/*
 * Finds credential prefixes in text, counting one only where a word can begin.
 */
#include "workspace/secrets.hpp"

#include "support/text.hpp"

namespace vorlane::control {

bool contains_at_word_start(std::string_view text, std::string_view prefix) {
    if (prefix.empty()) return false;
    std::size_t first_end = 0;
    const bool needs_boundary = text::is_word_char(text::next_char(prefix, first_end));
    // The search goes on after a rejected hit: in "task- sk-1" the match at 2 follows "a", the one
    // at 6 follows a blank and counts.
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        const auto before = text::char_before(text, at);
        if (!needs_boundary || !before || !text::is_word_char(*before)) return true;
    }
    return false;
}

bool holds_key_prefix(std::string_view text) {
    const std::string lowered = text::ascii_lower(text);
    return contains_at_word_start(lowered, kVendorKeyPrefix) || contains_at_word_start(lowered, kHostingTokenPrefix);
}

}  // namespace vorlane::control
