#include "operator/launch.hpp"

#include "mcp/operator_control_mcp.hpp"
#include "support/stale_files.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "operator/finish.hpp"
#include "operator/go.hpp"
#include "operator/operator_fixtures.hpp"
#include "operator/prepare.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::operator_execution {
namespace {

using namespace operator_::testing;
using vorlane::testing::outcome;
using vorlane::testing::read_file;
using vorlane::testing::write_file;
namespace fs = std::filesystem;

// True while the process runs (a zombie has ended).
bool alive(int pid) {
    auto stat = files::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// True when the process has ended within `limit` (it may still be leaving
// after writing its last line).
bool ends_within(int pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The state letter of a process ('T' when stopped), 0 when there is none.
char state_of(int pid) {
    auto stat = files::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 0;
}

// Kills a process the test started, however the test ends.
struct KilledAtEnd {
    int pid;
    ~KilledAtEnd() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

// Waits until the process is stopped (two minutes at most, then false).
bool stops(int pid) {
    for (int i = 0; i < 12000; ++i) {
        if (state_of(pid) == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Launch : public OperatorWorkspace {
protected:
    void SetUp() override {
        OperatorWorkspace::SetUp();
        env_.set("VORLANE_STAND_IN_LOG", log().string());
        env_.unset("VORLANE_STAND_IN_MODE");
        // A plain stand-in stays alive until the test ends: whether a start
        // is still "starting" never depends on how fast a process ends.
        write_file(hold(), "");
        env_.set("VORLANE_STAND_IN_HOLD", hold().string());
    }
    void TearDown() override {
        std::filesystem::remove(hold());
        OperatorWorkspace::TearDown();
    }

    fs::path hold() const { return logs_.path() / "hold"; }

    fs::path log() const { return logs_.path() / "stand-in.jsonl"; }
    static Result<fs::path> stand_in() { return fs::path(VORLANE_EXECUTOR_STAND_IN); }

    // The stand-in's lines, once at least `count` of them are there (two minutes at most).
    std::vector<json::Json> lines(std::size_t count) const {
        std::vector<json::Json> out;
        for (int i = 0; i < 12000; ++i) {
            out.clear();
            const std::string text = files::read_text_or_empty(log());
            for (auto line : text::lines(text))
                if (auto j = json::parse_strict(line)) out.push_back(*j);
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }

    OperatorExecution authorized_execution(const std::string& task = kTask) {
        const auto snap = snapshot({pane("codex", "demo", "c:0.0"), local("qwen")});
        auto r = operator_::prepare_with_availability(ws(), "demo", task, {"codex", "qwen"}, "consult_only", 900, snap);
        EXPECT_TRUE(r) << r.error();
        auto a = authorize_with_availability(ws(), r->request.request_id, r->request.request_sha256, "GO", snap);
        EXPECT_TRUE(a) << a.error();
        return a->execution;
    }

    std::vector<diagnostics::DiagnosticEvent> executor_events() const {
        return diagnostics::recent(ws(), 50, diagnostics::EventFilter{std::nullopt, "operator-executor", std::nullopt});
    }

    // The executor lease of `id` held by this live process.
    interprocess_lock::InterprocessLock live_executor(const std::string& id) const {
        auto lease = interprocess_lock::InterprocessLock::acquire(executions_dir(root()), executor_lock_name(id));
        EXPECT_TRUE(lease) << lease.error();
        return std::move(*lease);
    }

    // The pid of a child process that holds the lease `name` of the
    // executions folder until it is killed (or the test process ends); -1
    // when it could not take it.
    pid_t held_by_child(const std::string& name) const {
        int held[2];
        if (::pipe(held) != 0) return -1;
        const pid_t owner = ::fork();
        if (owner == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            auto lease = interprocess_lock::InterprocessLock::acquire(executions_dir(root()), name);
            char c = lease ? 'y' : 'n';
            (void)!::write(held[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        char c = 0;
        const bool took = owner > 0 && ::read(held[0], &c, 1) == 1 && c == 'y';
        ::close(held[0]);
        ::close(held[1]);
        EXPECT_TRUE(took) << "the child could not take the lease " << name;
        if (!took && owner > 0) {
            ::kill(owner, SIGKILL);
            ::waitpid(owner, nullptr, 0);
        }
        return took ? owner : -1;
    }

    // The executor lease of `id` left behind by a process killed while
    // holding it.
    void dead_executor(const std::string& id) const {
        const pid_t owner = held_by_child(executor_lock_name(id));
        ASSERT_GT(owner, 0);
        ::kill(owner, SIGKILL);
        ::waitpid(owner, nullptr, 0);
        ASSERT_EQ(executor_presence(root(), id), ExecutorPresence::Dead);
    }

    // The pid of the stand-in's first line of `event` (two minutes at most).
    int pid_of(const std::string& event) const {
        for (int i = 0; i < 12000; ++i) {
            for (const auto& line : lines(0))
                if (line["event"] == event) return line["pid"].get<int>();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the stand-in never wrote " << event;
        return -1;
    }

    std::size_t observations(const std::string& id) const {
        std::size_t n = 0;
        for (const auto& o : usage_ledger::list(root(), 10)) n += o.execution_id == id;
        return n;
    }

    // Ended by a cancellation past its bound: "cancelled", its executor
    // gone, its unsealed request declined and its one observation recorded.
    void expect_ended_past_the_bound(const OperatorExecution& e, int executor) const {
        const auto ended = load(ws(), e.execution_id);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, "cancelled");
        EXPECT_EQ(ended->reason, "execution annulee");
        EXPECT_TRUE(ends_within(executor, std::chrono::seconds(30)));
        EXPECT_EQ(operator_::load(ws(), e.request_id)->status, "declined");
        EXPECT_EQ(observations(e.execution_id), 1u);
    }

    vorlane::testing::TempDir logs_;
};

TEST_F(Launch, StartsTheProgramDetachedWithExactlyItsTwoArguments) {
    auto e = make_execution("ox1", "authorized", 1000, 99'999'999'999);
    e.reason = "lancement du moteur impossible: avant";
    store(e);
    // The launcher itself runs without VORLANE_HOME: the workspace is passed on.
    env_.unset("VORLANE_HOME");
    auto l = launch(ws(), " ox1 ", stand_in);
    ASSERT_TRUE(l) << l.error();
    EXPECT_TRUE(l->spawned);
    EXPECT_EQ(l->execution.launch_attempts, 1u);
    EXPECT_TRUE(l->execution.launched_at);
    EXPECT_FALSE(l->execution.reason);
    EXPECT_EQ(l->execution.status, "authorized");

    const auto started = lines(1);
    ASSERT_EQ(started.size(), 1u);
    const auto& s = started[0];
    EXPECT_EQ(s["args"], json::Json({"operator-execute", "ox1"}));
    EXPECT_EQ(s["home"], root().string());
    EXPECT_EQ(s["streams"], json::Json({"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(s["fds"], json::Json({0, 1, 2}));  // nothing else of the launcher
    EXPECT_EQ(s["sid"], s["pid"]);               // a session of its own
    EXPECT_NE(s["sid"].get<int>(), ::getsid(0));
    EXPECT_NE(s["ppid"].get<int>(), ::getpid());  // not the launcher's child

    auto self = running_executable();
    ASSERT_TRUE(self);
    EXPECT_EQ(fs::canonical(*self), fs::canonical("/proc/self/exe"));
}

TEST_F(Launch, TwentySecondGuardAndFourStarts) {
    const std::uint64_t now = message::now_stamp();
    clock::Override clock(now);
    store(make_execution("ox1", "authorized", 1000, now + 900));
    auto first = launch(ws(), "ox1", stand_in);
    ASSERT_TRUE(first && first->spawned);
    clock.advance(std::chrono::seconds(5));
    const std::string before = read_file(execution_path(root(), "ox1"));
    auto second = launch(ws(), "ox1", stand_in);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->spawned);
    EXPECT_EQ(read_file(execution_path(root(), "ox1")), before);

    const std::uint64_t at = now + 5;
    struct Case {
        const char* name;
        std::string status;
        std::optional<std::uint64_t> launched_at;
        std::uint32_t attempts;
        std::string expected;  // "spawned", "kept" or the refusal
        bool starting = false;  // its note names a live start that never took its lease
    } cases[] = {
        {"paused, started 20 s ago", "paused", at - 20, 1, "spawned"},
        {"paused, started 19 s ago", "paused", at - 19, 1, "kept"},
        {"start stamped in the future", "authorized", at + 100, 1, "kept"},
        {"three starts made", "authorized", at - 60, 3, "spawned"},
        {"four starts made", "authorized", at - 60, 4, "budget de relance Operator atteint"},
        {"never started, four counted", "authorized", std::nullopt, 4, "budget de relance Operator atteint"},
    };
    int n = 10;
    for (const auto& c : cases) {
        const std::string id = "ox" + std::to_string(++n);
        auto e = make_execution(id, c.status, 1000, now + 900);
        e.launched_at = c.launched_at;
        e.launch_attempts = c.attempts;
        store(e);
        const std::string stored = read_file(execution_path(root(), id));
        auto l = launch(ws(), id, stand_in);
        const std::string got = !l ? l.error() : l->spawned ? "spawned" : "kept";
        EXPECT_EQ(got, c.expected) << c.name;
        if (got == "spawned") {
            EXPECT_EQ(l->execution.launch_attempts, c.attempts + 1) << c.name;
            EXPECT_EQ(l->execution.launched_at, at) << c.name;
        } else {
            EXPECT_EQ(read_file(execution_path(root(), id)), stored) << c.name;
        }
    }
}

TEST_F(Launch, StatusesThatStartNothing) {
    // Final, or carried by a live executor.
    std::vector<interprocess_lock::InterprocessLock> held;
    for (const char* status : {"succeeded", "failed", "cancelled", "cancelling", "running", "building"}) {
        const std::string id = std::string("ox-") + status;
        store(make_execution(id, status));
        if (!is_terminal(status)) held.push_back(live_executor(id));
        auto l = launch(ws(), id, stand_in);
        ASSERT_TRUE(l) << status << ": " << l.error();
        EXPECT_FALSE(l->spawned) << status;
        EXPECT_EQ(l->execution.launch_attempts, 0u) << status;
        EXPECT_EQ(l->execution.status, status);
    }
    store(make_execution("ox-consulted", "consulted"));
    held.push_back(live_executor("ox-consulted"));
    EXPECT_EQ(outcome(launch(ws(), "ox-consulted", stand_in)), "execution non lancable depuis consulted");
    EXPECT_EQ(outcome(launch(ws(), "ox 1", stand_in)), "identifiant execution invalide");
    EXPECT_EQ(outcome(launch(ws(), "ox-absent", stand_in)), "execution Operator introuvable");
    write_file(execution_path(root(), "ox-broken"), "{}");
    EXPECT_EQ(outcome(launch(ws(), "ox-broken", stand_in)), "execution Operator corrompue");
    EXPECT_TRUE(lines(0).empty());
}

TEST_F(Launch, AProgramThatCannotStartIsReportedAndCounted) {
    store(make_execution("ox1", "authorized", 1000, 99'999'999'999));
    auto missing = [] { return Result<fs::path>(fs::path("/nonexistent/vorlane")); };
    const std::string system = "fichier ou dossier introuvable";
    EXPECT_EQ(outcome(launch(ws(), "ox1", missing)), "lancement du moteur Operator impossible: " + system);
    auto e = load(ws(), "ox1");
    EXPECT_EQ(e->launch_attempts, 1u);
    EXPECT_TRUE(e->launched_at);
    EXPECT_EQ(e->reason, diagnostics::sanitize_message("lancement du moteur impossible: " + system));
    // An immediate retry waits for the guard.
    auto retry = launch(ws(), "ox1", missing);
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry->spawned);

    store(make_execution("ox2", "authorized", 1000, 99'999'999'999));
    auto unknown = [] { return Result<fs::path>(fail("executable Vorlane introuvable: x")); };
    EXPECT_EQ(outcome(launch(ws(), "ox2", unknown)), "executable Vorlane introuvable: x");
    EXPECT_EQ(load(ws(), "ox2")->launch_attempts, 1u);
}

TEST_F(Launch, CancelBeforeTheExecutorBeganDeclinesAndEndsIt) {
    const auto e = authorized_execution();
    auto c = cancel(ws(), e.execution_id);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->status, "cancelled");
    EXPECT_EQ(c->stage, "cancelled");
    EXPECT_EQ(c->reason, "execution annulee");
    EXPECT_TRUE(c->finished_at);
    // The stop file is written here too: an executor started in that moment stops.
    EXPECT_EQ(read_file(stop_path(root(), e.execution_id)), "cancel\n");
    const auto request = operator_::load(ws(), e.request_id);
    EXPECT_EQ(request->status, "declined");
    EXPECT_EQ(request->reason, "execution annulee avant lancement");

    const auto events = executor_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].code, "operator_headless_cancelled");
    EXPECT_EQ(events[0].level, "warning");
    EXPECT_EQ(events[0].message, "execution annulee");
    EXPECT_TRUE(events[0].terminal);
    EXPECT_FALSE(events[0].retryable);
    auto usage = usage_ledger::list(root(), 10);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].terminal_status, "cancelled");
    EXPECT_EQ(usage[0].run_id, e.execution_id);
    EXPECT_EQ(usage[0].surface, "operator");
    EXPECT_EQ(usage[0].gate_runs, 0u);
    EXPECT_FALSE(usage[0].gate_success);

    const std::string after = read_file(execution_path(root(), e.execution_id));
    auto again = cancel(ws(), e.execution_id);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(execution_path(root(), e.execution_id)), after);
    EXPECT_EQ(usage_ledger::list(root(), 10).size(), 1u);
}

// An executor stopped as it came up, before it took its lease: the
// cancellation that ends its execution at once ends that process too (its
// launcher's note names it), as it ends one that holds its lease.
TEST_F(Launch, CancelEndsAnExecutorStoppedBeforeItsLease) {
    const std::uint64_t now = message::now_stamp();
    const struct {
        const char* name;
        std::string status;
    } cases[] = {{"authorized, first start", "authorized"}, {"paused, resumed", "paused"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("VORLANE_STAND_IN_MODE", "stop_before_lease");
        std::filesystem::remove(log());
        std::string id;
        if (c.status == "authorized") {
            id = authorized_execution().execution_id;
        } else {
            id = "ox-paused";
            store(make_execution(id, "paused", 1000, now + 900));
        }
        auto l = launch(ws(), id, stand_in);
        ASSERT_TRUE(l && l->spawned) << (l ? "" : l.error());
        const int pid = pid_of("started");
        const KilledAtEnd started{pid};
        ASSERT_TRUE(stops(pid));
        ASSERT_EQ(executor_presence(root(), id), ExecutorPresence::Starting);

        auto cancelled = cancel(ws(), id);
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->status, "cancelled");
        EXPECT_TRUE(ends_within(pid, std::chrono::seconds(30)));
        EXPECT_EQ(observations(id), 1u);
    }
}

// Nothing orders an executor at work and a cancellation once the stop file
// is written: the executor may meet it and end its execution before the
// cancellation reads the record back under the execution locks. The answer
// is then the ending the executor wrote, never "cancelling" written over it.
TEST_F(Launch, ACancelThatItsExecutorEndsFirstAnswersWithItsEnding) {
    auto running = make_execution("ox1", "running");
    running.stage = "consultation";
    store(running);
    const auto executor = live_executor("ox1");
    // The execution locks are held elsewhere: the cancellation waits for them
    // once its stop file is written.
    const pid_t holder = held_by_child(std::string(kLeaseName));
    ASSERT_GT(holder, 0);
    std::optional<Result<OperatorExecution>> answer;
    std::thread asking([&] { answer = cancel(ws(), "ox1"); });
    // Meanwhile the executor meets the stop file and ends its execution, as
    // under the locks that the child holds for it, then lets them go.
    for (int i = 0; i < 12000 && !fs::exists(stop_path(root(), "ox1")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto ended = *load(ws(), "ox1");
    end_change(kCancelled, "codex : codex a été annulé et est revenu au compositeur")(ended, message::now_stamp());
    ASSERT_TRUE(persist_unlocked(root(), ended));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    asking.join();

    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "");
    EXPECT_EQ((*answer)->status, "cancelled");
    EXPECT_EQ((*answer)->reason, "codex : codex a été annulé et est revenu au compositeur");
    EXPECT_EQ(load(ws(), "ox1")->status, "cancelled");
}

TEST_F(Launch, CancelOfARunningExecutionLeavesItToItsExecutor) {
    store(make_execution("ox1", "running"));
    const auto executor1 = live_executor("ox1");
    auto c = cancel(ws(), "ox1");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->status, "cancelling");
    EXPECT_EQ(c->stage, "cancelling");
    EXPECT_EQ(c->reason, "annulation demandee");
    EXPECT_EQ(read_file(stop_path(root(), "ox1")), "cancel\n");

    auto building = make_execution("ox2", "building");
    building.consultation_id = "j2";
    building.build_run_id = "m2";
    store(building);
    const auto executor2 = live_executor("ox2");
    ASSERT_TRUE(cancel(ws(), "ox2"));
    EXPECT_EQ(read_file(stop_path(root(), "ox2")), "cancel\n");
    EXPECT_EQ(read_file(root() / "pilot" / "plans" / "m2.stop"), "cancel\n");
    EXPECT_EQ(cancel(ws(), "ox2")->status, "cancelling");
    EXPECT_TRUE(usage_ledger::list(root(), 10).empty());
}

TEST_F(Launch, CancelOfAPausedBuildCancelsItsJourney) {
    auto j = journey::JourneyState::consulted("j1", "demo", "m0", std::string(64, 'b'), std::string(64, 'c'),
                                              std::string(64, 'd'), 1000, 99'999'999'999);
    ASSERT_TRUE(j && journey::persist_consulted(root(), *j));
    ASSERT_TRUE(journey::authorize(root(), "j1", "m1"));
    ASSERT_TRUE(journey::mark_building(root(), "j1", "m1"));
    ASSERT_TRUE(journey::pause_build(root(), "j1", "m1", "gate rouge", 1, 2, std::nullopt, 3));
    auto paused = make_execution("ox1", "paused", 1000, 99'999'999'999);
    paused.consultation_id = "j1";
    paused.build_run_id = "m1";
    store(paused);

    auto c = cancel(ws(), "ox1");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->status, "cancelled");
    EXPECT_EQ(journey::load(root(), "j1")->status, "cancelled");
    EXPECT_EQ(journey::load(root(), "j1")->reason, "human_cancelled");
    // A resumed build would stop at the plan run's stop file.
    EXPECT_EQ(read_file(stop_path(root(), "ox1")), "cancel\n");
    EXPECT_EQ(read_file(root() / "pilot" / "plans" / "m1.stop"), "cancel\n");

    auto lost = make_execution("ox2", "paused", 1000, 99'999'999'999);
    lost.consultation_id = "j-absent";
    lost.build_run_id = "m2";
    store(lost);
    EXPECT_EQ(outcome(cancel(ws(), "ox2")), "parcours inconnu");
    EXPECT_EQ(load(ws(), "ox2")->status, "paused");
}

TEST_F(Launch, CancelOfAFinalOrUnknownExecution) {
    store(make_execution("ox1", "failed"));
    const std::string before = read_file(execution_path(root(), "ox1"));
    auto c = cancel(ws(), "ox1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, "failed");
    EXPECT_EQ(read_file(execution_path(root(), "ox1")), before);
    EXPECT_FALSE(fs::exists(stop_path(root(), "ox1")));
    for (const char* id : {"ox9", "ox 1", ""}) EXPECT_EQ(outcome(cancel(ws(), id)), "execution Operator introuvable");
}

TEST_F(Launch, FinishingAFinalExecutionRecordsNothingMore) {
    auto e = make_execution("ox1", "running", 1000, 99'999'999'999);
    e.launch_attempts = 3;
    e.started_at = 1000;
    store(e);
    write_file(stop_path(root(), "ox1"), "cancel\n");
    auto done = finish_execution(root(), "ox1", true, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, "succeeded");
    EXPECT_FALSE(fs::exists(stop_path(root(), "ox1")));
    EXPECT_EQ(executor_events()[0].message, "Mission terminee avec gates verts.");
    auto usage = usage_ledger::list(root(), 10);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].retries, 2u);
    EXPECT_EQ(usage[0].gate_runs, 1u);
    EXPECT_TRUE(usage[0].gate_success);
    EXPECT_EQ(usage[0].task_class, "hard");
    EXPECT_EQ(usage[0].human_interventions, 1u);

    // A late cancellation's finish leaves the success as it is.
    auto late = finish_execution(root(), "ox1", false, "execution annulee");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, "succeeded");
    EXPECT_EQ(usage_ledger::list(root(), 10).size(), 1u);
    EXPECT_EQ(executor_events().size(), 1u);

    const auto none = plan_checkpoint(root(), "m-absent");
    EXPECT_FALSE(none.failed_task);
    EXPECT_EQ(none.completed_tasks + none.total_tasks + none.gate_runs, 0u);
}

// While another holder keeps the usage ledger's lease through every try,
// the finish still ends the execution, but its observation's loss is
// journalled and named in the final event: it is never silently dropped.
TEST_F(Launch, AFinishWhoseObservationCannotBeRecordedSaysSo) {
    auto e = make_execution("ox1", "running", 1000, 99'999'999'999);
    e.started_at = 1000;
    store(e);
    fs::create_directories(usage_ledger::ledger_dir(root()));
    auto held = interprocess_lock::InterprocessLock::acquire(usage_ledger::ledger_dir(root()), "usage-ledger");
    ASSERT_TRUE(held) << held.error();
    auto done = finish_execution(root(), "ox1", true, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, "succeeded");
    EXPECT_TRUE(usage_ledger::list(root(), 10).empty());
    const std::string lost =
        "observation d'usage non enregistrée : " + interprocess_lock::busy_message("usage-ledger");
    const auto events = executor_events();  // newest first
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, "operator_headless_succeeded");
    EXPECT_EQ(events[0].message, "Mission terminee avec gates verts. ; " + lost);
    EXPECT_TRUE(events[0].terminal);
    EXPECT_EQ(events[1].code, "operator_usage_not_recorded");
    EXPECT_EQ(events[1].level, "warning");
    EXPECT_EQ(events[1].message, lost);
}

// A cancellation at any moment between the GO and the executor's first step:
// the executor is launched from another process while the cancellation comes
// after a delay that grows round after round. Whatever the order, the
// execution ends "cancelled" and no executor is left running.
TEST_F(Launch, ACancelAtAnyMomentLeavesNoExecutorRunning) {
    env_.set("VORLANE_STAND_IN_MODE", "executor");
    constexpr int kRounds = 12;
    std::size_t seen = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto e = authorized_execution(kTask + " tour " + std::to_string(round));
        const pid_t launcher = ::fork();
        ASSERT_GE(launcher, 0);
        if (launcher == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            auto l = launch(ws(), e.execution_id, stand_in);
            ::_exit(l && l->spawned ? 0 : 1);
        }
        ::usleep(static_cast<useconds_t>(round * 1500));
        auto c = cancel(ws(), e.execution_id);
        ASSERT_TRUE(c) << c.error();
        int status = 0;
        ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
        const bool spawned = WIFEXITED(status) && WEXITSTATUS(status) == 0;

        // Every executor that started has ended (it found the execution
        // ended, or saw its stop file, or, caught before it took its lease,
        // was ended by the cancellation, perhaps before it wrote a line),
        // and the record says cancelled.
        seen += spawned ? 1 : 0;
        const auto all = lines(0);
        std::size_t started = 0;
        for (const auto& line : all) {
            if (line["event"] == "started") {
                ++started;
                EXPECT_TRUE(ends_within(line["pid"].get<int>(), std::chrono::seconds(30))) << "round " << round;
            } else {
                EXPECT_TRUE(line["outcome"] == "stopped" || line["outcome"] == "ended") << line.dump();
            }
        }
        EXPECT_LE(started, seen) << "round " << round;
        EXPECT_EQ(load(ws(), e.execution_id)->status, "cancelled") << "round " << round;
    }
}

// An executor asked to cancel that no longer moves (stopped here): the
// answer is "cancelling" at once, and asking again within the bound leaves
// the record as the first request wrote it; asked past the bound, the
// executor's process group is ended and the execution ends cancelled, its
// request declined and its one observation recorded.
TEST_F(Launch, AnExecutorThatDoesNotEndItsCancelledExecutionIsEndedPastTheBound) {
    env_.set("VORLANE_STAND_IN_MODE", "executor");
    const auto e = authorized_execution();
    auto l = launch(ws(), e.execution_id, stand_in);
    ASSERT_TRUE(l && l->spawned) << (l ? "" : l.error());
    const int pid = lines(1).at(0)["pid"].get<int>();
    for (int i = 0; i < 12000 && load(ws(), e.execution_id)->status != "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(load(ws(), e.execution_id)->status, "running");
    for (int i = 0; i < 12000 && !fs::exists(executor_process_path(root(), e.execution_id)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // "running" is saved while the executor still holds the locks: taken
    // once here, they are known released, and the stop below cannot catch
    // the executor holding them (the next test's case).
    { ASSERT_TRUE(lock_executions(root())); }
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    const std::uint64_t now = message::now_stamp();
    clock::Override clock(now);
    auto first = cancel(ws(), e.execution_id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, "cancelling");
    const std::string asked = read_file(execution_path(root(), e.execution_id));
    clock.advance(std::chrono::seconds(kCancelBoundSeconds - 1));
    auto again = cancel(ws(), e.execution_id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "cancelling");
    EXPECT_EQ(read_file(execution_path(root(), e.execution_id)), asked);
    EXPECT_TRUE(alive(pid));

    clock.advance(std::chrono::seconds(1));
    auto ended = cancel(ws(), e.execution_id);
    ASSERT_TRUE(ended) << ended.error();
    expect_ended_past_the_bound(e, pid);
}

// An executor stopped while it holds the execution locks: no request can
// change any execution record, so the first cancellation is refused busy
// after the lock's usual wait, and so is one asked again within the bound.
// The bound runs from that first request all the same (its stop file carries
// its time): asked again past it, by hand or by the control server itself,
// the cancellation ends the executor, whose locks then belong to a dead
// holder, and ends the execution with its one observation; another
// request's GO then starts.
TEST_F(Launch, AnExecutorStoppedHoldingTheExecutionLocksIsEndedByACancelPastTheBound) {
    const std::string busy = interprocess_lock::busy_message(kLeaseName);
    for (const bool by_control_server : {false, true}) {
        SCOPED_TRACE(by_control_server ? "the control server asks again" : "asked again by hand");
        env_.set("VORLANE_STAND_IN_MODE", "stop_in_lock");
        std::filesystem::remove(log());
        const auto e = authorized_execution(kTask + (by_control_server ? " serveur" : " main"));
        auto l = launch(ws(), e.execution_id, stand_in);
        ASSERT_TRUE(l && l->spawned) << (l ? "" : l.error());
        const int pid = pid_of("holding");
        const KilledAtEnd stopped{pid};
        ASSERT_TRUE(stops(pid));

        if (by_control_server) {
            const auto answer = operator_control_mcp::tool_payload(
                ws(), "vorlane_operator_cancel_execution", json::Json{{"execution_id", e.execution_id}});
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message, busy);
            EXPECT_TRUE(cancel_pending(ws(), e.execution_id));
            std::optional<OperatorExecution> ended;
            // The second ask comes past the bound: only a hung test waits a minute.
            for (int i = 0; i < 6000; ++i) {
                ended = load(ws(), e.execution_id);
                if (!ended || is_terminal(ended->status)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(ended);
            // Its observation is recorded once the record has ended.
            for (int i = 0; i < 12000 && observations(e.execution_id) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            clock::Override clock(message::now_stamp());
            EXPECT_EQ(outcome(cancel(ws(), e.execution_id)), busy);
            EXPECT_TRUE(cancel_pending(ws(), e.execution_id));
            clock.advance(std::chrono::seconds(kCancelBoundSeconds - 1));
            EXPECT_EQ(outcome(cancel(ws(), e.execution_id)), busy);
            EXPECT_TRUE(alive(pid));
            clock.advance(std::chrono::seconds(1));
            auto ended = cancel(ws(), e.execution_id);
            ASSERT_TRUE(ended) << ended.error();
        }
        expect_ended_past_the_bound(e, pid);
        EXPECT_FALSE(cancel_pending(ws(), e.execution_id));

        env_.unset("VORLANE_STAND_IN_MODE");
        const auto other = authorized_execution(kTask + (by_control_server ? " autre serveur" : " autre main"));
        auto go = launch(ws(), other.execution_id, stand_in);
        ASSERT_TRUE(go) << go.error();
        EXPECT_TRUE(go->spawned);
    }
}

// The note names the executor exactly, as the owner of its lease: a note
// that names anything else than the live holder of the execution's executor
// lease running `operator-execute <id>` ends nothing, even past the bound
// and even when it names a process whose arguments read so.
TEST_F(Launch, ANoteThatDoesNotNameTheExecutorEndsNothing) {
    const std::uint64_t now = message::now_stamp();
    const std::string id = "ox-decoy";
    auto e = make_execution(id, "cancelling", 1000, now + 900);
    e.launched_at = now - 120;
    e.updated_at = now - 60;
    store(e);
    const pid_t holder = held_by_child(executor_lock_name(id));
    ASSERT_GT(holder, 0);
    const std::string holder_text =
        read_file(executions_dir(root()) / ("." + executor_lock_name(id) + ".lease") / "owner");

    // A process whose arguments hold "operator-execute <id>", in a group of
    // its own, until its standard input ends.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t decoy = ::fork();
    ASSERT_GE(decoy, 0);
    if (decoy == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
        ::dup2(input[0], 0);
        ::close(input[1]);
        ::execl("/bin/sh", "sh", "-c", "read x", "operator-execute", id.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    std::optional<stale_files::ProcessMark> mark;
    for (int i = 0; i < 12000; ++i) {
        const auto cmdline = files::read_prefix("/proc/" + std::to_string(decoy) + "/cmdline", 4096);
        if (cmdline && text::contains(*cmdline, std::string("operator-execute") + '\0' + id)) {
            mark = stale_files::mark_of(static_cast<std::uint32_t>(decoy));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(mark);
    auto reused = *mark;
    ++reused.start_ticks;

    const struct {
        const char* name;
        std::string note;
    } cases[] = {
        {"the decoy's bare pid, as an earlier note", std::to_string(decoy) + "\n"},
        {"the decoy named exactly, but it holds no lease", interprocess_lock::owner_text_of(*mark, now, 7)},
        {"the decoy's pid with another start (reused)", interprocess_lock::owner_text_of(reused, now, 7)},
        {"the lease's holder, which is no executor", holder_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(executor_process_path(root(), id), c.note);
        auto kept = cancel(ws(), id);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(kept->status, "cancelling");
        EXPECT_TRUE(alive(decoy));
        EXPECT_TRUE(alive(holder));
    }
    ::close(input[1]);
    ::waitpid(decoy, nullptr, 0);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

// The start guard protects only an executor that may still be alive: a
// resume after the executor started last has died (before it took its lease,
// or holding it) starts a new one at once, inside the guard; one beside a
// live executor starts none.
TEST_F(Launch, AResumeAfterTheExecutorDiedStartsANewOneAtOnce) {
    const struct {
        const char* name;
        std::string mode;
        std::string status_before_the_kill;
        ExecutorPresence presence_before_the_kill;
    } cases[] = {
        {"stopped before it took its lease", "stop_before_lease", "authorized", ExecutorPresence::Starting},
        {"holding its lease", "executor", "running", ExecutorPresence::Alive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("VORLANE_STAND_IN_MODE", c.mode);
        std::filesystem::remove(log());
        clock::Override clock(message::now_stamp());
        const auto e = authorized_execution(kTask + " " + c.mode);
        auto first = launch(ws(), e.execution_id, stand_in);
        ASSERT_TRUE(first && first->spawned) << (first ? "" : first.error());
        const int pid = pid_of("started");
        const KilledAtEnd started{pid};
        if (c.mode == "stop_before_lease") {
            ASSERT_TRUE(stops(pid));
        }
        for (int i = 0; i < 12000 && load(ws(), e.execution_id)->status != c.status_before_the_kill; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(load(ws(), e.execution_id)->status, c.status_before_the_kill);
        for (int i = 0; i < 12000 && executor_presence(root(), e.execution_id) != c.presence_before_the_kill; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(executor_presence(root(), e.execution_id), c.presence_before_the_kill);

        auto beside = launch(ws(), e.execution_id, stand_in);
        ASSERT_TRUE(beside) << beside.error();
        EXPECT_FALSE(beside->spawned) << "beside a live executor";

        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(ends_within(pid, std::chrono::seconds(30)));
        env_.unset("VORLANE_STAND_IN_MODE");
        auto resumed = launch(ws(), e.execution_id, stand_in);
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_TRUE(resumed->spawned) << "the executor died inside the start guard";
        EXPECT_EQ(resumed->execution.launch_attempts, 2u);
        EXPECT_EQ(lines(2).size(), 2u);
    }
}

// The executor holds its lease for a whole run, up to about an hour: while
// its owner lives it is never taken over, however old; once the owner is
// gone it is.
// An execution that an executor should be carrying, whose executor is gone:
// a resume starts a new one at once when the dead lease is found, or once
// the start guard has passed when there is no lease at all; a cancellation
// ends it by itself, as its executor would have.
TEST_F(Launch, AnExecutionWhoseExecutorDiedIsTakenOver) {
    const std::uint64_t now = message::now_stamp();
    clock::Override clock(now);
    struct Case {
        const char* name;
        std::string status;
        bool dead_lease;
        std::optional<std::uint64_t> launched_at;
        std::string expected;  // "spawned", "kept" or the refusal
        bool starting = false;  // its note names a live start that never took its lease
    } cases[] = {
        {"consultation, executor killed just after its start", "running", true, now - 2, "spawned"},
        {"sealed, executor killed", "consulted", true, now - 300, "spawned"},
        {"build, executor killed", "building", true, now - 300, "spawned"},
        {"build, no lease, started long ago", "building", false, now - 300, "spawned"},
        {"build, no lease, started 5 s ago", "building", false, now - 5, "kept"},
        {"build, executor killed, budget spent", "building", true, now - 300, "budget de relance Operator atteint"},
        {"build, a start stuck before its lease, 5 s ago", "building", false, now - 5, "kept", true},
        {"build, a start stuck before its lease, long ago", "building", false, now - 300, "spawned", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "ox-dead" + std::to_string(++n);
        auto e = make_execution(id, c.status, 1000, now + 900);
        e.launched_at = c.launched_at;
        e.launch_attempts = std::string_view(c.expected).starts_with("budget") ? 4 : 1;
        store(e);
        if (c.dead_lease) dead_executor(id);
        if (c.starting)
            write_file(executor_process_path(root(), id),
                       interprocess_lock::owner_text_of_this_process(now, message::unique_id()));
        auto l = launch(ws(), id, stand_in);
        const std::string got = !l ? l.error() : l->spawned ? "spawned" : "kept";
        EXPECT_EQ(got, c.expected) << c.name;
        if (got != "spawned") continue;
        EXPECT_EQ(l->execution.launch_attempts, 2u) << c.name;
        EXPECT_EQ(l->execution.launched_at, now) << c.name;
        EXPECT_EQ(l->execution.status, c.status) << c.name << ": the new executor moves it";
        // A second resume right after finds no dead executor any more.
        auto again = launch(ws(), id, stand_in);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->spawned) << c.name;
    }

    // Cancelled: a "cancelling" execution whose executor died is ended by a
    // resume as by a cancellation; a running one is ended at once, its
    // unsealed request declined.
    store(make_execution("ox-cancelling", "cancelling", 1000, now + 900));
    dead_executor("ox-cancelling");
    auto ended = launch(ws(), "ox-cancelling", stand_in);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_FALSE(ended->spawned);
    EXPECT_EQ(ended->execution.status, "cancelled");

    const auto snap = snapshot({pane("codex", "demo", "c:0.0"), local("qwen")});
    auto prepared = operator_::prepare_with_availability(ws(), "demo", kTask, {"codex", "qwen"}, "consult_only", 900, snap);
    ASSERT_TRUE(prepared) << prepared.error();
    auto authorized = authorize_with_availability(ws(), prepared->request.request_id,
                                                  prepared->request.request_sha256, "GO", snap);
    ASSERT_TRUE(authorized) << authorized.error();
    const std::string id = authorized->execution.execution_id;
    ASSERT_TRUE(update(root(), id, stage_change("running", "consultation")));
    dead_executor(id);
    auto cancelled = cancel(ws(), id);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_EQ(cancelled->reason, "execution annulee");
    EXPECT_EQ(operator_::load(ws(), cancelled->request_id)->status, "declined");
    EXPECT_EQ(usage_ledger::list(root(), 10).size(), 2u) << "one observation per cancelled execution";
    EXPECT_EQ(lines(5).size(), 5u) << "one executor started per takeover";
}

TEST_F(Launch, TheExecutorLeaseOutlivesAnHourWhileItsOwnerLives) {
    const std::string name = executor_lock_name("ox1");
    const pid_t owner = held_by_child(name);
    ASSERT_GT(owner, 0);
    const fs::path lease_dir = executions_dir(root()) / ("." + name + ".lease");

    {
        // An hour and more later. (Nothing here draws a unique id: one drawn
        // an hour ahead would stay ahead for the rest of the process.)
        clock::Override clock(message::now_stamp() + 3700);
        EXPECT_FALSE(interprocess_lock::lease_is_stale(lease_dir));
        EXPECT_EQ(outcome(interprocess_lock::InterprocessLock::acquire(executions_dir(root()), name)),
                  interprocess_lock::busy_message(name));
        ::kill(owner, SIGKILL);
        ::waitpid(owner, nullptr, 0);
        EXPECT_TRUE(interprocess_lock::lease_is_stale(lease_dir));
    }
    EXPECT_TRUE(interprocess_lock::InterprocessLock::acquire(executions_dir(root()), name));
}

// An execution whose executor died after its fourth start: no launch may
// take it up any more, so it is parked "paused" with why, which the views
// show as waiting for a person, and a build's journey is reconciled with
// it; asking again writes nothing more, and a cancellation still ends it.
// One whose executor lives is left to it.
TEST_F(Launch, AnExecutionLeftWithItsLaunchBudgetSpentIsParkedForAPerson) {
    const std::uint64_t now = message::now_stamp();
    struct Case {
        const char* name;
        std::string status, stage;
        bool build;
        std::string parked_stage;
    } cases[] = {
        {"consultation", "running", "consultation", false, "relaunch_exhausted"},
        {"build", "building", "build_running", true, "build_interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("ox-spent-") + c.name;
        auto e = make_execution(id, c.status, 1000, now + 900);
        e.stage = c.stage;
        e.launch_attempts = 4;
        e.launched_at = now - 300;
        if (c.build) {
            e.consultation_id = "j-" + id;
            e.consultation_run_id = "m1";
            e.build_run_id = "m-" + id;
            auto j = journey::JourneyState::consulted(*e.consultation_id, "demo", "m1", std::string(64, 'b'),
                                                      std::string(64, 'e'), std::string(64, 'f'), now, now + 3600);
            ASSERT_TRUE(j) << j.error();
            ASSERT_TRUE(journey::persist_consulted(root(), *j));
            ASSERT_TRUE(journey::authorize(root(), *e.consultation_id, *e.build_run_id));
            ASSERT_TRUE(journey::mark_building(root(), *e.consultation_id, *e.build_run_id));
        }
        store(e);
        dead_executor(id);
        EXPECT_EQ(outcome(launch(ws(), id, stand_in)), "budget de relance Operator atteint");
        const auto parked = load(ws(), id).value();
        EXPECT_EQ(parked.status, "paused");
        EXPECT_EQ(parked.stage, c.parked_stage);
        EXPECT_EQ(parked.reason, kBudgetSpent);
        if (c.build) {
            EXPECT_EQ(journey::load(root(), *e.consultation_id)->status, "paused");
        }

        const std::string stored = read_file(execution_path(root(), id));
        EXPECT_EQ(outcome(launch(ws(), id, stand_in)), "budget de relance Operator atteint");
        EXPECT_EQ(read_file(execution_path(root(), id)), stored);

        auto cancelled = cancel(ws(), id);
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->status, "cancelled");
        if (c.build) {
            EXPECT_EQ(journey::load(root(), *e.consultation_id)->status, "cancelled");
        }
    }

    auto alive = make_execution("ox-spent-alive", "building", 1000, now + 900);
    alive.launch_attempts = 4;
    alive.launched_at = now - 300;
    store(alive);
    const auto executor = live_executor("ox-spent-alive");
    const std::string stored = read_file(execution_path(root(), "ox-spent-alive"));
    auto kept = launch(ws(), "ox-spent-alive", stand_in);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->spawned);
    EXPECT_EQ(read_file(execution_path(root(), "ox-spent-alive")), stored);
}

}  // namespace
}  // namespace vorlane::operator_execution
