/*
 * Turns a user's "GO" into a stored execution, and later checks that what was approved still
 * holds. Authorisation runs its checks on the request, project and agents without the execution
 * locks, then takes them only to find the request's execution or to write a new one and claim the
 * request. The new record carries two digests, one of the project profile and one of the bound
 * agents' names. Revalidation computes both again from the current state and compares them with
 * the record, so both paths must go through the same digest functions. It returns the current
 * profile, folder and bindings, and writes nothing.
 */
#include "operator/go.hpp"

#include <algorithm>

#include "operator/eligibility.hpp"
#include "operator/team_work.hpp"
#include "operator/transitions.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

// Message of the event recorded for a new execution; a GO answered with an existing execution
// records no event.
constexpr std::string_view kGoRecorded =
    "GO conversationnel declare et lie a la demande exacte; aucune UI native requise.";

// Copies the request's identity and expiry, and freezes the profile and bindings as digests only.
// Revalidation therefore can tell that something changed, but not what.
OperatorExecution new_record(const operator_::OperatorRequest& request, const projects::ProjectProfile& profile,
                             const std::vector<operator_::OperatorTargetBinding>& bindings, std::uint64_t now) {
    OperatorExecution e;
    e.schema = std::string(kExecutionSchema);
    e.execution_id = "ox" + std::to_string(message::unique_id());
    e.request_id = request.request_id;
    e.request_sha256 = request.request_sha256;
    e.project_id = request.project_id;
    e.intent = request.intent;
    e.selected_agents = request.selected_agents;
    e.task_sha256 = request.task_sha256;
    e.project_contract_sha256 = project_contract_digest(profile);
    e.target_bindings_sha256 = worker_contract_digest(bindings);
    e.created_at = now;
    e.updated_at = now;
    e.expires_at = request.expires_at;
    e.status = std::string(kAuthorized);
    e.stage = std::string(kAuthorized);
    return e;
}

// Under the execution locks: the execution already bound to the request, or
// a new one with the request claimed. The request's status is read again
// here, so that of two GO racing for one request the second is answered with
// the execution the first created rather than a refused claim.
Result<AuthorizeResult> create_or_reuse(const config::Workspace& ws, const operator_::OperatorRequest& checked,
                                        const projects::ProjectProfile& profile,
                                        const std::vector<operator_::OperatorTargetBinding>& bindings,
                                        std::uint64_t now) {
    const fs::path& root = ws.root;
    const auto current = operator_::load(ws, checked.request_id);
    if (!current) return fail("demande Operator introuvable");
    const auto all = list_unlocked(root);
    // The match is on the request id alone, whatever state the execution is in, so an execution
    // that has ended still counts and a request never gets a second one beside it.
    const auto existing = std::find_if(all.begin(), all.end(),
                                       [&](const OperatorExecution& e) { return e.request_id == checked.request_id; });
    if (existing != all.end()) {
        if (existing->request_sha256 != checked.request_sha256)
            return fail("execution existante liee a une autre empreinte");
        // A record beside a request still pending means an earlier GO wrote the execution but did
        // not complete the claim, for instance because its process died in between. The claim is
        // completed here.
        if (current->status == operator_::kPending) {
            if (auto c = operator_::claim(ws, checked.request_id, checked.request_sha256); !c) return fail(c.error());
        } else if (current->status != operator_::kClaimed && current->status != operator_::kConsulted) {
            return fail("demande non reprenable depuis " + current->status);
        }
        // Only the update time changes: the digests stay those of the first GO, even if the
        // project or the team differs now.
        auto refreshed = *existing;
        refreshed.updated_at = now;
        if (auto w = persist_unlocked(root, refreshed); !w) return fail(w.error());
        return AuthorizeResult{std::move(refreshed), true};
    }
    // With no execution found, only a pending request may go on. One already claimed whose record
    // is gone is refused here rather than given a new execution.
    if (current->status != operator_::kPending) return fail("la demande n'attend plus de GO conversationnel");
    auto record = new_record(checked, profile, bindings, now);
    // The record is written before the claim, because an interruption between the two is then
    // mended by the next GO. In the opposite order it would leave a claimed request without an
    // execution, which is refused above.
    auto path = persist_unlocked(root, record);
    if (!path) return fail(path.error());
    if (auto c = operator_::claim(ws, checked.request_id, checked.request_sha256); !c) {
        // No execution may exist for a request that was not claimed.
        std::error_code ec;
        fs::remove(*path, ec);
        return fail(c.error());
    }
    collect_unlocked(root);
    record_execution_event(root, record, "info", "operator_conversation_go_recorded", kAuthorized, kGoRecorded, false,
                           false);
    return AuthorizeResult{std::move(record), false};
}

}  // namespace

// Executions store this digest, so changing the prefix, the order of the fields or the separators
// makes revalidation refuse those already authorised. Backslashes become slashes first: "C:\work"
// and "C:/work" count as the same path. Lists are taken in their given order, so reordering the
// gates changes the digest.
std::string project_contract_digest(const projects::ProjectProfile& p) {
    const std::string lines = "project-contract-v1\n" + p.id + "\n" + p.kind + "\n" +
                              text::replace_all(p.local_path, "\\", "/") + "\n" + text::join(p.allowed_paths, "\n") +
                              "\n" + text::join(p.gates, "\n") + "\n" + text::join(p.preferred_agents, "\n") + "\n" +
                              (p.configured ? "true" : "false");
    return digest::sha256_hex(lines);
}

// Sorting makes the order of the bindings irrelevant: agents "b" and "a" give
// "operator-workers-v1", "a", "b" on three lines. Duplicates are kept, so "a" bound twice differs
// from "a" bound once.
std::string worker_contract_digest(const std::vector<operator_::OperatorTargetBinding>& bindings) {
    std::vector<std::string> agents;
    for (const auto& b : bindings) agents.push_back(b.agent);
    std::stable_sort(agents.begin(), agents.end());
    return digest::sha256_hex("operator-workers-v1\n" + text::join(agents, "\n"));
}

Result<AuthorizeResult> authorize(const config::Workspace& ws, std::string_view request_id,
                                  std::string_view request_sha256, std::string_view confirmation) {
    return authorize_with_availability(ws, request_id, request_sha256, confirmation,
                                       operator_::observe_availability(ws));
}

Result<AuthorizeResult> authorize_with_availability(const config::Workspace& ws, std::string_view request_id,
                                                    std::string_view request_sha256, std::string_view confirmation,
                                                    const operator_::OperatorAvailabilitySnapshot& snapshot) {
    // Surrounding blanks are accepted, but no other word or added text.
    if (text::trim(confirmation) != "GO") return fail("confirmation conversationnelle attendue: GO");
    const auto request = operator_::load(ws, request_id);
    if (!request) return fail("demande Operator introuvable");
    auto digest = clean_sha256(request_sha256);
    if (!digest) return fail(digest.error());
    if (*digest != request->request_sha256) return fail("empreinte Operator differente");
    // The checks from here on also apply to a repeated GO: once the request has expired, it is
    // refused even if its execution exists.
    if (request->expired(message::now_stamp())) return fail("demande Operator expiree");
    const auto profile = projects::find(ws, request->project_id);
    if (!profile) return fail("projet Operator inconnu");
    if (auto v = profile->validate(); !v) return fail(v.error());
    // No execution is made where the workspace lies in the project.
    if (auto apart = operator_::workspace_apart(ws, *profile); !apart) return fail(apart.error());
    if (auto e = ws.ensure(); !e) return fail(files::error_text(e.error()));
    const auto verdict = operator_::eligibility(*profile, request->selected_agents, request->intent, snapshot);
    if (!verdict.eligible)
        return fail("configuration Operator non eligible au GO: " + text::join(verdict.blocker_codes, ","));
    // Uses the same snapshot as the eligibility verdict, so the agents judged and the agents bound
    // are seen in one state.
    auto bindings = operator_::target_bindings(profile->id, request->selected_agents, request->intent, snapshot);
    if (!bindings) return fail(bindings.error());
    const std::uint64_t now = message::now_stamp();
    return with_execution_lock(ws.root, [&] { return create_or_reuse(ws, *request, *profile, *bindings, now); });
}

Result<ExecutionContract> revalidate_contract(const config::Workspace& ws, const OperatorExecution& execution,
                                              const operator_::OperatorRequest& request) {
    return revalidate_contract_with_availability(ws, execution, request, team_work().availability(ws));
}

Result<ExecutionContract> revalidate_contract_with_availability(
    const config::Workspace& ws, const OperatorExecution& execution, const operator_::OperatorRequest& request,
    const operator_::OperatorAvailabilitySnapshot& snapshot) {
    // The stored request must still match what the execution copied from it, before the project or
    // the agents are looked at.
    if (request.request_sha256 != execution.request_sha256 || request.task_sha256 != execution.task_sha256 ||
        request.project_id != execution.project_id || request.intent != execution.intent ||
        request.selected_agents != execution.selected_agents)
        return fail("demande Operator modifiee depuis le GO");
    auto profile = projects::find(ws, execution.project_id);
    if (!profile) return fail("projet Operator introuvable");
    if (auto v = profile->validate(); !v) return fail(v.error());
    if (project_contract_digest(*profile) != execution.project_contract_sha256)
        return fail("contrat projet modifie depuis le GO");
    const auto verdict = operator_::eligibility(*profile, execution.selected_agents, execution.intent, snapshot);
    if (!verdict.eligible) return fail("preflight d'execution refuse: " + text::join(verdict.blocker_codes, ","));
    auto bindings = operator_::target_bindings(profile->id, execution.selected_agents, execution.intent, snapshot);
    if (!bindings) return fail(bindings.error());
    // Only agent names are compared, so an agent now bound to another target passes, and the
    // caller receives its current target.
    if (worker_contract_digest(*bindings) != execution.target_bindings_sha256)
        return fail("equipe de workers modifiee depuis le GO");
    std::error_code ec;
    // Resolving the path needs the folder to exist, so a project that was moved or deleted fails
    // here. It must also precede the return, which moves the profile away.
    auto root = fs::canonical(profile->local_path, ec);
    if (ec) return fail("projet Operator inaccessible");
    return ExecutionContract{std::move(*profile), std::move(root), std::move(*bindings)};
}

}  // namespace vorlane::operator_execution
