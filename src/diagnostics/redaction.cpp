#include "diagnostics/redaction.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace vorlane::diagnostics {

namespace {

// Bare words that announce a credential in the next word ("password hunter2",
// "Bearer abc"); "passwd" is the usual short form of "password".
constexpr std::array<std::string_view, 9> kBareSensitive = {
    "authorization", "bearer", "token", "secret", "password", "cookie", "api_key", "apikey", "passwd"};

// Parts of a key's name that make its value a credential, wherever the part
// stands in the name ("GITHUB_TOKEN", "x-auth-token", "sessionToken",
// "spring.datasource.password"). A part is compared whole: "tokens" and
// "monkey" are ordinary.
constexpr std::array<std::string_view, 20> kSensitiveParts = {
    "password", "passwd",  "pwd",         "passphrase", "secret",    "secrets",   "token",
    "auth",     "authorization", "bearer", "cookie",    "cookies",   "session",   "sessionid",
    "sessid",   "jsessionid",    "phpsessid", "credential", "credentials", "apikey"};

// Two parts that name a credential together ("x-api-key", "PRIVATE_KEY").
constexpr std::array<std::string_view, 7> kKeyQualifiers = {"api", "private", "access", "secret",
                                                             "client", "signing", "encryption"};

// A last part that makes the name a fact about a credential rather than the
// credential itself ("token_count", "token_id", "password_min_length").
constexpr std::array<std::string_view, 24> kFactParts = {
    "id",   "ids",   "count",  "counts", "type",    "kind",   "name",   "len",
    "length", "size", "limit", "max",    "min",     "usage",  "used",   "expires",
    "expiry", "expiration", "ttl", "at", "format", "scheme", "method", "mode"};

// Authentication schemes: the word after one is the credential itself.
constexpr std::array<std::string_view, 14> kAuthSchemes = {
    "basic", "bearer", "digest", "token",  "negotiate", "ntlm",          "hoba",
    "mutual", "vapid", "dpop",   "gnap",   "apikey",    "privatetoken",  "aws4-hmac-sha256"};

constexpr std::size_t kMaxChars = 360;

constexpr std::string_view kQuotes = "\"'`";

bool is_quote(char c) { return kQuotes.find(c) != std::string_view::npos; }

bool contains(auto const& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_name_char(char c) { return text::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }

// The parts of a key's name, lowered: split at every sign and where camel
// case starts a new word ("xApiKey" gives x, api, key; "OPENAI_API_KEY"
// gives openai, api, key).
std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts(1);
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!text::is_ascii_alnum(c)) {
            if (!parts.back().empty()) parts.emplace_back();
            continue;
        }
        const bool camel = upper(c) && i > 0 &&
                           (lower(name[i - 1]) || (upper(name[i - 1]) && i + 1 < name.size() && lower(name[i + 1])));
        if (camel && !parts.back().empty()) parts.emplace_back();
        parts.back().push_back(static_cast<char>(upper(c) ? c - 'A' + 'a' : c));
    }
    if (parts.back().empty()) parts.pop_back();
    return parts;
}

// Whether a key of this name holds a credential. `before` is the word just
// before the name, lowered, for names written in two words ("API key").
bool is_sensitive_name(std::string_view name, std::string_view before, bool after_mot_de) {
    const auto parts = name_parts(name);
    if (parts.empty()) return false;
    if (after_mot_de && parts.size() == 1 && parts[0] == "passe") return true;
    if (contains(kFactParts, parts.back())) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (contains(kSensitiveParts, parts[i])) return true;
        if (parts[i] == "key" && ((i > 0 && contains(kKeyQualifiers, parts[i - 1])) ||
                                  (i == 0 && contains(kKeyQualifiers, before))))
            return true;
    }
    return false;
}

std::string_view strip_both(std::string_view s, auto&& drop) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
    return s;
}

// The word without the quotes, brackets, commas and semicolons around it.
std::string_view bare_core(std::string_view word) {
    static constexpr std::string_view kAround = "\"'`\\()[]{},;";
    return strip_both(word, [](char c) { return kAround.find(c) != std::string_view::npos; });
}

bool is_auth_scheme(std::string_view word) {
    return contains(kAuthSchemes, text::ascii_lower(bare_core(word)));
}

// A value that opens a quote it does not close in the same word: the value
// goes on in the words after it. Escaping backslashes do not count.
bool opens_unclosed_quote(std::string_view value) {
    while (!value.empty() && (value.front() == '\\' || value.front() == '[' || value.front() == '{'))
        value.remove_prefix(1);
    return value.size() >= 1 && is_quote(value.front()) &&
           value.substr(1).find_first_of(kQuotes) == std::string_view::npos;
}

bool has_quote(std::string_view word) { return word.find_first_of(kQuotes) != std::string_view::npos; }

// A word that looks made up rather than written: a digit, a capital after a
// small letter, or a sign of encoded text. What follows a bare scheme word
// ("Basic dXNlcjpw") is taken for a credential only when it looks so, so
// that "Basic usage" stays.
bool looks_generated(std::string_view word) {
    const auto core = strip_both(word, [](char c) { return is_quote(c) || c == ',' || c == ';' || c == ')'; });
    if (core.size() < 6) return false;
    for (std::size_t i = 0; i < core.size(); ++i) {
        const char c = core[i];
        if (text::is_ascii_digit(c) || c == '+' || c == '/' || c == '=' || c == '_') return true;
        if (i > 0 && c >= 'A' && c <= 'Z' && core[i - 1] >= 'a' && core[i - 1] <= 'z') return true;
    }
    return false;
}

// How a word stands towards a credential.
struct WordScan {
    bool credential = false;    // the word holds a credential: it goes whole
    bool expects_value = false;  // the next word is the value
    bool maybe_name = false;     // a sensitive name alone: a separator word may follow, then the value
    bool open_quote = false;     // its quoted value goes on in the next words
    bool scheme_value = false;   // its value is a scheme word: the credential is the next word
};

// Every "name=value" or "name:value" inside the word, whatever quotes,
// escapes and brackets surround them ("{\"password\":\"x\"}",
// "?access_token=x&page=2", "--password=x", "'secret':").
WordScan scan_word(std::string_view word, std::string_view before, bool after_mot_de) {
    WordScan scan;
    std::size_t i = 0;
    while (i < word.size()) {
        if (!is_name_char(word[i]) || (i > 0 && is_name_char(word[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < word.size() && is_name_char(word[j])) ++j;
        const std::string_view name = word.substr(i, j - i);
        std::size_t k = j;
        while (k < word.size() && (is_quote(word[k]) || word[k] == '\\')) ++k;
        const bool separated = k < word.size() && (word[k] == '=' || word[k] == ':');
        const bool scheme_sep = separated && word.substr(k).starts_with("://");
        if (separated && !scheme_sep && is_sensitive_name(name, i == 0 ? before : "", after_mot_de)) {
            std::size_t v = k + 1;
            while (v < word.size() && (word[v] == '=' || word[v] == ':' || word[v] == '>')) ++v;
            const std::string_view raw_value = word.substr(v);
            std::string_view value = raw_value;
            while (!value.empty() && (is_quote(value.front()) || value.front() == '\\')) value.remove_prefix(1);
            if (value.empty() && !has_quote(raw_value)) {
                scan.expects_value = true;
            } else {
                scan.credential = true;
                scan.open_quote = scan.open_quote || opens_unclosed_quote(raw_value);
                scan.scheme_value = scan.scheme_value || is_auth_scheme(value);
            }
        }
        i = j;
    }
    if (scan.credential || scan.expects_value) return scan;
    // A name standing alone.
    const std::string_view core = bare_core(word);
    const std::string lowered = text::ascii_lower(core);
    if (contains(kBareSensitive, lowered) || (after_mot_de && lowered == "passe") ||
        (lowered == "key" && contains(kKeyQualifiers, before))) {
        scan.expects_value = true;
    } else if (!core.empty() && std::all_of(core.begin(), core.end(), is_name_char) &&
               is_sensitive_name(core, before, false)) {
        // "--password value" is a flag and its value; "db_password = value"
        // a name, a sign and its value.
        if (core.front() == '-')
            scan.expects_value = true;
        else
            scan.maybe_name = true;
    }
    return scan;
}

// A word made only of the sign between a name and its value ("password : x").
bool is_separator(std::string_view word) { return word == ":" || word == "=" || word == "=>"; }

bool is_key_char(char c) { return text::is_ascii_alnum(c) || c == '_' || c == '-'; }

bool upper_alnum(std::string_view s) {
    for (char c : s)
        if (!(text::is_ascii_digit(c) || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Credentials recognised by the shape providers give them, without any word
// before them: the prefix and the fewest key characters after it.
struct KeyShape {
    std::string_view prefix;
    std::size_t at_least;
};
constexpr std::array<KeyShape, 23> kKeyShapes = {{
    {"sk-", 16},         {"sk_live_", 16},    {"sk_test_", 16}, {"rk_live_", 16}, {"ghp_", 20}, {"gho_", 20},
    {"ghu_", 20},        {"ghs_", 20},        {"ghr_", 20},     {"github_pat_", 20}, {"glpat-", 20},
    {"xoxa-", 10},       {"xoxb-", 10},       {"xoxp-", 10},    {"xoxr-", 10},    {"xoxs-", 10}, {"AIza", 30},
    {"hf_", 30},         {"npm_", 30},        {"xai-", 30},     {"pplx-", 30},    {"gsk_", 30},  {"r8_", 30},
}};

// Whether a JSON web token starts at `s`: "eyJ…" and two more parts after
// dots.
bool is_web_token(std::string_view s) {
    if (!s.starts_with("eyJ")) return false;
    std::size_t parts = 0, i = 0;
    while (parts < 3) {
        const std::size_t from = i;
        while (i < s.size() && is_key_char(s[i])) ++i;
        if (i - from < (parts == 2 ? 1 : 10)) return false;
        ++parts;
        if (parts < 3) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    return true;
}

// Whether a provider's key stands anywhere in the word: alone, in quotes or
// brackets, after "name=" or glued to markup ("<p>sk-…</p>", "[\"sk-…\"]").
bool is_key_shaped(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (i > 0 && is_key_char(word[i - 1])) continue;
        const std::string_view rest = word.substr(i);
        std::size_t run = 0;
        while (run < rest.size() && is_key_char(rest[run])) ++run;
        const std::string_view piece = rest.substr(0, run);
        for (const auto& shape : kKeyShapes)
            if (piece.starts_with(shape.prefix) && piece.size() >= shape.prefix.size() + shape.at_least) return true;
        if ((piece.starts_with("AKIA") || piece.starts_with("ASIA")) && piece.size() == 20 &&
            upper_alnum(piece.substr(4)))
            return true;
        if (is_web_token(rest)) return true;
    }
    return false;
}

bool is_path(std::string_view word) {
    const auto core = strip_both(word, [](char c) {
        return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '[' || c == ']';
    });
    if (core.starts_with("/") || core.starts_with("\\\\")) return true;
    if (core.size() >= 7 && core.starts_with("file://")) return true;
    return core.size() >= 4 && core[1] == ':' && (core[2] == '\\' || core[2] == '/');
}

bool is_ip(std::string_view word) {
    const auto cand = strip_both(word, [](char c) { return !(text::is_ascii_alnum(c) || c == '.' || c == ':'); });
    if (cand.empty() || cand.size() > 64) return false;
    const std::string s(cand);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_tmux_pane(std::string_view word) {
    if (!word.starts_with("%")) return false;
    for (char c : word.substr(1))
        if (!text::is_ascii_digit(c)) return false;
    return true;
}

}  // namespace

std::string clean_id_chars(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        // Multi-byte characters consist of bytes >= 0x80 only, so a byte test is exact.
        if (text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':') out.push_back(c);
    }
    return out;
}

std::string clean_id_text(std::string_view text) { return clean_id_chars(text::trim(text), 120); }

bool is_id_text(std::string_view text, std::size_t max_bytes) {
    return !text.empty() && text.size() <= max_bytes && clean_id_chars(text, max_bytes).size() == text.size();
}

std::string sanitize_message(std::string_view input) {
    std::vector<std::string> words = text::split_whitespace(input);
    if (words.empty()) words.emplace_back();
    std::vector<std::string> out;
    out.reserve(words.size());
    bool redact_next = false;       // the next word is a value
    bool after_name = false;        // a sensitive name alone: a separator word makes the next word its value
    bool in_quoted_value = false;   // a quoted value spans words until its closing quote
    bool after_scheme = false;      // a scheme word alone: a credential-like word after it is one
    bool in_auth_params = false;    // "Digest username=\"a\", nonce=\"b\"": the parameters go on after a comma
    std::string before_last, last;  // the two previous words, lowered
    // After a value word has gone: what of the words after it still belongs to it.
    auto value_went = [&](std::string_view word, bool scheme) {
        redact_next = scheme;
        in_auth_params = !scheme && word.find('=') != std::string_view::npos && word.ends_with(",");
    };
    for (const auto& word : words) {
        const std::string lowered = text::ascii_lower(word);
        const bool after_mot_de = (before_last == "mot" || before_last == "mots") && last == "de";
        const std::string before = text::ascii_lower(bare_core(last));
        before_last = std::move(last);
        last = lowered;
        if (in_quoted_value) {
            out.emplace_back("<redacted>");
            in_quoted_value = !has_quote(word);
            continue;
        }
        if (in_auth_params && word.find('=') != std::string::npos) {
            out.emplace_back("<redacted>");
            in_auth_params = word.ends_with(",");
            continue;
        }
        in_auth_params = false;
        const bool was_after_name = std::exchange(after_name, false);
        const bool was_after_scheme = std::exchange(after_scheme, false);
        const WordScan scan = scan_word(word, before, after_mot_de);
        if (scan.credential || scan.expects_value) {
            // Checked before the pending value: "Authorization: Bearer x" hides all three.
            out.emplace_back("<redacted>");
            // A quoted value goes to its closing quote, whatever its first word.
            in_quoted_value = scan.open_quote;
            redact_next = scan.expects_value || (scan.scheme_value && !scan.open_quote);
            continue;
        }
        if (is_separator(word) && (redact_next || was_after_name)) {
            out.push_back(word);
            redact_next = true;
            continue;
        }
        if (redact_next) {
            out.emplace_back("<redacted>");
            // An opening quote without its closing one: the value goes on.
            in_quoted_value = opens_unclosed_quote(word);
            value_went(word, !in_quoted_value && is_auth_scheme(word));
            continue;
        }
        if (is_key_shaped(word)) {
            out.emplace_back("<redacted>");
        } else if (was_after_scheme && looks_generated(word)) {
            out.emplace_back("<redacted>");
            value_went(word, false);
        } else if (is_path(word)) {
            out.emplace_back("<path>");
            break;
        } else if (lowered.starts_with("http://") || lowered.starts_with("https://")) {
            out.emplace_back("<url>");
        } else if (is_ip(word)) {
            out.emplace_back("<ip>");
        } else if (word.find('@') != std::string::npos && word.find('.') != std::string::npos) {
            out.emplace_back("<email>");
        } else if (is_tmux_pane(word)) {
            out.emplace_back("<tmux>");
        } else {
            out.push_back(word);
        }
        after_name = scan.maybe_name;
        after_scheme = is_auth_scheme(word);
    }
    return text::take_chars(text::join(out, " "), kMaxChars);
}

}  // namespace vorlane::diagnostics
