#include "pilot/pane_listing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "pilot/launch_flags.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/fixtures.hpp"

namespace vorlane::pilot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string WORKER_READY = "worker Vorlane prêt pour consultation et construction";

class PaneListingTest : public ::testing::Test {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir work_;

    void start(const std::string& name, const std::string& agent, const std::vector<std::string>& args,
               const std::string& needle) {
        tmux_.new_session(name, testing::agent_client_command(agent, args, work_.path()));
        const std::string screen = tmux_.wait_for(name, needle);
        ASSERT_NE(screen.find(needle), std::string::npos) << screen;
    }
    void mark(const std::string& target, const std::string& value) {
        tmux_.tmux({"set-option", "-p", "-t", target, std::string(WORKER_MARK_OPTION), value});
    }
};

TEST_F(PaneListingTest, NoServerMeansNoPanes) {
    auto panes = list_tmux_panes();
    ASSERT_TRUE(panes) << panes.error();
    EXPECT_TRUE(panes->empty());
}

// A server that is ending (just killed) may take the connection and drop it:
// tmux's answer then is neither a listing nor "no server running". Each of
// tmux's ways of saying there is no server is given by a stand-in `tmux`, as
// the race is too short to meet on purpose.
TEST(PaneListingErrors, EveryWayTmuxSaysThereIsNoServerMeansNoPanes) {
    struct Case {
        std::string err;
        bool no_panes;
    };
    const std::vector<Case> cases = {
        {"no server running on /tmp/tmux-0/default", true},
        {"error connecting to /tmp/tmux-0/default (No such file or directory)", true},
        {"failed to connect to server", true},
        {"server exited unexpectedly", true},  // killed while it took the connection
        {"lost server", true},
        {"open terminal failed: not a terminal", false},
    };
    testing::TempDir bin;
    testing::ScopedEnv env;
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    // A socket in place, so that the listing asks the stand-in.
    testing::TempDir sockets;
    env.set("TMUX_TMPDIR", sockets.path().string());
    env.unset("TMUX");
    testing::write_file(sockets / ("tmux-" + std::to_string(::getuid())) / "default", "");
    for (const auto& c : cases) {
        testing::write_file(bin / "tmux", "#!/bin/sh\necho " + testing::shell_quote(c.err) + " >&2\nexit 1\n");
        fs::permissions(bin / "tmux", fs::perms::owner_all);
        const auto panes = list_tmux_panes();
        if (c.no_panes) {
            ASSERT_TRUE(panes) << c.err << ": " << panes.error();
            EXPECT_TRUE(panes->empty()) << c.err;
        } else {
            ASSERT_FALSE(panes) << c.err;
            EXPECT_EQ(panes.error(), c.err);
        }
    }
}

// Without a socket to reach, tmux is not started just to say that there is
// no server; once the socket tmux would reach exists (the default one, or the
// one $TMUX names inside tmux), tmux is asked again. Where tmux's own rules
// decide (a $TMUX_TMPDIR that names no folder, from which tmux falls back on
// its default one; a socket folder it refuses), tmux is asked too.
TEST(PaneListingErrors, TmuxIsAskedOnlyWhenTheSocketItWouldReachExists) {
    testing::TempDir bin;
    testing::TempDir sockets;
    const fs::path calls = bin / "calls";
    testing::write_file(bin / "tmux", "#!/bin/sh\necho x >> " + testing::shell_quote(calls.string()) + "\n");
    fs::permissions(bin / "tmux", fs::perms::owner_all);
    testing::ScopedEnv env;
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    env.set("TMUX_TMPDIR", sockets.path().string());
    const fs::path socket_folder = sockets / ("tmux-" + std::to_string(::getuid()));
    const fs::path default_socket = socket_folder / "default";
    const fs::path named_socket = sockets / "named";
    constexpr auto mine = fs::perms::owner_all;
    struct Case {
        std::string what;
        std::optional<std::string> tmux;  // $TMUX, unset when empty
        std::optional<fs::path> present;   // the socket file made for the case
        bool asked;
        std::optional<fs::perms> folder = std::nullopt;  // the socket folder made empty, with these permissions
        std::optional<fs::path> tmpdir = std::nullopt;   // $TMUX_TMPDIR, when not `sockets`
    };
    const std::vector<Case> cases = {
        {"no socket at all", std::nullopt, std::nullopt, false},
        {"the default socket", std::nullopt, default_socket, true},
        {"inside tmux, its socket missing", named_socket.string() + ",1,0", std::nullopt, false},
        {"inside tmux, its socket present", named_socket.string() + ",1,0", named_socket, true},
        {"a socket folder of this user's alone, no socket in it", std::nullopt, std::nullopt, false, mine},
        {"a socket folder its group may use, no socket in it", std::nullopt, std::nullopt, false,
         mine | fs::perms::group_all},
        {"a socket folder open to others, which tmux refuses", std::nullopt, std::nullopt, true,
         mine | fs::perms::others_exec},
        {"$TMUX_TMPDIR naming no folder, so tmux uses its default one", std::nullopt, std::nullopt, true,
         std::nullopt, sockets / "absent"},
    };
    for (const auto& c : cases) {
        fs::remove(calls);
        fs::remove_all(socket_folder);
        fs::remove(named_socket);
        if (c.tmux)
            env.set("TMUX", *c.tmux);
        else
            env.unset("TMUX");
        env.set("TMUX_TMPDIR", c.tmpdir.value_or(sockets.path()).string());
        if (c.folder) {
            fs::create_directory(socket_folder);
            fs::permissions(socket_folder, *c.folder);
        }
        if (c.present) testing::write_file(*c.present, "");
        auto listed = list_tmux_panes();
        ASSERT_TRUE(listed) << c.what << ": " << listed.error();
        EXPECT_TRUE(listed->empty()) << c.what;
        auto agents = inspect_agent_panes();
        ASSERT_TRUE(agents) << c.what << ": " << agents.error();
        EXPECT_TRUE(agents->empty()) << c.what;
        EXPECT_EQ(fs::exists(calls), c.asked) << c.what;
    }
    // Without tmux on the PATH, the listing still says that tmux cannot run.
    env.set("PATH", sockets.path().string());
    env.unset("TMUX");
    EXPECT_FALSE(list_tmux_panes());
}

TEST_F(PaneListingTest, ListsLivePanesSortedWhateverTheirSessionsNameAndSkipsDeadOnes) {
    start("vorlane-b", "codex", {}, "? for shortcuts");
    tmux_.new_session("a", "sleep 60");
    tmux_.tmux({"split-window", "-d", "-t", "a", "sleep 60"});
    // tmux accepts a session name with a space: its pane is listed all the
    // same, and reached by its id.
    tmux_.new_session("ma session", "sleep 60");
    tmux_.tmux({"set-option", "-g", "remain-on-exit", "on"});
    tmux_.new_session("fini", "true");
    ASSERT_TRUE(tmux_.wait_for_format("fini", "#{pane_dead}", "1"));
    // The pane's shell becomes `sleep` by its exec, which may come after the listing.
    ASSERT_TRUE(tmux_.wait_for_format("a:0.0", "#{pane_current_command}", "sleep"));

    auto panes = list_tmux_panes();
    ASSERT_TRUE(panes) << panes.error();
    ASSERT_EQ(panes->size(), 4u);
    EXPECT_EQ((*panes)[0].target, "a:0.0");
    EXPECT_EQ((*panes)[1].target, "a:0.1");
    EXPECT_EQ((*panes)[2].target, "ma session:0.0");
    EXPECT_EQ((*panes)[2].pane_id, tmux_.format("=ma session:", "#{pane_id}"));
    EXPECT_EQ((*panes)[3].target, "vorlane-b:0.0");
    for (const auto& p : *panes) EXPECT_TRUE(p.pane_id.starts_with("%")) << p.pane_id;
    EXPECT_EQ((*panes)[0].current_command, "sleep");
    EXPECT_EQ((*panes)[3].current_command, "codex");
    EXPECT_TRUE(tmux_path_is_within_project((*panes)[3].current_path, work_.path()));
    EXPECT_EQ(tmux_pane_agent((*panes)[0]), std::nullopt);
    EXPECT_EQ(tmux_pane_agent((*panes)[3]), "codex");
}

// The agent panes of sessions whose names no target may carry are found
// and read like any other, by their ids.
TEST_F(PaneListingTest, AgentPanesAreReadWhateverTheirSessionsName) {
    const std::vector<std::string> sessions = {"<b>S2</b>", "emoji😀", "mon projet", "quote'q"};
    for (const std::string& session : sessions) start(session, "codex", {}, "? for shortcuts");
    const auto panes = inspect_agent_panes();
    ASSERT_TRUE(panes) << panes.error();
    ASSERT_EQ(panes->size(), sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const AgentPane& p = (*panes)[i];
        EXPECT_EQ(p.pane.target, sessions[i] + ":0.0");
        EXPECT_EQ(p.pane.pane_id, tmux_.format("=" + sessions[i] + ":", "#{pane_id}"));
        EXPECT_EQ(p.agent, "codex");
        ASSERT_TRUE(p.readiness) << p.readiness.error();
        EXPECT_EQ(p.readiness->state, "ready") << sessions[i];
    }
}

TEST_F(PaneListingTest, RecognisesEachStandInClientByItsProcessName) {
    for (const std::string agent : {"zudar", "grok", "kimi"}) start(agent, agent, {}, "? for shortcuts");
    tmux_.new_session("claude", testing::agent_client_command("claude", {"--agent", "zudar"}));
    tmux_.wait_for("claude", "? for shortcuts");
    auto panes = list_tmux_panes();
    ASSERT_TRUE(panes);
    ASSERT_EQ(panes->size(), 4u);
    std::vector<std::optional<std::string>> agents;
    for (const auto& p : *panes) agents.push_back(tmux_pane_agent(p));
    const std::vector<std::optional<std::string>> expected = {"zudar", "grok", "kimi", "zudar"};
    EXPECT_EQ(agents, expected);
}

TEST_F(PaneListingTest, AgentPanesAreReadInOneTmuxCallWhileTheyStayTheSameAndAgreeWithTheirOwnProbes) {
    {
        auto none = inspect_agent_panes();
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty());
    }
    // A ready codex, a codex in a dialog marked as its worker, a codex marked
    // as grok's worker, a zudar worker whose screen alone is not recognised,
    // marked, and a pane that runs no client.
    start("a-codex", "codex", {"--ask-for-approval", "never", "--quota-line", "Weekly limit: 20% left"}, "full-auto");
    start("b-dialog", "codex", {"--dialog", "approval"}, "esc to cancel");
    mark("b-dialog", "write:codex");
    start("c-autre", "codex", {}, "read-only");
    mark("c-autre", "write:grok");
    auto args = official_client_profile_arguments("zudar", std::string("opus"), std::string("high"));
    ASSERT_TRUE(args);
    args->insert(args->end(), {"--placeholder", ""});
    start("d-worker", "zudar", *args, "auto mode on");
    mark("d-worker", "write:zudar");
    tmux_.new_session("e-shell", "sleep 60");

    // Every tmux call is counted by a stand-in that hands it on.
    const auto calls = work_.path() / "tmux-calls";
    const auto bin = work_.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::FILE* f = std::fopen((bin / "tmux").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "#!/bin/sh\necho x >> '%s'\nPATH='%s' exec tmux \"$@\"\n", calls.c_str(),
                     std::getenv("PATH"));
        std::fclose(f);
        std::filesystem::permissions(bin / "tmux", std::filesystem::perms::owner_all);
    }
    testing::ScopedEnv env;
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    const auto count = [&] { return testing::read_file(calls).size() / 2; };

    // The first look meets new panes: a second call reads them. The next
    // one, on the same panes, reads them with the listing.
    ASSERT_TRUE(inspect_agent_panes());
    EXPECT_EQ(count(), 2u);
    auto panes = inspect_agent_panes();
    ASSERT_TRUE(panes) << panes.error();
    EXPECT_EQ(count(), 3u);

    std::vector<std::string> seen;
    for (const auto& p : *panes) seen.push_back(p.pane.target + " " + p.agent);
    EXPECT_EQ(seen, (std::vector<std::string>{"a-codex:0.0 codex", "b-dialog:0.0 codex", "c-autre:0.0 codex",
                                              "d-worker:0.0 zudar"}));
    for (const auto& p : *panes) {
        ASSERT_TRUE(p.readiness) << p.pane.target << " " << p.readiness.error();
        const auto alone = inspect_tmux_client(p.pane.target, p.agent);
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_EQ(p.readiness->state, alone->state) << p.pane.target;
        EXPECT_EQ(p.readiness->detail, alone->detail) << p.pane.target;
        EXPECT_EQ(p.readiness->profile.identity(), alone->profile.identity()) << p.pane.target;
        EXPECT_EQ(p.readiness->profile.quota_state, alone->profile.quota_state) << p.pane.target;
        EXPECT_EQ(p.readiness->consultation_ready, alone->consultation_ready) << p.pane.target;
        EXPECT_EQ(p.readiness->write_ready, alone->write_ready) << p.pane.target;
        EXPECT_EQ(p.readiness->managed_worker, alone->managed_worker) << p.pane.target;
    }
    ASSERT_EQ(panes->size(), 4u);
    EXPECT_EQ((*panes)[0].readiness->state, "ready");
    EXPECT_FALSE((*panes)[0].readiness->managed_worker);
    EXPECT_EQ((*panes)[1].readiness->state, "approval_dialog");
    EXPECT_TRUE((*panes)[1].readiness->managed_worker);
    EXPECT_FALSE((*panes)[2].readiness->managed_worker);
    EXPECT_EQ((*panes)[3].readiness->detail, WORKER_READY);
    EXPECT_TRUE((*panes)[3].readiness->write_ready);

    // A pane closed since the last look: its read fails, the listing stands,
    // and the remaining panes are read again.
    tmux_.tmux({"kill-session", "-t", "b-dialog"});
    const std::size_t before = count();
    panes = inspect_agent_panes();
    ASSERT_TRUE(panes) << panes.error();
    EXPECT_EQ(count(), before + 2);
    ASSERT_EQ(panes->size(), 3u);
    EXPECT_EQ((*panes)[1].pane.target, "c-autre:0.0");
    ASSERT_TRUE((*panes)[1].readiness);
    EXPECT_FALSE((*panes)[1].readiness->managed_worker);
    EXPECT_EQ((*panes)[2].readiness->detail, WORKER_READY);
}

TEST_F(PaneListingTest, ProbeClassifiesTheClientForTheAgent) {
    start("codex", "codex", {"--ask-for-approval", "never", "--quota-line", "Weekly limit: 20% left"},
          "full-auto");
    auto r = inspect_tmux_client("codex", "codex");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->state, "ready");
    EXPECT_TRUE(r->write_ready);
    EXPECT_FALSE(r->managed_worker);
    EXPECT_EQ(r->profile.model_id, "gpt-5-codex");
    EXPECT_EQ(r->profile.quota_state, execution_profile::QuotaState::Low);

    auto missing = inspect_tmux_client("absent", "codex");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("absent"), std::string::npos) << missing.error();
}

TEST_F(PaneListingTest, WorkerMarkMakesAMarkedPaneAManagedWriter) {
    // A zudar worker launched with the official worker flags, in auto mode,
    // with no hint in its composer: the screen alone is not recognised.
    auto args = official_client_profile_arguments("zudar", std::string("opus"), std::string("high"));
    ASSERT_TRUE(args);
    args->insert(args->end(), {"--placeholder", ""});
    start("worker", "zudar", *args, "auto mode on");

    auto plain = inspect_tmux_client("worker", "zudar");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->state, "unknown");
    EXPECT_FALSE(plain->managed_worker);
    EXPECT_EQ(plain->profile.identity(), "anthropic:claude-code:zudar:opus:high");

    EXPECT_EQ(tmux_worker_profile_matches("worker", "zudar"), false);
    mark("worker", "write:zudar");
    EXPECT_EQ(tmux_worker_profile_matches("worker", "ZUDAR"), true);
    EXPECT_EQ(tmux_worker_profile_matches("worker", "codex"), false);
    EXPECT_EQ(tmux_worker_profile_matches("absent", "zudar"), false);

    auto marked = inspect_tmux_client("worker", "zudar");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(marked->state, "ready");
    EXPECT_EQ(marked->detail, WORKER_READY);
    EXPECT_TRUE(marked->consultation_ready);
    EXPECT_TRUE(marked->write_ready);
    EXPECT_TRUE(marked->managed_worker);

    // The mark of another agent does not count.
    auto other = inspect_tmux_client("worker", "codex");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->managed_worker);
    EXPECT_EQ(other->state, "unknown");
}

TEST_F(PaneListingTest, ThePasteOfAMarkedWorkerAgreesWithItsProbe) {
    auto args = official_client_profile_arguments("zudar", std::nullopt, std::nullopt);
    ASSERT_TRUE(args);
    const auto keys = work_.path() / "keys.log";
    args->insert(args->end(), {"--placeholder", "", "--keylog", keys.string()});
    start("worker", "zudar", *args, "auto mode on");

    // Unmarked, the idle screen is not recognised: nothing is pasted.
    auto pane = TmuxPane::connect("worker");
    ASSERT_TRUE(pane) << pane.error();
    auto refused = pane->send("SAY bonjour");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("provider_dialog:unknown:")) << refused.error();
    EXPECT_EQ(testing::read_file(keys), "");

    // Marked as another agent's worker: still nothing.
    mark("worker", "write:codex");
    EXPECT_FALSE(pane->send("SAY bonjour"));
    EXPECT_EQ(testing::read_file(keys), "");

    // Marked as its own worker, the probe says ready, and so does the paste.
    mark("worker", "write:zudar");
    auto probe = inspect_tmux_client("worker", "zudar");
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_TRUE(probe->write_ready);
    auto sent = pane->send("SAY bonjour");
    ASSERT_TRUE(sent) << sent.error();
    const std::string screen = tmux_.wait_for("worker", "bonjour");
    EXPECT_NE(screen.find("bonjour"), std::string::npos) << screen;
}

TEST_F(PaneListingTest, WorkerMarkAddsWriteReadinessToAReadyClientOnly) {
    start("lecture", "codex", {}, "read-only");
    start("occupe", "codex", {"--dialog", "approval"}, "esc to cancel");
    mark("lecture", "write:codex");
    mark("occupe", "write:codex");

    auto ready = inspect_tmux_client("lecture", "codex");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->state, "ready");
    EXPECT_TRUE(ready->write_ready);
    EXPECT_TRUE(ready->managed_worker);
    EXPECT_EQ(ready->detail, WORKER_READY);

    auto dialog = inspect_tmux_client("occupe", "codex");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->state, "approval_dialog");
    EXPECT_FALSE(dialog->consultation_ready);
    EXPECT_FALSE(dialog->write_ready);
    EXPECT_TRUE(dialog->managed_worker);
}

}  // namespace
}  // namespace vorlane::pilot
