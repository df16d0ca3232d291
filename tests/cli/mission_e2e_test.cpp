// `vorlane run mission.toml` as a user runs it: two agents answer over the
// bus from their own sessions (with the real `vorlane send`), a local model
// answers through the stand-in server, which also writes the synthesis.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "mcp/diagnostic_server.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "workspace/bus.hpp"
#include "workspace/message.hpp"

namespace vorlane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::rule;

constexpr std::string_view kSynthesis =
    "## Recommandations\n- Une fonction pure.\n\n```python\nprint(\"ok\")\n```\n\n## Risques\n- Aucun.";

std::string generate_reply(std::string_view model, std::string_view text) {
    return nlohmann::json{{"path", "/api/generate"},
                          {"model", model},
                          {"json", {{"model", model}, {"response", text}, {"done", true},
                                    {"prompt_eval_count", 10}, {"eval_count", 5}}}}
        .dump();
}

class MissionRoad : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        // No tmux server runs: the sessions answer over the bus all the same.
        env_.set("TMUX_TMPDIR", sockets_.path().string());
        env_.unset("TMUX");
    }
    // Answers every mission message to `agent` as its session would.
    void answer_as(const std::string& agent, const std::string& body) {
        responders_.emplace_back([this, agent, body] {
            std::set<fs::path> done;
            const std::string prefix = "TO-" + text::ascii_upper(agent) + "-";
            while (!stop_) {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(root() / "bus", ec)) {
                    if (!e.path().filename().string().starts_with(prefix) || done.count(e.path())) continue;
                    done.insert(e.path());
                    const auto msg = message::parse(testing::read_file(e.path()));
                    const std::string id = msg.subject.substr(std::string("mission#").size());
                    testing::run_vorlane({"send", "chef", "re#" + id, body},
                                         {{"VORLANE_ME", agent}, {"VORLANE_HOME", root().string()}});
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        for (auto& t : responders_) t.join();
    }

    // The unread direct messages to `agent`.
    std::vector<fs::path> open_inbox(const std::string& agent) const {
        return bus::Bus{root()}.inbox(agent).value_or(std::vector<fs::path>{});
    }

    // Where the journal's events are stored or shown: the journal itself,
    // the diagnostic server's tools and resources, and `diagnostics --errors`.
    std::vector<std::string> shown_views() const {
        const config::Workspace ws{root()};
        const auto ask = [&](const std::string& method, const nlohmann::json& params) {
            const nlohmann::json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
            const auto reply = mcp::dispatch(ws, message);
            return reply ? reply->dump() : std::string();
        };
        const auto call = [&](const std::string& tool) {
            return ask("tools/call", {{"name", tool}, {"arguments", nlohmann::json::object()}});
        };
        std::vector<std::string> views = {testing::read_file(root() / "diagnostics" / "events.jsonl"),
                                          call("vorlane_list_runs"), call("vorlane_get_recent_errors"),
                                          testing::run_vorlane({"diagnostics", "--errors"}).out,
                                          call("vorlane_get_diagnostic_snapshot"), call("vorlane_get_status"),
                                          call("vorlane_get_incidents")};
        for (const char* uri : {"vorlane://diagnostics/errors", "vorlane://diagnostics/runs",
                                "vorlane://diagnostics/status", "vorlane://diagnostics/incidents"})
            views.push_back(ask("resources/read", {{"uri", uri}}));
        return views;
    }

    testing::TempDir sockets_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> responders_;
};

TEST_F(MissionRoad, RunWritesTheRunFolderTheJudgedSynthesisAndTheJournal) {
    testing::OllamaStub stub;
    stub.set_replies({rule(generate_reply("phi4:14b", "Avis local.")),
                      rule(generate_reply("qwen2.5:latest", kSynthesis))});
    fs::create_directories(root() / "bus");
    answer_as("codex", "Contribution de codex.");
    answer_as("zudar", "Contribution de zudar.");
    testing::TempDir dir;
    testing::write_file(dir / "mission.toml",
                        "task = \"Écrire une fonction\"\nagents = [\"codex\", \"zudar\", \"phi\"]\nwait = 20\n");

    const auto r = testing::run_vorlane({"run", (dir / "mission.toml").string()}, {{"OLLAMA_HOST", stub.host()}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("🎼 RUN mission — « Écrire une fonction »\n   équipe : codex, zudar, phi\n\n"
                                  "   … codex : aucun serveur tmux ne tourne : démarre une session avec « tmux new -s "
                                  "codex »\n   … zudar : aucun serveur tmux ne tourne : démarre une session avec "
                                  "« tmux new -s zudar »\n"))
        << r.out;
    EXPECT_NE(r.out.find("════════ RÉSULTAT FINAL ════════\n" + std::string(kSynthesis) + "\n\n📊 #"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" : 3 réponse(s) · ~"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" · juge : ✅"), std::string::npos) << r.out;

    const std::string folder = r.out.substr(r.out.find("📁 artefacts : ") + std::string("📁 artefacts : ").size());
    const fs::path run_dir = std::string(text::trim(folder));
    EXPECT_EQ(testing::read_file(run_dir / "final.md"), kSynthesis);
    EXPECT_EQ(testing::read_file(run_dir / "reponse-codex.md"), "Contribution de codex.");
    EXPECT_EQ(testing::read_file(run_dir / "reponse-zudar.md"), "Contribution de zudar.");
    EXPECT_EQ(testing::read_file(run_dir / "reponse-phi.md"), "Avis local.");
    const std::string tsv = testing::read_file(run_dir / "journal.tsv");
    EXPECT_TRUE(tsv.starts_with("arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\ncodex+zudar+phi\t"))
        << tsv;
    EXPECT_TRUE(tsv.ends_with("\ttrue\n")) << tsv;

    // The journal keeps the codes in order and none of the contents.
    const std::string journal = testing::read_file(root() / "diagnostics" / "events.jsonl");
    std::vector<std::string> codes;
    for (const auto line : text::lines(journal))
        if (!line.empty()) codes.push_back(nlohmann::json::parse(line).at("code"));
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), "mission_started");
    EXPECT_EQ(codes.back(), "synthesis_ready");
    EXPECT_NE(std::find(codes.begin(), codes.end(), "agent_settled"), codes.end());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "agent_response_collected"), 5);  // 2 notices, 3 answers
    EXPECT_EQ(journal.find("Contribution de"), std::string::npos);
    EXPECT_EQ(journal.find("Une fonction pure"), std::string::npos);
}


// A run whose synthesis the model server refuses ends failed in every view,
// and the credentials the server's error text carried are shown nowhere.
TEST_F(MissionRoad, AFailedSynthesisEndsTheRunEverywhereWithoutTheServersCredentials) {
    const std::string refusal =
        "upstream refused password: hunter2secret key sk-proj-ABCDEFGHIJKLMNOPQRSTUV123456 aws "
        "AKIAIOSFODNN7EXAMPLE secret: s3cr3tvalue99";
    testing::OllamaStub stub;
    // The member answers; the synthesis (the same model) is refused.
    nlohmann::json member = rule(generate_reply("phi4:14b", "Avis local."));
    member["times"] = 1;
    stub.set_replies({member, nlohmann::json{{"path", "/api/generate"},
                                             {"status", "500 Internal Server Error"},
                                             {"json", {{"error", refusal}}}}});
    testing::TempDir dir;
    testing::write_file(dir / "mission.toml", "task = \"Écrire une fonction\"\nagents = [\"phi\"]\nwait = 20\n");
    const auto r = testing::run_vorlane({"run", (dir / "mission.toml").string()}, {{"OLLAMA_HOST", stub.host()}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("synthèse locale indisponible"), std::string::npos) << r.err;

    const std::vector<std::string> views = shown_views();
    for (const std::string& view : views) {
        for (const char* value : {"hunter2secret", "sk-proj-", "AKIAIOSFODNN7EXAMPLE", "s3cr3tvalue99"})
            EXPECT_EQ(view.find(value), std::string::npos) << value << " in " << view;
    }
    const std::string& journal = views[0];
    const std::string& runs = views[1];
    const std::string& shown = views[3];
    EXPECT_NE(shown.find("upstream refused <redacted>"), std::string::npos) << shown;

    // The run's last event is its failure; the views list it ended, failed.
    std::string last;
    for (const auto line : text::lines(journal))
        if (!line.empty()) last = std::string(line);
    const auto event = nlohmann::json::parse(last);
    EXPECT_EQ(event.at("code"), "mission_failed");
    EXPECT_EQ(event.at("state"), "failed");
    EXPECT_EQ(event.at("terminal"), true);
    EXPECT_NE(runs.find(R"(\"state\": \"failed\")"), std::string::npos) << runs;
    EXPECT_EQ(runs.find(R"(\"state\": \"running\")"), std::string::npos) << runs;
    EXPECT_EQ(runs.find(R"(\"terminal\": false)"), std::string::npos) << runs;
}

// Credentials written the way servers write them, in a 401 or a 500 that
// refuses the synthesis: each family of them, through the real road, is in
// none of the journal, `diagnostics --errors` and the diagnostic server's
// tools and resources.
TEST_F(MissionRoad, NoFamilyOfCredentialInAServersErrorIsStoredOrShown) {
    struct Case {
        const char* family;
        std::string secret;
        nlohmann::json reply;  // the refusal's body, as a reply rule's fields
    };
    const auto error = [](std::string text) { return nlohmann::json{{"json", {{"error", std::move(text)}}}}; };
    const std::vector<Case> cases = {
        {"en-têtes JSON", "Zm9vYmFyYmF6", error(R"(requête refusée {"headers":{"Authorization":"Bearer Zm9vYmFyYmF6"}})")},
        {"Basic", "dXNlcjpwYXNzd29yZA", error("Authorization: Basic dXNlcjpwYXNzd29yZA== refusé")},
        {"Proxy-Authorization", "cHJveHk6c2VjcmV0", error("Proxy-Authorization: Basic cHJveHk6c2VjcmV0 refusé")},
        {"JSON échappé", "hunter2", error(R"(upstream said {\"password\":\"hunter2\"} fin)")},
        {"liste de clés", "sk-abcdefghij", error(R"(clés ["sk-abcdefghijklmnop1234","sk-zyxwvutsrqponmlk9876"] refusées)")},
        {"clé collée", "sk-abcdefghij", error("config key=sk-abcdefghijklmnop1234;next refusée")},
        {"cookie", "c2Vzc2lvbg", error("Cookie: session=c2Vzc2lvbg42; theme=dark refusé")},
        {"--password", "hunter3", error("commande --password hunter3 refusée")},
        {"--token", "t0k3nvalue", error("commande --token t0k3nvalue refusée")},
        {"requête", "q5secret", error("GET endpoint?token=q5secret&page=2 refusée")},
        {"page HTML", "sk-ant-api03-abcdef",
         nlohmann::json{{"body", "<html><body><p>Invalid API key sk-ant-api03-abcdefghijklmnopqrstu</p></body></html>"}}},
        {"HTML dans l'erreur", "sk-ant-api03-abcdef",
         error("<p>Invalid API key sk-ant-api03-abcdefghijklmnopqrstu</p>")},
    };
    testing::TempDir dir;
    testing::write_file(dir / "mission.toml", "task = \"Écrire une fonction\"\nagents = [\"phi\"]\nwait = 20\n");
    bool unauthorized = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        testing::OllamaStub stub;
        nlohmann::json member = rule(generate_reply("phi4:14b", "Avis local."));
        member["times"] = 1;
        nlohmann::json refused = c.reply;
        refused["path"] = "/api/generate";
        refused["status"] = (unauthorized = !unauthorized) ? "401 Unauthorized" : "500 Internal Server Error";
        stub.set_replies({member, refused});
        const auto r = testing::run_vorlane({"run", (dir / "mission.toml").string()}, {{"OLLAMA_HOST", stub.host()}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("synthèse locale indisponible"), std::string::npos) << r.err;
        for (const std::string& view : shown_views())
            EXPECT_EQ(view.find(c.secret), std::string::npos) << c.secret << " in " << view;
    }
}

// A run whose writes are refused (a file-size limit) says which of its
// message and run-folder files it could not write and ends with status 1:
// a message that was not written is never shown as received ("📩"), and
// every file it left is whole. With its error output on a full disk too, it
// still ends by its own status, never by a signal.
TEST_F(MissionRoad, ARunThatCannotWriteSaysWhatAndFails) {
    testing::TempDir dir;
    const fs::path mission = dir / "mission.toml";
    testing::write_file(mission, "task = \"Écrire une fonction\"\nagents = [\"codex\"]\nwait = 0\n");
    const struct {
        int limit;
        bool error_output_full;
    } cases[] = {{0, false}, {100, false}, {100, true}};
    std::set<fs::path> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE("limite " + std::to_string(c.limit) + (c.error_output_full ? ", erreurs vers /dev/full" : ""));
        const std::string limit = "--fsize=" + std::to_string(c.limit);
        const auto r = c.error_output_full
                           ? testing::run_program("sh", {"-c", "exec prlimit \"$0\" \"$1\" run \"$2\" 2>/dev/full", limit,
                                                         VORLANE_BIN, mission.string()})
                           : testing::run_program("prlimit", {limit, VORLANE_BIN, "run", mission.string()});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // No message reached the bus, and none is shown as sent.
        EXPECT_TRUE(open_inbox("codex").empty());
        EXPECT_EQ(r.out.find("📩"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("   [codex] failed · échéance "), std::string::npos) << r.out;
        if (!c.error_output_full) {
            // After the events the diagnostic journal lost, the run's verdict.
            const auto verdict = r.err.rfind("erreur : mission #");
            ASSERT_NE(verdict, std::string::npos) << r.err;
            EXPECT_NE(r.err.find(" incomplète : message de mission pour codex non écrit : limite de taille de fichier "
                                 "du processus atteinte",
                                 verdict),
                      std::string::npos)
                << r.err;
        }
        // The run folder holds whole files or none: each one missing is named.
        std::vector<fs::path> runs;
        for (const auto& e : fs::directory_iterator(root() / "runs"))
            if (seen.insert(e.path()).second) runs.push_back(e.path());
        ASSERT_EQ(runs.size(), 1u);
        const std::map<std::string, std::function<bool(const std::string&)>> whole = {
            {"final.md", [](const std::string& t) { return t.empty(); }},
            {"journal.md",
             [](const std::string& t) {
                 return t.starts_with("# Mission #") && t.ends_with("\n\nréponses : 0 · tokens mesurés localement ou "
                                                                    "estimés cloud : ~0 · délai moyen 0s\n");
             }},
            {"journal.tsv",
             [](const std::string& t) {
                 return t.starts_with("arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\ncodex\t") &&
                        t.ends_with("\t0\t0\t0\tunknown\n");
             }},
        };
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(runs.front())) left.insert(e.path().filename().string());
        for (const auto& [name, is_whole] : whole) {
            if (left.erase(name)) {
                EXPECT_TRUE(is_whole(testing::read_file(runs.front() / name))) << name;
            } else if (!c.error_output_full) {
                EXPECT_NE(r.err.find("(" + name + ")"), std::string::npos) << name << "\n" << r.err;
            }
        }
        EXPECT_TRUE(left.empty()) << *left.begin();
        // The diagnostic journal holds whole lines only.
        const fs::path events = root() / "diagnostics" / "events.jsonl";
        const std::string journal = fs::exists(events) ? testing::read_file(events) : std::string();
        EXPECT_TRUE(journal.empty() || journal.ends_with("\n")) << journal;
    }
}

}  // namespace
}  // namespace vorlane
