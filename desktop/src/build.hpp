#pragma once
// A build from the sealed consultation, after the one-time GO: the request,
// the project and every bound session are checked; the implementer, the
// independent reviewer and an optional validator are chosen and the build's
// Work Plan rendered; the plan slot is reserved, the synthesis written into
// the project and the plan into the workspace, the continuity state begun
// and the GO committed; then the plan runs and its outcome is recorded.
// Everything done before the commit is undone when a later step fails.

#include <filesystem>
#include <string_view>

#include "app.hpp"
#include "records.hpp"
#include "requests.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// The settings of every build's Work Plan run.
inline constexpr std::uint32_t kBuildMaxTurns = 5;
inline constexpr std::uint64_t kBuildTotalTimeoutSecs = 3600;
inline constexpr std::uint64_t kBuildTurnTimeoutSecs = 420;
inline constexpr std::uint64_t kBuildGateTimeoutSecs = 180;
inline constexpr std::uint64_t kBuildSettleSecs = 8;
// The longest synthesis a build accepts, in characters.
inline constexpr std::size_t kBuildSynthesisChars = 60000;

Result<PlanRunDto> orch_build(AppHandle& app, EngineSlots& slots, const OrchBuildRequest& request);

// Runs a build's Work Plan with the build's settings, under the plan slot
// that the build holds for its run (`resumeRunId`, else `reservedRunId`),
// then records the outcome and frees the slot.
Result<PlanRunDto> run_build_plan(AppHandle& app, EngineSlots& slots, const config::Workspace& ws, PlanStartRequest run,
                                  const std::filesystem::path& project_folder, std::string_view journey_id,
                                  std::uint64_t planned_tasks);

// Writes a file that must not exist yet: an exclusively created temporary
// file beside it, flushed, then moved into place by a rename that never
// replaces what appeared there meanwhile.
Result<void> write_new_atomic(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace vorlane::desktop
