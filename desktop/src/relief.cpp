/*
 * Decides whether a waiting build under quota pressure may get a relief worker, then finds or
 * starts that worker and waits for it to show the advised profile. The checks run from the build's
 * own state through the policy and the grant to the advice, and everything that can be refused
 * beforehand is tested before a transition is spent. The session name is derived from project and
 * profile, so a later call finds the session an earlier one started instead of launching and
 * paying for another.
 */
#include "relief.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "pilot/launch_flags.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/worker_profiles.hpp"
#include "recovery.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/platform.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

namespace ep = execution_profile;
using autonomy::AutonomyTransition;

namespace {

// Past this limit the call fails, but nothing here closes the session; a later call can find it by
// name and wait again.
constexpr auto kConfirmWithin = std::chrono::seconds(15);
constexpr std::size_t kProjectChars = 24;

// Keeping the profile or waiting for a reset changes no worker, so neither has a transition; the
// caller reports that as an error.
std::optional<AutonomyTransition> transition_of(ep::ContinuationAction action) {
    switch (action) {
        case ep::ContinuationAction::LowerEffort: return AutonomyTransition::ModeSwitch;
        case ep::ContinuationAction::SwitchModel: return AutonomyTransition::ModelSwitch;
        case ep::ContinuationAction::SwitchAgent: return AutonomyTransition::AgentFailover;
        case ep::ContinuationAction::SwitchLocal: return AutonomyTransition::LocalFallback;
        case ep::ContinuationAction::Keep:
        case ep::ContinuationAction::WaitForReset: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string profile_worker_session(std::string_view project_id, const ep::ExecutionProfile& profile) {
    std::string project;
    for (char c : project_id) {
        // Counts kept characters only, so dropped ones do not use up the 24.
        if (project.size() == kProjectChars) break;
        // Explicit ASCII ranges, independent of the locale. They also drop ':' and '.', which
        // separate the parts of a tmux target: "my.app 01" becomes "myapp01".
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (kept) project.push_back(c);
    }
    const auto digest = digest::sha256(profile.identity());
    std::string hex;
    // Five bytes at two digits each; the padding writes 7 as "07", which keeps the length at ten.
    for (std::size_t i = 0; i < 5; ++i) hex += fmt::format("{:02x}", digest[i]);
    return fmt::format("vorlane-{}-profile-{}-{}", profile.agent_id, project, hex);
}

// Returns every ready pane, several per agent if there are, whereas `recovery_targets` keeps the
// best one. Pressure on a second pane of an agent is thus seen here.
Result<std::vector<ep::ExecutionProfile>> recovery_observed_profiles(const config::Workspace& ws,
                                                                    const continuity::ContinuityState& state) {
    const auto project = projects::find(ws, state.project_id);
    if (!project) return fail("projet de reprise introuvable");
    auto panes = write_worker_panes(platform::host_path(project->local_path), state.required_agents);
    if (!panes) return fail(std::move(panes.error()));
    std::vector<ep::ExecutionProfile> profiles;
    for (WorkerPane& pane : *panes) profiles.push_back(std::move(pane.profile));
    return profiles;
}

Result<bool> prepare_autonomous_profile(const config::Workspace& ws, const continuity::ContinuityState& state) {
    // Read once, so that the retry date, the grant's validity and the spent transition are judged
    // at the same moment.
    const std::uint64_t now = message::now_stamp();
    if (state.status != continuity::kWaitingResources || now < state.next_retry_at ||
        state.retry_count >= state.max_retries)
        return false;
    auto policy = ep::load_policy(ws.root);
    if (!policy) return fail(std::move(policy.error()));
    if (policy->mode_change != "adapter_confirmed") return false;
    auto seal = ep::policy_sha256(*policy);
    if (!seal) return fail(std::move(seal.error()));
    // The policy as it stands now must hash to the value kept with the build; after a change to
    // it, no relief is prepared.
    if (*seal != state.execution_policy_sha256) return false;
    const auto grant = autonomy::load(ws.root, state.project_id);
    if (!grant || !grant->active_for(state.project_id, state.run_id, *seal, now)) return false;

    auto observed = recovery_observed_profiles(ws, state);
    if (!observed) return fail(std::move(observed.error()));
    const auto current = most_pressed_profile(*observed);
    if (!current) return false;
    const std::set<std::string> allowed(state.required_agents.begin(), state.required_agents.end());
    const ep::ContinuationChoice choice =
        ep::recommend_continuation(*current, *observed, *policy, allowed, "hard", "implementer");
    // A choice that needs no confirmation leaves no worker to prepare.
    if (!choice.requires_human_or_adapter_confirmation) return false;

    const auto transition = transition_of(choice.action);
    // From here a change is advised, so what prevents it is mostly returned as an error rather
    // than as false.
    if (!transition) return fail("aucune transition de profil à préparer");
    if (!choice.target) return fail("profil de relève absent");
    const ep::ExecutionProfile& profile = *choice.target;
    // A local target is not an error: no official client is started for it.
    if (profile.provider_id == "local") return false;
    // The grant must cover both the kind of change and the agent that takes over, for example a
    // failover to that agent.
    if (!grant->allows(*transition, profile.agent_id)) return fail("profil de relève hors consentement autonome");
    const auto program = pilot::official_client_program(profile.agent_id);
    if (!program) return fail("aucun adaptateur officiel pour ce profil de relève");
    const auto client = platform::find_executable(*program);
    if (!client) return fail(fmt::format("client {} non installé", *program));
    const auto project = projects::find(ws, state.project_id);
    if (!project) return fail("projet de reprise introuvable");

    const std::string session = profile_worker_session(state.project_id, profile);
    auto panes = pilot::list_tmux_panes();
    if (!panes) return fail(std::move(panes.error()));
    std::optional<std::string> pane_id;
    // The colon ends the session name in a tmux target. Without it, a session whose longer name
    // merely begins the same way would match.
    for (const pilot::TmuxPaneInfo& pane : *panes)
        if (pane.target.starts_with(session + ":")) {
            pane_id = pane.pane_id;
            break;
        }
    // A session found by name skips the launch and costs no transition.
    if (!pane_id) {
        // A client that would ask a person before each command is refused
        // before the transition is spent.
        if (auto launch = pilot::installed_worker_arguments(profile.agent_id, *client, profile.model_id,
                                                            profile.mode_id, true);
            !launch)
            return fail(std::move(launch.error()));
        // A session started is a transition spent, even if it then fails.
        if (auto spent = autonomy::consume_transition(ws.root, state.project_id, state.run_id, *seal, now,
                                                      *transition, profile.agent_id);
            !spent)
            return fail(std::move(spent.error()));
        // Comes after the transition is recorded, so a launch can never go uncounted.
        auto launched = pilot::launch_tmux_client_profile(session, profile.agent_id, *client, project->local_path,
                                                          profile.model_id, profile.mode_id, true);
        if (!launched) return fail(std::move(launched.error()));
        pane_id = launched->pane_id;
    }
    // Applies to a session found as well as to a new one: an existing pane must still show the
    // advised model and mode.
    auto readiness = pilot::wait_for_execution_profile(*pane_id, profile.agent_id, profile.model_id,
                                                       profile.mode_id, kConfirmWithin);
    if (!readiness) return fail(std::move(readiness.error()));
    // The profile alone is not enough, because `write_worker_panes` keeps only managed workers
    // that can write; another pane would be missed by the next view.
    if (!readiness->write_ready || !readiness->managed_worker)
        return fail("profil confirmé mais worker d'écriture non prêt");
    // The result of recording this event is dropped, so a journal failure does not turn a
    // confirmed worker into an error.
    auto event = diagnostics::DiagnosticEvent::make("continuity", "info", "autonomous_profile_confirmed",
                                                    "Le client officiel a confirmé le profil de relève autorisé.")
                     .with_run(state.run_id)
                     .with_project(state.project_id)
                     .with_agent(profile.agent_id)
                     .with_state("ready");
    (void)diagnostics::record(ws, std::move(event));
    return true;
}

}  // namespace vorlane::desktop
