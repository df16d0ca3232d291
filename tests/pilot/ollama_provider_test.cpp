// The local-model provider against the stand-in local model server.
#include <gtest/gtest.h>

#include "pilot/ollama_provider.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"

namespace {

using namespace vorlane::provider;
using namespace vorlane::testing;
using namespace std::chrono_literals;

// Shared by all the cases here: a stub server of its own for each test and one provider, which
// holds the answer of an injection until a collection takes it. Tests inject first, then collect
// with the same nonce.
class OllamaProviderTest : public TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        // The provider is built with the fixture, before this runs, so these tests rely on the
        // host being looked up when a call is made, not at construction.
        env_.set("OLLAMA_HOST", stub_.host());
    }
    // With `controlled` set, an answer must come with the server's counters; without it, a plain
    // call may stand in and its tokens are estimated.
    InjectRequest consultation(const std::string& nonce, bool controlled) const {
        return InjectRequest{30s, "Que penses-tu du plan ?", "Sois bref.", nonce, std::nullopt,
                             RequestKind::Consultation, controlled, std::nullopt};
    }
    static CollectRequest collection(const std::string& nonce) {
        return CollectRequest{30s, 0s, 0s, nonce, std::nullopt, true};
    }
    OllamaStub stub_;
    OllamaProvider provider_{"qwen"};
};

// A build is turned down by a successful result in state Failed, while an error from the server
// makes the preflight itself fail.
TEST_F(OllamaProviderTest, PreflightConsultsOnlyForConsultation) {
    auto build = provider_.preflight(RequestKind::Build);
    ASSERT_TRUE(build);
    EXPECT_EQ(build->detail, "Ollama direct n'expose que la consultation");
    EXPECT_TRUE(build->ready_for_consultation);
    EXPECT_FALSE(build->ready_for_writing);
    EXPECT_EQ(build->state, ProviderState::Failed);
    // The build answer is settled locally: nothing has reached the stub yet, so it would be the
    // same with no server running.
    EXPECT_TRUE(stub_.requests().empty());

    auto ready = provider_.preflight(RequestKind::Consultation);
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ(ready->detail, "runtime et modèle Ollama prêts");
    EXPECT_TRUE(ready->ready_for_consultation);
    EXPECT_FALSE(ready->ready_for_writing);
    EXPECT_EQ(ready->state, ProviderState::Ready);

    // The text of the JSON `error` field must come through unchanged as the provider's message.
    stub_.set_replies({rule(R"({"status":"404 Not Found","json":{"error":"model 'qwen' not found"}})")});
    auto missing = provider_.preflight(RequestKind::Consultation);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "model 'qwen' not found");
    EXPECT_EQ(missing.error().state, ProviderState::Failed);
}

TEST_F(OllamaProviderTest, InjectGeneratesAndCollectHandsOverOnce) {
    auto handle = provider_.attach();
    ASSERT_TRUE(handle);
    // The second pass also shows that the provider takes a new injection once the previous answer
    // has been collected.
    for (bool controlled : {true, false}) {
        SCOPED_TRACE(controlled);
        stub_.set_replies({rule(R"({"json":{"response":"  Un avis.\n","prompt_eval_count":9,"eval_count":3}})")});
        ASSERT_TRUE(provider_.inject(*handle, consultation("n-1", controlled)));

        // A collection with the wrong nonce is refused without using up the answer: the right
        // nonce still gets it just below.
        auto other = provider_.collect(*handle, collection("n-2"));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message, "réponse Ollama liée à un autre run_nonce");

        auto got = provider_.collect(*handle, collection("n-1"));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->text, "Un avis.");
        EXPECT_EQ(got->input_tokens, 9u);
        EXPECT_EQ(got->output_tokens, 3u);
        EXPECT_EQ(got->estimated_tokens, std::nullopt);
        EXPECT_EQ(got->token_source, "compteurs fournis par Ollama");
        EXPECT_EQ(got->accounting, TokenAccounting::Measured);

        auto again = provider_.collect(*handle, collection("n-1"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "aucune réponse Ollama à collecter");
    }
}

TEST_F(OllamaProviderTest, UnmeteredAnswerIsEstimated) {
    // No counters: the metered call fails, the plain one answers.
    stub_.set_replies({rule(R"({"path":"/api/generate","json":{"response":" réponse sans compteurs "}})")});
    auto handle = provider_.attach();
    ASSERT_TRUE(provider_.inject(*handle, consultation("n", false)));
    auto got = provider_.collect(*handle, collection("n"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text, "réponse sans compteurs");
    EXPECT_EQ(got->input_tokens, std::nullopt);
    EXPECT_EQ(got->output_tokens, std::nullopt);
    // The estimate counts the answer before trimming: 22 characters plus the two outer spaces make
    // 24, hence 6. The trimmed text would give 22 / 4 = 5.
    EXPECT_EQ(got->estimated_tokens, 24u / 4);
    EXPECT_EQ(got->token_source, "estimation historique caractères/4");
    EXPECT_EQ(got->accounting, TokenAccounting::Estimated);
    EXPECT_EQ(stub_.requests().size(), 2u);

    // A controlled request does not fall back.
    ASSERT_FALSE(provider_.inject(*handle, consultation("n", true)));
}

// The order matters: the stub stays silent from the timeouts on, and the last check needs the
// answer injected before them.
TEST_F(OllamaProviderTest, RefusalsAndFailuresCarryTheirState) {
    auto handle = provider_.attach();
    auto bad = consultation("n.1", true);
    // The dot makes the nonce invalid, and both entry points check it.
    EXPECT_EQ(provider_.inject(*handle, bad).error().message, "run_nonce provider invalide");
    EXPECT_EQ(provider_.collect(*handle, collection("n.1")).error().message, "run_nonce provider invalide");

    auto build = consultation("n", true);
    build.kind = RequestKind::Build;
    auto refused = provider_.inject(*handle, build);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "construction Ollama directe non supportée");
    EXPECT_EQ(refused.error().state, ProviderState::Failed);
    // Covers both refusals above: a bad nonce and a build are turned down before any request is
    // sent.
    EXPECT_TRUE(stub_.requests().empty());

    // This answer is deliberately left uncollected, so that the final collection can show the
    // failed injections discarded it.
    ASSERT_TRUE(provider_.inject(*handle, consultation("n", true)));
    stub_.set_replies({rule(R"({"silent":true})")});
    // Controlled or not, the generation ends at the request's limit; the
    // uncontrolled one's plain retry shares it and sends nothing more.
    for (bool controlled : {true, false}) {
        SCOPED_TRACE(controlled);
        // The stub keeps counting across injections, so each pass compares with its own starting
        // point.
        const auto before = stub_.requests().size();
        auto slow = consultation("n", controlled);
        slow.limit = 1s;
        auto timed_out = provider_.inject(*handle, slow);
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().message, "délai Ollama atteint");
        EXPECT_EQ(timed_out.error().state, ProviderState::TimedOut);
        EXPECT_EQ(stub_.requests().size(), before + 1);
    }

    auto stopped = consultation("n", true);
    stopped.cancel_file = root() / "stop";
    // An empty file is enough: its presence cancels, not its content. The request keeps its 30 s
    // limit, so the silent stub's timeout is not what ends it.
    write_file(*stopped.cancel_file, "");
    auto cancelled = provider_.inject(*handle, stopped);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "mission annulée");
    EXPECT_EQ(cancelled.error().state, ProviderState::Cancelled);

    // A failed injection leaves nothing to collect, not even an earlier result.
    EXPECT_EQ(provider_.collect(*handle, collection("n")).error().message, "aucune réponse Ollama à collecter");
}

}  // namespace
