#include "diagnostics/redaction.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include "support/text.hpp"

namespace vorlane::diagnostics {

namespace {

constexpr std::array<std::string_view, 8> kSensitive = {
    "authorization", "bearer", "token", "secret", "password", "cookie", "api_key", "apikey"};

constexpr std::size_t kMaxChars = 360;

bool is_sensitive(std::string_view lowered) {
    for (auto w : kSensitive) {
        if (lowered == w) return true;
        if (lowered.size() > w.size() && lowered.starts_with(w) &&
            (lowered[w.size()] == '=' || lowered[w.size()] == ':'))
            return true;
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
    for (const auto& word : words) {
        const std::string lowered = text::ascii_lower(word);
        if (redact_next) {
            out.emplace_back("<redacted>");
            redact_next = false;
        } else if (is_sensitive(lowered)) {
            out.emplace_back("<redacted>");
            redact_next = word.find('=') == std::string::npos && word.find(':') == std::string::npos;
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
