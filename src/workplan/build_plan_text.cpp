/*
 * Chooses the workers of a generated plan and renders its values as Work Plan text. The two
 * choosers walk a fixed order of preference and keep the names that are bound. plan_line writes a
 * value as given, so it must already be rendered by plan_quoted or plan_array; plan_quoted cleans
 * nothing, so free text goes through plan_string first.
 */
#include "workplan/build_plan_text.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace vorlane::workplan {

namespace {

bool is_bound(const BoundAgents& bound, std::string_view name) { return bound.find(std::string(name)) != bound.end(); }

}  // namespace

std::optional<std::string> first_bound(const BoundAgents& bound, std::span<const std::string_view> order,
                                       std::initializer_list<std::string_view> excluded) {
    for (std::string_view name : order) {
        // An excluded name is passed over even when bound: with grok and codex bound and grok
        // excluded, kImplementerOrder gives codex.
        if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
        if (is_bound(bound, name)) return std::string(name);
    }
    return std::nullopt;
}

std::vector<std::string> bound_fallbacks(const BoundAgents& bound, std::string_view agent) {
    std::vector<std::string> out;
    for (std::string_view name : kImplementerOrder)
        if (name != agent && is_bound(bound, name)) out.emplace_back(name);
    return out;
}

std::string plan_string(std::string_view text) {
    std::string s = text::decode_lossy(text);
    for (char& c : s) {
        // The reader knows no escapes, so a double quote inside the value cannot be kept.
        if (c == '\0' || c == '\n' || c == '\r') c = ' ';
        else if (c == '"') c = '\'';
    }
    return text::join(text::split_whitespace(s), " ");
}

std::string plan_quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

std::string plan_array(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    quoted.reserve(items.size());
    for (const std::string& item : items) quoted.push_back(plan_quoted(plan_string(item)));
    return "[" + text::join(quoted, ", ") + "]";
}

void plan_line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

std::optional<Untranscribable> first_untranscribable(const std::vector<std::string>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        // Tested first, because plan_string also changes a double quote and the entry would
        // otherwise be reported as SpacingOrControl.
        if (entry.find(',') != std::string::npos || entry.find('"') != std::string::npos)
            return Untranscribable{i + 1, Untranscribable::Flaw::CommaOrQuote};
        // An empty entry needs its own test, since plan_string leaves it unchanged.
        if (entry.empty() || plan_string(entry) != entry)
            return Untranscribable{i + 1, Untranscribable::Flaw::SpacingOrControl};
    }
    return std::nullopt;
}

}  // namespace vorlane::workplan
