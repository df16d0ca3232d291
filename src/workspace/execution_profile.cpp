#include "workspace/execution_profile.hpp"

#include <array>
#include <vector>

#include "support/text.hpp"
#include "support/json.hpp"

namespace vorlane::execution_profile {

namespace {

struct EffortWord {
    std::string_view word;
    EffortLevel::Value value;
};

constexpr std::array<EffortWord, 12> EFFORT_WORDS = {{
    {"minimal", EffortLevel::Minimal}, {"mini", EffortLevel::Minimal},
    {"low", EffortLevel::Low},         {"light", EffortLevel::Low},
    {"medium", EffortLevel::Medium},   {"med", EffortLevel::Medium},
    {"standard", EffortLevel::Medium}, {"high", EffortLevel::High},
    {"ultra", EffortLevel::Ultra},     {"xhigh", EffortLevel::Ultra},
    {"max", EffortLevel::Ultra},       {"maximum", EffortLevel::Ultra},
}};

constexpr std::array<std::string_view, 6> LEVEL_WORDS = {"minimal", "low", "medium", "high", "ultra", "unknown"};
constexpr std::array<std::string_view, 6> QUOTA_WORDS = {"healthy",   "low",       "critical",
                                                          "exhausted", "unlimited", "unknown"};

constexpr std::size_t SCREEN_WINDOW = 120;
constexpr std::size_t CLEAN_LIMIT = 96;

template <class J>
Result<EffortLevel> effort_from_json(const J& value) {
    if (!value.is_string()) return EffortLevel::from_word(json::dump_compact(value));
    return EffortLevel::from_word(value.template get_ref<const std::string&>());
}

// The last `limit` lines of the screen, bottom line first.
std::vector<std::string_view> bottom_up(std::string_view screen, std::size_t limit) {
    auto all = text::lines(screen);
    std::vector<std::string_view> out;
    for (std::size_t i = all.size(); i > 0 && out.size() < limit; --i) out.push_back(all[i - 1]);
    return out;
}

std::optional<std::string> known_mode(std::string_view word) {
    if (!EffortLevel::parse(word).known()) return std::nullopt;
    return clean_value(word);
}

struct ModelAndMode {
    std::optional<std::string> model;
    std::optional<std::string> mode;
};

// The status line "… model: NAME [words…] / …" nearest the bottom.
ModelAndMode from_status_line(const std::vector<std::string_view>& window) {
    for (std::string_view line : window) {
        if (!text::contains(text::ascii_lower(line), "model:")) continue;
        std::string_view rest = line.substr(line.find(':') + 1);
        rest = rest.substr(0, rest.find('/'));
        const auto words = text::split_whitespace(text::trim(rest));
        if (words.empty() || text::ascii_lower(words[0]) == "loading") return {};
        ModelAndMode found;
        found.model = clean_value(words[0]);
        for (std::size_t i = 1; i < words.size() && !found.mode; ++i) found.mode = known_mode(words[i]);
        return found;
    }
    return {};
}

// The Claude client's "… with WORD effort" phrase nearest the bottom.
std::optional<std::string> from_effort_phrase(const std::vector<std::string_view>& window) {
    for (std::string_view line : window) {
        const std::string lower = text::ascii_lower(line);
        const auto with = lower.find(" with ");
        if (with == std::string::npos) continue;
        const auto from = with + 6;
        const auto effort = lower.find(" effort", from);
        if (effort == std::string::npos) continue;
        const auto words = text::split_whitespace(std::string_view(line).substr(from, effort - from));
        if (words.empty()) continue;
        if (auto mode = known_mode(words[0])) return mode;
    }
    return std::nullopt;
}

// Pieces of a banner line, split at "(", ")", "·" and white space.
std::vector<std::string> banner_pieces(std::string_view candidate) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t pos = 0;
    while (pos < candidate.size()) {
        const std::size_t here = pos;
        const char32_t c = text::next_char(candidate, pos);
        if (c == U'(' || c == U')' || c == U'·' || text::is_space(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.append(candidate.substr(here, pos - here));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string_view> banner_prefixes(std::string_view agent) {
    if (agent == "zudar") return {"zudar ", "claude ", "opus ", "sonnet ", "haiku "};
    if (agent == "grok") return {"grok "};
    if (agent == "kimi") return {"kimi "};
    return {};
}

// A line without the logo a client draws in front of its banner (block
// elements, box drawing, braille dots) and without surrounding white space.
std::string_view without_logo(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t next = pos;
        const char32_t c = text::next_char(line, next);
        const bool logo = (c >= 0x2500 && c <= 0x259F) || (c >= 0x2800 && c <= 0x28FF);
        if (!logo && !text::is_space(c)) break;
        pos = next;
    }
    return text::trim(line.substr(pos));
}

// The part of a banner candidate that names the model: up to its effort
// phrase or its next field.
std::string_view banner_head(std::string_view candidate) {
    return candidate.substr(0, std::min({candidate.find("·"), candidate.find('('), candidate.find(" with ")}));
}

// A banner names a model in a few words; a sentence that merely begins with
// the client's name ("Claude Code'll be able to read, edit, and execute files
// here." in its folder question), or the client's own name and version
// ("Claude Code v2.1.346"), names none.
bool banner_like(std::string_view candidate) {
    const std::string_view head = text::trim(banner_head(candidate));
    if (head.starts_with("claude code") || text::split_whitespace(head).size() > 4) return false;
    const std::string_view line = text::trim(candidate);
    if (line.ends_with(".")) return false;
    for (std::string_view prose : {"'", "’", ",", "?", "!"})
        if (text::contains(line, prose)) return false;
    return true;
}

// codex's footer under its composer: "stub-model max · /folder[ · task]",
// the model and the effort ("default" when none was chosen), among the last
// few rows drawn.
std::optional<ModelAndMode> from_codex_footer(const std::vector<std::string_view>& window) {
    constexpr std::size_t FOOTER_ROWS = 6;
    std::size_t rows = 0;
    for (std::string_view raw : window) {
        const std::string_view line = text::trim(raw);
        if (line.empty()) continue;
        if (++rows > FOOTER_ROWS) break;
        const auto dot = line.find(" · ");
        if (dot == std::string_view::npos) continue;
        const auto words = text::split_whitespace(line.substr(0, dot));
        if (words.size() != 2) continue;
        const std::string effort = text::ascii_lower(words[1]);
        if (effort != "default" && effort != "none" && !EffortLevel::parse(effort).known()) continue;
        ModelAndMode found;
        found.model = clean_value(words[0]);
        if (found.model->empty()) continue;
        found.mode = known_mode(effort);
        return found;
    }
    return std::nullopt;
}

// The Claude client's effort indicator "◐ medium · /effort" (its glyph
// follows the level), nearest the bottom.
std::optional<std::string> from_effort_indicator(const std::vector<std::string_view>& window) {
    for (std::string_view line : window) {
        const auto at = line.find(" · /effort");
        if (at == std::string_view::npos) continue;
        const auto words = text::split_whitespace(line.substr(0, at));
        if (words.empty()) continue;
        if (auto mode = known_mode(words.back())) return mode;
    }
    return std::nullopt;
}

// The model and effort a client prints in its banner, such as "Opus 4.1 · high"
// or "Opus 5.5 with high effort · API Usage Billing".
std::optional<ModelAndMode> from_banner(std::string_view agent, const std::vector<std::string_view>& window) {
    const auto prefixes = banner_prefixes(agent);
    for (std::string_view raw : window) {
        const std::string line = text::ascii_lower(without_logo(raw));
        std::optional<std::string> candidate;
        for (std::string_view prefix : prefixes)
            if (line.starts_with(prefix)) candidate = line;
        if (!candidate && agent == "grok") {
            // "· grok-4 …" in a status line, or the footer's "≋ grok-code-fast-1".
            const std::string_view view = line;
            if (const auto at = view.find("· grok "); at != std::string_view::npos) {
                candidate = std::string(text::trim(view.substr(at + std::string_view("· ").size())));
            } else if (const auto mark = view.find("≋ "); mark != std::string_view::npos) {
                const std::string_view rest = text::trim(view.substr(mark + std::string_view("≋ ").size()));
                if (!rest.empty()) candidate = std::string(rest);
            }
        }
        if (!candidate || !banner_like(*candidate)) continue;
        ModelAndMode found;
        for (const auto& piece : banner_pieces(*candidate))
            if ((found.mode = known_mode(piece))) break;
        // The model ends where its effort phrase or the next field begins.
        const auto words = text::split_whitespace(text::trim(banner_head(*candidate)));
        if (!words.empty()) found.model = clean_value(text::join(words, "-"));
        return found;
    }
    return std::nullopt;
}

// The percentage written just before the line's first "%": a whole number or
// a decimal one (point or comma), read in full.
std::optional<double> percent_before_sign(std::string_view line) {
    const auto sign = line.find('%');
    if (sign == std::string_view::npos) return std::nullopt;
    auto digits_before = [&](std::size_t end) {
        std::size_t start = end;
        while (start > 0 && text::is_ascii_digit(line[start - 1])) --start;
        return start;
    };
    std::size_t start = digits_before(sign);
    if (start == sign) return std::nullopt;
    std::size_t whole_end = sign;
    if (start >= 2 && (line[start - 1] == '.' || line[start - 1] == ',') && text::is_ascii_digit(line[start - 2])) {
        whole_end = start - 1;
        start = digits_before(whole_end);
    }
    // Leading zeros aside, more than three digits cannot be a percentage.
    std::size_t first = start;
    while (first + 1 < whole_end && line[first] == '0') ++first;
    if (whole_end - first > 3) return std::nullopt;
    double value = static_cast<double>(*text::parse_u64(line.substr(first, whole_end - first)));
    if (whole_end != sign) {
        double scale = 0.1;
        for (std::size_t i = whole_end + 1; i < sign; ++i, scale /= 10) value += (line[i] - '0') * scale;
    }
    return value;
}

QuotaState quota_from_screen(std::string_view screen) {
    const std::string lower = text::ascii_lower(screen);
    for (std::string_view m : {"quota reached", "usage limit reached", "limit exhausted"})
        if (text::contains(lower, m)) return QuotaState::Exhausted;
    for (std::string_view line : bottom_up(lower, SCREEN_WINDOW)) {
        bool about_quota = false;
        for (std::string_view m : {"limit", "quota", "usage", "credit", "less than", "moins de"})
            about_quota = about_quota || text::contains(line, m);
        if (!about_quota) continue;
        const auto p = percent_before_sign(line);
        if (!p || *p > 100) continue;
        if (*p == 0) return QuotaState::Exhausted;
        if (*p <= 10) return QuotaState::Critical;
        if (*p <= 25) return QuotaState::Low;
        return QuotaState::Healthy;
    }
    for (std::string_view m : {"approaching rate limits", "rate limit reminder", "usage limit"})
        if (text::contains(lower, m)) return QuotaState::Low;
    return QuotaState::Unknown;
}

}  // namespace

EffortLevel EffortLevel::parse(std::string_view text) {
    const std::string word = text::ascii_lower(text::trim(text));
    for (const auto& w : EFFORT_WORDS)
        if (w.word == word) return w.value;
    return Unknown;
}

Result<EffortLevel> EffortLevel::from_word(std::string_view word) {
    for (std::size_t i = 0; i < LEVEL_WORDS.size(); ++i)
        if (LEVEL_WORDS[i] == word) return EffortLevel(static_cast<Value>(i));
    return fail("niveau d'effort invalide : " + text::decode_lossy(word) +
                " (valeurs acceptées : minimal, low, medium, high, ultra, unknown)");
}

Result<EffortLevel> EffortLevel::from_json(const json::Json& value) { return effort_from_json(value); }
Result<EffortLevel> EffortLevel::from_json(const json::OrderedJson& value) { return effort_from_json(value); }

std::string_view EffortLevel::word() const { return LEVEL_WORDS[value_]; }

std::string_view to_string(EffortLevel level) { return level.word(); }

std::string_view to_string(QuotaState state) { return QUOTA_WORDS[static_cast<std::size_t>(state)]; }

std::optional<QuotaState> parse_quota_state(std::string_view word) {
    for (std::size_t i = 0; i < QUOTA_WORDS.size(); ++i)
        if (QUOTA_WORDS[i] == word) return static_cast<QuotaState>(i);
    return std::nullopt;
}

bool is_profile_value_char(char c) {
    return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' ||
           c == '_';
}

std::string clean_value(std::string_view input) {
    std::string out;
    for (char c : text::trim(input)) {
        if (out.size() == CLEAN_LIMIT) break;
        // Bytes of multi-byte characters are never allowed, so they drop out whole.
        if (is_profile_value_char(c)) out.push_back(c);
    }
    return text::ascii_lower(out);
}

ExecutionProfile ExecutionProfile::local(std::string_view agent, std::string_view model) {
    ExecutionProfile p;
    p.agent_id = clean_value(agent);
    p.provider_id = "local";
    p.client_id = "ollama";
    p.source = "local_runtime";
    p.model_id = clean_value(model);
    p.effort = EffortLevel::Unknown;
    p.quota_state = QuotaState::Unlimited;
    return p;
}

ExecutionProfile ExecutionProfile::observed(std::string_view agent_name, std::string_view screen) {
    ExecutionProfile p;
    const std::string agent = text::ascii_lower(text::trim(agent_name));
    if (agent == "zudar") {
        p.provider_id = "anthropic", p.client_id = "claude-code";
    } else if (agent == "codex") {
        p.provider_id = "openai", p.client_id = "codex-cli";
    } else if (agent == "grok") {
        p.provider_id = "xai", p.client_id = "grok-cli";
    } else if (agent == "kimi") {
        p.provider_id = "moonshot", p.client_id = "kimi-cli";
    } else {
        p.provider_id = "unknown", p.client_id = "unknown";
    }
    p.agent_id = clean_value(agent_name);
    p.source = "client_ui";

    // A no-break space counts as the space the markers below are written with.
    const std::string plain = text::replace_all(screen, "\u00A0", " ");
    const auto window = bottom_up(plain, SCREEN_WINDOW);
    // codex draws its model and effort under its composer; a "Model:" line of
    // an older /status card above it may be stale.
    ModelAndMode found = agent == "codex" ? from_codex_footer(window).value_or(ModelAndMode{}) : ModelAndMode{};
    if (!found.model) found = from_status_line(window);
    if (agent == "zudar" && !found.mode) found.mode = from_effort_phrase(window);
    if (!found.model) found = from_banner(agent, window).value_or(ModelAndMode{});
    // The Claude client's indicator shows the effort in force now, also when
    // it was changed after the banner was drawn.
    if (agent == "zudar")
        if (auto effort = from_effort_indicator(window)) found.mode = std::move(effort);
    p.model_id = std::move(found.model);
    p.mode_id = std::move(found.mode);
    p.effort = p.mode_id ? EffortLevel::parse(*p.mode_id) : EffortLevel::Unknown;
    p.quota_state = quota_from_screen(screen);
    return p;
}

std::string ExecutionProfile::identity() const {
    return provider_id + ":" + client_id + ":" + agent_id + ":" + model_id.value_or("unknown") + ":" +
           mode_id.value_or("default");
}

Result<void> ExecutionProfile::validate() const {
    auto clean_id = [](const std::string& v) { return !v.empty() && clean_value(v) == v; };
    if (schema != PROFILE_SCHEMA || !clean_id(agent_id) || !clean_id(provider_id) || !clean_id(client_id))
        return fail("identité de profil d'exécution invalide");
    if ((model_id && !clean_id(*model_id)) || (mode_id && !clean_id(*mode_id)))
        return fail("modèle ou mode d'exécution invalide");
    if (source != "declared" && source != "local_runtime" && source != "client_ui")
        return fail("source de profil d'exécution inconnue");
    return {};
}

}  // namespace vorlane::execution_profile
