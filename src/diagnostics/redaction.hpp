#pragma once
// The one redaction routine for free text that is stored or shown outside the
// run that produced it.

#include <string>
#include <string_view>

namespace vorlane::diagnostics {

// One line of words in which credentials, paths, web, IP and e-mail
// addresses and tmux pane ids are replaced by fixed tokens; at most 360
// characters. Pure. Credentials are found by rule: the value of any key whose
// name holds a sensitive word, in any notation ("word: value", "word=value",
// "\"word\":\"value\"" escaped or not, "--word value", a URL's query, a
// header or a cookie, « mot de passe : value »); the value after an
// authentication scheme ("Basic …"); and provider keys recognised by their
// shape wherever they stand in a word.
std::string sanitize_message(std::string_view text);

// Keeps ASCII letters, digits, "-", "_", "." and ":" until `limit` have been kept.
std::string clean_id_chars(std::string_view text, std::size_t limit);

// A stored identifier as views show it: Unicode white space trimmed, then the
// characters clean_id_chars keeps, at most 120; an empty result stays empty.
std::string clean_id_text(std::string_view text);

// True when `text` is 1 to `max_bytes` bytes, all of them identifier
// characters (the ones clean_id_chars keeps). Records whose identifiers are
// validated rather than cleaned use it.
bool is_id_text(std::string_view text, std::size_t max_bytes);

}  // namespace vorlane::diagnostics
