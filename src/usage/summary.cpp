/*
 * Turns usage observations into a summary of counts, means and readiness, and into a ranking of
 * agents by the lower bound of their success rate. Each observation is first reduced to a small
 * Counted or Vote record, and one pass then folds the records. The functions that take a root
 * stream the ledger through windows of the newest records, while summarize and rank_agents count
 * the whole vector they are given. Counted holds indexes instead of texts, so its records make
 * sense only with the Names objects of the same call.
 */
#include "usage/summary.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "support/saturating.hpp"
#include "support/text.hpp"
#include "support/wilson.hpp"
#include "usage/ledger.hpp"
#include "usage/newest_window.hpp"
#include "workspace/agent.hpp"

namespace vorlane::usage_ledger {

namespace {

// The number of distinct values (texts compared byte for byte).
template <class T>
std::uint64_t distinct(std::vector<T> texts) {
    // unique drops only neighbouring repeats, hence the sort: 2, 0, 2 becomes 0, 2, 2 and counts
    // as 2.
    std::sort(texts.begin(), texts.end());
    return static_cast<std::uint64_t>(std::unique(texts.begin(), texts.end()) - texts.begin());
}

// One cloud agent makes the whole run a cloud run; a run that lists no agents is counted as local
// only.
bool is_cloud_run(const UsageObservation& o) {
    return std::any_of(o.agents.begin(), o.agents.end(), [](const std::string& a) { return is_cloud_agent(a); });
}

// A bound scaled to percent, kept within 0..100 and scaled back.
double clamp_unit(double bound) { return std::clamp(bound * 100.0, 0.0, 100.0) / 100.0; }

// A name the roster does not know gives false, so `local` being false does not prove an agent is
// cloud.
bool is_roster_local(std::string_view name) {
    const auto entry = agent::find(name);
    return entry && entry->kind != agent::AgentKind::Cloud;
}

// Best first: higher lower bound, more successes, more observations, local
// before cloud, then the name. Bounds that do not compare count as equal.
bool ranks_before(const AgentRecommendation& a, const AgentRecommendation& b) {
    // Ranking on the lower bound rewards evidence: 9 successes in 10 have a bound near 0.60 and
    // come before 1 in 1, near 0.21, despite the lower rate.
    if (a.wilson_low > b.wilson_low) return true;
    if (a.wilson_low < b.wilson_low) return false;
    if (a.successes != b.successes) return a.successes > b.successes;
    if (a.observations != b.observations) return a.observations > b.observations;
    if (a.local != b.local) return a.local;
    return a.agent < b.agent;
}

}  // namespace

// The whole name must match after trimming and lowercasing, so " Codex " counts and "codex-2" does
// not. The names are spelled out here, apart from the agent roster, so a new cloud agent has to be
// added here too.
bool is_cloud_agent(std::string_view entry) {
    const std::string_view trimmed = text::trim(entry);
    if (trimmed.empty()) return false;
    const std::string name = text::ascii_lower(trimmed);
    return name == "zudar" || name == "codex" || name == "grok" || name == "kimi";
}

WilsonInterval wilson_95(std::uint32_t successes, std::uint32_t observations) {
    // With no observations there is no rate to compute, so the default interval is returned before
    // the formula runs.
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
    // A name met before is looked up without being copied.
    std::uint32_t index(std::string_view text) {
        if (auto it = index_.find(text); it != index_.end()) return it->second;
        // The size before insertion is the next free index, 0 for the first text; as nothing is
        // erased, no index is given twice.
        const auto at = static_cast<std::uint32_t>(index_.size());
        index_.emplace(std::string(text), at);
        return at;
    }

private:
    std::map<std::string, std::uint32_t, std::less<>> index_;
};

Counted counted(const UsageObservation& o, Names& projects, Names& arrangements) {
    Counted c;
    c.elapsed_secs = o.elapsed_secs;
    // A status outside these three becomes 0: the observation still enters the total, so the three
    // status counts may add up to less than `count`.
    c.status = o.terminal_status == "succeeded" ? 's'
               : o.terminal_status == "failed"  ? 'f'
               : o.terminal_status == "cancelled" ? 'c'
                                                  : 0;
    c.measured = o.token_kind == "measured";
    if (c.measured) {
        // A measured observation with a missing figure adds 0 but still counts as measured.
        c.prompt_tokens = o.measured_prompt_tokens.value_or(0);
        c.generated_tokens = o.measured_generated_tokens.value_or(0);
    }
    c.cloud = is_cloud_run(o);
    c.gate_success = o.gate_success;
    // Names are registered even for records a window later drops, so distinct projects are counted
    // from the kept records and not from the size of Names.
    c.project = projects.index(o.project_id);
    // The arrangement an observation stands for: its own name, else its
    // agents as stored, joined with "+".
    c.arrangement = o.arrangement.empty() ? arrangements.index(text::join(o.agents, "+"))
                                          : arrangements.index(o.arrangement);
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
        // Saturating, so an overflowing sum stays at the maximum instead of wrapping to a small
        // one.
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
    // Whole seconds, rounded down: 10 seconds over 3 runs give 3. The zero checks keep an empty
    // input, or one without cloud runs, from dividing by zero.
    s.mean_elapsed_secs = s.count == 0 ? 0 : elapsed_sum / s.count;
    s.cloud_mean_elapsed_secs = s.cloud_runs == 0 ? 0 : cloud_elapsed_sum / s.cloud_runs;
    s.ready_for_ml = s.count >= kReadyObservations && s.projects >= kReadyProjects;
    s.ready_for_ml_reason =
        s.ready_for_ml ? "seuil minimal d'observations comparables atteint ; validation hors echantillon encore requise"
                       : fmt::format("besoin d'au moins {} observations sur {} projets (actuel: {} obs / {} projets)",
                                     kReadyObservations, kReadyProjects, s.count, s.projects);
    return s;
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
    NewestWindow<Counted> counted_window(kSummaryWindow);
    // The limit affects only the list of newest observations; the summary has its own window and
    // does not change with it.
    NewestWindow<UsageObservation> newest_window(newest_limit == 0 ? 0 : std::min(newest_limit, kMaxWindow));
    for_each_valid(root, [&](UsageObservation&& o, std::size_t line) {
        // Counted first, because the next line moves the observation away.
        counted_window.offer(o.recorded_at, line, counted(o, projects, arrangements));
        newest_window.offer(o.recorded_at, line, std::move(o));
    });
    UsageOverview out;
    out.summary = summarize_counted(counted_window.kept());
    out.newest = newest_window.take();
    return out;
}

// All three signs are required: a run with no turns that ended as failed still counts as an
// observation of its agents.
bool reached_no_agent(const UsageObservation& o) {
    return o.turns_total == 0 && o.terminal_status == "unknown" && !o.gate_success;
}

namespace {

// What the recommendations count of one observation: a run that reached
// none of its agents says nothing of them, and counts for none.
struct Vote {
    std::vector<std::string> agents;
    bool gate_success = false;
    bool reached = true;
};

Vote vote_of(UsageObservation&& o) {
    const bool reached = !reached_no_agent(o);
    return {std::move(o.agents), o.gate_success, reached};
}

std::vector<AgentRecommendation> rank_votes(const std::vector<Vote>& votes, std::size_t limit) {
    struct Counts {
        std::uint32_t observations = 0;
        std::uint32_t successes = 0;
    };
    std::map<std::string, Counts> by_agent;
    for (const auto& o : votes) {
        if (!o.reached) continue;
        for (const auto& name : o.agents) {
            // Each agent of a run gets the run's full result: one passing run of two agents adds
            // an observation and a success to both.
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
    // A limit of 0 still yields one entry when there is one, and min keeps resize from padding a
    // short list with blank entries. Cutting comes after the fixture filter and the sort, so the
    // best remaining names are kept.
    out.resize(std::min(out.size(), std::clamp<std::size_t>(limit, 1, kMaxRecommendations)));
    return out;
}

}  // namespace

std::vector<AgentRecommendation> rank_agents(const std::vector<UsageObservation>& observations, std::size_t limit) {
    std::vector<Vote> votes;
    votes.reserve(observations.size());
    for (const auto& o : observations) votes.push_back({o.agents, o.gate_success, !reached_no_agent(o)});
    return rank_votes(votes, limit);
}

UsageSummary summary(const std::filesystem::path& root) { return overview(root, 0).summary; }

UsageAdvice advice(const std::filesystem::path& root, std::size_t limit) {
    // Both views count the same newest observations; of each, only what
    // they count is kept.
    Names projects;
    Names arrangements;
    NewestWindow<Counted> counted_window(kSummaryWindow);
    NewestWindow<Vote> vote_window(kSummaryWindow);
    for_each_valid(root, [&](UsageObservation&& o, std::size_t line) {
        // counted reads the agents for the cloud flag and the arrangement, so it has to run before
        // vote_of moves them out.
        counted_window.offer(o.recorded_at, line, counted(o, projects, arrangements));
        const auto recorded_at = o.recorded_at;
        vote_window.offer(recorded_at, line, vote_of(std::move(o)));
    });
    return {summarize_counted(counted_window.kept()), rank_votes(vote_window.kept(), limit)};
}

// Builds the summary as well and drops it, so the ranking is the same one advice gives.
std::vector<AgentRecommendation> recommend_agents(const std::filesystem::path& root, std::size_t limit) {
    return advice(root, limit).recommendations;
}

}  // namespace vorlane::usage_ledger
