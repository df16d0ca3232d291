/*
 * Answers the settings page's commands by checking the arguments, calling the workspace's own
 * stores and copying what they return into DTOs. Commands that can refuse return a Result, handing
 * on a store's error text unchanged, while the budget list and the usage snapshot return plain
 * values. The three autonomy commands all end in status_of, which judges the stored grant against
 * the seal of the current policy. Enabling therefore fixes the policy first, seals it, and saves
 * the grant last.
 */
#include "settings_commands.hpp"

#include <algorithm>

#include "diagnostics/continuity.hpp"
#include "diagnostics/health.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "usage/subscriptions.hpp"
#include "usage/summary.hpp"
#include "workspace/agent.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/budget.hpp"
#include "workspace/config.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/projects.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace {

// Inclusive bound on a declared total: 1'000'000'000 is accepted and 1'000'000'001 is refused, as
// is 0.
constexpr std::uint64_t kBudgetCeiling = 1'000'000'000;
constexpr std::uint64_t kMinGrantSecs = 900;
// These two limits go into each grant issued here; the page has no argument to change them.
constexpr std::uint16_t kGrantRetries = 8;
constexpr std::uint16_t kGrantTransitions = 16;
constexpr std::string_view kAdapterConfirmed = "adapter_confirmed";

// The grant of a project as the page reads it, under the current policy.
Result<AutonomyStatusDto> status_of(const config::Workspace& ws, const std::string& project_id) {
    // The policy is loaded before the grant because its seal is part of the answer either way. A
    // policy that can't be loaded or sealed thus fails the status even for a project without a
    // grant.
    auto policy = execution_profile::load_policy(ws.root);
    if (!policy) return fail(std::move(policy.error()));
    auto seal = execution_profile::policy_sha256(*policy);
    if (!seal) return fail(std::move(seal.error()));
    // One clock reading serves both active_for and the expiry test below, so the flag and its
    // explanation can't disagree around the moment of expiry.
    const std::uint64_t now = message::now_stamp();
    AutonomyStatusDto dto;
    dto.policy_sha256 = *seal;
    // Having no grant is an ordinary answer, not an error: the function returns before configured
    // is set, with the seal, the id and a detail text.
    const auto grant = autonomy::load(ws.root, project_id);
    if (!grant) {
        dto.project_id = project_id;
        dto.detail = "Mode autonome fermé pour cet atelier";
        return dto;
    }
    dto.configured = true;
    // The seal passed is that of the policy as stored now, not the one held in the grant, which is
    // how a policy edited after consent is noticed.
    dto.active = grant->active_for(project_id, std::nullopt, *seal, now);
    dto.project_id = grant->project_id;
    dto.expires_at = grant->expires_at;
    dto.transitions_used = grant->transitions_used;
    dto.max_transitions = grant->max_transitions;
    dto.allowed_agents = grant->allowed_agents;
    // The first matching reason wins, so a grant both revoked and expired reads as revoked. Expiry
    // includes its own instant: with expires_at 1000, a now of 1000 already reads as expired. The
    // last branch takes whatever the named reasons leave over.
    if (dto.active)
        dto.detail = "Reprises, replis et changements de profil bornés sont autorisés";
    else if (grant->revoked_at)
        dto.detail = "Consentement autonome révoqué";
    else if (now >= grant->expires_at)
        dto.detail = "Consentement autonome expiré";
    else if (grant->policy_sha256 != *seal)
        dto.detail = "Politique modifiée ; nouveau consentement requis";
    else
        dto.detail = "Consentement autonome épuisé ou hors périmètre";
    return dto;
}

// A build of the project that is under way or waiting: its contract was
// fixed at its GO and must not grow afterwards.
bool mission_engaged(const config::Workspace& ws, std::string_view project_id) {
    const auto states = continuity::list(ws, 200);
    // Only these two statuses count as engaged, and no states at all means false. The id is
    // compared exactly, so callers must trim it first.
    return std::any_of(states.begin(), states.end(), [&](const continuity::ContinuityState& s) {
        return s.project_id == project_id && (s.status == "waiting_resources" || s.status == "building");
    });
}

}  // namespace

std::vector<BudgetDto> budget_list() {
    std::vector<BudgetDto> out;
    // BudgetDto is filled by position: agent, total, spent, remaining. Reordering its fields means
    // changing this line too.
    for (const budget::Budget& b : budget::load(config::Workspace::resolve()))
        out.push_back(BudgetDto{b.agent, b.total, b.spent, b.remaining()});
    return out;
}

// The arguments are checked before make_workspace runs, so a refused agent or total touches
// nothing in the workspace.
Result<void> budget_set_declared(const std::string& agent, std::uint64_t total, std::uint64_t spent) {
    // The same normalised name is used for the lookup and for storage: " Foo " is both searched
    // and saved as "foo".
    const std::string name = text::ascii_lower(text::trim(agent));
    const auto found = agent::find(name);
    if (!found) return fail("agent inconnu");
    if (found->kind != agent::AgentKind::Cloud) return fail("un agent local n'a pas besoin de quota déclaré");
    if (total < 1 || total > kBudgetCeiling) return fail("plafond déclaré invalide");
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    if (auto set = budget::set_declared(ws, name, total, spent); !set) return fail(std::move(set.error()));
    return {};
}

Result<SubscriptionStatusDto> subscription_status(bool refresh) {
    const config::Workspace ws = config::Workspace::resolve();
    // The snapshot is a file of the workspace: none is written in a project.
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return fail(std::move(apart.error()));
    auto snapshot = subscription::detect_all(ws, refresh);
    if (!snapshot) return fail(std::move(snapshot.error()));
    SubscriptionStatusDto dto;
    dto.catalog_effective_date = snapshot->catalog_effective_date;
    dto.observed_at = snapshot->observed_at;
    for (const subscription::SubscriptionObservation& o : snapshot->observations)
        dto.rows.push_back(SubscriptionRowDto{
            .agent = o.agent_id,
            .provider = o.provider_id,
            .client = o.client_id,
            .plan_id = o.plan_id,
            .plan_source = o.plan_source,
            .cost_status = std::string(subscription::to_string(o.monthly_cost.status)),
            .min_minor = o.monthly_cost.min_minor,
            .max_minor = o.monthly_cost.max_minor,
            .currency = o.monthly_cost.currency,
            .cost_source = o.monthly_cost.source,
            .effective_date = o.monthly_cost.effective_date,
            .detail = o.detail,
        });
    return dto;
}

Result<void> subscription_set_declared(const std::string& agent, const std::optional<std::string>& plan_id,
                                       std::uint64_t monthly_minor, const std::string& currency) {
    const config::Workspace ws = config::Workspace::resolve();
    // The refusal can be returned as it is because both results are Result<void>;
    // subscription_status has to rewrap the error for its own type.
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return apart;
    return subscription::set_declaration(ws, agent, plan_id, monthly_minor, currency);
}

Result<void> subscription_clear_declared(const std::string& agent) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return apart;
    return subscription::clear_declaration(ws, agent);
}

UsageSnapshotDto usage_snapshot() {
    const config::Workspace ws = config::Workspace::resolve();
    // Summary, health and recommendations come from separate calls, and nothing here holds them to
    // a single instant.
    const usage_ledger::UsageSummary s = usage_ledger::summary(ws.root);
    const diagnostics::DiagnosticHealth health = diagnostics::health_score(ws);
    UsageSnapshotDto dto{
        .count = s.count,
        .succeeded = s.succeeded,
        .failed = s.failed,
        .projects = s.projects,
        .mean_elapsed_secs = s.mean_elapsed_secs,
        .measured_token_observations = s.measured_token_observations,
        .measured_prompt_tokens_total = s.measured_prompt_tokens_total,
        .measured_generated_tokens_total = s.measured_generated_tokens_total,
        .cloud_runs = s.cloud_runs,
        .local_only_runs = s.local_only_runs,
        .cloud_gate_success = s.cloud_gate_success,
        .cloud_mean_elapsed_secs = s.cloud_mean_elapsed_secs,
        .arrangements = s.arrangements,
        .ready_for_ml = s.ready_for_ml,
        .ready_for_ml_reason = s.ready_for_ml_reason,
        .health_score = health.score,
        .health_ok = health.healthy,
        .health_detail = text::join(health.reasons, " · "),
        .recommend = {},
    };
    // Fills the list left empty above, in the order the recommendations arrive; observations
    // become trials and successes become wins.
    for (const usage_ledger::AgentRecommendation& r : usage_ledger::recommend_agents(ws.root, 4))
        dto.recommend.push_back(UsageRecommendDto{
            .agent = r.agent,
            .trials = r.observations,
            .wins = r.successes,
            .rate = r.success_rate,
            .wilson_lo = r.wilson_low,
            .wilson_hi = r.wilson_high,
            .kind = r.local ? "local" : "cloud",
        });
    return dto;
}

Result<AutonomyStatusDto> autonomy_status(const std::string& project_id) {
    const std::string id(text::trim(project_id));
    // An id of blanks only is empty after trimming and is refused before the workspace is
    // resolved.
    if (id.empty()) return fail("sélectionne un projet avant le mode autonome");
    return status_of(config::Workspace::resolve(), id);
}

Result<AutonomyStatusDto> autonomy_enable(const std::string& project_id, const std::vector<std::string>& agents,
                                          std::uint64_t duration_secs) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    const std::string id(text::trim(project_id));
    if (!projects::find(ws, id)) return fail("projet autonome introuvable");
    if (mission_engaged(ws, id))
        return fail("une mission est déjà engagée ; son contrat ne peut pas être élargi après le GO");
    auto policy = execution_profile::load_policy(ws.root);
    if (!policy) return fail(std::move(policy.error()));
    // A duration out of range is adjusted, not refused: 60 becomes 900, while 3600 stays as asked.
    const std::uint64_t lifetime = std::clamp(duration_secs, kMinGrantSecs, autonomy::kMaxGrantSeconds);

    // The grant names the seal of the policy as it will be saved, so it is
    // issued (and its bounds checked) on the switched policy before any file
    // changes: a refused grant leaves the policy and other grants as they were.
    const bool switch_mode = policy->mode_change != kAdapterConfirmed;
    // This changes only the copy in memory, so that the seal computed next covers the new mode;
    // the stored policy is switched further down.
    if (switch_mode) policy->mode_change = std::string(kAdapterConfirmed);
    auto seal = execution_profile::policy_sha256(*policy);
    if (!seal) return fail(std::move(seal.error()));
    // All six permissions are granted together, so a grant is narrowed only by its agents,
    // lifetime, retries and transitions.
    const autonomy::AutonomyPermissions all{true, true, true, true, true, true};
    auto grant = autonomy::AutonomyGrant::issue(id, std::nullopt, *seal, agents, message::now_stamp(), lifetime,
                                                kGrantRetries, kGrantTransitions, all);
    if (!grant) return fail(std::move(grant.error()));
    if (switch_mode) {
        // Only the mode is switched, on the policy as stored now: another
        // change made meanwhile is kept (and shows as a drift of the seal).
        auto saved = execution_profile::update_policy(ws.root, [](execution_profile::ContinuationPolicy& p) -> Result<bool> {
            // The mode may have been switched since the load above; the callback then leaves the
            // policy untouched and returns false.
            if (p.mode_change == kAdapterConfirmed) return false;
            p.mode_change = std::string(kAdapterConfirmed);
            return true;
        });
        if (!saved) return fail(std::move(saved.error()));
    }
    // Saved after the policy, because the grant carries the seal of the switched policy and would
    // otherwise name one not yet stored.
    if (auto saved = autonomy::save(ws.root, *grant); !saved) return fail(std::move(saved.error()));
    // Reads policy and grant back from storage, so the page sees what is in force rather than what
    // was just requested.
    return status_of(ws, id);
}

// Withdraws consent without consulting mission_engaged, so a project can be closed while its
// mission runs. The policy is left alone: a mode switched by autonomy_enable stays switched.
Result<AutonomyStatusDto> autonomy_disable(const std::string& project_id) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return fail(std::move(apart.error()));
    const std::string id(text::trim(project_id));
    if (auto revoked = autonomy::revoke(ws.root, id, message::now_stamp()); !revoked)
        return fail(std::move(revoked.error()));
    return status_of(ws, id);
}

}  // namespace vorlane::desktop
