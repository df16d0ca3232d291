/*
 * Builds Operator requests and execution records and stores them through the Operator's own
 * persistence calls, under the lock each store expects. A request is planted in one step because
 * its digests depend on its fields; an execution record is built first and stored separately, so a
 * test can alter it in between. A failed write is reported as a test failure at the point of
 * planting.
 */
#pragma once
// Operator requests planted in a test workspace as the preparation server
// would have stored them, with their real digests: the desktop's lane and
// traces read them through the Operator store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator/execution.hpp"
#include "operator/request.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/text.hpp"

namespace vorlane::desktop::testing_requests {

// Returns the request as stored, so that the test can name it by its id and digest. The defaults
// give a consult-only request that lives ten minutes.
inline operator_::OperatorRequest plant_request(const config::Workspace& ws, const std::string& id,
                                                const std::string& project, std::vector<std::string> agents,
                                                std::string intent = std::string(operator_::kConsultOnly),
                                                std::uint64_t lifetime = 600,
                                                std::string task = "Décris la page d'accueil attendue") {
    operator_::OperatorRequest r;
    r.schema = std::string(operator_::kRequestSchema);
    r.request_id = id;
    r.project_id = project;
    r.intent = std::move(intent);
    r.task = std::move(task);
    // The digest is taken over the trimmed task while the task keeps its text as given, so outer
    // spaces do not change the digest.
    r.task_sha256 = digest::sha256_hex(text::trim(r.task));
    r.selected_agents = std::move(agents);
    r.created_at = message::now_stamp();
    r.updated_at = r.created_at;
    r.expires_at = r.created_at + lifetime;
    r.status = std::string(operator_::kPending);
    // Computed from the filled record, so the fields set above must be final by now; changing one
    // of them later would leave the digest stale.
    r.request_sha256 = operator_::immutable_digest(r);
    r.dedupe_sha256 = operator_::dedupe_digest(r.project_id, r.intent, r.task_sha256, r.selected_agents);
    // persist_unlocked takes no lock itself, so the write has to happen inside the exclusive one.
    auto stored = operator_::with_exclusive_lock(ws, [&]() -> Result<void> { return operator_::persist_unlocked(ws, r); });
    EXPECT_TRUE(stored) << stored.error();
    return r;
}

// An execution record of a request as the GO would have stored it; the test
// changes what it needs before planting it.
inline operator_execution::OperatorExecution execution_record(const std::string& id, const std::string& request_id,
                                                              std::string status, std::string stage) {
    const std::uint64_t now = message::now_stamp();
    operator_execution::OperatorExecution e;
    e.schema = std::string(operator_execution::kExecutionSchema);
    e.execution_id = id;
    e.request_id = request_id;
    // The four digests share one value with the length of a SHA-256 in hex. The record is
    // therefore tied to its request by request_id alone, not by a matching digest.
    e.request_sha256 = e.task_sha256 = e.project_contract_sha256 = e.target_bindings_sha256 = std::string(64, 'a');
    e.project_id = "atelier-vorlane";
    e.intent = "consult_then_build";
    e.selected_agents = {"codex", "grok"};
    e.created_at = now - 100;
    // Updated 40 seconds ago and open for another 900, the record is recent and unexpired unless
    // the test changes it.
    e.updated_at = now - 40;
    e.expires_at = now + 900;
    e.status = std::move(status);
    e.stage = std::move(stage);
    e.launch_attempts = 1;
    return e;
}

// Stores the record exactly as the test left it; no stamp or digest is recomputed here.
inline void plant_execution(const config::Workspace& ws, const operator_execution::OperatorExecution& e) {
    auto stored = operator_execution::with_execution_lock(
        ws.root, [&]() -> Result<std::filesystem::path> { return operator_execution::persist_unlocked(ws.root, e); });
    EXPECT_TRUE(stored) << stored.error();
}

}  // namespace vorlane::desktop::testing_requests
