// The governance and cost commands of `vorlane` on a fresh workspace: exact
// output, standard error and exit status, with no client installed and a
// private tmux server without panes.
#include <gtest/gtest.h>

#include "support/client_stubs.hpp"
#include "support/fixtures.hpp"
#include "workspace/projects.hpp"

namespace vorlane {
namespace {

using testing::run_vorlane;

// Both members are built before a test's first command and last until its end, so no command sees
// the clients or the tmux panes of the machine running the tests.
class FreshWorkspace : public testing::TempWorkspace {
protected:
    // Compares whole texts, not extracts. By default a command must succeed and leave standard
    // error empty. The first argument labels a failure, so args must not be empty.
    void expect(const std::vector<std::string>& args, const std::string& out, const std::string& err = "",
                int status = 0) {
        const auto r = run_vorlane(args);
        EXPECT_EQ(r.out, out) << args[0];
        EXPECT_EQ(r.err, err) << args[0];
        EXPECT_EQ(r.status, status) << args[0];
    }
    testing::PrivateTmux tmux_;
    testing::ClientStubs stubs_;  // PATH without any client
};

TEST_F(FreshWorkspace, EveryCommandAnswers) {
    expect({"usage"}, "── LEDGER D'USAGE · 0 obs ──\n"
                      "succeeded=0 failed=0 cancelled=0 projets=0 mean_elapsed=0s\n"
                      "tokens mesurés · obs=0 · prompt_total=0 · gen_total=0 (jamais inventés)\n"
                      "cloud · runs=0 · gate_ok=0 · mean_elapsed=0s · local_only=0 · arrangements=0\n"
                      "ready_for_ml=false · besoin d'au moins 30 observations sur 2 projets (actuel: 0 obs / 0 projets)\n");
    expect({"usage", "recommend"}, "── RECO USAGE (règles) · 0 obs · ready_for_ml=false ──\n"
                                   "ledger vide — lance proofrig-multi ou des missions Operator.\n");
    // `list` is no sub-word of usage: the usage goes to standard error and standard output stays
    // empty.
    expect({"usage", "list"}, "",
           "erreur : usage : vorlane usage [show [limit]|recommend|record --project <id> --run <id> ...]\n", 1);
    // No client on PATH: nothing is proven and nothing is counted as free.
    expect({"subscriptions"}, "── FORFAITS · catalogue public 2026-08-03 ──\n"
                              "  zudar   · plan=non exposé     · coût inconnu             · preuve=probe_failed · unknown\n"
                              "  codex   · plan=non exposé     · coût inconnu             · preuve=probe_failed · unknown\n"
                              "  grok    · plan=non exposé     · coût inconnu             · preuve=probe_failed · unknown\n"
                              "  kimi    · plan=non exposé     · coût inconnu             · preuve=not_exposed · unknown\n"
                              "+ 4 forfait(s) au coût inconnu — ils ne sont jamais comptés comme gratuits\n");
    expect({"budget"}, "aucun budget déclaré — `vorlane budget <agent> <total> [consommé]`\n");
    expect({"clients"}, "aucun client tmux détecté\n");
    expect({"clients", "observe"}, "aucun client tmux détecté\n");
    const auto policy = run_vorlane({"policy"});
    EXPECT_EQ(policy.status, 0);
    // Fatal, because substr below throws if the output is shorter than the title.
    ASSERT_TRUE(policy.out.starts_with("── POLITIQUE DE CONTINUITÉ · ")) << policy.out;
    // size() counts bytes, accents and line-drawing characters included, and substr does too, so
    // the cut falls right after the title. The seal is read rather than written here, and autonomy
    // must then show the same one.
    const std::string seal12 = policy.out.substr(std::string("── POLITIQUE DE CONTINUITÉ · ").size(), 12);
    expect({"autonomy"}, "aucun grant autonome · politique actuelle " + seal12 + "\n");
    expect({"firewall", "lis", "le", "README"},
           "🛡️  pare-feu : PROPRE — le lancement humain reste requis avant injection.\n");
    // A blank prompt counts as none, and this usage comes without the "erreur : " prefix that
    // `usage list` has.
    expect({"firewall", " "}, "", "usage : vorlane firewall <prompt à vérifier…>\n", 1);
    // The root is a temporary folder, so the expected paths are built at run time.
    const std::string r = root().string();
    expect({"status"}, "Vorlane — espace de travail\n  racine : " + r + "\n  bus    : " + r + "/bus\n  global : " + r +
                           "/bus/global\n  vault  : " + r + "/vault  (mémoire commune Obsidian)\n");
}

TEST_F(FreshWorkspace, AGrantIsIssuedOnceWhileItIsActive) {
    // Declared first so that the folder behind local_path exists until the last command has ended.
    testing::TempDir folder;
    projects::ProjectProfile p;
    p.id = "demo";
    p.name = "Demo";
    p.local_path = folder.path().string();
    // Saved from the test's own process; the commands below are given nothing but the id `demo`.
    ASSERT_TRUE(projects::save(config::Workspace{root()}, p));

    const auto first = run_vorlane({"autonomy", "issue", "demo"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with("grant émis pour demo\n── GRANT demo · ACTIF ──\n")) << first.out;
    // 86400 s is 24 hours. This line is searched for by itself, so the rest of the grant's text is
    // left open.
    EXPECT_NE(first.out.find("agents=grok,qwen,zudar · expire_dans=86400s · policy_match=true\n"), std::string::npos);
    expect({"autonomy", "issue", "demo"}, "", "erreur : un grant actif existe déjà pour ce projet — revoquez-le d'abord\n",
           1);
    // The order matters: the same `issue` that was just refused must succeed once the grant is
    // revoked, which shows that an active grant was the obstacle.
    EXPECT_EQ(run_vorlane({"autonomy", "revoke", "demo"}).status, 0);
    EXPECT_EQ(run_vorlane({"autonomy", "issue", "demo"}).status, 0);
}

}  // namespace
}  // namespace vorlane
