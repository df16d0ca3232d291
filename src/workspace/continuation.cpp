/*
 * Chooses how to go on when the current profile runs short of quota or falls below the minimum
 * effort. recommend_continuation() gathers observed, declared and stepped-down profiles as
 * candidates, picks the minimum effort for the task and hands both to choose_continuation(). That
 * one keeps the current profile if it can, else walks the permitted steps over the candidates,
 * live ones first, and answers with the first match. When nothing matches the answer is to wait,
 * without a target.
 */
#include "workspace/continuation.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vorlane::execution_profile {

namespace {

struct ActionText {
    std::string_view id;
    std::string_view reason;
};

// Indexed by the numeric value of ContinuationAction, so the rows must stay in the order of the
// enumerators, and a new action needs its row at the same position.
constexpr std::array<ActionText, 6> kActions{{
    {"keep", "profil courant compatible et quota non signalé comme rare"},
    {"lower_effort", "même client et même modèle, effort réduit pour préserver le forfait"},
    {"switch_model", "modèle plus disponible dans le même client autorisé"},
    {"switch_agent", "autre forfait explicitement autorisé et disponible"},
    {"switch_local", "repli local autorisé, sans consommation de forfait"},
    {"wait_for_reset", "aucun profil autorisé ne satisfait encore le contrat"},
}};

// No minimum, or a known effort at least the minimum.
bool effort_acceptable(EffortLevel effort, EffortLevel minimum) { return !minimum.known() || effort.at_least(minimum); }

// Any other state, Unknown included, does not count as scarce, so a profile whose quota was not
// reported can be kept.
bool quota_scarce(QuotaState q) {
    return q == QuotaState::Low || q == QuotaState::Critical || q == QuotaState::Exhausted;
}

bool same_client(const ExecutionProfile& a, const ExecutionProfile& b) {
    return a.agent_id == b.agent_id && a.client_id == b.client_id;
}

// Tells whether moving from `current` to `c` is the kind of change `step` stands for. SwitchAgent
// leaves out local profiles, so that a local profile of another agent is reached through
// SwitchLocal and its own allow flag. SwitchLocal looks at the provider alone and does not compare
// efforts. Keep and WaitForReset match no candidate: choose_continuation() answers them itself.
bool matches(ContinuationAction step, const ExecutionProfile& current, const ExecutionProfile& c, EffortLevel minimum) {
    switch (step) {
        case ContinuationAction::LowerEffort:
            return same_client(current, c) && current.model_id == c.model_id && c.effort.lower_than(current.effort) &&
                   effort_acceptable(c.effort, minimum);
        case ContinuationAction::SwitchModel:
            return same_client(current, c) && current.model_id != c.model_id && effort_acceptable(c.effort, minimum);
        case ContinuationAction::SwitchAgent:
            return c.provider_id != "local" && c.agent_id != current.agent_id && effort_acceptable(c.effort, minimum);
        case ContinuationAction::SwitchLocal: return c.provider_id == "local";
        default: return false;
    }
}

ContinuationChoice answer(ContinuationAction action, std::optional<ExecutionProfile> target, bool confirm, bool now) {
    ContinuationChoice c;
    c.reason = std::string(reason_of(action));
    c.target = std::move(target);
    c.requires_human_or_adapter_confirmation = confirm;
    c.executable_now = now;
    c.action = action;
    return c;
}

// The effort one step below `current` that the launching adapter of `agent`
// can set, if any.
std::optional<EffortLevel> adapter_step_down(std::string_view agent, EffortLevel current) {
    // Ultra goes straight to High. Below Low only one agent has a further step, Minimal; for the
    // others Low is the floor. Minimal and Unknown have nothing below them.
    switch (current.value()) {
        case EffortLevel::Ultra: return EffortLevel::High;
        case EffortLevel::High: return EffortLevel::Medium;
        case EffortLevel::Medium: return EffortLevel::Low;
        case EffortLevel::Low:
            if (agent == "codex") return EffortLevel::Minimal;
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

std::string_view to_string(ContinuationAction action) { return kActions[static_cast<std::size_t>(action)].id; }

std::string_view reason_of(ContinuationAction action) { return kActions[static_cast<std::size_t>(action)].reason; }

ContinuationChoice choose_continuation(const ExecutionProfile& current,
                                       const std::vector<ExecutionCandidate>& candidates,
                                       const LadderSettings& settings) {
    const EffortLevel minimum = settings.minimum_effort;
    // Both conditions are needed: a plentiful quota does not save a profile whose effort is under
    // the minimum, nor does a sufficient effort save one whose quota is low.
    if (!quota_scarce(current.quota_state) && effort_acceptable(current.effort, minimum))
        return answer(ContinuationAction::Keep, current, false, true);

    // The pool points into `candidates`, which must stay unchanged until the answer has copied its
    // profile.
    std::vector<const ExecutionCandidate*> pool;
    for (const auto& c : candidates)
        if (c.available && c.profile.quota_state != QuotaState::Exhausted) pool.push_back(&c);
    // Stable, so candidates of equal priority keep the caller's order.
    std::stable_sort(pool.begin(), pool.end(), [](const ExecutionCandidate* a, const ExecutionCandidate* b) {
        return a->priority < b->priority;
    });

    const std::array<std::pair<ContinuationAction, bool>, 4> steps{{
        {ContinuationAction::LowerEffort, settings.allow_lower_effort},
        {ContinuationAction::SwitchModel, settings.allow_model_switch},
        {ContinuationAction::SwitchAgent, settings.allow_agent_switch},
        {ContinuationAction::SwitchLocal, settings.allow_local},
    }};
    // The live pass covers every permitted step before any declared profile is considered. An
    // observed profile of another agent therefore wins over a declared one that would merely lower
    // the effort, although LowerEffort comes first in the ladder.
    for (const bool live_only : {true, false}) {
        for (const auto& [step, allowed] : steps) {
            if (!allowed) continue;
            for (const ExecutionCandidate* c : pool) {
                if (live_only && !c->observed) continue;
                if (!matches(step, current, c->profile, minimum)) continue;
                if (live_only) return answer(step, c->profile, false, true);
                // An observed match would have returned in the first pass, so a match here is a
                // declared profile: confirmation is required and it is not executable now.
                return answer(step, c->profile, !c->observed, c->observed);
            }
        }
    }
    return answer(ContinuationAction::WaitForReset, std::nullopt, false, false);
}

ContinuationChoice recommend_continuation(const ExecutionProfile& current,
                                          const std::vector<ExecutionProfile>& observed,
                                          const ContinuationPolicy& policy,
                                          const std::set<std::string>& available_agents, std::string_view task_class,
                                          std::string_view role) {
    const std::string current_identity = current.identity();
    // The role outweighs the task class: a "reviewer" on a "simple" task gets the review minimum.
    // A task that is neither reviewed nor simple falls under the hard minimum.
    EffortLevel minimum = policy.hard_minimum_effort;
    if (role == "validator" || role == "reviewer")
        minimum = policy.review_minimum_effort;
    else if (task_class == "simple")
        minimum = policy.simple_minimum_effort;

    std::vector<ExecutionCandidate> candidates;
    for (const auto& p : observed) {
        // The current profile may be among the observed ones; it is dropped so that the ladder
        // does not offer it as its own replacement.
        if (p.identity() == current_identity) continue;
        candidates.push_back({p, 0, available_agents.contains(p.agent_id), true});
    }
    for (auto& c : policy.declared_candidates(available_agents))
        if (c.profile.identity() != current_identity) candidates.push_back(std::move(c));

    // Offers the current profile one effort step lower. For example, from High the target is
    // Medium: it is added when the minimum is Medium, and dropped when the minimum is High.
    if (policy.mode_change == "adapter_confirmed") {
        const std::string& agent = current.agent_id;
        const bool adapter_agent = agent == "grok" || agent == "zudar" || agent == "codex";
        if (adapter_agent && available_agents.contains(agent) && current.model_id && current.effort.known()) {
            auto target = adapter_step_down(agent, current.effort);
            if (target && effort_acceptable(*target, minimum)) {
                // The largest priority value places this candidate behind the others in the pool,
                // and observed = false makes the answer ask for confirmation.
                ExecutionCandidate c{current, std::numeric_limits<std::uint16_t>::max(), true, false};
                c.profile.mode_id = std::string(to_string(*target));
                c.profile.effort = *target;
                // The copied quota state must be reset: if the current profile is Exhausted,
                // choose_continuation() would otherwise filter this candidate out.
                c.profile.quota_state = QuotaState::Unknown;
                c.profile.source = "declared";
                candidates.push_back(std::move(c));
            }
        }
    }

    LadderSettings settings;
    settings.allow_lower_effort = policy.allow_lower_effort;
    settings.allow_model_switch = policy.allow_model_switch;
    settings.allow_agent_switch = policy.allow_agent_switch;
    settings.allow_local = policy.allow_local;
    settings.minimum_effort = minimum;
    return choose_continuation(current, candidates, settings);
}

}  // namespace vorlane::execution_profile
