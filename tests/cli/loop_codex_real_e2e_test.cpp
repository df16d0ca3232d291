// `vorlane loop` end to end through the real codex client: started as a
// worker with vorlane's own launch flags in a marked pane, its model service
// (the loopback stand-in) answers with a call of its shell tool, the real
// client runs it in its sandbox, and the gate turns green.
#include <gtest/gtest.h>

#include "support/real_clients.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

class CodexLoop : public testing::RealClients {};

TEST_F(CodexLoop, TurnsTheGateGreenThroughTheRealClient) {
    ASSERT_NO_FATAL_FAILURE(start_codex_worker("worker"));

    model_.set_turns({{{"when", "src/done.txt"},
                       {"shell", "mkdir -p src && printf fait > src/done.txt"},
                       {"times", 1}},
                      {{"text", "Le fichier src/done.txt est écrit."}}});
    auto r = testing::run_vorlane(loop_args("codex", "worker", "test -f src/done.txt", "écris src/done.txt", 2));
    ASSERT_EQ(r.status, 0) << r.out << r.err << tmux_.capture("worker");
    EXPECT_NE(r.out.find("   gate #0: ROUGE\n   tour 1/2: consigne injectée\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("■ arrêt Green · 1 tour(s) · 2 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(testing::read_file(repo() / "src" / "done.txt"), "fait");
    EXPECT_TRUE(model_.received("Objectif born"));  // the pilot prompt reached the model
}

// An answer that draws a confirmation menu and its key hint: the loop goes
// green, the worker's composer under that answer is told empty, and the
// next loop on the same pane is sent and goes green too.
TEST_F(CodexLoop, AnAnswerDrawingAMenuLeavesTheWorkerReadyForTheNextLoop) {
    ASSERT_NO_FATAL_FAILURE(start_codex_worker("worker"));
    model_.set_turns({{{"when", "src/a.txt"}, {"shell", "mkdir -p src && printf a > src/a.txt"}, {"times", 1}},
                      {{"when", "src/a.txt"}, {"text", "Faut-il continuer ?\n› 1. Oui\n  2. Non\n\nEsc to cancel"}},
                      {{"when", "src/b.txt"}, {"shell", "mkdir -p src && printf b > src/b.txt"}, {"times", 1}},
                      {{"text", "Le fichier src/b.txt est écrit."}}});
    auto first = testing::run_vorlane(loop_args("codex", "worker", "test -f src/a.txt", "écris src/a.txt", 2));
    ASSERT_EQ(first.status, 0) << first.out << first.err << tmux_.capture("worker");
    const auto clients = testing::run_vorlane({"clients"});
    EXPECT_EQ((clients.out + clients.err).find("brouillon humain"), std::string::npos)
        << clients.out << clients.err << tmux_.capture("worker");
    auto second = testing::run_vorlane(loop_args("codex", "worker", "test -f src/b.txt", "écris src/b.txt", 2));
    ASSERT_EQ(second.status, 0) << second.out << second.err << tmux_.capture("worker");
    EXPECT_NE(second.out.find("■ arrêt Green"), std::string::npos) << second.out;
    EXPECT_EQ(testing::read_file(repo() / "src" / "b.txt"), "b");
}

}  // namespace
}  // namespace vorlane
