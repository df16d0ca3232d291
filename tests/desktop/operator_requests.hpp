#pragma once
// Operator requests planted in a test workspace as the preparation server
// would have stored them, with their real digests: the desktop's lane and
// traces read them through the Operator store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator/request.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/text.hpp"

namespace vorlane::desktop::testing_requests {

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
    r.task_sha256 = digest::sha256_hex(text::trim(r.task));
    r.selected_agents = std::move(agents);
    r.created_at = message::now_stamp();
    r.updated_at = r.created_at;
    r.expires_at = r.created_at + lifetime;
    r.status = std::string(operator_::kPending);
    r.request_sha256 = operator_::immutable_digest(r);
    r.dedupe_sha256 = operator_::dedupe_digest(r.project_id, r.intent, r.task_sha256, r.selected_agents);
    auto stored = operator_::with_exclusive_lock(ws, [&]() -> Result<void> { return operator_::persist_unlocked(ws, r); });
    EXPECT_TRUE(stored) << stored.error();
    return r;
}

}  // namespace vorlane::desktop::testing_requests
