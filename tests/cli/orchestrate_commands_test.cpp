/*
 * Runs the vorlane binary's orchestrate command on small plans and checks the exit status, both
 * output streams and what is left under the workspace. The fixture supplies a project directory, a
 * plan file and an environment in which no tmux server answers, so an accepted run gets as far as
 * its first attempt and then suspends. Several tests first plant a state, a stop request or a
 * lease, then check how resume, stop or history treats it. Where a run makes its own id, the test
 * cuts it out of the printed contract and uses it to find the state file or to resume. The last
 * test calls plan_event_line directly, without starting a process.
 */
#include "cli/orchestrate_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::testing {
namespace {

namespace o = orchestrator;

// Compared byte for byte with standard output, both when help is asked for (status 0) and when it
// accompanies an argument error (status 1, with the error itself on standard error).
const std::string kHelp =
    "usage : vorlane orchestrate run <work.toml> [--project <dir>]\n"
    "       [--target agent=cible-tmux]... [--max-turns N] [--timeout s]\n"
    "       [--turn-timeout s] [--gate-timeout s] [--settle s] [--poll s]\n"
    "\n"
    "       vorlane orchestrate resume <run-id> <work.toml> [mêmes options]\n"
    "       vorlane orchestrate stop <run-id>\n"
    "       vorlane orchestrate history\n";

// Builds a valid plan with one task, t1, for codex. The limit has to come before [[tasks]], since
// in TOML a key written after that header belongs to the task. The limit is in minutes: 90 is
// shown by a run as 5400s, and 0 gives 3600s.
std::string plan_text(unsigned max_minutes) {
    return "version = \"1\"\nmission = \"Corriger le build\"\ngate = [\"make test\"]\nallowed_paths = [\"src\"]\n"
           "max_duration_min = " +
           std::to_string(max_minutes) + "\n[[tasks]]\nid = \"t1\"\nrole = \"coder\"\nagent = \"codex\"\n";
}

// No tmux server is reachable: the agents' panes cannot be found.
class OrchestrateCommand : public TempWorkspace {
protected:
    // The command's working directory. It is kept apart from files_, so the plan file and the tmux
    // socket directory lie outside the project.
    TempDir project_;
    TempDir files_;
    void SetUp() override {
        TempWorkspace::SetUp();
        // tmux looks for its server socket under TMUX_TMPDIR, and a fresh directory has none. TMUX
        // must go as well: when the tests are started from inside a tmux session it names that
        // session's socket and takes precedence, so a real server would be found.
        env_.set("TMUX_TMPDIR", files_.path().string());
        env_.unset("TMUX");
        write_file(plan(), plan_text(0));
    }
    fs::path plan() const { return files_ / "work.toml"; }
    // Takes the arguments from the subcommand on; they come by value so that "orchestrate" can be
    // put in front. A call without --project uses project_, the working directory, as its project.
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), "orchestrate");
        return run_vorlane(args, {}, project_.path());
    }
};

TEST_F(OrchestrateCommand, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        // True where the full help must also appear on standard output; otherwise that stream must
        // stay empty. A stop without an id has its one usage line on standard error and no help.
        bool help = false;
    };
    const std::string p = plan().string();
    // Numbers can fail at two stages. 4294967296 is 2^32, one past the largest 32-bit unsigned
    // value, and is refused as a value, while 0 is read and then refused by the range 1 to 20.
    // Likewise "+240" is read as a number and fails against the turn timeout in force when
    // --turn-timeout is not given.
    const std::vector<Case> cases = {
        {{}, "erreur : sous-commande orchestrate inconnue\n", true},
        {{"lancer"}, "erreur : sous-commande orchestrate inconnue\n", true},
        {{"resume"}, "erreur : identifiant de reprise manquant\n", true},
        {{"run"}, "erreur : fichier Work Plan manquant\n", true},
        {{"resume", "m1"}, "erreur : fichier Work Plan manquant\n", true},
        {{"run", p, "--poll"}, "erreur : valeur manquante après --poll\n"},
        {{"run", p, "--vite"}, "erreur : option orchestrate inconnue : --vite\n"},
        {{"run", p, "--max-turns", "4294967296"}, "erreur : valeur invalide pour --max-turns : 4294967296\n"},
        {{"run", p, "--settle", "-1"}, "erreur : valeur invalide pour --settle : -1\n"},
        {{"run", p, "--target", "=x"}, "erreur : --target attend agent=cible-tmux\n"},
        {{"run", p, "--target", "zudar= "}, "erreur : --target attend agent=cible-tmux\n"},
        {{"run", p, "--target", "zudar"}, "erreur : --target attend agent=cible-tmux\n"},
        {{"run", p, "--max-turns", "0"}, "erreur : default_max_turns doit être compris entre 1 et 20\n"},
        {{"run", p, "--settle", "+240"}, "erreur : settle_for doit être inférieur au timeout d'un tour\n"},
        {{"run", p, "--project", "/introuvable"}, "erreur : dossier projet introuvable : /introuvable\n"},
        {{"resume", "mauvais/id", p}, "erreur : identifiant de plan invalide\n"},
        {{"stop", "mauvais/id"}, "erreur : identifiant de plan invalide\n"},
        {{"stop"}, "usage : vorlane orchestrate stop <run-id>\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run(c.args);
        // The expected error labels a failure, because the loop has no other name for the case.
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.help ? kHelp : "") << c.err;
    }
    // Replaces the fixture's valid plan, so the plan check itself now fails. The missing mission
    // is the first problem listed, and more follow it after the semicolon.
    write_file(plan(), "version = \"1\"\n[[tasks]]\nid = \"t1\"\n");
    const RunResult bad = run({"run", p});
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test; the rest of the list is left open.
    EXPECT_EQ(bad.err.rfind("erreur : Work Plan invalide : mission manquante; ", 0), 0u) << bad.err;
    // Nothing was written to the workspace before the run settings were accepted.
    EXPECT_FALSE(fs::exists(root() / "pilot"));
}

// A resume beside a live run of the same id (here: its lease held by this
// process) is refused at once and leaves that run's stop request alone.
TEST_F(OrchestrateCommand, AResumeBesideTheLiveRunIsRefusedAndKeepsItsStopRequest) {
    // The lease has to be held while the command runs, so this result must stay in scope until the
    // end of the test.
    auto held = o::hold_run(root(), "m7");
    ASSERT_TRUE(held) << held.error();
    const fs::path stop = root() / "pilot/plans/m7.stop";
    write_file(stop, "stop\n");
    // m7 has a lease and a stop request but no state file. Being told that the plan is already
    // running, and not that there is no such run, shows that the lease is checked before the
    // missing state.
    const RunResult r = run({"resume", "m7", plan().string(), "--target", "codex=absente:0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "erreur : plan m7 non repris : le plan m7 est déjà en cours dans un autre processus ; attends sa fin ou "
              "arrête-le avec vorlane orchestrate stop m7\n");
    EXPECT_EQ(r.out.find("reprise de l'état local"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(stop), "stop\n");
    EXPECT_FALSE(fs::exists(root() / "pilot/plans/m7.state"));
}

// A run this workspace never saw is refused by its id, before anything is
// announced or written, whatever else the call holds.
TEST_F(OrchestrateCommand, AResumeOfAnUnknownRunIsRefusedByItsIdFirst) {
    const std::string p = plan().string();
    // The three calls differ in what else is wrong or absent: no target, a target whose pane does
    // not exist, a plan file that does not exist. The same error for all of them shows that the id
    // is checked before the plan is read.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"resume", "m404", p},
             {"resume", "m404", p, "--target", "codex=absente:0"},
             {"resume", "m404", (files_ / "absent.toml").string()},
         }) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "erreur : aucun run « m404 » à reprendre (pas d'état local)\n");
        EXPECT_EQ(r.out, "");
    }
    // Not even the workspace root is made, so the refusal leaves no journal either.
    EXPECT_FALSE(fs::exists(root()));
}

// A folder or a FIFO where a run's state is kept: the resume names the file
// and why it cannot be used, here and in the journal, and leaves it as it was.
TEST_F(OrchestrateCommand, AResumeOfAStateThatIsNoFileNamesIt) {
    const fs::path state = root() / "pilot/plans/m5.state";
    // Each entry puts something other than a regular file at the state path. The lambdas return
    // void because a fatal gtest assertion needs that, and a failing one leaves just the lambda.
    const std::pair<const char*, std::function<void()>> plants[] = {
        {"dossier", [&] { fs::create_directories(state); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        // Starts each case from nothing: mkfifo fails on a path that exists, so the directory
        // planted by the first case would block the second. The parent is then made again, as
        // mkfifo does not create it.
        fs::remove_all(root());
        fs::create_directories(state.parent_path());
        plant();
        const RunResult r = run({"resume", "m5", plan().string(), "--target", "codex=absente:0"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("« m5.state » n'est pas un fichier ordinaire (" + state.string() + ")"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("argument invalide"), std::string::npos) << r.err;
        const fs::path journal = root() / "diagnostics" / "events.jsonl";
        // The journal may be absent; if there is one, it must not fall back on the generic wording
        // either.
        if (fs::exists(journal)) {
            EXPECT_EQ(read_file(journal).find("argument invalide"), std::string::npos) << read_file(journal);
        }
        // name is a plain char pointer, so it is wrapped in a string_view to compare the text and
        // not the address. The two checks together show that the planted object kept its kind.
        EXPECT_EQ(fs::is_directory(state), std::string_view(name) == "dossier");
        EXPECT_EQ(fs::is_fifo(state), std::string_view(name) == "fifo");
    }
}

// "-h" or "--help" in place of the run id, of the plan file or among the
// options prints the help, and nothing is read or written (no stop request
// for a run named "--help").
TEST_F(OrchestrateCommand, HelpWordsEndWithoutReadingThePlan) {
    // absent.toml is never created and m404 has no state, so each of these calls would fail if the
    // plan or the run were looked up before the help word was noticed.
    const std::vector<std::vector<std::string>> calls = {
        {"run", "--help"},
        {"run", "-h", "absent.toml"},
        {"run", "absent.toml", "--settle", "1", "-h"},
        {"resume", "--help"},
        {"resume", "-h", "m1", "absent.toml"},
        {"resume", "m1", "--help"},
        {"resume", "m404", "-h"},
        {"resume", "m1", "absent.toml", "--help"},
        {"stop", "--help"},
        {"stop", "-h"},
    };
    for (const auto& args : calls) {
        SCOPED_TRACE(text::join(args, " "));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kHelp);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(root()));
}

// The agent's pane does not exist: the attempt fails before its first turn and
// the run ends suspended, with its state kept for a resume.
TEST_F(OrchestrateCommand, SuspendedRunPrintsTheContractProgressAndVerdict) {
    // The limit in minutes and the seconds the contract must show: 90 * 60 = 5400, while 0 stands
    // for no limit of the plan's own and shows 3600.
    for (const auto& [minutes, seconds] : std::vector<std::pair<unsigned, std::string>>{{0, "3600"}, {90, "5400"}}) {
        write_file(plan(), plan_text(minutes));
        // The binding is written with spaces and capitals on purpose; the progress line below must
        // show it as codex on absente:0.
        const RunResult r = run({"run", plan().string(), "--target", " CODEX = absente:0 "});
        EXPECT_EQ(r.status, 1);
        const auto at = r.out.find("run       : m");
        ASSERT_NE(at, std::string::npos) << r.out;
        // The label up to and including the space after the colon is 12 characters, so the id,
        // with its leading m, starts at at + 12 and runs to the end of that line.
        const std::string id = r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
        // The contract prints the resolved path, which differs from project_.path() when the
        // temporary directory is reached through a symbolic link.
        const std::string project = fs::canonical(project_.path()).string();
        // Cuts the output before the first task line. The three spaces matter: the contract has
        // its own ▶ at the start of a line, and the cut must not fall there.
        EXPECT_EQ(r.out.substr(0, r.out.find("   ▶")),
                  "── VORLANE ORCHESTRATE · CONTRAT EFFECTIF ──\nrun       : " + id +
                      "\nmission   : Corriger le build\nprojet    : " + project +
                      "\ntâches    : 1\ndurée max : " + seconds + "s\narrêt     : vorlane orchestrate stop " + id +
                      "\n▶ plan autorisé par l'utilisateur\n\n   nouveau plan persistant\n");
        EXPECT_NE(r.out.find("   ▶ t1 · codex sur absente:0 · tentative 1\n   ✗ t1 · agent_error · 0 tour(s)\n\n"
                             "■ PLAN SUSPENDU · 0/1 tâche(s) vertes\nétat local : " +
                             (root() / "pilot/plans" / (id + ".state")).string() + "\n"),
                  std::string::npos)
            << r.out;
        // The verdict says why the agent failed, not only that it did.
        EXPECT_EQ(r.err, "erreur : plan suspendu sur t1 : agent_error : aucun serveur tmux ne tourne : démarre une "
                         "session avec « tmux new -s absente »\n");
        // Reads back what the ended process left on disk. The state keeps the project's folder
        // name, where the contract printed the whole path.
        const auto state = o::load_state(root() / "pilot/plans" / (id + ".state"));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->project, project_.path().filename().string());
        EXPECT_EQ(state->tasks[0].status, o::TaskStatus::Failed);
    }
}

// A workspace inside the project (its .git included) is refused before the
// workspace is made: no folder, journal line or plan state lands there.
TEST_F(OrchestrateCommand, AWorkspaceInsideTheProjectIsRefusedWithNothingWritten) {
    const fs::path project = fs::canonical(project_.path());
    fs::create_directories(project / ".git");
    // One home exists already and the other does not, so the refusal has to work without the
    // workspace folder being there.
    for (const fs::path& home : {project / ".git", project / "vh"}) {
        SCOPED_TRACE(home.string());
        const auto before = tree_listing(project);
        // Calls run_vorlane directly because run() passes no environment changes, and this test
        // must move VORLANE_HOME into the project.
        const RunResult r = run_vorlane({"orchestrate", "run", plan().string(), "--target", "codex=absente:0"},
                                        {{"VORLANE_HOME", home.string()}}, project);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "erreur : l'espace de travail de vorlane (« " + home.string() +
                             " ») est dans le projet : la frontière Git prendrait son journal pour des écritures de "
                             "l'agent ; donne à VORLANE_HOME un dossier hors du projet\n");
        EXPECT_EQ(tree_listing(project), before);
    }
}

// A project folder that does not exist, or is no folder, is refused by its
// name on every road that takes one, before anything is written for the run.
TEST_F(OrchestrateCommand, AProjectThatIsNoFolderIsNamedOnEveryRoad) {
    // A saved state for m8, with the plan's task id, takes the resume past the refusal of unknown
    // runs, so that the project folder is what it fails on.
    o::PlanState suspended;
    suspended.run_id = "m8";
    suspended.tasks.resize(1);
    suspended.tasks[0].id = "t1";
    ASSERT_TRUE(o::persist_state(root(), suspended));
    write_file(files_ / "fichier", "x");
    // Three ways to be no folder: a missing path, a regular file, and a path below a regular file.
    // The last is reported like the file itself, not as merely missing.
    const struct {
        std::string project, why;
    } projects[] = {
        {(files_ / "mon-projt").string(), ""},
        {(files_ / "fichier").string(), " (ce n'est pas un dossier)"},
        {(files_ / "fichier" / "sous").string(), " (ce n'est pas un dossier)"},
    };
    const std::string p = plan().string();
    for (const auto& project : projects) {
        for (const std::vector<std::string>& road : std::vector<std::vector<std::string>>{
                 {"orchestrate", "run", p, "--target", "codex=absente:0"},
                 {"orchestrate", "resume", "m8", p, "--target", "codex=absente:0"},
                 {"loop", "--agent", "codex", "--target", "absente:0", "objectif"},
             }) {
            SCOPED_TRACE(text::join(road, " ") + " --project " + project.project);
            std::vector<std::string> args = road;
            // The loop command ends with its objective, so --project goes in just before that last
            // argument; for the other two roads it is appended.
            args.insert(args.end() - (road[0] == "loop" ? 1 : 0), {"--project", project.project});
            // Compares listings instead of expecting an absent root, because the state of m8 is
            // already there.
            const auto before = tree_listing(root());
            const RunResult r = run_vorlane(args, {}, project_.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "erreur : dossier projet introuvable : " + project.project + project.why + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(tree_listing(root()), before);
        }
    }
}

// A run whose first state cannot be written (a file-size limit that lets the
// run's lease be taken) never started: it says so and why, names no state
// file, and leaves nothing a resume would look for.
TEST_F(OrchestrateCommand, ARunWhoseFirstStateCannotBeWrittenDidNotStart) {
    // prlimit caps at 200 bytes any file the command writes; the plan was written by the test
    // process and is not affected. Passing the cap raises SIGXFSZ, which by default ends a
    // process, so status 1 with a message shows that the command reports the failure itself.
    const RunResult r = run_program(
        "prlimit", {"--fsize=200", VORLANE_BIN, "orchestrate", "run", plan().string(), "--target", "codex=absente:0"},
        {}, project_.path());
    EXPECT_EQ(r.status, 1) << r.err;
    // The contract comes out before the first state is written, so there is an id to read even
    // though the run never started.
    const auto at = r.out.find("run       : m");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string id = r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
    EXPECT_EQ(r.err, "erreur : plan " + id +
                         " non démarré : état initial du plan non écrit : limite de taille de fichier du processus atteinte ; rien n'a été "
                         "lancé\n");
    EXPECT_EQ(r.out.find("état local"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("nouveau plan persistant"), std::string::npos) << r.out;
    // is_empty throws on a missing path, so the folder must exist and hold nothing, neither a
    // partial state nor a temporary file.
    EXPECT_TRUE(fs::is_empty(root() / "pilot/plans"));
    // Started through run(), without the size cap, so the refusal comes from the missing state and
    // not from another failed write.
    EXPECT_EQ(run({"resume", id, plan().string()}).err,
              "erreur : aucun run « " + id + " » à reprendre (pas d'état local)\n");
}

TEST_F(OrchestrateCommand, RunAndResumeRemoveALeftoverStopRequest) {
    // A run suspended at its first task (its agent's pane does not exist), to resume.
    const RunResult first = run({"run", plan().string(), "--target", "codex=absente:0"});
    const auto at = first.out.find("run       : m");
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::string id = first.out.substr(at + 12, first.out.find('\n', at) - at - 12);
    // Made after the first run has ended, so nothing consumes it and it is still there when the
    // resume starts.
    ASSERT_TRUE(o::request_stop(root(), id));
    const RunResult r = run({"resume", id, plan().string(), "--target", "codex=absente:0"});
    EXPECT_EQ(r.status, 1);
    // Tried again, not stopped by the request an earlier run left.
    EXPECT_TRUE(r.err.starts_with("erreur : plan suspendu sur t1 : agent_error : ")) << r.err;
    // The attempt number carries on from the saved state: the first run used attempt 1.
    EXPECT_NE(r.out.find("   ▶ t1 · codex sur absente:0 · tentative 2\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(root() / "pilot/plans" / (id + ".stop")));
}

// The workspace holds no run m5, yet the request is written and the status is 0: stop does not
// require a known run. The extra word after the id is ignored.
TEST_F(OrchestrateCommand, StopWritesTheRequest) {
    const RunResult r = run({"stop", "m5", "ignoré"});
    EXPECT_EQ(r.status, 0);
    const fs::path stop = root() / "pilot/plans/m5.stop";
    EXPECT_EQ(r.out, "⏹️  arrêt du plan demandé pour m5 : " + stop.string() + "\n");
    EXPECT_EQ(read_file(stop), "stop\n");
}

TEST_F(OrchestrateCommand, HistoryListsTheTwentyNewestStates) {
    // With nothing saved, history succeeds with a single sentence, and reading must not create the
    // workspace.
    const RunResult empty = run({"history"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "Aucun plan orchestré enregistré localement.\n");
    EXPECT_FALSE(fs::exists(root()));
    // Saves r0 to r24 with rising update times, so r24 is the newest. Each has one succeeded and
    // one failed task, which gives 1/2, except r24, where both succeed and completed is set, which
    // gives 2/2 and "vert".
    for (int i = 0; i < 25; ++i) {
        o::PlanState s;
        s.run_id = "r" + std::to_string(i);
        s.project = "demo";
        s.updated_at = 1000 + static_cast<std::uint64_t>(i);
        s.completed = i == 24;
        for (auto status : {o::TaskStatus::Succeeded, o::TaskStatus::Failed}) {
            o::TaskState t;
            // The status number is used just to give the two tasks different ids.
            t.id = "t" + std::to_string(static_cast<int>(status));
            t.status = i == 24 ? o::TaskStatus::Succeeded : status;
            s.tasks.push_back(t);
        }
        ASSERT_TRUE(o::persist_state(root(), s));
    }
    const RunResult r = run({"history"});
    EXPECT_EQ(r.status, 0);
    const auto lines = vorlane::text::lines(r.out);
    // One title line and twenty states; the five oldest, r0 to r4, are dropped.
    ASSERT_EQ(lines.size(), 21u) << r.out;
    EXPECT_EQ(lines[0], "🎼 Historique local des plans :");
    EXPECT_EQ(lines[1], "   r24 2/2  vert  demo");
    EXPECT_EQ(lines[2], "   r23 1/2  reprendre  demo");
    EXPECT_EQ(lines[20], "   r5 1/2  reprendre  demo");
}

TEST(PlanEventLines, OneLinePerEvent) {
    using namespace o;
    // Left at its default, which the table below expects to be shown as ROUGE.
    pilot::GateReport red;
    pilot::GateReport green;
    green.green = true;
    // Each event is paired with its exact line, indentation and newline included. An empty string
    // means the event prints nothing, as for the pilot's Started and Stopped. Gate #0 is a valid
    // number, and the end of a plan begins with a blank line.
    const std::vector<std::pair<PlanEvent, std::string>> table = {
        {PlanStarted{"m1", 2, false}, "   nouveau plan persistant\n"},
        {PlanStarted{"m1", 2, true}, "   reprise de l'état local\n"},
        {TaskSkipped{"t1", "preuve verte revalidée sur le projet courant"},
         "   ↷ t1 : preuve verte revalidée sur le projet courant\n"},
        {TaskStarted{"t1", "codex", "w:1", 2}, "   ▶ t1 · codex sur w:1 · tentative 2\n"},
        {TaskRouted{"t1", "zudar", "grok", "repli"}, "   ⇄ t1 · zudar → grok · repli\n"},
        {TaskFailover{"t1", "zudar", "grok", "max_turns", 1}, "   ↻ t1 · zudar → grok · relève 1 · max_turns\n"},
        {Pilot{"t1", {pilot::Event::Started{"r"}}}, ""},
        {Pilot{"t1", {pilot::Event::Gate{red, 0}}}, "      t1 gate #0: ROUGE\n"},
        {Pilot{"t1", {pilot::Event::Gate{green, 3}}}, "      t1 gate #3: VERT\n"},
        {Pilot{"t1", {pilot::Event::PromptSent{1}}}, "      t1 tour 1: consigne injectée\n"},
        {Pilot{"t1", {pilot::Event::AgentSettled{1}}}, "      t1 tour 1: panneau stabilisé\n"},
        {Pilot{"t1", {pilot::Event::AgentTimeout{2}}}, "      t1 tour 2: attente expirée\n"},
        {Pilot{"t1", {pilot::Event::Stopped{pilot::StopReason::of(pilot::StopReason::Kind::Green)}}}, ""},
        {TaskFinished{"t1", "green", 3, true}, "   ✓ t1 · green · 3 tour(s)\n"},
        {TaskFinished{"t1", "max_turns", 5, false}, "   ✗ t1 · max_turns · 5 tour(s)\n"},
        {PlanFinished{"m1", 2, 2, true}, "\n■ PLAN VERT · 2/2 tâche(s) vertes\n"},
        {PlanFinished{"m1", 1, 2, false}, "\n■ PLAN SUSPENDU · 1/2 tâche(s) vertes\n"},
    };
    for (const auto& [event, line] : table) EXPECT_EQ(plan_event_line(event), line);
}

}  // namespace
}  // namespace vorlane::testing
