#include "usage/summary.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "support/saturating.hpp"
#include "support/text.hpp"
#include "support/wilson.hpp"
#include "usage/ledger.hpp"
#include "workspace/agent.hpp"

namespace vorlane::usage_ledger {

namespace {

// The number of distinct texts, compared byte for byte.
std::uint64_t distinct(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return static_cast<std::uint64_t>(std::unique(texts.begin(), texts.end()) - texts.begin());
}

// The arrangement an observation stands for: its own name, else its agents
// as stored, joined with "+".
std::string arrangement_key(const UsageObservation& o) {
    return o.arrangement.empty() ? text::join(o.agents, "+") : o.arrangement;
}

bool is_cloud_run(const UsageObservation& o) {
    return std::any_of(o.agents.begin(), o.agents.end(), [](const std::string& a) { return is_cloud_agent(a); });
}

// A bound scaled to percent, kept within 0..100 and scaled back.
double clamp_unit(double bound) { return std::clamp(bound * 100.0, 0.0, 100.0) / 100.0; }

bool is_roster_local(std::string_view name) {
    const auto entry = agent::find(name);
    return entry && entry->kind != agent::AgentKind::Cloud;
}

// Best first: higher lower bound, more successes, more observations, local
// before cloud, then the name. Bounds that do not compare count as equal.
bool ranks_before(const AgentRecommendation& a, const AgentRecommendation& b) {
    if (a.wilson_low > b.wilson_low) return true;
    if (a.wilson_low < b.wilson_low) return false;
    if (a.successes != b.successes) return a.successes > b.successes;
    if (a.observations != b.observations) return a.observations > b.observations;
    if (a.local != b.local) return a.local;
    return a.agent < b.agent;
}

}  // namespace

bool is_cloud_agent(std::string_view entry) {
    const std::string_view trimmed = text::trim(entry);
    if (trimmed.empty()) return false;
    const std::string name = text::ascii_lower(trimmed);
    return name == "zudar" || name == "codex" || name == "grok" || name == "kimi";
}

WilsonInterval wilson_95(std::uint32_t successes, std::uint32_t observations) {
    if (observations == 0) return {};
    const auto bounds = stats::wilson_95(successes, observations);
    return {clamp_unit(bounds.low), clamp_unit(bounds.high)};
}

UsageSummary summarize(const std::vector<UsageObservation>& observations) {
    UsageSummary s;
    s.count = observations.size();
    std::vector<std::string> projects;
    std::vector<std::string> arrangements;
    std::uint64_t elapsed_sum = 0;
    std::uint64_t cloud_elapsed_sum = 0;
    for (const auto& o : observations) {
        if (o.terminal_status == "succeeded") ++s.succeeded;
        else if (o.terminal_status == "failed") ++s.failed;
        else if (o.terminal_status == "cancelled") ++s.cancelled;
        projects.push_back(o.project_id);
        arrangements.push_back(arrangement_key(o));
        elapsed_sum = saturating_add(elapsed_sum, o.elapsed_secs);
        if (o.token_kind == "measured") {
            ++s.measured_token_observations;
            s.measured_prompt_tokens_total =
                saturating_add(s.measured_prompt_tokens_total, o.measured_prompt_tokens.value_or(0));
            s.measured_generated_tokens_total =
                saturating_add(s.measured_generated_tokens_total, o.measured_generated_tokens.value_or(0));
        }
        if (is_cloud_run(o)) {
            ++s.cloud_runs;
            if (o.gate_success) ++s.cloud_gate_success;
            cloud_elapsed_sum = saturating_add(cloud_elapsed_sum, o.elapsed_secs);
        } else {
            ++s.local_only_runs;
        }
    }
    s.projects = distinct(std::move(projects));
    s.arrangements = distinct(std::move(arrangements));
    s.mean_elapsed_secs = s.count == 0 ? 0 : elapsed_sum / s.count;
    s.cloud_mean_elapsed_secs = s.cloud_runs == 0 ? 0 : cloud_elapsed_sum / s.cloud_runs;
    s.ready_for_ml = s.count >= kReadyObservations && s.projects >= kReadyProjects;
    s.ready_for_ml_reason =
        s.ready_for_ml ? "seuil minimal d'observations comparables atteint ; validation hors echantillon encore requise"
                       : fmt::format("besoin d'au moins {} observations sur {} projets (actuel: {} obs / {} projets)",
                                     kReadyObservations, kReadyProjects, s.count, s.projects);
    return s;
}

std::vector<AgentRecommendation> rank_agents(const std::vector<UsageObservation>& observations, std::size_t limit) {
    struct Counts {
        std::uint32_t observations = 0;
        std::uint32_t successes = 0;
    };
    std::map<std::string, Counts> by_agent;
    for (const auto& o : observations) {
        for (const auto& name : o.agents) {
            Counts& c = by_agent[name];
            c.observations = saturating_add<std::uint32_t>(c.observations, 1);
            if (o.gate_success) c.successes = saturating_add<std::uint32_t>(c.successes, 1);
        }
    }
    std::vector<AgentRecommendation> out;
    for (const auto& [name, c] : by_agent) {
        // Names of the measurement pipe's own fixtures are never advice.
        if (text::contains(name, "correct_") || text::contains(name, "broken_")) continue;
        AgentRecommendation r;
        r.agent = name;
        r.observations = c.observations;
        r.successes = c.successes;
        r.success_rate = c.observations == 0 ? 0.0 : static_cast<double>(c.successes) / c.observations;
        const auto bounds = wilson_95(c.successes, c.observations);
        r.wilson_low = bounds.low;
        r.wilson_high = bounds.high;
        r.local = is_roster_local(name);
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), ranks_before);
    out.resize(std::min(out.size(), std::clamp<std::size_t>(limit, 1, kMaxRecommendations)));
    return out;
}

UsageSummary summary(const std::filesystem::path& root) { return summarize(list(root, kSummaryWindow)); }

std::vector<AgentRecommendation> recommend_agents(const std::filesystem::path& root, std::size_t limit) {
    return rank_agents(list(root, kSummaryWindow), limit);
}

}  // namespace vorlane::usage_ledger
