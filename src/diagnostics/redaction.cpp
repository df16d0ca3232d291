#include "diagnostics/redaction.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include "support/text.hpp"

namespace vorlane::diagnostics {

namespace {

// Words that announce a credential. "passwd" is the usual short form of
// "password"; the French "mot de passe" is recognised by its last word.
constexpr std::array<std::string_view, 9> kSensitive = {
    "authorization", "bearer", "token", "secret", "password", "cookie", "api_key", "apikey", "passwd"};

// Endings of a variable name that holds a credential ("OPENAI_API_KEY",
// "GITHUB_TOKEN", "DB_PASSWORD", "x-api-key").
constexpr std::array<std::string_view, 7> kSensitiveEndings = {"_key",    "_token",  "_secret", "_password",
                                                                "_passwd", "_apikey", "_cookie"};

constexpr std::size_t kMaxChars = 360;

constexpr std::string_view kQuotes = "\"'`";

bool is_quote(char c) { return kQuotes.find(c) != std::string_view::npos; }

bool is_sensitive_name(std::string name, bool after_mot_de) {
    for (char& c : name)
        if (c == '-') c = '_';
    if (after_mot_de && name == "passe") return true;
    for (auto w : kSensitive)
        if (name == w) return true;
    for (auto e : kSensitiveEndings)
        if (name.size() > e.size() && name.ends_with(e)) return true;
    return false;
}

// How a word stands towards a credential: not at all, a sensitive word that
// carries its value ("token=abc", "\"password\":\"x\""), or one whose value
// is the next word ("password", "password:", "\"password\":").
enum class Sensitive { No, WithValue, ExpectsValue };

Sensitive classify(std::string_view lowered, bool after_mot_de) {
    std::string_view core = lowered;
    while (!core.empty() && (is_quote(core.front()) || core.front() == '{' || core.front() == '(' ||
                             core.front() == '[' || core.front() == ','))
        core.remove_prefix(1);
    const auto sep = core.find_first_of("=:");
    std::string_view name = core.substr(0, sep);
    while (!name.empty() && is_quote(name.back())) name.remove_suffix(1);
    if (sep == std::string_view::npos) {
        // A bare word must be the sensitive word itself: "tokens" and "token_id" are ordinary.
        while (!name.empty() && (name.back() == ',' || name.back() == ';')) name.remove_suffix(1);
        for (auto w : kSensitive)
            if (name == w) return Sensitive::ExpectsValue;
        return after_mot_de && name == "passe" ? Sensitive::ExpectsValue : Sensitive::No;
    }
    if (name.empty() || !is_sensitive_name(std::string(name), after_mot_de)) return Sensitive::No;
    std::string_view value = core.substr(sep + 1);
    while (!value.empty() && (is_quote(value.front()) || value.front() == '=' || value.front() == ':'))
        value.remove_prefix(1);
    return value.empty() ? Sensitive::ExpectsValue : Sensitive::WithValue;
}

// A word made only of the sign between a name and its value ("password : x").
bool is_separator(std::string_view word) { return word == ":" || word == "=" || word == "=>"; }

bool is_key_char(char c) { return text::is_ascii_alnum(c) || c == '_' || c == '-'; }

bool key_body(std::string_view s, std::size_t prefix, std::size_t at_least) {
    if (s.size() < prefix + at_least) return false;
    for (char c : s.substr(prefix))
        if (!is_key_char(c)) return false;
    return true;
}

bool upper_alnum(std::string_view s) {
    for (char c : s)
        if (!(text::is_ascii_digit(c) || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// A credential recognised by the shape providers give it, without any word
// before it: OpenAI and Anthropic keys, GitHub, GitLab and Slack tokens, AWS
// access key ids and Google API keys.
bool is_key_shaped_piece(std::string_view s) {
    if (s.starts_with("sk-")) return key_body(s, 3, 16);
    for (std::string_view p : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})
        if (s.starts_with(p)) return key_body(s, p.size(), 20);
    if (s.starts_with("github_pat_")) return key_body(s, 11, 20);
    if (s.starts_with("glpat-")) return key_body(s, 6, 20);
    if (s.size() > 5 && s.starts_with("xox") && std::string_view("abprs").find(s[3]) != std::string_view::npos &&
        s[4] == '-')
        return key_body(s, 5, 10);
    if (s.starts_with("AKIA") || s.starts_with("ASIA")) return s.size() == 20 && upper_alnum(s.substr(4));
    if (s.starts_with("AIza")) return key_body(s, 4, 30);
    return false;
}

bool is_key_shaped(std::string_view word) {
    // The key may stand alone, in quotes or brackets, or after "name=" or "name:".
    std::size_t start = 0;
    while (start <= word.size()) {
        auto end = word.find_first_of("=:", start);
        if (end == std::string_view::npos) end = word.size();
        std::string_view piece = word.substr(start, end - start);
        while (!piece.empty() && !is_key_char(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && !is_key_char(piece.back())) piece.remove_suffix(1);
        if (is_key_shaped_piece(piece)) return true;
        start = end + 1;
    }
    return false;
}

std::string_view strip_both(std::string_view s, auto&& drop) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
    return s;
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
    bool redact_next = false;
    bool in_quoted_value = false;  // a quoted value spans words until its closing quote
    std::string before_last, last;  // the two previous words, lowered
    for (const auto& word : words) {
        const std::string lowered = text::ascii_lower(word);
        const bool after_mot_de = (before_last == "mot" || before_last == "mots") && last == "de";
        before_last = std::move(last);
        last = lowered;
        if (in_quoted_value) {
            out.emplace_back("<redacted>");
            in_quoted_value = word.find_first_of(kQuotes) == std::string::npos;
            continue;
        }
        if (const auto sensitive = classify(lowered, after_mot_de); sensitive != Sensitive::No) {
            // Checked before the pending value: "Authorization: Bearer x" hides all three.
            out.emplace_back("<redacted>");
            redact_next = sensitive == Sensitive::ExpectsValue;
            continue;
        }
        if (redact_next) {
            if (is_separator(word)) {
                out.push_back(word);
                continue;
            }
            out.emplace_back("<redacted>");
            redact_next = false;
            // An opening quote without its closing one: the value goes on.
            in_quoted_value = word.size() > 1 && is_quote(word.front()) &&
                              word.find_first_of(kQuotes, 1) == std::string::npos;
            continue;
        }
        if (is_key_shaped(word)) {
            out.emplace_back("<redacted>");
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
    }
    return text::take_chars(text::join(out, " "), kMaxChars);
}

}  // namespace vorlane::diagnostics
