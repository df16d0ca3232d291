// The measurement commands run in-process: their lines, usage refusals and
// reports. Rust compiles are kept out (a stand-in rustc refuses every
// program) except where the e2e tests prove the real verdicts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "cli/measure_commands.hpp"
#include "cli/mission_commands.hpp"
#include "missions/run_folder.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_compiler.hpp"
#include "support/ollama_stub.hpp"
#include "support/syscall_faults.hpp"
#include "workspace/bus.hpp"
#include "workspace/platform.hpp"
#include "workspace/roles.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

// One mission command to try: its name, its function, its arguments and how
// its error starts.
struct MissionCommand {
    const char* word;
    CmdResult (*command)(const Args&);
    Args args;
    // Compared with starts_with, so an empty string accepts an error with any beginning; a case
    // that uses it has to be pinned by a further check in its loop.
    std::string starts;
};

// Shared ground for the command tests: each runs a command function in-process through out_of,
// compares the text it printed, then reads last_ for the result. The workspace root does not exist
// at the start, so a test can also check what a refused command leaves uncreated.
class MeasureCommands : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
    // Columns are agent, role, runs and successes, separated by tabs: the row "phi coder 8 1" is
    // shown as 1/8 on the leaderboard.
    void ledger(const std::string& content) { testing::write_file(root() / "ledger.tsv", content); }

    // Runs the command; its standard output (and error, when asked).
    std::string out_of(CmdResult (*command)(const Args&), const Args& args, std::string* err = nullptr) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Kept in a member because out_of returns the text. Both captures must be ended after this
        // call: GoogleTest allows one capturer per stream at a time, so one left open would abort
        // the next out_of.
        last_ = command(args);
        std::string e = ::testing::internal::GetCapturedStderr();
        if (err) *err = std::move(e);
        return ::testing::internal::GetCapturedStdout();
    }
    // Result of the latest out_of call. The next call overwrites it, so check it before running
    // another command.
    CmdResult last_;
};

// Rows go from the highest rate to the lowest. Élan and zudar tie at 100% and come out in ledger
// order, whatever their number of runs. 1/8 is 12.5% and prints as 12%, and a row with no run at
// all prints 0% instead of dividing by zero. "élan" is four characters in five bytes, so padding
// by bytes would shift its row one column to the left.
TEST_F(MeasureCommands, LeaderboardSortsByRateAndPadsByCharacters) {
    EXPECT_EQ(out_of(cmd_leaderboard, {}), "🧠 ledger vide — lance `vorlane arena <mission.toml>` pour l'alimenter.\n");
    EXPECT_FALSE(fs::exists(root())) << "the leaderboard creates nothing";

    ledger("qwen\treasoner\t4\t3\nphi\tcoder\t8\t1\nélan\tsynthesizer\t1\t1\nmistral\tcoder\t0\t0\nzudar\tcoder\t2\t2\n");
    EXPECT_EQ(out_of(cmd_leaderboard, {}),
              "🏆 Leaderboard — mémoire de compétence (apprise des runs jugés) :\n\n"
              "   agent      rôle        taux  essais\n"
              "   élan       synthesizer   100%  1/1\n"
              "   zudar      coder       100%  2/2\n"
              "   qwen       reasoner     75%  3/4\n"
              "   phi        coder        12%  1/8\n"
              "   mistral    coder         0%  0/0\n"
              "\n   (compter aujourd'hui → prédire l'arrangement suffisant demain — couche apprentissage V2.)\n");
}

// The suggestion has three forms: no ledger, an agent with enough runs, and a fallback when the
// runs are too few. The last two end with the same warning, held once here.
TEST_F(MeasureCommands, SuggestNamesTheArrangementInBold) {
    const std::string warning =
        "   ⚠️ v0 rule-based (comptage + Wilson), pas encore task-aware — la couche ML V2 apprendra les features de "
        "tâche.\n";
    EXPECT_EQ(out_of(cmd_suggest, {}), "🔮 Prédiction — arrangement suffisant d'après l'expérience mesurée :\n"
                                       "  ledger vide — lance `vorlane arena <mission.toml>` d'abord.\n");

    // Four successes in four runs give a Wilson lower bound of 4 / (4 + 1.96²) = 4 / 7.84, about
    // 51%, the floor expected below beside the raw 100%.
    ledger("qwen\tcoder\t4\t4\n");
    EXPECT_EQ(out_of(cmd_suggest, {"trier", "une", "liste"}),
              "🔮 Prédiction pour « trier une liste » :\n"
              "   → \x1b[1mqwen\x1b[0m devrait suffire — P(succès)≈100% (agrégé) · plancher Wilson 51% via l'agent "
              "le plus fiable\n" +
                  warning);

    // One success in one run is also a 100% rate, but on too little data: the agent is still
    // named, as a fallback and without any probability.
    ledger("qwen\tcoder\t1\t1\n");
    // A blank argument counts as no task, so the heading is the general one and not the one that
    // quotes the task.
    EXPECT_EQ(out_of(cmd_suggest, {" "}),
              "🔮 Prédiction — arrangement suffisant d'après l'expérience mesurée :\n"
              "   → \x1b[1mqwen\x1b[0m (repli, données insuffisantes) — lance quelques arènes pour fiabiliser.\n" +
                  warning);
}

TEST_F(MeasureCommands, ShadowPrintsOneLinePerArrangementAndOneRecommendation) {
    std::string err;
    // A missing task and a task of spaces are refused alike. The usage line goes to standard error
    // and the returned error is marked as a usage exit, so standard output stays empty.
    for (const Args& args : {Args{}, Args{"  "}}) {
        EXPECT_EQ(out_of(cmd_shadow, args, &err), "");
        EXPECT_EQ(err, "usage : vorlane shadow \"tâche\" \"qwen\" \"zudar,grok\"\n");
        ASSERT_FALSE(last_);
        EXPECT_TRUE(is_usage_exit(last_.error()));
    }

    const std::string head = "🌘 SHADOW — aucune IA lancée, aucun forfait consommé\n   tâche : trier\n\n";
    // With a task and no arrangement, two default ones are listed: qwen alone, and zudar with
    // grok. No journal exists yet, so each figure is printed as unknown rather than as zero.
    EXPECT_EQ(out_of(cmd_shadow, {"trier"}),
              head +
                  "  qwen · cloud inconnu tk · local inconnu tk · délai inconnu · risque inconnue · arrangement local : "
                  "aucune consommation de forfait\n"
                  "  zudar+grok · cloud inconnu tk · local inconnu tk · délai inconnu · risque inconnue · données "
                  "insuffisantes : coût inconnu\n"
                  "\nRecommandation : données insuffisantes pour trancher honnêtement.\n");
    // An arrangement was given here but it names no agent. The defaults do not step in: the
    // heading is printed alone, with neither a line nor a recommendation.
    EXPECT_EQ(out_of(cmd_shadow, {"trier", " , "}), head);

    // A past run is matched through its task key, so the row must carry the key computed for the
    // very task asked about below. Its cloud cost is "unknown" and must still be shown as unknown,
    // while 50 tokens and 3 seconds become "~50 tk" and "3.0s".
    testing::write_file(root() / "runs" / "m1" / "journal.tsv",
                        "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\nqwen\t" +
                            runner::task_key("trier") + "\tunknown\t50\t3\ttrue\n");
    EXPECT_EQ(out_of(cmd_shadow, {"trier", "qwen"}),
              head +
                  "  qwen · cloud inconnu tk · local ~50 tk · délai 3.0s · risque faible · arrangement local : aucune "
                  "consommation de forfait\n"
                  "\nRecommandation : un arrangement local est mesurable sans forfait.\n");
}

// Each refusal is a usage error found before any run starts. The mission files sit directly under
// the root, so the root exists here and the check is on its runs folder.
TEST_F(MeasureCommands, ArenaAndCompareRefuseWhatTheyCannotRun) {
    const fs::path blank = root() / "blank.toml";
    const fs::path good = root() / "good.toml";
    testing::write_file(blank, "agents = [\"qwen\"]\ntask = \"  \"\n");
    // It has no agents line, which arena accepts because its arrangements come from the arguments.
    // The refusal in the arena case using it therefore comes from "," and " ", which name nobody.
    testing::write_file(good, "task = \"écrire ok\"\n");
    // A duel with a team of nobody would score nobody's answers.
    const fs::path team = root() / "team.toml";
    const fs::path nobody = root() / "nobody.toml";
    testing::write_file(team, "task = \"afficher ok\"\nagents = [\"qwen\"]\nruns = 1\n");
    testing::write_file(nobody, "task = \"afficher ok\"\nagents = []\nruns = 1\n");
    const std::string incomplete = "mission invalide : il faut `task = \"...\"` et `agents = [...]`\n";
    struct Case {
        CmdResult (*command)(const Args&);
        Args args;
        std::string err;
    };
    // The incomplete mission is tried as A, as B and on both sides, so a check made on only one of
    // the two files would be caught.
    const Case cases[] = {
        {cmd_arena, {},
         "usage : vorlane arena <mission.toml> [\"qwen\" \"qwen,phi\" …]  (défaut : solo→duo→trio local)\n"},
        {cmd_arena, {blank.string()}, "mission invalide : il faut `task = \"...\"`\n"},
        {cmd_arena, {good.string(), ",", " "}, "aucun arrangement valide\n"},
        {cmd_compare, {good.string()}, "usage : vorlane compare <A.toml> <B.toml>\n"},
        {cmd_compare, {team.string(), nobody.string()}, incomplete},
        {cmd_compare, {nobody.string(), team.string()}, incomplete},
        {cmd_compare, {nobody.string(), nobody.string()}, incomplete},
        {cmd_compare, {blank.string(), team.string()}, incomplete},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(out_of(c.command, c.args, &err), "");
        EXPECT_EQ(err, c.err);
        ASSERT_FALSE(last_);
        EXPECT_TRUE(is_usage_exit(last_.error()));
        EXPECT_FALSE(fs::exists(root() / "runs"));
    }
}

// A mission file that cannot be read is named, as a Work Plan's is, by
// every word that takes one; nothing is printed before.
TEST_F(MeasureCommands, AMissionFileThatCannotBeReadIsNamed) {
    const fs::path files = tmp_.path() / "fichiers";
    fs::create_directories(files);
    const fs::path absent = files / "absent.toml";
    const fs::path fifo = files / "mission.fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A command that opened it before looking at its type would hang instead of failing;
    // /dev/zero, in the cases below, would likewise never reach an end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path binary = files / "binaire.toml";
    // The byte 0xFF cannot occur in valid UTF-8, so the file can be read and is refused for its
    // content.
    testing::write_file(binary, "task = \"\xff\"\n");
    // Never created, so it fails like the absent file. Its name holds a real line break, which the
    // message must show as a backslash and an n to stay on one line.
    const fs::path broken = files / "ligne\ncoupée.toml";
    const fs::path good = files / "good.toml";
    testing::write_file(good, "task = \"écrire ok\"\nagents = [\"qwen\"]\n");
    const std::string f = files.string();
    const struct {
        fs::path path;
        std::string err;
    } cases[] = {
        {absent, "lecture de « " + f + "/absent.toml » impossible : fichier ou dossier introuvable"},
        {files, "le fichier de mission « " + f + " » n'est pas un fichier ordinaire"},
        {"/dev/zero", "le fichier de mission « /dev/zero » n'est pas un fichier ordinaire"},
        {fifo, "le fichier de mission « " + f + "/mission.fifo » n'est pas un fichier ordinaire"},
        {binary, "le fichier de mission « " + f + "/binaire.toml » n'est pas un texte UTF-8 valide"},
        {broken, "lecture de « " + f + "/ligne\\ncoupée.toml » impossible : fichier ou dossier introuvable"},
    };
    struct Word {
        const char* name;
        CmdResult (*command)(const Args&);
        // Puts the tested path where the command expects it. For "compare B" the readable mission
        // comes first, so the error must come from loading the second file.
        std::function<Args(const std::string&)> args;
    };
    const Word words[] = {
        {"run", cmd_run, [](const std::string& p) { return Args{p}; }},
        {"arena", cmd_arena, [](const std::string& p) { return Args{p}; }},
        {"compare A", cmd_compare, [&](const std::string& p) { return Args{p, good.string()}; }},
        {"compare B", cmd_compare, [&](const std::string& p) { return Args{good.string(), p}; }},
    };
    for (const Word& w : words)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(w.name) + " " + c.path.string());
            std::string err;
            EXPECT_EQ(out_of(w.command, w.args(c.path.string()), &err), "");
            // Unlike the usage refusals, which print their own line, this failure travels only in
            // the returned result: both streams stay empty.
            EXPECT_EQ(err, "");
            ASSERT_FALSE(last_);
            EXPECT_EQ(last_.error(), c.err);
        }
}

// The model server answers 200, announces 5000 bytes and closes the
// connection after the first few: the fragment is no answer. No command
// scores it, learns from it, reports on it or shows it as the result.
TEST_F(MeasureCommands, AReplyCutShortIsTheServersFailure) {
    testing::OllamaStub stub;
    env_.set("OLLAMA_HOST", stub.host());
    // Its counts come first, so that the fragment reads like an answer.
    const std::string fragment =
        R"({"model":"qwen2.5:latest","prompt_eval_count":11,"eval_count":7,"response":"```rust\npub fn add(a: i32) -> i32 {)";
    // The raw reply is a whole HTTP response whose announced length of 5000 is far above the
    // fragment's size. The JSON is also left open, in the middle of a string.
    stub.set_replies({nlohmann::json{{"path", "/api/generate"},
                                     {"raw", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 5000\r\nConnection: close\r\n\r\n" + fragment}}});
    const fs::path mission = home() / "m.toml";
    testing::write_file(mission, "task = \"écrire add\"\nagents = [\"qwen\"]\nruns = 1\n");
    // The received count is taken from the fragment itself, so changing its text does not break
    // the expected message.
    const std::string cut = fmt::format("réponse Ollama tronquée : {} octets reçus sur 5000 annoncés", fragment.size());
    // The mission says runs = 1, yet compare and arena name run 1/3: they use their own count of
    // three. They also put the failed run before the cause, while run is checked only for the
    // cause.
    const MissionCommand cases[] = {
        {"run", cmd_run, {mission.string()}, ""},
        {"compare", cmd_compare, {mission.string(), mission.string()}, "comparaison non mesurée — run 1/3 · A (qwen) : "},
        {"arena", cmd_arena, {mission.string(), "qwen"}, "arène non mesurée — qwen · run 1/3 : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const std::string out = out_of(c.command, c.args);
        ASSERT_FALSE(last_) << out;
        EXPECT_TRUE(last_.error().starts_with(c.starts)) << last_.error();
        EXPECT_NE(last_.error().find(cut), std::string::npos) << last_.error();
        EXPECT_EQ(out.find("RÉSULTAT FINAL"), std::string::npos) << out;
        EXPECT_EQ(out.find("pub fn add"), std::string::npos) << out;
        // No ledger row may be left: a failed call recorded as a lost run would lower the agent's
        // rate on the leaderboard and in later suggestions.
        EXPECT_FALSE(fs::exists(root() / "ledger.tsv"));
        EXPECT_FALSE(fs::exists(root() / "runs" / "arena-latest.md"));
        EXPECT_FALSE(fs::exists(root() / "runs" / "compare-latest.md"));
    }
}

TEST_F(MeasureCommands, CompareDuelsTwoMissionsAndKeepsItsReport) {
    testing::OllamaStub stub;
    env_.set("OLLAMA_HOST", stub.host());
    // qwen answers a Python block the judge passes, phi answers prose.
    stub.set_replies({
        testing::rule(R"({"path":"/api/generate","model":"qwen2.5:latest","json":{"response":"```python\nprint('ok')\n```","done":true,"prompt_eval_count":11,"eval_count":7}})"),
        testing::rule(R"({"path":"/api/generate","json":{"response":"Il faudrait afficher ok.","done":true,"prompt_eval_count":5,"eval_count":5}})"),
    });
    const fs::path a = home() / "a.toml";
    const fs::path b = home() / "b.toml";
    testing::write_file(a, "task = \"afficher ok\"\nagents = [\"qwen\"]\nruns = 1\n");
    // The two missions ask for 1 and 2 runs, and the duel still plays 3 for each: N belongs to the
    // comparison, not to the mission files.
    testing::write_file(b, "task = \"afficher ok\"\nagents = [\"phi\"]\nruns = 2\n");

    const std::string out = out_of(cmd_compare, {a.string(), b.string()});
    ASSERT_TRUE(last_) << last_.error();
    const fs::path file = root() / "runs" / "compare-latest.md";
    const std::string report = testing::read_file(file);
    std::string expected = "⚔️  COMPARE N=3 — Wilson 95 %\n   « afficher ok »\n\n";
    // The sides take turns within each run, A then B, rather than A playing its three runs first.
    for (int k = 1; k <= 3; ++k)
        expected += fmt::format("── run {0}/3 · A (qwen) ──\n── run {0}/3 · B (phi) ──\n", k);
    // Standard output is the progress lines, then the exact text of the saved report, then its
    // path. Reading the report back from disk checks that the printed and saved versions agree.
    EXPECT_EQ(out, expected + report + "\n📁 " + file.string() + "\n");
    EXPECT_TRUE(report.starts_with("# Proofrig — afficher ok\n\n")) << report;
    // For 3 successes in 3 runs the Wilson lower bound is 3 / (3 + 1.96²), about 43.9%; for 0 in 3
    // the upper bound mirrors it at 56.1%. The intervals share the stretch from 43.9 to 56.1,
    // which is why even a 3 to 0 duel gives no significant difference in the verdict below.
    EXPECT_NE(report.find("| qwen | **100.0** | [43.9, 100.0] | 3 | 3 | "), std::string::npos) << report;
    EXPECT_NE(report.find("| phi | **0.0** | [0.0, 56.1] | 3 | 0 | "), std::string::npos) << report;
    EXPECT_NE(report.find("## Verdict\n\nPas de différence significative (IC se chevauchent) — augmenter N.\n"),
              std::string::npos)
        << report;
    // Six team missions, each with its own run folder.
    std::size_t runs = 0;
    // The test adds 1 for a directory and 0 for anything else, so compare-latest.md, in the same
    // folder, is not counted. Two missions times three runs make six.
    for (const auto& entry : fs::directory_iterator(root() / "runs")) runs += entry.is_directory();
    EXPECT_EQ(runs, 6u);
}

// A stand-in rustc refuses every answer at once: no compile is paid.
class MeasureWithoutCompiler : public MeasureCommands {
protected:
    // An override replaces the inherited set-up, so that one is called by hand, and first, before
    // env_ and tmp_ are used.
    void SetUp() override {
        MeasureCommands::SetUp();
        testing::stand_in_tool(env_, tmp_.path() / "stand-in", "rustc", testing::kRefusingWorkingRustc);
    }
};

TEST_F(MeasureWithoutCompiler, BenchCountIsAPlainNumberOrItsDefault) {
    struct Case {
        Args args;
        std::string row;
    };
    // The fourth column is the number of runs used. No argument, "-5" and "+" all give the default
    // of 5; "+4" is read as 4; "1" is raised to 3. With 4 runs and no success the Wilson upper
    // bound is 3.84 / (4 + 3.84), or 49.0%, so the interval confirms the count.
    const Case cases[] = {
        {{}, "| correct_add | **0.0** | [0.0, 43.5] | 5 | 0 | 1.0 | 40 |\n"},
        {{"-5"}, "| correct_add | **0.0** | [0.0, 43.5] | 5 | 0 | 1.0 | 40 |\n"},
        {{"+"}, "| correct_add | **0.0** | [0.0, 43.5] | 5 | 0 | 1.0 | 40 |\n"},
        {{"+4"}, "| correct_add | **0.0** | [0.0, 49.0] | 4 | 0 | 1.0 | 40 |\n"},
        {{"1"}, "| correct_add | **0.0** | [0.0, 56.1] | 3 | 0 | 1.0 | 40 |\n"},
    };
    for (const auto& c : cases) {
        const std::string out = out_of(cmd_proofrig_offline, c.args);
        ASSERT_TRUE(last_) << last_.error();
        EXPECT_NE(out.find(c.row), std::string::npos) << out;
    }
}

// Seven arrangements are judged: two add programs and the five ladder rungs. Each appears twice,
// as progress while it runs and in the closing list, and adds one observation to the usage ledger.
// Even correct_add scores 0%, since nothing compiles here.
TEST_F(MeasureWithoutCompiler, MultiBenchListsItsArrangementsAndTheUsageLedger) {
    const std::string out = out_of(cmd_proofrig_multi, {"3"});
    ASSERT_TRUE(last_) << last_.error();
    const std::string report = testing::read_file(root() / "runs" / "proofrig-latest.md");
    EXPECT_TRUE(report.starts_with("# Proofrig — add(i32,i32) offline (juge + tests)\n\n")) << report;
    EXPECT_EQ(out, "   … cas 1/7 · correct_add · 0% · N=3 · succès=0\n"
                   "   … cas 2/7 · broken_add · 0% · N=3 · succès=0\n"
                   "   … cas 3/7 · ladder-add · 0% · N=3 · succès=0\n"
                   "   … cas 4/7 · ladder-reverse_string · 0% · N=3 · succès=0\n"
                   "   … cas 5/7 · ladder-fizzbuzz · 0% · N=3 · succès=0\n"
                   "   … cas 6/7 · ladder-parse_duration · 0% · N=3 · succès=0\n"
                   "   … cas 7/7 · ladder-balanced_parens · 0% · N=3 · succès=0\n" +
                       report + "\n" +
                       "── 7 arrangements jugés ──\n"
                       "  correct_add · 0% · N=3 · succès=0\n"
                       "  broken_add · 0% · N=3 · succès=0\n"
                       "  ladder-add · 0% · N=3 · succès=0\n"
                       "  ladder-reverse_string · 0% · N=3 · succès=0\n"
                       "  ladder-fizzbuzz · 0% · N=3 · succès=0\n"
                       "  ladder-parse_duration · 0% · N=3 · succès=0\n"
                       "  ladder-balanced_parens · 0% · N=3 · succès=0\n"
                       "📁 " + (root() / "runs" / "proofrig-latest.md").string() + "\n" +
                       "📊 usage ledger : 7 obs · ready_for_ml=false\n");
}

TEST_F(MeasureWithoutCompiler, ReportsThatCannotBeWrittenFailTheCommandAfterPrinting) {
    fs::create_directories(root());
    // A plain file where the runs folder should be makes each write beneath it fail, even for
    // root, whom permission bits would not stop.
    testing::write_file(root() / "runs", "un fichier, pas un dossier");
    const std::string out = out_of(cmd_ladder, {});
    const std::string rungs =
        "   … marche 1/5 · add (d=1) · gold 0% (compile) · bad refusé (compile)\n"
        "   … marche 2/5 · reverse_string (d=2) · gold 0% (compile) · bad refusé (compile)\n"
        "   … marche 3/5 · fizzbuzz (d=3) · gold 0% (compile) · bad refusé (compile)\n"
        "   … marche 4/5 · parse_duration (d=4) · gold 0% (compile) · bad refusé (compile)\n"
        "   … marche 5/5 · balanced_parens (d=5) · gold 0% (compile) · bad refusé (compile)\n";
    // The rungs and the report must reach standard output before the write is tried, so that a
    // failed save does not lose the measurement. The command still ends in error, and a caller can
    // see that nothing was kept.
    EXPECT_TRUE(out.starts_with(rungs + "# Ladder offline — validation juge + frontière\n\n")) << out;
    ASSERT_FALSE(last_);
    EXPECT_NE(last_.error().find("n'est pas un dossier"), std::string::npos) << last_.error();
}

// A compiler that cannot start ends the command in error with the French
// reason: no report, no score, no usage observation, nothing judged printed.
TEST_F(MeasureCommands, ABrokenCompilerEndsTheMeasurementWithoutAScore) {
    // Looked up before a shim is installed, because the third shim passes its calls on to this
    // path and must reach the machine's own compiler, not itself.
    const auto real_rustc = platform::find_executable("rustc");
    ASSERT_TRUE(real_rustc);
    // The shims fail one step later each time: asking for the version, building a small program,
    // then building a small test. Each message names the step, the exit code and what the compiler
    // wrote.
    const struct {
        std::string rustc;
        std::string why;
    } shims[] = {
        {"#!/bin/sh\necho 'error: no default toolchain configured' >&2\nexit 127\n",
         "compilateur indisponible : rustc --version échoue (code 127) : error: no default toolchain configured"},
        // It answers for its version but builds nothing: its linker is gone.
        {"#!/bin/sh\n[ \"$1\" = --version ] && { echo 'rustc 1.95.0'; exit 0; }\n"
         "echo 'error: linker `cc` not found' >&2\nexit 1\n",
         "compilateur indisponible : rustc ne compile pas le programme témoin : code de sortie 1 : error: linker `cc` "
         "not found"},
        // The machine's own rustc, its test harness gone: programs build and
        // run, test builds fail, the gold answers' too.
        {testing::without_test_harness("exec '" + *real_rustc + "' \"$@\"\n"),
         std::string("compilateur indisponible : rustc ne compile pas le programme témoin de tests : code de sortie 1 : ") +
             testing::kNoTestHarness},
    };
    for (const auto& shim : shims) {
        SCOPED_TRACE(shim.why);
        testing::stand_in_tool(env_, tmp_.path() / "shim", "rustc", shim.rustc);
        for (const auto command : {cmd_ladder, cmd_proofrig_offline, cmd_proofrig_multi}) {
            std::string err;
            EXPECT_EQ(out_of(command, {"1"}, &err), "");
            ASSERT_FALSE(last_);
            EXPECT_EQ(last_.error(), shim.why);
            EXPECT_FALSE(fs::exists(root() / "runs"));
            // The usage folder is checked as well as the reports: an observation recorded here
            // would count a broken machine as a failed arrangement.
            EXPECT_FALSE(fs::exists(root() / "usage"));
        }
        // The same failure seen through the whole program: the returned error becomes exit status
        // 1 and one line on standard error, with "erreur : " put before it.
        const auto r = testing::run_vorlane({"ladder", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "erreur : " + shim.why + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(root() / "runs"));
    }
}

// On a full disk the run folder of a mission cannot be made: `run`,
// `compare` and `arena` each name that folder and say why in French.
TEST_F(MeasureCommands, ARunFolderThatCannotBeMadeIsNamedInFrench) {
    const fs::path mission = home() / "mission.toml";
    testing::write_file(mission, "task = \"afficher ok\"\nagents = [\"qwen\"]\nruns = 1\n");
    // Everything but the run folder is there already.
    ASSERT_TRUE(ensured_workspace());
    ASSERT_TRUE(bus::Bus::make(ws()));
    fs::create_directories(root() / "runs");
    fs::create_directories(root() / "diagnostics");
    // Left without its closing quote because the folder's name goes on after "m" in a way the test
    // does not fix. The start is compared with this text and the end with the one below.
    const std::string folder = "dossier de la mission « " + (root() / "runs" / "m").string();
    const std::string full = "» non créé : espace disque épuisé";
    const MissionCommand cases[] = {
        {"run", cmd_run, {mission.string()}, folder},
        {"compare", cmd_compare, {mission.string(), mission.string()},
         "comparaison non mesurée — run 1/3 · A (qwen) : " + folder},
        {"arena", cmd_arena, {mission.string(), "qwen"}, "arène non mesurée — qwen · run 1/3 : " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Root may make any folder: the full disk is forced in a child.
        const int code = testing::exit_code_with_failing({SYS_mkdir, SYS_mkdirat}, ENOSPC, [&] {
            // Called directly and not through out_of: last_ set in the child would not reach the
            // parent, so the verdict comes back as the exit code, and an unexpected message goes
            // to standard error.
            const CmdResult r = c.command(c.args);
            if (r) return 1;
            if (r.error().starts_with(c.starts) && r.error().ends_with(full)) return 0;
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 2;
        });
        EXPECT_EQ(code, 0) << "1 succeeded, 2 other message, 3 no fault, -1 no exit";
        // The failed attempt must leave nothing behind, and no ledger row either: a full disk says
        // nothing about the agent.
        EXPECT_TRUE(fs::is_empty(root() / "runs"));
        EXPECT_FALSE(fs::exists(root() / "ledger.tsv"));
    }
}

}  // namespace
}  // namespace vorlane
