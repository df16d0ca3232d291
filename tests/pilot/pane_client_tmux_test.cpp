// The client pinned in a pane is told from any other program that comes to
// run there: a respawn of the pane, or the shell's next program once the
// pinned one has exited. A private tmux server, a real shell in the pane.

#include "pilot/pane_client.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace vorlane::pilot {
namespace {

class PaneClientTest : public ::testing::Test {
protected:
    testing::PrivateTmux tmux_;

    // The shell of the pane `pane` runs `command` in the foreground.
    void run_in_shell(const std::string& pane, const std::string& command, const std::string& shown) {
        tmux_.tmux({"send-keys", "-t", pane, "-l", command});
        tmux_.tmux({"send-keys", "-t", pane, "Enter"});
        ASSERT_TRUE(tmux_.wait_for_format(pane, "#{pane_current_command}", shown));
    }
};

TEST_F(PaneClientTest, APinnedClientIsNoLongerItselfOnceReplacedOrRespawned) {
    tmux_.new_session("p", "exec bash --norc --noprofile -i");
    const std::string pane = tmux_.format("=p:0.0", "#{pane_id}");
    run_in_shell(pane, "exec -a codex sleep 600", "codex");
    {
        // The pane's own process is the client: a respawn replaces it.
        auto pin = ClientPin::take(pane);
        ASSERT_TRUE(pin) << pin.error();
        EXPECT_TRUE(check_pinned_client(pane));
        tmux_.tmux({"respawn-pane", "-k", "-t", pane, "exec bash --norc --noprofile -i"});
        ASSERT_TRUE(tmux_.wait_for_format(pane, "#{pane_current_command}", "bash"));
        auto checked = check_pinned_client(pane);
        ASSERT_FALSE(checked);
        EXPECT_TRUE(client_changed(checked.error())) << checked.error();
        // A second holder of the road's pin is refused as well.
        EXPECT_FALSE(ClientPin::take(pane));
    }
    // Once no road holds it, the pane is checked afresh.
    EXPECT_TRUE(check_pinned_client(pane));
    // A client started by the pane's shell, which exits and is followed by
    // another one there.
    run_in_shell(pane, "sleep 600", "sleep");
    auto pin = ClientPin::take(pane);
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_TRUE(check_pinned_client(pane));
    {
        auto again = ClientPin::take(pane);
        EXPECT_TRUE(again);
    }
    EXPECT_TRUE(check_pinned_client(pane));
    tmux_.tmux({"send-keys", "-t", pane, "C-c"});
    ASSERT_TRUE(tmux_.wait_for_format(pane, "#{pane_current_command}", "bash"));
    run_in_shell(pane, "exec -a codex sleep 601", "codex");
    auto checked = check_pinned_client(pane);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(client_changed(checked.error())) << checked.error();
}

}  // namespace
}  // namespace vorlane::pilot
