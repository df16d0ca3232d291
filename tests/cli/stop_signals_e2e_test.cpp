// `vorlane` stopped as a person or a system stops a program (Ctrl-C to its
// process group, SIGTERM to its pid, a hang-up to its group, or SIGKILL)
// while a child it waits on runs: a gate of `orchestrate run` or `loop`, or
// the program that the judge of `run` runs. Nothing it started outlives it,
// and the work is taken up again to green, the gate started once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <fmt/core.h>

#include "support/background.hpp"
#include "support/client_stubs.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

constexpr const char* kPlan = R"(version = "1"
mission = "Arrêt en plein gate"
allowed_paths = ["src"]
max_duration_min = 10

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
objective = "WRITE src/a.txt un"
gate = ["python3 slowgate.py"]
)";

// The answer whose code the judge runs: the slow gate, its work done.
constexpr const char* kJudgedCode = R"(import os, runpy
os.environ["VORLANE_TEST_GATE_WORK"] = os.environ["VORLANE_TEST_GATE_SCRIPT"]
runpy.run_path(os.environ["VORLANE_TEST_GATE_SCRIPT"]))";

enum class Road { Orchestrate, Loop, Judge };

// Each road: its name, what the work taken up again prints when it ends
// green, and how often a whole run starts the slow child (the code is
// judged twice in a mission: for its record, then for the line printed).
const struct {
    Road road;
    const char* name;
    const char* green;
    std::size_t starts;
} kRoads[] = {
    {Road::Orchestrate, "orchestrate run during a gate", "■ PLAN VERT", 1},
    {Road::Loop, "loop during a gate", "■ arrêt AlreadyGreen", 1},
    {Road::Judge, "run during the judged program", " · juge : ✅", 2},
};

class StopSignals : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        testing::write_file(plan(), kPlan);
        testing::write_file(slow_file(), "");
        fs::create_directories(shared_tmp());
    }

    // The shared temporary folder of the runs.
    fs::path shared_tmp() const { return files_ / "tmp"; }
    // What vorlane has there for its gates: "name mode" of each folder and
    // of each file in it.
    std::vector<std::string> gate_scratch() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(shared_tmp(), ec)) {
            if (!entry.path().filename().string().starts_with("vorlane-gate-")) continue;
            const auto mode = [](const fs::path& p) {
                struct stat st{};
                return ::lstat(p.c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : std::string("?");
            };
            out.push_back("dossier " + mode(entry.path()));
            std::vector<std::string> files;
            for (const auto& file : fs::directory_iterator(entry.path(), ec))
                files.push_back(file.path().filename().string() + " " + mode(file.path()));
            std::sort(files.begin(), files.end());
            out.insert(out.end(), files.begin(), files.end());
        }
        return out;
    }

    // The local model's answers to one mission: its contribution, then a
    // synthesis whose code the judge runs.
    void script_mission() {
        models_.script({"Avis local.", "## Code\n\n```python\n" + std::string(kJudgedCode) + "\n```\n"});
    }

    fs::path plan() const { return files_ / "work.toml"; }
    fs::path slow_file() const { return files_ / "slow"; }
    fs::path gate_log() const { return files_ / "gate.log"; }
    std::map<std::string, std::string> env() const {
        return {{"TMPDIR", shared_tmp().string()},
                {"VORLANE_TEST_GATE_LOG", gate_log().string()},
                {"VORLANE_TEST_GATE_SCRIPT", testing::fixture("slow_gate.py").string()},
                {"VORLANE_TEST_GATE_SLOW", slow_file().string()},
                {"OLLAMA_HOST", models_.host()}};
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        const std::string log = read_file(gate_log());
        for (auto line : text::lines(log))
            if (!line.empty()) out.emplace_back(line);
        return out;
    }

    // A fresh project with the slow gate, and the stand-in codex in it, in
    // the tmux session `session`.
    void prepare(const std::string& session) {
        repo_ = std::make_unique<testing::TempGitRepo>();
        repo_->write("slowgate.py", read_file(testing::fixture("slow_gate.py")));
        repo_->commit_all("gate lent");
        tmux_.new_session(session, testing::agent_client_command("codex", {"--ask-for-approval", "never"},
                                                                 repo_->path()));
        ASSERT_NE(tmux_.wait_for(session, "? for shortcuts").find("? for shortcuts"), std::string::npos);
    }

    std::vector<std::string> args_of(Road road, const std::string& session) const {
        const std::string project = repo_->path().string();
        switch (road) {
            case Road::Orchestrate:
                return {"orchestrate", "run",     plan().string(), "--project", project, "--target",
                        "codex=" + session, "--settle", "1", "--poll", "1", "--turn-timeout", "20",
                        "--gate-timeout", "200", "--timeout", "400"};
            case Road::Loop:
                return {"loop",         "--agent", "codex", "--target",   session,      "--project",
                        project,        "--gate",  "python3 slowgate.py", "--allow",    "src/",
                        "--settle",     "1",       "--poll", "1",         "--turn-timeout", "20",
                        "--gate-timeout", "200",   "--timeout", "400",    "--max-turns", "3",
                        "WRITE",        "src/a.txt", "un"};
            case Road::Judge: {
                testing::write_file(files_ / "mission.toml",
                                    "task = \"Écrire une fonction\"\nagents = [\"phi\"]\nwait = 20\n");
                return {"run", (files_ / "mission.toml").string()};
            }
        }
        return {};
    }

    // The process group of the slow child, once it runs (0 when it never does).
    int slow_group() const {
        int group = 0;
        testing::wait_until([&] {
            for (const auto& line : log_lines())
                if (line.starts_with("slow ")) group = std::stoi(line.substr(5));
            return group != 0;
        });
        return group;
    }

    // `vorlane` on the road, in the background, and the process group of its
    // slow child once that runs (0 when it never does).
    std::pair<std::unique_ptr<testing::BackgroundProcess>, int> start_slow(Road road, const std::string& session) {
        std::vector<std::string> argv{VORLANE_BIN};
        const auto args = args_of(road, session);
        argv.insert(argv.end(), args.begin(), args.end());
        auto program = std::make_unique<testing::BackgroundProcess>(testing::BackgroundOptions{argv, env()});
        const int group = program->started() ? slow_group() : 0;
        return {std::move(program), group};
    }

    // Takes the work up again: a resume of the same run, or the same command again.
    testing::RunResult take_up(Road road, const std::string& session, const std::string& first_out) {
        auto args = args_of(road, session);
        if (road == Road::Orchestrate) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(first_out, m, std::regex("run       : (m[0-9]+)\n"))) << first_out;
            args[1] = "resume";
            args.insert(args.begin() + 2, m[1].str());
        }
        return testing::run_vorlane(args, env());
    }

    testing::OllamaStub models_;
    testing::TempDir files_;
    testing::PrivateTmux tmux_;
    std::unique_ptr<testing::TempGitRepo> repo_;
};

TEST_F(StopSignals, EachStopEndsEveryChildAndTheWorkResumesToGreen) {
    const struct {
        const char* name;
        int signal;
        bool to_group;
    } signals[] = {
        {"SIGINT to the group (Ctrl-C)", SIGINT, true},
        {"SIGTERM to the pid", SIGTERM, false},
        {"SIGHUP to the group (terminal closed)", SIGHUP, true},
    };
    int n = 0;
    for (const auto& r : kRoads) {
        const Road road = r.road;
        for (const auto& s : signals) {
            SCOPED_TRACE(std::string(r.name) + ", " + s.name);
            const std::string session = "codex" + std::to_string(++n);
            prepare(session);
            testing::write_file(gate_log(), "");
            testing::write_file(slow_file(), "");
            script_mission();

            const auto [program, group] = start_slow(road, session);
            ASSERT_NE(group, 0) << program->out() << program->err();
            ASSERT_FALSE(testing::group_members(group).empty());
            // A gate's outputs are this user's alone while it runs.
            if (road != Road::Judge) {
                EXPECT_EQ(gate_scratch(), (std::vector<std::string>{"dossier 700", "erreur-1 600", "sortie-1 600"}));
            }

            ASSERT_EQ(::kill(s.to_group ? -program->pid() : program->pid(), s.signal), 0);
            EXPECT_EQ(program->wait(testing::kHangLimit), 128 + s.signal) << program->out() << program->err();
            // It waited for them: nothing of the slow child's group is left,
            // and nothing of its gate in the shared folder.
            EXPECT_EQ(testing::group_members(group), std::vector<int>{}) << program->out();
            EXPECT_EQ(gate_scratch(), std::vector<std::string>{});

            fs::remove(slow_file());
            const std::size_t before = log_lines().size();
            script_mission();
            const auto again = take_up(road, session, program->out());
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_NE(again.out.find(r.green), std::string::npos) << again.out;
            // Started again as a whole run starts it, none beside one left.
            EXPECT_EQ(log_lines().size(), before + r.starts) << read_file(gate_log());
        }
    }
}

// SIGKILL cannot be caught: the keeper of each child group sees its starter
// die and ends the group itself.
TEST_F(StopSignals, AKilledRunLeavesNoGateBehind) {
    prepare("codex");
    const auto [program, group] = start_slow(Road::Orchestrate, "codex");
    ASSERT_NE(group, 0) << program->out() << program->err();
    ASSERT_FALSE(testing::group_members(group).empty());

    program->kill();
    EXPECT_TRUE(testing::wait_until([&] { return testing::group_members(group).empty(); }))
        << "the gate outlived its run";
    // What the killed run left of its gate goes with the next one.
    EXPECT_EQ(gate_scratch().size(), 3u);
    fs::remove(slow_file());
    const auto again = take_up(Road::Orchestrate, "codex", program->out());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(gate_scratch(), std::vector<std::string>{});
}

// The subscription check opens codex in a hidden tmux session, which tmux
// keeps alive after the command that made it: stopped while the session
// exists, on the command line or through `vorlane mcp`'s economics refresh,
// vorlane kills it, and its client with it, before it ends; killed outright,
// its watcher does so once it is gone.
class ProbeStopSignals : public testing::TempWorkspace {
protected:
    // The probe sessions of the private tmux server, "name pid-of-its-pane" each.
    std::vector<std::string> probe_sessions() const {
        const auto r = testing::run_program("tmux", {"list-panes", "-a", "-F", "#{session_name} #{pane_pid}"});
        std::vector<std::string> out;
        for (auto line : text::lines(r.out))
            if (line.starts_with("vorlane-subscription-probe-")) out.emplace_back(line);
        return out;
    }

    testing::PrivateTmux tmux_;
    testing::ClientStubs stubs_;
};

TEST_F(ProbeStopSignals, AStoppedSubscriptionCheckLeavesNoProbeSession) {
    // A codex whose diagnostic names no plan and that loads for longer than
    // the check waits for it: the check is still waiting when it is stopped.
    stubs_.codex("{}", "Plus", 600);
    tmux_.new_session("holder", "sleep 600");  // the server outlives the probe's session
    const struct {
        const char* name;
        std::vector<std::string> args;
        int signal;
        bool to_group;
    } cases[] = {
        {"subscriptions refresh, SIGTERM to the pid", {"subscriptions", "refresh"}, SIGTERM, false},
        {"subscriptions refresh, Ctrl-C to the group", {"subscriptions", "refresh"}, SIGINT, true},
        {"subscriptions refresh, hang-up to the group", {"subscriptions", "refresh"}, SIGHUP, true},
        {"mcp economics refresh, SIGTERM to the pid", {"mcp"}, SIGTERM, false},
        {"subscriptions refresh, SIGKILL to the pid", {"subscriptions", "refresh"}, SIGKILL, false},
        {"mcp economics refresh, SIGKILL to the pid", {"mcp"}, SIGKILL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller of the MCP server keeps its end of the input open.
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const std::string call =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vorlane_get_economics",)"
            R"("arguments":{"refresh":true}}})"
            "\n";
        ASSERT_EQ(::write(input[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
        std::vector<std::string> argv{VORLANE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::BackgroundOptions options;
        options.argv = argv;
        options.pass_fds = {{input[0], 0}};
        testing::BackgroundProcess program(options);
        ::close(input[0]);
        ASSERT_TRUE(program.started());

        std::vector<std::string> sessions;
        ASSERT_TRUE(testing::wait_until([&] { return !(sessions = probe_sessions()).empty(); }))
            << program.out() << program.err();
        const int client = std::stoi(sessions.front().substr(sessions.front().find(' ') + 1));

        ASSERT_EQ(::kill(c.to_group ? -program.pid() : program.pid(), c.signal), 0);
        if (c.signal == SIGKILL) {
            EXPECT_EQ(program.wait(testing::kHangLimit), -1);
            // Nothing of vorlane's runs at its end: the session goes after.
            EXPECT_TRUE(testing::wait_until([&] { return probe_sessions().empty(); })) << "the probe session outlived vorlane";
        } else {
            EXPECT_EQ(program.wait(testing::kHangLimit), 128 + c.signal) << program.out() << program.err();
            // Gone by the time vorlane has ended: the session and its client.
            EXPECT_EQ(probe_sessions(), std::vector<std::string>{});
        }
        EXPECT_TRUE(testing::wait_process_gone(client)) << "the probe's codex outlived the check";
        ::close(input[1]);
    }
}

}  // namespace
}  // namespace vorlane
