// The local agent worker against the stand-in local model server.
#include <gtest/gtest.h>

#include "support/system_error.hpp"
#include "support/fixtures.hpp"
#include "support/files.hpp"
#include "support/ollama_stub.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/message.hpp"
#include "local/worker.hpp"

namespace {

using namespace vorlane;
using namespace vorlane::testing;
namespace fs = std::filesystem;

TEST(WorkerText, CutsPromptsAndReasoning) {
    const std::string hundred(100, 'a');
    EXPECT_EQ(worker::trunc(hundred, 70), std::string(70, 'a') + "…");
    EXPECT_EQ(worker::trunc(std::string(70, 'a'), 70), std::string(70, 'a'));
    EXPECT_EQ(worker::trunc("éléphant", 3), "élé…");

    EXPECT_EQ(worker::prompt_for("message", "corps"), "corps");
    EXPECT_EQ(worker::prompt_for("", "corps"), "corps");
    EXPECT_EQ(worker::prompt_for("plan", "corps"), "[plan] corps");

    const struct {
        std::string answer, reply;
    } cases[] = {
        {"<think>je réfléchis</think>\n\nVoici.", "Voici."},
        {"Avant <think>a</think> après <think>b</think> fin", "Avant  après <think>b</think> fin"},
        {"</think> d'abord <think> ensuite", "</think> d'abord <think> ensuite"},
        {"<think>sans fin", "<think>sans fin"},
        {"  simple\n", "simple"},
    };
    for (const auto& c : cases) EXPECT_EQ(worker::strip_reasoning(c.answer), c.reply) << c.answer;

    for (const char* reply : {"re: plan", "RE:plan", " Re: x", "erreur", "Erreur"}) EXPECT_TRUE(worker::is_reply(reply));
    for (const char* asked : {"message", "question", "regarde", "erreurs", "re plan"}) EXPECT_FALSE(worker::is_reply(asked));
}

class WorkerTest : public TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
        bus_ = *bus::Bus::make(config::Workspace::resolve());
    }
    // One pass of the worker over its inbox.
    FileResult<void> pass(const std::string& name, const std::string& model = "qwen2.5:latest") {
        worker::Loop once;
        once.keep_going = [] { return false; };
        return worker::run(name, model, once);
    }
    fs::path send(const std::string& from, const std::string& to, const std::string& subject,
                  const std::string& body) {
        return *bus_.send(from, to, subject, body);
    }
    message::Parsed read(const fs::path& p) { return message::parse(read_file(p)); }
    std::vector<fs::path> global() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root() / "bus" / "global")) out.push_back(e.path());
        return out;
    }

    OllamaStub stub_;
    bus::Bus bus_;
};

TEST_F(WorkerTest, AnswersADirectMessageAndMarksItRead) {
    stub_.set_replies({rule(R"({"json":{"response":"<think>voyons</think>  Salut, zudar !\n","done":true}})")});
    const fs::path asked = send("zudar", "qwen", "message", "Bonjour");

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(pass("qwen"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "🤖 agent « qwen » en ligne via Ollama/qwen2.5:latest\n"
              "   veille TO-QWEN-…  (Ctrl-C pour stopper)\n"
              "  ← zudar: Bonjour\n"
              "  → Salut, zudar !\n");

    EXPECT_TRUE(fs::exists(bus::done_marker(asked)));
    const auto requests = stub_.wait_for_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find(R"({"model":"qwen2.5:latest","prompt":"Bonjour","system":"Tu es un agent de )"
                               R"(l'orchestre Vorlane (assistant IA local). Réponds de façon concise et utile, en )"
                               R"(français, en 1 à 5 phrases. Pas de préambule, pas de blabla.","stream":false})"),
              std::string::npos)
        << requests[0];

    const auto replies = *bus_.inbox("zudar");
    ASSERT_EQ(replies.size(), 1u);
    const auto reply = read(replies[0]);
    EXPECT_EQ(reply.from, "qwen");
    EXPECT_EQ(reply.subject, "re: message");
    EXPECT_EQ(reply.body, "Salut, zudar !");
    const auto everyone = global();
    ASSERT_EQ(everyone.size(), 1u);
    EXPECT_EQ(read(everyone[0]).subject, "re: message");
    EXPECT_EQ(read(everyone[0]).body, "@zudar Salut, zudar !");

    // Answered once: the next pass finds nothing.
    ASSERT_TRUE(pass("qwen"));
    EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(WorkerTest, SubjectGoesInBracketsBeforeTheBody) {
    send("codex", "qwen", "revue", "lis ceci");
    ASSERT_TRUE(pass("qwen"));
    const auto requests = stub_.wait_for_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find(R"("prompt":"[revue] lis ceci")"), std::string::npos);
}

TEST_F(WorkerTest, LeavesItsOwnMessagesAndRepliesUnanswered) {
    const std::vector<fs::path> quiet = {
        send("QWEN", "qwen", "note", "à moi-même"),
        send("phi", "qwen", "re: plan", "voici ma réponse"),
        send("phi", "qwen", "erreur", "(indisponible : délai Ollama atteint)"),
    };
    ASSERT_TRUE(pass("qwen"));
    for (const auto& p : quiet) EXPECT_TRUE(fs::exists(bus::done_marker(p))) << p;
    EXPECT_TRUE(stub_.requests().empty());
    EXPECT_TRUE(bus_.inbox("phi")->empty());
    EXPECT_TRUE(global().empty());
}

TEST_F(WorkerTest, TwoWorkersDoNotTalkForever) {
    send("phi", "qwen", "question", "2+2 ?");
    ASSERT_TRUE(pass("qwen", "qwen2.5:latest"));  // qwen answers phi
    ASSERT_EQ(bus_.inbox("phi")->size(), 1u);
    ASSERT_TRUE(pass("phi", "phi4:14b"));         // phi reads the answer and stays silent
    EXPECT_TRUE(bus_.inbox("phi")->empty());
    EXPECT_TRUE(bus_.inbox("qwen")->empty());
    EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(WorkerTest, UnreachableModelGetsOneErrorReply) {
    RefusingPort closed;
    env_.set("OLLAMA_HOST", closed.host());
    const fs::path asked = send("zudar", "qwen", "message", "tu es là ?");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(pass("qwen"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string refused = syserr::text(ECONNREFUSED);
    EXPECT_EQ(err, "  ✗ ollama: " + refused + "\n");

    EXPECT_TRUE(fs::exists(bus::done_marker(asked)));
    const auto replies = *bus_.inbox("zudar");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(read(replies[0]).subject, "erreur");
    EXPECT_EQ(read(replies[0]).body, "(indisponible : " + refused + ")");
    EXPECT_TRUE(global().empty());
    ASSERT_TRUE(pass("qwen"));  // still running, nothing more to say
    EXPECT_EQ(bus_.inbox("zudar")->size(), 1u);
}

TEST_F(WorkerTest, StopsWhenTheBusCannotBeOpened) {
    fs::remove_all(root() / "bus");
    write_file(root() / "bus", "pas un dossier");
    auto r = pass("qwen");
    ASSERT_FALSE(r);
}

}  // namespace
