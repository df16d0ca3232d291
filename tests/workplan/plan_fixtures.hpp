#pragma once
// Valid run settings for tests to start from and bend: one task "t1" given to
// codex, gate "make test", the default policy and the command line's limits.

#include <chrono>
#include <filesystem>

#include "workplan/plan_config.hpp"

namespace vorlane::orchestrator::fixtures {

inline PlanConfig valid_settings(const std::filesystem::path& home, const std::filesystem::path& project) {
    using namespace std::chrono_literals;
    PlanConfig c;
    c.run_id = "m1";
    c.project = project;
    c.home = home;
    c.plan.version = "1";
    c.plan.mission = "Mission";
    c.plan.gate = {"make test"};
    c.plan.allowed_paths = {"src"};
    workplan::PlanTask t;
    t.id = "t1";
    t.role = "coder";
    t.agent = "codex";
    c.plan.tasks = {t};
    c.policy = execution_profile::ContinuationPolicy::make_default();
    c.total_timeout = 3600s;
    c.turn_timeout = 240s;
    c.gate_timeout = 120s;
    c.settle_for = 8s;
    c.poll_every = 2s;
    c.default_max_turns = 5;
    return c;
}

}  // namespace vorlane::orchestrator::fixtures
