// The desktop's two roads that drive an agent in a project, with vorlane's
// workspace inside that project or inside its Git folder: refused before
// anything of the run is written there, told as a refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/text.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Puts VORLANE_HOME inside a temporary Git repository, then asks the desktop to run a codex agent
// on that same repository through the pilot and through the orchestrator. SetUp prepares what a
// working run would need: a commit, a codex session in a private tmux and a plan file. Both
// requests name that session by pane_, so it must be read before either is built. Both commands
// must then answer with an error, raise no event and leave the repository as it was.
class WorkspaceInProject : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        repo_.write("src/.keep", "");
        repo_.commit_all("projet");
        tmux_.new_session("codex", testing::agent_client_command("codex", {"--ask-for-approval", "never"}, repo_.path()));
        ASSERT_NE(tmux_.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
        // tmux ends its output with a newline, which would spoil the id as a target, hence the
        // trim.
        pane_ = std::string(text::trim(tmux_.tmux({"display-message", "-p", "-t", "codex", "#{pane_id}"})));
        testing::write_file(files_ / "work.toml", R"(version = "1"
mission = "m"
allowed_paths = ["src"]
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = "WRITE src/a.txt un"
gate = ["test -f src/a.txt"]
)");
    }
    // Same objective, gate and agent as the plan in work.toml, so both roads would aim at
    // src/a.txt, the file checked at the end.
    json pilot_request() const {
        return {{"agent", "codex"},       {"target", pane_},         {"project", repo_.path().string()},
                {"objective", "WRITE src/a.txt un"}, {"allowedPaths", {"src/"}},
                {"gateCommands", {"test -f src/a.txt"}}, {"maxTurns", 2}, {"totalTimeoutSecs", 60},
                {"turnTimeoutSecs", 20},  {"gateTimeoutSecs", 10},   {"settleSecs", 1}};
    }
    // The nested braces of "targets" give an array holding one object; one pair fewer would give a
    // bare object.
    json plan_request() const {
        return {{"planPath", (files_ / "work.toml").string()},
                {"project", repo_.path().string()},
                {"targets", {{{"agent", "codex"}, {"target", pane_}}}},
                {"maxTurns", 2},
                {"totalTimeoutSecs", 60},
                {"turnTimeoutSecs", 20},
                {"gateTimeoutSecs", 10},
                {"settleSecs", 1}};
    }
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
    testing::TempDir files_;
    std::string pane_;
};

TEST_F(WorkspaceInProject, BothRoadsRefuseItBeforeWritingThere) {
    // Inside the project, or inside its Git folder (which lies in the project too).
    const std::string homes[] = {"vorlane-home", ".git/vorlane"};
    const struct {
        std::string command;
        json request;
        std::string events;
    } roads[] = {
        {"pilot_start", pilot_request(), "pilot:event"},
        {"orchestrator_start", plan_request(), "orchestrator:event"},
    };
    for (const auto& home : homes) {
        for (const auto& road : roads) {
            SCOPED_TRACE(road.command + " with VORLANE_HOME at " + home);
            // Set before the session opens and declared ahead of it, so the variable outlasts the
            // session and is scoped to this turn.
            testing::ScopedEnv env;
            env.set("VORLANE_HOME", (repo_.path() / home).string());
            testing::HarnessSession page;
            // The program's own start is done before the listing is taken.
            ASSERT_TRUE(page.answer(page.call("pilot_status")).contains("result"));
            const auto before = testing::tree_listing(repo_.path());
            const auto answer = page.answer(page.call(road.command, {{"request", road.request}}));
            ASSERT_TRUE(answer.contains("error")) << answer.dump();
            const std::string error = answer["error"];
            // Only the repository path goes through canonical, which fails on a path that does not
            // exist: the workspace folder must not have been made.
            EXPECT_TRUE(error.starts_with("l'espace de travail de vorlane (« " +
                                          (fs::canonical(repo_.path()) / home).string() + " ») est dans le projet : "))
                << error;
            EXPECT_TRUE(error.ends_with("donne à VORLANE_HOME un dossier hors du projet")) << error;
            EXPECT_TRUE(page.events(road.events).empty());
            EXPECT_EQ(testing::tree_listing(repo_.path()), before);
            EXPECT_EQ(page.finish(), 0);
        }
    }
    EXPECT_FALSE(fs::exists(repo_.path() / "src/a.txt"));
}

}  // namespace
}  // namespace vorlane::desktop
