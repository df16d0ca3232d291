#pragma once
// The Work Plan of a build from a sealed consultation: an implementation, an
// independent review and, when a third session is bound, a validation, each
// allowed the project's own paths plus its own artefact file and green only
// when the project's gates pass and that artefact exists. Pure: it reads and
// writes nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workplan/build_plan_text.hpp"

namespace vorlane::desktop {

// The agents the build request binds to a pane, by lower-cased short name.
using AvailableAgents = workplan::BoundAgents;

inline constexpr std::array<std::string_view, 3> kBuildPreferred{"grok", "codex", "zudar"};

// The first preferred name available; failing that, any available agent.
std::optional<std::string> choose_build_agent(const AvailableAgents& available,
                                              std::span<const std::string_view> preferred);
// The first of codex, zudar, grok, kimi available besides the implementer.
std::optional<std::string> choose_review_agent(const AvailableAgents& available, std::string_view implementer);
// The first of zudar, grok, codex, kimi available besides both.
std::optional<std::string> choose_validation_agent(const AvailableAgents& available, std::string_view implementer,
                                                   std::string_view reviewer);
// grok, codex, zudar, kimi, as far as available and other than `agent`.
std::vector<std::string> ordered_build_fallbacks(const AvailableAgents& available, std::string_view agent);

// The four files one build's tasks exchange, in the project folder.
struct BuildArtefacts {
    std::string synthesis;    // "VORLANE-SPEC-{n}.md", written by the build itself
    std::string implemented;  // "VORLANE-IMPLEMENTED-{n}.md"
    std::string review;       // "VORLANE-REVIEW-{n}.md"
    std::string validated;    // "VORLANE-VALIDATED-{n}.md"

    static BuildArtefacts numbered(std::uint64_t n);
};

struct BuildRoles {
    std::string implementer;
    std::string reviewer;
    std::optional<std::string> validator;
};

// The roles of a build over these agents, or the refusal when no second
// session can review independently.
Result<BuildRoles> choose_build_roles(const AvailableAgents& available);

// The plan's text, line by line, each ended by a line feed. A project gate
// or allowed path that the plan could not carry exactly (a comma, a double
// quote, white space the writing would collapse) is refused rather than run
// altered.
Result<std::string> render_build_plan(std::string_view task, const std::vector<std::string>& allowed_paths,
                                      const std::vector<std::string>& gates, const AvailableAgents& available,
                                      const BuildRoles& roles, const BuildArtefacts& artefacts);

}  // namespace vorlane::desktop
