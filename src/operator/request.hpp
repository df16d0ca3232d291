#pragma once
// Operator requests: the durable record of one consultation (or
// consultation-then-build) that an outside AI client prepared, its file, its
// three digests and the store that keeps one file per request under
// "operator/requests".
//
// Every change runs inside `with_exclusive_lock` (the process mutex
// OPERATOR_LOCK, then the lease "operator"), so threads and processes are
// served one after the other. Readers take no lock: a record is replaced by
// link-then-rename, so a reader finds the old record or the new one, never
// none.
//
// `operator` is a keyword of the language, hence the trailing underscore.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::operator_ {

inline constexpr std::string_view kRequestSchema = "vorlane-operator-request-v1";
inline constexpr std::string_view kConsultOnly = "consult_only";
inline constexpr std::string_view kConsultThenBuild = "consult_then_build";

// Statuses. The first two are live until the request expires; the other four
// are final.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kClaimed = "claimed";
inline constexpr std::string_view kConsulted = "consulted";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kRevoked = "revoked";

inline constexpr std::size_t kMaxTaskChars = 12000;
inline constexpr std::size_t kMinTaskChars = 8;
inline constexpr std::size_t kMaxTeam = 6;
// `list` returns at most this many records, and collection keeps this many
// most recently updated records whatever their status.
inline constexpr std::size_t kKeptRecords = 200;
inline constexpr std::string_view kLeaseName = "operator";

// Serialises the changes of the threads of one process before they compete
// for the lease.
extern std::mutex OPERATOR_LOCK;

struct OperatorRequest {
    std::string schema;
    std::string request_id;
    std::string project_id;
    std::string intent;
    std::string task;
    std::string task_sha256;
    std::vector<std::string> selected_agents;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::uint64_t expires_at = 0;
    std::string status;
    std::string request_sha256;
    std::string dedupe_sha256;
    std::string revoke_token_sha256;  // empty when the request has no revoke token
    std::optional<std::string> consultation_id;
    std::optional<std::string> consultation_run_id;
    std::optional<std::string> reason;
    bool task_stored_locally = true;
    bool raw_model_output_stored = false;
    bool tmux_target_stored = false;
    bool credential_stored = false;

    // The first broken rule as its French message.
    Result<void> validate() const;
    // Pending or claimed and `now` past `expires_at` (at `expires_at` itself
    // the request is still live).
    bool expired(std::uint64_t now) const;
    bool live(std::uint64_t now) const;
    // The 21 keys in the order of the file, absent texts as null.
    json::OrderedJson to_json() const;
};

// The trimmed id, 1 to 120 ASCII letters, digits, "-", "_", "." or ":";
// otherwise "identifiant {label} invalide".
Result<std::string> clean_id(std::string_view text, std::string_view label);
// The trimmed, lower-cased digest of 64 hexadecimal characters; otherwise
// "empreinte SHA-256 invalide".
Result<std::string> clean_sha256(std::string_view text);
// 8 to 12000 characters and no NUL.
Result<void> validate_task(std::string_view task);
// The team rules of a stored request: 1 to 6 distinct roster agents (exact
// names), never the GPU worker, two cloud agents for a build.
Result<void> validate_agents(const std::vector<std::string>& names, std::string_view intent);

std::filesystem::path requests_dir(const config::Workspace& ws);
// "<requests_dir>/<id>.request"; the id is used unchanged.
std::filesystem::path request_path(const config::Workspace& ws, std::string_view request_id);

// The digest of the fields a transition never changes (eight lines, nine
// when the request has a revoke token).
std::string immutable_digest(const OperatorRequest& request);
std::string dedupe_digest(std::string_view project_id, std::string_view intent, std::string_view task_sha256,
                          const std::vector<std::string>& selected_agents);

// The valid record of a file's text, its reason redacted; none otherwise.
std::optional<OperatorRequest> parse(std::string_view text);

// Writes the validated record over its file. The caller holds both locks.
Result<void> persist_unlocked(const config::Workspace& ws, const OperatorRequest& request);
// Every valid record, newest update first, then larger request id first.
std::vector<OperatorRequest> list_unlocked(const config::Workspace& ws);
// The first min(limit, 200) of `list_unlocked`.
std::vector<OperatorRequest> list(const config::Workspace& ws, std::size_t limit);
// The record stored under the (cleaned) id; none when the id is invalid or
// the file is missing, unreadable or invalid.
std::optional<OperatorRequest> load(const config::Workspace& ws, std::string_view request_id);

// Deletes the closed and the expired records beyond the 200 most recently
// updated ones, except those named in `in_use`. Live (pending or claimed, not
// expired) records are never deleted. The caller holds both locks.
void collect_unlocked(const config::Workspace& ws, const std::set<std::string>& in_use);

// The ids of the requests that an execution not yet ended refers to (a
// paused build resumes from its consulted request): collection keeps them.
// Reads the execution records without their locks, so a caller holding the
// request locks keeps the lock order (executions before requests).
std::set<std::string> requests_in_use(const config::Workspace& ws);

// Both locks of a change, released in reverse order (lease, then mutex).
using StoreLocks = interprocess_lock::WriterLocks;
Result<StoreLocks> lock_store(const config::Workspace& ws);

// Runs `change` with both locks held; the locks are released whatever it returns.
template <class F>
auto with_exclusive_lock(const config::Workspace& ws, F&& change) -> decltype(change()) {
    auto locks = lock_store(ws);
    if (!locks) return fail(locks.error());
    return change();
}

// Appends the event of a request to the diagnostic journal (component
// "operator", run = request id, project, deadline = expiry); a journal
// failure is dropped.
void record_event(const config::Workspace& ws, const OperatorRequest& request, std::string_view level,
                  std::string_view code, std::string_view state, std::string_view message, bool terminal,
                  bool retryable);

}  // namespace vorlane::operator_
