/*
 * Turns tmux panes into rows by inspecting the client in each one, and shares the finished rows
 * between callers through a mutex-guarded copy. A listing either serves that copy or rebuilds it
 * in full under the lock. Invalidation takes the same lock, so it waits for a rebuild in progress
 * and then drops its result.
 */
#include "panes.hpp"

#include <fmt/format.h>

#include "support/clock.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

namespace {

constexpr auto kFreshFor = std::chrono::seconds(2);

bool cloud_agent(std::string_view agent) {
    return agent == "zudar" || agent == "codex" || agent == "grok" || agent == "kimi";
}

}  // namespace

std::string execution_profile_label(const execution_profile::ExecutionProfile& profile) {
    return fmt::format("{} · {} · mode {} · quota {}", profile.agent_id, profile.model_id.value_or("modèle inconnu"),
                       profile.mode_id.value_or("défaut"), execution_profile::to_string(profile.quota_state));
}

Result<PilotPaneDto> pane_dto_with_profiles(const pilot::TmuxPaneInfo& pane,
                                            const std::vector<projects::ProjectProfile>& profiles) {
    std::string agent = pilot::tmux_pane_agent(pane).value_or("");
    // A pane running another agent is still listed, with an empty agent id, and its client is
    // inspected under that empty name.
    if (!cloud_agent(agent)) agent.clear();
    auto readiness = pilot::inspect_tmux_client(pane.pane_id, agent);
    if (!readiness) return fail(std::move(readiness.error()));
    // Refers into `readiness`, which must stay alive until the row has been built.
    const execution_profile::ExecutionProfile& p = readiness->profile;
    return PilotPaneDto{
        .target = pane.pane_id,
        .label = pane.target,
        .agent_id = agent,
        .project_id = pilot::tmux_project_id(pane.current_path, profiles),
        .current_path = pane.current_path,
        .current_command = pane.current_command,
        .state = readiness->state,
        .detail = readiness->detail,
        .consultation_ready = readiness->consultation_ready,
        .write_ready = readiness->write_ready,
        .managed_worker = readiness->managed_worker,
        .provider_id = p.provider_id,
        .client_id = p.client_id,
        .model_id = p.model_id,
        .mode_id = p.mode_id,
        .effort = std::string(p.effort.word()),
        .quota_state = std::string(execution_profile::to_string(p.quota_state)),
        .profile_source = p.source,
    };
}

BreakableMutex<std::optional<PilotPaneCache>>& pilot_pane_cache() {
    static BreakableMutex<std::optional<PilotPaneCache>> cache;
    return cache;
}

Result<std::vector<PilotPaneDto>> pilot_panes(BreakableMutex<std::optional<PilotPaneCache>>& cache) {
    // Held for the whole rebuild: calls that come meanwhile wait and are
    // then served the fresh rows.
    auto held = cache.lock();
    // A lock that cannot be taken is an error for the caller; the rows are not read without it.
    if (!held) return fail("cache tmux indisponible");
    // Two levels are opened here: the lock's guard, then the optional, which is empty at start and
    // after an invalidation. It is tested first because its build time can be read only when it
    // holds rows.
    if (**held && clock::steady_now() - (**held)->built < kFreshFor) return (**held)->rows;
    const auto profiles = projects::list(config::Workspace::resolve());
    auto panes = pilot::list_tmux_panes();
    if (!panes) return fail(std::move(panes.error()));
    std::vector<PilotPaneDto> rows;
    // Rows gather in a local list, so one pane that fails inspection ends the call before the
    // shared copy is touched. The caller gets the error, not the older rows.
    for (const auto& pane : *panes) {
        auto row = pane_dto_with_profiles(pane, profiles);
        if (!row) return fail(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
    **held = PilotPaneCache{rows, clock::steady_now()};
    return rows;
}

void invalidate_pilot_pane_cache(BreakableMutex<std::optional<PilotPaneCache>>& cache) {
    if (auto held = cache.lock()) (**held).reset();
}

}  // namespace vorlane::desktop
