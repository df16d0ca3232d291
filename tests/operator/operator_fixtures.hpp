#pragma once
// Shared pieces of the Operator tests: a workspace with one configured Git
// project, valid request records made by hand, and availability rows.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operator/availability.hpp"
#include "operator/execution.hpp"
#include "operator/request.hpp"
#include "support/digest.hpp"
#include "support/fixtures.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_::testing {

namespace fs = std::filesystem;

inline const std::string kTask = "Explique comment le module de paiement valide les montants.";

// A valid request record, as preparation would have written it.
inline OperatorRequest make_request(std::string request_id, std::string status = "pending",
                                    std::uint64_t created_at = 1'000, std::uint64_t expires_at = 1'900,
                                    std::vector<std::string> agents = {"codex", "qwen"},
                                    std::string intent = "consult_only", std::string project_id = "demo",
                                    std::optional<std::string> revoke_token_sha256 = std::string(64, 'a'),
                                    std::string task = kTask) {
    OperatorRequest r;
    r.schema = std::string(kRequestSchema);
    r.request_id = std::move(request_id);
    r.project_id = std::move(project_id);
    r.intent = std::move(intent);
    r.task = std::move(task);
    r.task_sha256 = digest::sha256_hex(r.task);
    r.selected_agents = std::move(agents);
    r.created_at = created_at;
    r.updated_at = created_at;
    r.expires_at = expires_at;
    r.status = std::move(status);
    r.dedupe_sha256 = dedupe_digest(r.project_id, r.intent, r.task_sha256, r.selected_agents);
    r.revoke_token_sha256 = revoke_token_sha256.value_or("");
    r.request_sha256 = immutable_digest(r);
    if (r.status == kConsulted) {
        r.consultation_id = "j1";
        r.consultation_run_id = "m1";
    }
    return r;
}

// A valid execution record, as a GO would have written it.
inline operator_execution::OperatorExecution make_execution(std::string execution_id,
                                                            std::string status = "authorized",
                                                            std::uint64_t created_at = 1'000,
                                                            std::uint64_t expires_at = 1'900,
                                                            std::string request_id = "op1") {
    operator_execution::OperatorExecution e;
    e.schema = std::string(operator_execution::kExecutionSchema);
    e.execution_id = std::move(execution_id);
    e.request_id = std::move(request_id);
    e.request_sha256 = std::string(64, 'a');
    e.project_id = "demo";
    e.intent = "consult_only";
    e.selected_agents = {"codex", "qwen"};
    e.task_sha256 = std::string(64, 'b');
    e.project_contract_sha256 = std::string(64, 'c');
    e.target_bindings_sha256 = std::string(64, 'd');
    e.created_at = created_at;
    e.updated_at = created_at;
    e.expires_at = expires_at;
    e.status = status;
    e.stage = std::move(status);
    return e;
}

// A pane row of an availability snapshot.
inline OperatorAgentAvailability pane(std::string agent, std::optional<std::string> project, std::string target,
                                      std::string state = "ready", bool consultation_ready = true,
                                      bool build_ready = false, bool managed_worker = false) {
    OperatorAgentAvailability row;
    row.agent = std::move(agent);
    row.state = std::move(state);
    row.project_id = std::move(project);
    row.target = std::move(target);
    row.consultation_ready = consultation_ready;
    row.build_ready = build_ready;
    row.managed_worker = managed_worker;
    return row;
}

// A managed worker that can build, ready in the project.
inline OperatorAgentAvailability worker(std::string agent, std::string project, std::string target) {
    return pane(std::move(agent), std::move(project), std::move(target), "ready", true, true, true);
}

// A local agent row, as the model probe gives it.
inline OperatorAgentAvailability local(std::string agent, bool ready = true) {
    OperatorAgentAvailability row;
    row.agent = std::move(agent);
    row.state = ready ? "ready" : "not_available";
    row.consultation_ready = ready;
    return row;
}

inline OperatorAvailabilitySnapshot snapshot(std::vector<OperatorAgentAvailability> rows, bool tmux_listed = true) {
    return OperatorAvailabilitySnapshot{std::move(rows), tmux_listed};
}

// A temporary workspace with a configured Git project "demo" (allowed path,
// one gate), registered through its project file. The workspace lies on the
// memory file system where there is one: the stores fsync every record, and
// these tests write hundreds of them.
class OperatorWorkspace : public vorlane::testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("VORLANE_HOME", root().string());
        fs::create_directories(project_dir() / ".git");
        profile_ = save_project(base_profile("demo", project_dir()));
    }

    fs::path root() const { return memory_.path(); }
    config::Workspace ws() const { return config::Workspace{root()}; }
    fs::path project_dir() const { return tmp_.path() / "demo"; }
    const projects::ProjectProfile& profile() const { return profile_; }

    static projects::ProjectProfile base_profile(const std::string& id, const fs::path& folder) {
        projects::ProjectProfile p;
        p.id = id;
        p.name = id;
        p.kind = "app";
        p.local_path = folder.string();
        p.allowed_paths = {"src/"};
        p.gates = {"make test"};
        p.preferred_agents = {"codex", "zudar"};
        return p;
    }

    projects::ProjectProfile save_project(projects::ProjectProfile p) const {
        auto saved = projects::save(ws(), p);
        EXPECT_TRUE(saved) << saved.error();
        p.configured = true;
        return p;
    }

    // Stores a record with both locks held, as a change would.
    void store(const OperatorRequest& r) const {
        auto locks = lock_store(ws());
        ASSERT_TRUE(locks) << locks.error();
        auto w = persist_unlocked(ws(), r);
        ASSERT_TRUE(w) << w.error();
    }

    // Stores an execution record with both execution locks held.
    void store(const operator_execution::OperatorExecution& e) const {
        auto locks = operator_execution::lock_executions(root());
        ASSERT_TRUE(locks) << locks.error();
        auto w = operator_execution::persist_unlocked(root(), e);
        ASSERT_TRUE(w) << w.error();
    }

    // The names of the files in the store's folder, sorted, leases aside.
    std::vector<std::string> stored_names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(requests_dir(ws()), ec)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with(".operator.lease")) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    vorlane::testing::TempDir memory_ = vorlane::testing::TempDir::in_memory();
    projects::ProjectProfile profile_;
};

}  // namespace vorlane::operator_::testing
