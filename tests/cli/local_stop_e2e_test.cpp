// `local-construct` stopped as a person stops it (Ctrl-C to its process
// group, SIGTERM to its pid, once or twice) while a gate runs with the
// generated files in place, alone, in a batch or in a dry run: it puts every
// file back as it was before it began, leaves no backup, and says so.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/background.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// A gate that fails at once, except on the run named by
// VORLANE_TEST_GATE_HOLD: it then says it runs by creating the file
// VORLANE_TEST_GATE_READY and waits until it is ended.
constexpr const char* kGate = R"(import os, pathlib, sys, time
runs = pathlib.Path(os.environ["VORLANE_TEST_GATE_RUNS"])
n = int(runs.read_text()) + 1 if runs.exists() else 1
runs.write_text(str(n))
if n == int(os.environ["VORLANE_TEST_GATE_HOLD"]):
    pathlib.Path(os.environ["VORLANE_TEST_GATE_READY"]).write_text("prêt")
    while True:
        time.sleep(60)
sys.exit(1)
)";

class LocalConstructStop : public testing::TempWorkspace {
protected:
    testing::OllamaStub stub_;
    testing::TempDir files_;
};

TEST_F(LocalConstructStop, AStopDuringTheGatePutsEveryFileBackAndSaysSo) {
    const struct {
        const char* name;
        int signal;
        bool to_group;
        int times;
    } stops[] = {
        {"SIGTERM to the pid", SIGTERM, false, 1},
        {"SIGINT to the group (Ctrl-C)", SIGINT, true, 1},
        {"SIGTERM twice", SIGTERM, false, 2},
    };
    // src/a.txt exists, src/b.txt does not.
    const std::string back_a = "construction locale interrompue : src/a.txt remis comme avant\n";
    const std::string back_b = "construction locale interrompue : src/b.txt remis comme avant\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int hold;  // the gate run the stop comes in
        std::string said;
    } runs[] = {
        {"one file", {"-p", "src/a.txt"}, 1, back_a},
        {"one file, dry run", {"-p", "src/a.txt", "--dry-run"}, 1, back_a},
        {"a batch placed together", {"--paths", "src/a.txt,src/b.txt"}, 3, back_b + back_a},
        {"a batch, its second file tried alone in a dry run", {"--paths", "src/a.txt,src/b.txt", "--dry-run"}, 2,
         back_b},
    };
    int n = 0;
    for (const auto& stop : stops) {
        for (const auto& run : runs) {
            SCOPED_TRACE(std::string(stop.name) + ", " + run.name);
            testing::TempGitRepo project;
            project.write("src/a.txt", "original\n");
            project.write("gate.py", kGate);
            project.commit_all("projet");
            const auto before = testing::project_files(project.path());
            const fs::path ready = files_.path() / ("ready-" + std::to_string(++n));
            stub_.script({"```\ngénéré a\n```", "```\ngénéré b\n```"});

            std::vector<std::string> argv = {VORLANE_BIN, "local-construct"};
            argv.insert(argv.end(), run.args.begin(), run.args.end());
            argv.insert(argv.end(), {"--gate", "python3 gate.py", "--max-turns", "1", "--project",
                                     project.path().string(), "essai"});
            testing::BackgroundProcess program({argv,
                                                {{"OLLAMA_HOST", stub_.host()},
                                                 {"VORLANE_TEST_GATE_RUNS", (files_.path() / ("runs-" + std::to_string(n))).string()},
                                                 {"VORLANE_TEST_GATE_HOLD", std::to_string(run.hold)},
                                                 {"VORLANE_TEST_GATE_READY", ready.string()}}});
            ASSERT_TRUE(program.started());
            ASSERT_TRUE(testing::wait_until([&] { return fs::exists(ready); })) << program.out() << program.err();
            // The generated text is in place while the gate runs.
            EXPECT_NE(testing::project_files(project.path()), before);

            for (int i = 0; i < stop.times; ++i) (void)::kill(stop.to_group ? -program.pid() : program.pid(), stop.signal);
            EXPECT_EQ(program.wait(testing::kHangLimit), 128 + stop.signal) << program.out() << program.err();
            EXPECT_EQ(testing::project_files(project.path()), before);
            EXPECT_EQ(program.err(), run.said);
        }
    }
}

}  // namespace
}  // namespace vorlane
