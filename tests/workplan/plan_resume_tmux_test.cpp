// A plan run killed around the prompt it types into a stand-in client's
// tmux pane (which appends a line to the project and logs each prompt it
// gets), then resumed: whatever the instant of the kill, the client gets the
// task's prompt once, even when the task requires its agent to run and even
// while the client is still at work on that prompt.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "pilot/pane_lease.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/fixtures.hpp"
#include "support/kill_after_write.hpp"
#include "support/pane_holder.hpp"
#include "support/person_at_pane.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_fixtures.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fixtures::KillAt;
using fixtures::run_killed;
using fixtures::run_killed_while_clearing;

class PlanResumeTmuxBench : public testing::TempWorkspace {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir project_;
    testing::TempDir files_;

    // Starts the stand-in client, in a pane `width` columns wide; `extra`
    // are more of its options.
    void start_client(std::vector<std::string> extra = {}, int width = 160, int height = 40) {
        std::vector<std::string> args = {"--ask-for-approval", "never", "--log", log().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        tmux_.new_session("codex", testing::agent_client_command("codex", args, project_.path()), width, height);
        const std::string screen = tmux_.wait_for("codex", "? for shortcuts");
        ASSERT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
    }

    fs::path log() const { return files_ / "codex.log"; }
    // The prompts the client got, whole.
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        if (!fs::exists(log())) return out;
        const std::string all = testing::read_file(log());
        for (std::string_view line : text::lines(all))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("prompt").get<std::string>());
        return out;
    }
    std::size_t prompts() const {
        if (!fs::exists(log())) return 0;
        const std::string typed = testing::read_file(log());
        return text::lines(typed).size();
    }

    PlanConfig settings(std::string objective) const {
        PlanConfig c = fixtures::valid_settings(root(), project_.path());
        c.plan.gate = {"test -s src/a.txt"};
        c.plan.tasks[0].objective = std::move(objective);
        c.plan.tasks[0].require_agent_run = true;
        c.targets = {{"codex", "codex"}};
        c.turn_timeout = 40s;
        c.gate_timeout = 20s;
        c.settle_for = 1s;
        c.poll_every = 200ms;
        return c;
    }

    // A run, or a resume; the reasons of its finished tasks in `finished`.
    PlanReport run(PlanConfig c, std::vector<std::string>& finished, bool resume = false) {
        c.resume = resume;
        return execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
            if (const auto* f = std::get_if<TaskFinished>(&e)) finished.push_back(f->reason);
        });
    }
    PlanReport resume(PlanConfig c, std::vector<std::string>& finished) { return run(std::move(c), finished, true); }

    // The stand-in client holds each turn it gets until `release()` exists.
    fs::path release() const { return files_ / "release"; }
    void start_holding_client() {
        start_client({"--on-prompt", "while [ ! -e '" + release().string() + "' ]; do sleep 0.05; done"});
    }
    // Lets the held turn end, and waits for the client's answer.
    void end_held_turn() {
        testing::write_file(release(), "");
        const std::string screen = tmux_.wait_for("codex", "Réponse de codex au tour 1.");
        ASSERT_NE(screen.find("Réponse de codex au tour 1."), std::string::npos) << screen;
    }

    PlanState state() const { return load_state(root() / "pilot/plans/m1.state").value(); }

    // Waits until the client has read every key typed into its pane and its
    // screen has stayed the same for a moment since.
    void wait_for_read_keys() {
        const auto end = std::chrono::steady_clock::now() + testing::kHangLimit;
        std::string before;
        while (std::chrono::steady_clock::now() < end) {
            auto view = pilot::TmuxPane::capture_view("codex");
            ASSERT_TRUE(view) << view.error();
            const auto unread = pilot::unread_input(*view);
            ASSERT_TRUE(unread) << unread.error();
            if (*unread == 0 && view->full == before) return;
            before = *unread == 0 ? view->full : std::string();
            std::this_thread::sleep_for(300ms);
        }
        FAIL() << "the client never read its keys";
    }
};

struct KillCase {
    std::string name;
    KillAt at;
    bool resume_once_idle;  // else at once, the client still at work when the prompt went out
    std::string finished;   // how the resumed attempt ends
    std::vector<std::string> client_options = {};
};

void PrintTo(const KillCase& k, std::ostream* os) { *os << k.name; }

class PlanResumeTmuxTest : public PlanResumeTmuxBench, public ::testing::WithParamInterface<KillCase> {};

TEST_P(PlanResumeTmuxTest, TheClientGetsThePromptOnceAndTheTaskEndsGreen) {
    const KillCase& k = GetParam();
    start_client(k.client_options);
    const PlanConfig c = settings("SLEEP 5 ;; APPEND src/a.txt un");
    run_killed(c, k.at);
    if (k.resume_once_idle) {
        const std::string screen = tmux_.wait_for("codex", "Réponse de codex au tour 1.");
        ASSERT_NE(screen.find("Réponse de codex au tour 1."), std::string::npos) << screen;
    }

    std::vector<std::string> finished;
    const PlanReport r = resume(c, finished);
    EXPECT_TRUE(r.success) << r.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{k.finished});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    EXPECT_EQ(prompts(), 1u) << "the agent was asked again";
    const PlanState s = state();
    EXPECT_EQ(s.tasks[0].attempts, 2u);
    EXPECT_EQ(s.tasks[0].turns, 1u);
    const auto observations = usage_ledger::list(root(), 10);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].retries, 1u);
    EXPECT_EQ(observations[0].failovers, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, PlanResumeTmuxTest,
    ::testing::Values(KillCase{"AfterTheKeystrokesResumedWhileTheClientWorks", KillAt::Keystroke, false, "already_green"},
                      KillCase{"AfterTheKeystrokesResumedOnceTheClientIsIdle", KillAt::Keystroke, true, "already_green"},
                      // A client that reads its terminal late has not shown
                      // itself at work yet when the resume first looks.
                      KillCase{"AfterTheKeystrokesOfAClientThatReadsLate", KillAt::Keystroke, false, "already_green",
                               {"--sluggish", "1.5"}},
                      // Nothing was typed: the pane shows no prompt of the
                      // task, and the green the agent must earn is not given.
                      KillCase{"AfterTheMarkBeforeAnyKeystroke", KillAt::Mark, false, "green"}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// A client that reads its terminal late: whatever reached it when the run
// was killed (its prompt pasted, or pasted and sent) is read seconds after
// the resume began, before or after the resume's settle time. What reached
// the client decides: a prompt pasted and never sent is cleared and typed
// once, whole; one sent is followed to its end and never typed again.
struct LateCase {
    std::string name;
    KillAt at;
    std::string read_late;  // seconds the client leaves its input unread
    std::string finished;
    // What a person types in the composer after the kill, "" for nothing:
    // the composer is then theirs, and the resume stops on it.
    std::string typed_after = "";
    // The turn's limit of the resume.
    std::chrono::seconds turn = 40s;
    // Keys a person presses in the composer first, at a tmux client
    // attached to the pane ("Left:90" presses Left 90 times): the cursor
    // moves as codex's.
    std::vector<std::string> person_keys = {};
    // The pane's width from the start, and the one it is resized to after
    // the kill (0: none).
    int width = 160;
    int resize_to = 0;
    // The pane's height from the start, and the one it is resized to after
    // the kill (0: none).
    int height = 40;
    int resize_height = 0;
    // A resume first killed in its clearing of the prompt, right after its
    // `presses`-th press of `clearing_key` ("": none).
    std::string clearing_key = "";
    int presses = 0;
    // Seconds the client takes to draw what it read ("": none).
    std::string draw_late = "";
    // The resume's settle time.
    std::chrono::milliseconds settle = 1s;
};

void PrintTo(const LateCase& k, std::ostream* os) { *os << k.name; }

class PlanResumeLateReaderTest : public PlanResumeTmuxBench, public ::testing::WithParamInterface<LateCase> {};

TEST_P(PlanResumeLateReaderTest, OneDeliveryOfOneWholePrompt) {
    const LateCase& k = GetParam();
    std::vector<std::string> options = {"--read-late", k.read_late};
    if (!k.draw_late.empty()) options.insert(options.end(), {"--draw-late", k.draw_late});
    start_client(options, k.width, k.height);
    PlanConfig c = settings("SLEEP 1 ;; APPEND src/a.txt un");
    run_killed(c, k.at);
    c.turn_timeout = k.turn;
    c.settle_for = k.settle;
    if (k.resize_to) {
        tmux_.tmux({"resize-window", "-t", "codex", "-x", std::to_string(k.resize_to)});
        ASSERT_TRUE(tmux_.wait_for_format("codex", "#{pane_width}", std::to_string(k.resize_to)));
    }
    if (k.resize_height) {
        tmux_.tmux({"resize-window", "-t", "codex", "-y", std::to_string(k.resize_height)});
        ASSERT_TRUE(tmux_.wait_for_format("codex", "#{pane_height}", std::to_string(k.resize_height)));
    }
    // The person types at a tmux client attached to the pane, of the
    // pane's size: tmux sees their keys.
    std::optional<testing::PersonAtPane> person;
    if (!k.person_keys.empty() || !k.typed_after.empty())
        person.emplace(tmux_, "codex", k.resize_to ? k.resize_to : k.width,
                       k.resize_height ? k.resize_height : k.height);
    for (const std::string& key : k.person_keys) {
        const auto colon = key.find(':');
        const std::string name = key.substr(0, colon);
        const int times = colon == std::string::npos ? 1 : std::stoi(key.substr(colon + 1));
        const std::map<std::string, std::string> sequences = {
            {"Left", "\x1b[D"}, {"Up", "\x1b[A"}, {"Home", "\x1b[H"}, {"End", "\x1b[F"}};
        for (int i = 0; i < times; ++i) person->type(sequences.at(name));
    }
    if (!k.clearing_key.empty()) {
        PlanConfig cut = c;
        cut.resume = true;
        run_killed_while_clearing(cut, k.clearing_key, k.presses);
        // Once the client has read the keys that went out, a beginning of
        // the prompt is left: its header and first lines, not its last one.
        ASSERT_NO_FATAL_FAILURE(wait_for_read_keys());
        const auto view = pilot::TmuxPane::capture_view("codex");
        ASSERT_TRUE(view) << view.error();
        const auto head = pilot::composer_draft_text(view->composer);
        ASSERT_TRUE(head) << view->full;
        EXPECT_TRUE(head->starts_with("[VORLANE PILOT m1-t1-a1")) << view->full;
        EXPECT_EQ(head->find("CONTRAINTE"), std::string::npos) << view->full;
    }

    std::vector<std::string> finished;
    if (!k.typed_after.empty()) {
        person->type(k.typed_after);
        const std::string drawn = tmux_.wait_for("codex", k.typed_after);
        ASSERT_NE(drawn.find(k.typed_after), std::string::npos) << drawn;
        const PlanReport r = resume(c, finished);
        EXPECT_FALSE(r.success);
        EXPECT_NE(r.reason.value_or("").find("un brouillon humain est présent dans le compositeur"),
                  std::string::npos)
            << r.reason.value_or("");
        EXPECT_EQ(finished, std::vector<std::string>{k.finished});
        // With the history: a composer taller than the pane begins there.
        const std::string screen = tmux_.tmux({"capture-pane", "-p", "-S", "-", "-t", "codex"});
        EXPECT_NE(screen.find(k.typed_after), std::string::npos) << "the person's words were erased:\n" << screen;
        EXPECT_NE(screen.find("m1-t1-a1"), std::string::npos) << screen;
        EXPECT_TRUE(received().empty()) << "the composer was sent";
        EXPECT_FALSE(fs::exists(project_ / "src/a.txt"));
        return;
    }
    const PlanReport r = resume(c, finished);
    EXPECT_TRUE(r.success) << r.reason.value_or("") << "\n" << tmux_.capture("codex");
    EXPECT_EQ(finished, std::vector<std::string>{k.finished});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    const auto got = received();
    ASSERT_EQ(got.size(), 1u) << "the agent was asked again";
    EXPECT_EQ(text::split(got[0], "[VORLANE PILOT ").size(), 2u) << "two prompts in one message:\n" << got[0];
    EXPECT_EQ(usage_ledger::list(root(), 10).size(), 1u);
    EXPECT_EQ(tmux_.tmux({"show-options", "-p", "-t", "codex"}).find("@vorlane_paste"), std::string::npos);
}

// The settle time is 1 s: 0.5 s reads within it, 3 s well after the resume
// first finds the pane still.
INSTANTIATE_TEST_SUITE_P(
    KillsAndDelays, PlanResumeLateReaderTest,
    ::testing::Values(LateCase{"AfterThePasteReadBeforeTheSettle", KillAt::Paste, "0.5", "green"},
                      LateCase{"AfterThePasteReadAfterTheSettle", KillAt::Paste, "3", "green"},
                      LateCase{"AfterTheEnterReadBeforeTheSettle", KillAt::Enter, "0.5", "already_green"},
                      LateCase{"AfterTheEnterReadAfterTheSettle", KillAt::Enter, "3", "already_green"},
                      LateCase{"AfterThePasteAPersonWritesOn", KillAt::Paste, "1", "interrupted_after_prompt",
                               " et mon ajout"},
                      // Clearing the prompt key by key from a client that
                      // reads each a second late takes longer than the
                      // turn's limit: the limit is the client's work's.
                      LateCase{"AfterThePasteClearedPastTheTurnLimit", KillAt::Paste, "1", "green", "", 8s},
                      // A person's words after the prompt that end as it does.
                      LateCase{"AfterThePasteAPersonWritesTheSameEnd", KillAt::Paste, "1", "interrupted_after_prompt",
                               " declarer already_green."},
                      // A person's words inside the prompt, the cursor moved
                      // back along its last line, or up to an earlier one.
                      LateCase{"AfterThePasteAPersonWritesInsideIt", KillAt::Paste, "1", "interrupted_after_prompt",
                               "MOTSAJOUTES", 40s, {"Left:90"}},
                      LateCase{"AfterThePasteAPersonWritesOnAnEarlierLine", KillAt::Paste, "1",
                               "interrupted_after_prompt", "MOTSAJOUTES", 40s, {"Up", "Up", "End"}},
                      // The cursor moved and nothing written: the prompt is
                      // still all vorlane's, erased from its end.
                      // (A client that reads at once: the cursor is taken back
                      // to the end one key at a time, each read first.)
                      LateCase{"AfterThePasteAPersonMovesTheCursor", KillAt::Paste, "0", "green", "", 40s,
                               {"Left:90"}},
                      LateCase{"AfterThePasteAPersonMovesTheCursorUp", KillAt::Paste, "0", "green", "", 40s,
                               {"Up", "Up", "Home"}},
                      // A narrow pane wraps the header after its first words.
                      LateCase{"AfterThePasteAt40Columns", KillAt::Paste, "0.5", "green", "", 40s, {}, 40},
                      LateCase{"AfterThePasteResizedTo40Columns", KillAt::Paste, "0.5", "green", "", 40s, {}, 160, 40},
                      LateCase{"AfterThePasteAt40ColumnsAPersonWritesOn", KillAt::Paste, "0.5",
                               "interrupted_after_prompt", " MOTSAJOUTES", 40s, {}, 40},
                      // A pane 6 rows high: the composer's first row is in
                      // the pane's history, never out of the reckoning.
                      LateCase{"AfterThePasteSixRowsHigh", KillAt::Paste, "0.5", "green", "", 40s, {}, 160, 0, 6},
                      LateCase{"AfterThePasteSixRowsHighThenFortyFive", KillAt::Paste, "0.5", "green", "", 40s, {},
                               160, 0, 6, 45},
                      LateCase{"AfterThePasteSixRowsHighAPersonWritesOn", KillAt::Paste, "0.5",
                               "interrupted_after_prompt", " MOTSAJOUTES", 40s, {}, 160, 0, 6},
                      // A resume killed while it erased the prompt from its
                      // end leaves a beginning of it: the next one clears
                      // it, whatever the width, and wherever the kill left
                      // the cursor (after a Ctrl-U, on an empty line below).
                      LateCase{.name = "AfterThePasteThenWhileClearing", .at = KillAt::Paste, .read_late = "0.5",
                               .finished = "green", .clearing_key = "BSpace", .presses = 2},
                      LateCase{.name = "AfterThePasteThenWhileClearingAfterACtrlU", .at = KillAt::Paste,
                               .read_late = "0.5", .finished = "green", .clearing_key = "C-u", .presses = 2},
                      LateCase{.name = "AfterThePasteThenWhileClearingAt40Columns", .at = KillAt::Paste,
                               .read_late = "0.5", .finished = "green", .width = 40, .clearing_key = "BSpace",
                               .presses = 3},
                      // A client that draws what it read 1.5 s late (a
                      // starved machine), past the resume's settle time:
                      // the resume first sees an empty composer, and still
                      // knows the prompt for vorlane's once it shows.
                      LateCase{.name = "AfterThePasteDrawnLate", .at = KillAt::Paste, .read_late = "0",
                               .finished = "green", .draw_late = "1.5", .settle = 500ms}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return info.param.name; });

// vorlane's own prompt left in the composer by an earlier turn (the client
// never sent it): the next run clears it before the client is judged, and
// types its own prompt once; it is never refused for that leftover.
TEST_F(PlanResumeTmuxBench, VorlanesOwnPromptLeftInTheComposerIsClearedBeforeTheNextRun) {
    const std::string left = "[VORLANE PILOT m0-t1-a1 · tour 1/5]\nObjectif borné : APPEND src/a.txt ancien";
    start_client({"--draft", left});
    ASSERT_NE(tmux_.wait_for("codex", "m0-t1-a1").find("m0-t1-a1"), std::string::npos);
    EXPECT_TRUE(pilot::record_typed("codex", left));
    std::vector<std::string> finished;
    const PlanReport r = run(settings("APPEND src/a.txt un"), finished);
    EXPECT_TRUE(r.success) << r.reason.value_or("") << "\n" << tmux_.capture("codex");
    EXPECT_EQ(finished, std::vector<std::string>{"green"});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    EXPECT_EQ(prompts(), 1u);
}

// A client still at work past the turn's limit: the first resume waits, then
// gives up with the prompt's mark kept; the second finds the turn over and
// judges it. Two resumes, one prompt.
TEST_F(PlanResumeTmuxBench, AClientBusyPastTheTurnLimitIsNeverPromptedAgain) {
    start_holding_client();
    PlanConfig c = settings("APPEND src/a.txt un");
    run_killed(c, KillAt::Keystroke);

    c.turn_timeout = 2s;
    std::vector<std::string> finished;
    const PlanReport first = resume(c, finished);
    EXPECT_FALSE(first.success);
    EXPECT_NE(first.reason.value_or("").find("travaille encore au tour interrompu"), std::string::npos)
        << first.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{std::string(kInterruptedAfterPrompt)});
    EXPECT_EQ(state().tasks[0].reason, kInterruptedAfterPrompt) << "the mark was lost";
    EXPECT_EQ(prompts(), 1u);

    ASSERT_NO_FATAL_FAILURE(end_held_turn());
    c.turn_timeout = 40s;
    finished.clear();
    const PlanReport second = resume(c, finished);
    EXPECT_TRUE(second.success) << second.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{"already_green"});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    EXPECT_EQ(prompts(), 1u) << "the agent was asked again";
    const PlanState s = state();
    EXPECT_EQ(s.tasks[0].status, TaskStatus::Succeeded);
    EXPECT_EQ(s.tasks[0].turns, 1u);
}

// A turn that outlives the turn's limit: the run stops naming the pane, and
// the turn stays the client's. A resume while the client is still at work
// waits within the limit and types nothing; one once it is done judges its
// work green without a second prompt.
TEST_F(PlanResumeTmuxBench, ATurnPastItsLimitIsDoneOnce) {
    start_holding_client();
    PlanConfig c = settings("APPEND src/a.txt x");
    c.turn_timeout = 2s;
    std::vector<std::string> finished;
    const PlanReport stopped = run(c, finished);
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(finished, std::vector<std::string>{"agent_timeout"});
    EXPECT_EQ(stopped.reason.value_or(""),
              "agent_timeout : le tour de codex a dépassé sa limite et reste le sien dans son panneau ; relance "
              "la reprise une fois codex revenu à son compositeur : son travail sera jugé sans nouvelle consigne");
    EXPECT_EQ(prompts(), 1u);

    finished.clear();
    const PlanReport waiting = resume(c, finished);
    EXPECT_FALSE(waiting.success);
    EXPECT_NE(waiting.reason.value_or("").find("le panneau de codex travaille encore"), std::string::npos)
        << waiting.reason.value_or("");
    EXPECT_EQ(prompts(), 1u) << "a prompt was typed on top of the turn";

    ASSERT_NO_FATAL_FAILURE(end_held_turn());
    c.turn_timeout = 40s;
    finished.clear();
    const PlanReport done = resume(c, finished);
    EXPECT_TRUE(done.success) << done.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{"already_green"});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "x") << "the work was done twice";
    EXPECT_EQ(prompts(), 1u) << "the agent was asked again";
    EXPECT_EQ(state().tasks[0].status, TaskStatus::Succeeded);
    // Each end is recorded (the stop past the limit, the resume that found
    // the client at work, the green one), the last saying how the run ended.
    EXPECT_EQ(usage_ledger::list(root(), 10).size(), 3u);
    const auto last = usage_ledger::last_of_run(root(), c.run_id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->terminal_status, "succeeded");
}

// The plan's time runs out while the client is at work on its turn: the
// plan is out of time, and the turn stays the client's all the same. A
// resume while the client is still at work types nothing; one once it is
// done judges its work green without a second prompt.
TEST_F(PlanResumeTmuxBench, APlanOutOfTimeMidTurnLeavesTheTurnToItsClient) {
    start_holding_client();
    PlanConfig c = settings("APPEND src/a.txt x");
    c.total_timeout = 8s;
    std::vector<std::string> finished;
    const PlanReport stopped = run(c, finished);
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(finished, std::vector<std::string>{"total_timeout"});
    EXPECT_EQ(stopped.reason.value_or(""), "durée totale du plan dépassée");
    EXPECT_EQ(prompts(), 1u);

    c.turn_timeout = 2s;
    finished.clear();
    const PlanReport waiting = resume(c, finished);
    EXPECT_FALSE(waiting.success);
    EXPECT_NE(waiting.reason.value_or("").find("le panneau de codex travaille encore"), std::string::npos)
        << waiting.reason.value_or("");
    EXPECT_EQ(state().tasks[0].reason, "total_timeout") << "the open turn was forgotten";
    EXPECT_EQ(prompts(), 1u) << "a prompt was typed on top of the turn";

    ASSERT_NO_FATAL_FAILURE(end_held_turn());
    c.turn_timeout = 40s;
    c.total_timeout = 600s;
    finished.clear();
    const PlanReport done = resume(c, finished);
    EXPECT_TRUE(done.success) << done.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{"already_green"});
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "x") << "the work was done twice";
    EXPECT_EQ(prompts(), 1u) << "the agent was asked again";
}

// A person swaps the agent's pane with their own shell while the turn is
// under way: the turn's stop names no pane the shell now holds, only the
// agent; the resume, which finds the shell where the person named the
// pane, types nothing there and shows the verdict it ends on.
TEST_F(PlanResumeTmuxBench, APaneSwappedMidTurnIsNeverNamedForTheShellThatHoldsItsPlace) {
    const std::string hold = "while [ ! -e '" + release().string() + "' ]; do sleep 0.05; done";
    tmux_.new_session("atelier", testing::agent_client_command(
                                     "codex", {"--ask-for-approval", "never", "--log", log().string(), "--on-prompt", hold},
                                     project_.path()));
    ASSERT_NE(tmux_.wait_for("atelier", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    // The person's shell works in the project too: what refuses it is its
    // screen, no client ready to write.
    tmux_.new_session("shell", "cd '" + project_.path().string() + "' && exec bash --norc --noprofile");
    PlanConfig c = settings("APPEND src/a.txt x");
    c.targets = {{"codex", "atelier:0.0"}};
    c.turn_timeout = 2s;
    std::vector<std::string> finished;
    const PlanReport stopped = execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
        if (const auto* p = std::get_if<Pilot>(&e); p && std::holds_alternative<pilot::Event::PromptSent>(p->event.value))
            tmux_.tmux({"swap-pane", "-s", "atelier:0.0", "-t", "shell:0.0"});
        if (const auto* f = std::get_if<TaskFinished>(&e)) finished.push_back(f->reason);
    });
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(finished, std::vector<std::string>{"agent_timeout"});
    EXPECT_EQ(stopped.reason.value_or(""),
              "agent_timeout : le tour de codex a dépassé sa limite et reste le sien dans son panneau ; relance la "
              "reprise une fois codex revenu à son compositeur : son travail sera jugé sans nouvelle consigne");

    finished.clear();
    const PlanReport resumed = resume(c, finished);
    EXPECT_FALSE(resumed.success);
    const std::string verdict = resumed.reason.value_or("");
    EXPECT_TRUE(verdict.starts_with("agent_error : session codex non prête pour la construction")) << verdict;
    EXPECT_EQ(verdict.find("atelier"), std::string::npos) << verdict;
    EXPECT_EQ(finished, std::vector<std::string>{"agent_error"});
    EXPECT_EQ(state().tasks[0].reason, "agent_timeout") << "the open turn was forgotten";
    EXPECT_EQ(prompts(), 1u);
    EXPECT_EQ(tmux_.capture("atelier:0.0").find("VORLANE"), std::string::npos) << "the shell got keys";
}

// A turn past its limit while another agent may take the task over: the
// first client's turn is interrupted and its pane seen at rest before the
// task goes on, so two agents never work on it at once and its work is done
// once, by whichever of them did it.
class HandOverTest : public PlanResumeTmuxBench {
protected:
    void hand_over(bool holding, const std::string& objective, const std::vector<std::string>& expected,
                   std::size_t grok_prompts) {
        if (holding)
            start_holding_client();
        else
            start_client();
        const fs::path grok_log = files_ / "grok.log";
        tmux_.new_session("grok", testing::agent_client_command("grok", {"--always-approve", "--log", grok_log.string()},
                                                                project_.path()));
        ASSERT_NE(tmux_.wait_for("grok", "? for shortcuts").find("? for shortcuts"), std::string::npos);

        PlanConfig c = settings(objective);
        c.plan.tasks[0].fallback_agents = {"grok"};
        c.targets["grok"] = "grok";
        c.policy.allow_agent_switch = true;
        c.turn_timeout = 3s;
        std::vector<std::string> finished;
        const PlanReport r = run(c, finished);
        EXPECT_TRUE(r.success) << r.reason.value_or("") << "\n" << tmux_.capture("codex");
        EXPECT_EQ(finished, expected);
        EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "x") << "the work was done twice";
        EXPECT_EQ(prompts(), 1u);
        const std::string grok_typed = fs::exists(grok_log) ? testing::read_file(grok_log) : "";
        EXPECT_EQ(text::lines(grok_typed).size(), grok_prompts);
        const std::string codex = tmux_.capture("codex");
        EXPECT_NE(codex.find("■ Interrompu"), std::string::npos) << "codex's turn was not ended:\n" << codex;
    }
};

// codex writes at once, then goes on working past the limit: its work is
// judged green, and grok is asked nothing.
TEST_F(HandOverTest, ATurnPastItsLimitThatDidTheWorkIsEndedAndJudged) {
    hand_over(false, "APPEND src/a.txt x ;; SLEEP 60", {"agent_timeout", "already_green"}, 0);
}

// codex is stopped before it wrote anything: grok does the work, alone.
TEST_F(HandOverTest, ATurnPastItsLimitIsEndedBeforeTheTaskIsHandedOver) {
    hand_over(true, "APPEND src/a.txt x", {"agent_timeout", "green"}, 1);
}

// A stop asked once the turn is past its limit, while it is being ended
// before the hand-over: the run ends as stopped, and nobody else is asked.
TEST_F(HandOverTest, AStopWhileTheTurnIsBeingEndedEndsTheRunAsStopped) {
    start_client();
    const fs::path grok_log = files_ / "grok.log";
    tmux_.new_session("grok", testing::agent_client_command("grok", {"--always-approve", "--log", grok_log.string()},
                                                            project_.path()));
    ASSERT_NE(tmux_.wait_for("grok", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    PlanConfig c = settings("SLEEP 60");
    c.plan.tasks[0].fallback_agents = {"grok"};
    c.targets["grok"] = "grok";
    c.policy.allow_agent_switch = true;
    c.turn_timeout = 3s;
    const fs::path stop = stop_file(root(), "m1").value();
    std::vector<std::string> events;
    const PlanReport r = execute_plan_with(c, TmuxTaskExecutor{}, [&](PlanEvent e) {
        if (const auto* f = std::get_if<TaskFinished>(&e)) {
            events.push_back(f->reason);
            if (f->reason == "agent_timeout") testing::write_file(stop, "");
        }
        if (std::holds_alternative<TaskFailover>(e)) events.push_back("failover");
    });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.reason.value_or(""), "arrêt demandé");
    EXPECT_EQ(events, std::vector<std::string>{"agent_timeout"});
    EXPECT_FALSE(fs::exists(grok_log) && !testing::read_file(grok_log).empty()) << "grok was asked";
}

// One pane, reached by more than one run: two vorlane processes started
// together, or a person reading the pane in copy-mode. The client gets each
// prompt once, whole, and alone; nothing is told as sent that it never got.
class OnePaneTest : public PlanResumeTmuxBench {
protected:
    void expect_one_header_each() const {
        for (const std::string& got : received())
            EXPECT_EQ(text::split(got, "[VORLANE PILOT ").size(), 2u) << "two prompts in one message:\n" << got;
    }
    // Runs the plan in a process of its own, as `vorlane orchestrate run`
    // does; its report is written to `out`.
    pid_t run_apart(PlanConfig c, const fs::path& out) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> finished;
            const PlanReport r = run(std::move(c), finished);
            testing::write_file(out, nlohmann::json{{"success", r.success},
                                                    {"reason", r.reason.value_or("")},
                                                    {"finished", finished}}
                                         .dump());
            ::_exit(0);
        }
        return pid;
    }
    nlohmann::json report_of(pid_t pid, const fs::path& out) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return fs::exists(out) ? nlohmann::json::parse(testing::read_file(out)) : nlohmann::json::object();
    }
    std::string in_mode() { return tmux_.tmux({"display-message", "-p", "-t", "codex", "#{pane_in_mode}"}); }
    // The plan resumed once more: green, its prompt typed once, its work
    // ("APPEND src/a.txt un") done once.
    void expect_resume_types_once(const PlanConfig& c) {
        std::vector<std::string> finished;
        const PlanReport done = run(c, finished, true);
        EXPECT_TRUE(done.success) << done.reason.value_or("") << "\n" << tmux_.capture("codex");
        EXPECT_EQ(finished, std::vector<std::string>{"green"});
        EXPECT_EQ(received().size(), 1u);
        expect_one_header_each();
        EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    }
    void leave_copy_mode() { tmux_.tmux({"send-keys", "-t", "codex", "-X", "cancel"}); }
    // A run of `c` killed right after its paste: its prompt stands in the
    // composer, unsent, once the client has drawn it.
    void leave_prompt_unsent(const PlanConfig& c) {
        run_killed(c, KillAt::Paste);
        ASSERT_NE(tmux_.wait_for("codex", "m1-t1-a1").find("m1-t1-a1"), std::string::npos);
    }
    // Has tmux run `command` on the pane once, right after the next tmux
    // command `hook_on` ("after-paste-buffer": vorlane's paste) ends; then
    // runs `now` (none when empty). What a person does at that very moment
    // of the run, whatever the machine's speed.
    void once_after(const std::string& hook_on, const std::string& command, std::vector<std::string> now = {}) {
        // Taken away before it acts: a command that ends the run's tmux
        // client would have tmux drop the rest of the hook. Set for the
        // whole server: tmux looks a hook up in the session it resolves a
        // command's target to, and a pane that another session shows too
        // (grouped, or its window linked there) may be resolved to either.
        std::vector<std::string> args = {"set-hook", "-g", hook_on,
                                         "set-hook -g -u " + hook_on + " ; " + command};
        if (!now.empty()) args.push_back(";");
        args.insert(args.end(), now.begin(), now.end());
        tmux_.tmux(args);
    }
    // The run started in a thread of its own, once it waits at its paste for
    // a person to leave copy-mode.
    std::future<PlanReport> run_at_paste_in_copy_mode(PlanConfig c, std::vector<std::string>& finished) {
        tmux_.tmux({"copy-mode", "-t", "codex"});
        auto running = std::async(std::launch::async, [this, c, &finished] { return run(c, finished); });
        EXPECT_TRUE(tmux_.wait_for_format("codex", "#{@vorlane_paste}", "1"));
        return running;
    }
};

struct TwoRunsCase {
    std::string name;
    std::string second_objective;  // "" for the same plan again
    std::vector<std::string> finished;  // the two runs' tasks' ends, sorted
    std::size_t prompts;
};

void PrintTo(const TwoRunsCase& k, std::ostream* os) { *os << k.name; }

class TwoRunsOnOnePaneTest : public OnePaneTest, public ::testing::WithParamInterface<TwoRunsCase> {};

// The second run waits for the first to be done with the pane: the same plan
// again finds its work done (its gate is green before any prompt); another
// plan's prompt goes alone, once the first turn is over.
TEST_P(TwoRunsOnOnePaneTest, EachPromptReachesTheClientAloneAndOnce) {
    const TwoRunsCase& k = GetParam();
    start_client();
    PlanConfig first = settings("SLEEP 1 ;; APPEND src/a.txt a");
    first.plan.tasks[0].require_agent_run = false;
    PlanConfig second = first;
    second.run_id = "m2";
    if (!k.second_objective.empty()) {
        second.plan.tasks[0].objective = k.second_objective;
        second.plan.gate = {"test -s src/b.txt"};
    }
    const pid_t a = run_apart(first, files_ / "a.json");
    const pid_t b = run_apart(second, files_ / "b.json");
    const nlohmann::json ra = report_of(a, files_ / "a.json");
    const nlohmann::json rb = report_of(b, files_ / "b.json");
    EXPECT_EQ(ra.value("success", false), true) << ra.dump();
    EXPECT_EQ(rb.value("success", false), true) << rb.dump();
    std::vector<std::string> finished;
    for (const auto* r : {&ra, &rb})
        for (const auto& f : r->value("finished", nlohmann::json::array())) finished.push_back(f.get<std::string>());
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, k.finished);
    EXPECT_EQ(received().size(), k.prompts) << tmux_.capture("codex");
    expect_one_header_each();
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "a") << "the work was done twice";
    if (!k.second_objective.empty()) {
        EXPECT_EQ(testing::read_file(project_ / "src/b.txt"), "b");
    }
    EXPECT_EQ(tmux_.tmux({"show-options", "-p", "-t", "codex"}).find("@vorlane_lease"), std::string::npos)
        << "a lease was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Together, TwoRunsOnOnePaneTest,
    ::testing::Values(TwoRunsCase{"TheSamePlanTwice", "", {"already_green", "green"}, 1},
                      TwoRunsCase{"TwoPlans", "SLEEP 1 ;; APPEND src/b.txt b", {"green", "green"}, 2}),
    [](const ::testing::TestParamInfo<TwoRunsCase>& info) { return info.param.name; });

// A person reads the pane in copy-mode when the run types: the run waits,
// within its turn's limit, and types once the person has left it.
TEST_F(OnePaneTest, ARunWaitsForAPersonToLeaveCopyModeThenTypesOnce) {
    start_client();
    tmux_.tmux({"copy-mode", "-t", "codex"});
    std::vector<std::string> finished;
    auto running = std::async(std::launch::async, [&] { return run(settings("APPEND src/a.txt un"), finished); });
    // The run stands at its paste, the prompt not typed.
    ASSERT_TRUE(tmux_.wait_for_format("codex", "#{@vorlane_paste}", "1"));
    EXPECT_EQ(in_mode(), "1\n");
    EXPECT_TRUE(received().empty());
    leave_copy_mode();
    const PlanReport r = running.get();
    EXPECT_TRUE(r.success) << r.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{"green"});
    EXPECT_EQ(received().size(), 1u);
    expect_one_header_each();
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
}

// A person who leaves copy-mode and writes at once, while the run waits to
// paste its prompt: as they leave, right after vorlane's next look at the
// composer, or right after vorlane's paste (their client, attached to the
// pane, types their words at that moment of the run). Their words are never pasted with vorlane's prompt nor
// submitted with it: the run stops and says what the composer holds, and
// their words stay there. A client starved of CPU may draw words it read
// before the paste only after it: the Enter then finds them beside the
// prompt.
struct LeavingCase {
    std::string name;
    std::string writes_after;  // the tmux command their words follow, "" as they leave
    std::vector<std::string> reasons;  // what the run's stop may say, one of these
};

void PrintTo(const LeavingCase& k, std::ostream* os) { *os << k.name; }

const std::string kHumanDraft = "un brouillon humain est présent dans le compositeur";
const std::string kLeftUnsent = "la consigne de vorlane est restée dans le compositeur, non envoyée";

class PersonLeavingCopyModeTest : public OnePaneTest, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(PersonLeavingCopyModeTest, TheirWordsAreNeverSent) {
    const LeavingCase& k = GetParam();
    start_client();
    testing::PersonAtPane person(tmux_, "codex");
    std::vector<std::string> finished;
    auto running = run_at_paste_in_copy_mode(settings("APPEND src/a.txt un"), finished);
    const std::string words = "MOTS DE LA PERSONNE";
    if (k.writes_after.empty()) {
        person.type("q");
        person.type(words);
    } else {
        once_after(k.writes_after, person.typing_command(words), {"send-keys", "-t", "codex", "-X", "cancel"});
    }
    const PlanReport r = running.get();
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(std::ranges::any_of(k.reasons, [&](const std::string& reason) {
        return r.reason.value_or("").find(reason) != std::string::npos;
    })) << r.reason.value_or("");
    EXPECT_EQ(finished, std::vector<std::string>{"agent_error"});
    EXPECT_TRUE(received().empty()) << "a submission reached the client";
    const std::string screen = tmux_.capture("codex");
    EXPECT_NE(screen.find(words), std::string::npos) << "the person's words are gone:\n" << screen;
    EXPECT_FALSE(fs::exists(project_ / "src/a.txt"));
}

// A person who erases the end of vorlane's prompt right after its paste:
// what is left is a beginning of vorlane's prompt, never submitted as if it
// were the prompt; the run stops saying so, and the next run clears it and
// types the prompt once.
TEST_F(OnePaneTest, APromptCutShortAfterItsPasteIsNeverSubmitted) {
    start_client();
    testing::PersonAtPane person(tmux_, "codex");
    std::vector<std::string> finished;
    PlanConfig c = settings("APPEND src/a.txt un");
    once_after("after-paste-buffer", person.typing_command("\x7f\x7f\x7f"));
    const PlanReport cut = run(c, finished);
    EXPECT_FALSE(cut.success);
    EXPECT_NE(cut.reason.value_or("").find(kLeftUnsent), std::string::npos) << cut.reason.value_or("");
    EXPECT_TRUE(received().empty()) << "a shortened prompt reached the client";
    EXPECT_FALSE(fs::exists(project_ / "src/a.txt"));

    expect_resume_types_once(c);
}

// vorlane's own process stopped right after its paste (Ctrl-Z, or a machine
// that starves it) for as long as a person takes to type `fg`: once it goes
// on, it looks at the pane again and, finding exactly its prompt there,
// sends it. A pause is not a person. (The pause itself is what is tried: it
// lasts 30 s of the wall clock.)
TEST_F(OnePaneTest, ARunStoppedRightAfterItsPasteSendsItsPromptOnceItGoesOn) {
    start_client();
    const fs::path pid_file = files_ / "run.pid";
    once_after("after-paste-buffer", "run-shell 'kill -STOP $(cat " + pid_file.string() + ")'");
    PlanConfig c = settings("APPEND src/a.txt un");
    const fs::path out = files_ / "report.json";
    const pid_t pid = run_apart(c, out);
    testing::write_file(pid_file, std::to_string(pid));
    const auto stopped = [pid] {
        const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
        if (!fs::exists(stat)) return false;
        const std::string line = testing::read_file(stat);
        const auto close = line.rfind(')');
        return close != std::string::npos && line.substr(close + 2, 1) == "T";
    };
    ASSERT_TRUE(testing::wait_until(stopped)) << "the run was never stopped at its paste";
    std::this_thread::sleep_for(30s);
    ::kill(pid, SIGCONT);
    const nlohmann::json report = report_of(pid, out);
    EXPECT_EQ(report.value("success", false), true) << report.dump() << "\n" << tmux_.capture("codex");
    EXPECT_EQ(report.value("finished", nlohmann::json::array()), nlohmann::json::array({"green"}));
    EXPECT_EQ(received().size(), 1u);
    expect_one_header_each();
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
}

// A person at the pane, through a tmux client attached to it, on a machine
// where every tmux call of vorlane is slow: they leave the copy-mode that
// came right after vorlane's paste and type at once, or type right after a
// resume's first clearing key, from a client that reads its keys late or
// draws them late (its screen still shows vorlane's prompt alone for
// seconds after their keys). No erasing key goes until the client has
// drawn what came after their keys: their words are never submitted nor
// erased, not even their last character.
struct PersonCase {
    std::string name;
    bool while_clearing;  // else right after the paste, leaving copy-mode
    std::vector<std::string> client = {};  // how the client reads and draws
};

void PrintTo(const PersonCase& k, std::ostream* os) { *os << k.name; }

class PersonTypingTest : public OnePaneTest, public ::testing::WithParamInterface<PersonCase> {};

TEST_P(PersonTypingTest, TheirWordsAreNeitherSentNorErased) {
    const PersonCase& k = GetParam();
    const fs::path keys = files_ / "keys";
    std::vector<std::string> options = {"--keylog", keys.string()};
    options.insert(options.end(), k.client.begin(), k.client.end());
    start_client(options);
    PlanConfig c = settings("APPEND src/a.txt un");
    if (k.while_clearing) {
        ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent(c));
    } else {
        once_after("after-paste-buffer", "copy-mode -t codex");
    }
    testing::PersonAtPane person(tmux_, "codex");
    testing::SlowTmux slow(0.1);
    std::vector<std::string> finished;
    auto running = std::async(std::launch::async, [&] { return run(c, finished, k.while_clearing); });
    if (k.while_clearing)
        ASSERT_TRUE(testing::wait_until([&] { return testing::file_holds(keys, "\x15"); }));
    else
        ASSERT_TRUE(tmux_.wait_for_format("codex", "#{pane_in_mode}", "1"));
    const std::string words = "MOTS DE LA PERSONNE";
    if (!k.while_clearing) person.type("q");
    person.type(words);
    const PlanReport r = running.get();
    EXPECT_FALSE(r.success);
    if (!k.while_clearing) {
        EXPECT_NE(r.reason.value_or("").find(kLeftUnsent), std::string::npos) << r.reason.value_or("");
        EXPECT_NE(r.reason.value_or("").find("une personne"), std::string::npos) << r.reason.value_or("");
    }
    EXPECT_TRUE(received().empty()) << "a submission reached the client";
    ASSERT_NO_FATAL_FAILURE(wait_for_read_keys());
    // A client that draws late shows their words only seconds after it read them.
    const std::string screen = tmux_.wait_for("codex", words);
    EXPECT_NE(screen.find(words), std::string::npos) << "the person's words are gone:\n" << screen;
    EXPECT_TRUE(received().empty()) << "a submission reached the client";
    EXPECT_FALSE(fs::exists(project_ / "src/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PersonTypingTest,
    ::testing::Values(PersonCase{"LeavingCopyModeRightAfterThePaste", false},
                      PersonCase{"WhileTheLeftoverIsCleared", true, {"--read-late", "0.5"}},
                      PersonCase{"WhileTheLeftoverIsClearedByAClientReadingLate", true, {"--read-late", "2"}},
                      PersonCase{"WhileTheLeftoverIsClearedByAClientDrawingLate", true, {"--draw-late", "4"}}),
                         [](const ::testing::TestParamInfo<PersonCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Moments, PersonLeavingCopyModeTest,
    ::testing::Values(LeavingCase{"AsTheyLeave", "", {kHumanDraft, kLeftUnsent}},
                      LeavingCase{"AfterVorlanesNextLook", "after-capture-pane", {kHumanDraft, kLeftUnsent}},
                      LeavingCase{"AfterThePaste", "after-paste-buffer", {kLeftUnsent}}),
    [](const ::testing::TestParamInfo<LeavingCase>& info) { return info.param.name; });

// `orchestrate stop` while the run waits for its pane, held by another
// vorlane process or shown in copy-mode: the run ends as cancelled long
// before its turn's limit, and nothing is typed.
struct WaitCase {
    std::string name;
    bool held;  // by another process, else in copy-mode
};

void PrintTo(const WaitCase& k, std::ostream* os) { *os << k.name; }

class StopWhileWaitingTest : public OnePaneTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StopWhileWaitingTest, TheRunEndsCancelledAndNothingIsTyped) {
    const WaitCase& k = GetParam();
    start_client();
    testing::ForeignPaneHolder holder;
    PlanConfig c = settings("APPEND src/a.txt un");
    c.turn_timeout = 120s;
    std::vector<std::string> finished;
    std::future<PlanReport> running;
    if (k.held) {
        holder.hold(tmux_, "codex");
        running = std::async(std::launch::async, [&] { return run(c, finished); });
        // The task has started: it waits for the pane.
        ASSERT_TRUE(testing::wait_until([&] {
            auto s = load_state(root() / "pilot/plans/m1.state");
            return s && s->tasks[0].status == TaskStatus::Running;
        }));
    } else {
        running = run_at_paste_in_copy_mode(c, finished);
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(request_stop(root(), "m1"));
    const PlanReport r = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the wait went on to its limit";
    EXPECT_FALSE(r.success);
    EXPECT_EQ(finished, std::vector<std::string>{"cancelled"}) << r.reason.value_or("");
    EXPECT_TRUE(received().empty()) << "a prompt reached the client";
    EXPECT_EQ(tmux_.capture("codex").find("m1-t1-a1"), std::string::npos) << "a prompt was typed";
    if (k.held)
        EXPECT_NE(tmux_.tmux({"show-options", "-p", "-t", "codex"}).find(holder.owner()), std::string::npos);
    else
        EXPECT_EQ(in_mode(), "1\n") << "a key left copy-mode";
}

// `orchestrate stop` while a resume clears vorlane's leftover from a client
// that draws each key late: the stop is looked at before every key, so
// nothing is typed after it (but the one key already on its way), and the
// run ends as cancelled at once, not once the clearing is done.
TEST_F(OnePaneTest, AStopDuringTheClearingEndsItAtOnce) {
    const fs::path keys = files_ / "keys";
    start_client({"--keylog", keys.string(), "--draw-late", "0.5"});
    PlanConfig c = settings("APPEND src/a.txt un");
    ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent(c));
    std::vector<std::string> finished;
    auto running = std::async(std::launch::async, [&] { return run(c, finished, true); });
    // The client has read the clearing's first Ctrl-U.
    ASSERT_TRUE(testing::wait_until([&] { return testing::file_holds(keys, "\x15"); }));
    ASSERT_TRUE(request_stop(root(), "m1"));
    const std::size_t read_at_stop = testing::read_file(keys).size();
    const auto asked = std::chrono::steady_clock::now();
    const PlanReport r = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the clearing went on after the stop";
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.reason.value_or(""), "cancelled");
    // The prompt's fate is still the pane's to tell: the next resume looks.
    EXPECT_EQ(finished, std::vector<std::string>{std::string(kInterruptedAfterPrompt)});
    ASSERT_NO_FATAL_FAILURE(wait_for_read_keys());
    // A key is at most 3 bytes (an arrow's escape sequence).
    EXPECT_LE(testing::read_file(keys).size(), read_at_stop + 3) << "keys were typed after the stop";
    EXPECT_TRUE(received().empty()) << "a prompt reached the client";
}

INSTANTIATE_TEST_SUITE_P(Waits, StopWhileWaitingTest,
                         ::testing::Values(WaitCase{"ForAnotherProcess", true}, WaitCase{"ForCopyMode", false}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// A person who stays in copy-mode past the turn's limit: the run stops and
// says how to let vorlane type, and nothing reached the client. The same
// holds for vorlane's own leftover found in a pane in copy-mode: once the
// person has left it, the next run clears it and types its prompt once. A
// person who enters copy-mode between vorlane's paste and its Enter, and
// stays: the stop says the prompt is in the composer, unsent, and the next
// run clears it.
struct CopyModeCase {
    std::string name;
    bool leftover;  // a run killed after its paste first
    bool after_paste = false;  // the mode entered right after the run's paste
    // The turn's limit: 1.1 s ends before the pane can be seen at rest (a
    // first look after 200 ms, then 1 s unchanged), as on a loaded machine.
    std::chrono::milliseconds limit = 2s;
};

void PrintTo(const CopyModeCase& k, std::ostream* os) { *os << k.name; }

class CopyModePastTheLimitTest : public OnePaneTest, public ::testing::WithParamInterface<CopyModeCase> {};

TEST_P(CopyModePastTheLimitTest, TheRunSaysSoAndTheNextOneTypesOnce) {
    const CopyModeCase& k = GetParam();
    start_client();
    PlanConfig c = settings("APPEND src/a.txt un");
    if (k.leftover) {
        ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent(c));
    }
    if (k.after_paste)
        once_after("after-paste-buffer", "copy-mode -t codex");
    else
        tmux_.tmux({"copy-mode", "-t", "codex"});
    c.turn_timeout = k.limit;
    std::vector<std::string> finished;
    const PlanReport stopped = run(c, finished, k.leftover);
    EXPECT_FALSE(stopped.success);
    const std::string said = k.after_paste ? pilot::pane_in_mode_after_paste("codex", "copy-mode")
                                           : pilot::pane_in_mode("codex", "copy-mode");
    EXPECT_NE(stopped.reason.value_or("").find(said), std::string::npos) << stopped.reason.value_or("");
    EXPECT_NE(said.find(k.after_paste ? "la consigne de vorlane est restée dans le compositeur, non envoyée"
                                      : "rien n'y a été tapé"),
              std::string::npos);
    if (k.after_paste) { EXPECT_NE(tmux_.capture("codex").find("m1-t1-a1"), std::string::npos); }
    EXPECT_EQ(stopped.reason.value_or("").find("vide ce compositeur à la main"), std::string::npos);
    EXPECT_EQ(in_mode(), "1\n") << "a key left copy-mode";
    EXPECT_TRUE(received().empty()) << "a prompt reached the client";
    EXPECT_FALSE(fs::exists(project_ / "src/a.txt"));

    leave_copy_mode();
    c.turn_timeout = 40s;
    finished.clear();
    const PlanReport done = run(c, finished, true);
    EXPECT_TRUE(done.success) << done.reason.value_or("") << "\n" << tmux_.capture("codex");
    EXPECT_EQ(received().size(), 1u);
    expect_one_header_each();
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
}

// A person who enters copy-mode while a resume erases vorlane's leftover
// prompt key by key, and stays past the turn's limit: the resume stops
// saying so, with a beginning of that prompt left in the composer. Once the
// person has left it, the next resume knows that beginning for vorlane's,
// clears it and types its prompt once.
TEST_F(OnePaneTest, CopyModeDuringTheClearingPastTheLimitThenTheNextRunTypesOnce) {
    const fs::path keys = files_ / "keys";
    // A client that reads each key half a second late: the clearing takes
    // seconds, and the person comes in the middle of it.
    start_client({"--keylog", keys.string(), "--read-late", "0.5"});
    PlanConfig c = settings("APPEND src/a.txt un");
    ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent(c));

    c.turn_timeout = 3s;
    std::vector<std::string> finished;
    auto stopping = std::async(std::launch::async, [&] { return run(c, finished, true); });
    // The client has read the clearing's first Ctrl-U.
    ASSERT_TRUE(testing::wait_until([&] { return testing::file_holds(keys, "\x15"); }));
    tmux_.tmux({"copy-mode", "-t", "codex"});
    const PlanReport stopped = stopping.get();
    EXPECT_FALSE(stopped.success);
    EXPECT_NE(stopped.reason.value_or("").find(pilot::pane_in_mode_while_clearing("codex", "copy-mode")), std::string::npos)
        << stopped.reason.value_or("");
    EXPECT_EQ(in_mode(), "1\n") << "a key left copy-mode";
    EXPECT_TRUE(received().empty()) << "a prompt reached the client";

    leave_copy_mode();
    ASSERT_NO_FATAL_FAILURE(wait_for_read_keys());
    const auto view = pilot::TmuxPane::capture_view("codex");
    ASSERT_TRUE(view) << view.error();
    const auto left = pilot::composer_draft_text(view->composer);
    ASSERT_TRUE(left && left->starts_with("[VORLANE PILOT m1-t1-a1")) << view->full;
    EXPECT_EQ(left->find("CONTRAINTE"), std::string::npos) << "the clearing had not begun:\n" << view->full;

    c.turn_timeout = 40s;
    expect_resume_types_once(c);
}

INSTANTIATE_TEST_SUITE_P(CopyMode, CopyModePastTheLimitTest,
                         ::testing::Values(CopyModeCase{"DuringARun", false}, CopyModeCase{"AfterALeftover", true},
                                           CopyModeCase{"AfterALeftoverPastTheLimitBeforeItSettles", true, false, 1100ms},
                                           CopyModeCase{"BetweenThePasteAndTheEnter", false, true}),
                         [](const ::testing::TestParamInfo<CopyModeCase>& info) { return info.param.name; });

// A person reaches the agent pane through another session than its own: a
// session grouped with it (`tmux new-session -t`, one session on two
// screens), or one the pane's window is linked into. Their keys there are
// the pane's: typed right after vorlane's paste, or during the clearing of
// a killed run's leftover, they are never sent nor erased, and the run
// says a person typed.
struct ThroughCase {
    std::string name;
    bool linked;         // else grouped
    bool while_clearing; // else right after the paste
};

void PrintTo(const ThroughCase& k, std::ostream* os) { *os << k.name; }

class PersonThroughAnotherSessionTest : public OnePaneTest, public ::testing::WithParamInterface<ThroughCase> {};

TEST_P(PersonThroughAnotherSessionTest, TheirWordsAreNeverSentNorErased) {
    const ThroughCase& k = GetParam();
    const fs::path keys = files_ / "keys";
    start_client({"--keylog", keys.string()});
    PlanConfig c = settings("APPEND src/a.txt un");
    if (k.while_clearing) {
        ASSERT_NO_FATAL_FAILURE(leave_prompt_unsent(c));
    }
    if (k.linked) {
        tmux_.tmux({"new-session", "-d", "-s", "vue", "-x", "160", "-y", "40"});
        tmux_.tmux({"link-window", "-s", "codex:0", "-t", "vue:5"});
        tmux_.tmux({"select-window", "-t", "vue:5"});
    } else {
        tmux_.tmux({"new-session", "-d", "-s", "vue", "-t", "codex"});
    }
    testing::PersonAtPane person(tmux_, "vue");
    const std::string words = "MOTSPERSONNE";
    once_after(k.while_clearing ? "after-send-keys" : "after-paste-buffer", person.typing_command(words));
    std::vector<std::string> finished;
    const PlanReport r = run(c, finished, k.while_clearing);
    const auto read_by_client = [&] {
        return "the client read: " + text::escape_controls(fs::exists(keys) ? testing::read_file(keys) : "") + "\n" +
               person.report(tmux_);
    };
    EXPECT_FALSE(r.success) << read_by_client();
    EXPECT_NE(r.reason.value_or("").find("une personne a tapé dans le panneau"), std::string::npos)
        << r.reason.value_or("");
    EXPECT_TRUE(received().empty()) << "a submission reached the client";
    const std::string screen = tmux_.wait_for("codex", words);
    EXPECT_NE(screen.find(words), std::string::npos) << "the person's words are gone:\n" << screen << read_by_client();
    EXPECT_FALSE(fs::exists(project_ / "src/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Sessions, PersonThroughAnotherSessionTest,
                         ::testing::Values(ThroughCase{"GroupedAfterThePaste", false, false},
                                           ThroughCase{"GroupedWhileClearing", false, true},
                                           ThroughCase{"LinkedAfterThePaste", true, false}),
                         [](const ::testing::TestParamInfo<ThroughCase>& info) { return info.param.name; });

// A person works in another window, or another pane, of the agent's
// session and types every 0.5 to 3 s while vorlane sends, to a client
// that draws its composer unlike its text: their keys are not the agent
// pane's. Green, one prompt, and a second plan green.
class PersonElsewhereTest : public OnePaneTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PersonElsewhereTest, KeysInAnotherPaneAreNotTheAgentPanes) {
    const bool other_window = GetParam();
    start_client({"--draw-composed"});
    if (other_window)
        tmux_.tmux({"new-window", "-t", "codex:", "exec cat > /dev/null"});
    else
        tmux_.tmux({"split-window", "-h", "-l", "30", "-t", "codex:0", "exec cat > /dev/null"});
    testing::PersonAtPane person(tmux_, "codex");
    ASSERT_TRUE(tmux_.wait_for_format(other_window ? "codex:1" : "codex:0.1", "#{pane_current_command}", "cat"));
    std::atomic<bool> done{false};
    std::thread typing([&] {
        const std::chrono::milliseconds pauses[] = {500ms, 1000ms, 3000ms, 700ms};
        for (int i = 0; !done; ++i) {
            person.type("x");
            const auto until = std::chrono::steady_clock::now() + pauses[i % 4];
            while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        }
    });
    // "codex" alone would name the session's active pane, the person's.
    std::vector<std::string> first, second;
    PlanConfig c = settings("APPEND src/a.txt un ;; SAY re\u0301sume\u0301 premier");
    c.targets = {{"codex", "codex:0.0"}};
    const PlanReport one = run(c, first);
    PlanConfig next = settings("APPEND src/b.txt deux ;; SAY re\u0301sume\u0301 second");
    next.targets = c.targets;
    next.run_id = "m2";
    next.plan.gate = {"test -s src/b.txt"};
    const PlanReport two = run(next, second);
    done = true;
    typing.join();
    for (const PlanReport* r : {&one, &two}) {
        EXPECT_TRUE(r->success) << r->reason.value_or("") << "\n" << tmux_.capture("codex:0.0");
        EXPECT_EQ(r->reason.value_or("").find("brouillon humain"), std::string::npos);
        EXPECT_EQ(r->reason.value_or("").find("une personne"), std::string::npos);
    }
    EXPECT_EQ(first, std::vector<std::string>{"green"});
    EXPECT_EQ(second, std::vector<std::string>{"green"});
    EXPECT_EQ(received().size(), 2u);
    expect_one_header_each();
    EXPECT_EQ(testing::read_file(project_ / "src/a.txt"), "un");
    EXPECT_EQ(testing::read_file(project_ / "src/b.txt"), "deux");
}

INSTANTIATE_TEST_SUITE_P(Elsewhere, PersonElsewhereTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AnotherWindow" : "AnotherPane";
                         });

}  // namespace
}  // namespace vorlane::orchestrator
