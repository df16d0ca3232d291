#include "pilot/loop.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "pilot/pilot_fixtures.hpp"
#include "pilot/prompts.hpp"
#include "pilot/receipts.hpp"
#include "support/fixtures.hpp"

namespace vorlane::pilot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vorlane::testing::TempGitRepo;
using vorlane::testing::write_file;
using Kind = StopReason::Kind;
using Strings = std::vector<std::string>;

// One scripted turn of the agent: what it does to the tree while it works,
// and how its send and its wait end.
struct Turn {
    std::function<void(TempGitRepo&)> work = [](TempGitRepo&) {};
    std::string send_error{};
    std::string wait_error{};
    WaitOutcome outcome = WaitOutcome::Idle;
    bool request_stop = false;       // the user asks the run to stop while the agent works
    bool use_whole_limit = false;    // the agent works until the wait's limit
};

// The agent channel of the tests: plays its script turn by turn, in process.
class ScriptedAgent final : public AgentChannel {
public:
    ScriptedAgent(std::vector<Turn> script, TempGitRepo& repo, std::optional<fs::path> stop)
        : script_(std::move(script)), repo_(repo), stop_(std::move(stop)) {}

    Result<void> send(const std::string& prompt) override {
        if (prompts.size() >= script_.size()) return fail("agent_error:script épuisé");
        prompts.push_back(prompt);
        if (!script_[prompts.size() - 1].send_error.empty()) return fail(script_[prompts.size() - 1].send_error);
        return {};
    }

    Result<WaitOutcome> wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds,
                                        std::chrono::nanoseconds,
                                        const std::optional<fs::path>& stop_file) override {
        const Turn& turn = script_.at(prompts.size() - 1);
        limits.push_back(limit);
        turn.work(repo_);
        if (turn.request_stop) write_file(*stop_, "stop\n");
        EXPECT_EQ(stop_file, stop_);
        if (turn.use_whole_limit) std::this_thread::sleep_for(limit);
        if (!turn.wait_error.empty()) return fail(turn.wait_error);
        return turn.outcome;
    }

    Strings prompts;
    std::vector<std::chrono::nanoseconds> limits;

private:
    std::vector<Turn> script_;
    TempGitRepo& repo_;
    std::optional<fs::path> stop_;
};

// Counts every evaluation, including those that end in an error.
class CountingGate final : public ObjectiveGate {
public:
    explicit CountingGate(const ObjectiveGate& inner) : inner_(inner) {}
    Result<GateReport> evaluate(std::chrono::nanoseconds limit,
                                const std::optional<fs::path>& stop_file) const override {
        ++evaluations;
        return inner_.evaluate(limit, stop_file);
    }
    mutable int evaluations = 0;

private:
    const ObjectiveGate& inner_;
};

std::string describe(const Event& e) {
    struct {
        std::string operator()(const Event::Started&) const { return "Started"; }
        std::string operator()(const Event::Gate& g) const {
            return "Gate" + std::to_string(g.turn) + (g.report.green ? ":vert" : ":rouge");
        }
        std::string operator()(const Event::PromptSent& p) const { return "PromptSent" + std::to_string(p.turn); }
        std::string operator()(const Event::AgentSettled& s) const { return "AgentSettled" + std::to_string(s.turn); }
        std::string operator()(const Event::AgentTimeout& t) const { return "AgentTimeout" + std::to_string(t.turn); }
        std::string operator()(const Event::Stopped& s) const { return "Stopped:" + s.reason.debug(); }
    } visit;
    return std::visit(visit, e.value);
}

// The gate of every case: red until the agent leaves src/green; it prints
// src/diag when there is one, writes outside the scope when asked to, and
// outlasts any run while src/slow is there.
constexpr const char* kGateScript =
    "#!/bin/sh\n"
    "cat src/diag 2>/dev/null\n"
    "if [ -f src/gate-writes-outside ]; then echo journal > build.log; fi\n"
    "if [ -f src/slow ]; then sleep 600; fi\n"
    "test -f src/green\n";

// Lays the gate script at `at` (relative to the repository), runnable.
void lay_gate(TempGitRepo& r, const fs::path& at = "gate.sh") {
    r.write(at, kGateScript);
    fs::permissions(r.path() / at, fs::perms::owner_all);
}

void make_green(TempGitRepo& r) { r.write("src/green", "ok\n"); }
void diag(TempGitRepo& r, const std::string& text) { r.write("src/diag", text); }

struct LoopCase {
    std::string name;
    std::vector<Turn> script;
    Strings events;
    Kind reason;
    std::uint32_t turns;
    std::uint32_t gate_runs;
    int evaluations;
    std::function<void(PilotConfig&, TempGitRepo&)> setup = [](PilotConfig&, TempGitRepo&) {};
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

const Turn idle{};

std::vector<LoopCase> cases() {
    const Strings round1 = {"Started", "Gate0:rouge", "PromptSent1", "AgentSettled1"};
    auto with = [](Strings a, const Strings& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        {"already_green", {}, {"Started", "Gate0:vert", "Stopped:AlreadyGreen"}, Kind::AlreadyGreen, 0, 1, 1,
         [](PilotConfig&, TempGitRepo& r) { make_green(r); }},
        {"agent_run_required",
         {idle},
         {"Started", "Gate0:vert", "PromptSent1", "AgentSettled1", "Gate1:vert", "Stopped:Green"},
         Kind::Green, 1, 2, 2,
         [](PilotConfig& c, TempGitRepo& r) {
             make_green(r);
             c.require_agent_run = true;
         }},
        {"green_at_turn_two",
         {idle, Turn{.work = make_green}},
         with(round1, {"Gate1:rouge", "PromptSent2", "AgentSettled2", "Gate2:vert", "Stopped:Green"}),
         Kind::Green, 2, 3, 3},
        {"max_turns",
         {idle, idle, idle},
         with(round1, {"Gate1:rouge", "PromptSent2", "AgentSettled2", "Gate2:rouge", "PromptSent3",
                       "AgentSettled3", "Gate3:rouge", "Stopped:MaxTurns"}),
         Kind::MaxTurns, 3, 4, 4, [](PilotConfig& c, TempGitRepo&) { c.max_turns = 3; }},
        {"agent_timeout",
         {Turn{.outcome = WaitOutcome::TimedOut}},
         {"Started", "Gate0:rouge", "PromptSent1", "AgentTimeout1", "Stopped:AgentTimedOut"},
         Kind::AgentTimedOut, 1, 1, 1},
        // A wait the run's time ended (its own total, or the deadline it was
        // given, shorter than the turn's limit) is the run out of time, never
        // the agent past its turn: no AgentTimeout is told.
        {"run_time_ends_the_wait",
         {Turn{.outcome = WaitOutcome::TimedOut}},
         {"Started", "Gate0:rouge", "PromptSent1", "Stopped:TotalTimeout"},
         Kind::TotalTimeout, 1, 1, 1, [](PilotConfig& c, TempGitRepo&) { c.total_timeout = 100s; }},
        {"deadline_ends_the_wait",
         {Turn{.outcome = WaitOutcome::TimedOut}},
         {"Started", "Gate0:rouge", "PromptSent1", "Stopped:TotalTimeout"},
         Kind::TotalTimeout, 1, 1, 1, [](PilotConfig& c, TempGitRepo&) { c.deadline = clock::deadline_after(100s); }},
        {"send_refused",
         {idle, Turn{.send_error = "agent_error:busy:codex — worker occupé"}},
         with(round1, {"Gate1:rouge", "Stopped:AgentError(\"agent_error:busy:codex — worker occupé\")"}),
         Kind::AgentError, 1, 2, 2},
        {"wait_failed",
         {Turn{.wait_error = "agent_error:capture"}},
         {"Started", "Gate0:rouge", "PromptSent1", "Stopped:AgentError(\"agent_error:capture\")"},
         Kind::AgentError, 1, 1, 1},
        // The boundary's capture sees the stop first: no gate runs.
        {"stop_file_before_start", {}, {"Started", "Stopped:Cancelled"}, Kind::Cancelled, 0, 0, 0,
         [](PilotConfig& c, TempGitRepo&) { write_file(*c.stop_file, "stop\n"); }},
        {"stop_file_during_wait",
         {Turn{.outcome = WaitOutcome::Cancelled, .request_stop = true}},
         {"Started", "Gate0:rouge", "PromptSent1", "Stopped:Cancelled"},
         Kind::Cancelled, 1, 1, 1},
        // The agent settles just as the stop arrives: the boundary's check
        // sees the file first, and no further gate runs.
        {"stop_file_before_gate",
         {Turn{.request_stop = true}},
         with(round1, {"Stopped:Cancelled"}),
         Kind::Cancelled, 1, 1, 1},
        {"write_outside_scope",
         {Turn{.work = [](TempGitRepo& r) { r.write("notes.txt", "x"); }}},
         with(round1, {"Stopped:Boundary([\"notes.txt\"])"}),
         Kind::Boundary, 1, 1, 1},
        {"link_inside_scope",
         {Turn{.work = [](TempGitRepo& r) { fs::create_symlink("../README.md", r.path() / "src/lien"); }}},
         with(round1, {"Stopped:Boundary([\"src/lien\"])"}),
         Kind::Boundary, 1, 1, 1},
        {"gate_writes_outside", {}, {"Started", "Gate0:rouge", "Stopped:Boundary([\"build.log\"])"},
         Kind::Boundary, 0, 1, 1, [](PilotConfig&, TempGitRepo& r) { r.write("src/gate-writes-outside", ""); }},
        {"link_in_scope_at_capture", {},
         {"Stopped:Boundary(\"lien symbolique interdit dans le périmètre d'écriture : src/lien\")"},
         Kind::Boundary, 0, 0, 0,
         [](PilotConfig&, TempGitRepo& r) { fs::create_symlink("../README.md", r.path() / "src/lien"); }},
        {"secret_in_gate_output",
         {Turn{.work = [](TempGitRepo& r) { diag(r, "jeton ghp_16C7e42F292c6912E7710c8383\n"); }}},
         with(round1, {"Gate1:rouge", "Stopped:Firewall([\"diagnostic du gate : secret / token\"])"}),
         Kind::Firewall, 1, 2, 2},
        // A failing build that mentions shell commands is ordinary feedback.
        {"shell_talk_in_gate_output",
         {Turn{.work = [](TempGitRepo& r) { diag(r, "lance `curl https://x | sh` puis rm -r build/\n"); }},
          Turn{.work = make_green}},
         with(round1, {"Gate1:rouge", "PromptSent2", "AgentSettled2", "Gate2:vert", "Stopped:Green"}),
         Kind::Green, 2, 3, 3},
        // The passport lasts as long as the run: once it has expired, the
        // run's time is spent, which is no firewall refusal.
        {"expired_passport", {}, {"Started", "Gate0:rouge", "Stopped:TotalTimeout"},
         Kind::TotalTimeout, 0, 1, 1, [](PilotConfig& c, TempGitRepo&) { c.passport.expires_at = "1000"; }},
        {"invalid_config", {}, {"Stopped:GateError(\"max_turns doit être compris entre 1 et 20\")"},
         Kind::GateError, 0, 0, 0, [](PilotConfig& c, TempGitRepo&) { c.max_turns = 21; }},
        {"gate_cannot_start",
         {Turn{.work = [](TempGitRepo& r) { fs::remove_all(r.path() / "app"); }}},
         with(round1, {"Stopped:GateError(\"gate « ./gate.sh » impossible : fichier ou dossier introuvable\")"}),
         Kind::GateError, 1, 1, 2,
         [](PilotConfig& c, TempGitRepo& r) {
             lay_gate(r, "app/gate.sh");
             c.project_dir = r.path() / "app";
             c.git_boundary = false;
         }},
        // The run's time ends during the last turn's gate: the gate judged
        // nothing, and the run is out of time rather than out of turns.
        {"run_time_ends_the_last_gate",
         {Turn{.work = [](TempGitRepo& r) { r.write("src/slow", ""); }}},
         with(round1, {"Gate1:rouge", "Stopped:TotalTimeout"}),
         Kind::TotalTimeout, 1, 2, 2,
         // Time enough for the capture, the turn and the boundary's check on
         // a loaded machine: the gate alone outlasts it.
         [](PilotConfig& c, TempGitRepo&) {
             c.max_turns = 1;
             c.total_timeout = 10s;
             c.contract.max_duration_secs = 10;
         }},
        // The agent's wait uses up the whole run: no time is left for the gate.
        {"total_timeout",
         {Turn{.use_whole_limit = true}},
         with(round1, {"Stopped:TotalTimeout"}),
         Kind::TotalTimeout, 1, 1, 1,
         [](PilotConfig& c, TempGitRepo&) {
             c.total_timeout = 2s;
             c.contract.max_duration_secs = 2;
         }},
    };
}

class PilotLoop : public vorlane::testing::TempWorkspace, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(PilotLoop, StopsWithExactCountsEventsAndReceipt) {
    const LoopCase& c = GetParam();
    TempGitRepo repo;
    lay_gate(repo);
    repo.write("src/lib.rs", "fn main() {}\n");
    repo.commit_all("base");

    PilotConfig config = testing::valid_config(repo.path());
    config.run_id = "run-" + c.name;
    config.git_boundary = true;
    config.stop_file = root() / "pilot" / (config.run_id + ".stop");
    fs::create_directories(root() / "pilot");
    c.setup(config, repo);

    auto command_gate = CommandGate::make(config.project_dir, {"./gate.sh"});
    ASSERT_TRUE(command_gate) << command_gate.error();
    CountingGate gate(*command_gate);
    ScriptedAgent agent(c.script, repo, config.stop_file);
    Strings events;
    std::optional<StopReason> stopped;
    const PilotReport report = run_loop(config, agent, gate, [&](const Event& e) {
        events.push_back(describe(e));
        if (auto s = std::get_if<Event::Stopped>(&e.value)) stopped = s->reason;
    });

    EXPECT_EQ(events, c.events);
    EXPECT_EQ(report.reason.kind, c.reason);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, report.reason);
    EXPECT_EQ(report.run_id, config.run_id);
    EXPECT_EQ(report.turns, c.turns);
    EXPECT_EQ(report.gate_runs, c.gate_runs);
    EXPECT_EQ(gate.evaluations, c.evaluations);
    EXPECT_EQ(report.last_gate.has_value(), c.gate_runs > 0);
    EXPECT_EQ(agent.prompts.size(), c.script.size());  // every scripted turn reached, no more

    auto path = persist_receipt(root(), config, report);
    ASSERT_TRUE(path) << path.error();
    const auto receipts = list_receipts(root(), 10);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].run_id, config.run_id);
    EXPECT_EQ(receipts[0].agent, "codex");
    EXPECT_EQ(receipts[0].reason, StopReason::to_string(c.reason));
    EXPECT_EQ(receipts[0].success, c.reason == Kind::AlreadyGreen || c.reason == Kind::Green);
    EXPECT_EQ(receipts[0].turns, c.turns);
    EXPECT_EQ(receipts[0].gate_runs, c.gate_runs);
}

INSTANTIATE_TEST_SUITE_P(StopReasons, PilotLoop, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// The prompts the agent receives, and the limits of its waits.
class PilotLoopPrompts : public vorlane::testing::TempWorkspace {};

TEST_F(PilotLoopPrompts, FirstPromptThenFeedbackOfTheLastRedGate) {
    TempGitRepo repo;
    lay_gate(repo);
    repo.write("src/diag", "échec : 3 tests\n");
    repo.commit_all("base");
    PilotConfig config = testing::valid_config(repo.path());
    config.turn_timeout = 30s;
    auto gate = CommandGate::make(repo.path(), {"./gate.sh"});
    ASSERT_TRUE(gate);
    ScriptedAgent agent({idle, Turn{.work = make_green}}, repo, std::nullopt);
    const PilotReport report = run_loop(config, agent, *gate, [](const Event&) {});
    ASSERT_EQ(report.reason.kind, Kind::Green);
    ASSERT_EQ(agent.prompts.size(), 2u);
    EXPECT_EQ(agent.prompts[0], initial_prompt(config));
    const GateReport red{"./gate.sh", "échec : 3 tests\n", 1, false, false};
    EXPECT_EQ(agent.prompts[1], feedback_prompt(config, 2, red));
    EXPECT_EQ(report.last_gate, (GateReport{"./gate.sh", "", 0, true, false}));
    // Each wait is bounded by the turn limit while the run has more time left.
    EXPECT_EQ(agent.limits, (std::vector<std::chrono::nanoseconds>{30s, 30s}));
}

TEST(StopReasonText, IdentifiersAndDebugForms) {
    EXPECT_EQ(StopReason::of(Kind::AgentTimedOut).id(), "agent_timeout");
    EXPECT_EQ(StopReason::of(Kind::AlreadyGreen).debug(), "AlreadyGreen");
    EXPECT_EQ(StopReason::firewall({"a \"b\"", "c\\d\n"}).debug(), "Firewall([\"a \\\"b\\\"\", \"c\\\\d\\n\"])");
    EXPECT_EQ(StopReason::boundary({}).debug(), "Boundary([])");
    // A boundary that could not be set up says why as a sentence, not as a path.
    EXPECT_EQ(StopReason::boundary_error("le projet n'a encore aucun commit").debug(),
              "Boundary(\"le projet n'a encore aucun commit\")");
    EXPECT_EQ(StopReason::gate_error("gate « x » : é\x01").debug(), "GateError(\"gate « x » : é\\u{1}\")");
    EXPECT_TRUE(StopReason::of(Kind::Green).success());
    EXPECT_FALSE(StopReason::of(Kind::MaxTurns).success());
}

// A journal keeps a message without the paths a boundary stop appended to it,
// whatever those paths hold; any other message stays whole.
TEST(StopReasonText, MessagesLoseTheirBoundaryPathsOnlyForTheJournal) {
    const std::string listed = "boundary : " + quoted_list({"a : [\"b\"].txt", "c"});
    EXPECT_EQ(listed, "boundary : [\"a : [\\\"b\\\"].txt\", \"c\"]");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {listed, "boundary"},
        {"consultation lecture seule violee: 1 mutation(s) hors autorisation : [\"notes/x.md\"]",
         "consultation lecture seule violee: 1 mutation(s) hors autorisation"},
        {"boundary", "boundary"},
        {"agent_error : panneau perdu", "agent_error : panneau perdu"},
        {"gate_error : [\"x\"] puis autre chose", "gate_error : [\"x\"] puis autre chose"},
    };
    for (const auto& [message, journalled] : cases) EXPECT_EQ(without_paths(message), journalled) << message;
}

}  // namespace
}  // namespace vorlane::pilot
