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

// The number of distinct values (texts compared byte for byte).
template <class T>
std::uint64_t distinct(std::vector<T> texts) {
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

namespace {

// What the summary counts of one observation: a few numbers, and its project
// and arrangement as indexes into the names met so far.
struct Counted {
    std::uint64_t elapsed_secs = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t generated_tokens = 0;
    std::uint32_t project = 0;
    std::uint32_t arrangement = 0;
    char status = 0;  // 's', 'f', 'c' or 0
    bool measured = false;
    bool cloud = false;
    bool gate_success = false;
};

// Gives each distinct text its index; the texts themselves are kept once.
class Names {
public:
    std::uint32_t index(std::string text) {
        auto [it, added] = index_.try_emplace(std::move(text), static_cast<std::uint32_t>(index_.size()));
        return it->second;
    }

private:
    std::map<std::string, std::uint32_t> index_;
};

Counted counted(const UsageObservation& o, Names& projects, Names& arrangements) {
    Counted c;
    c.elapsed_secs = o.elapsed_secs;
    c.status = o.terminal_status == "succeeded" ? 's'
               : o.terminal_status == "failed"  ? 'f'
               : o.terminal_status == "cancelled" ? 'c'
                                                  : 0;
    c.measured = o.token_kind == "measured";
    if (c.measured) {
        c.prompt_tokens = o.measured_prompt_tokens.value_or(0);
        c.generated_tokens = o.measured_generated_tokens.value_or(0);
    }
    c.cloud = is_cloud_run(o);
    c.gate_success = o.gate_success;
    c.project = projects.index(o.project_id);
    c.arrangement = arrangements.index(arrangement_key(o));
    return c;
}

template <class Range>
UsageSummary summarize_counted(const Range& all) {
    UsageSummary s;
    std::vector<std::uint32_t> projects;
    std::vector<std::uint32_t> arrangements;
    std::uint64_t elapsed_sum = 0;
    std::uint64_t cloud_elapsed_sum = 0;
    for (const Counted& c : all) {
        ++s.count;
        if (c.status == 's') ++s.succeeded;
        else if (c.status == 'f') ++s.failed;
        else if (c.status == 'c') ++s.cancelled;
        projects.push_back(c.project);
        arrangements.push_back(c.arrangement);
        elapsed_sum = saturating_add(elapsed_sum, c.elapsed_secs);
        if (c.measured) {
            ++s.measured_token_observations;
            s.measured_prompt_tokens_total = saturating_add(s.measured_prompt_tokens_total, c.prompt_tokens);
            s.measured_generated_tokens_total = saturating_add(s.measured_generated_tokens_total, c.generated_tokens);
        }
        if (c.cloud) {
            ++s.cloud_runs;
            if (c.gate_success) ++s.cloud_gate_success;
            cloud_elapsed_sum = saturating_add(cloud_elapsed_sum, c.elapsed_secs);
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

// A heap entry: the place of an observation in the listing order, and what
// is kept of it.
template <class T>
struct Placed {
    std::uint64_t recorded_at = 0;
    std::size_t line = 0;
    T value;
};

// Listing order: newest first, equal times in file order.
template <class T>
bool placed_before(const Placed<T>& a, const Placed<T>& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at > b.recorded_at;
    return a.line < b.line;
}

// Keeps the best `window` entries met, its worst on top.
template <class T>
void keep_best(std::vector<Placed<T>>& heap, Placed<T> entry, std::size_t window) {
    if (heap.size() == window) {
        if (window == 0 || !placed_before(entry, heap.front())) return;
        std::pop_heap(heap.begin(), heap.end(), placed_before<T>);
        heap.back() = std::move(entry);
    } else {
        heap.push_back(std::move(entry));
    }
    std::push_heap(heap.begin(), heap.end(), placed_before<T>);
}

}  // namespace

UsageSummary summarize(const std::vector<UsageObservation>& observations) {
    Names projects;
    Names arrangements;
    std::vector<Counted> all;
    all.reserve(observations.size());
    for (const auto& o : observations) all.push_back(counted(o, projects, arrangements));
    return summarize_counted(all);
}

UsageOverview overview(const std::filesystem::path& root, std::size_t newest_limit) {
    Names projects;
    Names arrangements;
    std::vector<Placed<Counted>> counted_heap;
    std::vector<Placed<UsageObservation>> newest_heap;
    const std::size_t newest_window = newest_limit == 0 ? 0 : std::min(newest_limit, kMaxWindow);
    for_each_valid(root, [&](UsageObservation&& o, std::size_t line) {
        keep_best(counted_heap, Placed<Counted>{o.recorded_at, line, counted(o, projects, arrangements)},
                  kSummaryWindow);
        if (newest_window > 0) keep_best(newest_heap, Placed<UsageObservation>{o.recorded_at, line, std::move(o)},
                                         newest_window);
    });
    UsageOverview out;
    std::vector<Counted> kept;
    kept.reserve(counted_heap.size());
    for (auto& p : counted_heap) kept.push_back(p.value);
    out.summary = summarize_counted(kept);
    std::sort_heap(newest_heap.begin(), newest_heap.end(), placed_before<UsageObservation>);
    out.newest.reserve(newest_heap.size());
    for (auto& p : newest_heap) out.newest.push_back(std::move(p.value));
    return out;
}

bool reached_no_agent(const UsageObservation& o) {
    return o.turns_total == 0 && o.terminal_status == "unknown" && !o.gate_success;
}

std::vector<AgentRecommendation> rank_agents(const std::vector<UsageObservation>& observations, std::size_t limit) {
    struct Counts {
        std::uint32_t observations = 0;
        std::uint32_t successes = 0;
    };
    std::map<std::string, Counts> by_agent;
    for (const auto& o : observations) {
        if (reached_no_agent(o)) continue;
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

UsageSummary summary(const std::filesystem::path& root) { return overview(root, 0).summary; }

std::vector<AgentRecommendation> recommend_agents(const std::filesystem::path& root, std::size_t limit) {
    return rank_agents(list(root, kSummaryWindow), limit);
}

}  // namespace vorlane::usage_ledger
