// The executor killed (SIGKILL) while it types a consultation's prompts into
// the team's panes, then taken over. The kill falls right after one of its
// own tmux commands was reaped: the Enter that sent a prompt, or the paste
// that put one in a composer before its Enter. Real parts only, as on the
// Operator road: two stand-in clients in a private tmux server, kept by hand
// in a Git project, each logging every prompt it gets; the stand-in model
// server for the synthesis; the takeover is the executor run again.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "missions/contributions.hpp"
#include "missions/run_folder.hpp"
#include "operator/availability.hpp"
#include "operator/consultation_prompts.hpp"
#include "operator/executor.hpp"
#include "operator/go.hpp"
#include "operator/launch.hpp"
#include "operator/operator_fixtures.hpp"
#include "pilot/tmux_provider.hpp"
#include "support/clock.hpp"
#include "support/kill_after_child.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"

namespace vorlane::operator_execution {
namespace {

using namespace operator_::testing;
using vorlane::testing::read_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kTeam = {"codex", "zudar"};

class ConsultationTakeover : public OperatorWorkspace {
protected:
    void SetUp() override {
        OperatorWorkspace::SetUp();
        env_.set("OLLAMA_HOST", models_.host());
        profile_ = save_project(base_profile("demo", repo_.path()));
    }

    // The team's clients, started afresh with `args`, each logging its prompts.
    void start_clients(const std::vector<std::string>& args) {
        for (const std::string& agent : kTeam) {
            if (started_) (void)tmux_.tmux({"kill-session", "-t", agent});
            fs::remove(log(agent));
            std::vector<std::string> all = args;
            all.insert(all.end(), {"--log", log(agent)});
            tmux_.new_session(agent, vorlane::testing::agent_client_command(agent, all, repo_.path()));
            const std::string screen = tmux_.wait_for(agent, "? for shortcuts");
            ASSERT_TRUE(text::contains(screen, "? for shortcuts")) << screen;
        }
        started_ = true;
    }

    std::string log(const std::string& agent) const { return (logs_.path() / (agent + ".log")).string(); }
    // The prompts an agent's client got, one per line.
    std::vector<std::string> prompts(const std::string& agent) const {
        std::vector<std::string> out;
        if (!fs::exists(log(agent))) return out;
        const std::string typed = read_file(log(agent));
        for (const auto& line : text::lines(typed))
            if (!line.empty()) out.push_back(std::string(line));
        return out;
    }
    bool busy(const std::string& agent) { return text::contains(tmux_.capture(agent), "esc to interrupt"); }

    void until(const std::function<bool()>& done, const std::string& what) {
        const auto limit = std::chrono::steady_clock::now() + vorlane::testing::kHangLimit;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << what;
            std::this_thread::sleep_for(50ms);
        }
    }

    // A prepared consultation of `task` by the team and its GO.
    std::string go(const std::string& task, const std::string& request_id = "op1") {
        const std::uint64_t now = message::now_stamp();
        auto r = make_request(request_id, "pending", now, now + 900, kTeam, "consult_only", "demo",
                              std::string(64, 'a'), task);
        store(r);
        auto authorized = authorize_with_availability(ws(), request_id, r.request_sha256, "GO",
                                                      operator_::observe_availability(ws()));
        EXPECT_TRUE(authorized) << authorized.error();
        return authorized ? authorized->execution.execution_id : "";
    }

    std::vector<usage_ledger::UsageObservation> observations(const std::string& id) const {
        std::vector<usage_ledger::UsageObservation> out;
        for (auto& o : usage_ledger::list(root(), 100))
            if (o.execution_id == id) out.push_back(std::move(o));
        return out;
    }

    vorlane::testing::OllamaStub models_;
    vorlane::testing::PrivateTmux tmux_;
    vorlane::testing::TempGitRepo repo_;
    vorlane::testing::TempDir logs_;
    bool started_ = false;
};

// Killed right after a prompt's Enter or right after its paste, taken over at
// once or once the client answered: the execution ends succeeded under its
// one GO, each client got exactly one prompt, whole (never two merged, never
// the same twice), no client was interrupted, and the consultation holds
// both replies. A sluggish client still takes in the dead executor's paste
// when the takeover begins, and a client that reads late has not read it yet.
enum class Then { AtOnce, AtOnceWhileAtWork, OnceAnswered, AtOnceWithThePasteInTheComposer };
struct Case {
    std::string name;
    vorlane::testing::ChildReached reached;
    std::string task;
    Then then;
    std::vector<std::string> client_args;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each case on its own, so that the slow ones (clients that read seconds
// late) run beside the others and each keeps the whole time bound.
class KilledConsultation : public ConsultationTakeover, public ::testing::WithParamInterface<Case> {};

TEST_P(KilledConsultation, IsTakenOverWithOnePromptPerWorker) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "operator");
    start_clients(c.client_args);
    if (HasFatalFailure()) return;
    const std::string id = go(c.task);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(vorlane::testing::killed_after_child(c.reached, [&] { (void)execute(ws(), id); }))
        << "never reached";
    const auto killed = load(ws(), id).value();
    ASSERT_EQ(killed.status, "running");
    ASSERT_EQ(killed.stage, "consultation");
    // What the dead executor had recorded before its first keystroke.
    ASSERT_TRUE(fs::exists(consultation_prompts_path(root(), id)));

    std::string typed;
    switch (c.then) {
        case Then::AtOnce:
            break;
        case Then::AtOnceWhileAtWork:
            until([&] { return busy("codex") || busy("zudar"); }, "no client at work");
            typed = busy("codex") ? "codex" : "zudar";
            break;
        case Then::OnceAnswered:
            until([&] { return !prompts("codex").empty() || !prompts("zudar").empty(); }, "no prompt sent");
            typed = prompts("codex").empty() ? "zudar" : "codex";
            until([&] { return text::contains(tmux_.capture(typed), "[VORLANE_REPONSE_FIN_") && !busy(typed); },
                  "the client never answered");
            break;
        case Then::AtOnceWithThePasteInTheComposer:
            until(
                [&] {
                    for (const std::string& agent : kTeam)
                        if (text::contains(tmux_.capture(agent), provider::CONTRIBUTION_HEADER)) return true;
                    return false;
                },
                "the paste never reached a composer");
            break;
    }

    auto done = execute(ws(), id);
    ASSERT_TRUE(done) << done.error();
    const auto e = load(ws(), id).value();
    EXPECT_EQ(e.status, "succeeded") << e.reason.value_or("");
    EXPECT_EQ(e.launch_attempts, killed.launch_attempts);
    ASSERT_TRUE(e.consultation_run_id);
    const fs::path run_dir = root() / "runs" / *e.consultation_run_id;
    for (const std::string& agent : kTeam) {
        SCOPED_TRACE(agent);
        const auto got = prompts(agent);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(text::split(got[0], std::string(provider::CONTRIBUTION_HEADER)).size(), 2u) << got[0];
        EXPECT_TRUE(fs::exists(runner::reply_file(run_dir, agent)));
        EXPECT_FALSE(text::contains(tmux_.capture(agent), "Interrompu"));
    }
    if (!typed.empty()) {
        EXPECT_TRUE(text::contains(read_file(runner::reply_file(run_dir, typed)), "Réponse de"));
    }
    EXPECT_EQ(operator_::load(ws(), "op1")->status, "consulted");
    const auto seen = observations(id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].terminal_status, "succeeded");
    EXPECT_FALSE(fs::exists(consultation_prompts_path(root(), id)));
}

// An execution whose executor died with its paste in a composer, cancelled
// instead of taken over: the paste is vorlane's, never sent, and the cancel
// clears it, so that the next GO finds the team ready (not a person's draft)
// and each client gets the fresh prompt alone.
TEST_F(ConsultationTakeover, ACancelClearsThePasteItsDeadExecutorLeftForTheNextGo) {
    start_clients({});
    if (HasFatalFailure()) return;
    const std::string first = go("Explique le module de salutation");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(vorlane::testing::killed_after_child(vorlane::testing::tmux_paste, [&] { (void)execute(ws(), first); }))
        << "never reached";
    std::string holder;
    until(
        [&] {
            for (const std::string& agent : kTeam)
                if (text::contains(tmux_.capture(agent), provider::CONTRIBUTION_HEADER)) holder = agent;
            return !holder.empty();
        },
        "the paste never reached a composer");
    auto cancelled = cancel(ws(), first);
    ASSERT_TRUE(cancelled) << cancelled.error();
    ASSERT_EQ(cancelled->status, "cancelled");
    for (const std::string& agent : kTeam) {
        EXPECT_FALSE(text::contains(tmux_.capture(agent), provider::CONTRIBUTION_HEADER)) << tmux_.capture(agent);
        EXPECT_TRUE(prompts(agent).empty()) << agent << " got the cancelled prompt";
    }

    const std::string fresh = go("Décris le module d'adieu", "op2");
    ASSERT_FALSE(fresh.empty());
    auto done = execute(ws(), fresh);
    ASSERT_TRUE(done) << done.error();
    const auto e = load(ws(), fresh).value();
    EXPECT_EQ(e.status, "succeeded") << e.reason.value_or("");
    for (const std::string& agent : kTeam) {
        SCOPED_TRACE(agent);
        const auto got = prompts(agent);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(text::contains(got[0], "module d'adieu")) << got[0];
        EXPECT_FALSE(text::contains(got[0], "module de salutation")) << got[0];
    }
}

// A client writes while the consultation's executor is dead (killed right
// after the prompt's Enter): the executor that takes it over judges against
// the baseline taken before the first prompt, so the write is named and the
// consultation is never sealed.
TEST_F(ConsultationTakeover, AWriteMadeWhileTheExecutorWasDeadIsNamed) {
    start_clients({});
    if (HasFatalFailure()) return;
    const std::string id = go("WRITE src/rw1.txt écrit pendant la panne ;; SLEEP 1 ;; SAY fini");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(vorlane::testing::killed_after_child(vorlane::testing::tmux_enter, [&] { (void)execute(ws(), id); }))
        << "never reached";
    until([&] { return fs::exists(repo_.path() / "src/rw1.txt"); }, "no client wrote");

    auto done = execute(ws(), id);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "consultation lecture seule violee: 1 mutation(s) hors autorisation : [\"src/rw1.txt\"]");
    const auto e = load(ws(), id).value();
    EXPECT_EQ(e.status, "failed");
    EXPECT_FALSE(e.consultation_id);
    EXPECT_EQ(operator_::load(ws(), "op1")->status, "failed");
    EXPECT_FALSE(fs::exists(consultation_baseline_path(root(), id)));
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledConsultation, ::testing::ValuesIn(std::vector<Case>{
    {"after the Enter, the client still at work", vorlane::testing::tmux_enter, "SLEEP 4 ;; SAY explication lente",
     Then::AtOnceWhileAtWork, {}},
    {"after the Enter, the client done", vorlane::testing::tmux_enter, "Explique le module de salutation",
     Then::OnceAnswered, {}},
    {"after the paste, before its Enter", vorlane::testing::tmux_paste, "Explique le module de salutation",
     Then::AtOnceWithThePasteInTheComposer, {}},
    {"after the paste into sluggish clients", vorlane::testing::tmux_paste, "Explique le module de salutation",
     Then::AtOnce, {"--sluggish", "0.5"}},
    // Clients that read their terminal late, before or after the
    // takeover's settle time (2 s): what reached them is what they read.
    {"after the paste, clients reading before the settle", vorlane::testing::tmux_paste,
     "Explique le module de salutation", Then::AtOnce, {"--read-late", "0.5"}},
    {"after the paste, clients reading after the settle", vorlane::testing::tmux_paste,
     "Explique le module de salutation", Then::AtOnce, {"--read-late", "4"}},
    {"after the Enter, clients reading before the settle", vorlane::testing::tmux_enter,
     "Explique le module de salutation", Then::AtOnce, {"--read-late", "0.5"}},
    {"after the Enter, clients reading after the settle", vorlane::testing::tmux_enter,
     "Explique le module de salutation", Then::AtOnce, {"--read-late", "4"}},
}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (char ch : info.param.name)
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

}  // namespace
}  // namespace vorlane::operator_execution
