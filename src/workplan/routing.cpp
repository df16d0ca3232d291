/*
 * Builds the ordered list of agents for a task and words the reason for the one in use.
 * task_candidates gathers names, keeps those that are known and allowed by the policy, takes out
 * authors of the work under review, then orders the rest by earlier tries and, for budget routing,
 * by quota. The plan state is only read here, so a try counts once the caller has recorded it
 * there.
 */
#include "workplan/routing.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "support/text.hpp"
#include "workplan/task_launch.hpp"
#include "workspace/agent.hpp"
#include "workspace/budget.hpp"

namespace vorlane::orchestrator {

namespace {

using execution_profile::QuotaState;

std::string normalized(std::string_view name) { return text::ascii_lower(text::trim(name)); }

std::vector<budget::Budget> budgets_of(const PlanConfig& settings) {
    return budget::load(config::Workspace{settings.home});
}

// The agent the declared budgets choose for a "budget" task.
std::string budget_primary(const PlanConfig& settings, const workplan::PlanTask& task) {
    if (auto own = agent::find(task.agent); own && own->kind != agent::AgentKind::Cloud) return task.agent;
    std::vector<agent::Agent> offer;
    // The task's own agent is on offer without condition; a fallback needs an entry in the
    // targets, under its name as written or in lower case.
    auto offered = [&](const std::string& name) {
        if (name == task.agent) return true;
        return !settings.targets.empty() &&
               (settings.targets.contains(name) || settings.targets.contains(text::ascii_lower(name)));
    };
    std::vector<std::string> names{task.agent};
    names.insert(names.end(), task.fallback_agents.begin(), task.fallback_agents.end());
    for (const std::string& name : names)
        if (offered(name))
            if (auto a = agent::find(name)) offer.push_back(*a);
    if (offer.empty()) return task.agent;
    // A threshold of 0 counts as unset and becomes 5000; 200 stays 200.
    const std::uint64_t minimum = settings.plan.budget_threshold ? settings.plan.budget_threshold : 5000;
    auto chosen = budget::route_with_budget(task.task_class == "simple", offer, budgets_of(settings), minimum);
    return chosen ? chosen->name : task.agent;
}

// The pointer looks into the state's own vector, so it holds only while no task is added or
// removed; null means an unknown id.
const TaskState* task_state(const PlanState& state, std::string_view id) {
    for (const TaskState& t : state.tasks)
        if (t.id == id) return &t;
    return nullptr;
}

// A reviewer never reviews its own work when someone else can.
void drop_dependency_authors(const workplan::PlanTask& task, const PlanState& state,
                             std::vector<std::string>& candidates) {
    if ((task.role != "validator" && task.role != "reviewer") || candidates.empty()) return;
    std::set<std::string> authors;
    // Only direct dependencies count, with the agent now recorded for them; agents tried earlier
    // are not authors here.
    for (const std::string& dep : task.depends_on)
        if (const TaskState* t = task_state(state, dep); t && !t->agent.empty()) authors.insert(t->agent);
    if (authors.empty()) return;
    const bool someone_else =
        std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) { return !authors.contains(c); });
    // Candidates who are all authors stay, as the list would otherwise be empty: with author a,
    // the list a, b becomes b, but a alone stays.
    if (!someone_else) return;
    std::erase_if(candidates, [&](const std::string& c) { return authors.contains(c); });
}

}  // namespace

std::uint8_t quota_priority(const PlanConfig& settings, std::string_view agent) {
    auto it = settings.profiles.find(std::string(agent));
    if (it == settings.profiles.end()) return 1;
    switch (it->second.quota_state) {
        case QuotaState::Healthy:
        case QuotaState::Unlimited: return 0;
        case QuotaState::Unknown: return 1;
        case QuotaState::Low: return 2;
        case QuotaState::Critical: return 3;
        case QuotaState::Exhausted: return 4;
    }
    return 1;
}

std::vector<std::string> task_candidates(const PlanConfig& settings, const workplan::PlanTask& task,
                                         const PlanState& state) {
    const bool budget_routing = task.routing == "budget";
    std::vector<std::string> names;
    // The budget's pick goes in first and may be named again below; the set of names met keeps the
    // first mention, so pick b with agent a and fallbacks b, c gives b, a, c.
    if (budget_routing) names.push_back(budget_primary(settings, task));
    names.push_back(task.agent);
    names.insert(names.end(), task.fallback_agents.begin(), task.fallback_agents.end());

    const std::string own = normalized(task.agent);
    std::set<std::string> met;
    std::vector<std::string> candidates;
    for (const std::string& name : names) {
        std::string n = normalized(name);
        if (!met.insert(n).second) continue;
        auto a = agent::find(n);
        if (!a) continue;
        // allow_local governs a non-cloud agent even when it is the task's own. The task's own
        // cloud agent needs no permission; another one needs both agent switching and a target.
        const bool accepted = a->kind != agent::AgentKind::Cloud
                                  ? settings.policy.allow_local
                                  : n == own || (settings.policy.allow_agent_switch && !settings.targets.empty() &&
                                                 settings.targets.contains(n));
        if (accepted) candidates.push_back(std::move(n));
    }
    drop_dependency_authors(task, state, candidates);

    std::set<std::string> tried;
    if (const TaskState* t = task_state(state, task.id)) tried.insert(t->tried_agents.begin(), t->tried_agents.end());
    if (budget_routing) {
        std::erase_if(candidates, [&](const std::string& c) { return quota_priority(settings, c) == 4; });
        // Untried comes before quota, and ties keep their earlier order: a tried at 0, b untried
        // at 3 and c untried at 1 give c, b, a.
        std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& x, const std::string& y) {
            const bool tx = tried.contains(x), ty = tried.contains(y);
            if (tx != ty) return !tx;
            return quota_priority(settings, x) < quota_priority(settings, y);
        });
    } else {
        // Tried agents move to the end but stay available; both groups keep their order, so a, b,
        // c with a tried gives b, c, a.
        std::stable_partition(candidates.begin(), candidates.end(),
                              [&](const std::string& c) { return !tried.contains(c); });
    }
    return candidates;
}

std::string route_reason(const PlanConfig& settings, const workplan::PlanTask& task, std::string_view agent) {
    if (agent == task.agent) return "agent principal conservé par le routage budget";
    // The first test that holds gives the text, so a short quota is named ahead of a declared
    // budget. The quota is that of the task's agent, the profile that of the agent taking over.
    if (auto it = settings.profiles.find(task.agent);
        it != settings.profiles.end() && quota_is_short(it->second.quota_state))
        return fmt::format("repli autorisé : quota {} observé pour {} · profil {}",
                           execution_profile::to_string(it->second.quota_state), task.agent,
                           execution_profile_identity(settings, agent));
    for (const budget::Budget& b : budgets_of(settings)) {
        // Only the first budget of the task's agent is looked at; without a remaining figure, the
        // general reasons below apply.
        if (b.agent != task.agent) continue;
        if (auto left = b.remaining())
            return fmt::format("repli autorisé : {} conserve {} tokens déclarés", task.agent, *left);
        break;
    }
    if (task.task_class == "simple") return "tâche simple routée vers un agent local autorisé";
    return "repli autorisé selon les budgets déclarés";
}

}  // namespace vorlane::orchestrator
