// The views of the preparation server: the preflight with its eligibility
// matrix, and the request view. Neither holds a path, a tmux target, the task
// text or terminal content.
#include <algorithm>

#include "mcp/operator_mcp.hpp"
#include "operator/eligibility.hpp"
#include "operator/shown_reason.hpp"
#include "operator/team.hpp"
#include "operator/transitions.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_mcp {

namespace {

using operator_::OperatorEligibility;

// Each entry ends with its colon, so what follows a matched prefix in a blocker code is the bare
// agent name. dialog_agents_from_blockers cuts the code at exactly that length.
constexpr std::string_view kDialogPrefixes[] = {"agent_approval_dialog:", "agent_quota_dialog:",
                                                "agent_trust_dialog:", "agent_authentication:"};
// These words are only told to the client, in forbidden_capabilities; no branch of the preflight
// reads them. The status view carries a separate list of its own, so an edit here does not reach
// it.
constexpr std::string_view kForbiddenCapabilities[] = {"claim",   "approve",  "inject_prompt", "execute",
                                                       "run_gate", "write_project", "install", "publish"};

// The linear search keeps the order of first appearance, which a sorted set would lose: adding a,
// b, a leaves a, b.
void add_once(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The agents usable as they are: a managed worker that can write for a
// build, a manual session of a client for a consultation.
std::vector<std::string> usable_agents(const OperatorEligibility& e, std::string_view intent) {
    std::vector<std::string> out;
    for (const auto& row : e.agents) {
        // An intent other than kConsultThenBuild falls into the consultation test, so callers must
        // pass a known one: project_entry passes the constants and preflight_payload rejects other
        // words first. The two tests disagree on managed_worker, so a given row can never count as
        // usable for both intents.
        const bool usable = intent == operator_::kConsultThenBuild ? row.write_ready && row.managed_worker
                                                                    : row.consultation_ready && !row.managed_worker;
        if (usable) out.push_back(row.id);
    }
    return out;
}

// Builds one row of the matrix by judging the project twice, once per intent, against the same
// snapshot, so both answers rest on one observation of the agents. preflight_payload later reads
// build_ready, consult_ready and dialog_agents back from the row by name; renaming one of these
// keys here means changing that loop too.
Json project_entry(const projects::ProjectProfile& profile, const std::vector<std::string>& agents,
                   const operator_::OperatorAvailabilitySnapshot& snapshot) {
    // A team named by the caller replaces both recommendations and is judged for both intents; the
    // two recommended_* fields then simply echo it. With no names given, each intent gets its own
    // team, and the two may differ.
    const auto consult_team = agents.empty()
                                  ? operator_::recommended_agents(profile, operator_::kConsultOnly, snapshot)
                                  : agents;
    const auto build_team = agents.empty()
                                ? operator_::recommended_agents(profile, operator_::kConsultThenBuild, snapshot)
                                : agents;
    const auto consult = operator_::eligibility(profile, consult_team, operator_::kConsultOnly, snapshot);
    const auto build = operator_::eligibility(profile, build_team, operator_::kConsultThenBuild, snapshot);
    // Dialogs come from the build blockers, and so does human_action_required below. A blocker
    // seen by the consultation check alone shows up in consult_blocker_codes only.
    const auto dialogs = dialog_agents_from_blockers(build.blocker_codes);

    Json states = Json::array();
    // The rows are those of the build evaluation, so agent_states describes the build team; the
    // consultation evaluation contributes usable_consult_agents and its blocker codes instead.
    for (const auto& row : build.agents)
        states.push_back(Json{{"id", row.id},
                              {"state", row.state},
                              {"consultation_ready", row.consultation_ready},
                              {"write_ready", row.write_ready},
                              {"managed_worker", row.managed_worker}});
    Json entry = Json::object();
    entry["schema"] = kProjectEligibilitySchema;
    entry["project_id"] = profile.id;
    entry["name"] = profile.name;
    entry["kind"] = profile.kind;
    entry["git_ready"] = build.git_ready;
    // Both consultation keys carry the same value; preflight_payload relies on consult_ready.
    entry["consult_ready"] = consult.eligible;
    entry["consult_only_ready"] = consult.eligible;
    entry["build_ready"] = build.build_ready;
    entry["write_mode_ready"] = build.write_mode_ready;
    entry["consult_path"] = "manual_sessions";
    entry["build_path"] = "managed_workers";
    entry["recommended_consult_agents"] = consult_team;
    entry["recommended_build_agents"] = build_team;
    entry["consult_blocker_codes"] = consult.blocker_codes;
    entry["build_blocker_codes"] = build.blocker_codes;
    entry["dialog_agents"] = dialogs;
    entry["usable_build_agents"] = usable_agents(build, operator_::kConsultThenBuild);
    entry["usable_consult_agents"] = usable_agents(consult, operator_::kConsultOnly);
    entry["human_action_required"] = !dialogs.empty();
    entry["agent_states"] = std::move(states);
    return entry;
}

// Picks one sentence by the first test that holds, so the order of the tests is the order of
// urgency: an open dialog, then readiness, then a partly usable build team, then the general
// advice. Moving a test changes which hint wins when several hold.
std::string next_hint(const std::vector<std::string>& dialogs, const std::vector<std::string>& usable, bool ready,
                      std::string_view intent, std::uint64_t pending) {
    const bool build = intent == operator_::kConsultThenBuild;
    // Tested before ready because both can be true: across the matrix one project may be ready
    // while an agent of another waits on a dialog, and the hint then asks for the human first.
    if (!dialogs.empty())
        return "Action humaine requise sur " + text::join(dialogs, "+") +
               " (approval/quota/trust) — Vorlane n'auto-clique jamais. Workers utilisables: " +
               (usable.empty() ? std::string("aucun") : text::join(usable, "+")) + ".";
    if (ready && build)
        return "Preflight BUILD VERT (workers managés) — prepare_consultation puis GO via operator-control-mcp. "
               "Note: consult_only peut rester false sans panneau CLI manuel.";
    if (ready) return "Preflight consultation VERT (sessions manuelles CLI) — prepare_consultation possible.";
    // Reached only when the build is not ready. It needs a non-empty usable list, which
    // preflight_payload fills only when a project was named.
    if (build && !usable.empty())
        return "Preflight build incomplet · workers partiels (" + text::join(usable, "+") +
               ") — ouvrir/relancer les workers managés manquants, lire build_blocker_codes.";
    if (pending == 0)
        return "Preflight non prêt — lire exact_eligibility.blocker_codes et agent states (consult_only=manuels, "
               "build=workers).";
    return "Preflight non prêt · " + std::to_string(pending) +
           " demande(s) pending — lire list_requests ou corriger les blockers.";
}

}  // namespace

// Walks the codes in order and keeps the agent name behind a known prefix, once per agent:
// agent_quota_dialog:x and agent_trust_dialog:x together give just x. The strict size comparison
// drops a code that is a prefix with nothing after it, so no empty name gets in. Codes of other
// kinds are ignored.
std::vector<std::string> dialog_agents_from_blockers(const std::vector<std::string>& blocker_codes) {
    std::vector<std::string> names;
    for (const auto& code : blocker_codes)
        for (std::string_view prefix : kDialogPrefixes)
            if (code.size() > prefix.size() && code.starts_with(prefix)) add_once(names, code.substr(prefix.size()));
    return names;
}

// Builds the matrix over the configured projects in every case, then derives ready, dialogs and
// the hint either from the one named project or from the whole matrix. The snapshot comes from the
// caller and is passed to every evaluation, so the sections cannot disagree about the agents'
// state. An unknown intent or project returns an error instead of a partial view.
RpcResult<Json> preflight_payload(const config::Workspace& ws, const std::optional<std::string>& project_id,
                                  const std::vector<std::string>& agents, std::string_view intent,
                                  const operator_::OperatorAvailabilitySnapshot& snapshot) {
    // Must stay first: everything below reduces the intent to the build flag, and an unknown word
    // would pass silently for a consultation.
    if (intent != operator_::kConsultOnly && intent != operator_::kConsultThenBuild)
        return mcp::rpc_fail(mcp::kInvalidParams, "Unknown Operator intent");
    const bool build = intent == operator_::kConsultThenBuild;

    // The project lookup further down searches this filtered list, so a project that exists but is
    // not configured gets the same refusal as an unknown one.
    std::vector<projects::ProjectProfile> configured;
    for (auto& profile : projects::list(ws))
        if (profile.configured) configured.push_back(std::move(profile));

    // Read once, so that every request is measured against the same instant.
    const std::uint64_t now = message::now_stamp();
    std::uint64_t pending = 0;
    // Requests past their expiry may still be stored as pending, hence the second test. The
    // listing is asked for 50 requests at most, so pending_requests is a count within that window.
    for (const auto& r : operator_::list(ws, 50))
        if (r.status == operator_::kPending && !r.expired(now)) ++pending;

    Json matrix = Json::array();
    for (const auto& profile : configured) matrix.push_back(project_entry(profile, agents, snapshot));

    Json known = Json::array();
    for (const auto& a : agent::roster()) {
        // GPU workers are left out of known_agents, so a client does not see them offered as names
        // to select.
        if (a.kind == agent::AgentKind::GpuWorker) continue;
        known.push_back(Json{{"id", a.name},
                             {"kind", operator_::kind_word(a.kind)},
                             {"model", a.model ? Json(*a.model) : Json(nullptr)}});
    }

    // Stays null when no project is named, which tells the client that ready speaks for the matrix
    // and not for one project.
    Json exact = nullptr;
    bool ready = false;
    std::vector<std::string> dialogs;
    std::vector<std::string> usable;
    if (project_id) {
        auto profile = std::find_if(configured.begin(), configured.end(),
                                    [&](const projects::ProjectProfile& p) { return p.id == *project_id; });
        if (profile == configured.end())
            return mcp::rpc_fail(kOperatorRefusal, "Configured Operator project not found");
        // Same rule as in project_entry, but for the requested intent alone: the caller's team
        // wins, otherwise the recommended one is judged.
        const auto team = agents.empty() ? operator_::recommended_agents(*profile, intent, snapshot) : agents;
        const auto e = operator_::eligibility(*profile, team, intent, snapshot);
        exact = Json(e.to_json());
        ready = e.eligible;
        dialogs = dialog_agents_from_blockers(e.blocker_codes);
        usable = usable_agents(e, intent);
    } else {
        // Without a project, one ready entry is enough for ready, while the dialogs of all entries
        // are merged. If A is blocked by a dialog of x and B is ready, ready is true and dialogs
        // holds x. usable stays empty here, since the usable agents are listed per project in the
        // matrix.
        for (const auto& entry : matrix) {
            if (entry[build ? "build_ready" : "consult_ready"].get<bool>()) ready = true;
            for (const auto& name : entry["dialog_agents"]) add_once(dialogs, name.get<std::string>());
        }
    }

    Json view = Json::object();
    view["schema"] = kPreflightSchema;
    view["ready"] = ready;
    // The matrix may be moved only now, after the loop above has read it. dialogs and usable are
    // copied instead, because next_hint still needs them.
    view["eligibility_matrix"] = std::move(matrix);
    view["known_agents"] = std::move(known);
    view["exact_eligibility"] = std::move(exact);
    view["dialog_agents"] = dialogs;
    view["usable_agents"] = usable;
    view["human_action_required"] = !dialogs.empty();
    view["next_hint"] = next_hint(dialogs, usable, ready, intent, pending);
    view["cloud_session_probe_available"] = snapshot.tmux_listed;
    view["pending_requests"] = pending;
    view["desktop_lane_required"] = false;
    view["operator_control_mcp_required"] = true;
    view["authorization_channel"] = "conversation_go";
    view["human_mission_authorization_required"] = true;
    // The one authorization flag that follows the intent: true for kConsultThenBuild, false for a
    // consultation. Its neighbours are fixed values.
    view["single_authorization_covers_build"] = build;
    view["second_build_authorization_required"] = false;
    view["forbidden_capabilities"] = kForbiddenCapabilities;
    // This flag and the two after it are literals, not the result of a check. A new field holding
    // a target, a path or screen text would make them untrue, so they bind whoever extends the
    // view.
    view["tmux_targets_included"] = false;
    view["local_paths_included"] = false;
    view["raw_terminal_content_included"] = false;
    return view;
}

// Joins the stored request with what operator_::status derives from it and the workspace. The task
// itself appears only as its SHA-256 digest.
Json request_payload(const config::Workspace& ws, const operator_::OperatorRequest& request) {
    const auto status = operator_::status(ws, request);
    // Absent values become JSON null, so the keys are present in every answer and a client need
    // not test for them.
    auto or_null = [](const std::optional<std::string>& v) { return json::or_null<Json>(v); };
    Json view = Json::object();
    view["schema"] = kRequestViewSchema;
    view["request_id"] = request.request_id;
    view["project_id"] = request.project_id;
    view["intent"] = request.intent;
    view["selected_agents"] = request.selected_agents;
    view["task_sha256"] = request.task_sha256;
    view["created_at"] = request.created_at;
    view["expires_at"] = request.expires_at;
    // The status as recorded in the request. effective_status on the next line is the derived one,
    // and the two can differ, so both are given.
    view["status"] = request.status;
    view["effective_status"] = status.status;
    view["expired"] = status.expired;
    view["consultation_id"] = or_null(request.consultation_id);
    view["consultation_run_id"] = or_null(request.consultation_run_id);
    view["journey_status"] = or_null(status.journey_status);
    // A reason that may name a tmux target, a path or a model's words is
    // told without them (tmux_target_included and the like stay true).
    view["reason"] = or_null(operator_::shown_reason(request.reason, request.status));
    // task_included speaks of this view and is fixed; the other flags are copied from the request
    // and speak of what was stored with it.
    view["privacy"] = Json{{"task_included", false},
                           {"task_stored_locally", request.task_stored_locally},
                           {"raw_model_output_stored", request.raw_model_output_stored},
                           {"tmux_target_stored", request.tmux_target_stored},
                           {"credential_stored", request.credential_stored}};
    return view;
}

}  // namespace vorlane::operator_mcp
