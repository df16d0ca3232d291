/*
 * Decides who serves each place of a team and checks, before the mission starts, that its members
 * and models can be reached. The runtime's preflight flag splits the work: when it is set, each
 * cloud member must have its own bound pane and pass a probe; when it is not, budgets choose
 * between the named agent and a local one, and tmux trouble merely yields notices. Local models
 * are probed separately, and the checks stop at the first failure.
 */
#include "missions/team_checks.hpp"

#include <set>

#include "pilot/ollama_provider.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/pane_target.hpp"
#include "pilot/tmux_pane.hpp"
#include "pilot/tmux_provider.hpp"

namespace vorlane::runner {

namespace {

std::string unbound(const std::string& name) {
    return name + " n'est raccordé à aucun panneau tmux ; ouvre sa session officielle puis sélectionne-la";
}

}  // namespace

std::optional<agent::Agent> select_agent_for_runtime(const agent::Agent& named, const std::vector<budget::Budget>& budgets,
                                                     const MissionRuntime& runtime) {
    if (runtime.preflight) return named;
    // The named agent comes first and at most one local agent follows. A local agent is routed
    // alone, since no substitute is added for it.
    std::vector<agent::Agent> candidates{named};
    if (named.kind == agent::AgentKind::Cloud)
        for (const auto& a : agent::roster())
            if (a.kind != agent::AgentKind::Cloud && a.model) {
                candidates.push_back(a);
                break;
            }
    return budget::route_with_budget(false, candidates, budgets, MIN_REMAINING_BUDGET);
}

// Works through the members in list order, so panes of earlier members may already have been
// cleared when a later one fails. The first duration given to the clearing is the mission's wait
// with a floor of 30 seconds: 10 becomes 30, 120 stays 120.
Result<void> preflight_runtime(const mission::Mission& mission, const MissionRuntime& runtime) {
    std::set<std::string> seen;
    for (const std::string& name : mission.agents) {
        const auto found = agent::find(name);
        if (!found) return fail("agent inconnu : " + name);
        // Outside preflight mode, and for local agents, being known to the roster is enough.
        if (!runtime.preflight || found->kind != agent::AgentKind::Cloud) continue;
        const auto bound = runtime.pane_targets.find(name);
        if (bound == runtime.pane_targets.end()) return fail(unbound(name));
        // The one pane the target names exactly, which no other agent's seal
        // claims: every later look goes to it by tmux's own id.
        auto pane = pilot::resolve_agent_pane(bound->second, name, std::nullopt);
        if (!pane) return fail(pane.error());
        const std::string& target = *pane;
        // Compares resolved panes, not configured targets, so two spellings of one pane still
        // collide. Testing before the clearing keeps a pane from being cleared for a second agent.
        if (!seen.insert(target).second) return fail("un même panneau tmux ne peut pas représenter deux agents");
        const auto tmux = provider::TmuxProvider::make(name, target);
        // What an earlier run left in the pane is cleared before it is judged.
        if (auto cleared = pilot::clear_vorlane_leftover(target, name, std::chrono::seconds(std::max<std::uint64_t>(mission.wait, 30)),
                                                         std::chrono::seconds(2), std::chrono::milliseconds(500),
                                                         runtime.cancel_file);
            !cleared)
            return fail(cleared.error());
        // Must follow the clearing, otherwise leftover text would be judged as the client's state.
        auto probe = tmux.preflight(provider::RequestKind::Consultation);
        if (!probe) return fail(probe.error().message);
        if (!probe->ready_for_consultation)
            return fail("session " + name + " non injectable au dernier préflight : " + probe->detail);
    }
    return {};
}

std::vector<std::string> tmux_member_notices(const mission::Mission& mission, const std::vector<budget::Budget>& budgets,
                                             const MissionRuntime& runtime) {
    std::vector<std::string> notices;
    if (runtime.preflight) return notices;  // every pane was connected to already
    std::vector<std::string> members;
    std::set<std::string> told;
    for (const std::string& name : mission.agents) {
        const auto found = agent::find(name);
        if (!found || found->kind != agent::AgentKind::Cloud || told.contains(name)) continue;
        // No selected agent and a local substitute are treated alike: neither is reached through
        // tmux, so no notice is due.
        const auto selected = select_agent_for_runtime(*found, budgets, runtime);
        if (!selected || selected->kind != agent::AgentKind::Cloud) continue;
        told.insert(name);
        members.push_back(name);
    }
    // Answers are paired with members by index, so this list must keep the order of members and be
    // no longer than it. An empty answer gives no notices.
    const std::vector<std::string> why = pilot::tmux_server_unreachable(members);
    for (std::size_t i = 0; i < why.size(); ++i) notices.push_back(members[i] + " : " + why[i]);
    return notices;
}

Result<void> preflight_local_models(const mission::Mission& mission, const std::string& synthesis_model) {
    // The set probes a model shared by several members once, in sorted order rather than team
    // order.
    std::set<std::string> models{synthesis_model};
    for (const std::string& name : mission.agents)
        if (auto a = agent::find(name); a && a->model) models.insert(*a->model);
    for (const std::string& model : models) {
        auto probe = provider::OllamaProvider{model}.preflight(provider::RequestKind::Consultation);
        if (!probe) return fail("préflight Ollama " + model + " : " + probe.error().message);
        if (!probe->ready_for_consultation) return fail("préflight Ollama " + model + " : " + probe->detail);
    }
    return {};
}

}  // namespace vorlane::runner
