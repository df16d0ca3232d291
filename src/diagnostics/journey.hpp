#pragma once
// Build journeys: the receipt of one consultation and of the build that a
// human GO authorises after it. A receipt holds identifiers, digests, times,
// counters and one redacted reason, never content or personal paths.
//
// Every writer, in both programs, holds JOURNEY_LOCK and then the lease
// "journeys" while it checks, changes and writes a receipt, so a status test
// and its change are one step across threads and processes: a GO can be
// consumed once only.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"

namespace vorlane::journey {

inline constexpr std::string_view kSchema = "vorlane-journey-state-v1";
inline constexpr std::size_t kListCap = 200;

// Statuses; the last three are terminal.
inline constexpr std::string_view kConsulted = "consulted";
inline constexpr std::string_view kAuthorized = "authorized";
inline constexpr std::string_view kBuilding = "building";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
// Whether a journey with this status has ended (one of the last three).
bool is_terminal(std::string_view status);

// Serialises the threads of one process before they compete for the lease.
extern std::mutex JOURNEY_LOCK;

struct JourneyState {
    std::string schema;
    std::string journey_id;
    std::string project_id;
    std::string consultation_run_id;
    std::string task_sha256;
    std::string spec_sha256;
    std::string team_sha256;
    std::optional<std::string> operator_request_id;
    std::optional<std::string> operator_request_sha256;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::uint64_t expires_at = 0;
    std::string status;
    std::optional<std::string> build_run_id;
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    std::uint32_t gate_runs = 0;
    std::optional<std::string> failed_task;
    std::optional<std::string> reason;
    bool raw_content_stored = false;
    bool personal_paths_stored = false;

    // The first receipt of a consultation, cleaned and valid; nothing is written.
    static Result<JourneyState> consulted(std::string_view journey_id, std::string_view project_id,
                                          std::string_view consultation_run_id, std::string_view task_sha256,
                                          std::string_view spec_sha256, std::string_view team_sha256,
                                          std::uint64_t now, std::uint64_t expires_at);

    // The record bound to an Operator request; on failure the record is dropped.
    Result<JourneyState> bind_operator(std::string_view request_id, std::string_view request_sha256) &&;

    // The first failed rule's message; stored values are checked, not rewritten.
    Result<void> validate() const;

    // The 21 keys in the order of the file, absent values as null.
    json::OrderedJson to_json() const;
};

Result<std::string> clean_id(std::string_view text);
Result<std::string> clean_sha256(std::string_view text);

std::filesystem::path journeys_dir(const std::filesystem::path& root);
// "<root>/journeys/<id>.state"; the identifier is used unchanged.
std::filesystem::path state_path(const std::filesystem::path& root, std::string_view journey_id);

// Stores the first receipt of a new journey under both locks; never
// overwrites an existing journey. Returns the file's path.
Result<std::filesystem::path> persist_consulted(const std::filesystem::path& root, const JourneyState& state);

// Writes the record over its file. The caller holds both locks and has
// validated the record. The file is replaced by link-then-rename, so a reader
// finds the old or the new receipt, never none.
Result<std::filesystem::path> persist_unlocked(const std::filesystem::path& root, const JourneyState& state);

// Readers take no lock and never fail: an unreadable or invalid file is none.
std::optional<JourneyState> load(const std::filesystem::path& root, std::string_view journey_id);
std::optional<JourneyState> parse(std::string_view text);
// Readable journeys, newest first (then larger id first), at most min(limit, 200).
std::vector<JourneyState> list(const std::filesystem::path& root, std::size_t limit);

struct FileHealth {
    std::uint64_t files = 0;
    std::uint64_t valid = 0;
    std::uint64_t invalid = 0;
};
FileHealth file_health(const std::filesystem::path& root);

// Transitions. Each is one locked read-modify-write of the receipt and
// returns the record as now stored; a refusal writes nothing.

// The human GO: "consulted" to "authorized", once only.
Result<JourneyState> authorize(const std::filesystem::path& root, std::string_view journey_id,
                               std::string_view build_run_id);
// "authorized" to "building".
Result<JourneyState> mark_building(const std::filesystem::path& root, std::string_view journey_id,
                                   std::string_view build_run_id);
// "building" to "paused", with the build's progress.
Result<JourneyState> pause_build(const std::filesystem::path& root, std::string_view journey_id,
                                 std::string_view build_run_id, std::string_view reason,
                                 std::uint64_t completed_tasks, std::uint64_t total_tasks,
                                 std::optional<std::string_view> failed_task, std::uint32_t gate_runs);
// "paused" back to "building"; the counters are kept.
Result<JourneyState> resume_build(const std::filesystem::path& root, std::string_view journey_id,
                                  std::string_view build_run_id);
// "building" to "succeeded" or "failed".
Result<JourneyState> finish(const std::filesystem::path& root, std::string_view journey_id,
                            std::string_view build_run_id, bool success, std::uint64_t completed_tasks,
                            std::uint64_t total_tasks, std::uint32_t gate_runs,
                            std::optional<std::string_view> failed_task, std::optional<std::string_view> reason);
// "building" or "paused" to "cancelled" by a human.
Result<JourneyState> cancel_build(const std::filesystem::path& root, std::string_view journey_id,
                                  std::string_view build_run_id, std::uint64_t completed_tasks,
                                  std::uint64_t total_tasks, std::uint32_t gate_runs,
                                  std::optional<std::string_view> failed_task);
// "authorized", "building" or "paused" back to "consulted" when the build
// that the GO authorised did not happen: counters, failed task and reason
// cleared, the expiry kept.
Result<JourneyState> release_authorization(const std::filesystem::path& root, std::string_view journey_id,
                                           std::string_view build_run_id);
// Any non-terminal journey to "paused" after its build's process stopped.
Result<JourneyState> reconcile_interrupted(const std::filesystem::path& root, std::string_view journey_id,
                                           std::string_view build_run_id, std::uint64_t completed_tasks,
                                           std::uint64_t total_tasks, std::uint32_t gate_runs,
                                           std::optional<std::string_view> failed_task, std::string_view reason);

}  // namespace vorlane::journey
