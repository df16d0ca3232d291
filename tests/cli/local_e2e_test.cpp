// `cooperate` and `local-construct` through the built program, against the
// stand-in model server and real gates in a temporary git project.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_vorlane;

// Gives each test its own model server and its own project. A test sets the server's replies
// before it starts a command.
class LocalE2eTest : public testing::TempWorkspace {
protected:
    void SetUp() override {
        // The base class goes first, so the workspace is ready before its env_ is changed here.
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
        // The final newline matters: tests that expect an untouched file compare with it, and a
        // file taken from a model's fenced reply has none.
        repo_.write("src/a.py", "A = 1\n");
        repo_.commit_all("projet");
    }
    testing::OllamaStub stub_;
    testing::TempGitRepo repo_;
};

TEST_F(LocalE2eTest, CooperatePrintsEveryStepTheAnswerAndRecordsOneObservation) {
    stub_.script({"P-qwen", "P-phi", "P-mistral", "R-phi", "R-mistral", "La réponse\n\x1b[2Jfinale"});
    const auto r = run_vorlane({"cooperate", "écris", "add"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Read before the output is compared, because the observation's id is part of the expected
    // text. The token totals there are six replies of 11 and 7: 66 and 42.
    const auto obs = usage_ledger::list(root(), 10);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(r.out,
              "🎯 Tâche : écris add\n   Équipe : qwen, phi, mistral\n\n"
              "… répartition des rôles\n"
              "🎭 Répartition des rôles :\n"
              "     qwen → synthétiseur\n     phi → proposeur + critique\n     mistral → proposeur + critique\n"
              "… proposition — qwen\n\n── proposition [qwen] ──\nP-qwen\n\n"
              "… proposition — phi\n\n── proposition [phi] ──\nP-phi\n\n"
              "… proposition — mistral\n\n── proposition [mistral] ──\nP-mistral\n\n"
              "… concertation — phi\n>> concertation [phi] : R-phi\n\n"
              "… concertation — mistral\n>> concertation [mistral] : R-mistral\n\n"
              "… synthèse — qwen\n"
              "\n════════ RÉPONSE FINALE (synthèse par qwen) ════════\nLa réponse\n\\u001b[2Jfinale\n"
              "\n📊 tokens Ollama mesurés · prompt=66 · gen=42 (jamais inventés)\n"
              "📒 ledger · observation " +
                  obs[0].observation_id + " · tokens=measured\n");
    EXPECT_EQ(obs[0].surface, "cooperate");
    EXPECT_EQ(obs[0].project_id, "atelier-local");
    EXPECT_TRUE(obs[0].run_id.starts_with("coop-"));
    // Three proposals, two critiques and one synthesis.
    EXPECT_EQ(obs[0].turns_total, 6u);
    // Recorded in alphabetical order, unlike the team line, which starts with qwen.
    EXPECT_EQ(obs[0].agents, (std::vector<std::string>{"mistral", "phi", "qwen"}));
}

TEST_F(LocalE2eTest, CooperateWithAStoppedWorkshopStillSucceedsAndRecordsAFailure) {
    // This reply carries a `detail` and no generated text, which the command reports as a
    // cancelled workshop.
    stub_.set_replies({nlohmann::json{{"path", "/api/generate"}, {"json", {{"detail", "annulée par le serveur"}}}}});
    // A single space passes as a task, whereas the empty text is refused in LocalCommands below.
    const auto r = run_vorlane({"cooperate", " "});
    // The failure does not show in the exit status; the ledger carries it, as checked below.
    ASSERT_EQ(r.status, 0) << r.err;
    // No model is named as the author of the synthesis, hence the empty place before the
    // parenthesis.
    EXPECT_NE(r.out.find("RÉPONSE FINALE (synthèse par ) ════════\n(erreur : atelier annulé)\n"), std::string::npos)
        << r.out;
    const auto obs = usage_ledger::list(root(), 10);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].terminal_status, "failed");
    EXPECT_FALSE(obs[0].gate_success);
}

// The model server refuses every generation: the run is the server's
// failure, and recommendations never score the models on it.
TEST_F(LocalE2eTest, ACooperationTheServerRefusedIsNotScoredAgainstTheModels) {
    stub_.set_replies({nlohmann::json{{"path", "/api/generate"},
                                      {"status", "429 Too Many Requests"},
                                      {"json", {{"error", "trop de requêtes"}}}}});
    const auto r = run_vorlane({"cooperate", "écris", "add"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto obs = usage_ledger::list(root(), 10);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].agents, (std::vector<std::string>{"mistral", "phi", "qwen"}));
    // Neither "failed", as for the cancelled workshop above, nor "succeeded": the models are named
    // but no verdict is recorded on them.
    EXPECT_EQ(obs[0].terminal_status, "unknown");
    // Refused generations do not count as turns.
    EXPECT_EQ(obs[0].turns_total, 0u);
    const auto reco = run_vorlane({"usage", "recommend"});
    ASSERT_EQ(reco.status, 0) << reco.err;
    // The title counts the observation while the body still speaks of an empty ledger: it is
    // stored, but gives the recommendations nothing to score.
    EXPECT_EQ(reco.out, "── RECO USAGE (règles) · 1 obs · ready_for_ml=false ──\n"
                        "ledger vide — lance proofrig-multi ou des missions Operator.\n");
}

TEST_F(LocalE2eTest, LocalConstructPromotesAGreenFileAndRecordsItsUsage) {
    // The fence is removed before the file is written. What remains is 5 + 1 + 11 = 17 bytes, the
    // figure expected in the report, without a final newline.
    stub_.script({"```python\nA = 2\nprint('ok')\n```"});
    // "+2" is read as 2, and the words left after the options are joined into the objective "écris
    // a".
    const auto r = run_vorlane({"local-construct", "--path", "src/a.py", "-g", "python3 src/a.py", "--max-turns", "+2",
                                "--project", repo_.path().string(), "écris", "a"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // The report shows the project as it was typed, but the target and its stage as resolved
    // paths. The two differ when the temporary folder is reached through a link.
    const fs::path project = fs::canonical(repo_.path());
    EXPECT_EQ(r.out, "── LOCAL CONSTRUCT · Ollama borné ──\n"
                     "cibles  : src/a.py\n"
                     "projet  : " + repo_.path().string() + "\n"
                     "modèle  : qwen2.5:latest\n"
                     "gate    : python3 src/a.py\n"
                     "tours   : 2 (correction bornée / fichier)\n"
                     "dry-run : false\n"
                     "objectif: écris a\n"
                     "\n· " + (project / "src/a.py").string() + " · stage=" +
                     (project / ".vorlane/local-stage/src/a.py").string() +
                     " · bytes=17 · tours=1 · gate=VERT · promu=true\n"
                     "  tokens prompt=11 gen=7\n"
                     "✅ 1 fichier(s) promu(s)\n");
    EXPECT_EQ(read_file(repo_.path() / "src/a.py"), "A = 2\nprint('ok')");
    const auto obs = usage_ledger::list(root(), 10);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].surface, "local_construct");
    EXPECT_EQ(obs[0].project_id, "local-construct");
    EXPECT_EQ(obs[0].terminal_status, "succeeded");
    // No --model was given, so this is the default. at(0) throws if the server was never asked.
    EXPECT_EQ(stub_.generations().at(0).model, "qwen2.5:latest");
}

TEST_F(LocalE2eTest, LocalConstructFailsOnARedBatchAndKeepsTheProject) {
    // One reply per file, in the order of the paths. The second makes the gate red, and the gate
    // judges both files together.
    stub_.script({"```python\nA = 1\n```", "```python\nraise SystemExit('b cassé')\n```"});
    // Empty entries between commas are dropped and the space before the second path is trimmed, so
    // two files remain, not four.
    const auto r = run_vorlane({"local-construct", "--paths", ",src/a.py,, src/b.py", "--gate", "python3 src/b.py",
                                "--max-turns", "1", "--project", repo_.path().string(), "deux", "fichiers"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "erreur : gate rouge — fichiers non promus (staging conservé)\n");
    EXPECT_NE(r.out.find("gate=ROUGE · promu=false\n"), std::string::npos) << r.out;
    // SystemExit with a text prints it on standard error and ends with status 1, so this also
    // shows that the gate's error output is reported.
    EXPECT_TRUE(r.out.ends_with("sortie gate (tronc) : b cassé\n\n")) << r.out;
    // The model's version would have no final newline, so this text can only be the original.
    EXPECT_EQ(read_file(repo_.path() / "src/a.py"), "A = 1\n");
    // The file did not exist before, so a red gate must leave none behind.
    EXPECT_FALSE(fs::exists(repo_.path() / "src/b.py"));
    EXPECT_EQ(usage_ledger::list(root(), 10).size(), 2u);  // one per file
}

// A committed link out of the project: the command refuses the path by
// name, asks no model and writes nothing, outside the project or in it.
TEST_F(LocalE2eTest, LocalConstructThroughALinkOutOfTheProjectWritesNothing) {
    testing::TempDir outside;
    testing::write_file(outside.path() / "victim.txt", "la victime\n");
    // One link is a folder on the way to the file, the other is the file itself; both must be
    // refused.
    fs::create_symlink(outside.path(), repo_.path() / "src/lnk");
    fs::create_symlink(outside.path() / "victim.txt", repo_.path() / "src/direct.txt");
    // Committed so that `git status` starts out empty and a stray file would appear in it below.
    repo_.commit_all("liens");
    // A good reply is ready even though none may be asked for: a command that went ahead would get
    // an answer and leave a trace in generations().
    stub_.script({"```python\nprint('vert')\n```"});
    for (const std::string path : {"src/lnk/victim.txt", "src/direct.txt"}) {
        SCOPED_TRACE(path);
        const auto r = run_vorlane({"local-construct", "--path", path, "-g", "python3 src/a.py", "--project",
                                    repo_.path().string(), "écrase", "la", "victime"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "erreur : chemin qui sort du projet par un lien symbolique : " + path +
                             " (rien n'y est écrit)\n");
        // Searches for the bare word, so neither "promu=false" nor the final count may appear.
        EXPECT_EQ(r.out.find("promu"), std::string::npos) << r.out;
    }
    EXPECT_EQ(read_file(outside.path() / "victim.txt"), "la victime\n");
    // The victim is still alone in its folder: no backup or staged copy was put beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(stub_.generations().empty());
}

// The person saves the file while its gate runs (here the gate saves it):
// their text stays, the original stays in the backup, and the command says
// both after the gate's verdict. A green gate judged their text, not the
// model's: nothing is told as promoted, and no success is recorded.
TEST_F(LocalE2eTest, LocalConstructKeepsASaveMadeDuringItsGateAndSaysSo) {
    const std::string kept = "src/a.py a été modifié depuis que vorlane y a placé son fichier : ce texte est gardé tel "
                             "quel, l'original reste dans src/a.py.vorlane-bak\n";
    const struct {
        const char* what;
        std::string gate;  // save.py's last line
        std::string verdict;
        std::string err;
    } cases[] = {
        {"a red gate", "raise SystemExit('rouge')\n", "gate=ROUGE · promu=false",
         "erreur : gate rouge — fichiers non promus (staging conservé) ; " + kept},
        {"a green gate", "print('vert')\n", "gate=VERT · promu=false", "erreur : " + kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new project for each case, since the previous one is left with a changed file and a
        // backup.
        testing::TempGitRepo project;
        project.write("src/a.py", "A = 1\n");
        // The gate writes over the file that vorlane has just placed, then ends red or green. The
        // relative path works because the gate runs in the project's folder.
        project.write("save.py", "open('src/a.py', 'w').write('sauvé\\n')\n" + c.gate);
        project.commit_all("gate qui sauve");
        stub_.script({"```python\nA = 2\n```"});
        // Both cases share one ledger, so the check below is on the increase and not on a fixed
        // count.
        const std::size_t recorded = usage_ledger::list(root(), 10).size();
        const auto r = run_vorlane({"local-construct", "-p", "src/a.py", "-g", "python3 save.py", "--max-turns", "1",
                                    "--project", project.path().string(), "essai"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
        // The parenthesis matters: "promu(s)" is the closing line of a success, while
        // "promu=false" is expected in the output.
        EXPECT_EQ(r.out.find("promu(s)"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(project.path() / "src/a.py"), "sauvé\n");
        // The backup holds the text from before the command, not the model's and not the saved
        // one.
        EXPECT_EQ(read_file(project.path() / "src/a.py.vorlane-bak"), "A = 1\n");
        const auto observations = usage_ledger::list(root(), 10);
        ASSERT_EQ(observations.size(), recorded + 1);
        // Goes over the earlier case's observation too: neither case may have recorded a success.
        for (const auto& o : observations) {
            EXPECT_EQ(o.terminal_status, "failed");
            EXPECT_FALSE(o.gate_success);
        }
    }
}

// vorlane's workspace in the project (a folder of it, a folder of its Git
// folder, or the project's own folder through an empty VORLANE_HOME): the
// construction is refused before any model is asked, naming the workspace,
// and nothing is written there, the workspace's folders included.
TEST_F(LocalE2eTest, LocalConstructRefusesAWorkspaceInTheProjectAndWritesNothing) {
    stub_.script({"```python\nprint('vert')\n```"});
    const fs::path project = fs::canonical(repo_.path());
    // The path is made canonical first, because the refusal quotes the workspace's place and is
    // compared word for word.
    for (const auto& p : testing::workspace_placements_in(project)) {
        SCOPED_TRACE(p.what);
        const auto before = testing::tree_listing(project);
        std::vector<std::string> args = {"local-construct", "-p", "src/a.py", "-g", "python3 src/a.py"};
        // A placement with a working folder leaves --project out, so the project is the folder the
        // command starts in.
        if (!p.cwd) args.insert(args.end(), {"--project", project.string()});
        args.push_back("essai");
        const auto r = run_vorlane(args, {{"VORLANE_HOME", p.home}}, p.cwd);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "erreur : " + testing::workspace_in_project_refusal(p.shown) + "\n");
        // Not even the title that opens an ordinary construction is printed, so the refusal comes
        // before it.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testing::tree_listing(project), before);
    }
    EXPECT_TRUE(stub_.generations().empty());
}

// The project only a part of the repository holding vorlane's workspace
// (a folder of its work tree, a linked work tree, a submodule, a repository
// of its own inside it): refused before any model is asked, and nothing of
// the person's repository changes, its `git status` included.
TEST_F(LocalE2eTest, LocalConstructRefusesAWorkspaceElsewhereInTheProjectsRepository) {
    stub_.script({"```python\nprint('vert')\n```"});
    // A linked work tree has a folder of its own, so its state is compared apart from the main
    // one.
    const fs::path linked = tmp_.path() / "arbre-lié";
    for (const auto& p : testing::workspace_placements_in_repository(repo_, tmp_.path())) {
        SCOPED_TRACE(p.what);
        const auto before = testing::repository_state(repo_.path());
        const auto linked_before = testing::repository_state(linked);
        const auto r = run_vorlane({"local-construct", "-p", "src/a.py", "-g", "python3 src/a.py", "--project",
                                    p.project.string(), "essai"},
                                   {{"VORLANE_HOME", p.home.string()}});
        EXPECT_EQ(r.status, 1) << r.out;
        // Each placement brings its own refusal text, along with its project and its VORLANE_HOME.
        EXPECT_EQ(r.err, "erreur : " + p.refusal + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testing::repository_state(repo_.path()), before);
        EXPECT_EQ(testing::repository_state(linked), linked_before);
    }
    EXPECT_TRUE(stub_.generations().empty());
}

TEST_F(LocalE2eTest, LocalConstructDryRunChangesNothing) {
    stub_.script({"```python\nprint('vert')\n```"});
    const auto r = run_vorlane({"local-construct", "-p", "src/a.py", "-g", "python3 src/a.py", "--dry-run", "--project",
                                repo_.path().string(), "essai"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A dry run still asks the model and runs the gate, as the token counts and the green verdict
    // show; it stops short of promoting.
    EXPECT_TRUE(r.out.ends_with("gate=VERT · promu=false\n  tokens prompt=11 gen=7\n"
                                "dry-run : staging conservé, cibles inchangées\n"))
        << r.out;
    EXPECT_EQ(read_file(repo_.path() / "src/a.py"), "A = 1\n");
}

TEST(LocalCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
    // `--path` with no value gives the same error as no path at all. Paths add up across options:
    // "a,b", c and d make four, over the limit of three. 0 and 6 lie just outside the accepted
    // turns. "x-ray" is a word of the objective because its dash does not come first, while "-x"
    // is an unknown option. With `--help` in front, that same option no longer matters, and the
    // status is 0.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"cooperate"}, 1, "usage : vorlane cooperate <tâche…>\n"},
        {{"cooperate", ""}, 1, "usage : vorlane cooperate <tâche…>\n"},
        {{"local-construct", "objectif"}, 1, "erreur : --path ou --paths requis (ex. src/hello.rs)\n"},
        {{"local-construct", "obj", "--path"}, 1, "erreur : --path ou --paths requis (ex. src/hello.rs)\n"},
        {{"local-construct", "--paths", "a,b", "-p", "c", "-p", "d", "x"}, 1,
         "erreur : maximum 3 fichiers par local-construct\n"},
        {{"local-construct", "-p", "src/a", " "}, 1, "erreur : objectif requis après les options\n"},
        {{"local-construct", "-p", "src/a", "x", "--max-turns"}, 1, "erreur : --max-turns exige une valeur\n"},
        {{"local-construct", "-p", "src/a", "x", "--max-turns", "trois"}, 1, "erreur : --max-turns invalide\n"},
        {{"local-construct", "-p", "src/a", "x", "--max-turns", "0"}, 1,
         "erreur : --max-turns doit être entre 1 et 5\n"},
        {{"local-construct", "-p", "src/a", "x", "--max-turns", "6"}, 1,
         "erreur : --max-turns doit être entre 1 et 5\n"},
        {{"local-construct", "-p", "src/a", "x-ray", "-x"}, 1, "erreur : option inconnue : -x\n"},
        {{"local-construct", "--help", "-x"}, 0,
         "usage : vorlane local-construct --path <rel> | --paths a,b,c [--gate cmd]... [--model m] [--project dir] "
         "[--max-turns 1-5] [--dry-run] <objectif…>\nmax 3 fichiers ; gate unique ; promotion atomique\n"},
    };
    // One folder serves as workspace for all the cases.
    testing::TempDir home;
    for (const auto& c : cases) {
        // The model server's address is one where none is expected to answer, so a command that
        // went past its checks would end with another message.
        const auto r = run_vorlane(c.args, {{"VORLANE_HOME", home.path().string()}, {"OLLAMA_HOST", "127.0.0.1:1"}});
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        // Nothing may reach standard output, the help case included, whose usage is expected on
        // standard error.
        EXPECT_EQ(r.out, "") << c.args.back();
    }
}

}  // namespace
}  // namespace vorlane
