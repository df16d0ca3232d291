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

}  // namespace
}  // namespace vorlane
