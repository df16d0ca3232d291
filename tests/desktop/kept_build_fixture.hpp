#pragma once
// The workshop with one generated Work Plan and kept builds of it: a
// continuity state and its build journey in a chosen status, as a build that
// was paused, interrupted or left running would leave them.

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "workplan/plan_state.hpp"
#include "workshop_fixture.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane::desktop {

// Two tasks of codex, the second after the first, each with its gate.
inline constexpr std::string_view kTwoTasks = R"(
[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = "WRITE src/a.txt un"
gate = ["test -f src/a.txt"]

[[tasks]]
id = "t2"
role = "coder"
agent = "codex"
depends_on = ["t1"]
objective = "WRITE src/b.txt deux"
gate = ["test -f src/b.txt"]
)";

class KeptBuilds : public Workshop {
protected:
    // The workshop with a build's Work Plan of these tasks (codex writes
    // under "src") as "generated-plans/build-1.toml".
    void prepare(std::string_view tasks) {
        testing::write_file(root() / "generated-plans" / "build-1.toml",
                            "version = \"1\"\nmission = \"Reprise\"\nallowed_paths = [\"src\"]\n"
                            "require_human_approval = [\"write_files\", \"execute_commands\"]\n" +
                                std::string(tasks));
        auto policy = execution_profile::load_policy(root());
        ASSERT_TRUE(policy);
        seal_ = *execution_profile::policy_sha256(*policy);
    }

    // A kept build of run `run` (journey "j-" + run, agent codex) in
    // `status`, its journey paused with the reason (building for a building
    // state).
    continuity::ContinuityState keep(const std::string& run, std::string_view status = continuity::kWaitingResources,
                                     const std::string& reason = "quota_exhausted", std::uint32_t retries = 0,
                                     std::uint64_t next_retry_at = 0) {
        const std::uint64_t now = message::now_stamp();
        const std::string journey_id = "j-" + run;
        auto j = journey::JourneyState::consulted(journey_id, "atelier-vorlane", "o1", std::string(64, 'a'),
                                                  std::string(64, 'b'), std::string(64, 'c'), now, now + 900);
        EXPECT_TRUE(journey::persist_consulted(root(), *j));
        EXPECT_TRUE(journey::authorize(root(), journey_id, run));
        EXPECT_TRUE(journey::mark_building(root(), journey_id, run));
        auto s = continuity::ContinuityState::new_with_policy(run, journey_id, "atelier-vorlane",
                                                              "generated-plans/build-1.toml", {"codex"}, seal_, now);
        EXPECT_TRUE(s) << s.error();
        if (status != continuity::kBuilding) {
            EXPECT_TRUE(journey::pause_build(root(), journey_id, run, reason, 0, 2, std::nullopt, 0));
            s->status = std::string(status);
            s->last_reason = reason;
            s->retry_count = retries;
            s->next_retry_at = next_retry_at;
        }
        EXPECT_TRUE(continuity::begin(ws_, *s));
        return *continuity::load(ws_, run);
    }

    // A state written as it is, as another writer would leave it.
    void rewrite(const continuity::ContinuityState& s) {
        ASSERT_TRUE(continuity::with_write_locks(ws_, [&]() -> Result<void> {
            if (auto w = continuity::persist_unlocked(ws_, s); !w) return fail(w.error());
            return {};
        }));
    }

    // The plan state of run `run` over the tasks t1 and t2 in these statuses,
    // one gate run for each green one, as the plan's runner persists it.
    Result<std::filesystem::path> persist_plan(const std::string& run, orchestrator::TaskStatus t1,
                                               orchestrator::TaskStatus t2) {
        orchestrator::PlanState plan;
        plan.run_id = run;
        plan.plan_digest = "fnv1a64:0000000000000001";
        plan.project = "atelier";
        plan.project_digest = "fnv1a64:0000000000000002";
        plan.execution_policy_sha256 = seal_;
        plan.completed = t1 == orchestrator::TaskStatus::Succeeded && t2 == orchestrator::TaskStatus::Succeeded;
        for (const auto& [id, status] : {std::pair{"t1", t1}, std::pair{"t2", t2}}) {
            orchestrator::TaskState t;
            t.id = id;
            t.agent = "codex";
            t.status = status;
            t.gate_runs = status == orchestrator::TaskStatus::Succeeded ? 1 : 0;
            plan.tasks.push_back(std::move(t));
        }
        return orchestrator::persist_state(root(), plan);
    }

    std::string journey_status(const std::string& run) { return journey::load(root(), "j-" + run)->status; }

    // A grant of every transition for the workshop, to codex and zudar.
    void grant(std::uint16_t max_transitions = 4) {
        autonomy::GrantRequest request;
        request.agents = {"codex", "zudar"};
        request.max_transitions = max_transitions;
        ASSERT_TRUE(autonomy::issue_project_grant(root(), "atelier-vorlane", request, seal_, message::now_stamp()));
    }
    std::uint16_t transitions_used() { return autonomy::load(root(), "atelier-vorlane")->transitions_used; }

    std::string seal_;
};

}  // namespace vorlane::desktop
