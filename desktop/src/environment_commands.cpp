/*
 * Turns the agent roster, the stored sessions and the runtime check into the flat records the page
 * reads. The roster needs no workspace; the session list resolves one without making it. The
 * readiness check differs: it is handed a callback that makes the workspace on the way.
 */
#include "environment_commands.hpp"

#include "support/clock.hpp"
#include "workspace/agent.hpp"
#include "workspace/config.hpp"
#include "workspace/runtime_readiness.hpp"
#include "workspace/session.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

std::vector<AgentInfo> roster_infos() {
    std::vector<AgentInfo> out;
    for (const agent::Agent& a : agent::roster())
        out.push_back(AgentInfo{
            .id = a.name,
            .display = a.display_name,
            .kind = std::string(agent::to_string(a.kind)),
            .free = a.kind != agent::AgentKind::Cloud,
            .model = a.model,
        });
    return out;
}

std::vector<SessionDto> session_rows() {
    const config::Workspace ws = config::Workspace::resolve();
    // Taken once before the loop, so that all rows are judged against the same instant.
    const std::uint64_t now = message::now_stamp();
    std::vector<SessionDto> out;
    for (const session::Session& s : session::list(ws))
        out.push_back(SessionDto{
            .id = s.name,
            .model = s.model,
            .project = s.project,
            .online = session::is_live(s, now),
        });
    return out;
}

// The callback reduces the outcome of make_workspace to yes or no, so the text of a refusal is
// dropped here and the answer carries only what the readiness check itself reports.
RuntimeStatusDto runtime_status_blocking() {
    // A workspace refused for lying in a project is not ready, and not made.
    const runtime::Readiness r =
        runtime::check_readiness([](const config::Workspace& ws) { return make_workspace(ws).has_value(); });
    return RuntimeStatusDto{
        .host = r.host,
        .transport = r.transport,
        .home_ready = r.home_ready,
        .workspace_ready = r.workspace_ready,
        .git_ready = r.git_ready,
        .tmux_installed = r.tmux_installed,
        .tmux_sessions = r.tmux_sessions,
        .policy_ready = r.policy_ready,
        .policy_digest = r.policy_digest,
        .policy_mode = r.policy_mode,
        .policy_profiles = r.policy_profiles,
        .healthy = r.healthy,
        .note = r.note,
    };
}

}  // namespace vorlane::desktop
