// Team missions against stand-in clients in the panes of a private tmux
// server, the stand-in local model server and real bus files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diagnostics/journal.hpp"
#include "missions/contributions.hpp"
#include "missions/mission_journal.hpp"
#include "missions/runner.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "workspace/budget.hpp"
#include "workspace/message.hpp"
#include "support/json.hpp"

namespace vorlane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::rule;

// The stub sends this text as the qwen2.5:latest reply and the tests expect it back from final.md,
// so the synthesis has to reach the run folder unaltered.
constexpr std::string_view kSynthesis = "## Contraintes\n- Une seule fonction.\n\n## Risques\n- Aucun test.";

// Builds one stub rule: the outer path and model select the request, and the inner json is the
// body sent back. Its counts, 10 prompt and 5 generated, make each local call worth 15 tokens,
// which the token totals checked below depend on.
std::string generate_reply(std::string_view model, std::string_view text, int delay = 0) {
    nlohmann::json r = {{"path", "/api/generate"},
                        {"model", model},
                        {"json", {{"model", model}, {"response", text}, {"done", true},
                                  {"prompt_eval_count", 10}, {"eval_count", 5}}}};
    if (delay) r["delay"] = delay;
    return r.dump();
}

// Each test gets its own workspace, bus, tmux server and model server. The members are constructed
// before SetUp runs, so the stub already has a host to put into OLLAMA_HOST, while ws_ and bus_
// stay default-constructed until SetUp fills them.
class MissionRun : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
        ws_ = config::Workspace{root()};
        // A fatal assertion in SetUp keeps the test body from running, so no test meets a
        // workspace or bus that failed to open.
        ASSERT_TRUE(ws_.ensure());
        auto opened = bus::Bus::make(ws_);
        ASSERT_TRUE(opened);
        bus_ = *opened;
    }

    // A stand-in client named `agent` in the session of the same name.
    void start_client(const std::string& agent, std::vector<std::string> args = {}) {
        // Naming the session after the agent is what makes targets such as codex:0.0 valid in the
        // tests. The wait keeps a mission from starting before the client has drawn its prompt; a
        // failed ASSERT here leaves only this helper, not the calling test.
        tmux_.new_session(agent, testing::agent_client_command(agent, args, project_.path()));
        const std::string screen = tmux_.wait_for(agent, "? for shortcuts");
        ASSERT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
    }

    mission::Mission team(std::vector<std::string> agents, std::string task = "SAY il faut une fonction pure") {
        mission::Mission m;
        m.task = std::move(task);
        m.agents = std::move(agents);
        m.wait = 0;  // 30 s for panes, local models and the synthesis; no bus polling
        return m;
    }

    std::vector<Event> events_;
    // The closure holds this, so it must not outlive the fixture. The tests read events_ only once
    // the run has returned.
    Observer record() {
        return [this](Event e) { events_.push_back(std::move(e)); };
    }
    // Keeps the order of arrival and does not merge repeats, so comparing with an exact list also
    // catches a state reported twice or one that follows the final state.
    std::vector<std::string> states_of(const std::string& agent) const {
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (const auto* s = std::get_if<AgentState>(&e); s && s->agent == agent)
                out.emplace_back(to_string(s->state));
        return out;
    }

    testing::PrivateTmux tmux_;
    testing::OllamaStub stub_;
    testing::TempDir project_;
    config::Workspace ws_;
    bus::Bus bus_;
};

TEST_F(MissionRun, TwoPanesAndALocalModelGiveASynthesisAndTheRunFolder) {
    start_client("codex");
    start_client("zudar");
    // The model name separates the two local calls: phi4:14b gives phi's contribution,
    // qwen2.5:latest the synthesis.
    stub_.set_replies({rule(generate_reply("phi4:14b", "Avis de phi.")),
                       rule(generate_reply("qwen2.5:latest", kSynthesis))});
    MissionRuntime runtime;
    runtime.pane_targets = {{"codex", "codex:0.0"}, {"zudar", "zudar:0.0"}};
    const auto m = team({"codex", "zudar", "phi"});
    auto result = run_mission_with_runtime(ws_, bus_, m, runtime, record());
    ASSERT_TRUE(result) << result.error();

    const fs::path dir = root() / "runs" / result->id;
    EXPECT_EQ(testing::read_file(dir / "final.md"), kSynthesis);
    EXPECT_EQ(result->synthesis, kSynthesis);
    ASSERT_EQ(result->contributions.size(), 3u);
    EXPECT_EQ(result->contributions[0].agent, "phi");  // local models answer during the dispatch
    for (const auto& c : result->contributions)
        EXPECT_EQ(testing::read_file(dir / ("reponse-" + c.agent + ".md")), c.answer) << c.agent;
    for (const std::string agent : {"codex", "zudar"}) {
        const auto it = std::find_if(result->contributions.begin(), result->contributions.end(),
                                     [&](const Contribution& c) { return c.agent == agent; });
        // Fatal because the lines below dereference the iterator.
        ASSERT_NE(it, result->contributions.end()) << agent;
        EXPECT_NE(it->answer.find("il faut une fonction pure"), std::string::npos) << it->answer;
        // The end marker that the client is asked to write must be stripped from the stored
        // answer.
        EXPECT_EQ(it->answer.find("VORLANE_REPONSE"), std::string::npos) << it->answer;
        EXPECT_EQ(states_of(agent), (std::vector<std::string>{"queued", "injected", "settled"}));
    }
    EXPECT_EQ(states_of("phi"), (std::vector<std::string>{"queued", "injected", "settled"}));

    // Tokens: 15 measured for phi, 15 for the synthesis, estimates for the panes.
    std::uint64_t cloud = 0;
    // The division is done per answer, before adding: two answers of 27 characters give 6 + 6 =
    // 12, not 54 / 4 = 13. Summing the lengths first could therefore disagree with the run.
    for (const auto& c : result->contributions)
        if (c.agent != "phi") cloud += text::char_count(c.answer) / 4;
    EXPECT_EQ(result->tokens, cloud + 30);
    const std::string tsv = testing::read_file(dir / "journal.tsv");
    // The arrangement keeps the order of the mission's agents, codex+zudar+phi, although phi's
    // contribution came first. The local column holds both local calls, 15 + 15 = 30.
    EXPECT_EQ(tsv, "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\ncodex+zudar+phi\t" +
                       task_key(m.task) + "\t" + std::to_string(cloud) + "\t30\t" +
                       std::to_string(result->mean_delay_s) + "\tunknown\n");
    EXPECT_TRUE(testing::read_file(dir / "journal.md").starts_with("# Mission #" + result->id + "\n"));
    ASSERT_FALSE(events_.empty());
    EXPECT_TRUE(std::holds_alternative<Final>(events_.back()));

    // Cloud contributions are charged to their budgets, local ones are not.
    const auto budgets = budget::load(ws_);
    ASSERT_EQ(budgets.size(), 2u);
    for (const auto& b : budgets) EXPECT_NE(b.agent, "phi");
}

TEST_F(MissionRun, BusRepliesCountWhenEarlyAndTheirSendersStayInsideTheRunFolder) {
    // The local model is slow, so the bus replies arrive before the bus wait
    // begins; one sender tries to climb out of the run folder, another one
    // carries a tab, a third cleans to nothing.
    stub_.set_replies({rule(generate_reply("phi4:14b", "Avis de phi.", 2)),
                       rule(generate_reply("qwen2.5:latest", kSynthesis))});
    // Lets the thread end even if no message to kimi ever appears; otherwise the join would wait
    // forever.
    std::atomic<bool> stop{false};
    // The run blocks the test's thread and picks its own id, so a second thread has to watch the
    // bus and learn the id from the message sent to kimi.
    std::thread replier([&] {
        while (!stop) {
            for (const auto& entry : fs::directory_iterator(root() / "bus")) {
                const std::string name = entry.path().filename().string();
                if (!name.starts_with("TO-KIMI-")) continue;
                const auto sent = message::parse(testing::read_file(entry.path()));
                // The id is what follows the prefix: a subject of mission#42 gives 42, and the
                // replies then carry re#42, which ties them to this run.
                const std::string id = sent.subject.substr(std::string("mission#").size());
                const auto reply = [&](const std::string& from, const std::string& file, const std::string& body) {
                    testing::write_file(root() / "bus" / file,
                                        "De: " + from + "   Pour: chef   Date(unix): 1\nSujet: re#" + id +
                                            "\n\n---\n\n" + body + "\n");
                };
                // Slashes are dropped from a sender's name and dots are kept, so this one becomes
                // "....x". The unique id in the file name keeps the three replies from overwriting
                // one another.
                reply("../../x", "TO-CHEF-re-1-" + std::to_string(message::unique_id()) + ".md", "avis un");
                reply("ki\tmi", "TO-CHEF-re-2-" + std::to_string(message::unique_id()) + ".md", "avis deux");
                reply("///", "TO-CHEF-re-3-" + std::to_string(message::unique_id()) + ".md", "perdu");
                // Leaving after the first match means that the replies are written once, and that
                // the directory being changed is not iterated any further.
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    // grok is asked too but nobody answers for it, so it must be absent from the contributions.
    auto m = team({"kimi", "phi", "grok"});
    // Replaces the zero set by team(), which would have skipped bus polling and left the replies
    // unread.
    m.wait = 4;
    auto result = run_mission_with_runtime(ws_, bus_, m, MissionRuntime{}, record());
    // Stopping and joining come before the first ASSERT: an early return with the thread still
    // joinable would call std::terminate.
    stop = true;
    replier.join();
    ASSERT_TRUE(result) << result.error();

    std::vector<std::string> agents;
    for (const auto& c : result->contributions) agents.push_back(c.agent);
    // "ki\tmi" loses its tab and counts as kimi, while "///" has no name left and its reply is
    // discarded.
    EXPECT_EQ(agents, (std::vector<std::string>{"phi", "....x", "kimi"}));
    const fs::path dir = root() / "runs" / result->id;
    EXPECT_EQ(testing::read_file(dir / "reponse-....x.md"), "avis un");
    EXPECT_EQ(testing::read_file(dir / "reponse-kimi.md"), "avis deux");
    // From runs/<id>, the raw name ../../x would lead to this very path.
    EXPECT_FALSE(fs::exists(root() / "x.md"));
    EXPECT_FALSE(fs::exists(root() / "reponse-x.md"));
    for (const auto& entry : fs::recursive_directory_iterator(root()))
        EXPECT_FALSE(entry.path().filename().string().find("reponse-") == 0 && entry.path().parent_path() != dir)
            << entry.path();
    const std::string budgets = testing::read_file(root() / "budgets.tsv");
    // Two tabs make three columns; a tab surviving from a sender's name would add a third to its
    // line.
    for (const auto line : text::lines(budgets)) EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
}

TEST_F(MissionRun, ACancelFileStopsPanesAndLocalModelsPromptly) {
    start_client("codex");
    // The request is received but never answered, so the local call can end only by cancellation
    // or by its time limit.
    stub_.set_replies({rule(R"({"path":"/api/generate","silent":true})")});
    testing::TempDir control;
    MissionRuntime runtime;
    runtime.cancel_file = control / "cancel";
    runtime.pane_targets = {{"codex", "codex:0.0"}};
    std::thread canceller([&] {
        // Waiting for the request to arrive ensures that the cancellation hits a local call in
        // progress, not a mission that has yet to start one.
        stub_.wait_for_requests(1);
        std::this_thread::sleep_for(300ms);
        request_runtime_cancel(runtime);
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = run_mission_with_runtime(ws_, bus_, team({"codex", "phi"}, "SLEEP 60"), runtime, record());
    // The thread uses runtime by reference and must be finished before any fatal assertion can
    // leave the test.
    canceller.join();
    // The bound lies below both the 60 of the pane's SLEEP and the 30 s limit, so a run that
    // merely waited for either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("synthèse locale indisponible : ")) << result.error();
    // Without preflight a failed local call still counts as a contribution
    // "(erreur : …)", but its failure stays its last state: never settled after.
    EXPECT_EQ(states_of("phi"), (std::vector<std::string>{"queued", "injected", "cancelled"}));
    EXPECT_EQ(states_of("codex"), (std::vector<std::string>{"queued", "injected", "cancelled"}));
    // The mission's own end closes the events, with the error it returned.
    ASSERT_FALSE(events_.empty());
    // get_if gives null when the last event is of another type, hence the fatal check before it is
    // read.
    const auto* ended = std::get_if<Ended>(&events_.back());
    ASSERT_NE(ended, nullptr);
    EXPECT_TRUE(ended->failed);
    EXPECT_EQ(ended->reason, result.error());
}

// A contribution goes only to the one pane its target names, which no
// other agent's seal claims: a window of the agent's name in another
// session, with no session of that name, and a pane sealed as grok's worker
// are refused by name, nothing typed.
TEST_F(MissionRun, AContributionGoesOnlyToThePaneItsTargetNamesAsTheAgentsOwn) {
    // The client logs the keys it receives here, so an empty file after each refusal shows that
    // nothing was typed.
    const fs::path keys = project_ / "keys.log";
    tmux_.new_session("travail", testing::agent_client_command("codex", {"--keylog", keys.string()}, project_.path()));
    // Only the window is called codex, the session remains travail: tmux's own loose target lookup
    // could match the window, which the first case requires to be refused. The leading = asks tmux
    // for an exact session name.
    tmux_.tmux({"rename-window", "-t", "=travail:0", "codex"});
    tmux_.wait_for("=travail:0.0", "? for shortcuts");
    // The seal is set on the pane itself and names grok, so the second case finds its session but
    // is refused for the owner.
    tmux_.tmux({"set-option", "-p", "-t", "=travail:0.0", "@vorlane_worker", "write:grok"});
    const struct {
        std::string target, refusal;
    } cases[] = {
        {"codex", "cible tmux introuvable : tmux ne trouve pas le panneau codex : aucune session ne porte exactement ce nom"},
        {"travail", "le panneau codex porte le sceau « @vorlane_worker write:grok » d'un worker d'un autre agent que codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto refused = run_tmux_contribution("codex", c.target, "équipe", "SAY bonjour", 30s, std::nullopt);
        ASSERT_FALSE(refused) << *refused;
        EXPECT_EQ(refused.error().state, ContributionState::Failed);
        EXPECT_TRUE(refused.error().message.starts_with(c.refusal)) << refused.error().message;
        EXPECT_EQ(testing::read_file(keys), "");
    }
}

}  // namespace
}  // namespace vorlane::runner
