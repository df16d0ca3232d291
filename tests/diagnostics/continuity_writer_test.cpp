// The continuity writer: a build's state created once, its transitions with
// their refusals and retry delays, the file it writes, and the readers that
// recovery uses.

#include "diagnostics/continuity_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <limits>
#include <thread>

#include "support/fixtures.hpp"
#include "support/json.hpp"

namespace vorlane::continuity {
namespace {

namespace fs = std::filesystem;

// This 64-character seal is one the constructor accepts; the refusal test passes "abc" to get the
// seal error.
const std::string kSeal(64, 'b');
constexpr std::uint64_t kNow = 1'000'000;

// Folds both results into one string, so a table can hold an expected status ("ok:building") and
// an expected refusal (the bare error text) in the same column.
std::string outcome(const Result<ContinuityState>& r) { return r ? "ok:" + r->status : r.error(); }

class ContinuityWriter : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }

    // Builds the state in memory only; nothing is on disk until begin. The agents are passed
    // unsorted and with a duplicate on purpose: the first test expects {"codex", "zudar"} back.
    ContinuityState fresh(const std::string& run, std::uint64_t now = kNow) {
        auto s = ContinuityState::new_with_policy(run, "c-journey", "atelier-vorlane",
                                                  "generated-plans/build-1.toml", {"zudar", "codex", "codex"}, kSeal,
                                                  now);
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return *s;
    }
    // Has to return void because ASSERT_TRUE returns without a value. A failure here ends this
    // helper, not the test that called it.
    void begun(const std::string& run, std::uint64_t now = kNow) { ASSERT_TRUE(begin(ws(), fresh(run, now))); }
    // Raw bytes rather than a parsed state, so a test can show that a refused call left the file
    // exactly as it was.
    std::string file(const std::string& run) const { return testing::read_file(state_path(ws(), run)); }
};

TEST_F(ContinuityWriter, NewStateIsBuildingAndItsFileHasTheRecordsForm) {
    // The spaces around the id are trimmed by the constructor, and load below trims them as well.
    // A space inside the id is refused instead.
    const ContinuityState s = fresh(" m1 ");
    EXPECT_EQ(s.run_id, "m1");
    EXPECT_EQ(s.status, "building");
    EXPECT_EQ(s.required_agents, (std::vector<std::string>{"codex", "zudar"}));
    EXPECT_EQ(s.max_retries, 12u);
    EXPECT_EQ(s.retry_count, 0u);
    EXPECT_EQ(s.created_at, kNow);
    EXPECT_EQ(s.updated_at, kNow);

    auto path = begin(ws(), s);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, root() / "continuity" / "m1.json");
    const std::string text = file("m1");
    EXPECT_EQ(text, json::dump_pretty(s.to_json()));
    EXPECT_NE(text.back(), '\n');
    // The first 49 characters pin the two-space indentation and the schema as the first key,
    // running up to the opening letter of the second key.
    EXPECT_EQ(text.substr(0, 49), "{\n  \"schema\": \"vorlane-continuity-state-v1\",\n  \"r");
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load(ws(), " m1 ")->to_json(), s.to_json());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root() / "continuity")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"m1.json"}) << "no temporary file, backup or lease left";
}

TEST_F(ContinuityWriter, ConstructorAndBeginRefusals) {
    // Each call below spoils one argument of an otherwise valid set, so the error returned can
    // come from that argument only.
    const auto made = [](std::string run, std::vector<std::string> agents, std::string plan, std::string seal) {
        auto s = ContinuityState::new_with_policy(run, "j", "p", plan, std::move(agents), seal, kNow);
        return s ? std::string("ok") : s.error();
    };
    const std::string plan = "generated-plans/b.toml";
    EXPECT_EQ(made("m 1", {"codex"}, plan, kSeal), "identifiant de continuite invalide");
    EXPECT_EQ(made("m1", {}, plan, kSeal), "continuite sans agent autorise");
    EXPECT_EQ(made("m1", {"inconnu"}, plan, kSeal), "agent de continuite inconnu");
    EXPECT_EQ(made("m1", {"codex"}, "plans/b.toml", kSeal), "le Work Plan doit rester sous generated-plans");
    EXPECT_EQ(made("m1", {"codex"}, plan, "abc"), "empreinte de politique de continuité invalide");

    // begin validates before taking any lock, and never overwrites.
    ContinuityState empty = fresh("m2");
    // Clearing the list after construction gets past the constructor's own check, so the refusal
    // that follows must come from begin. The missing directory then shows that it refused before
    // creating anything.
    empty.required_agents.clear();
    EXPECT_EQ(begin(ws(), empty).error(), "continuite sans agent autorise");
    EXPECT_FALSE(fs::exists(root() / "continuity"));
    begun("m2");
    const std::string first = file("m2");
    // The second state differs by its times (kNow + 7), so an overwrite would change the bytes
    // compared on the next line.
    EXPECT_EQ(begin(ws(), fresh("m2", kNow + 7)).error(), "un run de continuite avec cet identifiant existe deja");
    EXPECT_EQ(file("m2"), first);
}

TEST_F(ContinuityWriter, TransitionsAndTheirRefusals) {
    using Op = std::function<Result<ContinuityState>(const config::Workspace&, const std::string&)>;
    // Each operation is fixed to one reason and one time, which gives them all the same signature
    // and lets the roads and cases below store them.
    const Op pause_op = [](auto& w, auto& r) { return pause(w, r, "quota_exhausted", kNow + 10); };
    const Op defer_op = [](auto& w, auto& r) { return defer(w, r, "session_unavailable", kNow + 10); };
    const Op resume_op = [](auto& w, auto& r) { return resume(w, r, kNow + 10); };
    const Op finish_ok = [](auto& w, auto& r) { return finish(w, r, true, std::nullopt, kNow + 10); };
    const Op finish_bad = [](auto& w, auto& r) { return finish(w, r, false, "gate rouge", kNow + 10); };
    const Op cancel_op = [](auto& w, auto& r) { return cancel(w, r, kNow + 10); };
    // The state reached by a road of transitions from "building".
    const std::map<std::string, std::vector<Op>> roads = {
        {"building", {}},
        {"waiting_resources", {pause_op}},
        {"succeeded", {finish_ok}},
        {"blocked", {finish_bad}},
        {"cancelled", {cancel_op}},
    };
    struct Case {
        std::string from;
        Op op;
        std::string expected;
    };
    // Pausing is accepted from building only, while deferring and resuming need waiting_resources.
    // A deferral stays in the same state. Finishing and cancelling are accepted from both open
    // states.
    const std::vector<Case> cases = {
        {"building", pause_op, "ok:waiting_resources"},
        {"waiting_resources", pause_op, "continuite non suspendable depuis waiting_resources"},
        {"building", defer_op, "continuite non differable depuis building"},
        {"waiting_resources", defer_op, "ok:waiting_resources"},
        {"building", resume_op, "continuite non reprenable depuis building"},
        {"waiting_resources", resume_op, "ok:building"},
        {"building", finish_ok, "ok:succeeded"},
        {"waiting_resources", finish_bad, "ok:blocked"},
        {"building", cancel_op, "ok:cancelled"},
        {"waiting_resources", cancel_op, "ok:cancelled"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own run, m1 to m10, so none starts from a state that an earlier case
        // left behind.
        const std::string run = "m" + std::to_string(++n);
        begun(run);
        for (const Op& step : roads.at(c.from)) ASSERT_TRUE(step(ws(), run));
        const std::string before = file(run);
        EXPECT_EQ(outcome(c.op(ws(), run)), c.expected) << c.from << " " << run;
        // Only refusals are compared with the snapshot, since an accepted transition rewrites the
        // file even when the status stays the same, as a deferral does.
        if (!c.expected.starts_with("ok:")) {
            EXPECT_EQ(file(run), before) << run;
        }
    }
    // Terminal states refuse everything and keep their file.
    for (const std::string final : {"succeeded", "blocked", "cancelled"}) {
        const std::string run = "t-" + final;
        begun(run);
        // The road to a terminal state is a single step from building, hence index 0.
        ASSERT_TRUE(roads.at(final)[0](ws(), run));
        const std::string before = file(run);
        EXPECT_EQ(outcome(cancel_op(ws(), run)), "continuite deja terminale : " + final);
        EXPECT_EQ(outcome(finish_ok(ws(), run)), "continuite deja terminale : " + final);
        // Pause has no terminal wording of its own: it names the current status, just as it does
        // when refused from waiting_resources.
        EXPECT_EQ(outcome(pause_op(ws(), run)), "continuite non suspendable depuis " + final);
        EXPECT_EQ(file(run), before);
    }
    // A malformed id gets the same answer as an absent one here, whereas the constructor reports
    // it as an invalid identifier.
    for (const std::string bad : {"absent", "m 1", "a/b", ""})
        EXPECT_EQ(outcome(cancel(ws(), bad, kNow)), "continuite inconnue") << bad;
}

TEST_F(ContinuityWriter, FieldsEachTransitionSets) {
    begun("m1");
    auto p = pause(ws(), "m1", "quota token=abc123 épuisé", kNow + 10);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->updated_at, kNow + 10);
    // The first delay is 5 seconds: paused at kNow + 10, due at kNow + 15.
    EXPECT_EQ(p->next_retry_at, kNow + 15);
    // The reason is redacted before it is stored, so the token's value must not survive in it.
    EXPECT_EQ(p->last_reason.find("abc123"), std::string::npos);
    EXPECT_EQ(p->retry_count, 0u);
    auto d = defer(ws(), "m1", "session_unavailable", kNow + 20);
    // Deferring counts from its own time, 20 + 5 = 25. The delay is still 5 because no resume has
    // been counted yet.
    EXPECT_EQ(d->next_retry_at, kNow + 25);
    EXPECT_EQ(d->last_reason, "session_unavailable");
    auto r = resume(ws(), "m1", kNow + 30);
    // The resume is what uses up the budget, not the pause. It also clears the retry time and the
    // reason.
    EXPECT_EQ(r->retry_count, 1u);
    EXPECT_EQ(r->next_retry_at, 0u);
    EXPECT_EQ(r->last_reason, "");
    auto f = finish(ws(), "m1", false, std::nullopt, kNow + 40);
    EXPECT_EQ(f->status, "blocked");
    EXPECT_EQ(f->last_reason, "");
    // What a transition returns must equal what it wrote, so callers can use the result without
    // loading again.
    EXPECT_EQ(f->to_json(), load(ws(), "m1")->to_json());

    begun("m2");
    auto c = cancel(ws(), "m2", kNow + 5);
    // Cancel sets this reason itself; it is one of the two that recoverable refuses further down.
    EXPECT_EQ(c->last_reason, "human_cancelled");
    EXPECT_EQ(c->next_retry_at, 0u);
}

TEST_F(ContinuityWriter, PauseDelayDoublesWithEachResumeUpTo300Seconds) {
    begun("m1");
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < 9; ++i) {
        auto p = pause(ws(), "m1", "quota_exhausted", kNow);
        ASSERT_TRUE(p) << p.error();
        delays.push_back(p->next_retry_at - kNow);
        ASSERT_TRUE(resume(ws(), "m1", kNow));
    }
    // The delay is 5 doubled once per counted resume: the sixth pause gives 5 * 32 = 160, and the
    // seventh would give 320 but is capped at 300. Nine rounds stay within the budget of 12.
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));

    // Only 2 below the maximum, so adding the 5-second delay would wrap round to a small number.
    // The sum must stop at the maximum instead.
    const std::uint64_t far = std::numeric_limits<std::uint64_t>::max() - 2;
    begun("m2", far);
    EXPECT_EQ(pause(ws(), "m2", "quota_exhausted", far)->next_retry_at, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(defer(ws(), "m2", "quota_exhausted", far)->next_retry_at, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ContinuityWriter, ResumeBudget) {
    begun("m1");
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(pause(ws(), "m1", "quota_exhausted", kNow));
        ASSERT_TRUE(resume(ws(), "m1", kNow));
    }
    // Eleven resumes are spent by now. The twelfth still passes and brings retry_count to 12,
    // equal to max_retries; the thirteenth is refused.
    ASSERT_TRUE(pause(ws(), "m1", "quota_exhausted", kNow));
    auto last = resume(ws(), "m1", kNow);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->retry_count, 12u);
    ASSERT_TRUE(pause(ws(), "m1", "quota_exhausted", kNow));
    EXPECT_EQ(outcome(resume(ws(), "m1", kNow)), "budget de reprises epuise");
    // The refused resume leaves the run waiting, a state from which it can still be cancelled or
    // finished.
    EXPECT_EQ(load(ws(), "m1")->status, "waiting_resources");
}

TEST_F(ContinuityWriter, RecoverableLatestPendingAndPlanPath) {
    begun("m1");
    auto waiting = *pause(ws(), "m1", "quota_exhausted", kNow);
    // The retry time is kNow + 5 and the bound is inclusive: one second earlier is too soon, the
    // exact second is enough.
    EXPECT_FALSE(waiting.recoverable(kNow + 4));
    EXPECT_TRUE(waiting.recoverable(kNow + 5));
    // These two reasons block recovery however long the wait has lasted. Only the reason differs
    // from the state that was recoverable just above.
    for (const std::string reason : {"execution_policy_changed", "human_cancelled"}) {
        ContinuityState other = waiting;
        other.last_reason = reason;
        EXPECT_FALSE(other.recoverable(kNow + 100)) << reason;
    }
    ContinuityState spent = waiting;
    spent.retry_count = spent.max_retries;
    EXPECT_FALSE(spent.recoverable(kNow + 100));
    EXPECT_FALSE(fresh("m9").recoverable(kNow + 100));

    // The newest open state, whichever of building or waiting it is.
    EXPECT_EQ(latest_pending(ws())->run_id, "m1");
    begun("m2", kNow + 50);
    EXPECT_EQ(latest_pending(ws())->run_id, "m2");
    // Finishing m2 takes it out of the open states, so the older m1 comes back as the latest.
    ASSERT_TRUE(finish(ws(), "m2", true, std::nullopt, kNow + 60));
    EXPECT_EQ(latest_pending(ws())->run_id, "m1");
    ASSERT_TRUE(cancel(ws(), "m1", kNow + 70));
    EXPECT_FALSE(latest_pending(ws()));

    EXPECT_EQ(plan_path(ws(), waiting).error(), "Work Plan de reprise introuvable");
    // A directory at the plan's path gets the same error as a missing plan, so existence alone is
    // not enough.
    fs::create_directories(root() / "generated-plans/build-1.toml");
    EXPECT_EQ(plan_path(ws(), waiting).error(), "Work Plan de reprise introuvable");
    fs::remove(root() / "generated-plans/build-1.toml");
    testing::write_file(root() / "generated-plans/build-1.toml", "version = \"0.2\"\n");
    EXPECT_EQ(*plan_path(ws(), waiting), root() / "generated-plans/build-1.toml");
}

TEST_F(ContinuityWriter, RecoverInterruptedPausesOnlyBuildingStates) {
    // Nothing has been begun, so there is no continuity directory yet; that counts as an empty
    // list, not as an error.
    EXPECT_TRUE(recover_interrupted(ws(), kNow)->empty());
    begun("m1", kNow);
    begun("m2", kNow + 1);
    begun("m3", kNow + 2);
    ASSERT_TRUE(pause(ws(), "m2", "quota_exhausted", kNow + 3));
    const std::string waiting = file("m2");
    auto paused = recover_interrupted(ws(), kNow + 10);
    ASSERT_TRUE(paused) << paused.error();
    ASSERT_EQ(paused->size(), 2u);
    // The result runs from newest to oldest: m3 began at kNow + 2, m1 at kNow.
    EXPECT_EQ((*paused)[0].run_id, "m3");
    EXPECT_EQ((*paused)[1].run_id, "m1");
    for (const auto& s : *paused) {
        EXPECT_EQ(s.status, "waiting_resources");
        EXPECT_EQ(s.last_reason, "process_interrupted");
    }
    EXPECT_EQ(file("m2"), waiting);
    // The first pass moved m1 and m3 to waiting, so a second one finds no building state to pause.
    EXPECT_TRUE(recover_interrupted(ws(), kNow + 20)->empty());
}

TEST_F(ContinuityWriter, WritersOfSeveralThreadsNeverLoseATransition) {
    // Each thread pauses and resumes its own share of a state's budget; the
    // locks make every read-change-write one step, so all resumes count.
    begun("m1");
    // Four threads with three rounds each make 12 resumes, exactly the budget. A thirteenth would
    // be refused every time and its loop would never end, so change these counts together with
    // max_retries.
    std::vector<std::thread> threads;
    std::atomic<int> resumed{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                // A pause is refused while another thread holds the run in waiting_resources, so
                // the thread tries again until the run is back in building.
                while (true) {
                    if (pause(ws(), "m1", "quota_exhausted", kNow)) break;
                }
                while (true) {
                    if (resume(ws(), "m1", kNow)) break;
                }
                ++resumed;
            }
        });
    // Joining comes before the checks, since the threads capture the test's locals by reference
    // and the totals are final only once all have ended.
    for (auto& th : threads) th.join();
    EXPECT_EQ(resumed.load(), 12);
    EXPECT_EQ(load(ws(), "m1")->retry_count, 12u);
}

}  // namespace
}  // namespace vorlane::continuity
