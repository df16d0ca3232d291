// The execution view's progress against a held clock, and the list's
// summary: what the SDK tests cannot pin to the second.
#include "mcp/operator_control_mcp.hpp"

#include <gtest/gtest.h>

#include "operator/operator_fixtures.hpp"
#include "support/clock.hpp"

namespace vorlane::operator_control_mcp {
namespace {

using operator_::testing::make_execution;

constexpr std::uint64_t kNow = 1'700'000'000;

TEST(ExecutionView, ProgressFollowsTheFirstMatchingStateAndTheClock) {
    clock::Override at(kNow);
    struct Case {
        std::string status, stage;
        std::optional<std::string> reason;
        std::uint64_t updated_at;
        bool terminal, running, paused;
        std::uint64_t age;
        std::string hint;
    };
    const Case cases[] = {
        {"running", "consulting", std::nullopt, kNow - 42, false, true, false, 42,
         "en cours · stage=consulting · updated_il_y_a_42s"},
        // An execution not launched yet reads as running.
        {"authorized", "authorized", std::nullopt, kNow, false, true, false, 0,
         "en cours · stage=authorized · updated_il_y_a_0s"},
        // An update stamped ahead of the clock is no age at all.
        {"building", "build", std::nullopt, kNow + 30, false, true, false, 0,
         "en cours · stage=build · updated_il_y_a_0s"},
        {"paused", "build_interrupted", std::nullopt, kNow - 5, false, false, true, 5,
         "en pause · reason=? · resume_execution possible si retryable"},
        {"building", "build_paused", "quota atteint", kNow - 5, false, false, true, 5,
         "en pause · reason=quota atteint · resume_execution possible si retryable"},
        // Finished wins over a stage that says paused.
        {"failed", "build_paused", "gate rouge", kNow - 7, true, false, false, 7,
         "terminé · status=failed · stage=build_paused"},
        {"cancelling", "cancelling", "annulation demandee", kNow - 1, false, false, false, 1,
         "status=cancelling · stage=cancelling"},
    };
    for (const auto& c : cases) {
        auto e = make_execution("ox1", c.status, kNow - 600, kNow + 300);
        e.stage = c.stage;
        e.reason = c.reason;
        e.updated_at = c.updated_at;
        const Json view = execution_payload(e);
        const std::string label = c.status + "/" + c.stage;
        EXPECT_EQ(view["terminal"], c.terminal) << label;
        EXPECT_EQ(view["progress"],
                  (Json{{"age_secs", c.age}, {"running", c.running}, {"paused", c.paused}, {"hint", c.hint}}))
            << label;
        EXPECT_EQ(view["reason"], c.reason ? Json(*c.reason) : Json(nullptr)) << label;
    }
}

TEST(ExecutionView, ShowsNeitherTheContractNorTheLaunchAndAttestsNoHuman) {
    clock::Override at(kNow);
    auto e = make_execution("ox1", "paused", kNow - 600, kNow + 300);
    e.plan_file = "operator/executions/plans/ox1.toml";
    e.launched_at = kNow - 60;
    e.started_at = kNow - 59;
    e.launch_attempts = 2;
    const Json view = execution_payload(e);
    for (const char* hidden : {"project_contract_sha256", "target_bindings_sha256", "plan_file", "launched_at",
                               "raw_task_stored", "personal_path_stored"})
        EXPECT_FALSE(view.contains(hidden)) << hidden;
    EXPECT_EQ(view["schema"], kExecutionViewSchema);
    EXPECT_EQ(view["started_at"], kNow - 59);
    EXPECT_EQ(view["finished_at"], nullptr);
    EXPECT_EQ(view["launch_attempts"], 2);
    EXPECT_EQ(view["control"]["human_only_attested"], false);
    EXPECT_EQ(view["control"]["conversation_confirmation_declared"], true);
    for (const auto& [flag, value] : view["privacy"].items()) EXPECT_EQ(value, false) << flag;
    EXPECT_EQ(view["privacy"].size(), 5u);
}

}  // namespace
}  // namespace vorlane::operator_control_mcp
