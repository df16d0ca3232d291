/*
 * Checks two provider helpers without starting any client: which run nonces are accepted and how a
 * refusal is reported, then how an error text, with an optional stop file, becomes a final state.
 */
#include <gtest/gtest.h>

#include "pilot/provider.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace vorlane::provider;

TEST(Provider, NonceIsShortAndPlain) {
    // The length limit is inclusive: 96 characters pass, and the same string plus one "a", 97, is
    // refused below.
    const std::string longest(96, 'a');
    for (const std::string& good : {std::string("a"), std::string("Run_42-x"), longest})
        EXPECT_TRUE(validate_nonce(good)) << good;
    for (const std::string& bad : {std::string(), longest + "a", std::string("run.1"), std::string("run 1"),
                                   std::string("é"), std::string("a/b")}) {
        auto r = validate_nonce(bad);
        // Must stop the test here, since the next lines read the error, which exists only on a
        // refusal.
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "run_nonce provider invalide");
        EXPECT_EQ(r.error().state, ProviderState::Failed);
    }
}

TEST(Provider, LocalModelErrorsAreClassifiedByTheirWords) {
    const struct {
        std::string message;
        ProviderState state;
    } cases[] = {
        {"mission annulée", ProviderState::Cancelled},
        {"Annulé par l'utilisateur", ProviderState::Cancelled},
        {"délai Ollama atteint", ProviderState::TimedOut},
        {"Délai dépassé", ProviderState::TimedOut},
        {"DÉLAI dépassé", ProviderState::Failed},  // only ASCII letters are lower-cased
        {"read TIMEOUT", ProviderState::TimedOut},
        {"Connection timed out", ProviderState::TimedOut},
        {"Connection refused", ProviderState::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(state_from_error(c.message, std::nullopt), c.state) << c.message;

    vorlane::testing::TempDir dir;
    EXPECT_EQ(state_from_error("Connection refused", dir / "absent"), ProviderState::Failed);
    // An empty file is enough: its presence alone turns the same "Connection refused" from Failed
    // into Cancelled.
    vorlane::testing::write_file(dir / "stop", "");
    EXPECT_EQ(state_from_error("Connection refused", dir / "stop"), ProviderState::Cancelled);
}

}  // namespace
