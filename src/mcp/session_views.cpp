// The projects view and the sessions view: project profiles and live agent
// panes, without paths, remote coordinates, tmux targets or screen text.
#include <filesystem>

#include <fmt/format.h>

#include "mcp/views.hpp"
#include "pilot/pane_listing.hpp"
#include "support/digest.hpp"
#include "workspace/projects.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace fs = std::filesystem;

namespace {

// An empty path must be refused first, or the test would look for .git relative to the server's
// own working directory. The error_code overload does not throw, so a failed lookup reads as not
// ready. A .git file, as in a linked worktree, counts as much as a folder.
bool git_ready(const std::string& local_path) {
    std::error_code ec;
    return !local_path.empty() && fs::exists(fs::path(local_path) / ".git", ec) && !ec;
}

Json id_array(const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(view_id(v));
    return out;
}

// Both branches write the same keys, so a client can read every row alike; without a readiness the
// flags are false and the state is unknown.
Json session_row(const pilot::TmuxPaneInfo& pane, const std::optional<std::string>& agent,
                 const std::optional<pilot::TmuxClientReadiness>& readiness, const Json& project_id) {
    Json row = Json::object();
    // An unrecognised agent gives an empty string here, not null.
    row["provider"] = agent.value_or("");
    row["project_id"] = project_id;
    row["session_ref"] = session_ref(pane.target, pane.current_command);
    if (readiness) {
        row["state"] = readiness->state;
        row["detail"] = redacted_cut(readiness->detail, 180);
        row["execution_profile"] = execution_profile_payload(readiness->profile);
        row["consultation_ready"] = readiness->consultation_ready;
        row["write_ready"] = readiness->write_ready;
        row["managed_worker"] = readiness->managed_worker;
    } else {
        // Covers three cases alike: no agent recognised, an empty agent name, and a client whose
        // inspection failed.
        row["state"] = "unknown";
        row["detail"] = "client non attribué ou état indisponible";
        row["execution_profile"] = nullptr;
        row["consultation_ready"] = false;
        row["write_ready"] = false;
        row["managed_worker"] = false;
    }
    return row;
}

// The configured project whose folder holds the pane's folder; null when none does.
Json pane_project(const pilot::TmuxPaneInfo& pane, const std::vector<projects::ProjectProfile>& profiles) {
    const auto id = pilot::tmux_project_id(pane.current_path, profiles);
    return id ? Json(view_id(*id)) : Json(nullptr);
}

}  // namespace

// Hashes target and command, joined by a colon, into 16 hex digits padded with zeros. The same
// pair gives the same reference on each read, so a client can follow a pane without being told its
// target; once the pane runs another command, its reference changes.
std::string session_ref(std::string_view target, std::string_view command) {
    return fmt::format("session-{:016x}", digest::fnv1a64(std::string(target) + ":" + std::string(command)));
}

// Lists unconfigured projects too: with five profiles of which three are configured, count is 5
// and configured_count is 3. Allowed paths and gates appear only as numbers, which keeps their
// text out of the view.
Json projects_payload(const config::Workspace& ws) {
    const auto profiles = projects::list(ws);
    Json rows = Json::array();
    std::uint64_t configured = 0;
    for (const auto& p : profiles) {
        if (p.configured) ++configured;
        rows.push_back(Json{{"id", view_id(p.id)},
                            {"name", redacted_cut(p.name, 100)},
                            {"kind", view_id(p.kind)},
                            {"configured", p.configured},
                            {"git_ready", git_ready(p.local_path)},
                            {"allowed_path_count", p.allowed_paths.size()},
                            {"gate_count", p.gates.size()},
                            {"preferred_agents", id_array(p.preferred_agents)}});
    }
    Json view = Json::object();
    view["schema"] = "vorlane.mcp.projects.v1";
    // The size is read before rows is moved into the view below.
    view["count"] = rows.size();
    view["configured_count"] = configured;
    view["projects"] = std::move(rows);
    view["local_paths_included"] = false;
    view["remote_coordinates_included"] = false;
    return view;
}

// A failed pane listing is not an error for the caller: the view comes back with available false,
// a redacted error and an empty session list, but without count. Clients should therefore test
// available before reading count.
Json sessions_payload(const config::Workspace& ws) {
    const auto profiles = projects::list(ws);
    Json view = Json::object();
    view["schema"] = "vorlane.mcp.sessions.v1";
    // The flags are set before the listing so that both return paths carry them.
    view["local_paths_included"] = false;
    view["raw_terminal_content_included"] = false;
    view["tmux_targets_included"] = false;
    auto panes = pilot::list_tmux_panes();
    if (!panes) {
        view["available"] = false;
        view["error"] = redacted(panes.error());
        view["sessions"] = Json::array();
        return view;
    }
    Json rows = Json::array();
    for (const auto& pane : *panes) {
        const auto agent = pilot::tmux_pane_agent(pane);
        std::optional<pilot::TmuxClientReadiness> readiness;
        if (agent && !agent->empty()) {
            // A failed inspection leaves readiness empty and the pane keeps its row as unknown, so
            // one unresponsive client does not hide the others.
            if (auto r = pilot::inspect_tmux_client(pane.pane_id, *agent)) readiness = std::move(*r);
        }
        rows.push_back(session_row(pane, agent, readiness, pane_project(pane, profiles)));
    }
    view["available"] = true;
    view["count"] = rows.size();
    view["sessions"] = std::move(rows);
    return view;
}

}  // namespace vorlane::mcp
