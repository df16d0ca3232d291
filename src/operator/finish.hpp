#pragma once
// The common end of every execution (a green build, a cancelled build, a
// finished consultation, a cancellation before the executor began) and the
// progress of a build run as its persisted plan state tells it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/journey.hpp"
#include "operator/execution.hpp"
#include "support/result.hpp"

namespace vorlane::operator_execution {

struct PlanCheckpoint {
    std::optional<std::string> failed_task;  // the first task that failed
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    std::uint32_t gate_runs = 0;
    std::uint32_t turns = 0;
    std::uint32_t failovers = 0;  // agents tried beyond the first, all tasks
};

// The progress of the build run among the 200 most recent plan states; no
// failed task and zeros when there is none. Never fails.
PlanCheckpoint plan_checkpoint(const std::filesystem::path& root, std::string_view build_run_id);

// The change that ends the record: "succeeded", else "cancelled" when the
// reason holds "annulee", else "failed"; the redacted reason (none erases it);
// finished_at and updated_at = now.
void apply_finish(OperatorExecution& record, bool success, std::optional<std::string_view> reason,
                  std::uint64_t now);
// What follows a finish once the locks are released: the execution's one
// usage observation (tried again while the ledger is busy) and its final
// event. An observation that still cannot be recorded is journalled and
// named in the final event's message; a journal failure is dropped.
void report_finish(const std::filesystem::path& root, const OperatorExecution& finished);

// Records the execution's one usage observation when it is final and the
// ledger holds none of it yet, deciding under the execution locks. The empty
// text, or why it could not be recorded (also journalled). A finish records
// it whatever the end; a later look (`Repair`) adds only the observation of
// a succeeded or cancelled execution whose finisher died before recording
// it, since an execution that failed on the executor's error path has none.
enum class Observe { Finish, Repair };
std::string observe_once(const std::filesystem::path& root, std::string_view execution_id,
                         Observe why = Observe::Repair);

// The reason an execution ends with when its build's journey failed without one.
inline constexpr std::string_view kBuildFailedText = "construction en echec";

// The execution's build journey when it has already ended (succeeded,
// cancelled or failed) for the execution's own build run.
std::optional<journey::JourneyState> ended_journey(const std::filesystem::path& root, const OperatorExecution& e);
// Ends the execution as its build's journey ended: its executor died between
// the two writes. A record that a cancellation reached meanwhile follows the
// journey too.
Result<OperatorExecution> finish_as_journey_ended(const std::filesystem::path& root, const OperatorExecution& e,
                                                  const journey::JourneyState& ended);

// Ends the execution under the execution locks, removes its stop file and
// reports it. An execution already final is returned as it is and reported
// again nowhere (only an observation its finisher did not live to record is
// added): a succeeded execution never turns cancelled, nor gets a
// second usage observation. One that a cancellation reached ("cancelling")
// ends cancelled, whatever the caller's outcome.
Result<OperatorExecution> finish_execution(const std::filesystem::path& root, std::string_view execution_id,
                                           bool success, std::optional<std::string_view> reason);

}  // namespace vorlane::operator_execution
