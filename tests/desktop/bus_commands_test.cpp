// The message bus commands through the harness, over real bus files.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "workspace/bus.hpp"
#include "workspace/message.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::harness_answer;

class BusCommands : public testing::TempWorkspace {};

TEST_F(BusCommands, FlowsListEveryMessageFileByItsId) {
    // With no message yet the answer is an empty array, not null or an error.
    EXPECT_EQ(harness_answer("bus_flows").dump(), R"({"result":[]})");

    const fs::path bus = root() / "bus";
    fs::create_directories(bus / "global");
    // The body is longer than the excerpt in the answer: the row carries its first 360 characters,
    // while "chars" still gives 1000.
    const std::string long_body(1000, 'x');
    testing::write_file(bus / "TO-ZUDAR-hello-200.md", "De: Codex   Pour: ZUDAR\nSujet: Hello\n\n---\n\n" + long_body + "\n");
    // The ".done" file gets no row of its own and does not hide the message it belongs to.
    testing::write_file(bus / "TO-ZUDAR-hello-200.md.done", "");
    testing::write_file(bus / "global" / "GLOBAL-all-200.md", "De: phi   Pour: TOUS\nSujet: Tous\n\n---\n\nsalut\n");
    testing::write_file(bus / "global" / "GLOBAL-all-100.md", "sans séparateur");
    testing::write_file(bus / "TO-GROK-x-150.md.tmp", "brouillon");
    testing::write_file(bus / "notes.md", "pas un message");
    fs::create_directory(bus / "TO-KIMI-illisible-300.md");  // cannot be read as a file

    const auto rows = harness_answer("bus_flows")["result"];
    // Of the seven entries created above, the ".done" file, the ".tmp" draft and the file without
    // a message name are left out.
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    // Rows are sorted by ascending id: 100, 200, 200, 300. Without a separator the whole text is
    // the body, and its length is counted in characters: 15, although the accent makes it 16
    // bytes.
    EXPECT_EQ(rows[0].dump(), R"({"from":"","to":"tous","ts":"100","subject":"","chars":15,"body":"sans séparateur"})");
    // Equal ids: the direct message before the broadcast.
    EXPECT_EQ(rows[1]["from"], "codex");
    EXPECT_EQ(rows[1]["to"], "zudar");
    EXPECT_EQ(rows[1]["ts"], "200");
    EXPECT_EQ(rows[1]["subject"], "Hello");
    // The newline that ends the file is not counted as part of the body.
    EXPECT_EQ(rows[1]["chars"], 1000);
    EXPECT_EQ(rows[1]["body"], std::string(360, 'x'));
    EXPECT_EQ(rows[2]["to"], "tous");
    // The entry that cannot be read still gets a row: its recipient and id come from the name, and
    // the rest stays empty.
    EXPECT_EQ(rows[3].dump(), R"({"from":"","to":"kimi","ts":"300","subject":"","chars":0,"body":""})");
}

TEST_F(BusCommands, DispatchSendsOneMissionPerAgentUnderOneId) {
    ASSERT_EQ(harness_answer("dispatch_task", {{"task", "Écris\nadd"}, {"agents", {"codex", "grok"}}}).dump(),
              R"({"result":null})");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root() / "bus"))
        if (e.is_regular_file()) files.push_back(e.path());
    ASSERT_EQ(files.size(), 2u);
    std::map<std::string, message::Parsed> by_to;
    // Seven characters are enough to tell the two recipients apart, which is why the key for codex
    // is cut to "TO-CODE".
    for (const auto& f : files) by_to[f.filename().string().substr(0, 7)] = message::parse(testing::read_file(f));
    const auto& codex = by_to.at("TO-CODE");
    const auto& grok = by_to.at("TO-GROK");
    EXPECT_EQ(codex.from, "chef");
    EXPECT_EQ(codex.subject, grok.subject);
    ASSERT_TRUE(codex.subject.starts_with("mission#m")) << codex.subject;
    // "mission#" is eight characters long, so the id keeps its leading "m". Both messages share
    // it, and the replies quote it after "re#".
    const std::string id = codex.subject.substr(8);
    EXPECT_EQ(codex.body, "[MISSION #" + id + " — ÉQUIPE : codex, grok]\n\nTÂCHE :\nÉcris\nadd\n\nApporte ta contribution "
                          "(proposition, code, critique ou amélioration) ; tu peux interpeller un coéquipier. Réponds "
                          "au chef :\n  VORLANE_ME=codex vorlane send chef \"re#" + id + "\" \"<ta contribution>\"");
    // Each agent is told to answer under its own name, so the two bodies differ in the VORLANE_ME
    // value.
    EXPECT_TRUE(grok.body.ends_with("VORLANE_ME=grok vorlane send chef \"re#" + id + "\" \"<ta contribution>\""));
}

TEST_F(BusCommands, DispatchRefusesWhatItCannotSendSafely) {
    // A valid agent stands first in several rows, so the whole list has to be checked before the
    // first message is written. Names must match exactly, which is why "Codex" is refused, and a
    // line break in a name is shown escaped in the error.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"task", " \n "}, {"agents", {"codex"}}}, "tâche vide"},
        {{{"task", "t"}, {"agents", json::array()}}, "aucune IA sélectionnée"},
        // A recipient is part of a file name and of the command line the agent is told to run.
        {{{"task", "t"}, {"agents", {"codex", "x; rm -rf ~"}}}, "agent inconnu : « x; rm -rf ~ »"},
        {{{"task", "t"}, {"agents", {"codex", "../../etc"}}}, "agent inconnu : « ../../etc »"},
        {{{"task", "t"}, {"agents", {"Codex"}}}, "agent inconnu : « Codex »"},
        {{{"task", "t"}, {"agents", {"codex", "a\nb"}}}, "agent inconnu : « a\\nb »"},
    };
    for (const auto& c : cases) EXPECT_EQ(harness_answer("dispatch_task", c.args)["error"], c.error) << c.args.dump();
    // Nothing was sent, not even to the valid recipient listed first.
    EXPECT_FALSE(fs::exists(root() / "bus") && !fs::is_empty(root() / "bus") &&
                 std::any_of(fs::directory_iterator(root() / "bus"), fs::directory_iterator(),
                             [](const auto& e) { return e.is_regular_file(); }));
}

}  // namespace
}  // namespace vorlane::desktop
