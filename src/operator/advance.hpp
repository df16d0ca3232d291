#pragma once
// The executor's own changes of its execution record. A cancellation always
// wins: once it has reached the record ("cancelling", or "cancelled" at once
// before the executor began), no change of the executor moves the record
// anywhere but to "cancelled".

#include <filesystem>
#include <optional>
#include <string_view>

#include "operator/execution.hpp"
#include "support/result.hpp"

namespace vorlane::operator_execution {

// What an executor's change answers when a cancellation came first; it is
// also the reason an executor ends a cancelled execution with.
inline constexpr std::string_view kCancelledText = "execution annulee";

// The execution's stop file holds a cancellation, as `cancel` writes it
// ("cancel"). The team mission writes "stop" into the same file when it
// aborts on a failed member, to stop the others: that is a failure, not a
// cancellation.
bool stop_file_cancels(const std::filesystem::path& root, std::string_view execution_id);
// The stop file cancels, or the record is "cancelling" or "cancelled".
bool cancel_requested(const std::filesystem::path& root, const OperatorExecution& record);

// One locked read-change-write of the record, refused with "execution
// annulee" when the record is "cancelling" or "cancelled" and with
// "execution deja terminee depuis {}" when it already ended otherwise.
Result<OperatorExecution> advance(const std::filesystem::path& root, std::string_view execution_id,
                                  const Change& change);
// `advance` with the status, the stage and the redacted reason (none erases it).
Result<OperatorExecution> advance_stage(const std::filesystem::path& root, std::string_view execution_id,
                                        std::string_view status, std::string_view stage,
                                        std::optional<std::string_view> reason = std::nullopt);

}  // namespace vorlane::operator_execution
