#include <gtest/gtest.h>

#include "pilot/tmux_provider.hpp"

namespace {

using namespace vorlane::provider;
using namespace std::chrono_literals;

const std::string MARKER = "[VORLANE_REPONSE_FIN_n-1]";

TEST(TmuxReply, KeepsTheReplyWithoutChromeOrEcho) {
    const struct {
        std::string name, text;
        std::optional<std::string> reply;
    } cases[] = {
        {"no marker", "une réponse sans fin", std::nullopt},
        {"plain", "Voici mon avis.\n" + MARKER + "\n", "Voici mon avis."},
        {"echo and chrome removed, indentation kept",
         "› [VORLANE · CONTRIBUTION D'ÉQUIPE]\n"
         "[VORLANE · CONTRIBUTION D'ÉQUIPE]\n"
         "Équipe : codex, zudar\n"
         "Tâche : relire le plan\n"
         "Ton rôle : critique\n"
         "Dans ce mode, tu ne modifies rien.\n"
         "Termine par une ligne de contrôle.\n"
         "\n"
         "• Le plan tient.\n"
         "    fn main() {}\n"
         "Tip: use /review\n"
         "✻ Thinking… (3s · esc to interrupt)\n"
         "────────────────\n"
         "╭──────╮\n"
         "\n" +
             MARKER + "\n"
         "› Ask Codex anything\n",
         "• Le plan tient.\n    fn main() {}"},
        {"text before the last header is dropped",
         "ancienne réponse\n[VORLANE · CONTRIBUTION D'ÉQUIPE]\nnouvelle réponse   \n" + MARKER,
         "nouvelle réponse"},
        {"the last marker counts", "premier\n" + MARKER + "\nsecond\n" + MARKER, "premier\nsecond"},
        {"only chrome", "Tip: x\n✦ pensée\n◆ Thought for 2s\n" + MARKER, std::nullopt},
        {"status lines", "réponse\nmodel: gpt-5 high\n  gpt-5-codex · 12% / 500K\nWorked for 1m\n" + MARKER,
         "réponse"},
        {"session hint", "lance vorlane join qwen\n" + MARKER, std::nullopt},
        {"composer echo lines", "› écho\nok\n❯ autre écho\n" + MARKER, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_candidate(c.text, MARKER), c.reply) << c.name;
}

TEST(TmuxReply, LongRepliesAreCut) {
    const std::string long_reply(40000, 'x');
    const auto reply = reply_candidate(long_reply + "\n" + MARKER, MARKER);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::string(32000, 'x') + "\n[contribution tronquée]");
}

TEST(TmuxProviderRules, RefusesBeforeTouchingThePane) {
    // The pane is never reached: every check below comes first.
    const auto provider = TmuxProvider::make("codex", "nulle-part");
    TmuxProviderHandle handle(vorlane::pilot::TmuxPane("nulle-part"), "codex");
    const InjectRequest base{10s, "SAY bonjour n-1", "", "n-1", std::nullopt, RequestKind::Consultation, false};

    auto bad = base;
    bad.nonce = std::string(97, 'a');
    EXPECT_EQ(provider.inject(handle, bad).error().message, "run_nonce provider invalide");
    auto build = base;
    build.kind = RequestKind::Build;
    EXPECT_EQ(provider.inject(handle, build).error().message, "la construction tmux passe par le pilote et ses gates");
    auto unbound = base;
    unbound.prompt = "SAY bonjour";
    EXPECT_EQ(provider.inject(handle, unbound).error().message, "prompt tmux non lié au run_nonce");

    const CollectRequest collect{10s, 1s, 100ms, "n-1", std::nullopt, true};
    EXPECT_EQ(provider.collect(handle, collect).error().message, "collect tmux lié à un autre run_nonce");
    handle.nonce = "n-1";
    auto history = collect;
    history.current_only = false;
    EXPECT_EQ(provider.collect(handle, history).error().message,
              "collect tmux historique interdit ; current_only requis");
    auto dotted = collect;
    dotted.nonce = "n.1";
    EXPECT_EQ(provider.collect(handle, dotted).error().message, "run_nonce provider invalide");
    for (const auto& e : {provider.inject(handle, bad).error(), provider.collect(handle, history).error()})
        EXPECT_EQ(e.state, ProviderState::Failed);
}

}  // namespace
