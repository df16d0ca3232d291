// The cockpit's view of the bus (the state JSON) and the posting of its form.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "support/cockpit_client.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workspace/cockpit.hpp"

namespace vorlane::server {
namespace {

using vorlane::testing::files_under;
using vorlane::testing::read_file;
using vorlane::testing::write_file;

class CockpitStateTest : public vorlane::testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace::resolve(); }
    // A message file as the bus writes it.
    // The recipient written in the file is the one its name gives ("TO-ZUDAR-…"
    // is to zudar), since an inbox lists only the messages to its agent.
    void plant(const fs::path& relative, const std::string& from, const std::string& subject, const std::string& body) {
        const std::string name = relative.filename().string();
        const std::string to = name.starts_with("TO-") ? text::ascii_lower(name.substr(3, name.find('-', 3) - 3)) : "TOUS";
        write_file(root() / relative, "De: " + from + "   Pour: " + to + "   Date(unix): 1\nSujet: " + subject +
                                          "\n\n---\n\n" + body + "\n");
    }
    nlohmann::json state() {
        auto text = state_json(ws());
        EXPECT_TRUE(text) << text.error();
        return nlohmann::json::parse(text.value_or("null"));
    }
    // The dates of a list of messages, in order.
    static std::vector<std::string> dates(const nlohmann::json& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m["date"]);
        return out;
    }
};

TEST_F(CockpitStateTest, WithoutBusFoldersEveryAgentIsListedEmpty) {
    ASSERT_FALSE(fs::exists(root()));
    const auto text = state_json(ws());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              R"J({"agents":[)J"
              R"J({"id":"zudar","display":"Zudar (Claude)","kind":"Cloud","free":false,"model":null,"inbox":0},)J"
              R"J({"id":"grok","display":"Grok (xAI)","kind":"Cloud","free":false,"model":null,"inbox":0},)J"
              R"J({"id":"codex","display":"Codex (OpenAI)","kind":"Cloud","free":false,"model":null,"inbox":0},)J"
              R"J({"id":"kimi","display":"Kimi (Moonshot)","kind":"Cloud","free":false,"model":null,"inbox":0},)J"
              R"J({"id":"qwen","display":"Qwen 2.5","kind":"Local","free":true,"model":"qwen2.5:latest","inbox":0},)J"
              R"J({"id":"phi","display":"Phi-4","kind":"Local","free":true,"model":"phi4:14b","inbox":0},)J"
              R"J({"id":"mistral","display":"Mistral-Nemo","kind":"Local","free":true,"model":"mistral-nemo:12b","inbox":0},)J"
              R"J({"id":"cuda","display":"Worker CUDA/GPU","kind":"GpuWorker","free":true,"model":null,"inbox":0}],)J"
              R"J("global":[],)J"
              R"J("direct":{"zudar":[],"grok":[],"codex":[],"kimi":[],"qwen":[],"phi":[],"mistral":[],"cuda":[]},)J"
              R"J("older":{"global":0,"direct":{"zudar":0,"grok":0,"codex":0,"kimi":0,"qwen":0,"phi":0,"mistral":0,)J"
              R"J("cuda":0},"at_least":[]}})J");
}

TEST_F(CockpitStateTest, MessagesGoToTheirChannelsSortedByTheirDateText) {
    plant("bus/global/GLOBAL-b-999.md", "Zudar", "annonce", "à tous");
    plant("bus/global/GLOBAL-a-1000.md", "grok", "", "salut");
    plant("bus/TO-ZUDAR-y-50.md", "grok", "lu", "déjà lu");
    write_file(root() / "bus/TO-ZUDAR-y-50.md.done", "");
    plant("bus/TO-ZUDAR-z-120.md", "codex", "revue", "à relire");
    plant("bus/TO-CODEX-x-150.md", "Zudar", "code", "écris");
    plant("bus/TO-QWEN-q-7.md", "chef", "tâche", "t");
    // Not messages of their folder.
    plant("bus/NOTE.md", "grok", "s", "b");
    plant("bus/TO-CODEX-x-1.txt", "grok", "s", "b");
    plant("bus/GLOBAL-w-2.md", "grok", "s", "b");
    plant("bus/global/TO-CODEX-q-3.md", "grok", "s", "b");

    const auto s = state();
    // Byte order of the date texts: "1000" before "999".
    EXPECT_EQ(dates(s["global"]), (std::vector<std::string>{"1000", "999"}));
    // A global message from Zudar (any case) stays out of the direct lists.
    EXPECT_EQ(dates(s["direct"]["zudar"]), (std::vector<std::string>{"120", "150", "50"}));
    EXPECT_EQ(dates(s["direct"]["codex"]), (std::vector<std::string>{"120", "150"}));
    EXPECT_EQ(dates(s["direct"]["grok"]), (std::vector<std::string>{"50"}));
    EXPECT_EQ(dates(s["direct"]["qwen"]), (std::vector<std::string>{"7"}));
    EXPECT_TRUE(s["direct"]["kimi"].empty());
    EXPECT_EQ(s["global"][1], (nlohmann::json{{"from", "Zudar"}, {"subject", "annonce"}, {"body", "à tous"}, {"date", "999"}}));

    std::map<std::string, int> unread;
    for (const auto& a : s["agents"]) unread[a["id"]] = a["inbox"];
    EXPECT_EQ(unread["zudar"], 1);  // the other one is marked read
    EXPECT_EQ(unread["codex"], 1);
    EXPECT_EQ(unread["qwen"], 1);
    EXPECT_EQ(unread["grok"], 0);
}

// However long the bus's history, a state holds the newest messages of each
// list within its bounds, oldest first, counts the ones it leaves out, and
// still counts every unread one.
TEST_F(CockpitStateTest, AStateHoldsOnlyTheNewestMessagesWithinItsBounds) {
    const auto ids = [](int first, int count) {
        std::vector<std::string> out;
        for (int i = first; i < first + count; ++i) out.push_back(std::to_string(i));
        return out;
    };
    // Written newest first, so that the folder's order is not the answer.
    for (int i = 1129; i >= 1000; --i) plant("bus/global/GLOBAL-g-" + std::to_string(i) + ".md", "grok", "s", "g");
    for (int i = 2249; i >= 2000; --i) plant("bus/TO-CODEX-d-" + std::to_string(i) + ".md", "grok", "s", "d");
    for (int i = 2100; i < 2200; ++i) write_file(root() / ("bus/TO-CODEX-d-" + std::to_string(i) + ".md.done"), "");
    // The newest direct message is longer than what one message shows.
    plant("bus/TO-KIMI-long-3000.md", "grok", "s", std::string(40 * 1024, 'x'));

    const auto s = state();
    EXPECT_EQ(dates(s["global"]), ids(1030, 100));
    EXPECT_EQ(s["older"]["global"], 30);
    EXPECT_EQ(dates(s["direct"]["codex"]), ids(2150, 100));
    EXPECT_EQ(s["older"]["direct"]["codex"], 150);
    // grok sent them all: its newest 100 of the 251, the others older.
    auto grok = ids(2151, 99);
    grok.push_back("3000");
    EXPECT_EQ(dates(s["direct"]["grok"]), grok);
    EXPECT_EQ(s["older"]["direct"]["grok"], 151);
    EXPECT_EQ(s["older"]["at_least"], nlohmann::json::array());
    ASSERT_EQ(s["direct"]["kimi"].size(), 1u);
    EXPECT_EQ(s["older"]["direct"]["kimi"], 0);
    std::string shown = s["direct"]["kimi"][0]["body"];
    ASSERT_TRUE(shown.ends_with(kCutMark));
    shown.resize(shown.size() - kCutMark.size());
    EXPECT_LT(shown.size(), kMaxMessageBytes);
    EXPECT_EQ(shown, std::string(shown.size(), 'x'));
    EXPECT_GT(shown.size(), kMaxMessageBytes - 100);
    EXPECT_LE(s.dump().size(), 400 * 300 + 2 * kMaxMessageBytes + 4096);

    std::map<std::string, int> unread;
    for (const auto& a : s["agents"]) unread[a["id"]] = a["inbox"];
    EXPECT_EQ(unread["codex"], 150);  // every unread one, within the bounds or not
    EXPECT_EQ(unread["kimi"], 1);
}

// Where the cards a page keeps stand: for each file asked, how many of the
// list's messages come before it in the list's order (by date, then by
// name), counted over the whole folder whatever the state shows; an agent's
// list holds what it receives and what it sends. Two messages of one date
// each have a place of their own.
TEST_F(CockpitStateTest, ThePlacesAskedCountTheListsMessagesBeforeEachFile) {
    for (int i = 1000; i < 1300; i += 10) plant("bus/global/GLOBAL-g-" + std::to_string(i) + ".md", "grok", "s", "g");
    // Two broadcasts of one date, as concurrent writers make them.
    plant("bus/global/GLOBAL-h-1100.md", "codex", "s", "tie");
    plant("bus/TO-CODEX-a-2010.md", "grok", "s", "to codex");
    plant("bus/TO-GROK-b-2020.md", "codex", "s", "from codex");
    plant("bus/TO-ZUDAR-c-2030.md", "grok", "s", "neither");
    plant("bus/TO-CODEX-d-2040.md", "codex", "s", "to itself");
    plant("bus/TO-CODEX-e-2040.md", "grok", "s", "same date");
    const struct {
        std::string list;
        std::vector<std::string> names;
        nlohmann::json below;
    } cases[] = {
        // Asked twice, out of order, a tie of dates, past both ends.
        {"GLOBAL",
         {"GLOBAL-h-1100.md", "GLOBAL-g-1000.md", "GLOBAL-g-1100.md", "GLOBAL-g-1100.md", "GLOBAL-g-0999.md",
          "GLOBAL-g-1290.md", "GLOBAL-z-1300.md"},
         {{"GLOBAL-g-0999.md", 0},
          {"GLOBAL-g-1000.md", 0},
          {"GLOBAL-g-1100.md", 10},
          {"GLOBAL-h-1100.md", 11},
          {"GLOBAL-g-1290.md", 30},
          {"GLOBAL-z-1300.md", 31}}},
        {"codex",
         {"TO-CODEX-a-2010.md", "TO-ZUDAR-c-2030.md", "TO-CODEX-d-2040.md", "TO-CODEX-e-2040.md", "TO-CODEX-x-2041.md"},
         {{"TO-CODEX-a-2010.md", 0},
          {"TO-ZUDAR-c-2030.md", 2},
          {"TO-CODEX-d-2040.md", 2},
          {"TO-CODEX-e-2040.md", 3},
          {"TO-CODEX-x-2041.md", 4}}},
        {"zudar", {"TO-ZUDAR-y-2031.md"}, {{"TO-ZUDAR-y-2031.md", 1}}},
        {"GLOBAL", {}, nlohmann::json::object()},
        {"personne", {"TO-ZUDAR-y-2031.md"}, nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto text = state_json(ws(), PlacesAsked{c.list, c.names});
        ASSERT_TRUE(text) << text.error();
        const auto s = nlohmann::json::parse(*text);
        // The state itself is the one every page reads.
        auto plain = s;
        plain.erase("places");
        plain.erase("names");
        EXPECT_EQ(plain, state());
        EXPECT_EQ(s["places"], (nlohmann::json{{"list", c.list}, {"below", c.below}, {"floor_from", nullptr}}));
        // Every message shown is named, in the order of its list.
        EXPECT_EQ(s["names"]["global"].size(), s["global"].size());
        EXPECT_EQ(s["names"]["global"].back(), "GLOBAL-g-1290.md");
        EXPECT_EQ(s["names"]["direct"]["codex"],
                  (nlohmann::json{"TO-CODEX-a-2010.md", "TO-GROK-b-2020.md", "TO-CODEX-d-2040.md", "TO-CODEX-e-2040.md"}));
    }

    // Past the scan the senders of the oldest direct messages are not
    // known: an agent's counts reaching below the file from which they are
    // are floors, the global chat's stay exact.
    for (int i = 0; i < static_cast<int>(kStateDirectMessages + kSenderScan) + 10; ++i)
        plant("bus/TO-ZUDAR-f-" + std::to_string(3000 + i) + ".md", "cuda", "s", "flot");
    const auto floor_of = [&](const std::string& list) {
        auto text = state_json(ws(), PlacesAsked{list, {"TO-ZUDAR-f-9999.md"}});
        EXPECT_TRUE(text);
        return nlohmann::json::parse(text.value_or("{}"))["places"]["floor_from"];
    };
    EXPECT_EQ(floor_of("kimi"), "TO-ZUDAR-f-3010.md");
    EXPECT_EQ(floor_of("GLOBAL"), nullptr);
}

// A request is checked for its depth and its count of values before any
// value is built from it: the nested and the wide are refused as the
// malformed are, in French.
TEST_F(CockpitStateTest, APlacesRequestThatIsNotOneIsRefusedInFrench) {
    const std::string unreadable = R"(demande d'état illisible : un objet {"list":…,"names":[…]} est attendu)";
    const std::string too_large = "demande d'état trop grande : au plus 4096 noms";
    std::string too_many = R"({"list":"GLOBAL","names":[)";
    for (std::size_t i = 0; i <= kMaxAskedNames; ++i) too_many += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\"";
    too_many += "]}";
    const std::string nested(1000 * 1000, '[');
    const std::string nested_inside = R"({"list":"GLOBAL","names":[[[]]]})";
    std::string wide = R"({"list":"GLOBAL","names":[)";
    while (wide.size() < 1000 * 1000) wide += "0,";
    wide += "0]}";
    const struct {
        std::string body, error;
    } cases[] = {
        {"", unreadable},
        {"list=GLOBAL", unreadable},
        {"[]", unreadable},
        {R"({"list":"GLOBAL"})", unreadable},
        {R"({"list":7,"names":[]})", unreadable},
        {R"({"list":"GLOBAL","names":[1]})", unreadable},
        {R"({"list":"GLOBAL","names":[],"x":1})", unreadable},
        {R"({"list":"GLOBAL","list":"codex","names":[]})", unreadable},
        {R"({"list":"GLOBAL","dates":[]})", unreadable},
        {nested, unreadable},
        {nested_inside, unreadable},
        {too_many, too_large},
        {wide, too_large},
    };
    for (const auto& c : cases) {
        const auto asked = parse_places_asked(c.body);
        ASSERT_FALSE(asked) << c.body.substr(0, 80);
        EXPECT_EQ(asked.error(), c.error);
    }
    const auto asked = parse_places_asked(R"({"list":"codex","names":["TO-CODEX-a-1.md","b"]})");
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->list, "codex");
    EXPECT_EQ(asked->names, (std::vector<std::string>{"TO-CODEX-a-1.md", "b"}));
}

// What a state learned of the bus's files is kept for the next one: a warm
// state opens only the files that are new or changed since, whatever the
// unread messages waiting, and a file rewritten in place (its first line,
// then the rest appended) is read again and shown with its text as it is.
TEST_F(CockpitStateTest, AWarmStateOpensOnlyTheFilesThatChanged) {
    for (int i = 0; i < 300; ++i) plant("bus/TO-CODEX-u-" + std::to_string(1000 + i) + ".md", "grok", "s", "unread");
    for (int i = 0; i < 50; ++i) plant("bus/global/GLOBAL-g-" + std::to_string(1000 + i) + ".md", "grok", "s", "g");
    StateCache cache(true);
    const auto cold = state_json(ws(), cache);
    ASSERT_TRUE(cold) << cold.error();
    EXPECT_GE(cache.take_opened().size(), 350u);
    const auto warm = state_json(ws(), cache);
    ASSERT_TRUE(warm) << warm.error();
    EXPECT_EQ(*warm, *cold);
    EXPECT_EQ(cache.take_opened(), std::vector<fs::path>{});

    const auto opened_files = [&] {
        const auto opened = cache.take_opened();
        return std::set<fs::path>(opened.begin(), opened.end());
    };
    const auto shown = [&](const std::string& text) {
        const auto s = nlohmann::json::parse(text);
        return std::pair{s["agents"], s["global"].back()["body"]};
    };
    const fs::path added = root() / "bus/TO-CODEX-u-2000.md";
    plant("bus/TO-CODEX-u-2000.md", "grok", "s", "unread");
    const fs::path rewritten = root() / "bus/global/GLOBAL-g-1049.md";
    write_file(rewritten, "De: grok   Pour: TOUS   Date(unix): 1\n");
    auto text = state_json(ws(), cache);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(opened_files(), (std::set<fs::path>{added, rewritten}));
    // Without its header's end, the whole text is the body.
    EXPECT_EQ(shown(*text).second, "De: grok   Pour: TOUS   Date(unix): 1");
    {
        std::ofstream append(rewritten, std::ios::app);
        append << "Sujet: s\n\n---\n\nla suite\n";
    }
    text = state_json(ws(), cache);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(opened_files(), (std::set<fs::path>{rewritten}));
    const auto [agents, body] = shown(*text);
    EXPECT_EQ(body, "la suite");
    for (const auto& a : agents)
        if (a["id"] == "codex") EXPECT_EQ(a["inbox"], 301);
}

// Each agent's list is bounded on its own: what others receive never hides
// an agent's messages, nor do the ones it sends hide what it receives. The
// messages an agent sent are looked for among the newest of each recipient
// and among those the windows leave out, within the scan; a list is whole
// from its oldest message on, every other one counted as older, and past
// the scan every agent's count is a floor.
TEST_F(CockpitStateTest, NoAgentsMessagesAreHiddenByAnothers) {
    struct Sent {
        std::string from, to;
        int count;
    };
    struct Shown {
        std::string agent;
        std::size_t messages;
        int older;
        bool at_least;
        int oldest, newest;  // dates of the messages shown
    };
    // Past the window of 100, one more than the scan reads.
    constexpr int scan = static_cast<int>(kSenderScan);
    constexpr int flood = static_cast<int>(kStateDirectMessages) + scan + 1;
    // The messages are dated 1000, 1001, … in the order sent.
    const struct {
        std::string name;
        std::vector<Sent> sent;
        std::vector<Shown> shown;
    } cases[] = {
        {"one to codex, then 200 to grok",
         {{"zudar", "codex", 1}, {"zudar", "grok", 200}},
         {{"codex", 1, 0, false, 1000, 1000}, {"grok", 100, 100, false, 1101, 1200},
          {"zudar", 100, 101, false, 1101, 1200}}},
        {"300 to codex, then 300 to grok",
         {{"zudar", "codex", 300}, {"zudar", "grok", 300}},
         {{"codex", 100, 200, false, 1200, 1299}, {"grok", 100, 200, false, 1500, 1599},
          {"zudar", 100, 500, false, 1500, 1599}}},
        {"one to zudar, then 300 from zudar",
         {{"codex", "zudar", 1}, {"zudar", "grok", 300}},
         // Shown with the 1000 above them, zudar's newest 300 sent would
         // hide a hole of 200: its list is whole from 1201 on.
         {{"zudar", 100, 201, false, 1201, 1300}, {"codex", 1, 0, false, 1000, 1000},
          {"grok", 100, 200, false, 1201, 1300}}},
        {"one to a name outside the roster, then 200 between agents",
         {{"codex", "chef", 1}, {"kimi", "grok", 200}},
         {{"codex", 1, 0, false, 1000, 1000}, {"kimi", 100, 100, false, 1101, 1200}}},
        {"one from kimi to zudar, then 100 from cuda to zudar",
         {{"kimi", "zudar", 1}, {"cuda", "zudar", 100}},
         {{"kimi", 1, 0, false, 1000, 1000}, {"zudar", 100, 1, false, 1001, 1100},
          {"cuda", 100, 0, false, 1001, 1100}}},
        // kimi's one message is past the scan: no list may be called whole
        // below the oldest file whose sender was read.
        {"one from kimi to zudar, then more from cuda than the scan reads",
         {{"kimi", "zudar", 1}, {"cuda", "zudar", flood}},
         {{"kimi", 0, 0, true, 0, 0},
          {"cuda", 100, scan, true, 1000 + flood - 99, 1000 + flood},
          {"zudar", 100, flood + 1 - 100, true, 1000 + flood - 99, 1000 + flood},
          {"codex", 0, 0, true, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "bus");
        int id = 1000;
        for (const Sent& m : c.sent)
            for (int i = 0; i < m.count; ++i, ++id)
                plant("bus/TO-" + text::upper(m.to) + "-s-" + std::to_string(id) + ".md", m.from, "s", "b");
        const auto s = state();
        for (const Shown& want : c.shown) {
            SCOPED_TRACE(want.agent);
            const auto got = dates(s["direct"][want.agent]);
            ASSERT_EQ(got.size(), want.messages);
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
            if (!got.empty()) {
                EXPECT_EQ(got.front(), std::to_string(want.oldest));
                EXPECT_EQ(got.back(), std::to_string(want.newest));
            }
            EXPECT_EQ(s["older"]["direct"][want.agent], want.older);
            const auto& floors = s["older"]["at_least"];
            EXPECT_EQ(std::find(floors.begin(), floors.end(), want.agent) != floors.end(), want.at_least);
        }
    }
}

// A message file past what one message shows is cut at the edge of a
// character, never inside one, and says it was cut; one that fills the
// bound exactly is whole.
TEST_F(CockpitStateTest, AMessagePastItsReadBoundIsCutAtACharactersEdgeAndSaysSo) {
    const auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string head = "De: grok   Pour: kimi   Date(unix): 1\nSujet: s\n\n---\n\n";
    const struct {
        const char* name;
        std::string body;  // the file holds head + body
        std::string unit;  // what the body repeats
        bool cut;
    } cases[] = {
        {"100 Ko de x", std::string(100 * 1000, 'x'), "x", true},
        // The header's 53 bytes leave an odd number for the body: the bound
        // falls inside a "é", and at the edge of a "€".
        {"des é coupés au milieu d'un caractère", repeat("é", 51200) + "x", "é", true},
        {"des € (trois octets), le dernier entier à la borne", repeat("€", 20000), "€", true},
        {"juste à la borne", std::string(kMaxMessageBytes - head.size(), 'y'), "y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "bus");
        write_file(root() / "bus/TO-KIMI-m-1.md", head + c.body);
        const auto s = state();
        ASSERT_EQ(s["direct"]["kimi"].size(), 1u);
        std::string shown = s["direct"]["kimi"][0]["body"];
        EXPECT_TRUE(text::is_valid_utf8(shown));
        EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD
        if (!c.cut) {
            EXPECT_EQ(shown, c.body);
            continue;
        }
        ASSERT_TRUE(shown.ends_with(kCutMark)) << shown.substr(shown.size() - 40);
        shown.resize(shown.size() - kCutMark.size());
        EXPECT_EQ(shown, repeat(c.unit, shown.size() / c.unit.size()));
        // Every whole character within the bound is kept.
        EXPECT_GT(head.size() + shown.size() + c.unit.size(), kMaxMessageBytes);
    }
}

// The newest messages of a list, oldest first and in a row, ending at `newest`.
void expect_newest_in_a_row(const std::vector<std::string>& dates, int newest) {
    ASSERT_FALSE(dates.empty());
    for (std::size_t i = 0; i < dates.size(); ++i)
        EXPECT_EQ(dates[i], std::to_string(newest - static_cast<int>(dates.size() - 1 - i))) << i;
}

// Messages full of control characters (six bytes each once escaped), sent
// between two roster agents (so shown in both lists): the answer stays
// within its bound, each list keeps its newest messages in a row, and what
// is cut is marked and counted.
TEST_F(CockpitStateTest, AStateStaysWithinItsByteBoundWhateverTheMessagesHold) {
    const std::string controls(kMaxMessageBytes, '\x01');
    for (int i = 1000; i < 1100; ++i) plant("bus/global/GLOBAL-g-" + std::to_string(i) + ".md", "grok", "s", controls);
    for (int i = 2000; i < 2200; ++i) plant("bus/TO-CODEX-d-" + std::to_string(i) + ".md", "zudar", "s", controls);
    plant("bus/TO-CODEX-short-2300.md", "zudar", "s", "court");

    const auto text = state_json(ws());
    ASSERT_TRUE(text) << text.error();
    EXPECT_LE(text->size(), kStateMaxBytes);
    const auto s = nlohmann::json::parse(*text);
    // The newest direct message, short, whole; then the newest long ones.
    const auto codex = dates(s["direct"]["codex"]);
    ASSERT_GE(codex.size(), 2u);
    EXPECT_EQ(codex.back(), "2300");
    EXPECT_EQ(s["direct"]["codex"].back()["body"], "court");
    expect_newest_in_a_row({codex.begin(), codex.end() - 1}, 2199);
    EXPECT_EQ(dates(s["direct"]["zudar"]), codex);
    // The global chat has its share too.
    const auto global = dates(s["global"]);
    expect_newest_in_a_row(global, 1099);
    EXPECT_LE(std::max(global.size(), codex.size()) - std::min(global.size(), codex.size()), 1u);
    const std::string cut = s["direct"]["codex"].front()["body"];
    EXPECT_TRUE(cut.ends_with(kCutMark)) << cut.substr(cut.size() - 40);
    EXPECT_EQ(cut.size(), kStateBodyBytes / 6 + kCutMark.size());

    EXPECT_EQ(s["older"]["global"], 100 - global.size());
    EXPECT_EQ(s["older"]["direct"]["codex"], 201 - codex.size());
    EXPECT_EQ(s["older"]["direct"]["zudar"], 201 - codex.size());
    EXPECT_EQ(s["older"]["at_least"], nlohmann::json::array());
}

// The lists share the answer's bound in turn: a list of large messages never
// crowds out another's newest ones, however new it is.
TEST_F(CockpitStateTest, EveryListKeepsItsNewestMessagesWhateverAnothersWeigh) {
    const std::string big(kMaxMessageBytes - 200, 'b');
    plant("bus/TO-CODEX-d-100.md", "chef", "s", "petit");
    for (int i = 300; i < 400; ++i) plant("bus/TO-KIMI-d-" + std::to_string(i) + ".md", "chef", "s", big);
    for (int i = 500; i < 600; ++i) plant("bus/global/GLOBAL-g-" + std::to_string(i) + ".md", "chef", "s", big);
    const auto text = state_json(ws());
    ASSERT_TRUE(text) << text.error();
    EXPECT_LE(text->size(), kStateMaxBytes);
    const auto s = nlohmann::json::parse(*text);
    EXPECT_EQ(dates(s["direct"]["codex"]), std::vector<std::string>{"100"});
    const auto global = dates(s["global"]), kimi = dates(s["direct"]["kimi"]);
    expect_newest_in_a_row(global, 599);
    expect_newest_in_a_row(kimi, 399);
    EXPECT_LE(std::max(global.size(), kimi.size()) - std::min(global.size(), kimi.size()), 1u);
    // What is left of the bound holds no more than one more message.
    EXPECT_GT(text->size() + kMaxMessageBytes, kStateMaxBytes);
    EXPECT_EQ(s["older"]["global"], 100 - global.size());
    EXPECT_EQ(s["older"]["direct"]["kimi"], 100 - kimi.size());
    EXPECT_EQ(s["older"]["direct"]["codex"], 0);
}

TEST_F(CockpitStateTest, AMessageIsWrittenWithItsKeysInOrder) {
    EXPECT_EQ(msg_json({"zu\"dar", "GLOBAL", "s\\t", "a\nb\x01", "12"}),
              R"({"from":"zu\"dar","subject":"s\\t","body":"a\nb\u0001","date":"12"})");
}

TEST_F(CockpitStateTest, CollectTakesOnlyRegularMessageFiles) {
    const fs::path dir = root() / "bus";
    plant("bus/TO-KIMI-a-5.md", "grok", "s", "b");
    fs::create_directories(dir / "TO-KIMI-dir-6.md");
    // A FIFO is never opened: reading it would wait for a writer.
    ASSERT_EQ(::mkfifo((dir / "TO-KIMI-fifo-7.md").c_str(), 0600), 0);
    std::vector<Msg> got;
    ASSERT_TRUE(collect(dir, got, false));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].channel, "kimi");
    EXPECT_EQ(got[0].date, "5");

    std::vector<Msg> none;
    EXPECT_TRUE(collect(root() / "absent", none, true));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(collect(dir, none, false, 0));
    EXPECT_TRUE(none.empty());
}

TEST_F(CockpitStateTest, PostingAFormWritesOneMessage) {
    const struct {
        std::string form;
        std::string file_prefix;  // relative to the workspace
        std::string head;         // the first line's start
        std::string tail;         // subject line to the end
    } cases[] = {
        {"body=hi", "bus/global/GLOBAL-message-", "De: zudar   Pour: TOUS   ", "Sujet: message\n\n---\n\nhi\n"},
        {"to=&subject=&from=&body=hi", "bus/global/GLOBAL-message-", "De: zudar   Pour: TOUS   ",
         "Sujet: message\n\n---\n\nhi\n"},
        {"to=GLOBAL&body=x", "bus/global/GLOBAL-message-", "De: zudar   Pour: TOUS   ",
         "Sujet: message\n\n---\n\nx\n"},
        {"to=codex&from=grok&subject=Revue+du+code&body=l%C3%A0%0Aok", "bus/TO-CODEX-revue-du-code-",
         "De: grok   Pour: codex   ", "Sujet: Revue du code\n\n---\n\nlà\nok\n"},
    };
    const bus::Bus bus{ws().root};
    ASSERT_TRUE(ws().ensure());
    for (const auto& c : cases) {
        const auto before = files_under(root());
        auto written = post_form(bus, c.form);
        ASSERT_TRUE(written) << c.form << ": " << written.error().message;
        const std::string relative = fs::relative(*written, root()).string();
        EXPECT_TRUE(relative.starts_with(c.file_prefix)) << relative;
        auto after = files_under(root());
        EXPECT_EQ(after.erase(relative), 1u);
        EXPECT_EQ(after, before) << c.form;
        const std::string text = read_file(*written);
        EXPECT_TRUE(text.starts_with(c.head)) << text;
        EXPECT_TRUE(text.ends_with(c.tail)) << text;
    }
}

TEST_F(CockpitStateTest, ARecipientThatIsNotAnAgentNameIsRefused) {
    const bus::Bus bus{ws().root};
    ASSERT_TRUE(ws().ensure());
    const auto before = files_under(root());
    for (const auto& [form, shown] : std::vector<std::pair<std::string, std::string>>{
             {"to=../x", "../x"}, {"to=..", ".."}, {"to=.", "."}, {"to=a%2Fb", "a/b"}, {"to=x%0Ay", "x\\ny"}}) {
        auto written = post_form(bus, form + "&body=mission");
        ASSERT_FALSE(written) << form;
        EXPECT_TRUE(written.error().refused);
        EXPECT_EQ(written.error().message, "nom d'agent invalide : « " + shown + " »");
    }
    EXPECT_EQ(files_under(root()), before);
    EXPECT_FALSE(fs::exists(root() / "x"));

    // A name too long to be part of a file name is the form's fault too.
    auto too_long = post_form(bus, "to=" + std::string(300, 'a') + "&body=mission");
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().refused);
    EXPECT_EQ(too_long.error().message,
              "nom d'agent trop long : « " + std::string(40, 'a') + "… » (au plus 128 octets)");
    EXPECT_FALSE(post_form(bus, "to=" + std::string(kMaxRecipientBytes + 1, 'a') + "&body=mission"));
    EXPECT_EQ(files_under(root()), before);
    EXPECT_TRUE(post_form(bus, "to=" + std::string(kMaxRecipientBytes, 'a') + "&body=mission"));
}

// A message that cannot be written names the folder it was written to.
TEST_F(CockpitStateTest, AFailingBusIsReportedAsSuch) {
    fs::create_directories(root() / "bus");
    write_file(root() / "bus" / "global", "pas un dossier");
    const std::string refused = "écriture du message impossible (NotADirectory) : n'est pas un dossier dans « ";
    auto written = post_form(bus::Bus{ws().root}, "body=hi");
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().refused);
    EXPECT_EQ(written.error().message, refused + root().string() + "/bus/global »");
    EXPECT_FALSE(state_json(ws()));

    fs::remove_all(root() / "bus");
    write_file(root() / "bus", "pas un dossier");
    written = post_form(bus::Bus{ws().root}, "to=codex&body=hi");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, refused + root().string() + "/bus »");
}

}  // namespace
}  // namespace vorlane::server
