/*
 * Checks the step that turns a prepared request into one authorised execution. The fixture
 * prepares a request against the availability held in ready_, then hands its id, digest and
 * confirmation back with that same member. In between, a test may change the availability, the
 * project file, the clock or the stored request, and afterwards it reads both stores to see what
 * was written. The remaining tests cover the two contract digests a GO records, the trimming of
 * old executions, the revalidation that compares an execution with the present state, and two
 * processes giving the same GO at once.
 */
#include "operator/go.hpp"

#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "operator/launch.hpp"
#include "operator/operator_fixtures.hpp"
#include "operator/prepare.hpp"
#include "operator/transitions.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/outcome.hpp"
#include "support/race.hpp"
#include "support/text.hpp"

namespace vorlane::operator_execution {
namespace {

using namespace operator_::testing;
using operator_::OperatorAvailabilitySnapshot;
using operator_::OperatorRequest;
using operator_::OperatorTargetBinding;
using vorlane::testing::outcome;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;


// A digest must move when something the user agreed to moves, and stay put otherwise. The name,
// notes and repository can change under a valid GO; an added allowed path cannot.
TEST(ContractDigests, CoverWhatTheUserApprovedOnly) {
    projects::ProjectProfile p;
    p.id = "demo";
    p.name = "Demo";
    p.kind = "app";
    p.local_path = "/srv/demo";
    p.allowed_paths = {"src/", "docs/"};
    p.gates = {"make test"};
    p.preferred_agents = {"codex"};
    p.configured = true;
    const std::string digest = project_contract_digest(p);
    // Pins the exact text that is hashed: a version line, then one value per line, with each list
    // entry on its own line and no newline at the end. Changing this layout changes the digest of
    // every project, so executions already authorised would no longer match their contract.
    EXPECT_EQ(digest, digest::sha256_hex("project-contract-v1\ndemo\napp\n/srv/demo\nsrc/\ndocs/\nmake test\ncodex\ntrue"));
    auto renamed = p;
    renamed.name = "Autre";
    renamed.notes = "notes";
    renamed.repository = "git@x";
    EXPECT_EQ(project_contract_digest(renamed), digest);
    // Separators are normalised before hashing, so \srv\demo and /srv/demo are the same contract.
    auto backslashes = p;
    backslashes.local_path = "\\srv\\demo";
    EXPECT_EQ(project_contract_digest(backslashes), digest);
    auto wider = p;
    wider.allowed_paths.push_back("tests/");
    EXPECT_NE(project_contract_digest(wider), digest);

    const std::vector<OperatorTargetBinding> one = {{"codex", "c:0.0"}, {"zudar", "z:0.0"}};
    // Same agents in the opposite order and on other panes. The digest covers agent names only,
    // whatever their order, so a worker may change pane without breaking the contract.
    const std::vector<OperatorTargetBinding> other = {{"zudar", "w:1.0"}, {"codex", "x:2.0"}};
    EXPECT_EQ(worker_contract_digest(one), digest::sha256_hex("operator-workers-v1\ncodex\nzudar"));
    EXPECT_EQ(worker_contract_digest(other), worker_contract_digest(one));
    // With no worker bound, the header line and its newline are still hashed, so an empty team has
    // a digest of its own.
    EXPECT_EQ(worker_contract_digest({}), digest::sha256_hex("operator-workers-v1\n"));
}

// The clock runs: these tests fork processes that take leases, and a lease
// stamped by a clock held in the past would look stale to them.
class Go : public OperatorWorkspace {
protected:
    // Used both to prepare and to give the GO. A test that changes it between the two calls plays
    // a team that changed in the meantime.
    OperatorAvailabilitySnapshot ready_ = snapshot({pane("codex", "demo", "c:0.0"), local("qwen")});

    OperatorRequest prepared(const std::string& task = kTask, const Names& agents = {"codex", "qwen"},
                             const std::string& intent = "consult_only") {
        auto r = operator_::prepare_with_availability(ws(), "demo", task, agents, intent, 900, ready_);
        EXPECT_TRUE(r) << r.error();
        return r->request;
    }

    // Sends back the request's own id and digest, so a refusal seen through this helper comes from
    // the confirmation, the stored state, the clock or ready_, not from a mistyped reference.
    Result<AuthorizeResult> go(const OperatorRequest& r, const std::string& confirmation = "GO") {
        return authorize_with_availability(ws(), r.request_id, r.request_sha256, confirmation, ready_);
    }

    // Counts what is in the execution store, to show that a refusal left no record behind.
    std::size_t executions() const { return list_unlocked(root()).size(); }
};

TEST_F(Go, AuthorisesOneExecutionAndClaimsTheRequest) {
    const std::uint64_t now = message::now_stamp();
    // Nothing is forked in this test, so the clock can be held: created_at must equal now exactly,
    // and the refresh further down must equal now + 5.
    clock::Override clock(now);
    const auto r = prepared();
    // Blanks and newlines around the word are ignored. Its case is not: the next test has "go" and
    // "Go" refused.
    auto a = go(r, " \n GO \t");
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->deduplicated);
    const auto& e = a->execution;
    EXPECT_TRUE(e.execution_id.starts_with("ox")) << e.execution_id;
    EXPECT_EQ(e.request_id, r.request_id);
    EXPECT_EQ(e.request_sha256, r.request_sha256);
    EXPECT_EQ(e.selected_agents, r.selected_agents);
    EXPECT_EQ(e.task_sha256, r.task_sha256);
    EXPECT_EQ(e.project_contract_sha256, project_contract_digest(profile()));
    // Two agents are selected but only codex runs in a pane. The local qwen has no target, so it
    // does not enter the worker digest.
    EXPECT_EQ(e.target_bindings_sha256, worker_contract_digest({{"codex", "c:0.0"}}));
    EXPECT_EQ(e.created_at, now);
    EXPECT_EQ(e.expires_at, r.expires_at);
    EXPECT_EQ(e.status, "authorized");
    EXPECT_EQ(e.stage, "authorized");
    EXPECT_EQ(e.launch_attempts, 0u);
    EXPECT_FALSE(e.launched_at || e.reason);
    // The execution handed back is the one on disk, field for field, so a caller need not load it
    // again.
    EXPECT_EQ(load(ws(), e.execution_id)->to_json(), e.to_json());
    EXPECT_EQ(operator_::load(ws(), r.request_id)->status, "claimed");

    // The limit of 10 leaves room for a second event to show up, so a size of one proves that the
    // GO was journalled once.
    const auto events =
        diagnostics::recent(ws(), 10, diagnostics::EventFilter{std::nullopt, "operator-executor", std::nullopt});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "operator_conversation_go_recorded");
    EXPECT_EQ(events[0].run_id, e.execution_id);
    EXPECT_EQ(events[0].state, "authorized");
    EXPECT_EQ(events[0].deadline_at, r.expires_at);

    // The same GO again returns the same execution, refreshed.
    clock.advance(std::chrono::seconds(5));
    auto again = go(r);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->deduplicated);
    EXPECT_EQ(again->execution.execution_id, e.execution_id);
    EXPECT_EQ(again->execution.updated_at, now + 5);
    EXPECT_EQ(executions(), 1u);
}

TEST_F(Go, RefusalsStartNothingAndWriteNoExecution) {
    const auto r = prepared();
    auto wrong = r;
    // Each row spoils one input. "abc" is not a digest at all, while 64 zeros are well formed but
    // belong to another request, and the two get different messages. The last row is accepted: a
    // leading blank and upper case in the digest are normalised away.
    struct Case {
        std::string confirmation, id, digest, message;
    } cases[] = {
        {"go", r.request_id, r.request_sha256, "confirmation conversationnelle attendue: GO"},
        {"Go", r.request_id, r.request_sha256, "confirmation conversationnelle attendue: GO"},
        {"GO!", r.request_id, r.request_sha256, "confirmation conversationnelle attendue: GO"},
        {"OK", r.request_id, r.request_sha256, "confirmation conversationnelle attendue: GO"},
        {"GO", "op0", r.request_sha256, "demande Operator introuvable"},
        {"GO", r.request_id, "abc", "empreinte SHA-256 invalide"},
        {"GO", r.request_id, std::string(64, '0'), "empreinte Operator differente"},
        {"GO", r.request_id, " " + text::ascii_upper(r.request_sha256), ""},
    };
    for (const auto& c : cases) {
        auto a = authorize_with_availability(ws(), c.id, c.digest, c.confirmation, ready_);
        EXPECT_EQ(outcome(a), c.message) << c.confirmation << " " << c.digest;
        // The accepted row is exempt because it does create an execution. It has to stay last, or
        // the rows after it would no longer count zero.
        if (!c.message.empty()) {
            EXPECT_EQ(executions(), 0u) << c.confirmation;
        }
    }
}

TEST_F(Go, TheProjectAndTheTeamMustStillHold) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string message;
    } cases[] = {
        {"an agent went away",
         [this] { ready_ = snapshot({local("qwen")}); },
         "configuration Operator non eligible au GO: agent_manual_session_required:codex,"
         "agent_not_consult_ready:codex"},
        {"a second session appeared",
         [this] { ready_.agents.push_back(pane("codex", "demo", "c:1.0")); },
         "configuration Operator non eligible au GO: agent_target_ambiguous:codex"},
        {"the project file is gone",
         [this] { fs::remove(root() / "projects" / "demo.project"); },
         "projet Operator inconnu"},
    };
    // The request is prepared while everything holds, and the change comes just before the GO, so
    // the refusal can only come from the GO's own check. The request must stay pending, so that it
    // can still be used once the cause is repaired.
    for (const auto& c : cases) {
        const auto r = prepared(kTask + " " + c.name);
        const auto saved = ready_;
        c.change();
        EXPECT_EQ(outcome(go(r)), c.message) << c.name;
        EXPECT_EQ(executions(), 0u) << c.name;
        EXPECT_EQ(operator_::load(ws(), r.request_id)->status, "pending") << c.name;
        // Undoes the change before the next row: one row deletes the project file, and without
        // both restorations the next prepare would run in a broken setup.
        ready_ = saved;
        save_project(base_profile("demo", project_dir()));
    }

    // Two cloud agents on one pane: eligible one by one, but one pane cannot
    // carry two agents.
    ready_ = snapshot({worker("codex", "demo", "w:0.0"), worker("zudar", "demo", "z:0.0"), local("qwen")});
    // Prepared while the two workers have separate panes, because the clash must appear only at
    // the GO.
    const auto build = prepared(kTask, {"codex", "zudar"}, "consult_then_build");
    // Entry 1 is zudar. Moving it from z:0.0 to w:0.0 puts it on the pane codex already has.
    ready_.agents[1].target = "w:0.0";
    EXPECT_EQ(outcome(go(build)), "une session tmux ne peut pas etre liee a deux agents");
    EXPECT_EQ(executions(), 0u);

    // A build needs its gates: a project file rewritten without them refuses the GO.
    ready_ = snapshot({worker("codex", "demo", "w:0.0"), worker("zudar", "demo", "z:0.0"), local("qwen")});
    auto gateless = base_profile("demo", project_dir());
    gateless.gates.clear();
    save_project(gateless);
    // The same request serves again, since the refusal above left it unclaimed. The panes are
    // distinct once more, which leaves the missing gates as the only reason to refuse.
    EXPECT_EQ(outcome(go(build)), "configuration Operator non eligible au GO: objective_gate_missing");
}

// With the workspace inside the project, or inside its Git folder, neither a
// request nor an execution is written there: both are refused, saying why.
TEST_F(Go, AWorkspaceInsideTheProjectGetsNoRequestAndNoExecution) {
    const std::uint64_t now = message::now_stamp();
    clock::Override clock(now);
    for (const std::string home : {"vorlane-home", ".git/vorlane"}) {
        SCOPED_TRACE(home);
        const config::Workspace inner{project_dir() / home};
        ASSERT_TRUE(projects::save(inner, base_profile("demo", project_dir())));
        // Prepare refuses such a workspace, so the pending request is written straight into the
        // store. Without it the GO would stop at an unknown request and never reach the check on
        // the workspace.
        const auto request = operator_::testing::make_request("op1", "pending", now, now + 900);
        {
            // The inner block releases the store locks before the calls below, which use the same
            // store.
            auto locks = operator_::lock_store(inner);
            ASSERT_TRUE(locks) << locks.error();
            ASSERT_TRUE(operator_::persist_unlocked(inner, request));
        }
        // Taken after the setup has written its own files, so any difference later was made by the
        // two refused calls.
        const auto before = vorlane::testing::tree_listing(project_dir());
        const auto prepared = operator_::prepare_with_availability(inner, "demo", kTask + " ici", {"codex", "qwen"},
                                                                   "consult_only", 900, ready_);
        const auto authorized =
            authorize_with_availability(inner, request.request_id, request.request_sha256, "GO", ready_);
        const std::string refusal =
            "l'espace de travail de vorlane (« " + (fs::canonical(project_dir()) / home).string() + " ») est dans le projet : ";
        for (const std::string& error : {outcome(prepared), outcome(authorized)})
            EXPECT_TRUE(error.starts_with(refusal)) << error;
        EXPECT_EQ(vorlane::testing::tree_listing(project_dir()), before);
    }
}

// Walks the clock around the expiry E of one request: at E + 1 it has expired, at E the store
// refuses the execution, and at E - 1 the GO passes.
TEST_F(Go, ExpiryAndTheRequestsStatus) {
    const std::uint64_t now = message::now_stamp();
    clock::Override clock(now);
    const auto r = prepared();
    clock.set_seconds(r.expires_at + 1);
    EXPECT_EQ(outcome(go(r)), "demande Operator expiree");
    // At the expiry second the request is still live, but an execution
    // created then would expire as it is born: the store refuses it.
    clock.set_seconds(r.expires_at);
    EXPECT_EQ(outcome(go(r)), "chronologie d'execution invalide");
    EXPECT_EQ(operator_::load(ws(), r.request_id)->status, "pending");
    clock.set_seconds(r.expires_at - 1);
    // Works on the request refused twice above: neither refusal claimed it or changed its status.
    auto last_second = go(r);
    ASSERT_TRUE(last_second) << last_second.error();

    // Claimed elsewhere (the desktop lane) without an execution.
    clock.set_seconds(now);
    const auto elsewhere = prepared(kTask + " ailleurs");
    // A claim with no execution behind it gives the GO nothing to hand back, so it is refused
    // instead of counting as a repeat.
    ASSERT_TRUE(operator_::claim(ws(), elsewhere.request_id, elsewhere.request_sha256));
    EXPECT_EQ(outcome(go(elsewhere)), "la demande n'attend plus de GO conversationnel");

    // Consulted: the existing execution is returned; declined: refused.
    const auto done = prepared(kTask + " fini");
    auto first = go(done);
    ASSERT_TRUE(first);
    // The stored request is edited directly, in place of a real consultation.
    auto req = *operator_::load(ws(), done.request_id);
    req.status = "consulted";
    req.consultation_id = "j1";
    req.consultation_run_id = "m1";
    store(req);
    auto again = go(done);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->deduplicated);
    EXPECT_EQ(again->execution.execution_id, first->execution.execution_id);
    req.status = "declined";
    req.consultation_id.reset();
    req.consultation_run_id.reset();
    store(req);
    // The execution from the first GO still exists here, yet it is not returned: the request's
    // status decides whether a repeated GO may resume.
    EXPECT_EQ(outcome(go(done)), "demande non reprenable depuis declined");

    // An execution of the request under another digest.
    const auto other = prepared(kTask + " autre");
    // This record names the request but carries the fixture's digest instead of the request's own.
    // Finding an execution by request id is therefore not enough; its digest must match too.
    auto stray = make_execution("ox1", "authorized", now, now + 900, other.request_id);
    store(stray);
    EXPECT_EQ(outcome(go(other)), "execution existante liee a une autre empreinte");
}

// The request store's lease is held by another process: the claim fails after
// the record was written, and the record goes again, so that no execution
// exists for a request that was not claimed.
TEST_F(Go, ARefusedClaimLeavesNoExecution) {
    const auto r = prepared();
    // One pipe for each direction: the child reports on held whether it has the lease, and waits
    // on release before letting it go.
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child dies with its parent, so a failed assertion cannot leave the lease held for long,
    // and it leaves through _exit so that it never runs the rest of the test program.
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        auto lease = interprocess_lock::InterprocessLock::acquire(operator_::requests_dir(ws()), "operator");
        char c = lease ? 'y' : 'n';
        (void)!::write(held[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has answered. Without this wait the GO could run before the lease is
    // taken, and succeed.
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(outcome(go(r)), "verrou inter-processus operator occupe; reessaie dans quelques secondes");
    (void)!::write(release[1], "x", 1);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(executions(), 0u);
    // Still pending, so the same GO can be given again once the lease is free.
    EXPECT_EQ(operator_::load(ws(), r.request_id)->status, "pending");
}

TEST_F(Go, RetentionKeepsThe200NewestAndEveryUnfinishedExecution) {
    const std::vector<std::string> statuses = {"failed", "succeeded", "cancelled", "paused", "failed"};
    for (int i = 0; i < 204; ++i) {
        // Ids run from ox100 to ox303, and updated_at grows with them, so the lowest numbers are
        // the oldest. Only the first five vary in status, which puts the single paused one at
        // ox103.
        auto e = make_execution("ox" + std::to_string(100 + i), i < 5 ? statuses[i] : "succeeded", 1000, 2000,
                                "op" + std::to_string(i));
        e.updated_at = 1000 + static_cast<std::uint64_t>(i);
        store(e);
    }
    // The GO adds record 205, and it is this write that trims the store.
    ASSERT_TRUE(go(prepared()));
    // The 200 newest are the new execution and ox105 to ox303. Of the five older ones, ox103 is
    // paused and stays on top of that number, which gives 201; the four finished ones go.
    EXPECT_EQ(executions(), 201u);
    EXPECT_TRUE(load(ws(), "ox103"));  // paused
    for (const char* gone : {"ox100", "ox101", "ox102", "ox104"}) EXPECT_FALSE(load(ws(), gone)) << gone;
}

TEST_F(Go, RevalidationRefusesWhatChangedSinceTheGo) {
    const auto r = prepared();
    auto a = go(r);
    ASSERT_TRUE(a);
    const auto e = a->execution;
    // Read back after the GO, because revalidation compares the execution with the request as it
    // is stored now, already claimed.
    const auto request = *operator_::load(ws(), r.request_id);

    auto contract = revalidate_contract_with_availability(ws(), e, request, ready_);
    ASSERT_TRUE(contract) << contract.error();
    EXPECT_EQ(contract->project_root, fs::canonical(project_dir()));
    EXPECT_EQ(contract->bindings, (std::vector<OperatorTargetBinding>{{"codex", "c:0.0"}}));
    // Another pane for the same agent is the same team.
    auto moved = snapshot({pane("codex", "demo", "c:7.0"), local("qwen")});
    EXPECT_TRUE(revalidate_contract_with_availability(ws(), e, request, moved));

    // The same two agents in another order. Unlike in the worker digest, the order of the selected
    // agents is part of what was agreed.
    auto changed_team = e;
    changed_team.selected_agents = {"qwen", "codex"};
    EXPECT_EQ(outcome(revalidate_contract_with_availability(ws(), changed_team, request, ready_)),
              "demande Operator modifiee depuis le GO");
    // Only the recorded worker digest differs here, so the refusal shows that it is compared with
    // the workers bound now.
    auto other_workers = e;
    other_workers.target_bindings_sha256 = worker_contract_digest({{"zudar", "z:0.0"}});
    EXPECT_EQ(outcome(revalidate_contract_with_availability(ws(), other_workers, request, ready_)),
              "equipe de workers modifiee depuis le GO");
    EXPECT_EQ(outcome(revalidate_contract_with_availability(ws(), e, request, snapshot({local("qwen")}))),
              "preflight d'execution refuse: agent_manual_session_required:codex,agent_not_consult_ready:codex");

    // One more gate is enough: gates are part of the project digest that the execution recorded at
    // its GO.
    auto gated = base_profile("demo", project_dir());
    gated.gates.push_back("make check");
    save_project(gated);
    EXPECT_EQ(outcome(revalidate_contract_with_availability(ws(), e, request, ready_)),
              "contrat projet modifie depuis le GO");
    fs::remove(root() / "projects" / "demo.project");
    EXPECT_EQ(outcome(revalidate_contract_with_availability(ws(), e, request, ready_)), "projet Operator introuvable");
}

// Two processes pass the same GO at the same instant and each launches what
// it got: one execution, and at most one executor started while it lives (it
// waits for its stop file; one that had died would be replaced at once).
TEST_F(Go, TwoGoRacingFromTwoProcessesStartAtMostOneExecutor) {
    const vorlane::testing::TempDir logs;
    // Set before any process is forked, so that both racers and the executors they start inherit
    // the log and the mode.
    env_.set("VORLANE_STAND_IN_LOG", (logs.path() / "starts.jsonl").string());
    env_.set("VORLANE_STAND_IN_MODE", "executor");
    const fs::path stand_in = VORLANE_EXECUTOR_STAND_IN;
    // The executors that wrote their start line so far.
    const auto starts = [&] {
        const std::string log = vorlane::testing::read_file(logs.path() / "starts.jsonl");
        std::size_t n = 0;
        for (auto line : text::lines(log)) n += text::contains(line, "\"event\":\"started\"");
        return n;
    };
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const auto r = prepared(kTask + " tour " + std::to_string(round));
        // Each racer runs in its own process and can report only an exit code. The codes 3 and 4
        // stand for a refused GO and a failed launch.
        const auto codes = vorlane::testing::race_in_processes(2, [&](int) {
            auto a = go(r);
            if (!a) {
                std::fprintf(stderr, "GO: %s\n", a.error().c_str());
                return 3;
            }
            auto l = launch(ws(), a->execution.execution_id, [&]() -> Result<fs::path> { return stand_in; });
            if (!l) {
                std::fprintf(stderr, "launch: %s\n", l.error().c_str());
                return 4;
            }
            // The units digit says whether the execution was already there, the tens digit whether
            // this process started the executor. The process that creates need not be the one that
            // starts: 10 with 1 and 0 with 11 are both good rounds.
            return (a->deduplicated ? 1 : 0) + (l->spawned ? 10 : 0);
        });
        // One creates, the other is handed the same execution; one starts.
        int created = 0, spawned = 0;
        for (int code : codes) {
            // Checked before counting, since the digits mean nothing in a failure code.
            ASSERT_TRUE(code == 0 || code == 1 || code == 10 || code == 11) << "round " << round << ": " << code;
            created += code % 10 == 0;
            spawned += code >= 10;
        }
        EXPECT_EQ(created, 1) << "round " << round;
        EXPECT_EQ(spawned, 1) << "round " << round;
        const auto e = find_by_request(ws(), r.request_id);
        ASSERT_TRUE(e);
        // The process that started nothing must not have used up one of the execution's starts
        // either.
        EXPECT_EQ(e->launch_attempts, 1u);
        // Once its executor has written its start (a cancellation may end an
        // executor before its first step), it ends on the stop file.
        EXPECT_TRUE(vorlane::testing::wait_until([&] { return starts() > static_cast<std::size_t>(round); }));
        ASSERT_TRUE(cancel(ws(), e->execution_id));
    }
    EXPECT_EQ(executions(), static_cast<std::size_t>(kRounds));
    // Compared over the whole log, so an extra executor that wrote its line after its own round's
    // checks is still caught here.
    EXPECT_EQ(starts(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace vorlane::operator_execution
