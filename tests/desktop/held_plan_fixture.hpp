#pragma once
// A plan run as `vorlane orchestrate run` leaves it on disk: one task of
// codex, its state pending or completed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "workplan/plan_state.hpp"

namespace vorlane::testing {

inline void keep_plan_state(const std::filesystem::path& root, const std::string& run_id, bool completed) {
    orchestrator::PlanState state;
    state.run_id = run_id;
    state.project = "depot";
    state.tasks = {orchestrator::TaskState{.id = "t1", .agent = "codex"}};
    state.started_at = state.updated_at = 1700000000;
    state.completed = completed;
    ASSERT_TRUE(orchestrator::persist_state(root, state));
}

}  // namespace vorlane::testing
