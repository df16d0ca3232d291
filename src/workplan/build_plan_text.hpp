#pragma once
// What the generated build plans of both programs share: a sealed
// consultation is carried out by an implementer, an independent reviewer and
// an optional validator chosen among the bound workers, written as an
// ordinary Work Plan text. Here are the rules of choosing them, of writing
// values that the Work Plan reader takes back unchanged, and of telling which
// project gates and paths cannot be written so.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::workplan {

// Agent short name -> exact tmux target, one entry per bound worker.
using BoundAgents = std::map<std::string, std::string>;

inline constexpr std::array<std::string_view, 4> kImplementerOrder{"grok", "codex", "zudar", "kimi"};
inline constexpr std::array<std::string_view, 4> kReviewerOrder{"codex", "zudar", "grok", "kimi"};
inline constexpr std::array<std::string_view, 4> kValidatorOrder{"zudar", "grok", "codex", "kimi"};

// The first name of `order` that is bound and is none of `excluded`.
std::optional<std::string> first_bound(const BoundAgents& bound, std::span<const std::string_view> order,
                                       std::initializer_list<std::string_view> excluded = {});

// The relief of a role held by `agent`: the bound names of the implementer
// order other than `agent`, in that order.
std::vector<std::string> bound_fallbacks(const BoundAgents& bound, std::string_view agent);

// A free text made fit for a double-quoted Work Plan value: NUL and line
// breaks become spaces, double quotes apostrophes, white space runs one
// space, leading and trailing white space go.
std::string plan_string(std::string_view text);
// `["a", "b"]`, every item through plan_string; `[]` when empty.
std::string plan_array(const std::vector<std::string>& items);
// The value between double quotes, unchanged.
std::string plan_quoted(std::string_view value);
// Appends the line "key = value\n".
void plan_line(std::string& out, std::string_view key, std::string_view value);

// A project list entry that a plan would not carry as it is, and why: the
// reader splits lists at every comma and drops double quotes, and writing
// collapses white space and turns control characters into spaces.
struct Untranscribable {
    enum class Flaw { CommaOrQuote, SpacingOrControl };
    std::size_t position = 0;  // from 1
    Flaw flaw = Flaw::CommaOrQuote;
};

// The first entry of `entries` that plan_array would not write so that the
// Work Plan reader gives it back exactly, if any.
std::optional<Untranscribable> first_untranscribable(const std::vector<std::string>& entries);

}  // namespace vorlane::workplan
