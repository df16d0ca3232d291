#pragma once
// The one result of a plan run, and the two ways of building it: a run refused
// before or outside its task loop touches nothing; a run that reached its task
// loop writes its final state, tells the observer and leaves one observation
// in the usage ledger.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "workplan/plan_config.hpp"
#include "workplan/plan_event.hpp"
#include "workplan/plan_state.hpp"

namespace vorlane::orchestrator {

// Called synchronously, once per event, in the run's order.
using PlanObserver = std::function<void(PlanEvent)>;

struct PlanReport {
    std::string run_id;
    // The run's state file; empty for a run refused before its task loop,
    // which may have written none.
    std::filesystem::path state_file;
    std::optional<std::string> failed_task;  // absent for a completed or refused run
    std::optional<std::string> reason;       // absent for a green run
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    bool success = false;  // green: completed and its final state written
    // Why the run's usage observation could not be recorded (it was tried
    // again and journalled); absent when it was, or when none was due.
    std::optional<std::string> usage_error;
    // Whether the run reached its task loop. A refused run never started:
    // it is neither suspended nor resumable.
    bool started = false;
};

// Whether a run's reason is a person's stop, whichever layer saw it first:
// the run loop between tasks ("arrêt demandé") or the pilot loop within one
// ("cancelled"). A failure's message may hold any word (a boundary's paths,
// "le client … s'est arrêté"): it is never taken for a stop.
bool stopped_by_a_person(const std::optional<std::string>& reason);

// A refused run: no file read or written, no event, nothing recorded.
PlanReport rejected_report(const PlanConfig& settings, std::string message);

// Ends a run that reached its task loop: marks and writes the state, sends
// PlanFinished and records the run in the usage ledger, unless the settings
// leave that to their caller (a refusal is journalled and kept in the
// report's usage_error). A refused write makes the run suspended with
// "état final non persisté : {}".
PlanReport finish_report(const PlanConfig& settings, PlanState& state, const std::filesystem::path& state_path,
                         bool completed, std::optional<std::string> failed_task, std::optional<std::string> reason,
                         const PlanObserver& observer);

}  // namespace vorlane::orchestrator
