#pragma once
// The build half of the headless executor: the generated Work Plan run
// through the orchestrator in the bound panes, and the resumption of a
// paused build from its stored plan. A plan that does not end all green
// leaves the execution paused and resumable, never failed; a cancellation
// ends it cancelled.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "operator/build_plan.hpp"
#include "operator/execution.hpp"
#include "support/result.hpp"
#include "workplan/format.hpp"
#include "workspace/config.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_execution {

// The fixed settings of a build run; the generated plan's 60-minute limit
// matches the total.
inline constexpr std::chrono::seconds kBuildTotal{3600};
inline constexpr std::chrono::seconds kBuildTurn{600};
inline constexpr std::chrono::seconds kBuildGate{180};
inline constexpr std::chrono::seconds kBuildSettle{10};
inline constexpr std::chrono::seconds kBuildPoll{1};
inline constexpr std::uint32_t kBuildDefaultMaxTurns = 6;

// The pause reason of a plan that stopped without one.
inline constexpr std::string_view kBuildSuspended = "construction suspendue avant gate vert";
// The orchestrator's reason for a run that its stop file ended.
inline constexpr std::string_view kStopRequested = "arrêt demandé";

// Runs the plan under the execution's build run id (resuming its stored
// state when `resume`) and turns its outcome into the journey's and the
// execution's final or paused state.
Result<OperatorExecution> run_build_plan(const std::filesystem::path& root, const OperatorExecution& execution,
                                         const projects::ProjectProfile& profile,
                                         const std::filesystem::path& project_root, const BoundTargets& targets,
                                         const workplan::WorkPlan& plan, bool resume);

// The plan stops between its steps, but a client may still be in the middle
// of a turn: a busy client among `targets` is interrupted so that it writes
// no more, and waited for up to `settle` until it no longer reads busy. A
// client already at rest is left untouched.
void stop_busy_clients(const BoundTargets& targets, std::chrono::milliseconds settle);
// How long a takeover or a cancellation waits for interrupted clients.
inline constexpr std::chrono::seconds kClientSettle{15};
// How long a pane that a dead executor may have typed into must stay the
// same before its client is known to be done with what reached it, and how
// often it is looked at.
inline constexpr std::chrono::seconds kPaneSettle{2};
inline constexpr std::chrono::milliseconds kPanePoll{200};

// Once nobody will type into them any more (the execution cancelled, its
// executor gone), the panes among `targets` where vorlane left keys or its
// own unsent prompt are waited for until at rest (up to `kClientSettle`),
// then cleared of that prompt, so that the next consultation finds a ready
// composer rather than what looks like a person's draft. A person's draft
// is never touched.
void clear_vorlane_leftovers(const BoundTargets& targets);

// The panes of the execution's team as they are now, whatever their state:
// for each selected agent its one pane in the project (a managed worker for a
// build), by tmux's id for it; an agent with no pane or several, or whose
// pane another agent's seal claims, has no entry. What a takeover of a
// dead executor interrupts, since the contract's own check wants idle panes.
BoundTargets team_panes(const config::Workspace& ws, const OperatorExecution& execution);

// Cancels the build's journey with the plan's progress. A journey that the
// build authorised but never marked building (its executor died between the
// two writes) is reconciled with that progress first, so that it ends
// cancelled with the execution.
Result<void> cancel_build_journey(const std::filesystem::path& root, const OperatorExecution& execution);

// Takes a paused build up again from its stored plan file, after checking
// the request and the contract once more.
Result<OperatorExecution> resume_build(const std::filesystem::path& root, const OperatorExecution& execution);

// "paused" / "build_paused" with the reason, and the event
// "operator_build_paused"; refused once a cancellation reached the record.
Result<OperatorExecution> pause_build(const std::filesystem::path& root, std::string_view execution_id,
                                      std::string_view reason);

}  // namespace vorlane::operator_execution
