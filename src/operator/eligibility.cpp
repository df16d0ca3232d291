/*
 * Folds an availability snapshot, a project profile and a list of agent names into one verdict
 * with its blocker codes. `eligibility` is the entry point: it checks the profile and the project
 * folder, then asks `aggregate_agent` for a merged row per agent and, for a cloud agent,
 * `eligible_targets` for the rows it could address. Blocker codes gather in a set while counters
 * note how many agents passed, and the final flags come from the counters. The verdict and the
 * codes therefore follow separate paths, so a new condition has to be added to both.
 */
#include "operator/eligibility.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "operator/request.hpp"
#include "pilot/git_boundary.hpp"
#include "workspace/platform.hpp"

namespace vorlane::operator_ {

namespace fs = std::filesystem;

std::string_view kind_word(agent::AgentKind kind) {
    switch (kind) {
        case agent::AgentKind::Cloud: return "subscription";
        case agent::AgentKind::Local: return "local";
        case agent::AgentKind::GpuWorker: return "excluded";
    }
    // Reached only by a value outside the three enumerators, which a cast can produce; it counts
    // as excluded too.
    return "excluded";
}

json::OrderedJson OperatorAgentEligibility::to_json() const {
    json::OrderedJson j;
    j["id"] = id;
    j["kind"] = kind;
    j["state"] = state;
    j["consultation_ready"] = consultation_ready;
    j["write_ready"] = write_ready;
    j["managed_worker"] = managed_worker;
    j["project_bound"] = project_bound;
    return j;
}

json::OrderedJson OperatorEligibility::to_json() const {
    json::OrderedJson j;
    j["schema"] = schema;
    j["project_id"] = project_id;
    j["intent"] = intent;
    j["selected_agents"] = selected_agents;
    j["configured"] = configured;
    j["profile_valid"] = profile_valid;
    j["git_ready"] = git_ready;
    j["write_scope_ready"] = write_scope_ready;
    j["gates_ready"] = gates_ready;
    j["synthesis_ready"] = synthesis_ready;
    j["consult_ready"] = consult_ready;
    j["build_ready"] = build_ready;
    j["write_mode_ready"] = write_mode_ready;
    j["eligible"] = eligible;
    j["blocker_codes"] = blocker_codes;
    json::OrderedJson rows = json::OrderedJson::array();
    for (const auto& a : agents) rows.push_back(a.to_json());
    j["agents"] = std::move(rows);
    return j;
}

OperatorAgentEligibility aggregate_agent(const OperatorAvailabilitySnapshot& snapshot, std::string_view project_id,
                                         const agent::Agent& agent) {
    const bool local = agent.kind == agent::AgentKind::Local;
    const bool cloud = agent.kind == agent::AgentKind::Cloud;
    std::vector<const OperatorAgentAvailability*> rows;
    // A local agent matches by name alone, whatever project its rows carry, and is reported as
    // project bound even with no row.
    for (const auto& row : snapshot.agents)
        if (row.agent == agent.name && (local || row.project_id == project_id)) rows.push_back(&row);

    OperatorAgentEligibility out;
    out.id = agent.name;
    out.kind = std::string(kind_word(agent.kind));
    out.consultation_ready = std::any_of(rows.begin(), rows.end(), [](auto* r) { return r->consultation_ready; });
    out.project_bound = local || !rows.empty();
    // Only a cloud agent can become write ready; for the other kinds `write_ready` and
    // `managed_worker` keep their default false.
    if (cloud) {
        out.managed_worker =
            std::any_of(rows.begin(), rows.end(), [](auto* r) { return r->build_ready && r->managed_worker; });
        // One build-ready row settles the state as "ready", whatever word the rows carry.
        // `consultation_ready` was computed separately and may still be false here.
        if (std::any_of(rows.begin(), rows.end(), [](auto* r) { return r->build_ready; })) {
            out.state = "ready";
            out.write_ready = true;
            return out;
        }
    }
    // The state word of a consultation-ready row wins over an earlier row that is not ready.
    // Failing that, a cloud agent whose tmux sessions were not listed reports the failed probe
    // rather than the word of its first row.
    if (auto it = std::find_if(rows.begin(), rows.end(), [](auto* r) { return r->consultation_ready; });
        it != rows.end())
        out.state = (*it)->state;
    else if (cloud && !snapshot.tmux_listed)
        out.state = "probe_unavailable";
    else if (!rows.empty())
        out.state = rows.front()->state;
    else
        out.state = "not_detected_for_project";
    return out;
}

std::vector<const OperatorAgentAvailability*> eligible_targets(const OperatorAvailabilitySnapshot& snapshot,
                                                               std::string_view project_id, std::string_view agent,
                                                               std::string_view intent) {
    const bool worker = intent == kConsultThenBuild;
    std::vector<const OperatorAgentAvailability*> out;
    for (const auto& row : snapshot.agents) {
        if (row.agent != agent || row.project_id != project_id || !row.target || !row.consultation_ready) continue;
        // The manual case wants both flags false, so a row with exactly one of them set serves
        // neither intent.
        if (worker ? (row.build_ready && row.managed_worker) : (!row.build_ready && !row.managed_worker))
            out.push_back(&row);
    }
    // The pointers refer into `snapshot`, which has to outlive them.
    return out;
}

OperatorEligibility eligibility(const projects::ProjectProfile& profile, const std::vector<std::string>& selected,
                                std::string_view intent, const OperatorAvailabilitySnapshot& snapshot) {
    const bool build = intent == kConsultThenBuild;
    OperatorEligibility e;
    e.schema = std::string(kEligibilitySchema);
    e.project_id = profile.id;
    e.intent = std::string(intent);
    e.configured = profile.configured;
    e.profile_valid = profile.validate().has_value();
    std::error_code ec;
    // With the error code, a file system error reads as "not ready" instead of throwing.
    e.git_ready = fs::exists(fs::path(profile.local_path) / ".git", ec) && !ec;
    e.write_scope_ready = !profile.allowed_paths.empty();
    e.gates_ready = !profile.gates.empty();
    // Synthesis depends on this agent whether or not it was selected; if the roster does not know
    // it, the flag stays false and a blocker follows.
    if (auto qwen = agent::find("qwen")) e.synthesis_ready = aggregate_agent(snapshot, profile.id, *qwen).consultation_ready;

    // The set sorts the codes and merges repeats: two unknown names leave one "unknown_agent".
    std::set<std::string> blockers;
    auto raise = [&](std::string code) { blockers.insert(std::move(code)); };
    if (!e.configured) raise("project_not_configured");
    if (!e.profile_valid) raise("project_profile_invalid");
    if (build) {
        if (!e.git_ready) raise("not_git_repository");
        if (!e.write_scope_ready) raise("write_scope_missing");
        if (!e.gates_ready) raise("objective_gate_missing");
    }
    if (selected.empty()) raise("no_ready_agent");
    if (!e.synthesis_ready) raise("local_synthesizer_not_ready");

    std::size_t consult_ready = 0, cloud = 0, write_ready = 0, single_target = 0;
    for (const auto& name : selected) {
        auto a = agent::find(name);
        // A skipped name never reaches `consult_ready`, yet still counts in `selected.size()`.
        // Three names with one duplicate give at most 2 of 3, which keeps the team from being
        // ready.
        if (!a) {
            raise("unknown_agent");
            continue;
        }
        if (std::find(e.selected_agents.begin(), e.selected_agents.end(), name) != e.selected_agents.end()) {
            raise("duplicate_agent");
            continue;
        }
        e.selected_agents.push_back(name);
        auto row = aggregate_agent(snapshot, profile.id, *a);
        if (row.consultation_ready) {
            ++consult_ready;
        } else {
            raise("agent_not_consult_ready:" + name);
            for (std::string_view dialog : {"quota_dialog", "trust_dialog", "authentication", "approval_dialog"})
                if (row.state == dialog) raise("agent_" + std::string(dialog) + ":" + name);
        }
        if (a->kind == agent::AgentKind::Cloud) {
            if (row.write_ready) {
                ++write_ready;
            } else if (build) {
                raise("agent_not_write_ready:" + name);
                // Needed for an agent that is consultation ready but shows this state; otherwise
                // the loop above has already raised the same code and the set absorbs it.
                if (row.state == "approval_dialog") raise("agent_approval_dialog:" + name);
            }
            ++cloud;
            const auto targets = eligible_targets(snapshot, profile.id, name, intent).size();
            if (targets == 0)
                raise((build ? "agent_managed_worker_required:" : "agent_manual_session_required:") + name);
            else if (targets == 1)
                ++single_target;
            else
                raise((build ? "agent_worker_ambiguous:" : "agent_target_ambiguous:") + name);
        }
        e.agents.push_back(std::move(row));
    }
    if (cloud > 0 && !snapshot.tmux_listed) raise("cloud_session_probe_unavailable");

    // Without a cloud agent the last test is 0 == 0, so a team of local agents alone can be ready
    // to consult.
    e.consult_ready = !selected.empty() && consult_ready == selected.size() && e.profile_valid && e.configured &&
                      e.synthesis_ready && single_target == cloud;
    // Every cloud agent must be write ready, and there must be at least two; local agents count
    // towards neither number.
    e.build_ready = e.consult_ready && e.git_ready && e.write_scope_ready && e.gates_ready && write_ready == cloud &&
                    cloud >= 2;
    e.write_mode_ready = e.build_ready;
    if (intent == kConsultOnly) {
        e.eligible = e.consult_ready;
    } else if (build) {
        if (cloud < 2) raise("two_cloud_agents_required");
        e.eligible = e.build_ready;
    } else {
        // Any other intent was matched against manual sessions above, but it can never be
        // eligible.
        raise("unknown_intent");
        e.eligible = false;
    }
    e.blocker_codes.assign(blockers.begin(), blockers.end());
    return e;
}

Result<void> workspace_apart(const config::Workspace& ws, const projects::ProjectProfile& profile) {
    return pilot::workspace_apart_from_project(platform::host_path(profile.local_path), ws.folder());
}

}  // namespace vorlane::operator_
