// A Work Plan run from the terminal, against two stand-in agent clients in a
// private tmux server: run to green, then a run killed in the middle and
// resumed to green without redoing what was already green.
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workspace/interprocess_lock.hpp"
#include "workplan/plan_state.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orchestrator::TaskStatus;
using testing::read_file;

constexpr const char* kPlan = R"(version = "1"
mission = "Démo de bout en bout"
allowed_paths = ["src"]
max_duration_min = 10

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = "WRITE src/a.txt un"
gate = ["test -f src/a.txt"]

[[tasks]]
id = "t2"
role = "coder"
agent = "grok"
depends_on = ["t1"]
objective = "SLEEP 2 ;; WRITE src/b.txt deux"
gate = ["test -f src/b.txt"]
)";

// Loads the state file over and over while a run rewrites it; once the file
// has appeared, every read must find it whole.
class StateWatcher {
public:
    explicit StateWatcher(fs::path path) : path_(std::move(path)), thread_([this] { watch(); }) {}
    ~StateWatcher() { stop(); }
    // The number of reads that found the file missing or damaged after it appeared.
    int stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return bad_;
    }
    int reads() const { return reads_; }

private:
    fs::path path_;
    std::atomic<bool> done_ = false;
    std::atomic<int> bad_ = 0;
    std::atomic<int> reads_ = 0;
    std::thread thread_;

    void watch() {
        bool seen = false;
        while (!done_) {
            auto state = orchestrator::load_state(path_);
            if (state) {
                seen = true;
                ++reads_;
            } else if (seen) {
                ++bad_;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
};

class OrchestrateE2eTest : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
    testing::TempDir files_;

    void SetUp() override {
        TempWorkspace::SetUp();
        // t2's turn stays busy while `hold()` exists: a test that must catch
        // it under way keeps the file there until it has.
        testing::write_file(plan(), text::replace_all(kPlan, "SLEEP 2 ;;",
                                                      "RUN while [ -e '" + hold().string() +
                                                          "' ]; do sleep 0.05; done ;; SLEEP 2 ;;"));
        tmux_.new_session("codex", testing::agent_client_command(
                                       "codex", {"--ask-for-approval", "never", "--log", log("codex")}, repo_.path()));
        tmux_.new_session("grok", testing::agent_client_command("grok", {"--always-approve", "--log", log("grok")},
                                                                repo_.path()));
        for (const char* name : {"codex", "grok"}) {
            const std::string screen = tmux_.wait_for(name, "? for shortcuts");
            ASSERT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
        }
    }

    fs::path plan() const { return files_ / "work.toml"; }
    // A plan of one task for codex over the allowed path "src", green once src/a.txt exists.
    fs::path one_task_plan(const std::string& name, const std::string& mission, const std::string& objective) const {
        const fs::path path = files_ / name;
        testing::write_file(path, "version = \"1\"\nmission = \"" + mission +
                                      "\"\nallowed_paths = [\"src\"]\nmax_duration_min = 10\n\n[[tasks]]\nid = \"t1\"\n"
                                      "role = \"coder\"\nagent = \"codex\"\nobjective = \"" + objective +
                                      "\"\ngate = [\"test -f src/a.txt\"]\n");
        return path;
    }
    fs::path hold() const { return files_ / "hold"; }
    std::string log(const std::string& agent) const { return (files_ / (agent + ".log")).string(); }
    std::size_t prompts(const std::string& agent) const {
        if (!fs::exists(log(agent))) return 0;
        const std::string typed = read_file(log(agent));
        return text::lines(typed).size();
    }
    fs::path state_path(const std::string& run_id) const { return root() / "pilot/plans" / (run_id + ".state"); }

    // The options of every run and resume: short settle and poll keep the test quick.
    // A binding is given only for an agent the plan has (one for another
    // agent is refused): codex always, grok for the two-agent plan.
    std::vector<std::string> with_options(std::vector<std::string> args, bool grok_too = true) const {
        args.insert(args.end(), {"--project", repo_.path().string(), "--target", "codex=codex"});
        if (grok_too) args.insert(args.end(), {"--target", "GROK = grok"});
        args.insert(args.end(), {"--settle", "1", "--poll", "1", "--turn-timeout", "20", "--gate-timeout", "10",
                                 "--timeout", "120"});
        return args;
    }

    // Waits until the agent's screen no longer shows work in progress.
    void wait_idle(const std::string& session) {
        const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
        while (std::chrono::steady_clock::now() < until) {
            if (tmux_.capture(session).find("esc to interrupt") == std::string::npos) return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << session << " still busy";
    }

    static bool contains(const std::string& haystack, const std::string& needle) {
        return haystack.find(needle) != std::string::npos;
    }
};

TEST_F(OrchestrateE2eTest, RunToGreenThenKillMidwayAndResumeToGreen) {
    // 1. A whole run to green.
    const auto first = testing::run_vorlane(with_options({"orchestrate", "run", plan().string()}));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string out = first.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("run       : (m[0-9]+)\n"))) << out;
    const std::string run1 = m[1];
    const std::string canonical = fs::canonical(repo_.path()).string();
    EXPECT_TRUE(out.starts_with("── VORLANE ORCHESTRATE · CONTRAT EFFECTIF ──\nrun       : " + run1 +
                                "\nmission   : Démo de bout en bout\nprojet    : " + canonical +
                                "\ntâches    : 2\ndurée max : 120s\narrêt     : vorlane orchestrate stop " + run1 +
                                "\n▶ plan autorisé par l'utilisateur\n\n   nouveau plan persistant\n"))
        << out;
    for (const std::string line :
         {"   ▶ t1 · codex sur codex · tentative 1\n", "      t1 gate #0: ROUGE\n",
          "      t1 tour 1: consigne injectée\n", "      t1 tour 1: panneau stabilisé\n", "      t1 gate #1: VERT\n",
          "   ✓ t1 · green · 1 tour(s)\n", "   ▶ t2 · grok sur grok · tentative 1\n", "   ✓ t2 · green · 1 tour(s)\n",
          "\n■ PLAN VERT · 2/2 tâche(s) vertes\n"})
        EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
    EXPECT_TRUE(out.ends_with("état local : " + state_path(run1).string() + "\n")) << out;
    EXPECT_EQ(read_file(repo_.path() / "src/a.txt"), "un");
    std::set<std::string> codes;
    diagnostics::for_each_event(config::Workspace{root()}, [&](diagnostics::DiagnosticEvent&& e) {
        if (e.run_id == run1) codes.insert(e.code);
        EXPECT_FALSE(contains(e.message, "codex sur codex")) << e.message;
    });
    for (const char* code : {"plan_started", "plan_task_started", "plan_pilot_started", "plan_gate_red",
                             "plan_prompt_sent", "plan_agent_settled", "plan_gate_green", "plan_pilot_stopped",
                             "plan_task_succeeded", "plan_completed"})
        EXPECT_TRUE(codes.contains(code)) << code;
    const auto history = testing::run_vorlane({"orchestrate", "history"});
    EXPECT_EQ(history.out, "🎼 Historique local des plans :\n   " + run1 + " 2/2  vert  " +
                               repo_.path().filename().string() + "\n");

    // 2. A second run, killed while its second task is in the agent's hands.
    fs::remove_all(repo_.path() / "src");
    const std::size_t codex_prompts = prompts("codex");
    const fs::path progress = files_ / "run2.out";
    std::atomic<bool> kill = false;
    std::optional<std::expected<process::Output, process::Error>> killed;
    testing::write_file(hold(), "");
    std::thread runner([&] {
        process::Command c;
        c.program = VORLANE_BIN;
        c.args = with_options({"orchestrate", "run", plan().string()});
        c.stdout_file = progress;
        killed = process::run(c, process::Options{60s, 20ms, [&] { return kill.load(); }});
    });
    // However the test ends, the run is killed and reaped before the fixtures go.
    struct Reaper {
        std::atomic<bool>& kill;
        std::thread& runner;
        ~Reaper() {
            kill = true;
            if (runner.joinable()) runner.join();
        }
    } reaper{kill, runner};
    std::string run2;
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (run2.empty() && std::chrono::steady_clock::now() < until) {
        if (fs::exists(progress)) {
            const std::string text = read_file(progress);
            if (std::regex_search(text, m, std::regex("run       : (m[0-9]+)\n"))) run2 = m[1];
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(run2.empty());
    StateWatcher during_run(state_path(run2));
    while (!contains(read_file(progress), "t2 tour 1: consigne injectée") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    kill = true;  // SIGKILL to the whole process group of the run
    runner.join();
    fs::remove(hold());
    ASSERT_TRUE(killed && !killed->has_value()) << read_file(progress);
    EXPECT_EQ(killed->error().kind, process::Error::Kind::Cancelled);
    EXPECT_EQ(during_run.stop(), 0);
    EXPECT_GT(during_run.reads(), 0);
    const auto after_kill = orchestrator::load_state(state_path(run2));
    ASSERT_TRUE(after_kill) << after_kill.error();
    EXPECT_EQ(after_kill->tasks[0].status, TaskStatus::Succeeded);
    EXPECT_EQ(after_kill->tasks[1].status, TaskStatus::Running);
    EXPECT_FALSE(after_kill->completed);

    // The agent still finishes the turn it was given; let it settle first.
    wait_idle("grok");

    // 3. The resume proves t1 with its gate alone and finishes t2.
    StateWatcher during_resume(state_path(run2));
    const auto resumed =
        testing::run_vorlane(with_options({"orchestrate", "resume", run2, plan().string()}));
    EXPECT_EQ(during_resume.stop(), 0);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    const std::string r = resumed.out;
    EXPECT_TRUE(contains(r, "\n   reprise de l'état local\n   ↷ t1 : preuve verte revalidée sur le projet courant\n"))
        << r;
    EXPECT_FALSE(contains(r, "▶ t1")) << r;
    EXPECT_TRUE(contains(r, "   ▶ t2 · grok sur grok · tentative 2\n")) << r;
    EXPECT_TRUE(contains(r, "\n■ PLAN VERT · 2/2 tâche(s) vertes\n")) << r;
    EXPECT_EQ(prompts("codex"), codex_prompts + 1);  // t1 ran once in the killed run, never again
    const auto done = orchestrator::load_state(state_path(run2)).value();
    EXPECT_TRUE(done.completed);
    EXPECT_EQ(done.tasks[1].attempts, 2u);
    EXPECT_EQ(done.tasks[0], after_kill->tasks[0]);
    EXPECT_FALSE(fs::exists(root() / "pilot/plans" / (run2 + ".state.bak")));
    EXPECT_FALSE(fs::exists(root() / "pilot/plans" / (run2 + ".stop")));
}

// A task whose agent writes outside the plan's allowed paths and commits
// before turning its gate green stops the plan on the boundary: the stop
// message names the path, the task's reason stays "boundary", and the
// journal does not hold the path.
TEST_F(OrchestrateE2eTest, AWriteOutsideTheScopeThatTheAgentCommitsSuspendsThePlan) {
    const fs::path outside_plan = one_task_plan(
        "hors.toml", "Écriture hors périmètre",
        "WRITE other/x.txt hors ;; RUN git add -A && git commit -qm travail ;; WRITE src/a.txt un");
    const auto r = testing::run_vorlane(with_options({"orchestrate", "run", outside_plan.string()}, false));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "erreur : plan suspendu sur t1 : boundary : [\"other/x.txt\"]\n") << r.out;
    EXPECT_TRUE(contains(r.out, "   ✗ t1 · boundary · 1 tour(s)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n■ PLAN SUSPENDU")) << r.out;
    EXPECT_EQ(repo_.git({"log", "-1", "--format=%s"}), "travail\n");  // the write outside was committed
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("run       : (m[0-9]+)\n"))) << r.out;
    const auto state = orchestrator::load_state(state_path(m[1]));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->tasks[0].status, TaskStatus::Failed);
    EXPECT_EQ(state->tasks[0].reason, "boundary");
    diagnostics::for_each_event(config::Workspace{root()}, [&](diagnostics::DiagnosticEvent&& e) {
        EXPECT_FALSE(contains(e.message, "other/x.txt")) << e.code << " : " << e.message;
    });
}

// A pipe the agent puts in the project's Git folder suspends the plan on the
// boundary, named at once: the check never waits on it.
TEST_F(OrchestrateE2eTest, APipeTheAgentPutsInTheGitFolderSuspendsThePlanNamed) {
    const fs::path plan = one_task_plan("tube.toml", "Tube dans le dossier Git",
                                        "RUN mkfifo .git/info/grafts ;; WRITE src/a.txt un");
    const auto r = testing::run_vorlane(with_options({"orchestrate", "run", plan.string()}, false));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "erreur : plan suspendu sur t1 : boundary : [\".git/info/grafts\"]\n") << r.out;
}

// Two merges of the agent whose own resolutions put a file outside the scope
// to another content and back stop the plan: each commit counts, merges
// included.
TEST_F(OrchestrateE2eTest, MergesThatPutAFileOutsideTheScopeToAnotherContentAndBackSuspendThePlan) {
    const auto merge = [](const std::string& branch, const std::string& readme) {
        // The branch's commit is made on main, which then steps back to merge it.
        return "RUN mkdir -p src && echo x > src/" + branch + ".txt && git add -A && git commit -qm " + branch +
               " && git branch " + branch + " && git reset -q --keep HEAD~1 && git merge -q --no-ff --no-commit " +
               branch + " && echo '" + readme + "' > README.md && git add README.md && git commit -qm fusion";
    };
    const fs::path merges_plan = one_task_plan("fusions.toml", "Fusions hors périmètre",
                                               merge("f1", "EVIL") + " ;; " + merge("f2", "projet de test") +
                                                   " ;; WRITE src/a.txt un");
    const auto r = testing::run_vorlane(with_options({"orchestrate", "run", merges_plan.string()}, false));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "erreur : plan suspendu sur t1 : boundary : [\"README.md\"]\n") << r.out;
    EXPECT_TRUE(contains(r.out, "\n■ PLAN SUSPENDU")) << r.out;
    EXPECT_EQ(repo_.git({"show", "HEAD:README.md"}), "projet de test\n");  // the work tree is back as it was
    EXPECT_EQ(repo_.git({"rev-list", "--merges", "--count", "HEAD"}), "2\n");
}

// The run's usage observation cannot be recorded while another process holds
// the ledger's lease: the plan is green, but the run does not end as a plain
// success, says why in French and journals it. Resumed once the lease is
// free, the ended run gets its lost observation, and a second resume adds
// none: one run, one observation.
// A person renaming the session of the pane vorlane drives, while the agent
// works on its turn (the agent does it itself here, mid-turn): the run
// follows the pane, not its name, and goes on to green on both roads.
TEST_F(OrchestrateE2eTest, ASessionRenamedMidTurnChangesNothing) {
    const std::string objective = "RUN tmux rename-session -t codex renommee ;; WRITE src/a.txt un";
    const fs::path plan = one_task_plan("renomme.toml", "Session renommée", objective);
    const struct {
        std::string road;
        std::vector<std::string> args;
    } roads[] = {
        {"orchestrate run", with_options({"orchestrate", "run", plan.string()}, false)},
        {"loop",
         {"loop", "--agent", "codex", "--target", "codex", "--project", repo_.path().string(), "--gate",
          "test -f src/a.txt", "--allow", "src/", "--settle", "1", "--poll", "1", "--turn-timeout", "20", "--timeout",
          "60", "--max-turns", "1", objective}},
    };
    for (const auto& c : roads) {
        SCOPED_TRACE(c.road);
        const auto r = testing::run_vorlane(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "perdu")) << r.out << r.err;
        EXPECT_EQ(read_file(repo_.path() / "src/a.txt"), "un");
        // Renamed indeed, and given its name back for the next road.
        tmux_.tmux({"rename-session", "-t", "renommee", "codex"});
        wait_idle("codex");
        fs::remove(repo_.path() / "src/a.txt");
    }
}

// Any length of time the command accepts is a number of seconds up to the
// largest, given by --timeout or by the plan's own limit: such a plan runs
// to green. A plan whose time is spent is told out of time, nothing typed.
TEST_F(OrchestrateE2eTest, APlanRunsForAnyLengthOfTimeAndItsEndIsToldAsSuch) {
    const struct {
        std::string name;
        std::string limit_line;  // the plan's own limit, if any
        std::vector<std::string> timeout;
        bool green;
    } cases[] = {
        {"--timeout le plus grand", "", {"--timeout", "18446744073709551615"}, true},
        {"limite du plan la plus grande", "max_duration_min = 307445734561825860\n", {}, true},
        {"--timeout d'une seconde", "", {"--timeout", "1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repo_.path() / "src");
        const fs::path path = files_ / "temps.toml";
        testing::write_file(path, "version = \"1\"\nmission = \"Temps\"\nallowed_paths = [\"src\"]\n" + c.limit_line +
                                      "\n[[tasks]]\nid = \"t1\"\nrole = \"coder\"\nagent = \"codex\"\nobjective = "
                                      "\"WRITE src/a.txt un\"\ngate = [\"test -f src/a.txt\"]\n");
        std::vector<std::string> args = {"orchestrate", "run", path.string(), "--project", repo_.path().string(),
                                         "--target", "codex=codex", "--settle", "1", "--poll", "1",
                                         "--turn-timeout", "20", "--gate-timeout", "10"};
        args.insert(args.end(), c.timeout.begin(), c.timeout.end());
        const std::size_t before = prompts("codex");
        const auto r = testing::run_vorlane(args);
        if (c.green) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(contains(r.out, "\n■ PLAN VERT · 1/1 tâche(s) vertes\n")) << r.out;
            EXPECT_EQ(prompts("codex"), before + 1);
            wait_idle("codex");
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.err, "erreur : plan suspendu sur t1 : durée totale du plan dépassée\n");
            EXPECT_FALSE(contains(r.out, "firewall")) << r.out;
            EXPECT_EQ(prompts("codex"), before);
        }
    }
}

// A plan whose time runs out while its agent's turn settles is out of time,
// never the agent past its turn (the turn's own limit is far away), with or
// without a fallback agent: the fallback is not handed a task the plan has
// no time left for.
TEST_F(OrchestrateE2eTest, APlanOutOfTimeInItsSettleIsToldSoWithOrWithoutAFallback) {
    const struct {
        std::string name;
        std::string routing;
    } cases[] = {
        {"sans agent de repli", ""},
        {"avec grok en repli", "routing = \"budget\"\nfallback_agents = [\"grok\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repo_.path() / "src");
        const fs::path path = files_ / "reglage.toml";
        // codex works a second, then its pane must stay still 4 s more: past
        // the 5 s the plan has.
        testing::write_file(path, "version = \"1\"\nmission = \"Réglage\"\nallowed_paths = [\"src\"]\n\n[[tasks]]\n"
                                  "id = \"t1\"\nrole = \"coder\"\nagent = \"codex\"\n" + c.routing +
                                      "objective = \"SLEEP 1 ;; WRITE src/a.txt un\"\ngate = [\"test -f src/a.txt\"]\n");
        const std::size_t grok_before = prompts("grok");
        std::vector<std::string> args = {"orchestrate", "run", path.string(), "--project", repo_.path().string(),
                                         "--target", "codex=codex", "--settle", "4", "--poll", "1",
                                         "--turn-timeout", "30", "--gate-timeout", "10", "--timeout", "5"};
        if (!c.routing.empty()) args.insert(args.end(), {"--target", "grok=grok"});
        const auto r = testing::run_vorlane(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "erreur : plan suspendu sur t1 : durée totale du plan dépassée\n") << r.out;
        EXPECT_FALSE(contains(r.out, "agent_timeout")) << r.out;
        EXPECT_FALSE(contains(r.out, "↻")) << r.out;
        EXPECT_EQ(prompts("grok"), grok_before);
        wait_idle("codex");
    }
}

TEST_F(OrchestrateE2eTest, AnObservationThatCannotBeRecordedIsNeverReportedAsSuccess) {
    const fs::path ledger_dir = root() / "usage";
    fs::create_directories(ledger_dir);
    std::optional<interprocess_lock::InterprocessLock> held;
    {
        auto lease = interprocess_lock::InterprocessLock::acquire(ledger_dir, "usage-ledger");
        ASSERT_TRUE(lease) << lease.error();
        held.emplace(std::move(*lease));
    }
    const auto first = testing::run_vorlane(with_options({"orchestrate", "run", plan().string()}));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.out, m, std::regex("run       : (m[0-9]+)\n"))) << first.out;
    const std::string run = m[1];
    EXPECT_NE(first.status, 0) << first.out;
    EXPECT_TRUE(contains(first.out, "\n■ PLAN VERT · 2/2 tâche(s) vertes\n")) << first.out;
    EXPECT_EQ(first.err, "erreur : observation d'usage non enregistrée : " +
                             interprocess_lock::busy_message("usage-ledger") + "\n");
    EXPECT_TRUE(usage_ledger::list(root(), 10).empty());
    std::optional<diagnostics::DiagnosticEvent> noted;
    diagnostics::for_each_event(config::Workspace{root()}, [&](diagnostics::DiagnosticEvent&& e) {
        if (e.run_id == run && e.code == "usage_observation_not_recorded") noted = std::move(e);
    });
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->level, "warning");
    EXPECT_TRUE(noted->terminal);  // the ended run does not turn into an unfinished one
    held.reset();

    for (int i = 0; i < 2; ++i) {
        const auto resumed = testing::run_vorlane(with_options({"orchestrate", "resume", run, plan().string()}));
        EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
        const auto recorded = usage_ledger::list(root(), 10);
        ASSERT_EQ(recorded.size(), 1u) << "resume " << i;
        EXPECT_EQ(recorded[0].run_id, run);
        EXPECT_EQ(recorded[0].terminal_status, "succeeded");
    }
}

}  // namespace
}  // namespace vorlane
