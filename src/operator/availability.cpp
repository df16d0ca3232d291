#include "operator/availability.hpp"

#include <algorithm>
#include <future>

#include "local/ollama.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/tmux_pane.hpp"
#include "workspace/agent.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_ {

namespace {

// The configured project whose folder holds the pane's folder; of nested
// projects the innermost (longest stored path), of equal paths the later one.
std::optional<std::string> project_of(const pilot::TmuxPaneInfo& pane,
                                      const std::vector<projects::ProjectProfile>& configured) {
    const projects::ProjectProfile* best = nullptr;
    for (const auto& profile : configured) {
        if (!pilot::tmux_path_is_within_project(pane.current_path, profile.local_path)) continue;
        if (!best || profile.local_path.size() >= best->local_path.size()) best = &profile;
    }
    if (!best) return std::nullopt;
    return best->id;
}

OperatorAgentAvailability probe_local(const agent::Agent& local) {
    OperatorAgentAvailability row;
    row.agent = local.name;
    row.state = "not_available";
    if (!local.model) return row;
    if (ollama::Ollama::make(*local.model).ensure_available()) {
        row.state = "ready";
        row.consultation_ready = true;
    }
    return row;
}

}  // namespace

OperatorAvailabilitySnapshot observe_availability(const config::Workspace& ws) {
    std::vector<projects::ProjectProfile> configured;
    for (auto& profile : projects::list(ws))
        if (profile.configured) configured.push_back(std::move(profile));

    // The local models are asked first, in parallel, while the panes are read.
    std::vector<std::future<OperatorAgentAvailability>> locals;
    for (const auto& a : agent::roster()) {
        if (a.kind != agent::AgentKind::Local) continue;
        try {
            locals.push_back(std::async(std::launch::async, probe_local, a));
        } catch (...) {
            // No thread to ask the server with: that agent has no row.
        }
    }

    OperatorAvailabilitySnapshot snapshot;
    // Two tmux calls read every agent pane, however many there are: the
    // snapshot is taken every few seconds while the desktop is open.
    auto panes = pilot::inspect_agent_panes();
    snapshot.tmux_listed = panes.has_value();
    if (panes) {
        for (const auto& found : *panes) {
            OperatorAgentAvailability row;
            row.agent = found.agent;
            row.state = "probe_failed";
            row.project_id = project_of(found.pane, configured);
            row.target = pilot::pane_address(found.pane);
            if (const auto& readiness = found.readiness) {
                row.state = readiness->state;
                // vorlane's own prompt left unsent holds no agent back: the
                // consultation's preflight and the build clear it, then judge
                // the client again, before they type.
                row.consultation_ready = pilot::consultation_ready_once_cleared(*readiness);
                // A person's own session stays one that takes consultations
                // only, its leftover or not: only a worker's takes a build.
                row.build_ready = readiness->write_ready ||
                                  (readiness->managed_worker && pilot::write_ready_once_cleared(*readiness));
                row.managed_worker = readiness->managed_worker;
            }
            snapshot.agents.push_back(std::move(row));
        }
    }
    for (auto& probe : locals) {
        // A probe that ended abnormally contributes no row.
        try {
            snapshot.agents.push_back(probe.get());
        } catch (...) {
        }
    }

    std::stable_sort(snapshot.agents.begin(), snapshot.agents.end(),
                     [](const OperatorAgentAvailability& a, const OperatorAgentAvailability& b) {
                         if (a.agent != b.agent) return a.agent < b.agent;
                         if (a.project_id != b.project_id) return a.project_id < b.project_id;
                         return a.state < b.state;
                     });
    return snapshot;
}

}  // namespace vorlane::operator_
