#pragma once
// Recognition of credential prefixes in free text, shared by every check that
// refuses to store or paste a secret (project files, the prompt firewall).
//
// A key prefix only counts where a key can begin: at the start of the text or
// after a character that cannot be part of the same word. Matched as a bare
// substring, the vendor prefix "sk-" would refuse ordinary words such as
// "task-", "risk-" or "desk-".

#include <string_view>

namespace vorlane::control {

// The prefix of a widely used AI vendor's API keys and the prefix of a widely
// used code-hosting service's personal access tokens, in lower case.
inline constexpr std::string_view kVendorKeyPrefix = "sk-";
inline constexpr std::string_view kHostingTokenPrefix = "ghp_";

// True when `prefix` occurs in `text` at a word start: at offset 0 or right
// after a character that is not a letter, mark or digit in any script (a
// blank, punctuation, "_", "=", quotes...). A prefix that does not begin with
// a word character (such as "-----begin") matches anywhere. Comparison is byte
// for byte: callers lower-case both sides first.
bool contains_at_word_start(std::string_view text, std::string_view prefix);

// True when the text, with ASCII letters lower-cased, holds the vendor key
// prefix or the hosting token prefix at a word start.
bool holds_key_prefix(std::string_view text);

}  // namespace vorlane::control
