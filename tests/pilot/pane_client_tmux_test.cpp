// The client pinned in a pane is told from any other program that comes to
// run there: a respawn of the pane, the shell's next program once the
// pinned one has exited, the next one a wrapper keeps up, or what the
// client executes in its place. A private tmux server, real shells in the
// pane.

#include "pilot/pane_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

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
    // The processes the process `pid` started, as /proc lists them.
    static std::vector<std::uint32_t> children(std::uint32_t pid) {
        std::vector<std::uint32_t> out;
        const std::string p = std::to_string(pid);
        const std::string listed = testing::read_file("/proc/" + p + "/task/" + p + "/children");
        for (const auto& word : text::split_whitespace(listed))
            if (auto child = text::parse_u32(word)) out.push_back(*child);
        return out;
    }
    // Where the last exec of the process `pid` placed its stack.
    static std::uint64_t stack(std::uint32_t pid) {
        const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto parsed = process::parse_proc_stat(stat);
        return parsed ? parsed->start_stack : 0;
    }
    std::uint32_t pane_pid(const std::string& pane) { return *text::parse_u32(tmux_.format(pane, "#{pane_pid}")); }
};

TEST_F(PaneClientTest, APinnedClientIsNoLongerItselfOnceReplacedOrRespawned) {
    tmux_.new_session("p", "exec bash --norc --noprofile -i");
    const std::string pane = tmux_.format("=p:0.0", "#{pane_id}");
    run_in_shell(pane, "exec -a codex sleep 600", "codex");
    {
        // The pane's own process is the client: a respawn replaces it.
        auto pin = ClientPin::take(pane, "codex");
        ASSERT_TRUE(pin) << pin.error();
        EXPECT_TRUE(check_pinned_client(pane));
        tmux_.tmux({"respawn-pane", "-k", "-t", pane, "exec bash --norc --noprofile -i"});
        ASSERT_TRUE(tmux_.wait_for_format(pane, "#{pane_current_command}", "bash"));
        auto checked = check_pinned_client(pane);
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().starts_with("le client du panneau de codex n'est plus celui")) << checked.error();
        EXPECT_TRUE(client_changed(checked.error())) << checked.error();
        // A second holder of the road's pin is refused as well.
        EXPECT_FALSE(ClientPin::take(pane, "codex"));
    }
    // Once no road holds it, the pane is checked afresh.
    EXPECT_TRUE(check_pinned_client(pane));
    // A client started by the pane's shell, which exits and is followed by
    // another one there.
    run_in_shell(pane, "sleep 600", "sleep");
    auto pin = ClientPin::take(pane, "codex");
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_TRUE(check_pinned_client(pane));
    {
        auto again = ClientPin::take(pane, "codex");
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

// A wrapper that keeps the client up starts a new one once the pinned one
// is gone: by looping, or by executing it in the wrapper's own process.
// Until then the wrapper and what the client does are no change.
TEST_F(PaneClientTest, AClientAWrapperStartsAgainIsNotThePinnedOne) {
    struct Case {
        std::string name;
        std::string wrapper;
    } cases[] = {
        {"loop", "bash -c 'while :; do (exec -a codex sleep 600); sleep 0.2; done'"},
        {"exec", "bash -c '(exec -a codex sleep 600); exec -a codex sleep 601'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmux_.new_session(c.name, c.wrapper);
        const std::string pane = tmux_.format("=" + c.name + ":0.0", "#{pane_id}");
        const std::uint32_t wrapper = pane_pid(pane);
        std::vector<std::uint32_t> first;
        ASSERT_TRUE(testing::wait_until([&] { return (first = children(wrapper)).size() == 1; }));
        auto pin = ClientPin::take(pane, "codex");
        ASSERT_TRUE(pin) << pin.error();
        // The client itself is pinned, not the wrapper above it.
        EXPECT_EQ(pinned_client(pane)->client.pid, first.front());
        EXPECT_TRUE(check_pinned_client(pane));
        ASSERT_EQ(::kill(static_cast<pid_t>(first.front()), SIGTERM), 0);
        // The next client runs: a new child of the loop, or the wrapper's
        // own process executed.
        ASSERT_TRUE(testing::wait_until([&] {
            const auto now = children(wrapper);
            return (now.size() == 1 && now != first) || testing::read_file("/proc/" + std::to_string(wrapper) + "/cmdline").starts_with("codex");
        }));
        auto checked = check_pinned_client(pane);
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().starts_with("le client du panneau de codex n'est plus celui")) << checked.error();
    }
}

// The pinned client executed again in its own process, with the same
// arguments, or another program in its place: the pid and the start stay,
// what runs does not. A program the client runs in the foreground is still
// the client's.
TEST_F(PaneClientTest, WhatThePinnedClientExecutesIsNotItButWhatItRunsIs) {
    struct Case {
        std::string name;
        std::string typed;    // into the client, an interactive shell named codex
        std::string shown;    // the pane's command once it runs
        bool still_pinned;
    } cases[] = {
        {"a program in the foreground", "sleep 600", "sleep", true},
        {"itself again", "exec -a codex bash --norc --noprofile -i", "codex", false},
        {"another program", "exec -a codex sleep 600", "codex", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = "x" + std::to_string(&c - cases);
        tmux_.new_session(session, "exec -a codex bash --norc --noprofile -i");
        const std::string pane = tmux_.format("=" + session + ":0.0", "#{pane_id}");
        ASSERT_TRUE(tmux_.wait_for_format(pane, "#{pane_current_command}", "codex"));
        auto pin = ClientPin::take(pane, "codex");
        ASSERT_TRUE(pin) << pin.error();
        const auto before = stack(pane_pid(pane));
        tmux_.tmux({"send-keys", "-t", pane, "-l", c.typed});
        tmux_.tmux({"send-keys", "-t", pane, "Enter"});
        // Once it runs: the program in the foreground, or the exec done.
        ASSERT_TRUE(testing::wait_until([&] {
            return tmux_.format(pane, "#{pane_current_command}") == c.shown &&
                   (c.still_pinned || stack(pane_pid(pane)) != before);
        }));
        auto checked = check_pinned_client(pane);
        EXPECT_EQ(bool(checked), c.still_pinned) << (checked ? "" : checked.error());
    }
}

}  // namespace
}  // namespace vorlane::pilot
