// `vorlane loop` end to end: a real tmux server of the test's own, the
// stand-in agent client as codex in a git project, and real gates.
#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoopRoad : public testing::TempWorkspace {
protected:
    void start_agent(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--keylog", (tmp_.path() / "keys.log").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        tmux_.new_session("codex", testing::agent_client_command("codex", args, repo_.path()));
        tmux_.wait_for("codex", "? for shortcuts");
    }
    std::vector<std::string> loop_args(const std::string& gate, const std::vector<std::string>& objective) {
        std::vector<std::string> a = {"loop",     "--agent", "codex",   "--project", repo_.path().string(),
                                      "--gate",   gate,      "--allow", "src/",      "--settle",
                                      "1",        "--poll",  "1",       "--turn-timeout", "20",
                                      "--timeout", "60",     "--max-turns", "3"};
        a.insert(a.end(), objective.begin(), objective.end());
        return a;
    }
    std::vector<std::string> codes() {
        std::vector<std::string> out;
        for (const auto& e : diagnostics::recent(config::Workspace{root()}, 200, {})) out.insert(out.begin(), e.code);
        return out;
    }
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
};

TEST_F(LoopRoad, DrivesTheAgentToAGreenGate) {
    start_agent({"--ask-for-approval", "never"});
    auto r = testing::run_vorlane(loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n▶ boucle autorisée par l'utilisateur\n"), std::string::npos);
    EXPECT_NE(r.out.find("   gate #0: ROUGE\n   tour 1/3: consigne injectée\n   tour 1: panneau stabilisé\n"
                         "   gate #1: VERT\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("■ arrêt Green · 1 tour(s) · 2 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(testing::read_file(repo_.path() / "src" / "done.txt"), "fait");
    // The receipt is on disk where the command said.
    const auto at = r.out.find("   reçu local : ");
    ASSERT_NE(at, std::string::npos);
    const std::string prefix = "   reçu local : ";
    const std::string receipt = r.out.substr(at + prefix.size(), r.out.find('\n', at) - at - prefix.size());
    EXPECT_TRUE(fs::exists(receipt)) << receipt;
    EXPECT_EQ(codes(), (std::vector<std::string>{"pilot_started", "gate_red", "pilot_prompt_sent",
                                                  "pilot_agent_settled", "gate_green", "pilot_stopped_green"}));
}

TEST_F(LoopRoad, StopFromAnotherTerminalEndsTheRunCancelled) {
    start_agent({"--ask-for-approval", "never"});
    const fs::path out = tmp_.path() / "loop.out";
    process::Command c;
    c.program = VORLANE_BIN;
    auto args = loop_args("test -f src/jamais.txt", {"SLEEP", "40"});
    c.args.assign(args.begin(), args.end());
    c.stdout_file = out;
    std::expected<process::Output, process::Error> result;
    std::thread run([&] { result = process::run(c, 60s); });

    std::string run_id;
    for (int i = 0; i < 1200 && run_id.empty(); ++i) {
        const std::string text = testing::read_file(out);
        if (text.find("consigne injectée") != std::string::npos) {
            const auto at = text.find("run          : ");
            run_id = text.substr(at + 15, text.find('\n', at) - at - 15);
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(run_id.empty());
    auto stop = testing::run_vorlane({"loop", "stop", run_id});
    EXPECT_EQ(stop.status, 0) << stop.err;
    run.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->err, "erreur : boucle arrêtée : Cancelled\n");
    EXPECT_NE(testing::read_file(out).find("■ arrêt Cancelled · 1 tour(s) · 1 gate(s)\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "pilot" / (run_id + ".stop")));
    EXPECT_EQ(codes().back(), "pilot_stopped_cancelled");
}

TEST_F(LoopRoad, AClientReadyOnlyForConsultationGetsNoPrompt) {
    start_agent();  // default approval mode: read-only
    auto r = testing::run_vorlane(loop_args("test -f src/done.txt", {"WRITE", "src/done.txt", "fait"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("erreur : session codex non prête pour la construction : ")) << r.err;
    EXPECT_EQ(r.out.find("boucle autorisée"), std::string::npos);
    EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "");
    EXPECT_FALSE(fs::exists(repo_.path() / "src" / "done.txt"));
}

TEST_F(LoopRoad, AnAlreadyGreenGateNeedsNoTurn) {
    start_agent({"--ask-for-approval", "never"});
    repo_.write("src/.keep", "");
    auto r = testing::run_vorlane(loop_args("test -d src", {"rien", "à", "faire"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("■ arrêt AlreadyGreen · 0 tour(s) · 1 gate(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(testing::read_file(tmp_.path() / "keys.log"), "");
}

}  // namespace
}  // namespace vorlane
