#include "operator/advance.hpp"

#include "diagnostics/redaction.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

bool cancel_requested(const fs::path& root, const OperatorExecution& record) {
    return record.status == kCancelling || record.status == kCancelled ||
           files::stop_requested(stop_path(root, record.execution_id));
}

Result<OperatorExecution> advance(const fs::path& root, std::string_view execution_id, const Change& change) {
    auto id = clean_id(execution_id, "execution");
    if (!id) return fail(id.error());
    return with_execution_lock(root, [&]() -> Result<OperatorExecution> {
        auto record = read_locked(root, *id);
        if (!record) return record;
        if (record->status == kCancelling || record->status == kCancelled) return fail(std::string(kCancelledText));
        if (is_terminal(record->status)) return fail("execution deja terminee depuis " + record->status);
        change(*record, message::now_stamp());
        if (auto w = persist_unlocked(root, *record); !w) return fail(w.error());
        return record;
    });
}

Result<OperatorExecution> advance_stage(const fs::path& root, std::string_view execution_id, std::string_view status,
                                        std::string_view stage, std::optional<std::string_view> reason) {
    return advance(root, execution_id, [&](OperatorExecution& e, std::uint64_t now) {
        e.status = std::string(status);
        e.stage = std::string(stage);
        e.reason = reason ? std::optional(diagnostics::sanitize_message(*reason)) : std::nullopt;
        e.updated_at = now;
    });
}

}  // namespace vorlane::operator_execution
