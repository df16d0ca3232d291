// The pane's lease (one vorlane process at a time types into a pane) and the
// refusal to type into a pane in a tmux mode, against a private tmux server
// and the stand-in client.

#include "pilot/pane_lease.hpp"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "pilot/tmux_pane.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"
#include "support/pane_holder.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::pilot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PaneLeaseTest : public ::testing::Test {
protected:
    testing::PrivateTmux tmux_;
    testing::TempDir work_;

    void SetUp() override {
        tmux_.new_session("codex", testing::agent_client_command("codex", {"--log", log().string()}, work_.path()));
        ASSERT_NE(tmux_.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    }
    fs::path log() const { return work_ / "codex.log"; }
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        if (!fs::exists(log())) return out;
        const std::string content = testing::read_file(log());
        for (auto line : text::lines(content))
            if (!line.empty()) out.push_back(json::parse_strict(line)->at("prompt").get<std::string>());
        return out;
    }
    std::string lease() { return tmux_.format("codex", "#{@vorlane_lease}"); }
    void set_lease(const std::string& owner) {
        tmux_.tmux({"set-option", "-p", "-t", "codex", std::string(LEASE_OPTION), owner});
    }
};

TEST_F(PaneLeaseTest, TakenOnceByAProcessCountedAgainAndGivenBackWhole) {
    {
        auto first = PaneLease::take("codex", 1s);
        ASSERT_TRUE(first) << first.error();
        const std::string owner = lease();
        EXPECT_EQ(interprocess_lock::parse_owner(owner).pid, static_cast<std::uint32_t>(::getpid())) << owner;
        {
            // The steps of a road take the pane the road holds.
            auto again = PaneLease::take("codex:0.0", 0s);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(again->pane_id(), first->pane_id());
        }
        EXPECT_EQ(lease(), owner) << "the inner step gave the road's lease back";
        PaneLease moved = std::move(*first);
        EXPECT_EQ(lease(), owner);
    }
    EXPECT_EQ(lease(), "");
}

// A target tmux cannot resolve (a window renamed or moved since the person
// named it) is refused as such: tmux's fallback on some other pane is
// never taken for it.
TEST_F(PaneLeaseTest, ATargetTmuxCannotResolveIsRefusedNeverAnotherPane) {
    for (const std::string target : {"codex:main", "codex:0.4", "codex:7.0"}) {
        auto refused = PaneLease::take(target, 0s);
        ASSERT_FALSE(refused) << target << " was taken as " << refused->pane_id();
        EXPECT_TRUE(refused.error().starts_with("cible tmux introuvable : tmux ne trouve pas le panneau " + target + " : "))
            << refused.error();
        EXPECT_EQ(lease(), "");
    }
}

TEST_F(PaneLeaseTest, AnotherLiveProcessIsWaitedForAndNamedAndADeadOnesLeaseIsTakenOver) {
    testing::ForeignPaneHolder holder;
    const pid_t pid = holder.pid();
    const std::string other = holder.owner();
    set_lease(other);

    auto refused = PaneLease::take("codex", 300ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), held_pane("codex", "pid " + std::to_string(pid)));
    EXPECT_TRUE(pane_refused(refused.error()));
    EXPECT_EQ(lease(), other) << "another's lease was touched";

    // A send into the held pane types nothing and says why.
    TmuxPane pane("codex");
    pane.patience = 300ms;
    auto sent = pane.send("bonjour");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), held_pane("codex", "pid " + std::to_string(pid)));

    // The holder ends while a taker waits: the lease is its.
    auto waiting = std::async(std::launch::async, [] { return PaneLease::take("codex", 60s); });
    holder.end();
    auto taken = waiting.get();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(interprocess_lock::parse_owner(lease()).pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(prompts().empty());
}

TEST_F(PaneLeaseTest, ALeaseNoProcessWroteIsTakenOverOrNamedForAPerson) {
    for (const std::string& left : {std::string("abc"), std::string("12:34")}) {
        set_lease(left);
        auto taken = PaneLease::take("codex", 1s);
        ASSERT_TRUE(taken) << left << ": " << taken.error();
        EXPECT_EQ(interprocess_lock::parse_owner(lease()).pid, static_cast<std::uint32_t>(::getpid()));
    }
    // One that no tmux format can hold is never replaced, and the message
    // says how a person clears it.
    set_lease("a, b}");
    auto refused = PaneLease::take("codex", 200ms);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().ends_with("efface ce bail avec « tmux set-option -p -u -t codex @vorlane_lease »"))
        << refused.error();
    EXPECT_EQ(lease(), "a, b}");
}

// No key and no paste reach a pane a person has put in a tmux mode: the
// send waits for the person to leave it, or says so and types nothing.
TEST_F(PaneLeaseTest, NothingIsTypedIntoAPaneInCopyModeUntilAPersonLeavesIt) {
    tmux_.tmux({"copy-mode", "-t", "codex"});
    TmuxPane pane("codex");
    pane.patience = 300ms;
    auto refused = pane.send("[VORLANE PILOT r1 · tour 1/1]\nObjectif : rien");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), pane_in_mode("codex", "copy-mode"));
    EXPECT_TRUE(pane_refused(refused.error()));
    EXPECT_EQ(tmux_.tmux({"display-message", "-p", "-t", "codex", "#{pane_in_mode}"}), "1\n")
        << "a key left copy-mode";
    EXPECT_EQ(tmux_.tmux({"show-options", "-p", "-t", "codex"}).find("@vorlane_paste"), std::string::npos);
    EXPECT_EQ(tmux_.tmux({"list-buffers", "-F", "#{buffer_name}"}).find("vorlane-pilot-"), std::string::npos);

    // The person leaves copy-mode while the send waits: the prompt goes whole, once.
    pane.patience = 60s;
    auto sending = std::async(std::launch::async, [&] { return pane.send("[VORLANE PILOT r1 · tour 1/1]\nObjectif : rien"); });
    ASSERT_TRUE(tmux_.wait_for_format("codex", "#{@vorlane_paste}", "1"));
    tmux_.tmux({"send-keys", "-t", "codex", "-X", "cancel"});
    auto sent = sending.get();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_NE(tmux_.wait_for("codex", "Réponse de codex").find("Réponse de codex"), std::string::npos);
    EXPECT_EQ(prompts(), std::vector<std::string>{"[VORLANE PILOT r1 · tour 1/1]\nObjectif : rien"});
}

// A stop asked while a road waits for the pane (another process's lease, a
// person's mode) ends that wait at once, long before its patience, with the
// stop's own error, and nothing is typed.
TEST_F(PaneLeaseTest, AStopEndsEveryWaitForThePaneWithNothingTyped) {
    const fs::path stop = work_ / "run.stop";
    testing::ForeignPaneHolder holder;
    tmux_.tmux({"copy-mode", "-t", "codex"});
    const std::string id = *pane_id_of("codex");
    TmuxPane pane("codex");
    pane.patience = 120s;
    pane.stop_file = stop;
    struct Case {
        std::string name;
        bool held;                          // the lease is the other process's
        std::function<std::string()> wait;  // its error
    } cases[] = {
        {"the lease", true, [&] { return PaneLease::take("codex", 120s, stop).error(); }},
        {"a send's lease", true, [&] { return pane.send("[VORLANE PILOT r1 · tour 1/1]\nObjectif : rien").error(); }},
        {"a send's mode", false, [&] { return pane.send("[VORLANE PILOT r1 · tour 1/1]\nObjectif : rien").error(); }},
        {"the mode", false, [&] { return wait_out_of_mode("codex", 120s, stop).error(); }},
        {"keys out of the mode", false,
         [&] { return run_out_of_mode("codex", id, {{"send-keys", "-t", id, "NON"}}, 120s, stop).error(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.held)
            set_lease(holder.owner());
        else
            tmux_.tmux({"set-option", "-p", "-u", "-t", "codex", std::string(LEASE_OPTION)});
        fs::remove(stop);
        auto waiting = std::async(std::launch::async, c.wait);
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "no wait";
        testing::write_file(stop, "stop\n");
        const std::string error = waiting.get();
        EXPECT_EQ(error, stopped_waiting("codex"));
        EXPECT_TRUE(pane_refused(error));
    }
    EXPECT_EQ(tmux_.tmux({"display-message", "-p", "-t", "codex", "#{pane_in_mode}"}), "1\n");
    tmux_.tmux({"send-keys", "-t", "codex", "-X", "cancel"});
    EXPECT_EQ(tmux_.capture("codex").find("NON"), std::string::npos);
    EXPECT_TRUE(prompts().empty());
}

TEST_F(PaneLeaseTest, KeysOutOfAModeRunAndOnesIntoAModeAreRefusedWithTheMode) {
    const std::string id = *pane_id_of("codex");
    auto ran = run_unless_in_mode(id, {{"send-keys", "-t", id, "-l", "--", "it's #{x};"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, "");
    EXPECT_NE(tmux_.wait_for("codex", "it's #{x};").find("it's #{x};"), std::string::npos) << "quoting";

    tmux_.tmux({"copy-mode", "-t", "codex"});
    auto refused = run_unless_in_mode(id, {{"send-keys", "-t", id, "-l", "--", "NON"}});
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, "copy-mode");
    tmux_.tmux({"send-keys", "-t", "codex", "-X", "cancel"});
    EXPECT_EQ(tmux_.capture("codex").find("NON"), std::string::npos);

    auto lost = run_unless_in_mode("%999", {{"send-keys", "-t", "%999", "Enter"}});
    EXPECT_FALSE(lost);
}

}  // namespace
}  // namespace vorlane::pilot
