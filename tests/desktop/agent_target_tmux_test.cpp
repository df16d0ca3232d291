// The agent target check against stand-in clients on a private tmux server
// and a real project registry.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_target.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

class AgentTarget : public testing::TempWorkspace {
protected:
    // Returns the pane id only once the client's prompt text has appeared, so a check never meets
    // a half-started client. The session takes the agent's name, which is why refusals later name
    // codex:0.0. EXPECT is used because gtest's ASSERT macros need a void function.
    std::string start(const std::string& agent, const std::vector<std::string>& args, const fs::path& cwd) {
        tmux_.new_session(agent, testing::agent_client_command(agent, args, cwd));
        EXPECT_NE(tmux_.wait_for(agent, "? for shortcuts").find("? for shortcuts"), std::string::npos);
        return tmux_.format(agent, "#{pane_id}");
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void register_project(const std::string& id, const fs::path& folder) {
        projects::ProjectProfile p;
        p.id = id;
        p.name = id;
        p.local_path = folder.string();
        p.allowed_paths = {"src/"};
        p.gates = {"cargo test"};
        auto saved = projects::save(config::Workspace{root()}, p);
        ASSERT_TRUE(saved) << saved.error();
    }
    // Gives "ok" on acceptance and otherwise the exact refusal text, so one string comparison
    // covers both outcomes.
    static std::string check(std::string_view agent, std::string_view target, bool write,
                             const std::optional<fs::path>& folder, std::optional<std::string_view> id) {
        auto r = validate_agent_target(agent, target, write, folder, id);
        return r ? "ok" : r.error();
    }
    testing::PrivateTmux tmux_;
    testing::TempDir projects_;
};

TEST_F(AgentTarget, NoTmuxServerFindsNoPane) {
    // "%0" is a well-formed target, so the refusal comes from the pane lookup and not from the
    // syntax check that rejects "%0;ls" below.
    EXPECT_EQ(check("codex", "%0", false, std::nullopt, std::nullopt), "panneau tmux introuvable pour codex");
}

TEST_F(AgentTarget, TheChecksInTheirOrder) {
    const fs::path outer = projects_ / "outer";
    const fs::path inner = outer / "inner";
    fs::create_directories(inner);
    register_project("outer-vorlane", outer);
    register_project("inner-vorlane", inner);
    // The writer runs in the nested folder, so its pane lies inside both registered projects. The
    // reader gets no approval arguments: the last two cases accept it for reading and refuse it
    // for writing.
    const std::string writer = start("codex", {"--ask-for-approval", "never"}, inner);
    const std::string reader = start("grok", {}, outer);

    struct Case {
        std::string agent;
        std::string target;
        bool write;
        std::optional<fs::path> folder;
        std::optional<std::string> id;
        // Compared as a prefix, since the "indisponible : " refusal continues with a reason that
        // the table leaves open.
        std::string expected;
    } cases[] = {
        {"codex", "%0;ls", false, {}, {}, "cible tmux invalide"},
        {"codex", "codex:0.0", false, {}, {}, "panneau tmux introuvable pour codex"},
        {"Codex", writer, false, {}, {}, "association refusée : le panneau codex:0.0 ne correspond pas à Codex"},
        {"grok", writer, false, {}, {}, "association refusée : le panneau codex:0.0 ne correspond pas à grok"},
        // Outside the folder: the folder's text, even with a project id given.
        {"codex", writer, false, projects_ / "ailleurs", "inner-vorlane",
         "session codex refusée : elle n'est pas ouverte dans le projet sélectionné"},
        // Inside the outer folder, but the deeper project owns the pane.
        {"codex", writer, false, outer, "outer-vorlane",
         "session codex refusée : elle appartient à un autre projet configuré"},
        {"codex", writer, true, outer, "inner-vorlane", "ok"},
        {"grok", reader, false, outer, "outer-vorlane", "ok"},
        {"grok", reader, true, outer, std::nullopt, "session grok indisponible : "},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> id;
        // The view borrows the string held in the table, which outlives the call.
        if (c.id) id = *c.id;
        const std::string got = check(c.agent, c.target, c.write, c.folder, id);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.agent << " " << c.target << ": " << got;
    }
    // A pane that no registered project holds belongs to "another" project.
    fs::remove_all(root() / "projects");
    // No folder is passed, so the refusal rests on project ownership alone. The same pane was
    // accepted under this id before the registry was removed.
    EXPECT_EQ(check("codex", writer, false, std::nullopt, "inner-vorlane"),
              "session codex refusée : elle appartient à un autre projet configuré");
}

// The page binds an agent to a pane by its id: a pane whose session's name
// no target may carry is accepted like any other, its seal and project
// folder checked all the same.
TEST_F(AgentTarget, APaneIsAcceptedByItsIdWhateverItsSessionsName) {
    const fs::path folder = projects_ / "atelier";
    fs::create_directories(folder);
    register_project("atelier-vorlane", folder);
    for (const std::string session : {"emoji😀", "quote'q", "<b>S2</b>", "mon projet"}) {
        SCOPED_TRACE(session);
        tmux_.new_session(session, testing::agent_client_command("codex", {"--ask-for-approval", "never"}, folder));
        // In tmux, "=" demands an exact name instead of a prefix or pattern match, and the
        // trailing colon marks the text as a session rather than a window or pane.
        const std::string exact = "=" + session + ":";
        ASSERT_NE(tmux_.wait_for(exact, "? for shortcuts").find("? for shortcuts"), std::string::npos);
        const std::string pane = tmux_.format(exact, "#{pane_id}");
        EXPECT_EQ(check("codex", pane, true, folder, "atelier-vorlane"), "ok");
        // The target is a pane id, yet the message must show the session's name unaltered,
        // including quotes, markup and spaces.
        EXPECT_EQ(check("grok", pane, false, std::nullopt, std::nullopt),
                  "association refusée : le panneau " + session + ":0.0 ne correspond pas à grok");
        EXPECT_EQ(check("codex", pane, false, projects_ / "ailleurs", std::nullopt),
                  "session codex refusée : elle n'est pas ouverte dans le projet sélectionné");
    }
}

}  // namespace
}  // namespace vorlane::desktop
