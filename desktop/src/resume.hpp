#pragma once
// Bringing a kept build back: the resume of a build that waits for
// resources, by hand or from the recovery tick under an autonomy grant; the
// start-up recovery of builds that a previous process left "building"; and
// the tick itself.
//
// A resume takes the plan slot for its run before it changes anything and
// keeps it until the outcome is recorded; it puts the journey back to
// building and claims the run inside the locked continuity resume, once the
// run is found waiting. So two resumes of one run never both start, the
// second never touches the journey of the first, and a recovery never takes
// a live resume for a dead one.

#include <cstdint>
#include <functional>
#include <string_view>

#include "app.hpp"
#include "diagnostics/continuity.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// Called once every condition of the resume holds and the plan slot is held,
// right before the run is claimed; its failure ends the resume with nothing
// changed.
using ResumeGate = std::function<Result<void>(const continuity::ContinuityState&)>;

Result<PlanRunDto> resume_continuity_run(AppHandle& app, EngineSlots& slots, std::string_view run_id,
                                         const ResumeGate& before_start = {});

// Reconciles the journey with the plan evidence and puts it back to
// building, then claims the run (continuity back to "building", one retry
// counted), all under the continuity write locks once the run is found
// waiting. A journey that refuses leaves the run waiting (or closed like the
// journey when that one has ended for this run). A claim refused after the
// journey moved pauses the journey again ("continuity_resume_failed"), or
// cancels it when the run was cancelled.
Result<void> prepare_resume_state(const config::Workspace& ws, const continuity::ContinuityState& state,
                                  std::uint64_t now);

// Pauses the builds left "building" by a process that is gone, then brings
// the journey of every kept build in line with its plan evidence; a build
// that this process still runs (it holds the plan slot) is left alone. A
// build whose journey already ended for this run gets the same end in its
// continuity state. The number of builds paused.
Result<std::uint64_t> recover_interrupted_builds(EngineSlots& slots, const config::Workspace& ws);

// The start-up step: recovery once the workspace exists, its failure written
// on `err` as "Vorlane continuity recovery: {}".
void recover_at_startup(EngineSlots& slots, const config::Workspace& ws, std::FILE* err);

// The recovery tick of the page.
Result<OrchRecoveryTickDto> orch_recovery_tick(AppHandle& app, EngineSlots& slots);

}  // namespace vorlane::desktop
