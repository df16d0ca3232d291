// The Dozezariz consultation end to end through the desktop harness: stand-in
// clients named codex and grok in the panes of a private tmux server, a real
// git project, the stand-in local model server for the synthesis, and the
// real journal, journey and stop files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "missions/contributions.hpp"
#include "operator/transitions.hpp"
#include "operator_requests.hpp"
#include "pilot/screen.hpp"
#include "pilot/tmux_pane.hpp"
#include "pilot/tmux_provider.hpp"
#include "support/digest.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/ollama_stub.hpp"
#include "support/pane_holder.hpp"
#include "workshop_fixture.hpp"
#include "support/stand_in_clients.hpp"
#include "support/text.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Served for every generation a test allows to finish, so a local agent's contribution and the
// synthesis carry the same words. The first test compares it with the receipt's spec, then
// searches the journal for words taken from it.
constexpr std::string_view kSynthesis = "## Contraintes\n- Une page statique.\n\n## Risques\n- Aucun test.";

// Builds a rule matching on the path alone, so it answers a local agent's generation as well as
// the synthesis. Callers may add further keys to the returned object before dumping it, as the
// declined request test does with "times" and "until_file".
json synthesis_rule(int delay = 0) {
    json r = {{"path", "/api/generate"},
              {"json", {{"response", std::string(kSynthesis)}, {"done", true}, {"prompt_eval_count", 10},
                        {"eval_count", 5}}}};
    // The key is left out for zero, so the default rule carries no delay at all.
    if (delay) r["delay"] = delay;
    return r;
}

class Consultation : public Workshop {
protected:
    // The base runs first because the stub is set up here on top of what it prepares. Tests that
    // need a slow, failing or held model call set_replies again with rules of their own.
    void SetUp() override {
        Workshop::SetUp();
        stub_.set_replies({testing::rule(synthesis_rule().dump())});
    }

    // A stand-in client in a session of its own, open in the project; its pane id.
    std::string start(const std::string& client, std::vector<std::string> args = {},
                      const std::string& shown = "? for shortcuts") {
        // The session takes the client's name, and tmux refuses two sessions of one name, so a
        // test can start each client only once this way. The last test needs a second codex and
        // creates its "codex2" session by hand.
        tmux_.new_session(client, clients_.command(client, args, project_.path()));
        const std::string screen = tmux_.wait_for(client, shown);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. A client that never shows its text is reported here, and the test goes on with
        // its pane id.
        EXPECT_NE(screen.find(shown), std::string::npos) << screen;
        return testing::pane_id_of(tmux_, client);
    }

    // The trace becomes the run id: it names the receipt's consultationRunId, the journal entries
    // and the stop file. The project is fixed, so tests of another project overwrite "projectId"
    // on the returned object.
    json request(const std::string& task, const std::string& trace, json targets,
                 json agents = json::array({"codex", "grok"})) const {
        return {{"task", task}, {"projectId", "atelier-vorlane"}, {"agents", agents}, {"targets", targets},
                {"traceId", trace}};
    }

    // A consultation-only request of codex and qwen, armed by the user's
    // consent and claimed through the session's lane; the planted request and
    // the claim's answer.
    struct Claimed {
        // Its id and digest are what bound_run copies into the run's arguments to bind the run to
        // this request.
        operator_::OperatorRequest request;
        json answer;
    };
    // The lane has to be enabled for a request before that request can be claimed, and both calls
    // name the same id and digest. Each caller opens its session with "accept". Failures are only
    // recorded here, so callers still check what they use of the answer.
    Claimed claim_through_lane(testing::HarnessSession& session, const std::string& id, const std::string& task,
                               std::uint64_t lifetime = 600) {
        Claimed out{testing_requests::plant_request(ws_, id, "atelier-vorlane", {"codex", "qwen"}, "consult_only",
                                                    lifetime, task),
                    {}};
        const json ids = {{"requestId", id}, {"requestSha256", out.request.request_sha256}};
        const auto armed = session.answer(session.call("operator_lane_enable", ids));
        EXPECT_TRUE(armed.contains("result")) << armed.dump();
        out.answer = session.answer(session.call("operator_lane_claim", ids));
        EXPECT_TRUE(out.answer.contains("result")) << out.answer.dump();
        return out;
    }

    // The run of that request by codex in its pane and qwen.
    json bound_run(const std::string& task, const Claimed& claimed, const std::string& codex) const {
        // The agents are listed as qwen then codex while the request was planted as codex then
        // qwen. The run is still accepted, so the binding compares the team whatever its order.
        // Only codex has a target, as qwen runs without a pane.
        json args = request(task, "", json::array({{{"agent", "codex"}, {"target", codex}}}),
                            json::array({"qwen", "codex"}));
        // No trace is sent with a bound run: the operator request id serves as its run id, which
        // is why the tests look up the journal and the stop file under names such as "req-court".
        args.erase("traceId");
        args["operatorRequestId"] = claimed.request.request_id;
        args["operatorRequestSha256"] = claimed.request.request_sha256;
        return args;
    }

    // Every client is back at its composer, none busy.
    void expect_idle(const std::string& pane, const std::string& agent) {
        // A failed capture leaves this helper only, not the test that called it. The agent's name
        // goes to the classifier along with the screen, because readiness is judged for a given
        // client.
        auto screen = pilot::TmuxPane::capture(pane);
        ASSERT_TRUE(screen) << screen.error();
        const auto readiness = pilot::classify_tmux_client(agent, *screen);
        EXPECT_TRUE(readiness.consultation_ready) << agent << " " << readiness.state << "\n" << *screen;
    }

    testing::PrivateTmux tmux_;
    testing::StandInClients clients_;
    // Holds the clients' logs apart from the project. A consultation that finds its Git project
    // changed ends in ORCH-BOUNDARY, so a log written in there during a run could fail it.
    testing::TempDir files_;
};

// What a one-shot harness process left behind. The lines are kept as ordered_json so that the
// order of the receipt's keys, which the first test checks, survives parsing.
struct Run {
    int status = -1;
    std::vector<ordered_json> lines;
    // Gives a null value when there was no output. Indexing that null with "result" or "error"
    // yields another null, so a test with no output fails on its comparison instead of crashing.
    ordered_json last() const { return lines.empty() ? ordered_json() : lines.back(); }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        // The closing result or error line has no "event" key and is skipped, so this list is
        // shorter than lines and the two must not share indexes.
        for (const auto& l : lines)
            if (l.contains("event")) out.push_back(l["event"]);
        return out;
    }
};

// Runs one command in a process of its own and returns once it has ended. Tests that must act
// while a consultation is under way use HarnessSession instead, which takes further calls during
// the run.
Run harness(const std::string& command, const json& args) {
    const auto r = testing::run_harness({command, args.dump()});
    Run out{r.status, {}};
    // Each non-empty line has to be a JSON document of its own. Anything else printed on standard
    // output makes parse throw, which GoogleTest reports as a failure of the test.
    for (auto line : text::lines(r.out))
        if (!line.empty()) out.lines.push_back(ordered_json::parse(line));
    EXPECT_FALSE(out.lines.empty()) << r.err;
    return out;
}

// Bindings are given with grok first and codex as " Codex ", yet the digest comes out as if they
// were clean and sorted. So the agent name of a target is trimmed and lowercased. A name in the
// agents list is not treated so: "Codex" there is refused in the test of refusals.
TEST_F(Consultation, TwoPaneAgentsAndTheLocalSynthesisSealAReceiptOfTheirTeam) {
    const std::string codex = start("codex");
    const std::string grok = start("grok");
    const auto run = harness("run_orch", request("SAY il faut une page statique", "o-e2e-1",
                                                 json::array({{{"agent", "grok"}, {"target", grok}},
                                                              {{"agent", " Codex "}, {"target", codex}}}),
                                                 json::array({"codex", "grok"})));
    ASSERT_EQ(run.status, 0) << run.last().dump();
    // Copied by value on purpose: last() returns a temporary, and a reference into it would dangle
    // after this statement.
    const auto receipt = run.last()["result"];

    // The team digest is the algorithm's: names then bindings, sorted by bytes.
    const std::string team = "agent:codex\nagent:grok\ntarget:codex=" + codex + "\ntarget:grok=" + grok + "\n";
    // With codex in pane %1 and grok in %2 the hashed text is "agent:codex", "agent:grok",
    // "target:codex=%1" and "target:grok=%2", each ended by a newline, the last one too. Leaving
    // out that final newline would change the digest.
    EXPECT_EQ(receipt["teamSha256"], digest::sha256_hex(team));
    EXPECT_EQ(receipt["consultationRunId"], "o-e2e-1");
    EXPECT_EQ(receipt["projectId"], "atelier-vorlane");
    EXPECT_EQ(receipt["taskSha256"], digest::sha256_hex("SAY il faut une page statique"));
    EXPECT_EQ(receipt["spec"], std::string(kSynthesis));
    EXPECT_EQ(receipt["specSha256"], digest::sha256_hex(kSynthesis));
    EXPECT_EQ(receipt["intent"], "consult_then_build");
    // Without an operator request the key stays in the receipt with a null value, and the list of
    // keys below counts on it.
    EXPECT_TRUE(receipt["operatorRequestId"].is_null());
    const std::vector<std::string> keys = {"consultationId", "consultationRunId", "projectId", "taskSha256",
                                           "specSha256",     "teamSha256",        "intent",    "operatorRequestId",
                                           "spec",           "expiresAt"};
    std::vector<std::string> got;
    for (auto it = receipt.begin(); it != receipt.end(); ++it) got.push_back(it.key());
    // Compares order as well as names, so adding, dropping or moving a receipt field fails here.
    EXPECT_EQ(got, keys);

    // Events: each pane agent queued, injected, settled, its answer, then one final synthesis, last.
    for (const std::string agent : {"codex", "grok"}) {
        // Collected afresh for each agent and compared whole, so a repeated, missing or swapped
        // state fails, while the events of the two agents may interleave freely.
        std::vector<std::string> states;
        bool answered = false;
        for (const auto& l : run.lines) {
            if (l.value("event", "") == "orch:agent-state" && l["payload"]["agent"] == agent) {
                states.push_back(l["payload"]["state"]);
                EXPECT_GT(l["payload"]["deadlineAt"].get<std::uint64_t>(), 0u);
            }
            // Each response of the agent overwrites the flag, so it is the last one that must hold
            // the sentence the task told it to say.
            if (l.value("event", "") == "orch:response" && l["payload"]["agent"] == agent)
                answered = l["payload"]["text"].get<std::string>().find("il faut une page statique") !=
                           std::string::npos;
        }
        EXPECT_EQ(states, (std::vector<std::string>{"queued", "injected", "settled"})) << agent;
        EXPECT_TRUE(answered) << agent;
    }
    const auto names = run.event_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "orch:final");
    EXPECT_EQ(std::count(names.begin(), names.end(), "orch:final"), 1);
    // The receipt is the last line, so the one before it is the last event, orch:final. Its
    // payload is the bare synthesis text, not an object.
    EXPECT_EQ(run.lines[run.lines.size() - 2]["payload"], std::string(kSynthesis));

    // The journey receipt, consulted, under the consultation id.
    const auto journey = journey::load(root(), receipt["consultationId"].get<std::string>());
    // Loaded from disk under the id found in the receipt, so these checks show that what was
    // stored agrees with what was answered.
    ASSERT_TRUE(journey);
    EXPECT_EQ(journey->status, "consulted");
    EXPECT_EQ(journey->team_sha256, receipt["teamSha256"]);
    EXPECT_EQ(journey->consultation_run_id, "o-e2e-1");
    EXPECT_EQ(journey->expires_at, receipt["expiresAt"]);

    // The trace in the journal, in order; the synthesis and the task never reach it.
    const auto codes = journal_codes("o-e2e-1");
    const std::vector<std::string> steps = {"orch_backend_received", "orch_project_ready", "orch_sessions_validated",
                                            "orch_boundary_ready", "orch_run_reserved"};
    // Five opening steps plus the closing seal make at least six codes. The check has to stop the
    // test, because the next line reads five entries from the start without looking at the size.
    ASSERT_GE(codes.size(), steps.size() + 1);
    EXPECT_EQ(std::vector<std::string>(codes.begin(), codes.begin() + 5), steps);
    EXPECT_EQ(codes.back(), "orch_consultation_sealed");
    const std::string log = testing::read_file(root() / "diagnostics" / "events.jsonl");
    // "page statique" occurs both in the task and in the synthesis, so one search covers both
    // texts. "Contraintes" occurs in the synthesis alone.
    EXPECT_EQ(log.find("page statique"), std::string::npos);
    EXPECT_EQ(log.find("Contraintes"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "orchestra" / "o-e2e-1.stop"));
}

// The same two panes serve all the cases, so a client left busy by one case would also spoil the
// next. The stop is asked for by writing the file directly, without calling orch_stop.
TEST_F(Consultation, AStopRequestAtAnyMomentEndsItCancelledWithNoPaneLeftBusy) {
    // Stopped as soon as the agents are queued, while both agents work, and
    // while the synthesis is being written.
    struct Case {
        std::string name;
        std::string moment;  // text of the harness output after which the stop file is written
        int synthesis_delay;
    } cases[] = {
        {"queued", "\"state\":\"queued\"", 0},
        {"agents", "\"state\":\"injected\"", 0},
        {"synthesis", "synthèse (", 30},
    };
    const std::string codex = start("codex");
    const std::string grok = start("grok");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, since only the synthesis case wants its reply delayed.
        stub_.set_replies({testing::rule(synthesis_rule(c.synthesis_delay).dump())});
        const std::string run_id = "o-stop-" + c.name;
        // The agents must finish quickly for the run to reach its synthesis, so that case has them
        // just speak. In the other two, SLEEP 60 keeps them at work when the stop arrives.
        const std::string task = c.synthesis_delay ? "SAY vite" : "SLEEP 60 ;; SAY trop tard";
        testing::HarnessSession session;
        const int call = session.call("run_orch", request(task, run_id,
                                                          json::array({{{"agent", "codex"}, {"target", codex}},
                                                                       {{"agent", "grok"}, {"target", grok}}})));
        // Ties the stop to a moment seen in the output rather than to a pause, so a slow machine
        // does not move it to another phase.
        ASSERT_TRUE(session.wait_for(c.moment, 60s));
        const fs::path stop = root() / "orchestra" / (run_id + ".stop");
        testing::write_file(stop, "stop\n");
        const auto started = std::chrono::steady_clock::now();
        const auto answer = session.answer(call, 60s);
        // The answer may take up to 60s before the wait gives up, so this tighter bound is what
        // shows that the stop cut the work short rather than the work running out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"], "ORCH-CANCELLED · La consultation a été annulée. · Tu peux la relancer quand "
                                   "l'équipe est prête.");
        // The run removes its own stop file. One left behind would still be there for a later run
        // of the same id.
        EXPECT_FALSE(fs::exists(stop));
        EXPECT_EQ(session.finish(), 0);
        expect_idle(codex, "codex");
        expect_idle(grok, "grok");
        const auto codes = journal_codes(run_id);
        // A cancelled run is journalled with the same code as a failed one. The two are told apart
        // by the answer's text, not by the journal.
        EXPECT_NE(std::find(codes.begin(), codes.end(), "consultation_failed"), codes.end());
        EXPECT_EQ(std::find(codes.begin(), codes.end(), "orch_consultation_sealed"), codes.end());
    }
}

// A consultation whose pane is waited for (held by another vorlane
// process, or shown in copy-mode when its contribution is pasted): `orch_stop`
// finds it and it ends cancelled long before its limit, with nothing typed.
// A person who leaves copy-mode and writes at once keeps their words: the
// consultation fails, nothing sent.
TEST_F(Consultation, AContributionWaitingForItsPaneIsStoppedAndAPersonsWordsAreNeverSent) {
    const std::string cancelled =
        "ORCH-CANCELLED · La consultation a été annulée. · Tu peux la relancer quand l'équipe est prête.";
    const std::string failed =
        "ORCH-RUN · La consultation n'a pas abouti. · Ouvre Diagnostics pour la cause bornée puis relance le préflight.";
    // The client creates the file with the first prompt submitted to it, one line per prompt. Its
    // absence therefore shows that nothing was entered, even if text was pasted.
    const fs::path log = files_.path() / "codex.log";
    const std::string codex = start("codex", {"--log", log.string()});
    struct Case {
        std::string name;
        bool held;                 // by another process, else in copy-mode
        std::string person_words;  // written as the person leaves copy-mode, "" to stop instead
        std::string answer;
    } cases[] = {
        {"held", true, "", cancelled},
        {"copy-mode", false, "", cancelled},
        {"words as they leave", false, "MES MOTS", failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ForeignPaneHolder holder;
        if (c.held)
            holder.hold(tmux_, codex);
        else
            tmux_.tmux({"copy-mode", "-t", codex});
        // The distance from the start of the array gives the case's index, hence "o-wait-0" for
        // the first. It works only because c is a reference into cases; a copy would make it
        // meaningless.
        const std::string run_id = "o-wait-" + std::to_string(&c - cases);
        testing::HarnessSession session;
        const int call = session.call("run_orch", request("SAY attendu", run_id, json::array({{{"agent", "codex"},
                                                                                               {"target", codex}}}),
                                                          json::array({"codex"})));
        // Holds the test back until the run has got as far as its paste, so that the stop or the
        // person's words arrive during the wait and not before it. A held pane never gets that
        // far, so that case has no such mark to wait for.
        if (!c.held) { ASSERT_TRUE(tmux_.wait_for_format(codex, "#{@vorlane_paste}", "1")); }
        const auto asked = std::chrono::steady_clock::now();
        // In the held case nothing tells when the run has begun, so orch_stop is repeated until it
        // answers with a result instead of being asked once.
        if (c.person_words.empty()) {
            // The consultation is known from before it waits.
            ASSERT_TRUE(testing::wait_until([&] { return session.answer(session.call("orch_stop")).contains("result"); }));
        } else {
            // Leaving copy-mode and typing go to tmux in a single call, so the words follow the
            // exit as closely as possible. The -l flag sends them as literal text rather than as
            // key names.
            tmux_.tmux({"send-keys", "-t", codex, "-X", "cancel", ";", "send-keys", "-t", codex, "-l", c.person_words});
        }
        const auto answer = session.answer(call, 60s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the wait went on to its limit";
        // Falls back to the whole answer when there is no error, so an unexpected success shows
        // its content in the failure message.
        EXPECT_EQ(answer.value("error", answer.dump()), c.answer);
        EXPECT_EQ(session.finish(), 0);
        EXPECT_FALSE(fs::exists(log)) << "a prompt reached the client";
        const std::string screen = tmux_.capture(codex);
        // The log proves that nothing was submitted; the screen is checked as well because a
        // prompt pasted without its Enter would leave no trace in the log.
        EXPECT_EQ(screen.find(std::string(provider::CONTRIBUTION_HEADER)), std::string::npos) << screen;
        if (!c.person_words.empty()) {
            EXPECT_NE(screen.find(c.person_words), std::string::npos) << screen;
            // C-u empties the composer, so the person's words do not stay in the pane.
            tmux_.tmux({"send-keys", "-t", codex, "C-u"});
        } else if (!c.held) {
            // A stop must leave the person where they were, still in copy-mode. The test then
            // leaves it itself, as the next case uses the same pane.
            EXPECT_EQ(tmux_.tmux({"display-message", "-p", "-t", codex, "#{pane_in_mode}"}), "1\n");
            tmux_.tmux({"send-keys", "-t", codex, "-X", "cancel"});
        }
    }
}

// The desktop program killed between the paste of a contribution and its
// Enter leaves the team prompt unsent in the composer, and its lease: the
// next consultation on that pane takes the lease, clears the prompt, types
// its own once and seals its receipt.
TEST_F(Consultation, AConsultationKilledBetweenItsPasteAndItsEnterIsClearedByTheNext) {
    const fs::path log = files_.path() / "codex.log";
    const std::string codex = start("codex", {"--log", log.string()});
    const json team = json::array({{{"agent", "codex"}, {"target", codex}}});
    {
        // Kept in a block of its own so that this session is gone before the second one starts on
        // the same pane.
        testing::HarnessSession killed;
        // tmux kills the program right after its paste, before anything else
        // it asks; the hook takes itself away first, as the killed program's
        // tmux client goes with it and tmux drops what it had left to run.
        tmux_.tmux({"set-hook", "-p", "-t", codex, "after-paste-buffer",
                    "set-hook -p -u -t " + codex + " after-paste-buffer ; run-shell 'kill -9 " +
                        std::to_string(killed.pid()) + "'"});
        // The call's number is dropped because no answer can come: the hook kills the process
        // while the run is going on.
        killed.call("run_orch", request("SAY première", "o-killed", team, json::array({"codex"})));
        EXPECT_NE(killed.finish(), 0);
    }
    const std::string left = tmux_.wait_for(codex, "première");
    ASSERT_NE(left.find("première"), std::string::npos) << left;
    // The prompt is on the screen but no log exists, which pins the state the test is about:
    // pasted, not entered. Without both checks the rest could pass for another reason.
    EXPECT_FALSE(fs::exists(log));

    testing::HarnessSession session;
    const auto answer =
        session.answer(session.call("run_orch", request("SAY seconde", "o-next", team, json::array({"codex"}))), 60s);
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << tmux_.capture(codex);
    EXPECT_EQ(session.finish(), 0);
    ASSERT_TRUE(fs::exists(log));
    const std::string got = testing::read_file(log);
    // One line means one submitted prompt in the pane's whole life. A leftover joined to the new
    // prompt would still be one line, so the search for "première" is needed too.
    ASSERT_EQ(text::lines(got).size(), 1u) << got;
    EXPECT_NE(got.find("seconde"), std::string::npos);
    EXPECT_EQ(got.find("première"), std::string::npos) << "the unsent prompt was sent";
    expect_idle(codex, "codex");
}

// How a consultation of the local qwen ends: cancelled only when a person
// stopped it; a member whose generation fails stops the others through the
// run's stop file, and the consultation ends as the failure it is; a model
// that cannot be described is refused before any member is asked.
TEST_F(Consultation, EndsCancelledOnlyWhenAPersonStopsIt) {
    const std::string cancelled =
        "ORCH-CANCELLED · La consultation a été annulée. · Tu peux la relancer quand l'équipe est prête.";
    const std::string failed =
        "ORCH-RUN · La consultation n'a pas abouti. · Ouvre Diagnostics pour la cause bornée puis relance le préflight.";
    struct Case {
        std::string name;
        std::string reply;  // the model server's rule
        bool stop;          // the person presses stop once qwen generates
        std::string answer;
        // Tells a refusal before any member is asked from a failure during generation, which both
        // give the same ORCH-RUN answer.
        std::string qwen_ends;  // qwen's last state, "" when it was never asked
    } cases[] = {
        {"stop pressed", R"({"path": "/api/generate", "silent": true})", true, cancelled, "cancelled"},
        {"generation fails", R"({"path": "/api/generate", "status": "500 Internal Server Error", "json": {"error": "x"}})",
         false, failed, "failed"},
        {"description fails", R"({"path": "/api/show", "status": "500 Internal Server Error", "json": {"error": "x"}})",
         false, failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub_.set_replies({testing::rule(c.reply)});
        const std::string run_id = "o-end-" + std::to_string(&c - cases);
        testing::HarnessSession session;
        // qwen runs without a pane, so the list of targets is empty and the test starts no client.
        const int call = session.call("run_orch", request("Nomme l'outil.", run_id, json::array(), json::array({"qwen"})));
        if (c.stop) {
            // Stopping before this state could end the run before qwen is asked, and its last
            // state would then not be the expected "cancelled".
            ASSERT_TRUE(session.wait_for("\"state\":\"injected\"", 60s));
            const auto stopped = session.answer(session.call("orch_stop"));
            // orch_stop takes no argument; it answers with the id of the run it stopped.
            EXPECT_EQ(stopped["result"], run_id) << stopped.dump();
        }
        const auto answer = session.answer(call, 60s);
        EXPECT_EQ(answer.value("error", ""), c.answer) << answer.dump();
        EXPECT_EQ(session.finish(), 0);

        // Each event overwrites the value, so the last state stays. With no event for qwen it
        // remains empty, which is what the case of the failed description expects.
        std::string qwen_ends;
        for (const auto& e : session.events("orch:agent-state"))
            if (e["agent"] == "qwen") qwen_ends = e["state"];
        EXPECT_EQ(qwen_ends, c.qwen_ends);
        const auto codes = journal_codes(run_id);
        EXPECT_NE(std::find(codes.begin(), codes.end(), "consultation_failed"), codes.end());
        EXPECT_EQ(std::find(codes.begin(), codes.end(), "orch_consultation_sealed"), codes.end());
        // Nothing of the run's stop is left for a later run of the same id.
        const fs::path stop = root() / "orchestra" / (run_id + ".stop");
        EXPECT_FALSE(fs::exists(stop));
        // A second file, whose path is derived from the stop file's, is looked for as well:
        // removing only the stop file would not be enough.
        EXPECT_FALSE(fs::exists(runner::abort_mark(stop)));
    }
}

// Nobody stops this run: SLEEP 60 keeps codex at work until the request's short lifetime is over,
// and the run must then end itself as cancelled.
TEST_F(Consultation, TheWatchdogStopsABoundRunWhenItsOperatorRequestExpires) {
    const std::string codex = start("codex");
    const std::string task = "SLEEP 60 ;; SAY trop tard";
    testing::HarnessSession session("accept");
    // Long enough for the claim and the run's checks on a busy machine, so
    // that it expires while the run is under way.
    const auto claimed = claim_through_lane(session, "req-court", task, 15);
    const auto& planted = claimed.request;
    // Only codex appears, as qwen has no pane to bind. The claim calls the key "agentId" where a
    // run's targets use "agent".
    EXPECT_EQ(claimed.answer["result"]["targetBindings"].dump(),
              json::array({{{"agentId", "codex"}, {"target", codex}}}).dump());

    const json args = bound_run(task, claimed, codex);
    const int call = session.call("run_orch", args);
    const auto answer = session.answer(call, 60s);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("ORCH-CANCELLED · ")) << answer.dump();
    // Shows that the request had really expired by the time the answer was in, so a cancellation
    // for some earlier reason does not pass.
    EXPECT_GE(message::now_stamp(), planted.expires_at);
    EXPECT_EQ(session.finish(), 0);
    // The file would bear the request's id, since a bound run takes that as its run id.
    EXPECT_FALSE(fs::exists(root() / "orchestra" / "req-court.stop"));
    expect_idle(codex, "codex");
    const auto codes = journal_codes("req-court");
    EXPECT_NE(std::find(codes.begin(), codes.end(), "orch_run_reserved"), codes.end());
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "orch_consultation_sealed"), codes.end());
}

// Follows a request all the way: claim, a refused run, the accepted run, then the mark that frees
// the lane. The refused attempt must not use up the claim, as the same session and request are
// used again right after it.
TEST_F(Consultation, AClaimedOperatorRequestIsConsultedSealedAndMarked) {
    const std::string codex = start("codex");
    const std::string task = "SAY une page statique suffit";
    testing::HarnessSession session("accept");
    const auto claimed = claim_through_lane(session, "req-ok", task);
    const auto& planted = claimed.request;
    const json ids = {{"requestId", "req-ok"}, {"requestSha256", planted.request_sha256}};

    json args = bound_run(task, claimed, codex);
    // A team other than the authorised one is refused before any agent is asked.
    args["agents"] = json::array({"codex"});
    const auto drift = session.answer(session.call("run_orch", args));
    EXPECT_EQ(drift["error"], "ORCH-OPERATOR-BINDING · La mission, le projet, l'équipe ou une session diffère de la "
                              "demande Operator autorisée. · Ferme la lane puis autorise de nouveau la demande exacte.");
    args["agents"] = json::array({"qwen", "codex"});
    const auto sealed = session.answer(session.call("run_orch", args), 60s);
    ASSERT_TRUE(sealed.contains("result")) << sealed.dump();
    const auto& receipt = sealed["result"];
    EXPECT_EQ(receipt["consultationRunId"], "req-ok");
    EXPECT_EQ(receipt["operatorRequestId"], "req-ok");
    EXPECT_EQ(receipt["intent"], "consult_only");
    // Each agent gets a line, but only those with a pane get a target line, so qwen counts in the
    // team without a binding.
    EXPECT_EQ(receipt["teamSha256"], digest::sha256_hex("agent:codex\nagent:qwen\ntarget:codex=" + codex + "\n"));
    const auto journey = journey::load(root(), receipt["consultationId"].get<std::string>());
    ASSERT_TRUE(journey);
    EXPECT_EQ(journey->operator_request_id, "req-ok");
    EXPECT_EQ(journey->operator_request_sha256, planted.request_sha256);

    // Marking needs the consultation id and the team digest from the receipt besides the request's
    // own id and digest, so it can only come after the seal.
    json consulted = ids;
    consulted["consultationId"] = receipt["consultationId"];
    consulted["teamSha256"] = receipt["teamSha256"];
    const auto marked = session.answer(session.call("operator_lane_mark_consulted", consulted));
    ASSERT_TRUE(marked.contains("result")) << marked.dump();
    EXPECT_NE(marked["result"]["status"], "claimed");
    // Once marked, the request no longer occupies the lane.
    EXPECT_TRUE(session.answer(session.call("operator_lane_status"))["result"]["activeRequestId"].is_null());
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(journal_codes("req-ok", "mission").back(), "orch_consultation_sealed");
}

// The claim was valid when the run began, so checking it at the start is not enough: the request
// has to be looked at again just before sealing.
TEST_F(Consultation, ARequestDeclinedWhileItIsConsultedIsNeverSealed) {
    const std::string codex = start("codex");
    // qwen's contribution is answered at once, the synthesis only once the
    // decline is written.
    const fs::path declined = root() / "decline-written";
    // Both rules match the same path, and their order decides who gets which. The first answers
    // one call, qwen's contribution, and is then used up; the second takes the synthesis and holds
    // it until the file exists.
    json once = synthesis_rule();
    once["times"] = 1;
    json held = synthesis_rule();
    held["until_file"] = declined.string();
    stub_.set_replies({testing::rule(once.dump()), testing::rule(held.dump())});
    const std::string task = "SAY une page statique suffit";
    testing::HarnessSession session("accept");
    const auto claimed = claim_through_lane(session, "req-non", task);
    const json args = bound_run(task, claimed, codex);
    const int call = session.call("run_orch", args);
    // The user declines it from elsewhere while the synthesis is written.
    ASSERT_TRUE(session.wait_for("synthèse (", 60s));
    // Written straight to the workspace rather than through the session, so the running
    // consultation can learn of it only from what is stored there.
    ASSERT_TRUE(operator_::decline(ws_, "req-non", claimed.request.request_sha256, "plus utile"));
    // Lets the synthesis go only after the decline is stored. The other way round, the run could
    // seal its receipt first and the outcome would depend on timing.
    testing::write_file(declined, "");
    const auto answer = session.answer(call, 60s);
    EXPECT_EQ(answer.value("error", answer.dump()),
              "ORCH-OPERATOR-EXPIRED · La demande Operator a été annulée ou a expiré avant le scellement. · Aucun "
              "Journey n'a été créé ; prépare une nouvelle demande.");
    EXPECT_EQ(session.finish(), 0);
    // No folder and an empty folder both count as no journey. The existence test must come first,
    // because is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(root() / "journeys") && !fs::is_empty(root() / "journeys"));
    const auto codes = journal_codes("req-non", "mission");
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "orch_consultation_sealed"), codes.end());
    expect_idle(codex, "codex");
}

// The agent's own answer is fine; it is the new file in the Git project that makes the run fail,
// even though the task itself asked for it.
TEST_F(Consultation, AnAgentThatWritesIntoTheProjectIsCaughtAndNothingIsSealed) {
    const std::string codex = start("codex");
    const auto run = harness("run_orch", request("WRITE notes.txt ecrit ;; SAY fini", "o-write",
                                                 json::array({{{"agent", "codex"}, {"target", codex}}}),
                                                 json::array({"codex"})));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.last()["error"], "ORCH-BOUNDARY · Une mutation Git a été détectée pendant la consultation. · "
                                   "Inspecte le dépôt puis restaure ou accepte les changements manuellement.");
    // The run reports the change but does not undo it: the file stays for the user to keep or
    // remove, as the message says.
    EXPECT_TRUE(fs::exists(project_.path() / "notes.txt"));
    EXPECT_FALSE(fs::exists(root() / "journeys") && !fs::is_empty(root() / "journeys"));
    const auto codes = journal_codes("o-write");
    EXPECT_NE(std::find(codes.begin(), codes.end(), "consultation_boundary_violation"), codes.end());
}

TEST_F(Consultation, RefusesBeforeAnyAgentIsAskedAndTakesNoSlot) {
    const std::string codex = start("codex");
    // This grok waits on an approval dialog, so its usual ready text never shows and start is told
    // to wait for the dialog instead. The pane serves two cases: as grok it is not ready, and as
    // codex it belongs to another agent.
    const std::string busy = start("grok", {"--dialog", "approval"}, "Would you like to run the following command?");
    testing::TempDir plain;  // a project folder without Git
    register_project("sans-git", "Sans Git", plain.path());
    const json one_codex = json::array({{{"agent", "codex"}, {"target", codex}}});
    struct Case {
        std::string name;
        json args;
        std::string error;
        // The journal code that closes the refusal. It tells which check stopped the run, where
        // two cases share the same kind of message.
        std::string last_code;
    } cases[] = {
        {"blank task", request(" \n ", "o-r1", one_codex, json::array({"codex"})), "tâche vide", "orch_task_empty"},
        {"no agent", request("SAY x", "o-r2", json::array(), json::array()), "aucune IA sélectionnée",
         "orch_team_empty"},
        {"cloud agent without pane", request("SAY x", "o-r3", json::array(), json::array({"codex"})),
         "session forfait manquante pour codex", "orch_team_invalid"},
        {"unknown project",
         [&] {
             // The helper always names the registered project, so the unknown one is put in
             // afterwards.
             auto a = request("SAY x", "o-r4", one_codex, json::array({"codex"}));
             a["projectId"] = "inconnu";
             return a;
         }(),
         "projet de consultation introuvable", "consultation_project_missing"},
        {"capitalised agent", request("SAY x", "o-r5", json::array({{{"agent", "Codex"}, {"target", codex}}}),
                                      json::array({"Codex"})),
         "cible fournie pour un agent non sélectionné : codex", "consultation_target_not_selected"},
        {"pane of another agent", request("SAY x", "o-r6", json::array({{{"agent", "codex"}, {"target", busy}}}),
                                          json::array({"codex"})),
         "ORCH-SESSION · La session codex n'est pas prête pour ce projet. · Rouvre-la depuis la carte de l'agent "
         "puis rafraîchis.",
         "consultation_session_rejected"},
        {"pane not ready", request("SAY x", "o-r7", json::array({{{"agent", "grok"}, {"target", busy}}}),
                                   json::array({"grok"})),
         "ORCH-SESSION · La session grok n'est pas prête pour ce projet. · Rouvre-la depuis la carte de l'agent "
         "puis rafraîchis.",
         "consultation_session_rejected"},
        {"operator request without lane",
         [&] {
             auto a = request("SAY x", "", one_codex, json::array({"codex"}));
             a["operatorRequestId"] = "req-x";
             // Has the length of a SHA-256 in hexadecimal but belongs to no planted request.
             a["operatorRequestSha256"] = std::string(64, 'a');
             return a;
         }(),
         "ORCH-OPERATOR-BINDING · La consultation Operator n'est plus liée à la demande autorisée. · Prépare puis "
         "autorise de nouveau la demande exacte.",
         "operator_binding_rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = harness("run_orch", c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.last()["error"], c.error);
        // The operator case sends an empty trace, so its entries are found under the request id
        // instead.
        const std::string id = c.args.contains("operatorRequestId") ? "req-x" : c.args["traceId"].get<std::string>();
        const auto codes = journal_codes(id);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), "orch_backend_received");
        EXPECT_EQ(codes.back(), c.last_code);
        // Without this code no run was reserved, so a refused consultation does not stand in the
        // way of the next one.
        EXPECT_EQ(std::find(codes.begin(), codes.end(), "orch_run_reserved"), codes.end());
        // No event at all means that no agent was even queued: the only output is the error line.
        for (const auto& l : run.lines) EXPECT_FALSE(l.contains("event")) << l.dump();
    }
}

// Goes from the accepted case to two refusals of the same cloud team. The second needs a pane
// opened in the folder without Git, because the session check comes before the Git check and would
// otherwise hide it.
TEST_F(Consultation, ALocalTeamWithoutGitRunsWithoutBoundaryAndACloudOneIsRefused) {
    testing::TempDir plain;
    register_project("sans-git", "Sans Git", plain.path());
    stub_.set_replies({testing::rule(synthesis_rule().dump())});

    auto local = request("Une page statique suffit-elle ?", "o-local", json::array(), json::array({"phi"}));
    local["projectId"] = "sans-git";
    const auto ran = harness("run_orch", local);
    ASSERT_EQ(ran.status, 0) << ran.last().dump();
    // With no pane in the team the hashed text is the single line "agent:phi" and its newline.
    EXPECT_EQ(ran.last()["result"]["teamSha256"], digest::sha256_hex("agent:phi\n"));
    const auto codes = journal_codes("o-local");
    // The step is journalled even for a local team in a folder without Git, so its presence does
    // not mean that a repository is being watched.
    EXPECT_NE(std::find(codes.begin(), codes.end(), "orch_boundary_ready"), codes.end());

    const std::string codex = start("codex");
    auto cloud = request("SAY x", "o-cloud", json::array({{{"agent", "codex"}, {"target", codex}}}),
                         json::array({"codex"}));
    cloud["projectId"] = "sans-git";
    const auto refused = harness("run_orch", cloud);
    // The pane is open in the Git project, not in this one.
    EXPECT_EQ(refused.last()["error"],
              "ORCH-SESSION · La session codex n'est pas prête pour ce projet. · Rouvre-la depuis la carte de l'agent "
              "puis rafraîchis.");
    // Opened in the same folder as the project, so this pane passes the session check and the run
    // gets as far as the missing Git repository.
    tmux_.new_session("codex2", clients_.command("codex", {}, plain.path()));
    tmux_.wait_for("codex2", "? for shortcuts");
    cloud["targets"] = json::array({{{"agent", "codex"}, {"target", testing::pane_id_of(tmux_, "codex2")}}});
    // A new trace keeps the journal of this attempt apart from that of the one refused before it.
    cloud["traceId"] = "o-cloud2";
    const auto no_git = harness("run_orch", cloud);
    EXPECT_EQ(no_git.last()["error"],
              "ORCH-READONLY-BOUNDARY · Une consultation cloud exige un dépôt Git local vérifiable. · Utilise "
              "uniquement les modèles locaux ou prépare un worktree Git.");
    EXPECT_EQ(journal_codes("o-cloud2").back(), "consultation_boundary_unavailable");
}

}  // namespace
}  // namespace vorlane::desktop
