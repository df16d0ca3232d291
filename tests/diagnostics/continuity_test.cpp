// Continuity states: the rules every stored state satisfies, the strict
// reader and the listing of the "continuity" folder.

#include "diagnostics/continuity.hpp"
#include "workspace/continuation_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/fixtures.hpp"
#include "support/json.hpp"

namespace vorlane::continuity {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// Checks the continuity record at three levels: validate and its helpers judge and normalise a
// state, parse reads one from JSON text, and list gathers those stored in a folder. The tests
// mostly start from valid_state, which passes every rule, and spoil one thing, so a failure points
// to one rule. valid_json is that state serialised for the reader's cases, and the ContinuityList
// fixture writes variants of it to disk. kSeal is already in the form validate leaves a digest in,
// 64 lowercase characters.
const std::string kSeal(64, 'a');

// The values hold together: created 100, updated 200, next retry 300, one retry out of three. The
// waiting status matters too, since validate clears the next retry time of a succeeded state.
ContinuityState valid_state() {
    ContinuityState s;
    s.schema = std::string(kSchema);
    s.run_id = "run-1";
    s.journey_id = "journey-1";
    s.project_id = "proj";
    s.plan_file = "generated-plans/run-1.toml";
    s.required_agents = {"codex"};
    s.execution_policy_sha256 = kSeal;
    s.created_at = 100;
    s.updated_at = 200;
    s.status = std::string(kWaitingResources);
    s.retry_count = 1;
    s.max_retries = 3;
    s.next_retry_at = 300;
    s.last_reason = "quota_exhausted";
    s.human_go_recorded = true;
    return s;
}

// Messages are compared exactly, so the table also fixes which rule speaks when several could. "co
// dex" gets the identifier message and "gpt" the unknown agent one: the shape of a name is judged
// before the roster is consulted.
TEST(ContinuityValidate, RulesInOrderWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(ContinuityState&)> change;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"valid", [](ContinuityState&) {}, ""},
        {"other schema", [](ContinuityState& s) { s.schema = "vorlane-continuity-state-v2"; },
         "schema de continuite inconnu"},
        {"run id of 121 characters", [](ContinuityState& s) { s.run_id = std::string(121, 'r'); },
         "identifiant de continuite invalide"},
        {"run id holding a slash", [](ContinuityState& s) { s.run_id = "a/b"; }, "identifiant de continuite invalide"},
        {"project id empty after trimming", [](ContinuityState& s) { s.project_id = "  "; },
         "identifiant de continuite invalide"},
        {"plan under another folder", [](ContinuityState& s) { s.plan_file = "plans/x.toml"; },
         "le Work Plan doit rester sous generated-plans"},
        {"agent outside the roster", [](ContinuityState& s) { s.required_agents = {"codex", "gpt"}; },
         "agent de continuite inconnu"},
        {"agent named with a capital", [](ContinuityState& s) { s.required_agents = {"Zudar"}; },
         "agent de continuite inconnu"},
        {"agent that is not an identifier", [](ContinuityState& s) { s.required_agents = {"co dex"}; },
         "identifiant de continuite invalide"},
        {"digest of 63 characters", [](ContinuityState& s) { s.execution_policy_sha256 = std::string(63, 'a'); },
         "empreinte de politique de continuité invalide"},
        {"no agent", [](ContinuityState& s) { s.required_agents.clear(); }, "continuite sans agent autorise"},
        {"bad digest is reported before no agent",
         [](ContinuityState& s) {
             // Two faults at once. Swapping the two checks in validate would fail here, although
             // each fault alone would still be reported properly.
             s.required_agents.clear();
             s.execution_policy_sha256 = "x";
         },
         "empreinte de politique de continuité invalide"},
        {"status paused", [](ContinuityState& s) { s.status = "paused"; }, "etat de continuite inconnu"},
        {"status with a capital", [](ContinuityState& s) { s.status = "Building"; }, "etat de continuite inconnu"},
        {"max retries 0", [](ContinuityState& s) { s.max_retries = 0; }, "chronologie ou politique de reprise invalide"},
        {"max retries 51", [](ContinuityState& s) { s.max_retries = 51; },
         "chronologie ou politique de reprise invalide"},
        {"updated before created", [](ContinuityState& s) { s.updated_at = 99; },
         "chronologie ou politique de reprise invalide"},
        {"retry count above the maximum",
         [](ContinuityState& s) {
             // validate does not bound the retry count by the maximum: 70 passes with a maximum of
             // 50. The case also shows 50 accepted, right beside the refused 51.
             s.max_retries = 50;
             s.retry_count = 70;
         },
         ""},
        {"no human GO", [](ContinuityState& s) { s.human_go_recorded = false; }, "frontiere de continuite invalide"},
        {"raw content", [](ContinuityState& s) { s.raw_content_stored = true; }, "frontiere de continuite invalide"},
        {"personal paths", [](ContinuityState& s) { s.personal_paths_stored = true; },
         "frontiere de continuite invalide"},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, because both the change and validate itself modify it.
        ContinuityState s = valid_state();
        c.change(s);
        auto r = s.validate();
        if (c.error.empty())
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        else
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
    }
}

// validate rewrites the state it is given, so a caller that goes on using the state sees the
// cleaned values.
TEST(ContinuityValidate, NormalisesTheStateInPlace) {
    ContinuityState s = valid_state();
    s.run_id = "  run-1 ";
    s.plan_file = " generated-plans\\nested\\run-1.toml ";
    // Trimmed, sorted and without duplicates: three entries become codex, zudar.
    s.required_agents = {"zudar", " codex", "zudar"};
    // With its leading space the digest has 65 characters, so it has to be trimmed before its
    // length is judged; its capitals are then lowered to give kSeal.
    s.execution_policy_sha256 = " " + std::string(64, 'A');
    // A finished run has no retry to come, so 999 must become 0 below.
    s.status = std::string(kSucceeded);
    s.next_retry_at = 999;
    s.last_reason = "stopped token=s3cr3t";
    ASSERT_TRUE(s.validate());
    EXPECT_EQ(s.run_id, "run-1");
    EXPECT_EQ(s.plan_file, "generated-plans/nested/run-1.toml");
    EXPECT_EQ(s.required_agents, (std::vector<std::string>{"codex", "zudar"}));
    EXPECT_EQ(s.execution_policy_sha256, kSeal);
    EXPECT_EQ(s.next_retry_at, 0u);
    // Only the absence of the secret is required; the text put in its place is left free.
    EXPECT_EQ(s.last_reason.find("s3cr3t"), std::string::npos);

    // The counterpart: a waiting state keeps its 300, so the reset depends on the status and is
    // not applied blindly.
    ContinuityState waiting = valid_state();
    ASSERT_TRUE(waiting.validate());
    EXPECT_EQ(waiting.next_retry_at, 300u);
}

TEST(ContinuityPlanFile, SeparatorsAreUnifiedBeforeComponentsAreJudged) {
    const std::string invalid = "chemin de Work Plan de continuite invalide";
    const std::string outside = "le Work Plan doit rester sous generated-plans";
    // A malformed path and a well-formed path elsewhere get different messages. Dot components are
    // refused rather than resolved, even when the result would fall back under generated-plans. If
    // backslashes were converted after the check, "generated-plans\..\..\x.toml" would pass as a
    // single component without any "..". The folder is compared as a whole component, so
    // "generated-plans-2" is outside.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"generated-plans/run.toml", "generated-plans/run.toml"},
        {"generated-plans\\run.toml", "generated-plans/run.toml"},
        {"\tgenerated-plans/a/b.toml ", "generated-plans/a/b.toml"},
        {"generated-plans\\..\\..\\x.toml", invalid},
        {"generated-plans/../generated-plans/x.toml", invalid},
        {"generated-plans/a\\..\\x.toml", invalid},
        {"/generated-plans/x.toml", invalid},
        {"\\generated-plans\\x.toml", invalid},
        {"./generated-plans/x.toml", invalid},
        {"generated-plans/./x.toml", invalid},
        {"generated-plans//x.toml", invalid},
        {"generated-plans/x.json", invalid},
        {"generated-plans/x.TOML", invalid},
        {"generated-plans/.toml", invalid},
        {"generated-plans/x.toml/", invalid},
        {"", invalid},
        {"plans/x.toml", outside},
        {"x.toml", outside},
        {"generated-plans-2/x.toml", outside},
    };
    for (const auto& [input, expected] : cases) {
        auto r = clean_plan_file(input);
        EXPECT_EQ(r ? *r : r.error(), expected) << input;
    }
}

TEST(ContinuityRetryableReason, ExactReasonsAfterTrimming) {
    for (const char* yes : {"max_turns", "  quota_exhausted\n", "client_attention_required", "process_interrupted",
                            "resources_unavailable", "resume_gate_red"})
        EXPECT_TRUE(retryable_reason(yes)) << yes;
    // The match is on the whole reason, case included: "gate_red" is refused although
    // "resume_gate_red" is accepted.
    for (const char* no : {"Quota_exhausted", "gate_red", "", "human_cancelled", "quota exhausted"})
        EXPECT_FALSE(retryable_reason(no)) << no;
}

OrderedJson valid_json() { return valid_state().to_json(); }

TEST(ContinuityParse, StrictReader) {
    // Keys in another order are read; a key the record does not know is refused.
    OrderedJson reordered;
    const OrderedJson base = valid_json();
    // OrderedJson keeps the order of insertion, so walking the base backwards really reverses the
    // keys in the text.
    for (auto it = base.rbegin(); it != base.rend(); ++it) reordered[it.key()] = it.value();
    auto read = parse(json::dump_pretty(reordered));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_json(), base);
    reordered["note"] = "not a key of the record";
    EXPECT_FALSE(parse(json::dump_pretty(reordered)));

    // An absent digest falls back to that of the default policy, whereas a null one is refused
    // further down: the default covers a missing key, not a bad value.
    OrderedJson no_seal = base;
    no_seal.erase("execution_policy_sha256");
    auto defaulted = parse(json::dump_pretty(no_seal));
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->execution_policy_sha256, default_policy_sha256());
    EXPECT_EQ(default_policy_sha256(),
              *execution_profile::policy_sha256(execution_profile::ContinuationPolicy::make_default()));

    struct Case {
        const char* name;
        std::function<std::string()> text;
    };
    // The inner lambda copies key and value because it runs after this call has returned, when
    // references to the parameters would dangle.
    auto with = [&](const char* key, OrderedJson value) {
        return [=] {
            OrderedJson j = valid_json();
            j[key] = value;
            return json::dump_pretty(j);
        };
    };
    auto without = [&](const char* key) {
        return [=] {
            OrderedJson j = valid_json();
            j.erase(key);
            return json::dump_pretty(j);
        };
    };
    // Each text breaks one rule of the reader. 4294967296 is one above the largest 32-bit value: a
    // reader that narrowed it would get 0 and accept the state.
    const std::vector<Case> refused = {
        {"no next retry time", without("next_retry_at")},
        {"null next retry time", with("next_retry_at", nullptr)},
        {"null policy digest", with("execution_policy_sha256", nullptr)},
        {"no last reason", without("last_reason")},
        {"retry count wider than 32 bits", with("retry_count", 4294967296ull)},
        {"negative creation time", with("created_at", -1)},
        {"fractional update time", with("updated_at", 200.5)},
        {"flag as a number", with("human_go_recorded", 1)},
        {"agents as a text", with("required_agents", "codex")},
        {"agent as a number", with("required_agents", OrderedJson::array({"codex", 3}))},
        {"invalid state", with("status", "paused")},
        {"duplicated key",
         [&] {
             // The last character of the dump makes way for a second status and a new closing
             // brace. A plain JSON parser commonly keeps the last of two equal keys without
             // complaint, so the reader has to look for duplicates itself.
             std::string t = json::dump_pretty(valid_json());
             return t.substr(0, t.size() - 1) + ",\"status\":\"building\"}";
         }},
        {"trailing content", [&] { return json::dump_pretty(valid_json()) + " {}"; }},
        {"an array", [] { return std::string("[]"); }},
        {"not UTF-8",
         [&] {
             std::string t = json::dump_pretty(valid_json());
             // The byte 0xff never occurs in valid UTF-8, so this spoils the encoding while the
             // JSON structure stays intact.
             t.replace(t.find("quota_exhausted"), 5, "quo\xff");
             return t;
         }},
    };
    for (const auto& c : refused) EXPECT_FALSE(parse(c.text())) << c.name;
    // Blank space after the object is accepted, unlike the second value refused above.
    EXPECT_TRUE(parse(json::dump_pretty(valid_json()) + " \n"));
}

class ContinuityList : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
    // Writes the file directly, without validating, so that invalid states and names that differ
    // from the run id can be stored.
    void store(const std::string& file, ContinuityState s) {
        testing::write_file(continuity_dir(ws()) / file, json::dump_pretty(s.to_json()));
    }
    // Updates must not precede the creation time of 100 set by valid_state; 100 itself is allowed,
    // as "inside" shows below.
    static ContinuityState at(const std::string& run, std::uint64_t updated) {
        ContinuityState s = valid_state();
        s.run_id = run;
        s.updated_at = updated;
        return s;
    }
};

TEST_F(ContinuityList, MissingFolderGivesNothing) { EXPECT_TRUE(list(ws(), 10).empty()); }

TEST_F(ContinuityList, ValidStatesMostRecentlyUpdatedFirst) {
    store("old.json", at("old", 150));
    store("new.json", at("new", 900));
    store("mid.json", at("  mid ", 500));
    // The entries that must be left out carry times from 990 to 999, above the 900 of "new", so
    // any that slipped through would come first in the list.
    ContinuityState bad = at("bad", 999);
    bad.required_agents = {"gpt"};
    store("bad.json", bad);
    store("kept.json.bak", at("bak", 990));
    store(".kept.json.1.2.tmp", at("tmp", 991));
    store("other.txt", at("txt", 992));
    // The run id comes from the content, not from the file name.
    store("name-differs.json", at("inside", 100));
    testing::write_file(continuity_dir(ws()) / "broken.json", "{");
    // A folder with a matching name and the broken file beside it must be passed over without
    // costing the valid states.
    fs::create_directories(continuity_dir(ws()) / "folder.json");

    const auto states = list(ws(), 10);
    std::vector<std::string> runs;
    for (const auto& s : states) runs.push_back(s.run_id);
    EXPECT_EQ(runs, (std::vector<std::string>{"new", "mid", "old", "inside"}));
    EXPECT_TRUE(list(ws(), 0).empty());
    EXPECT_EQ(list(ws(), 2).size(), 2u);
}

TEST_F(ContinuityList, LimitIsCappedAt200) {
    // Updates run from 200 for r0 to 404 for r204. Capped at 200, the list keeps r204 down to r5
    // and drops the five oldest, so it must sort before it cuts: a folder is not read in any set
    // order.
    for (int i = 0; i < 205; ++i) store("r" + std::to_string(i) + ".json", at("r" + std::to_string(i), 200 + i));
    const auto states = list(ws(), 500);
    ASSERT_EQ(states.size(), 200u);
    EXPECT_EQ(states.front().run_id, "r204");
    EXPECT_EQ(states.back().run_id, "r5");
}

}  // namespace
}  // namespace vorlane::continuity
