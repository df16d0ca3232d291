/*
 * Keeps one JSON record per execution on disk and moves it through its statuses. A change goes
 * through `update`, which takes both locks, rereads the record, tests the precondition, applies
 * the `Change` and hands the result to `persist_unlocked`, where it is validated before the file
 * is replaced. Reading goes through `parse`, which applies the same validation, so a record that
 * breaks a rule is neither written nor returned. The functions ending in `_change` only build a
 * `Change`; nothing happens until it is run on a record. `read_locked` and the functions ending in
 * `_unlocked` take no lock themselves.
 */
#include "operator/execution.hpp"

#include <algorithm>
#include <array>

#include "diagnostics/redaction.hpp"
#include "operator/events.hpp"
#include "operator/record_files.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

// Not recursive: `list`, `find_by_request` and `with_execution_lock` all take it, so none of them
// may be called from a step that already holds it. Use `list_unlocked` or `read_locked` there.
std::mutex EXECUTION_LOCK;

namespace {

// A new status has to be added here, with the array size raised; `validate` refuses a word that is
// missing, so its records could be neither saved nor read back.
constexpr std::array<std::string_view, 9> kStatuses = {kAuthorized, kRunning, kConsulted, kBuilding, kPaused,
                                                       kCancelling, kCancelled, kSucceeded, kFailed};
constexpr std::size_t kMaxRelativeFileBytes = 240;
constexpr std::size_t kMaxTeam = 6;

// Keeps only the verdict of `clean_id` and drops the cleaned text, since validation changes
// nothing.
Result<void> check_id(std::string_view id, std::string_view label) {
    if (auto c = clean_id(id, label); !c) return fail(c.error());
    return {};
}

// Checks the shape of the record only; the values are left to `validate`. The reader gathers
// failures across the whole chain, so one bad field rejects the record. The key names have to stay
// in step with `to_json`, or a written record would not come back intact.
std::optional<OperatorExecution> from_json(const json::Json& v) {
    OperatorExecution e;
    json::FieldReader f(v);
    f.text("schema", e.schema)
        .text("execution_id", e.execution_id)
        .text("request_id", e.request_id)
        .text("request_sha256", e.request_sha256)
        .text("project_id", e.project_id)
        .text("intent", e.intent)
        .text_list("selected_agents", e.selected_agents)
        .text("task_sha256", e.task_sha256)
        .text("project_contract_sha256", e.project_contract_sha256)
        .text("target_bindings_sha256", e.target_bindings_sha256)
        .u64("created_at", e.created_at)
        .u64("updated_at", e.updated_at)
        .u64("expires_at", e.expires_at)
        .text("status", e.status)
        .text("stage", e.stage)
        .optional_text("reason", e.reason)
        .optional_text("consultation_id", e.consultation_id)
        .optional_text("consultation_run_id", e.consultation_run_id)
        .optional_text("build_run_id", e.build_run_id)
        .optional_text("plan_file", e.plan_file)
        .u32("launch_attempts", e.launch_attempts)
        .optional_u64("launched_at", e.launched_at)
        .optional_u64("started_at", e.started_at)
        .optional_u64("finished_at", e.finished_at)
        .flag("conversation_confirmation_declared", e.conversation_confirmation_declared)
        .flag("native_ui_required", e.native_ui_required)
        .flag("desktop_required", e.desktop_required)
        .flag("one_shot", e.one_shot)
        .flag("raw_task_stored", e.raw_task_stored)
        .flag("raw_model_output_stored", e.raw_model_output_stored)
        .flag("tmux_target_stored", e.tmux_target_stored)
        .flag("credential_stored", e.credential_stored)
        .flag("personal_path_stored", e.personal_path_stored);
    if (!f.ok()) return std::nullopt;
    return e;
}

}  // namespace

// "paused" and "cancelling" are not terminal: such a record still keeps its request in use and is
// spared by `collect_unlocked`.
bool is_terminal(std::string_view status) {
    return status == kCancelled || status == kSucceeded || status == kFailed;
}

Result<void> validate_relative_file(std::string_view path) {
    const auto refused = [] { return fail("fichier relatif d'execution invalide"); };
    if (path.empty() || path.size() > kMaxRelativeFileBytes || path.front() == '/') return refused();
    // Refuses Windows separators and drive prefixes on every platform, so "C:plan.md" fails just
    // as "a\b" does.
    if (path.find_first_of("\\:") != std::string_view::npos) return refused();
    // "plans/a.md" gives two good parts and passes; "plans//a.md" gives an empty part and
    // "plans/../a.md" a ".." part, so both are refused.
    for (const auto& part : text::split(path, "/"))
        if (part.empty() || part == "..") return refused();
    return {};
}

Result<void> OperatorExecution::validate() const {
    if (schema != kExecutionSchema) return fail("schema d'execution Operator inconnu");
    if (auto c = check_id(execution_id, "execution"); !c) return c;
    if (auto c = check_id(request_id, "demande"); !c) return c;
    if (auto c = check_id(project_id, "projet"); !c) return c;
    for (const std::string* d : {&request_sha256, &task_sha256, &project_contract_sha256, &target_bindings_sha256})
        if (auto c = clean_sha256(*d); !c) return fail(c.error());
    if (intent != operator_::kConsultThenBuild && intent != operator_::kConsultOnly)
        return fail("intention d'execution inconnue");
    if (selected_agents.empty() || selected_agents.size() > kMaxTeam) return fail("equipe d'execution invalide");
    for (const auto& a : selected_agents)
        if (auto c = check_id(a, "agent"); !c) return c;
    // An update may come after the expiry, so that an expired execution can still be closed:
    // created 100, updated 300, expires 200 passes. Creation at the very moment of expiry does
    // not.
    if (created_at > updated_at || created_at >= expires_at) return fail("chronologie d'execution invalide");
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end())
        return fail("etat d'execution inconnu");
    // The stage is free text within the id rules; no rule here ties it to the status.
    if (auto c = check_id(stage, "etape"); !c) return c;
    if (consultation_id)
        if (auto c = check_id(*consultation_id, "consultation"); !c) return c;
    if (consultation_run_id)
        if (auto c = check_id(*consultation_run_id, "run de consultation"); !c) return c;
    if (build_run_id)
        if (auto c = check_id(*build_run_id, "run de construction"); !c) return c;
    if (plan_file)
        if (auto c = validate_relative_file(*plan_file); !c) return c;
    if (launch_attempts > kMaxLaunches) return fail("budget de lancement depasse");
    // As `parse` runs this check too, a file in which one of these flags was flipped is treated as
    // corrupt.
    if (!conversation_confirmation_declared || native_ui_required || desktop_required || !one_shot ||
        raw_task_stored || raw_model_output_stored || tmux_target_stored || credential_stored ||
        personal_path_stored)
        return fail("contrat de controle ou de confidentialite invalide");
    return {};
}

json::OrderedJson OperatorExecution::to_json() const {
    using json::or_null;
    json::OrderedJson j;
    j["schema"] = schema;
    j["execution_id"] = execution_id;
    j["request_id"] = request_id;
    j["request_sha256"] = request_sha256;
    j["project_id"] = project_id;
    j["intent"] = intent;
    j["selected_agents"] = selected_agents;
    j["task_sha256"] = task_sha256;
    j["project_contract_sha256"] = project_contract_sha256;
    j["target_bindings_sha256"] = target_bindings_sha256;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    j["expires_at"] = expires_at;
    j["status"] = status;
    j["stage"] = stage;
    j["reason"] = or_null(reason);
    j["consultation_id"] = or_null(consultation_id);
    j["consultation_run_id"] = or_null(consultation_run_id);
    j["build_run_id"] = or_null(build_run_id);
    j["plan_file"] = or_null(plan_file);
    j["launch_attempts"] = launch_attempts;
    j["launched_at"] = or_null(launched_at);
    j["started_at"] = or_null(started_at);
    j["finished_at"] = or_null(finished_at);
    j["conversation_confirmation_declared"] = conversation_confirmation_declared;
    j["native_ui_required"] = native_ui_required;
    j["desktop_required"] = desktop_required;
    j["one_shot"] = one_shot;
    j["raw_task_stored"] = raw_task_stored;
    j["raw_model_output_stored"] = raw_model_output_stored;
    j["tmux_target_stored"] = tmux_target_stored;
    j["credential_stored"] = credential_stored;
    j["personal_path_stored"] = personal_path_stored;
    return j;
}

fs::path executions_dir(const fs::path& root) { return root / "operator" / "executions"; }

// The id becomes a file name as it stands, so it has to be clean beforehand: `load` and `update`
// clean it, and `persist_unlocked` validates the record first.
fs::path execution_path(const fs::path& root, std::string_view execution_id) {
    return executions_dir(root) / (std::string(execution_id) + ".execution");
}

fs::path stop_path(const fs::path& root, std::string_view execution_id) {
    return executions_dir(root) / (std::string(execution_id) + ".stop");
}

// Hashing gives a name of fixed length, 4 + 16 = 20 characters, however long the id is. Pass the
// cleaned id, since another spelling would name another lease.
std::string executor_lock_name(std::string_view execution_id) {
    return "run-" + digest::sha256_hex(execution_id).substr(0, 16);
}

std::optional<OperatorExecution> parse(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return std::nullopt;
    auto e = from_json(*v);
    if (!e) return std::nullopt;
    // Redacts again on reading, in case the file's text did not come through one of the changes
    // below. As `update` rereads through here, its next write stores the redacted form.
    if (e->reason) e->reason = diagnostics::sanitize_message(*e->reason);
    if (!e->validate()) return std::nullopt;
    return e;
}

// A bad id, an unreadable file and an invalid record all give none; a caller that must tell them
// apart needs the messages of `read_locked`.
std::optional<OperatorExecution> load(const config::Workspace& ws, std::string_view execution_id) {
    auto id = clean_id(execution_id, "execution");
    if (!id) return std::nullopt;
    auto content = files::read(execution_path(ws.root, *id));
    if (!content) return std::nullopt;
    return parse(*content);
}

std::vector<OperatorExecution> list_unlocked(const fs::path& root) {
    return operator_::read_records(executions_dir(root), ".execution", parse, &OperatorExecution::execution_id);
}

std::vector<OperatorExecution> list(const config::Workspace& ws, std::size_t limit) {
    std::vector<OperatorExecution> all;
    {
        // Holds only the mutex, not the lease, so another process may write meanwhile; the scope
        // releases it before the list is trimmed.
        std::lock_guard guard(EXECUTION_LOCK);
        all = list_unlocked(ws.root);
    }
    // A limit of 500 is cut to 200, and a limit of 0 gives an empty list.
    const std::size_t keep = std::min(limit, kKeptRecords);
    if (all.size() > keep) all.resize(keep);
    return all;
}

std::optional<OperatorExecution> find_by_request(const config::Workspace& ws, std::string_view request_id) {
    auto id = clean_id(request_id, "demande");
    if (!id) return std::nullopt;
    // The list runs from the newest update to the oldest, so the first match is the latest
    // execution of the request.
    for (auto& e : list(ws, kKeptRecords))
        if (e.request_id == *id) return std::move(e);
    return std::nullopt;
}

Result<fs::path> persist_unlocked(const fs::path& root, const OperatorExecution& record) {
    // Validating first means that a refused record leaves the disk untouched, without even
    // creating the folder.
    if (auto v = record.validate(); !v) return fail(v.error());
    std::error_code ec;
    fs::create_directories(executions_dir(root), ec);
    if (ec) return fail(files::error_text(ec));
    const fs::path path = execution_path(root, record.execution_id);
    if (auto w = files::replace_atomic(path, json::dump_pretty(record.to_json())); !w)
        return fail(files::failure_text(path, w.error()));
    return path;
}

Result<ExecutionLocks> lock_executions(const fs::path& root) {
    // A std::mutex cannot be left unusable by a failed holder: the message
    // "verrou d'execution Operator indisponible" cannot arise here.
    return interprocess_lock::lock_writer(EXECUTION_LOCK, executions_dir(root), kLeaseName);
}

Result<OperatorExecution> read_locked(const fs::path& root, std::string_view execution_id) {
    auto content = files::read(execution_path(root, execution_id));
    // A file that exists but cannot be read is reported as not found; "corrompue" is kept for text
    // that `parse` refuses.
    if (!content) return fail("execution Operator introuvable");
    auto record = parse(*content);
    if (!record) return fail("execution Operator corrompue");
    return std::move(*record);
}

Result<OperatorExecution> update(const fs::path& root, std::string_view execution_id, const Change& change,
                                 const Precondition& precondition) {
    auto id = clean_id(execution_id, "execution");
    if (!id) return fail(id.error());
    return with_execution_lock(root, [&]() -> Result<OperatorExecution> {
        // The record is read after the locks are taken, so the change applies to the latest state
        // and not to a copy the caller loaded earlier.
        auto record = read_locked(root, *id);
        if (!record) return record;
        // An empty precondition tests as false and is skipped.
        if (precondition)
            if (auto ok = precondition(*record); !ok) return fail(ok.error());
        // Edits a copy in memory, so a result that fails validation leaves the file as it was. A
        // change raising `launch_attempts` from 4 to 5 is refused by the launch budget, and the
        // file still says 4.
        change(*record, message::now_stamp());
        if (auto w = persist_unlocked(root, *record); !w) return fail(w.error());
        return record;
    });
}

// The views are copied into strings because the change may run after the caller's text is gone.
// Unlike `end_change`, it does not look at the current status and leaves `finished_at` alone, so
// use a precondition where the current status matters.
Change stage_change(std::string_view status, std::string_view stage, std::optional<std::string_view> reason) {
    return [status = std::string(status), stage = std::string(stage),
            reason = reason ? std::optional(diagnostics::sanitize_message(*reason)) : std::nullopt](
               OperatorExecution& e, std::uint64_t now) {
        e.status = status;
        e.stage = stage;
        e.reason = reason;
        e.updated_at = now;
    };
}

Result<OperatorExecution> set_stage(const fs::path& root, std::string_view execution_id, std::string_view status,
                                    std::string_view stage, std::optional<std::string_view> reason) {
    return update(root, execution_id, stage_change(status, stage, reason));
}

Change end_change(std::string_view status, std::string_view reason) {
    return [status = std::string(status), reason = diagnostics::sanitize_message(reason)](OperatorExecution& e,
                                                                                          std::uint64_t now) {
        // The first ending wins: a cancellation that arrives after success alters nothing.
        // `updated_at` stays too, so the record keeps its place in the lists, although `update`
        // still writes the file and reports success.
        if (is_terminal(e.status)) return;
        e.status = status;
        // The stage repeats the status word, replacing the last working stage; what went wrong is
        // told by the reason alone.
        e.stage = status;
        e.reason = reason;
        e.finished_at = now;
        e.updated_at = now;
    };
}

// Sets both ids together with the status, so a reader never sees a consulted record with only one
// of them. The reason is left alone, so one recorded by an earlier recovery remains.
Change seal_consultation_change(std::string consultation_id, std::string consultation_run_id) {
    return [=](OperatorExecution& e, std::uint64_t now) {
        e.status = std::string(kConsulted);
        e.stage = "synthesis_sealed";
        e.consultation_id = consultation_id;
        e.consultation_run_id = consultation_run_id;
        e.updated_at = now;
    };
}

// `launch_attempts` is not reset, so the resumed execution keeps drawing on the same budget of
// `kMaxLaunches`.
Change recover_preflight_change() {
    return [](OperatorExecution& e, std::uint64_t now) {
        e.status = std::string(kAuthorized);
        e.stage = "preflight_recovered";
        e.reason = std::string(kPreflightResumed);
        e.updated_at = now;
    };
}

// Any consultation ids already recorded stay until `seal_consultation_change` overwrites them.
Change recover_consultation_change() {
    return [](OperatorExecution& e, std::uint64_t now) {
        e.status = std::string(kAuthorized);
        e.stage = "consultation_recovered";
        e.reason = std::string(kConsultationResumed);
        e.updated_at = now;
    };
}

// The plan path is not checked here but by `validate` when `update` writes; a bad path makes the
// whole update fail, and the status does not move to "building".
Change prepare_build_change(std::string build_run_id, std::string plan_file) {
    return [=](OperatorExecution& e, std::uint64_t now) {
        e.status = std::string(kBuilding);
        e.stage = "build_prepared";
        e.build_run_id = build_run_id;
        e.plan_file = plan_file;
        e.updated_at = now;
    };
}

// The run, project and deadline come from the record handed in, not from the disk, so pass the one
// returned by `update` to report the state as written.
void record_execution_event(const fs::path& root, const OperatorExecution& record, std::string_view level,
                            std::string_view code, std::string_view state, std::string_view message, bool terminal,
                            bool retryable) {
    operator_::journal_event(config::Workspace{root}, "operator-executor", record.execution_id, record.project_id,
                             record.expires_at, level, code, state, message, terminal, retryable);
}

void collect_unlocked(const fs::path& root) {
    const auto all = list_unlocked(root);
    // The list starts with the newest update, so index 200 is the 201st record. Live records are
    // skipped but still take a place: with 205 records, indices 200 to 204 are examined, and if
    // one of them is paused, four are deleted and 201 remain.
    for (std::size_t i = kKeptRecords; i < all.size(); ++i) {
        if (!is_terminal(all[i].status)) continue;
        std::error_code ec;
        // A failed deletion is ignored; the record is met again at the next collection.
        fs::remove(execution_path(root, all[i].execution_id), ec);
    }
}

}  // namespace vorlane::operator_execution

namespace vorlane::operator_ {

std::set<std::string> requests_in_use(const config::Workspace& ws) {
    std::set<std::string> ids;
    // Reads without the mutex, so it can be called while the execution locks are held. It looks at
    // every valid record rather than the 200 that `list` returns, so an old but unfinished
    // execution still protects its request.
    for (const auto& e : operator_execution::list_unlocked(ws.root))
        if (!operator_execution::is_terminal(e.status)) ids.insert(e.request_id);
    return ids;
}

}  // namespace vorlane::operator_
