// A target names exactly one pane, against a private tmux server whose
// sessions and windows share names the way tmux's own loose resolution
// confuses: a session "grok" beside a session "grok2" holding a window
// "grok", a window "kimi" in a session "travail" with no session "kimi".

#include "pilot/pane_target.hpp"

#include <gtest/gtest.h>

#include "pilot/pane_lease.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tmux server and two temporary folders. Expected pane ids are asked from
// that server at run time instead of being written into the tests, because tmux assigns them
// itself.
class PaneTargetTest : public ::testing::Test {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir project_;
    testing::TempDir elsewhere_;

    std::string id(const std::string& target) {
        return tmux_.format(target, "#{pane_id}");
    }
    std::string window_id(const std::string& target) {
        return tmux_.format(target, "#{window_id}");
    }
    // The exec puts sleep in place of the shell, so the pane's process is sleep itself, sitting in
    // the given folder. The folder goes between single quotes, so its path must not contain one.
    std::string in(const fs::path& folder) { return "cd '" + folder.string() + "' && exec sleep 600"; }
};

TEST_F(PaneTargetTest, EachFormNamesOnePaneExactlyAndNothingElse) {
    tmux_.new_session("double", "sleep 600");
    // Renames window 0 to the name the next line gives window 1, so "double:w" matches two windows
    // and must be refused rather than settled by picking one.
    tmux_.tmux({"rename-window", "-t", "double:0", "w"});
    tmux_.tmux({"new-window", "-d", "-t", "double:1", "-n", "w", "sleep 600"});
    // Must come before "mort" starts: its command exits at once, and without this option tmux
    // would close the pane, leaving nothing to find dead.
    tmux_.tmux({"set-option", "-g", "remain-on-exit", "on"});
    tmux_.new_session("mort", "true");
    ASSERT_TRUE(tmux_.wait_for_format("mort", "#{pane_dead}", "1"));
    tmux_.new_session("travail", "sleep 600");
    tmux_.tmux({"rename-window", "-t", "travail:0", "kimi"});
    tmux_.new_session("grok", "sleep 600");
    // The most recent session: tmux itself takes its window "grok" for the
    // bare name "grok".
    tmux_.new_session("grok2", "sleep 600");
    tmux_.tmux({"rename-window", "-t", "grok2:0", "grok"});
    tmux_.tmux({"new-window", "-d", "-t", "grok2:1", "-n", "notes", "sleep 600"});
    // The -d here and on new-window leaves window 0 and pane 0 active, which is why the bare
    // "grok2" means 0.0 and "grok2:1" means 1.0 rather than the new pane 1.1.
    tmux_.tmux({"split-window", "-d", "-t", "grok2:1", "sleep 600"});

    // The leading "=" asks tmux for an exact session name and the trailing colon makes the word a
    // session, so these reference ids avoid the loose matching under test.
    const std::string grok = id("=grok:"), grok2 = id("=grok2:0.0"), notes = id("=grok2:1.0"),
                      second = id("=grok2:1.1"), notes_window = window_id("=grok2:1");

    const std::string missing = "cible tmux introuvable : tmux ne trouve pas le panneau ";
    // A bare name stands for a session alone: "kimi" fails although a window of "travail" has that
    // name, and "gro" fails although it is a prefix of two sessions. "travail:kim" shows that
    // window names get no prefix match either.
    const struct {
        std::string target;
        std::string pane;  // the pane named, or else
        std::string error;
    } cases[] = {
        {"grok", grok, ""},
        {"grok:", grok, ""},
        {"grok2", grok2, ""},
        {"grok2:grok", grok2, ""},
        {"grok2:notes", notes, ""},
        {"grok2:1", notes, ""},
        {"grok2:1.1", second, ""},
        {"grok2:notes.1", second, ""},
        {second, second, ""},
        {notes_window, notes, ""},
        {"grok2:" + notes_window, notes, ""},
        {"kimi", "", missing + "kimi : aucune session ne porte exactement ce nom"},
        {"gro", "", missing + "gro : aucune session ne porte exactement ce nom"},
        {"grok3", "", missing + "grok3 : aucune session ne porte exactement ce nom"},
        {":0", "", missing + ":0 : aucune session ne porte exactement ce nom"},
        {"travail:kim", "", missing + "travail:kim : aucune fenêtre de ce nom ou de ce numéro"},
        {"grok:notes", "", missing + "grok:notes : aucune fenêtre de ce nom ou de ce numéro"},
        {"grok2:1.5", "", missing + "grok2:1.5 : aucun panneau de ce numéro"},
        {"%999", "", missing + "%999 : aucun panneau de cet identifiant"},
        {"double:w", "", missing + "double:w : plusieurs fenêtres de la session portent ce nom"},
        {"mort", "", "le panneau tmux cible est mort"},
        {"a b", "", "cible tmux invalide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto resolved = resolve_pane(c.target);
        // An empty pane marks a refusal, so the checks below the continue run only for targets
        // that must fail.
        if (!c.pane.empty()) {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(*resolved, c.pane);
            continue;
        }
        ASSERT_FALSE(resolved) << "resolved to " << *resolved;
        // Compared as a prefix, so the message may carry more detail after the expected text.
        EXPECT_TRUE(resolved.error().starts_with(c.error)) << resolved.error();
        // The channel and the lease refuse it alike.
        EXPECT_FALSE(TmuxPane::connect(c.target));
        EXPECT_FALSE(pane_id_of(c.target));
    }
}

TEST_F(PaneTargetTest, APaneSealedForAnotherAgentOrWorkingOutsideTheProjectIsRefused) {
    // A subfolder rather than the project root, so the test also shows that working below the root
    // counts as being in the project.
    fs::create_directories(project_ / "src");
    tmux_.new_session("dedans", in(project_ / "src"));
    tmux_.new_session("dehors", in(elsewhere_.path()));
    tmux_.new_session("scelle", in(project_.path()));
    // The session exists before its shell has run cd, so the test waits for the folder to show.
    // The path is made canonical because tmux reports the real working directory, with symbolic
    // links resolved.
    ASSERT_TRUE(tmux_.wait_for_format("dedans", "#{pane_current_path}", fs::canonical(project_ / "src").string()));
    ASSERT_TRUE(tmux_.wait_for_format("dehors", "#{pane_current_path}", fs::canonical(elsewhere_.path()).string()));
    ASSERT_TRUE(tmux_.wait_for_format("scelle", "#{pane_current_path}", fs::canonical(project_.path()).string()));
    // The -p option puts the seal on the pane itself. Its agent part is matched without regard to
    // case: "GROK" is accepted on a pane sealed "write:grok".
    tmux_.tmux({"set-option", "-p", "-t", "scelle", "@vorlane_worker", "write:grok"});
    // A program tmux names after zudar's client, unsealed, in the project.
    tmux_.new_session("claude", "cd '" + project_.path().string() + "' && exec -a claude sleep 600");
    // The exec -a changes only argv[0], so the process is still sleep while tmux reports the new
    // name. Waiting avoids judging the pane while its shell is still the current command.
    ASSERT_TRUE(tmux_.wait_for_format("claude", "#{pane_current_command}", "claude"));

    const std::string seal = "le panneau scelle porte le sceau « @vorlane_worker write:grok » d'un worker d'un autre "
                             "agent que codex : rien n'y a été tapé";
    const std::string outside = "le client du panneau dehors travaille dans un dossier hors du projet";
    const struct {
        std::string target, agent;
        // Whether the project folder is passed. Without it "dehors" is accepted, while "scelle"
        // stays refused to another agent, so the seal does not depend on the folder check.
        bool project;
        std::string error;  // empty: the pane is the agent's
    } cases[] = {
        {"dedans", "codex", true, ""},
        {"dedans", "codex", false, ""},
        {"scelle", "grok", true, ""},
        {"scelle", "GROK", true, ""},
        {"scelle", "codex", true, seal},
        {"scelle", "codex", false, seal},
        {"dehors", "codex", true, outside},
        {"dehors", "codex", false, ""},
        {"claude", "zudar", true, ""},
        {"claude", "codex", true, "le panneau claude fait tourner le client de zudar, pas celui de codex : rien n'y a été tapé"},
        {"dedans", "zudar", true, ""},
        {"absent", "codex", true, "cible tmux introuvable : tmux ne trouve pas le panneau absent : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " for " + c.agent + (c.project ? " in the project" : ""));
        // With nullopt there is no project to compare the pane's folder with. The "absent" case
        // shows that a resolution error comes through with its own message.
        auto pane = resolve_agent_pane(c.target, c.agent,
                                       c.project ? std::optional<fs::path>(project_.path()) : std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(pane) << pane.error();
            EXPECT_EQ(*pane, id("=" + c.target + ":"));
        } else {
            ASSERT_FALSE(pane);
            EXPECT_TRUE(pane.error().starts_with(c.error)) << pane.error();
        }
    }
}

}  // namespace
}  // namespace vorlane::pilot
