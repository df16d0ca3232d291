// A contribution whose answer is taller than the pane, with today's real
// codex, claude and grok against a loopback stand-in of their model services:
// the reply is the whole answer, whether the pane still holds its start or
// the client redrew it away (claude clears tmux's history when it redraws a
// reply taller than the pane; codex on tmux's alternate screen keeps none).
// Every road that reads a client's answer from its pane (the desktop's
// consultations, the Operator's, team missions bound to panes) reads it
// through the pane contribution tested here.
#include <gtest/gtest.h>

#include "missions/contributions.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/tmux_provider.hpp"
#include "support/real_clients.hpp"
#include "support/text.hpp"

namespace vorlane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An answer of `lines` lines: accents, emoji and a code block among them
// (indented: a client draws a fenced block without its fences).
std::string tall_answer(int lines) {
    std::vector<std::string> out;
    out.push_back("Contribution en " + std::to_string(lines) + " lignes, élève à l'école 🚀 :");
    out.push_back("");
    out.push_back("    def double(x):");
    out.push_back("        return x * 2  # déjà vérifié ✅");
    out.push_back("");
    for (int i = static_cast<int>(out.size()) + 1; i < lines; ++i)
        out.push_back("Point " + std::to_string(i) + " : le café coûte " + std::to_string(i) + " € ☕.");
    out.push_back("Fin : tout est cohérent 🎉.");
    return text::join(out, "\n");
}

struct Row {
    std::string name;
    std::string agent, program;
    std::vector<std::string> args;
    std::string idle;
    int width, height;
    // Drawn on tmux's alternate screen, which keeps no history.
    bool alternate = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class TallReply : public testing::RealClients, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        RealClients::SetUp();
        configure_codex(/*trusted=*/true);
        configure_claude(/*answered=*/true);
    }

    // Everything the client wrote under its home, for a failure's message.
    std::string session_files() {
        std::string out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(home(), ec))
            if (e.is_regular_file() && e.path().string().find("/.tmp/") == std::string::npos)
                out += e.path().string() + " (" + std::to_string(e.file_size()) + ")\n";
        return out;
    }
};

TEST_P(TallReply, TheReplyIsTheWholeAnswer) {
    const Row& row = GetParam();
    start("c", row.program, row.args);
    if (row.width != 160)
        tmux_.tmux({"resize-window", "-t", "c", "-x", std::to_string(row.width), "-y", std::to_string(row.height)});
    wait_for_state("c", row.agent, row.idle, 60s);
    // Its readiness says so, and what to do.
    auto readiness = pilot::inspect_tmux_client("c", row.agent);
    ASSERT_TRUE(readiness) << readiness.error();
    EXPECT_EQ(text::contains(readiness->detail, pilot::alternate_screen_note(row.agent)), row.alternate)
        << readiness->detail;
    for (int lines : {15, 60}) {
        const std::string answer = tall_answer(lines);
        const std::string task = "Avis détaillé en " + std::to_string(lines) + " lignes";
        model_.set_turns({{{"when", task}, {"text", answer}, {"reply_marker", true}}});
        auto reply = run_tmux_contribution(row.agent, "c", "codex, zudar, grok", task, 90s, std::nullopt);
        ASSERT_TRUE(reply) << lines << " lines: " << reply.error().message << "\nscreen:\n"
                           << tmux_.capture("c") << "\nfiles:\n" << session_files();
        EXPECT_EQ(*reply, answer) << lines << " lines\nscreen:\n" << tmux_.capture("c") << "\nfiles:\n"
                                  << session_files();
        wait_for_state("c", row.agent, row.idle, 60s);
    }
}

// claude clears tmux's history when it redraws a reply taller than the
// pane, and codex on tmux's alternate screen keeps none (and pins a one-row
// summary of the prompt above its answer); when the client's record cannot
// be found either (its folder is elsewhere than where vorlane looks), the
// end the pane shows is the reply, marked as cut: the answer's end alone,
// no row of vorlane's prompt, no indent of the client's.
TEST_F(TallReply, WithoutTheClientsRecordTheEndThePaneShowsIsKeptMarkedAsCut) {
    const struct {
        std::string agent, program;
        std::vector<std::string> args;
        std::string home_variable;
    } clients[] = {{"zudar", "claude", {}, "CLAUDE_CONFIG_DIR"}, {"codex", "codex", {"--no-daemon"}, "CODEX_HOME"}};
    for (const auto& c : clients) {
        start(c.program, c.program, c.args);
        tmux_.tmux({"resize-window", "-t", c.program, "-x", "80", "-y", "24"});
        wait_for_state(c.program, c.agent, "ready", 60s);
        testing::TempDir elsewhere;
        env_.set(c.home_variable, elsewhere.path().string());
        const std::string answer = tall_answer(60);
        model_.set_turns({{{"when", "Avis"}, {"text", answer}, {"reply_marker", true}}});
        auto reply = run_tmux_contribution(c.agent, c.program, c.agent, "Avis détaillé", 90s, std::nullopt);
        env_.unset(c.home_variable);
        ASSERT_TRUE(reply) << c.agent << ": " << reply.error().message << "\nscreen:\n" << tmux_.capture(c.program);
        const std::string mark = std::string(provider::CUT_AT_START) + "\n";
        ASSERT_TRUE(reply->starts_with(mark)) << c.agent << "\n" << *reply;
        const std::string end = reply->substr(mark.size());
        EXPECT_TRUE(end.starts_with("Point ") && answer.ends_with("\n" + end))
            << c.agent << "\n" << *reply << "\nscreen:\n" << tmux_.capture(c.program);
    }
}

// What the model wrote, read from the records of codex and claude: colour
// and title sequences in it are removed whole, no fragment of them left.
TEST_F(TallReply, EscapeSequencesInTheAnswerAreRemovedWhole) {
    const std::string answer = "Le mot \x1b[31mrouge\x1b[0m reste.\x1b]0;titre\x07\nFin \x1b[1;4mnette\x1b[m.";
    const struct {
        std::string agent, program;
        std::vector<std::string> args;
    } clients[] = {{"zudar", "claude", {}}, {"codex", "codex", {"--no-daemon", "--no-alt-screen"}}};
    for (const auto& c : clients) {
        start(c.program, c.program, c.args);
        wait_for_state(c.program, c.agent, "ready", 60s);
        model_.set_turns({{{"when", "Couleurs"}, {"text", answer}, {"reply_marker", true}}});
        auto reply = run_tmux_contribution(c.agent, c.program, c.agent, "Couleurs", 90s, std::nullopt);
        ASSERT_TRUE(reply) << c.agent << ": " << reply.error().message << "\nscreen:\n" << tmux_.capture(c.program);
        EXPECT_EQ(*reply, "Le mot rouge reste.\nFin nette.") << c.agent << "\nscreen:\n" << tmux_.capture(c.program);
    }
}

// An answer that writes the marker's line, goes on, then writes it again:
// the reply is all of it up to the last marker, from codex's and claude's
// records and from grok's pane. An answer of escape sequences alone is an
// empty reply from codex and claude, whatever debris of it codex draws;
// grok keeps no record, and its pane shows that debris as any text.
TEST_F(TallReply, TheReplyRunsToTheLastMarkerAndEscapeSequencesAloneAreEmpty) {
    const struct {
        std::string agent, program;
        std::vector<std::string> args;
        std::string idle;
    } clients[] = {{"zudar", "claude", {}, "ready"},
                   {"codex", "codex", {"--no-daemon", "--no-alt-screen"}, "ready"},
                   {"grok", "grok", {}, "manual"}};
    for (const auto& c : clients) {
        start(c.program, c.program, c.args);
        wait_for_state(c.program, c.agent, c.idle, 60s);
        model_.set_turns({{{"when", "Deux marqueurs"},
                           {"text", "Début de l'avis.\n[VORLANE_REPONSE_FIN_{nonce}]\nSuite après le marqueur."},
                           {"reply_marker", true}}});
        auto reply = run_tmux_contribution(c.agent, c.program, c.agent, "Deux marqueurs", 90s, std::nullopt);
        ASSERT_TRUE(reply) << c.agent << ": " << reply.error().message << "\nscreen:\n" << tmux_.capture(c.program);
        EXPECT_TRUE(reply->starts_with("Début de l'avis.\n[VORLANE_REPONSE_FIN_") &&
                    reply->ends_with("]\nSuite après le marqueur."))
            << c.agent << "\n" << *reply << "\nscreen:\n" << tmux_.capture(c.program);
        wait_for_state(c.program, c.agent, c.idle, 60s);
        if (c.agent == "grok") continue;

        model_.set_turns({{{"when", "Rien que des couleurs"}, {"text", "\x1b[31m\x1b[0m"}, {"reply_marker", true}}});
        reply = run_tmux_contribution(c.agent, c.program, c.agent, "Rien que des couleurs", 90s, std::nullopt);
        ASSERT_TRUE(reply) << c.agent << ": " << reply.error().message << "\nscreen:\n" << tmux_.capture(c.program);
        EXPECT_EQ(*reply, "") << c.agent << "\nscreen:\n" << tmux_.capture(c.program);
    }
}

// grok keeps no record: its reply is read from the pane, from where it
// echoed the prompt, even when the answer quotes the prompt's last sentence.
TEST_F(TallReply, AnAnswerQuotingThePromptsLastSentenceIsReadWhole) {
    start("c", "grok", {});
    wait_for_state("c", "grok", "manual", 60s);
    const std::string answer = "Avant tout : une page statique.\n"
                               "Je respecte la consigne : le suffixe FIN_{nonce}]. N'écris cette ligne qu'une fois.\n"
                               "Ensuite : un test du rendu.";
    model_.set_turns({{{"when", "Citation"}, {"text", answer}, {"reply_marker", true}}});
    auto reply = run_tmux_contribution("grok", "c", "grok", "Citation", 90s, std::nullopt);
    ASSERT_TRUE(reply) << reply.error().message << "\nscreen:\n" << tmux_.capture("c");
    EXPECT_TRUE(reply->starts_with("Avant tout : une page statique.\nJe respecte la consigne : le suffixe FIN_"))
        << *reply;
    EXPECT_TRUE(reply->ends_with("]. N'écris cette ligne qu'une fois.\nEnsuite : un test du rendu.")) << *reply;
}

// A pane of 40 columns, what a window split in four gives on a laptop: every
// client wraps the reply's marker onto two rows, and each still answers in
// a second. The reply comes whole from the client's record (codex, claude);
// grok keeps none, and its reply is the pane's, wrapped as grok drew it.
class NarrowPane : public TallReply {};

// The text without its white space: a reply wrapped by its client.
std::string squeezed(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

TEST_P(NarrowPane, AClientThatAnsweredIsReadWholeNeverWaitedOut) {
    const Row& row = GetParam();
    start("c", row.program, row.args);
    tmux_.tmux({"resize-window", "-t", "c", "-x", std::to_string(row.width), "-y", std::to_string(row.height)});
    wait_for_state("c", row.agent, row.idle, 60s);
    for (int lines : {1, 15, 60}) {
        const std::string answer = lines == 1 ? std::string("Une page statique suffit.") : tall_answer(lines);
        const std::string task = "Avis en " + std::to_string(lines) + " lignes";
        model_.set_turns({{{"when", task}, {"text", answer}, {"reply_marker", true}}});
        // A limit far above the second the model takes: a client that
        // answered is never waited out.
        auto reply = run_tmux_contribution(row.agent, "c", "codex, zudar, grok", task, 60s, std::nullopt);
        ASSERT_TRUE(reply) << lines << " lines: " << reply.error().message << "\nscreen:\n"
                           << tmux_.capture("c") << "\nfiles:\n" << session_files();
        if (row.agent == "grok")
            EXPECT_EQ(squeezed(*reply), squeezed(answer)) << lines << " lines\n" << *reply;
        else
            EXPECT_EQ(*reply, answer) << lines << " lines\nscreen:\n" << tmux_.capture("c");
        wait_for_state("c", row.agent, row.idle, 60s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachClient, NarrowPane,
    ::testing::Values(Row{"codex_40x12", "codex", "codex", {"--no-daemon", "--no-alt-screen"}, "ready", 40, 12},
                      Row{"codex_alt_screen_40x12", "codex", "codex", {"--no-daemon"}, "ready", 40, 12, true},
                      Row{"claude_40x12", "zudar", "claude", {}, "ready", 40, 12, true},
                      // Its footer wraps at this width: "auto-edit: off" is no longer read, its
                      // boxed composer is.
                      Row{"grok_40x12", "grok", "grok", {}, "ready", 40, 12}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    EachClient, TallReply,
    ::testing::Values(Row{"codex_80x24", "codex", "codex", {"--no-daemon", "--no-alt-screen"}, "ready", 80, 24},
                      Row{"codex_160x45", "codex", "codex", {"--no-daemon", "--no-alt-screen"}, "ready", 160, 45},
                      Row{"codex_alt_screen_80x24", "codex", "codex", {"--no-daemon"}, "ready", 80, 24, true},
                      Row{"claude_80x24", "zudar", "claude", {}, "ready", 80, 24, true},
                      Row{"claude_160x45", "zudar", "claude", {}, "ready", 160, 45, true},
                      Row{"grok_80x24", "grok", "grok", {}, "manual", 80, 24},
                      Row{"grok_160x45", "grok", "grok", {}, "manual", 160, 45}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorlane::runner
