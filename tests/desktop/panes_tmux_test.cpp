// The pane rows of the page against stand-in clients on a private tmux server.
#include <gtest/gtest.h>

#include <filesystem>

#include "panes.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/text.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Panes : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        projects::ProjectProfile p;
        p.id = "atelier-vorlane";
        p.name = "Atelier";
        p.local_path = repo_.path().string();
        p.allowed_paths = {"src/"};
        p.gates = {"cargo test"};
        ASSERT_TRUE(projects::save(config::Workspace{root()}, p));
        tmux_.new_session("codex", testing::agent_client_command("codex", {"--ask-for-approval", "never"}, repo_.path()));
        tmux_.new_session("shell", "sleep 600");
        ASSERT_NE(tmux_.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    }
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
};

TEST_F(Panes, EveryPaneIsARowWithItsClientReadinessAndProject) {
    const auto answer = testing::harness_answer("pilot_panes");
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& rows = answer["result"];
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    const auto& codex = rows[0];
    EXPECT_TRUE(codex["target"].get<std::string>().starts_with("%"));
    EXPECT_EQ(codex["label"], "codex:0.0");
    EXPECT_EQ(codex["agentId"], "codex");
    EXPECT_EQ(codex["projectId"], "atelier-vorlane");
    EXPECT_EQ(codex["state"], "ready");
    EXPECT_EQ(codex["consultationReady"], true);
    EXPECT_EQ(codex["writeReady"], true);
    EXPECT_EQ(codex["modelId"], "gpt-5-codex");
    EXPECT_EQ(codex["quotaState"], "unknown");
    EXPECT_EQ(codex.size(), 18u);
    EXPECT_EQ(rows[1]["agentId"], "");
    EXPECT_TRUE(rows[1]["projectId"].is_null());
    EXPECT_EQ(rows[1]["writeReady"], false);
}

// Sessions named with an emoji, a quote or markup: their clients are rows
// like the others, reached by their ids, labelled with the names as tmux
// shows them (the page writes labels as text, never as markup).
TEST_F(Panes, ClientsOfSessionsWithAnyNameAreRows) {
    const std::vector<std::string> sessions = {"<b>S2</b>", "emoji😀", "quote'q"};
    for (const std::string& session : sessions) {
        tmux_.new_session(session, testing::agent_client_command("codex", {"--ask-for-approval", "never"}, repo_.path()));
        const std::string exact = "=" + session + ":";
        ASSERT_NE(tmux_.wait_for(exact, "? for shortcuts").find("? for shortcuts"), std::string::npos);
    }
    const auto answer = testing::harness_answer("pilot_panes");
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& rows = answer["result"];
    // Sorted by their names: "<b>S2</b>", the fixture's "codex", "emoji😀", "quote'q", its "shell".
    ASSERT_EQ(rows.size(), 5u) << rows.dump();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& row = rows[i == 0 ? 0 : i + 1];
        SCOPED_TRACE(sessions[i]);
        EXPECT_EQ(row["label"], sessions[i] + ":0.0");
        EXPECT_EQ(row["target"], tmux_.format("=" + sessions[i] + ":", "#{pane_id}"));
        EXPECT_EQ(row["agentId"], "codex");
        EXPECT_EQ(row["projectId"], "atelier-vorlane");
        EXPECT_EQ(row["state"], "ready");
        EXPECT_EQ(row["writeReady"], true);
    }
}

TEST_F(Panes, ListingsWithinTwoSecondsShareOneLookAtTmux) {
    clock::Override at(1'700'000'000);
    BreakableMutex<std::optional<PilotPaneCache>> cache;
    const auto first = pilot_panes(cache);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    // tmux gone: the copy still answers while it is under two seconds old.
    tmux_.tmux({"kill-server"});
    at.advance(1999ms);
    const auto again = pilot_panes(cache);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->size(), 2u);
    // Two seconds old: tmux is asked again, even while its server is still ending.
    at.advance(1ms);
    const auto fresh = pilot_panes(cache);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(fresh->empty());
    // A pane opened meanwhile shows only once a launch drops the copy.
    tmux_.new_session("new", "sleep 600");
    const auto cached = pilot_panes(cache);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_TRUE(cached->empty());
    invalidate_pilot_pane_cache(cache);
    const auto relisted = pilot_panes(cache);
    ASSERT_TRUE(relisted) << relisted.error();
    ASSERT_EQ(relisted->size(), 1u);
    EXPECT_EQ((*relisted)[0].label, "new:0.0");
}

// No tmux server: no panes. A server whose socket refuses this user, or a
// socket folder tmux refuses: the page is told so, never shown an empty list.
class PaneListing : public testing::TempWorkspace {};

TEST_F(PaneListing, NoServerIsNoPaneAndARefusingServerIsAnError) {
    testing::TempDir sockets;
    env_.set("TMUX_TMPDIR", sockets.path().string());
    env_.unset("TMUX");
    const auto none = testing::run_harness({"pilot_panes"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, R"({"result":[]})" "\n");

    // A socket folder open to every user, which tmux refuses to anyone.
    const fs::path folder = sockets / ("tmux-" + std::to_string(::getuid()));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    const auto unsafe = testing::run_harness({"pilot_panes"});
    EXPECT_EQ(unsafe.status, 1) << unsafe.err;
    const nlohmann::json unsafe_error = {
        {"error", "tmux refuse le dossier de ses sockets « " + folder.string() + " » (permissions dangereuses)"}};
    EXPECT_EQ(unsafe.out, unsafe_error.dump() + "\n");
    fs::remove_all(folder);

    const fs::path socket = testing::refused_tmux_socket(sockets.path());
    const auto refused = testing::run_refused(VORLANE_DESKTOP_HARNESS, {"pilot_panes"});
    if (!refused) GTEST_SKIP() << "setpriv absent : aucun moyen de refuser un socket à root";
    EXPECT_EQ(refused->status, 1) << refused->err;
    const nlohmann::json error = {
        {"error", "le serveur tmux de « " + socket.string() + " » refuse l'accès (permission refusée)"}};
    EXPECT_EQ(refused->out, error.dump() + "\n");
}

}  // namespace
}  // namespace vorlane::desktop
