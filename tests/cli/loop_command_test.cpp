// The `loop` command up to the point where it needs an agent: options, Work
// Plan defaults, checks and the printed contract. No tmux server runs here, so
// every run that passes its checks stops at the client preflight.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::run_vorlane;

class LoopCommand : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        // A private, empty tmux socket folder: no server, so no client is ready.
        env_.set("TMUX_TMPDIR", (tmp_.path() / "tmux").string());
        env_.unset("TMUX");
        fs::create_directories(tmp_.path() / "tmux");
        fs::create_directories(project());
    }
    fs::path project() const { return tmp_.path() / "projet"; }
    testing::RunResult loop(std::vector<std::string> args) {
        args.insert(args.begin(), "loop");
        return run_vorlane(args, {}, project());
    }
    std::string plan_file(const std::string& content) {
        const fs::path p = tmp_.path() / "work.toml";
        testing::write_file(p, content);
        return p.string();
    }
};

TEST_F(LoopCommand, RefusalsBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--agent"}, "valeur manquante après --agent"},
        {{"--agent", "codex", "--frobnicate", "x"}, "option loop inconnue : --frobnicate"},
        {{"--agent", "codex", "--max-turns", "-1", "x"}, "valeur invalide pour --max-turns : -1"},
        {{"--agent", "codex", "--timeout", "15s", "x"}, "valeur invalide pour --timeout : 15s"},
        {{"--agent", "codex", "--max-turns", "0", "objectif"}, ""},
        {{"--agent", "codex", "--max-turns", "21", "objectif"}, ""},
        {{"--agent", "codex", "--settle", "240", "objectif"}, ""},
        {{"--agent", "codex", "--gate", "cargo test\nrm -rf /", "objectif"}, ""},
    };
    for (const auto& c : cases) {
        auto r = loop(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_TRUE(r.err.starts_with("erreur : ")) << r.err;
        if (!c.error.empty()) {
            EXPECT_EQ(r.err, "erreur : " + c.error + "\n");
        }
        // Refused by the checks: no contract printed, no agent asked.
        EXPECT_EQ(r.out.find("CONTRAT EFFECTIF"), std::string::npos) << r.err;
    }
}

TEST_F(LoopCommand, HelpAndMissingAgentOrObjective) {
    auto help = loop({"--agent", "codex", "-h", "--frobnicate"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage : vorlane loop --agent <id>"));
    EXPECT_TRUE(help.out.ends_with("       vorlane loop stop <run-id>\n"));

    for (auto args : {std::vector<std::string>{"objectif"}, std::vector<std::string>{"--agent", "codex", " "}}) {
        auto r = loop(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, help.out);
        EXPECT_EQ(r.err, "erreur : --agent et un objectif sont obligatoires\n");
    }
}

TEST_F(LoopCommand, DefaultsShowInTheContract) {
    auto r = loop({"--agent", "codex", "fais", "le", "travail"});
    EXPECT_EQ(r.status, 1);
    const std::string canon = fs::canonical(project()).string();
    EXPECT_NE(r.out.find("── VORLANE LOOP · CONTRAT EFFECTIF ──\nrun          : p"), std::string::npos) << r.out;
    for (const std::string& line : std::vector<std::string>{"agent/cible  : codex / tmux codex\n", "projet       : " + canon + "\n",
                                   std::string("objectif     : fais le travail\n"),
                                   std::string("chemins      : src/, tests/, Cargo.toml, Cargo.lock\n"),
                                   std::string("gate         : cargo test\n"),
                                   std::string("bornes       : 5 tours · 900s total · 240s/tour\n"),
                                   std::string("arrêt externe: vorlane loop stop p")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // No tmux server runs: the preflight says so, and nothing is started.
    EXPECT_EQ(r.err, "erreur : aucun serveur tmux ne tourne : démarre une session avec « tmux new -s codex »\n");
    EXPECT_EQ(r.out.find("boucle autorisée"), std::string::npos);
}

TEST_F(LoopCommand, AHugeTimeLimitIsNoLimitRatherThanARefusal) {
    // Seconds that overflow a nanosecond count must not wrap into a negative
    // or a shorter duration.
    for (const std::string secs : {"10000000000", "20000000000", "18446744073709551615"}) {
        auto r = loop({"--agent", "codex", "--timeout", secs, "--turn-timeout", secs, "objectif"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("bornes       : 5 tours · " + secs + "s total · " + secs + "s/tour\n"),
                  std::string::npos)
            << secs << r.err;
    }
}

TEST_F(LoopCommand, WorkPlanGivesTaskAgentObjectiveAndBounds) {
    const std::string one = plan_file(
        "version = \"1\"\nmission = \"Livrer\"\ngate = [\"test -f a\"]\nallowed_paths = [\"docs/\"]\n"
        "max_duration_min = 30\ncloud_tokens_max = 7\n"
        "[[tasks]]\nid = \"t1\"\nrole = \"coder\"\nagent = \"codex\"\ninput = \"notes\"\noutput = \"a\"\n");
    auto r = loop({"--plan", one, "--agent", "CODEX", "--target", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("objectif     : Livrer — sous-tâche t1 (coder) ; entrée : notes ; sortie attendue : a\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("chemins      : docs/\n"), std::string::npos);
    EXPECT_NE(r.out.find("gate         : test -f a\n"), std::string::npos);
    EXPECT_NE(r.out.find("bornes       : 5 tours · 1800s total · 240s/tour\n"), std::string::npos);

    r = loop({"--plan", one, "--timeout", "60", "--target", "x"});
    EXPECT_NE(r.out.find("agent/cible  : codex / tmux x\n"), std::string::npos);
    EXPECT_NE(r.out.find(" · 60s total · "), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--plan", one, "--agent", "zudar", "x"}, "l'agent --agent ne correspond pas au contrat de la tâche (codex)"},
        {{"--plan", one, "--task", "t9", "x"}, "tâche « t9 » absente du Work Plan"},
    };
    for (const auto& c : cases) EXPECT_EQ(loop(c.args).err, "erreur : " + c.error + "\n");

    const std::string two = plan_file(
        "version = \"1\"\nmission = \"M\"\ngate = [\"test -f a\"]\nallowed_paths = [\"src/\"]\n"
        "[[tasks]]\nid = \"a\"\nrole = \"coder\"\nagent = \"codex\"\n"
        "[[tasks]]\nid = \"b\"\nrole = \"coder\"\nagent = \"zudar\"\ndepends_on = [\"a\"]\n");
    EXPECT_EQ(loop({"--plan", two, "x"}).err,
              "erreur : le Work Plan contient plusieurs tâches : ajoute --task <id>\n");

    const std::string bad = plan_file("version = \"1\"\n");
    EXPECT_TRUE(loop({"--plan", bad, "x"}).err.starts_with("erreur : Work Plan invalide : ")) << loop({"--plan", bad, "x"}).err;
}

TEST_F(LoopCommand, StopWritesTheStopFile) {
    auto usage = loop({"stop"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "usage : vorlane loop stop <run-id>\n");

    auto r = loop({"stop", "p42", "ignoré"});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path stop = root() / "pilot" / "p42.stop";
    EXPECT_EQ(r.out, "⏹️  arrêt demandé pour p42 : " + stop.string() + "\n");
    EXPECT_TRUE(fs::exists(stop));
    EXPECT_EQ(loop({"stop", "../x"}).err, "erreur : identifiant de run invalide\n");
}

}  // namespace
}  // namespace vorlane
