// The real window closed while a run it started waits on a child: the
// program ends what its engines started before it ends itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/desktop_window.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ClosedWindow : public DesktopWindowTest {
protected:
    // The running vorlane-desktop of this test's workspace (-1 when none):
    // its command line, its name and its environment. A keeper started as a
    // copy of it (when the keeper program is missing) has the same command
    // line and environment but a name of its own.
    int program_pid() const {
        const std::string home = "VORLANE_HOME=" + root().string() + '\0';
        const std::string own_name = fs::path(VORLANE_DESKTOP_BIN).filename().string().substr(0, 15) + '\n';
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = read_file(e.path() / "cmdline");
            if (cmdline != std::string(VORLANE_DESKTOP_BIN) + '\0') continue;
            if (read_file(e.path() / "comm") != own_name) continue;
            if (text::contains('\0' + read_file(e.path() / "environ"), '\0' + home)) return std::stoi(name);
        }
        return -1;
    }
};

// A Plans run whose gate is as slow as a long test suite: the window closed
// during that gate, or the program told to end (SIGTERM) or hung up on,
// leaves no process of the gate's group behind.
TEST_F(ClosedWindow, DuringAPlansGateLeavesNoProcessOfTheRun) {
    PrivateTmux tmux;
    TempGitRepo repo;
    repo.write("slowgate.py", read_file(fixture("slow_gate.py")));
    repo.commit_all("gate lent");
    tmux.new_session("codex", agent_client_command("codex", {"--ask-for-approval", "never"}, repo.path()));
    ASSERT_NE(tmux.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    const std::string codex_pane = tmux.format("codex", "#{pane_id}");
    write_file(tmp_ / "plan" / "vorlane-work.toml", R"(version = "1"
mission = "Plan au gate lent"
allowed_paths = ["src"]
max_duration_min = 10
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
target = ")" + codex_pane + R"("
objective = "WRITE src/a.txt un"
gate = ["python3 slowgate.py"]
)");
    // The gate is slow from its first run on.
    const fs::path gate_log = tmp_ / "gate.log";
    write_file(tmp_ / "slow", "");
    env_.set("VORLANE_TEST_GATE_LOG", gate_log.string());
    env_.set("VORLANE_TEST_GATE_SLOW", (tmp_ / "slow").string());
    env_.set("VORLANE_TEST_GATE_WORK", "slowgate.py");

    const struct {
        const char* name;
        int signal;  // 0: the window closed
        int status;
    } cases[] = {
        {"window closed", 0, 0},
        {"SIGTERM to the program", SIGTERM, 128 + SIGTERM},
        {"SIGHUP to the program", SIGHUP, 128 + SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(gate_log, "");
        fs::remove(status_file());
        PrivateDisplay display;
        ASSERT_NE(display.x(), nullptr);
        WebDriver driver({{"DISPLAY", display.name()}});
        PageDriver page(driver, start_program(driver));
        ASSERT_FALSE(page.session().empty());
        const auto window = display.wait_for_title(kTitle, 30s);
        ASSERT_TRUE(window) << read_file(err_file());

        page.click(".tab[data-view='plan']");
        ASSERT_EQ(page.wait("!document.getElementById('view-plan').hidden"), true);
        page.type("#plan-project", repo.path().string());
        page.type("#plan-path", (tmp_ / "plan" / "vorlane-work.toml").string() + "\xee\x80\x87");  // Enter
        ASSERT_EQ(page.wait("document.querySelector('#plan-targets .target-row.sealed code') && "
                            "document.querySelector('#plan-targets .target-row.sealed code').textContent"),
                  codex_pane);
        page.click("#plan-start");

        int group = 0;
        ASSERT_TRUE(wait_until([&] {
            const std::string log = read_file(gate_log);
            for (auto line : text::lines(log))
                if (line.starts_with("slow ")) group = std::stoi(std::string(line.substr(5)));
            return group != 0;
        })) << read_file(gate_log);
        ASSERT_FALSE(group_members(group).empty());

        if (c.signal == 0) {
            display.request_close(*window);
        } else {
            const int pid = program_pid();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, c.signal), 0);
        }
        EXPECT_EQ(wait_status(status_file(), kHangLimit), c.status) << read_file(err_file());
        EXPECT_EQ(group_members(group), std::vector<int>{}) << "the gate outlived the program";
        driver.call("DELETE", "/session/" + page.session());
    }
}

}  // namespace
}  // namespace vorlane::testing
