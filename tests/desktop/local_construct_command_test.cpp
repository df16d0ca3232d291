// The Atelier's local construction through the harness: the panel's request
// completed and checked, files built by the stand-in local model behind a
// real gate in a real git project, one usage observation per file.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/ollama_stub.hpp"
#include "usage/ledger.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The newline before the closing fence belongs to the fence, not to the code: fence("B = 2") is
// expected on disk as the five characters "B = 2", with no newline at the end.
std::string fence(const std::string& code) { return "```python\n" + code + "\n```"; }

// GoogleTest builds a new fixture for each test, so scripted replies, recorded generations and the
// git project never pass from one test to the next. Within a test they do accumulate, which
// matters to the tests that loop over cases.
class Construction : public testing::TempWorkspace {
protected:
    // The base is set up first; the stub's address must be in OLLAMA_HOST before a test calls
    // run().
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
        // This gate needs all three modules at once: 1 + 2 + 3 = 6 exits with 0, while a missing
        // module or another sum raises and turns it red.
        repo_.write("check.py", "import sys\nsys.path.insert(0, 'src')\nimport a, b, c\nassert a.A + b.B + c.C == 6\n");
        repo_.commit_all("projet");
    }
    // The answer carries either "result" or "error"; a red gate comes back as a result, a refused
    // request as an error.
    ordered_json run(json request) { return testing::harness_answer("local_construct_run", {{"request", request}}); }
    // The spaces around the path and the objective are deliberate: the tests reach a result only
    // if the command tolerates them.
    json request(const std::string& paths) const {
        return {{"projectPath", " " + repo_.path().string() + " "}, {"relativePath", paths},
                {"objective", " écris-les "}, {"gate", "python3 check.py"}, {"maxTurns", 1}};
    }
    testing::OllamaStub stub_;
    testing::TempGitRepo repo_;
};

TEST_F(Construction, ThreeGreenFilesArePromotedAndSummedUp) {
    stub_.script({fence("A = 1"), fence("B = 2"), fence("C = 3")});
    // The blank entry between the commas must be dropped and the others trimmed, in the same
    // order, to give the relativePath checked below.
    const auto answer = run(request(" src/a.py , ,src/b.py,  src/c.py "));
    // Indexing a const json object with an absent key is undefined, so the test stops here if
    // there is no result.
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& r = answer["result"];
    EXPECT_EQ(r["promoted"], true);
    EXPECT_EQ(r["dryRun"], false);
    EXPECT_EQ(r["gatePassed"], true);
    // With maxTurns at 1, three files still use three turns: the bound applies to each file, not
    // to the whole request.
    EXPECT_EQ(r["turnsUsed"], 3);
    EXPECT_EQ(r["relativePath"], "src/a.py,src/b.py,src/c.py");
    // Three files of five bytes each, such as "A = 1", make 15.
    EXPECT_EQ(r["bytesWritten"], 15);
    EXPECT_EQ(r["language"], "python");
    EXPECT_EQ(r["tokenKind"], "measured");
    EXPECT_EQ(r["measuredPromptTokens"], 11);
    EXPECT_EQ(r["model"], "qwen2.5:latest");
    EXPECT_EQ(fs::path(r["finalPath"].get<std::string>()).filename(), "c.py");
    EXPECT_EQ(testing::read_file(repo_.path() / "src/b.py"), "B = 2");
    // Every call asked the default model; one observation per file.
    for (const auto& g : stub_.generations()) EXPECT_EQ(g.model, "qwen2.5:latest");
    const auto obs = usage_ledger::list(root(), 10);
    ASSERT_EQ(obs.size(), 3u);
    for (const auto& o : obs) EXPECT_EQ(o.project_id, "local-construct-ui");
}

TEST_F(Construction, ARedGateIsAResultWithItsOutput) {
    // 1 + 2 + 30 is 33, not 6, so the assert in check.py fails and its traceback must reach
    // gateOutput.
    stub_.script({fence("A = 1"), fence("B = 2"), fence("C = 30")});
    const auto answer = run(request("src/a.py,src/b.py,src/c.py"));
    const auto& r = answer["result"];
    EXPECT_EQ(r["promoted"], false);
    EXPECT_EQ(r["gatePassed"], false);
    EXPECT_NE(r["gateOutput"].get<std::string>().find("AssertionError"), std::string::npos) << r.dump();
    EXPECT_FALSE(fs::exists(repo_.path() / "src/b.py"));
}

// The file saved while its gate runs keeps the saved text: the command
// does not answer as if the project were as it was, it says why, and the
// usage is still recorded. A green gate judged the saved text, not the
// model's: nothing promoted, no success recorded.
TEST_F(Construction, ASaveDuringItsGateIsKeptAndFailsTheCommand) {
    const struct {
        const char* what;
        std::string exit;  // save.py's last line
    } cases[] = {
        {"a red gate", "raise SystemExit('rouge')\n"},
        {"a green gate", "print('vert')\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own project, because the saved src/a.py stays in place after the
        // run.
        testing::TempGitRepo project;
        // The gate itself plays the user saving the file: it overwrites src/a.py, then exits with
        // 1 through SystemExit or with 0 after the print.
        project.write("save.py", "open('src/a.py', 'w').write('sauvé\\n')\n" + c.exit);
        project.commit_all("gate qui sauve");
        stub_.script({fence("A = 1")});
        json req = request("src/a.py");
        req["projectPath"] = project.path().string();
        req["gate"] = "python3 save.py";
        // Both cases share the ledger under root(), so the count is taken before each run: the
        // first goes from 0 to 1, the second from 1 to 2.
        const std::size_t recorded = usage_ledger::list(root(), 10).size();
        const auto answer = run(req);
        EXPECT_EQ(answer["error"],
                  "src/a.py a été modifié depuis que vorlane y a placé son fichier : ce texte est gardé tel quel")
            << answer.dump();
        EXPECT_EQ(testing::read_file(project.path() / "src/a.py"), "sauvé\n");
        const auto observations = usage_ledger::list(root(), 10);
        EXPECT_EQ(observations.size(), recorded + 1);
        for (const auto& o : observations) EXPECT_EQ(o.terminal_status, "failed");
    }
}

TEST_F(Construction, TheRequestIsCompletedAndCheckedBeforeAnyModelCall) {
    struct Case {
        json change;
        // An empty text means that any error will do.
        std::string error;
    } cases[] = {
        {{{"projectPath", "   "}}, "chemin de projet introuvable"},
        {{{"projectPath", (repo_.path() / "check.py").string()}}, "chemin de projet introuvable"},
        {{{"relativePath", " , ,"}}, "chemin relatif requis (1–3 fichiers, séparés par des virgules)"},
        {{{"relativePath", "src/a,src/b,src/c,src/d"}}, "maximum 3 fichiers par construction locale"},
        {{{"objective", " \n "}}, "objectif requis"},
        {{{"relativePath", "../x.py"}}, ""},  // the construction's own refusal
    };
    for (const auto& c : cases) {
        json req = request("src/a.py");
        // Only the named key is replaced and the rest of the request stays valid, so each case is
        // refused for its own reason.
        req.update(c.change);
        const auto answer = run(req);
        ASSERT_TRUE(answer.contains("error")) << c.change.dump() << answer.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(answer["error"], c.error) << c.change.dump();
        }
    }
    // Checked once after the loop, this covers every case: a single request to the stub from any
    // of them would fail it.
    EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(Construction, TurnsAreBoundedAndBlankSettingsTakeTheirDefaults) {
    struct Case {
        // Kept as json so that a case can hold null, which takes the default of 3; 0 is raised to
        // 1 and 9 lowered to 5.
        json max_turns;
        std::size_t asked;
    } cases[] = {{0, 1}, {9, 5}, {nullptr, 3}};
    // Six replies are scripted for at most five turns, so a missing upper bound would show as a
    // sixth generation.
    for (const auto& c : cases) {
        // A red gate every turn: every allowed turn is used.
        stub_.script({fence("A = 0"), fence("A = 0"), fence("A = 0"), fence("A = 0"), fence("A = 0"), fence("A = 0")});
        // The stub keeps the generations of earlier cases, so only the difference counts for this
        // one.
        const auto before = stub_.generations().size();
        json req = request("src/a.py");
        req["maxTurns"] = c.max_turns;
        req["gate"] = "   ";  // "cargo test", which is not installed here: red
        req["model"] = "";
        const auto answer = run(req);
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        EXPECT_EQ(answer["result"]["turnsUsed"], c.asked) << c.max_turns;
        EXPECT_EQ(stub_.generations().size() - before, c.asked);
        EXPECT_EQ(stub_.generations().back().model, "qwen2.5:latest");
    }
}

TEST_F(Construction, ADryRunPromotesNothing) {
    stub_.script({fence("A = 1")});
    json req = request("src/a.py");
    req["dryRun"] = true;
    // Running "A = 1" exits with 0, so a red gate is not what holds the file back: the dry run is.
    req["gate"] = "python3 src/a.py";
    const auto answer = run(req);
    EXPECT_EQ(answer["result"]["promoted"], false);
    EXPECT_EQ(answer["result"]["dryRun"], true);
    EXPECT_FALSE(fs::exists(repo_.path() / "src/a.py"));
}

}  // namespace
}  // namespace vorlane::desktop
