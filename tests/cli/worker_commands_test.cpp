#include <gtest/gtest.h>

#include "cli/worker_commands.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"

namespace {

using namespace vorlane;
using namespace vorlane::testing;

class AgentRunTest : public TempWorkspace {};

TEST_F(AgentRunTest, PicksTheAgentAndItsModel) {
    OllamaStub stub;
    env_.set("OLLAMA_HOST", stub.host());
    const struct {
        Args args;
        std::string agent, model;
    } cases[] = {
        {{}, "qwen", "qwen2.5:latest"},
        {{"phi"}, "phi", "phi4:14b"},
        {{"inconnu"}, "inconnu", "qwen2.5:latest"},
        {{"codex"}, "codex", "qwen2.5:latest"},  // a cloud agent has no local model
        {{"mistral", "llama3:8b"}, "mistral", "llama3:8b"},
    };
    auto bus = *bus::Bus::make(config::Workspace::resolve());
    worker::Loop once;
    once.keep_going = [] { return false; };
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        ASSERT_TRUE(bus.send("zudar", c.agent, "message", "bonjour"));
        ::testing::internal::CaptureStdout();
        auto ran = cmd_agent_run(c.args, once);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(out.starts_with("🤖 agent « " + c.agent + " » en ligne via Ollama/" + c.model + "\n")) << out;
        const auto requests = stub.wait_for_requests(++asked);
        ASSERT_EQ(requests.size(), asked);
        EXPECT_NE(requests.back().find(R"({"model":")" + c.model + R"(","prompt":"bonjour")"), std::string::npos)
            << requests.back();
    }
}

TEST_F(AgentRunTest, WorkspaceFailureTakesTheErrorExit) {
    // VORLANE_HOME under a regular file: the folders cannot be created.
    write_file(root().parent_path() / "fichier", "");
    env_.set("VORLANE_HOME", (root().parent_path() / "fichier" / "ws").string());
    const auto r = run_vorlane({"agent-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("erreur : ")) << r.err;
}

}  // namespace
