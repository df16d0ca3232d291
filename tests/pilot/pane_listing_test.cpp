/*
 * Checks how the text of a tmux pane listing becomes sorted pane records, and how a record is then
 * tied to an agent and to a project folder. The listings are built by hand and no test here starts
 * a tmux server. A parsed record carries the pane's id, target, path and command. The agent is
 * worked out from the command, then from the target's session name, then from the process
 * arguments. Path checks use real folders and a symbolic link in a temporary directory. The tests
 * share no state, so their order does not matter.
 */
#include "pilot/pane_listing.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

// Builds one listing row: the separator goes before each field but the first, and a newline ends
// the row. The number of fields is left to the caller, so rows with too few or too many can be
// made too.
std::string line(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "|||VORLANE|||" : "") + fields[i];
    return out + "\n";
}

// Every live pane is kept whatever its session's name holds (a blank, an
// accent, "=", an emoji, a quote, markup, a control character as tmux
// escapes it): the pane is reached by its id, the name is only shown.
TEST(ParseTmuxPaneListing, KeepsEveryLivePaneWhateverItsSessionsNameSortedByTarget) {
    // The fields are id, target, path, command and a dead flag. Left out are the dead pane %3, the
    // rows of six and four fields, the blank line and the three ids that are not "%" followed by
    // digits. The row for %8 is written out by hand because it ends in "\r\n": the carriage return
    // must not stick to the flag and cost the pane.
    const std::string output = line({"%1", "b:0.0", "/home/dev/b", "codex", "0"}) +
                               line({"%2", "a:1.0", "/home/dev/a", "bash", "0"}) +
                               line({"%3", "dead:0.0", "/tmp", "zsh", "1"}) +
                               line({"%4", "six:0.0", "/tmp", "zsh", "0", "extra"}) +
                               line({"%5", "four:0.0", "/tmp", "zsh"}) + "\n" +
                               line({"%6", "ma session:0.0", "/tmp", "claude", "0"}) +
                               line({"%7", "a:0.1", " /chemin avec espace ", "node", "0"}) +
                               "%8|||VORLANE|||a:0.0|||VORLANE|||/x|||VORLANE|||kimi|||VORLANE|||0\r\n" +
                               line({"%9", "dév:0.0", "/d", "codex", "0"}) +
                               line({"%10", "x=y:0.0", "/x", "codex", "0"}) +
                               line({"%11", "emoji😀:0.0", "/e", "codex", "0"}) +
                               line({"%12", "quote'q:0.0", "/q", "codex", "0"}) +
                               line({"%13", "<b>S2</b>:0.0", "/s", "codex", "0"}) +
                               line({"%14", "ctl\\001x:0.0", "/c", "codex", "0"}) +
                               // Not a pane id: no pane can be reached from this line.
                               line({"14", "sans-pourcent:0.0", "/c", "codex", "0"}) +
                               line({"%1a", "lettre:0.0", "/c", "codex", "0"}) +
                               line({"", "vide:0.0", "/c", "codex", "0"});
    const auto panes = parse_tmux_pane_listing(output);
    // Eleven panes remain, ordered by the bytes of their target, not by id: "<" sorts before the
    // letters, and a:0.1 comes before a:1.0. The blanks around the path of %7 are kept, since they
    // belong to the folder's name.
    const std::vector<TmuxPaneInfo> expected = {
        {"%13", "<b>S2</b>:0.0", "/s", "codex"},
        {"%8", "a:0.0", "/x", "kimi"},
        {"%7", "a:0.1", " /chemin avec espace ", "node"},
        {"%2", "a:1.0", "/home/dev/a", "bash"},
        {"%1", "b:0.0", "/home/dev/b", "codex"},
        {"%14", "ctl\\001x:0.0", "/c", "codex"},
        {"%9", "dév:0.0", "/d", "codex"},
        {"%11", "emoji😀:0.0", "/e", "codex"},
        {"%6", "ma session:0.0", "/tmp", "claude"},
        {"%12", "quote'q:0.0", "/q", "codex"},
        {"%10", "x=y:0.0", "/x", "codex"},
    };
    EXPECT_EQ(panes, expected);
    EXPECT_TRUE(parse_tmux_pane_listing("").empty());
    // A name no target may carry is named to target checkers by the pane's id.
    EXPECT_EQ(pane_address(expected[1]), "a:0.0");
    // Markup in the first name and a blank in the other make both targets unusable, so the id
    // stands in.
    EXPECT_EQ(pane_address(expected[0]), "%13");
    EXPECT_EQ(pane_address(expected[8]), "%6");
}

// Sorting must be stable: %2 arrives first and stays first, although its id is the higher one.
TEST(ParseTmuxPaneListing, EqualTargetsKeepTmuxOrder) {
    const auto panes = parse_tmux_pane_listing(line({"%2", "s:0.0", "/a", "x", "0"}) +
                                               line({"%1", "s:0.0", "/b", "y", "0"}));
    ASSERT_EQ(panes.size(), 2u);
    EXPECT_EQ(panes[0].pane_id, "%2");
    EXPECT_EQ(panes[1].pane_id, "%1");
}

TEST(TmuxPaneAgent, RecognisesTheClientFromTheCommand) {
    // When a command names two clients, one wins: kimi-grok gives grok and claude-codex gives
    // zudar. A session name helps only for node, and only in the form vorlane-…-codex, so bash in
    // vorlane-codex stays unknown. The name must end as a word: "codexe" fails, while "codexé"
    // passes because its next character is not an ASCII letter.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"work:0.0", "claude", "zudar"},
        {"work:0.0", "zudar", "zudar"},
        {"work:0.0", "Grok", "grok"},
        {"work:0.0", "kimi-grok", "grok"},
        {"work:0.0", "kimi", "kimi"},
        {"work:0.0", "codex", "codex"},
        {"work:0.0", "codex-x86_64-unknown-linux-musl", "codex"},
        {"work:0.0", "claude-codex", "zudar"},
        {"vorlane-x-codex:0.0", "node", "codex"},
        {"vorlane-shop-codex:1.2", "node", "codex"},
        {"work-codex:0.0", "node", std::nullopt},
        {"codex-vorlane:0.0", "node", std::nullopt},
        {"vorlane-codex:0.0", "bash", std::nullopt},
        {"vorlane:0.0", "codexé", "codex"},
        {"work:0.0", "codexe", std::nullopt},
        {"work:0.0", "python3", std::nullopt},
        {"work:0.0", "", std::nullopt},
    };
    // The empty argument list leaves the command and the session name as the sole evidence.
    for (const auto& [target, command, agent] : cases)
        EXPECT_EQ(agent_of_pane({"%1", target, "/tmp", command}, {}), agent) << target << " " << command;
}

TEST(TmuxPaneAgent, NodeClientsByTheScriptTheyRun) {
    const std::string lib = "/home/ana/.npm-global/lib/node_modules/";
    // Options before the script are skipped, as with --no-warnings. The script's own name can tell
    // (codex.js, .bin/grok), and so can its package when the file is a plain index.js or cli.js.
    const std::vector<std::tuple<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{"node", lib + "@openai/codex/bin/codex.js", "--no-daemon"}, "codex"},
        {{"node", "/home/ana/src/app/node_modules/.bin/grok", "--model", "x"}, "grok"},
        {{"node", lib + "@vibe-kit/grok-cli/dist/index.js"}, "grok"},
        {{"/usr/bin/node", "--no-warnings", lib + "@anthropic-ai/claude-code/cli.js"}, "zudar"},
        {{"node", "/home/ana/.local/bin/codex"}, "codex"},
        // Only the script and its package count, never the folders above it
        // nor the client's arguments.
        {{"node", "/home/ana/grok-tests/node_modules/vite/bin/vite.js"}, std::nullopt},
        {{"node", "/home/ana/codex/server.js"}, std::nullopt},
        {{"node", "server.js", "codex"}, std::nullopt},
        {{"node"}, std::nullopt},
        {std::vector<std::string>{}, std::nullopt},
    };
    for (const auto& [args, agent] : cases)
        EXPECT_EQ(agent_of_pane({"%1", "work:0.0", "/tmp", "node"}, args), agent) << text::join(args, " ");
    // The command decides first; a vorlane-…-codex node session needs no arguments.
    EXPECT_EQ(agent_of_pane({"%1", "work:0.0", "/tmp", "bash"}, {"node", lib + "@openai/codex/bin/codex.js"}),
              std::nullopt);
    // Both sources name a client here, and the session's codex wins over the script's grok.
    EXPECT_EQ(agent_of_pane({"%1", "vorlane-x-codex:0.0", "/tmp", "node"}, {"node", lib + ".bin/grok"}), "codex");
}

TEST(TmuxPathIsWithinProject, ComparesResolvedPathsComponentByComponent) {
    testing::TempDir tmp;
    namespace fs = std::filesystem;
    fs::create_directories(tmp / "shop" / "src");
    fs::create_directories(tmp / "shop2");
    // The link lets one folder be reached by two spellings, which must compare as equal once
    // resolved.
    fs::create_symlink(tmp / "shop", tmp / "lien");
    EXPECT_TRUE(tmux_path_is_within_project(tmp / "shop", tmp / "shop"));
    EXPECT_TRUE(tmux_path_is_within_project(tmp / "shop" / "src", tmp / "shop"));
    EXPECT_TRUE(tmux_path_is_within_project(tmp / "lien" / "src", tmp / "shop"));
    EXPECT_TRUE(tmux_path_is_within_project(tmp / "shop" / "src" / "..", tmp / "lien"));
    // "shop2" begins with the text "shop" but is a sibling, so a plain string prefix test would
    // wrongly accept it.
    EXPECT_FALSE(tmux_path_is_within_project(tmp / "shop2", tmp / "shop"));
    EXPECT_FALSE(tmux_path_is_within_project(tmp / "shop", tmp / "shop" / "src"));
    // A path that does not exist gives false on either side, not an error.
    EXPECT_FALSE(tmux_path_is_within_project(tmp / "absent", tmp / "shop"));
    EXPECT_FALSE(tmux_path_is_within_project(tmp / "shop", tmp / "absent"));
}

// The quote makes the target invalid, and the fixed message shows the refusal came from the target
// check rather than from tmux's own output.
TEST(InspectTmuxClient, RefusesABadTargetBeforeRunningTmux) {
    auto r = inspect_tmux_client("a'b", "codex");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cible tmux invalide");
}

}  // namespace
}  // namespace vorlane::pilot
