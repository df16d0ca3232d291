/*
 * Checks the outcomes of `operator-execute` when it has nothing to run: a wrong number of ids, an
 * unknown id, and an execution that is already final, which the test stores in the workspace
 * before starting the command.
 */
#include <gtest/gtest.h>

#include "operator/execution.hpp"
#include "operator/operator_fixtures.hpp"
#include "support/fixtures.hpp"

namespace vorlane {
namespace {

using testing::run_vorlane;

class OperatorExecuteCommand : public operator_::testing::OperatorWorkspace {};

TEST_F(OperatorExecuteCommand, TakesExactlyOneExecutionIdAndPrintsNothing) {
    const std::string usage = "erreur : usage interne : vorlane operator-execute <execution-id>\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"operator-execute"},
                                                 std::vector<std::string>{"operator-execute", "ox1", "ox2"}}) {
        auto r = run_vorlane(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
    auto missing = run_vorlane({"operator-execute", "ox404"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "erreur : execution Operator introuvable\n");

    // A final execution: nothing to do, success, silence.
    auto e = operator_::testing::make_execution("ox1", "succeeded");
    {
        // persist_unlocked is called with the executions' locks held. The block releases them
        // before the command starts, so the other process cannot find them taken by this test.
        auto locks = operator_execution::lock_executions(root());
        ASSERT_TRUE(locks);
        ASSERT_TRUE(operator_execution::persist_unlocked(root(), e));
    }
    auto done = run_vorlane({"operator-execute", "ox1"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "");
}

}  // namespace
}  // namespace vorlane
