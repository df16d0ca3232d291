#include "operator/availability.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "operator/operator_fixtures.hpp"
#include "pilot/launch_flags.hpp"
#include "pilot/pane_target.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"

namespace vorlane::operator_ {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::agent_client_command;
using vorlane::testing::rule;

// One row as text: "agent project target state c b m" (flags as 0/1).
std::string row_text(const OperatorAgentAvailability& r) {
    return r.agent + " " + r.project_id.value_or("-") + " " + r.target.value_or("-") + " " + r.state + " " +
           (r.consultation_ready ? "1" : "0") + (r.build_ready ? "1" : "0") + (r.managed_worker ? "1" : "0");
}

std::vector<std::string> rows(const OperatorAvailabilitySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& r : s.agents) out.push_back(row_text(r));
    return out;
}

// Stand-in clients in the panes of a private tmux server, projects nested
// inside each other, and the stand-in local model server.
class Availability : public testing::OperatorWorkspace {
protected:
    void SetUp() override {
        OperatorWorkspace::SetUp();
        env_.set("OLLAMA_HOST", models_.host());
        fs::create_directories(outer() / "inner" / "sub");
        save_project(base_profile("outer", outer()));
        save_project(base_profile("inner", outer() / "inner"));
        fs::create_directories(home() / "projects" / "decouvert" / ".git");
        fs::create_directories(tmp_.path() / "ailleurs");
    }

    fs::path outer() const { return tmp_.path() / "outer"; }

    void start(const std::string& session, const std::string& agent, const fs::path& cwd,
               const std::vector<std::string>& args, const std::string& needle) {
        tmux_.new_session(session, agent_client_command(agent, args, cwd));
        const std::string screen = tmux_.wait_for(session, needle);
        ASSERT_NE(screen.find(needle), std::string::npos) << screen;
    }

    // A folder holding only a `tmux` that hands every call to the real one
    // but refuses to capture a pane.
    fs::path tmux_without_capture() {
        fs::path real;
        for (const auto& dir : text::split(std::getenv("PATH"), ":"))
            if (!dir.empty() && fs::exists(fs::path(dir) / "tmux")) {
                real = fs::path(dir) / "tmux";
                break;
            }
        const fs::path bin = tmp_.path() / "bin";
        fs::create_directories(bin);
        vorlane::testing::write_file(bin / "tmux", "#!/bin/sh\n"
                                                   "case \" $* \" in *\" capture-pane \"*) echo refus >&2; exit 1;; esac\n"
                                                   "exec " + vorlane::testing::shell_quote(real.string()) + " \"$@\"\n");
        ::chmod((bin / "tmux").c_str(), 0755);
        return bin;
    }

    vorlane::testing::OllamaStub models_;
    vorlane::testing::PrivateTmux tmux_;
};

TEST_F(Availability, ReadsEveryAgentPaneAndEveryLocalModel) {
    models_.set_replies({rule(R"({"path":"/api/show","model":"phi4:14b","status":"404 Not Found",)"
                              R"("json":{"error":"model 'phi4:14b' not found"}})")});
    start("c1", "codex", outer() / "inner" / "sub", {}, "? for shortcuts");
    start("c2", "codex", outer(), {}, "? for shortcuts");
    tmux_.tmux({"set-option", "-p", "-t", "c2", std::string(pilot::WORKER_MARK_OPTION), "write:codex"});
    start("z1", "zudar", outer(), {}, "? for shortcuts");
    start("z2", "zudar", tmp_.path() / "ailleurs", {}, "? for shortcuts");
    start("g1", "grok", home() / "projects" / "decouvert", {}, "? for shortcuts");
    start("k1", "kimi", outer(), {"--dialog", "quota"}, "usage limit");
    // vorlane's own prompt left unsent in a worker's composer, and a
    // person's draft in another's: the first is cleared by any road before
    // it types, the second holds its agent back.
    const std::string prompt = "[VORLANE PILOT r-1 · tour 1/3]\nOBJECTIF : corriger le build";
    start("c3", "codex", outer() / "inner", {"--draft", prompt}, "corriger le build");
    tmux_.tmux({"set-option", "-p", "-t", "c3", std::string(pilot::WORKER_MARK_OPTION), "write:codex"});
    tmux_.tmux({"set-option", "-p", "-t", "c3", "@vorlane_paste", "1"});
    ASSERT_TRUE(pilot::record_typed("c3", prompt));
    start("c4", "codex", outer() / "inner", {"--draft", "corrige aussi la config"}, "corrige aussi");
    tmux_.tmux({"set-option", "-p", "-t", "c4", std::string(pilot::WORKER_MARK_OPTION), "write:codex"});
    tmux_.new_session("shell", "sleep 60");

    const auto s = observe_availability(ws());
    EXPECT_TRUE(s.tmux_listed);
    // Sorted by agent, then project with none first: the inner project wins
    // for a pane inside both; a project only discovered is no project.
    EXPECT_EQ(rows(s), (std::vector<std::string>{
                           "codex inner c3:0.0 interactive 111",
                           "codex inner c4:0.0 interactive 001",
                           "codex inner c1:0.0 ready 100",
                           "codex outer c2:0.0 ready 111",
                           "grok - g1:0.0 ready 100",
                           "kimi outer k1:0.0 quota_dialog 000",
                           "mistral - - ready 100",
                           "phi - - not_available 000",
                           "qwen - - ready 100",
                           "zudar - z2:0.0 ready 100",
                           "zudar outer z1:0.0 ready 100",
                       }));
}

// A pane whose session's name no target may carry is named by its id: the
// binding made from its row reaches that pane and no other.
TEST_F(Availability, APaneOfAnyNamedSessionIsARowNamedByItsId) {
    start("mon projet", "codex", outer(), {}, "? for shortcuts");
    const std::string pane = tmux_.format("=mon projet:", "#{pane_id}");
    const auto s = observe_availability(ws());
    ASSERT_FALSE(s.agents.empty());
    EXPECT_EQ(row_text(s.agents[0]), "codex outer " + pane + " ready 100");
    const auto reached = pilot::resolve_agent_pane(*s.agents[0].target, "codex", outer());
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(*reached, pane);
}

TEST_F(Availability, AFailedScreenCaptureStillGivesARow) {
    start("c1", "codex", outer(), {}, "? for shortcuts");
    env_.set("PATH", tmux_without_capture().string() + ":" + std::getenv("PATH"));
    const auto s = observe_availability(ws());
    EXPECT_TRUE(s.tmux_listed);
    ASSERT_FALSE(s.agents.empty());
    EXPECT_EQ(row_text(s.agents[0]), "codex outer c1:0.0 probe_failed 000");
}

TEST_F(Availability, NoServerMeansNoPaneRowsButAListing) {
    const auto s = observe_availability(ws());
    EXPECT_TRUE(s.tmux_listed);
    EXPECT_EQ(rows(s), (std::vector<std::string>{"mistral - - ready 100", "phi - - ready 100", "qwen - - ready 100"}));
}

TEST_F(Availability, WithoutTmuxOrModelServerOnlyLocalRowsRemainUnavailable) {
    start("c1", "codex", outer(), {}, "? for shortcuts");
    const vorlane::testing::TempDir empty;
    env_.set("PATH", empty.path().string());
    const vorlane::testing::RefusingPort stopped;
    env_.set("OLLAMA_HOST", stopped.host());
    const auto s = observe_availability(ws());
    EXPECT_FALSE(s.tmux_listed);
    EXPECT_EQ(rows(s), (std::vector<std::string>{"mistral - - not_available 000", "phi - - not_available 000",
                                                 "qwen - - not_available 000"}));
}

}  // namespace
}  // namespace vorlane::operator_
