/*
 * Applies the executor's changes to its record through a guard that refuses them once the
 * execution is cancelled or ended, and detects a cancellation from the record or the stop file.
 */
#include "operator/advance.hpp"

#include "support/files.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

Result<void> not_cancelled(const OperatorExecution& record) {
    // Tested before the general terminal case so that a cancelled record answers with the
    // cancellation text.
    if (record.status == kCancelling || record.status == kCancelled) return fail(std::string(kCancelledText));
    if (is_terminal(record.status)) return fail("execution deja terminee depuis " + record.status);
    return {};
}

}  // namespace

bool stop_file_cancels(const fs::path& root, std::string_view execution_id) {
    // A prefix test on the first 16 bytes accepts a trailing line feed after "cancel"; an
    // unreadable file counts as no cancellation.
    auto head = files::read_prefix(stop_path(root, execution_id), 16);
    return head && head->starts_with("cancel");
}

bool cancel_requested(const fs::path& root, const OperatorExecution& record) {
    return record.status == kCancelling || record.status == kCancelled ||
           stop_file_cancels(root, record.execution_id);
}

Result<OperatorExecution> advance(const fs::path& root, std::string_view execution_id, const Change& change) {
    // The guard is handed to update, so it judges the record being changed, not a copy the caller
    // read earlier.
    return update(root, execution_id, change, not_cancelled);
}

Result<OperatorExecution> advance_stage(const fs::path& root, std::string_view execution_id, std::string_view status,
                                        std::string_view stage, std::optional<std::string_view> reason) {
    return advance(root, execution_id, stage_change(status, stage, reason));
}

}  // namespace vorlane::operator_execution
