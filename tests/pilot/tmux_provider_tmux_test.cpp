// The tmux provider against the stand-in agent client on a private tmux server.
#include <gtest/gtest.h>

#include "pilot/tmux_provider.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace vorlane;
using namespace vorlane::provider;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The team contribution prompt as the stand-in understands it: a task line
// with its actions, and the reply marker asked for in two halves.
std::string contribution(const std::string& task, const std::string& nonce) {
    // The marker is never written whole here: for the nonce run-7 the prompt holds
    // "[VORLANE_REPONSE_ " and, further on, "FIN_run-7]", while the client must print
    // "[VORLANE_REPONSE_FIN_run-7]". An echo of the prompt on the screen therefore cannot pass for
    // the end of the reply. Joining the halves in this text would break that.
    return "[VORLANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex\nTâche : " + task +
           "\nTermine par une ligne de contrôle. Forme-la en collant sans espace le préfixe [VORLANE_REPONSE_ "
           "puis le suffixe FIN_" + nonce + "]. N'écris cette ligne qu'une fois.";
}

// gtest builds a fresh fixture for each test, so the tests can reuse the session name "c" without
// meeting each other's sessions or key logs.
class TmuxProviderTest : public ::testing::Test {
protected:
    // Starts a codex client in its own session and returns once `needle` is on its screen. A
    // client opened on a dialog shows no composer, so its caller must pass a text from that dialog
    // instead. The ASSERT ends this helper, not the test that called it.
    void start(const std::string& name, std::vector<std::string> args, const std::string& needle = "? for shortcuts") {
        args.insert(args.end(), {"--keylog", (work_ / (name + ".keys")).string()});
        tmux_.new_session(name, vorlane::testing::agent_client_command("codex", args, work_.path()));
        const std::string screen = tmux_.wait_for(name, needle);
        ASSERT_NE(screen.find(needle), std::string::npos) << screen;
    }
    // Reads the log whose path start() gave to the client of that session; the two must build the
    // same file name.
    std::string keys(const std::string& name) const { return vorlane::testing::read_file(work_ / (name + ".keys")); }
    InjectRequest inject(const std::string& prompt, const std::string& nonce) const {
        // The values are positional and must follow the field order of InjectRequest. The nonce
        // has to be the one later given to collect(), which refuses another.
        return InjectRequest{20s, prompt, "", nonce, std::nullopt, RequestKind::Consultation, false, std::nullopt};
    }
    CollectRequest collect(const std::string& nonce, std::chrono::nanoseconds limit = 20s) const {
        return CollectRequest{limit, 500ms, 100ms, nonce, std::nullopt, true};
    }

    vorlane::testing::PrivateTmux tmux_;
    vorlane::testing::TempDir work_;
};

TEST_F(TmuxProviderTest, CollectsTheReplyUpToItsMarker) {
    start("c", {});
    const auto provider = TmuxProvider::make("codex", "c:0.0");
    auto ready = provider.preflight(RequestKind::Consultation);
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ(ready->state, ProviderState::Ready);
    EXPECT_TRUE(ready->ready_for_consultation);

    auto handle = provider.attach();
    ASSERT_TRUE(handle) << handle.error().message;
    // The two SAY actions, separated by ";;", become the last two lines of the expected answer.
    // The nonce goes in twice: inside the prompt, for the marker, and in the request, which binds
    // it to the handle.
    ASSERT_TRUE(provider.inject(*handle, inject(contribution("SAY il faut un test ;; SAY puis un second", "run-7"),
                                                "run-7")));
    EXPECT_EQ(handle->nonce, "run-7");
    auto got = provider.collect(*handle, collect("run-7"));
    ASSERT_TRUE(got) << got.error().message;
    // Exactly the answer: no echo of the prompt, no bullet, marker or composer.
    EXPECT_EQ(got->text, "Réponse de codex au tour 1.\nil faut un test\npuis un second");
    EXPECT_EQ(got->token_source, "client officiel sans compteur de tokens fiable");
    EXPECT_EQ(got->accounting, TokenAccounting::Unavailable);
    EXPECT_FALSE(got->input_tokens || got->output_tokens || got->estimated_tokens);
    // A successful collection releases the nonce, which is why the second collect below is refused
    // although it names the same run.
    EXPECT_FALSE(handle->nonce);

    auto again = provider.collect(*handle, collect("run-7"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "collect tmux lié à un autre run_nonce");

    // The attached handle is also a channel the pilot loop can drive.
    pilot::AgentChannel& channel = *handle;
    ASSERT_TRUE(channel.send("SAY encore"));
    auto waited = channel.wait_until_idle(20s, 500ms, 100ms, std::nullopt);
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(*waited, pilot::WaitOutcome::Idle);
}

TEST_F(TmuxProviderTest, WithoutItsMarkerTheReplyIsNeverTakenAndTheClientIsStopped) {
    start("c", {});
    const auto provider = TmuxProvider::make("codex", "c");
    auto handle = provider.attach();
    ASSERT_TRUE(handle);
    // The nonce stands in the prompt as plain text, without the marker's form, so seeing "run-8"
    // on the screen must not be enough to end the collection.
    ASSERT_TRUE(provider.inject(*handle, inject("SAY réponse sans marqueur (run-8)", "run-8")));
    auto got = provider.collect(*handle, collect("run-8", 3s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "codex n'a pas terminé avant le délai et a été arrêté");
    EXPECT_EQ(got.error().state, ProviderState::TimedOut);
    // Escape was pressed; an idle client logs it once it reads its terminal.
    EXPECT_TRUE(vorlane::testing::wait_until([&] { return keys("c").find('\x1b') != std::string::npos; }))
        << keys("c");
    EXPECT_EQ(handle->nonce, "run-8");                     // a failed collection keeps its nonce
}

TEST_F(TmuxProviderTest, StopFileInterruptsTheClient) {
    start("c", {});
    const auto provider = TmuxProvider::make("codex", "c");
    auto handle = provider.attach();
    ASSERT_TRUE(handle);
    // The sleep outlasts the 20s limit of collect(), so the turn cannot finish by itself first,
    // and a stop file that went unnoticed would end in TimedOut rather than Cancelled.
    ASSERT_TRUE(provider.inject(*handle, inject(contribution("SLEEP 30", "run-9"), "run-9")));
    // The stop must hit a running turn, so the test goes on after the busy footer has been
    // awaited.
    tmux_.wait_for("c", "esc to interrupt");
    auto request = collect("run-9");
    request.cancel_file = work_ / "stop";
    vorlane::testing::write_file(*request.cancel_file, "");
    auto got = provider.collect(*handle, request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "codex a été annulé et est revenu au compositeur");
    EXPECT_EQ(got.error().state, ProviderState::Cancelled);
}

TEST_F(TmuxProviderTest, PreflightNamesWhatBlocksTheClient) {
    const struct {
        std::string session, dialog, needle;
        ProviderState state;
    } cases[] = {
        {"approval", "approval", "esc to cancel", ProviderState::Approval},
        {"quota", "quota", "Keep current model", ProviderState::Quota},
        {"login", "login", "Please log in", ProviderState::Authentication},
        {"trust", "trust", "Yes, continue", ProviderState::Failed},
    };
    // All four sessions are open before the first preflight, so each call has to read its own
    // target among several.
    for (const auto& c : cases) start(c.session, {"--dialog", c.dialog}, c.needle);
    for (const auto& c : cases) {
        auto r = TmuxProvider::make("codex", c.session).preflight(RequestKind::Consultation);
        // A blocked client is still a successful preflight: the obstacle is reported in `state`,
        // and an error here would mean that the pane could not be examined.
        ASSERT_TRUE(r) << c.session << ": " << r.error().message;
        EXPECT_EQ(r->state, c.state) << c.session;
        EXPECT_FALSE(r->ready_for_consultation) << c.session;
    }
    auto missing = TmuxProvider::make("codex", "absent").attach();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("cible tmux introuvable : ")) << missing.error().message;
}

TEST_F(TmuxProviderTest, CancelGivesUpOnAClientThatDoesNotComeBack) {
    // A dialog ignores keys: Escape, pressed twice, does not bring the
    // composer back, and no C-c goes (a second one quits a client).
    start("c", {"--dialog", "approval"}, "esc to cancel");
    const auto provider = TmuxProvider::make("codex", "c");
    auto handle = provider.attach();
    ASSERT_TRUE(handle);
    auto r = provider.cancel(*handle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "codex n'a pas confirmé son arrêt dans le délai borné");
    // Read once, after cancel has returned, so both checks judge the same log: \x1b is Escape and
    // \x03 is C-c.
    const std::string pressed = keys("c");
    EXPECT_NE(pressed.find('\x1b'), std::string::npos);
    EXPECT_EQ(pressed.find('\x03'), std::string::npos);
}

}  // namespace
