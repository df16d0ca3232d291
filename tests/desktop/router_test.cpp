// What the router refuses before a command runs: a call's text past the
// bounds of any message, and calls past the number that may wait at once.
#include "router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "quiet_app.hpp"

namespace vorlane::desktop {
namespace {

std::string nested_call(std::size_t depth) {
    // The call object is the first level.
    return R"({"cmd":"roster","args":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(RouterBounds, ACallTextPastItsBoundsIsRefusedBeforeItIsRead) {
    const std::string deep = "appel refusé : arguments imbriqués sur plus de 128 niveaux ou de plus de 100000 valeurs";
    // The array and its zeros: 100,000 values.
    std::string many = "[0";
    for (int i = 1; i < 99'999; ++i) many += ",0";
    const struct {
        std::string name, text;
        std::optional<std::string> refusal;
    } cases[] = {
        {"at the nesting bound", nested_call(128), std::nullopt},
        {"one level deeper", nested_call(129), deep},
        {"far deeper", nested_call(65'000), deep},
        {"at the value bound", many + "]", std::nullopt},
        {"one value more", many + ",0]", deep},
        {"no JSON: the caller's own refusal", "{pas du json", std::nullopt},
        // A number no double holds is a value like any other here (the call's
        // own reading then refuses it), and what follows it is still counted.
        {"a number past a double", R"({"cmd":"roster","args":[1e400]})", std::nullopt},
        {"past the value bound behind a number past a double", "[1e400," + many.substr(1) + ",0]", deep},
        {"longer than a call may be", std::string(kMaxCallBytes + 1, ' '), call_too_long()},
    };
    for (const auto& c : cases) EXPECT_EQ(refuse_call_text(c.text), c.refusal) << c.name;
}

// Calls waiting for a worker are bounded: one more is answered at once, and
// once the others are answered a new one is taken again.
TEST(RouterBounds, CallsPastTheBoundInFlightAreAnsweredAtOnce) {
    testing_app::NoEvents events;
    testing_app::NoConsent consent;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex lock;
    std::vector<std::string> answers;
    std::promise<void> all_answered;
    WorkerPool pool(1);
    Router router({events, consent}, pool);
    // The one worker is held: every call waits in the queue.
    pool.submit([released] { released.wait(); });
    const auto record = [&](Reply r) {
        std::lock_guard guard(lock);
        answers.push_back(r ? std::string("ok") : r.error());
        if (answers.size() == kMaxCallsInFlight + 1) all_answered.set_value();
    };
    for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) ASSERT_TRUE(router.dispatch("run_task", json::Json::object(), record));
    ASSERT_TRUE(router.dispatch("run_task", json::Json::object(), record));
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(answers, std::vector<std::string>{too_many_calls()});
    }
    release.set_value();
    all_answered.get_future().wait();
    {
        std::lock_guard guard(lock);
        for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_TRUE(answers[i].starts_with("invalid args")) << answers[i];
    }
    std::promise<std::string> again;
    ASSERT_TRUE(router.dispatch("run_task", json::Json::object(), [&](Reply r) { again.set_value(r ? "ok" : r.error()); }));
    EXPECT_TRUE(again.get_future().get().starts_with("invalid args"));
}

}  // namespace
}  // namespace vorlane::desktop
