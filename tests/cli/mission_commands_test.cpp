// The team commands over real bus files, waits driven by a stand-in sleep.
#include <gtest/gtest.h>

#include "cli/mission_commands.hpp"
#include "local/ollama.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "workspace/message.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

// Runs the commands against real bus files under a temporary workspace root, so a test can inspect
// what a command wrote simply by opening the bus again.
class MissionCommandsTest : public testing::TempWorkspace {
protected:
    // Each call makes a new Bus on the same root. The messages live in files, so one handle sees
    // what another has sent.
    bus::Bus open() { return *bus::Bus::make(config::Workspace{root()}); }
    // The mission id of the first task message sent to `agent`.
    std::string mission_of(const std::string& agent) {
        // A missing or empty inbox gives an empty id, which callers can assert on instead of
        // dereferencing a front that does not exist.
        auto paths = open().inbox(agent);
        if (!paths || paths->empty()) return {};
        const auto msg = message::parse(testing::read_file(paths->front()));
        // Drops the first 8 characters, so "mission#ab12" gives "ab12". The prefix itself is not
        // checked, and substr throws if the subject is shorter than that.
        return msg.subject.substr(std::string("mission#").size());
    }
};

TEST_F(MissionCommandsTest, DispatchSendsOneRoleMessageToEachOfTheThree) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(cmd_dispatch({"écrire", "un", "parseur"}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The id is read from codex's inbox but expected below in the printed header and in grok's
    // message, which shows that the team shares one mission id.
    const std::string id = mission_of("codex");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(out.starts_with("🎼 Dispatch — mission #" + id + " :\n   « écrire un parseur »\n\n   → zudar  [ARCHITECTE] : "))
        << out;
    EXPECT_TRUE(out.ends_with("Puis, pour rassembler :  vorlane collect\n")) << out;
    const auto msg = message::parse(testing::read_file(open().inbox("grok")->front()));
    EXPECT_EQ(msg.body, "[TON RÔLE : RELECTEUR] critique le design, repère bugs et edge cases, propose des tests.\n\n"
                        "TÂCHE COMMUNE :\nécrire un parseur\n\nRéponds au chef :\n  VORLANE_ME=grok vorlane send chef \"re#" +
                            id + "\" \"<ta contribution>\"");

    ::testing::internal::CaptureStderr();
    // Blank words count as no task at all: the usage line goes to stderr and the error is a usage
    // exit, not an ordinary failure.
    const auto blank = cmd_dispatch({" ", ""});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "usage : vorlane dispatch <tâche…>\n");
    ASSERT_FALSE(blank);
    EXPECT_TRUE(is_usage_exit(blank.error()));
}

TEST_F(MissionCommandsTest, CollectStopsAtItsTargetOrAfterOneHundredAndFiftyOneLooks) {
    const bus::Bus bus = open();
    // The reply is in place before the first look, so neither collection below depends on timing.
    ASSERT_TRUE(bus.send("codex", "chef", "re#m1", "ma contribution"));
    int sleeps = 0;
    // The callback only counts and returns at once, so minutes of polling cost no real time.
    InboxPolling polling{[&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::seconds(2));
        ++sleeps;
    }};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(cmd_collect({"0"}, polling));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "📥 Collecte des réponses au chef (cible 0)…\n\n── codex ──\nma contribution\n\n1/0 réponse(s) collectée(s).\n");
    // The look comes before the sleep. A target of 0 is met at once, yet the waiting reply is
    // still printed, hence "1/0".
    EXPECT_EQ(sleeps, 0);
    ::testing::internal::CaptureStdout();
    // A target that is not a number falls back to 3. The single reply is counted again here, so
    // the first collection did not use it up.
    ASSERT_TRUE(cmd_collect({"x"}, polling));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("📥 Collecte des réponses au chef (cible 3)…\n")) << out;
    EXPECT_TRUE(out.ends_with("1/3 réponse(s) collectée(s).\n")) << out;
    // 151 looks have 150 pauses between them, and 150 × 2 s gives a wait of 300 s.
    EXPECT_EQ(sleeps, 150);
}

TEST_F(MissionCommandsTest, ConductAssemblesTheRepliesOfItsOwnMission) {
    // The delays shown are whole seconds of the clock: held still, they are
    // 0 s however slow the bus writes are.
    clock::Override still(message::now_stamp());
    testing::OllamaStub stub;
    env_.set("OLLAMA_HOST", stub.host());
    // The spaces around the response are deliberate: the final output must show it trimmed.
    stub.set_replies({testing::rule(R"({"path":"/api/generate","json":{"response":"  Résultat assemblé.  ","done":true}})")});
    const bus::Bus bus = open();
    int looks = 0;
    InboxPolling polling{[&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::seconds(3));
        // Replies are sent during the first pause only, once the dispatch has written the id that
        // mission_of reads. Without this guard each later pause would send them again.
        if (++looks > 1) return;
        const std::string id = mission_of("zudar");
        // This subject names another mission, so the reply must be neither shown nor counted, and
        // grok remains unanswered until the wait runs out.
        ASSERT_TRUE(bus.send("grok", "chef", "re#autre", "pas pour nous"));
        // 16 characters are shown as ~4 tk and the 8 of the next reply as ~2 tk, four characters
        // to a token, which makes the ~6 tk of the summary.
        ASSERT_TRUE(bus.send("zudar", "chef", "re#" + id, "0123456789abcdef"));
        ASSERT_TRUE(bus.send("codex", "chef", "re#" + id, "12345678"));
    }};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(cmd_conduct({"trier", "--wait", "7"}, polling));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string id = mission_of("zudar");
    EXPECT_NE(out.find("⏳ qwen veille les réponses (mission #" + id + ", max 7s)…\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   📩 zudar · 0s · ~4 tk\n   📩 codex · 0s · ~2 tk\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("pas pour nous"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\n🧠 qwen assemble 2 contribution(s)…\n\n📊 mission #" + id +
                              " : 2 réponse(s) · ~6 tk (forfait) · délai moyen 0s\n════════ RÉSULTAT FINAL (assemblé par "
                              "qwen) ════════\nRésultat assemblé.\n"))
        << out;
    EXPECT_EQ(looks, 3);  // elapsed 0, 3, 6: the wait of 7 s ends
    // The synthesis is the last request sent. Its body is raw JSON, so line breaks appear as a
    // backslash and an n, hence the doubled backslashes below.
    const auto prompt = stub.requests().back();
    EXPECT_NE(prompt.find("CONTRIBUTIONS DE L'ÉQUIPE :\\n— zudar :\\n0123456789abcdef\\n\\n— codex"), std::string::npos)
        << prompt;

    ::testing::internal::CaptureStdout();
    // looks is already past 1, so the callback can send nothing more, and the new mission ends
    // with no reply under its own id.
    ASSERT_TRUE(cmd_conduct({"vide", "--wait", "0"}, polling));
    const std::string none = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(none.find("max 0s)…\n\n(aucune réponse pour #"), std::string::npos) << none;
}

TEST_F(MissionCommandsTest, RunEndsASilentLocalModelAtTheDeadlineItShows) {
    // The server takes every generation and never answers. The clock, held,
    // jumps 30 s (the effective wait of a mission of wait 5) at each one.
    testing::OllamaStub stub;
    env_.set("OLLAMA_HOST", stub.host());
    stub.set_replies({testing::rule(R"({"path":"/api/generate","silent":true})")});
    testing::TempDir dir;
    testing::write_file(dir / "m.toml", "task = \"trier\"\nagents = [\"qwen\"]\nwait = 5\n");
    const std::uint64_t t0 = message::now_stamp();
    // The stamp is read first and then held, so the deadline printed by the command can be
    // compared exactly with t0 + 30.
    clock::Override at(t0);
    testing::ClockStepPerRequest jump(stub, at, std::chrono::seconds(30));
    ::testing::internal::CaptureStdout();
    // steady_clock is not moved by the override, so it measures the real time spent while the held
    // clock jumps.
    const auto started = std::chrono::steady_clock::now();
    const auto r = cmd_run({(dir / "m.toml").string()});
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The contribution's timeout does not end the run by itself: the synthesis is still tried, and
    // the error returned is the synthesis's.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "synthèse locale indisponible : délai Ollama atteint");
    const std::string due = std::to_string(t0 + 30);
    EXPECT_NE(out.find("   [qwen] injected · échéance " + due + " · génération Ollama · qwen2.5:latest\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("   [qwen] timeout · échéance " + due + " · délai Ollama atteint\n"), std::string::npos) << out;
    // One request for the contribution, one for the synthesis: neither
    // plain retry found any time left.
    EXPECT_EQ(stub.generations().size(), 2u);
    // Ending well under the real generation limit shows that the deadline on the held clock cut
    // the silent requests short.
    EXPECT_LT(took, ollama::GENERATE_LIMIT / 2);
}

TEST_F(MissionCommandsTest, RunRefusesAMissionWithoutTaskOrAgents) {
    testing::TempDir dir;
    // The task is present and only the agent list is empty: one of the two lacking is enough for a
    // refusal.
    testing::write_file(dir / "m.toml", "task = \"x\"\nagents = []\n");
    ::testing::internal::CaptureStderr();
    const auto r = cmd_run({(dir / "m.toml").string()});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mission invalide : il faut `task = \"...\"` et `agents = [...]`\n");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_usage_exit(r.error()));
    // The refusal comes before anything is recorded, so the workspace gains no diagnostics folder.
    EXPECT_FALSE(fs::exists(root() / "diagnostics"));
}

}  // namespace
}  // namespace vorlane
