#pragma once
// The headless Operator executor: the body of `vorlane operator-execute
// <execution-id>`, run in the detached process that `launch` starts. It
// takes one authorised execution through its read-only team consultation,
// seals the consultation's journey receipt, and finishes the execution or
// hands it to the generated build; it resumes a paused build and recovers an
// executor that died during its preflight. Everything it does shows only in
// the execution and request records, the journey receipt and the journal.
//
// A cancellation reaches it through the execution's stop file (the team
// mission's cancel file) and through the record ("cancelling"); whichever it
// sees first, the execution ends "cancelled" and no build writes on.

#include <string_view>

#include "operator/execution.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::operator_execution {

// The consultation's team mission: synthesised by qwen, one run, 180 s.
inline constexpr std::string_view kSynthesizer = "qwen";
inline constexpr std::uint64_t kConsultationWait = 180;
// How long the consultation's journey receipt stays valid for a build.
inline constexpr std::uint64_t kConsultationValidity = 3600;

// Runs the execution to a final or paused state under the executor lock.
// The record as it ends; an error when the executor cannot start (another
// executor holds the execution, the record is missing) or when its work
// ended in an error, after the record, the request and the journal were told.
Result<OperatorExecution> execute(const config::Workspace& ws, std::string_view execution_id);

// After an error during the build: the journey reconciled to "paused" with
// the build's progress, and the execution "paused" / "build_interrupted".
Result<OperatorExecution> pause_interrupted_build(const std::filesystem::path& root,
                                                  const OperatorExecution& execution, std::string_view reason);

}  // namespace vorlane::operator_execution
