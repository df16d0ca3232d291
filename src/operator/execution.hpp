#pragma once
// Operator executions: the durable trace of one human GO and of the headless
// run it authorises, one file per execution under "operator/executions".
//
// Every change holds EXECUTION_LOCK and then the lease "operator-executions"
// for its whole read-change-write; when a change also touches the request it
// takes the request store's locks inside these, never the other way round.
// Readers take no lock: a record is replaced by link-then-rename, so an
// executor or a GO never finds an existing execution missing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/request.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::operator_execution {

inline constexpr std::string_view kExecutionSchema = "vorlane-operator-execution-v1";
inline constexpr std::string_view kLeaseName = "operator-executions";
inline constexpr std::size_t kKeptRecords = 200;
inline constexpr std::uint32_t kMaxLaunches = 4;

// Statuses; the last three are terminal.
inline constexpr std::string_view kAuthorized = "authorized";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kConsulted = "consulted";
inline constexpr std::string_view kBuilding = "building";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kCancelling = "cancelling";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";

// Reasons the Operator records in its own words.
inline constexpr std::string_view kCancelRequested = "annulation demandee";
inline constexpr std::string_view kCancelledBeforeLaunch = "execution annulee avant lancement";
inline constexpr std::string_view kPreflightResumed = "preflight interrompu repris sous le GO existant";
inline constexpr std::string_view kConsultationResumed = "consultation interrompue reprise sous le GO existant";
inline constexpr std::string_view kNoSynthesis = "la consultation n'a produit aucune synthese";

bool is_terminal(std::string_view status);

// Serialises the execution changes of the threads of one process.
extern std::mutex EXECUTION_LOCK;

struct OperatorExecution {
    std::string schema;
    std::string execution_id;
    std::string request_id;
    std::string request_sha256;
    std::string project_id;
    std::string intent;
    std::vector<std::string> selected_agents;
    std::string task_sha256;
    std::string project_contract_sha256;
    std::string target_bindings_sha256;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::uint64_t expires_at = 0;
    std::string status;
    std::string stage;
    std::optional<std::string> reason;
    std::optional<std::string> consultation_id;
    std::optional<std::string> consultation_run_id;
    std::optional<std::string> build_run_id;
    std::optional<std::string> plan_file;
    std::uint32_t launch_attempts = 0;
    std::optional<std::uint64_t> launched_at;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> finished_at;
    // The control and privacy contract: constants that validation enforces.
    bool conversation_confirmation_declared = true;
    bool native_ui_required = false;
    bool desktop_required = false;
    bool one_shot = true;
    bool raw_task_stored = false;
    bool raw_model_output_stored = false;
    bool tmux_target_stored = false;
    bool credential_stored = false;
    bool personal_path_stored = false;

    // The first broken rule as its French message; stored values are checked,
    // never rewritten.
    Result<void> validate() const;
    // The 33 keys in the order of the file, absent values as null.
    json::OrderedJson to_json() const;
};

// The id and digest rules are the request store's.
using operator_::clean_id;
using operator_::clean_sha256;
// 1 to 240 bytes, relative, no "\", ":", empty part or ".." part.
Result<void> validate_relative_file(std::string_view path);

std::filesystem::path executions_dir(const std::filesystem::path& root);
// The folder + id + ".execution"; the id is used unchanged.
std::filesystem::path execution_path(const std::filesystem::path& root, std::string_view execution_id);
// The folder + id + ".stop": the file a cancellation writes and the executor polls.
std::filesystem::path stop_path(const std::filesystem::path& root, std::string_view execution_id);

// The lease an executor holds in the executions folder for its whole run:
// "run-" and the first 16 hexadecimal digits of the SHA-256 of the cleaned id.
std::string executor_lock_name(std::string_view execution_id);

// The valid record of a file's text, its reason redacted; none otherwise.
std::optional<OperatorExecution> parse(std::string_view text);
std::optional<OperatorExecution> load(const config::Workspace& ws, std::string_view execution_id);
// Every valid record, newest update first, then larger execution id first.
std::vector<OperatorExecution> list_unlocked(const std::filesystem::path& root);
// The first min(limit, 200) of `list_unlocked`, read under EXECUTION_LOCK.
std::vector<OperatorExecution> list(const config::Workspace& ws, std::size_t limit);
// The most recently updated record of the request among the 200 newest.
std::optional<OperatorExecution> find_by_request(const config::Workspace& ws, std::string_view request_id);

// Writes the validated record over its file and returns its path. The
// caller holds both locks.
Result<std::filesystem::path> persist_unlocked(const std::filesystem::path& root, const OperatorExecution& record);

// Both execution locks, released in reverse order.
using ExecutionLocks = interprocess_lock::WriterLocks;
Result<ExecutionLocks> lock_executions(const std::filesystem::path& root);

// Runs `step` with both execution locks held.
template <class F>
auto with_execution_lock(const std::filesystem::path& root, F&& step) -> decltype(step()) {
    auto locks = lock_executions(root);
    if (!locks) return fail(locks.error());
    return step();
}

// Reads the record under both locks (the refusals "execution Operator
// introuvable" and "execution Operator corrompue"), for a caller that decides
// and writes while still holding them.
Result<OperatorExecution> read_locked(const std::filesystem::path& root, std::string_view execution_id);

using Change = std::function<void(OperatorExecution&, std::uint64_t now)>;

// What a change requires of the record as read under the locks; its refusal
// is returned and nothing is written.
using Precondition = std::function<Result<void>(const OperatorExecution&)>;

// One locked read-change-validate-write of the record; returns it as written.
Result<OperatorExecution> update(const std::filesystem::path& root, std::string_view execution_id,
                                 const Change& change, const Precondition& precondition = {});
// `update` with the status, the stage and the redacted reason (none erases it).
Result<OperatorExecution> set_stage(const std::filesystem::path& root, std::string_view execution_id,
                                    std::string_view status, std::string_view stage,
                                    std::optional<std::string_view> reason = std::nullopt);

// The changes the executor and the build apply through `update`.
// The status, the stage and the redacted reason (none erases it).
Change stage_change(std::string_view status, std::string_view stage,
                    std::optional<std::string_view> reason = std::nullopt);
// Ends the execution "failed" or "cancelled"; a terminal record is kept as it is.
Change end_change(std::string_view status, std::string_view reason);
Change seal_consultation_change(std::string consultation_id, std::string consultation_run_id);
Change recover_preflight_change();
// A consultation whose executor died: back to "authorized" to run it again.
Change recover_consultation_change();
Change prepare_build_change(std::string build_run_id, std::string plan_file);

// Appends an event of component "operator-executor" (run = execution id,
// project, deadline = expiry); a journal failure is dropped.
void record_execution_event(const std::filesystem::path& root, const OperatorExecution& record,
                            std::string_view level, std::string_view code, std::string_view state,
                            std::string_view message, bool terminal, bool retryable);

// Deletes the terminal records beyond the 200 most recently updated ones.
// The caller holds both locks.
void collect_unlocked(const std::filesystem::path& root);

}  // namespace vorlane::operator_execution
