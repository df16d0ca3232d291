#pragma once
// How a build ends: the Work Plan run's result (or its error) becomes one of
// four recorded outcomes, carried by both the build journey and the
// continuity state: succeeded; cancelled by the user; paused with a reason
// after which it may be resumed (continuity "waiting_resources"); or blocked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// What a Work Plan run's plan state says of it.
struct PlanReceiptEvidence {
    std::optional<std::string> failed_task;    // the first task, in state order, not succeeded
    std::optional<std::string> failed_reason;  // its reason, trimmed, when not empty
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    std::uint32_t gate_runs = 0;  // over every task, saturating
};

// The evidence of the run's plan state, none when it cannot be loaded.
std::optional<PlanReceiptEvidence> plan_receipt_evidence(const config::Workspace& ws, std::string_view run_id);

// The retryable reason code of a failure text, from the first row of the
// table that matches its ASCII-lower-cased form; none when no row does.
std::optional<std::string_view> build_reason_code(std::string_view reason);

// Records the outcome in the journey and then the continuity state, then
// frees the plan slot if it still holds the build; the result completed with
// them, or the first transition's error.
Result<PlanRunDto> finalize_build_attempt(EngineSlots& slots, const config::Workspace& ws,
                                          const std::filesystem::path& project_folder, std::string_view journey_id,
                                          std::string_view run_id, std::uint64_t planned_tasks,
                                          Result<PlanRunDto> outcome);

}  // namespace vorlane::desktop
