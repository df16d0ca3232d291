// Worker sessions opened from the Dozezariz view, with the stand-in official
// clients on PATH and a private tmux server: checks in their order, the
// session's name and folder, its reuse, and the pane listing that follows.
#include <gtest/gtest.h>

#include <filesystem>

#include "panes.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_clients.hpp"
#include "support/text.hpp"
#include "worker_session.hpp"
#include "workshop_fixture.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

class WorkerSession : public Workshop {
protected:
    void SetUp() override {
        Workshop::SetUp();
        env_.set("PATH", clients_.path("codex").parent_path().string() + ":" + std::getenv("PATH"));
    }
    std::vector<std::string> sessions() {
        std::vector<std::string> names;
        const std::string listed = tmux_.tmux({"list-sessions", "-F", "#{session_name}"});
        for (auto line : text::lines(listed))
            if (!line.empty()) names.emplace_back(line);
        return names;
    }
    testing::PrivateTmux tmux_;
    testing::StandInClients clients_;
    EngineSlots slots_;
};

TEST_F(WorkerSession, RefusalsComeInTheirOrder) {
    tmux_.new_session("keep", "sleep 600");
    ASSERT_TRUE(reserve_consultation(slots_, ActiveOrch{"o1", root() / "o1.stop", 0, 0}));
    EXPECT_EQ(orch_launch_session_blocking(slots_, "kimi", std::nullopt).error(),
              "arrête la mission active avant d'ouvrir une session");
    release_consultation(slots_, "o1");
    EXPECT_EQ(orch_launch_session_blocking(slots_, "kimi", std::nullopt).error(),
              "cet agent ne possède pas de client officiel géré");
    EXPECT_EQ(orch_launch_session_blocking(slots_, "qwen", std::nullopt).error(),
              "cet agent ne possède pas de client officiel géré");
    fs::remove(clients_.path("claude"));
    EXPECT_EQ(orch_launch_session_blocking(slots_, "zudar", std::nullopt).error(),
              "client claude non installé dans l'environnement de travail");
    env_.set("HOME", (home() / "absent").string());
    EXPECT_EQ(orch_launch_session_blocking(slots_, "codex", std::nullopt).error(),
              "dossier utilisateur du runtime introuvable");
    EXPECT_EQ(sessions(), std::vector<std::string>{"keep"});
}

TEST_F(WorkerSession, OpensNamedSessionsInTheProjectOrHomeAndReusesThem) {
    // The pane listing is built once before the launch.
    auto before = pilot_panes(pilot_pane_cache());
    ASSERT_TRUE(before) << before.error();

    auto zudar = orch_launch_session_blocking(slots_, " Zudar ", "atelier-vorlane");
    ASSERT_TRUE(zudar) << zudar.error();
    EXPECT_EQ(zudar->label, "vorlane-zudar-worker-atelier-vorlane:0.0");
    EXPECT_EQ(zudar->agent_id, "zudar");
    EXPECT_EQ(zudar->project_id, "atelier-vorlane");
    EXPECT_EQ(fs::canonical(zudar->current_path), fs::canonical(project_.path()));
    EXPECT_EQ(zudar->state, "ready") << zudar->detail;
    EXPECT_TRUE(zudar->managed_worker);
    // The listing right after shows it at once.
    auto after = pilot_panes(pilot_pane_cache());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size() + 1);

    auto again = orch_launch_session_blocking(slots_, "zudar", " atelier-vorlane ");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->target, zudar->target);

    // A project that is not registered: no suffix, in HOME, not an error.
    auto codex = orch_launch_session_blocking(slots_, "codex", "inconnu");
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ(codex->label, "vorlane-codex-worker:0.0");
    EXPECT_EQ(fs::canonical(codex->current_path), fs::canonical(home()));
    EXPECT_EQ(sessions(), (std::vector<std::string>{"vorlane-codex-worker", "vorlane-zudar-worker-atelier-vorlane"}));

    // A session of the expected name whose pane moved elsewhere.
    tmux_.tmux({"send-keys", "-t", codex->target, "-l", "/quit"});
    tmux_.tmux({"kill-session", "-t", "vorlane-codex-worker"});
    tmux_.new_session("vorlane-codex-worker", clients_.command("codex", {}, project_.path()));
    tmux_.wait_for("vorlane-codex-worker", "? for shortcuts");
    tmux_.tmux({"set-option", "-p", "-t", "vorlane-codex-worker", "@vorlane_worker", "write:codex"});
    EXPECT_EQ(orch_launch_session_blocking(slots_, "codex", std::nullopt).error(),
              "la session dédiée existe dans un autre dossier ; ferme-la avant de la recréer");
}

// grok opened as today's grok-cli is: a client that refuses every worker
// option but --model, and one that exits at start without its key.
TEST_F(WorkerSession, AGrokThatTakesNoWorkerOptionStartsAndOneThatExitsSaysWhy) {
    tmux_.new_session("keep", "sleep 600");
    clients_.script("grok", R"(case "$1" in --help) echo '  -m, --model <model>  AI model to use'; exit 0;; esac
for a in "$@"; do case "$a" in --*) echo "error: unknown option '$a'"; exit 1;; esac; done
stand_in "$@")");
    auto grok = orch_launch_session_blocking(slots_, "grok", std::nullopt);
    ASSERT_TRUE(grok) << grok.error();
    EXPECT_EQ(grok->label, "vorlane-grok-worker:0.0");
    EXPECT_TRUE(grok->consultation_ready) << grok->detail;
    tmux_.tmux({"kill-session", "-t", "vorlane-grok-worker"});

    clients_.script("grok", R"([ "$1" = --help ] && { echo '  -m, --model <model>'; exit 0; }
echo '❌ Error: API key required. Set GROK_API_KEY environment variable'; exit 1)");
    auto gone = orch_launch_session_blocking(slots_, "grok", std::nullopt);
    ASSERT_FALSE(gone);
    // The exit code follows when tmux has reaped the client in time (on a
    // busy machine it may not have); the client's own words always do.
    const std::string words = " : ❌ Error: API key required. Set GROK_API_KEY environment variable";
    EXPECT_TRUE(gone.error() == "le client grok s'est arrêté dès son démarrage (code 1)" + words ||
                gone.error() == "le client grok s'est arrêté dès son démarrage" + words)
        << gone.error();
    EXPECT_EQ(sessions(), std::vector<std::string>{"keep"});
}

}  // namespace
}  // namespace vorlane::desktop
