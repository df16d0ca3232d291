/*
 * Decides who works on a request and in which pane. A team comes either from recommended_agents,
 * which weighs the profile against what the snapshot shows available, or from select_agents, which
 * normalises names without looking at availability. target_bindings then needs the snapshot to
 * give exactly one pane per cloud agent. Successful results are ordered by agent name, so the
 * order in which names were preferred or requested decides who gets in but does not show in the
 * result.
 */
#include "operator/team.hpp"

#include <algorithm>

#include "operator/eligibility.hpp"
#include "operator/request.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"

namespace vorlane::operator_ {

namespace {

constexpr std::string_view kFallbackOrder[] = {"zudar", "grok", "codex", "kimi", "qwen", "phi", "mistral"};
constexpr std::string_view kDefaultTeamTail[] = {"qwen", "zudar", "codex"};
constexpr std::size_t kMaxRecommended = 3;

bool contains_ignoring_case(const std::vector<std::string>& names, std::string_view name) {
    const std::string lowered = text::ascii_lower(name);
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return text::ascii_lower(n) == lowered; });
}

}  // namespace

std::vector<std::string> recommended_agents(const projects::ProjectProfile& profile, std::string_view intent,
                                            const OperatorAvailabilitySnapshot& snapshot) {
    std::vector<std::string> names = profile.preferred_agents;
    for (std::string_view fallback : kFallbackOrder)
        if (!contains_ignoring_case(names, fallback)) names.emplace_back(fallback);
    // Candidates are roster names spelled exactly; a preferred "Codex" is
    // dropped, and its lower-case twin was not added above either.
    std::vector<agent::Agent> candidates;
    // A name the roster does not know is skipped here without an error, whereas select_agents
    // refuses it.
    for (const auto& name : names)
        if (auto a = agent::find(name)) candidates.push_back(std::move(*a));

    // Exactly one target is required: with none there is no pane to drive, and with several
    // target_bindings would refuse the agent as ambiguous.
    auto single_target = [&](const agent::Agent& a) {
        return eligible_targets(snapshot, profile.id, a.name, intent).size() == 1;
    };
    auto local_ready = [&](const agent::Agent& a) {
        return aggregate_agent(snapshot, profile.id, a).consultation_ready;
    };

    std::vector<std::string> kept;
    // A build first takes up to three cloud agents. With fewer than two it returns at once, so no
    // local agent is added to a team that could not build.
    if (intent == kConsultThenBuild) {
        for (const auto& a : candidates) {
            if (kept.size() == kMaxRecommended) break;
            if (a.kind == agent::AgentKind::Cloud && single_target(a)) kept.push_back(a.name);
        }
        if (kept.size() < 2) return kept;
        // This loop does not test kMaxRecommended: one ready local agent joins on top of the cloud
        // agents, so three cloud agents become a team of four.
        for (const auto& a : candidates) {
            if (a.kind == agent::AgentKind::Local && local_ready(a)) {
                kept.push_back(a.name);
                break;
            }
        }
    } else {
        // For any other intent cloud and local agents compete for the same three places in
        // candidate order, so a ready local agent named early can take a place from a later cloud
        // agent.
        for (const auto& a : candidates) {
            if (kept.size() == kMaxRecommended) break;
            if ((a.kind == agent::AgentKind::Cloud && single_target(a)) ||
                (a.kind == agent::AgentKind::Local && local_ready(a)))
                kept.push_back(a.name);
        }
    }
    if (kept.size() >= 2) {
        // Sorting must come first, because std::unique removes only neighbouring equals. Repeats
        // can occur: a name listed twice in the profile enters the candidates twice.
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    }
    return kept;
}

Result<std::vector<std::string>> select_agents(const std::vector<std::string>& preferred_agents,
                                               const std::vector<std::string>& requested, std::string_view intent) {
    std::vector<std::string> candidates = requested;
    // Requested names replace the preferred ones entirely. With none requested, a preference of
    // "Codex" alone gives "Codex", "qwen", "zudar": the tail's "codex" is left out because the
    // comparison ignores case, which avoids a duplicate error below.
    if (candidates.empty()) {
        candidates = preferred_agents;
        for (std::string_view name : kDefaultTeamTail)
            if (!contains_ignoring_case(candidates, name)) candidates.emplace_back(name);
    }
    std::vector<std::string> taken;
    for (const auto& candidate : candidates) {
        if (taken.size() == kMaxTeam) break;  // further names are ignored unchecked
        // Lower-casing comes before the duplicate test and the roster lookup, so "Codex" and
        // "codex" in one request are refused as the same agent.
        auto name = clean_id(text::ascii_lower(candidate), "agent");
        if (!name) return fail(name.error());
        if (std::find(taken.begin(), taken.end(), *name) != taken.end())
            return fail("un agent Operator ne peut apparaitre qu'une fois");
        auto a = agent::find(*name);
        if (!a) return fail("agent Operator inconnu: " + *name);
        if (a->kind == agent::AgentKind::GpuWorker)
            return fail("un worker GPU n'est pas un participant de consultation");
        taken.push_back(std::move(*name));
    }
    // Rules about the team as a whole, such as two cloud agents for a build, can be checked only
    // once all its names are gathered.
    if (auto v = validate_agents(taken, intent); !v) return fail(v.error());
    std::sort(taken.begin(), taken.end());
    return taken;
}

Result<std::vector<OperatorTargetBinding>> target_bindings(std::string_view project_id,
                                                           const std::vector<std::string>& team,
                                                           std::string_view intent,
                                                           const OperatorAvailabilitySnapshot& snapshot) {
    // An unknown intent leaves the target list empty, so the first cloud agent ends in the "aucune
    // session" error; a team of local agents alone still succeeds with no bindings.
    const bool known_intent = intent == kConsultOnly || intent == kConsultThenBuild;
    std::vector<OperatorTargetBinding> bindings;
    for (const auto& name : team) {
        auto a = agent::find(name);
        if (!a) return fail("agent inconnu: " + name);
        if (a->kind == agent::AgentKind::Local) continue;  // reached through the model server
        if (a->kind == agent::AgentKind::GpuWorker) return fail("worker non disponible dans Operator: " + name);
        std::vector<const OperatorAgentAvailability*> targets;
        if (known_intent) targets = eligible_targets(snapshot, project_id, name, intent);
        // Several candidates are an error and not a choice: the message asks the user to keep a
        // single session.
        if (targets.size() > 1)
            return fail("plusieurs " + std::string(intent == kConsultThenBuild ? "workers Vorlane" : "sessions manuelles") +
                        " eligibles pour " + name + "; conserve une session unique");
        if (targets.empty()) return fail("aucune session exacte eligible pour " + name);
        const std::string& target = *targets.front()->target;
        // Two agents must not share a pane. A cloud agent repeated in the team is also stopped
        // here, since it would resolve to the same target.
        if (std::any_of(bindings.begin(), bindings.end(), [&](const auto& b) { return b.target == target; }))
            return fail("une session tmux ne peut pas etre liee a deux agents");
        bindings.push_back({name, target});
    }
    std::stable_sort(bindings.begin(), bindings.end(),
                     [](const OperatorTargetBinding& a, const OperatorTargetBinding& b) { return a.agent < b.agent; });
    return bindings;
}

}  // namespace vorlane::operator_
