/*
 * Runs the `agent-run` command against a stub Ollama server and checks which agent and model it
 * picks, what it sends and what it prints. The first two tests call the command in-process with a
 * loop that ends by itself, after putting messages on the bus for it to find. The last two start
 * the real program, because they check its exit status and error output when a name or the
 * workspace is refused.
 */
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
    // Without this the command would keep watching its inbox and never return to the test. It
    // still makes one pass, so a message has to be on the bus before the command starts.
    worker::Loop once;
    once.keep_going = [] { return false; };
    // The stub keeps its requests from one case to the next, so the expected number grows by one
    // each time and the newest request is the one to examine.
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        ASSERT_TRUE(bus.send("zudar", c.agent, "message", "bonjour"));
        ::testing::internal::CaptureStdout();
        auto ran = cmd_agent_run(c.args, once);
        // The capture ends before anything is asserted; an early return would otherwise leave
        // standard output captured.
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(out.starts_with("🤖 agent « " + c.agent + " » en ligne via Ollama/" + c.model + "\n")) << out;
        const auto requests = stub.wait_for_requests(++asked);
        ASSERT_EQ(requests.size(), asked);
        EXPECT_NE(requests.back().find(R"({"model":")" + c.model + R"(","prompt":"bonjour")"), std::string::npos)
            << requests.back();
    }
}

// A message, an answer or an argument holding terminal sequences (colour,
// window title, bell) is shown escaped, on both outputs.
TEST_F(AgentRunTest, ShowsWhatOthersWroteAndItsArgumentsEscaped) {
    OllamaStub stub;
    env_.set("OLLAMA_HOST", stub.host());
    worker::Loop once;
    once.keep_going = [] { return false; };
    struct Printed {
        std::string out, err;
    };
    const auto run = [&](const Args& args) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto ran = cmd_agent_run(args, once);
        Printed p{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
        EXPECT_TRUE(ran) << ran.error();
        // Raw ESC and BEL bytes are looked for in both streams after every run, whatever else the
        // caller compares.
        for (const std::string* text : {&p.out, &p.err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
            EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
        }
        return p;
    };

    // No message is waiting for qwen here, so the output is just the two opening lines, with the
    // bell in the model name spelled out.
    const Printed own = run({"qwen", "m\x07odèle"});
    EXPECT_EQ(own.out,
              "🤖 agent « qwen » en ligne via Ollama/m\\u0007odèle\n"
              "   veille TO-QWEN-…  (Ctrl-C pour stopper)\n");

    const std::string colour_and_title = "\x1b[31mrouge\x1b]0;TITRE\x07";
    const std::string escaped = "\\u001b[31mrouge\\u001b]0;TITRE\\u0007";
    auto bus = *bus::Bus::make(config::Workspace::resolve());
    ASSERT_TRUE(bus.send("zudar", "qwen", "message", colour_and_title + " fin"));
    ASSERT_TRUE(bus.send("zudar", "qwen", "sujet", "deuxième"));
    // One reply for each message, used in order: the first is printed as an answer, while the text
    // of the second must turn up escaped on standard error.
    stub.script({"réponse " + colour_and_title, rule(R"({"body": "pas du json \u001b]0;TITRE\u0007"})")});
    const Printed answered = run({"qwen"});
    ASSERT_EQ(stub.generations().size(), 2u);
    EXPECT_NE(answered.out.find("  ← zudar: " + escaped + " fin\n"), std::string::npos) << answered.out;
    EXPECT_NE(answered.out.find("  → réponse " + escaped + "\n"), std::string::npos) << answered.out;
    EXPECT_NE(answered.err.find("\\u001b]0;TITRE\\u0007"), std::string::npos) << answered.err;
}

// A name no message can be addressed to would be watched for ever: it is
// refused as `send` refuses it, before any inbox is watched.
TEST_F(AgentRunTest, RefusesTheNamesSendRefuses) {
    // In turn: a terminal sequence, a path separator, the parent folder and an empty name. Both
    // words must give the very same error text, so a change to one check has to reach the other.
    for (const std::string name : {"q\x1b[2Jw", "a/b", "..", ""}) {
        SCOPED_TRACE(name);
        const auto refused = run_vorlane({"agent-run", name});
        const auto sent = run_vorlane({"send", name, "sujet"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(sent.status, 1);
        EXPECT_TRUE(refused.err.starts_with("erreur : nom d'agent invalide : « ")) << refused.err;
        EXPECT_EQ(refused.err, sent.err);
        EXPECT_EQ(refused.out, "");
    }
    // Neither word may create the workspace before it has checked the name.
    EXPECT_FALSE(fs::exists(root()));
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
