// A pane contribution whose turn ends without an answer, with today's real
// codex, claude and grok against a loopback stand-in of their model
// services: the contribution fails at once with the client's cause, never
// waited out to its limit, never told as cancelled, and never takes another
// turn's words for its reply.
#include <future>

#include <gtest/gtest.h>

#include "missions/contributions.hpp"
#include "support/real_clients.hpp"
#include "support/text.hpp"

namespace vorlane::runner {
namespace {

using namespace std::chrono_literals;

// Far above the seconds a failed turn takes to be told: a turn waited out
// ends as a timeout, which the tests tell from a failure.
constexpr auto LIMIT = 150s;

class TurnFailure : public testing::RealClients {
protected:
    void SetUp() override {
        RealClients::SetUp();
        configure_codex(/*trusted=*/true);
        configure_claude(/*answered=*/true);
    }

    void expect_failed(const std::expected<std::string, ContributionFailure>& reply, const std::string& agent,
                       const std::string& cause, const std::string& session) {
        ASSERT_FALSE(reply) << agent << " : " << *reply;
        EXPECT_EQ(reply.error().state, ContributionState::Failed)
            << agent << " : " << reply.error().message << "\n" << tmux_.capture(session);
        EXPECT_TRUE(reply.error().message.starts_with(agent + " n'a pas répondu : ")) << reply.error().message;
        EXPECT_NE(reply.error().message.find(cause), std::string::npos) << reply.error().message;
    }
};

// The service refuses the turn (HTTP 400): codex records its turn completed
// with the error, claude records an API error and rests at its composer,
// grok, which keeps no record, draws its error where its answer would be.
TEST_F(TurnFailure, ATurnTheServiceRefusedFailsAtOnceWithItsCause) {
    const struct {
        std::string agent, program, session, cause;
        std::vector<std::string> args;
        std::string idle;
    } clients[] = {
        {"zudar", "claude", "cl", "le client a signalé une erreur : API Error: 400", {}, "ready"},
        {"codex", "codex", "cx", "le client a signalé une erreur : ", {"--no-daemon"}, "ready"},
        {"grok", "grok", "gk", "le client a signalé une erreur : Sorry, I encountered an error", {}, "manual"},
    };
    for (const auto& c : clients) start(c.session, c.program, c.args);
    for (const auto& c : clients) {
        SCOPED_TRACE(c.agent);
        wait_for_state(c.session, c.agent, c.idle, 60s);
        const std::string task = "Avis refusé par le service (" + c.agent + ")";
        // claude asks the service more than once for a turn: every request of it is refused.
        model_.set_turns({{{"when", task}, {"error", "400 Bad Request"}}});
        const auto reply = run_tmux_contribution(c.agent, c.session, c.agent, task, LIMIT, std::nullopt);
        expect_failed(reply, c.agent, c.cause, c.session);
        if (reply) continue;
        EXPECT_NE(reply.error().message.find("stand-in failure"), std::string::npos) << reply.error().message;
        for (const std::string word : {"annul", "délai"})
            EXPECT_EQ(reply.error().message.find(word), std::string::npos) << reply.error().message;
    }
}

// During codex's consultation turn a person presses Escape (codex records
// the turn aborted), then asks their own question, which codex answers: the
// contribution is codex's interruption, never the answer to the person.
TEST_F(TurnFailure, APersonsEscapeThenOwnQuestionIsTheInterruptionNeverTheirAnswer) {
    start("cx", "codex", {"--no-daemon"});
    wait_for_state("cx", "codex", "ready", 60s);
    const auto release = tmp_ / "release";
    model_.set_turns({{{"when", "Avis interrompu"}, {"hold", 60}, {"release_file", release.string()},
                       {"text", "Réponse de vorlane."}},
                      {{"when", "QUESTION-PERSONNE"}, {"text", "Réponse à la personne."}}});
    auto contribution = std::async(std::launch::async, [] {
        return run_tmux_contribution("codex", "cx", "codex", "Avis interrompu", LIMIT, std::nullopt);
    });
    ASSERT_TRUE(model_.wait_for_request_with("Avis interrompu"));
    wait_for_state("cx", "codex", "busy");
    press("cx", {"Escape"});
    wait_for_state("cx", "codex", "ready");
    type("cx", "QUESTION-PERSONNE ma propre question");
    press("cx", {"Enter"});
    const auto reply = contribution.get();
    testing::write_file(release, "");
    expect_failed(reply, "codex", "son tour a été interrompu dans le client", "cx");
    if (!reply) EXPECT_EQ(reply.error().message.find("personne"), std::string::npos) << reply.error().message;
}

}  // namespace
}  // namespace vorlane::runner
