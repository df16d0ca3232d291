/*
 * Pins one observation down to the byte, then changes it to show how sealing, validation, cleaning
 * and reading react. The example, its canonical text, its seal and its stored line must stay in
 * step: the seal is the SHA-256 of the canonical text, and the stored line ends with it. Because a
 * changed sealed field breaks the seal, the validation table seals each observation again before
 * checking it. The reading tests edit the stored line and separate a line that merely reads from
 * one that is also valid.
 */
#include "usage/observation.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/json.hpp"

namespace vorlane::usage_ledger {
namespace {

// The example run: a sealed Work Plan observation of codex and zudar.
UsageObservation example() {
    UsageObservation o;
    o.schema = std::string(kObservationSchema);
    o.observation_id = "uo7";
    o.recorded_at = 100;
    o.project_id = "demo";
    o.run_id = "plan-7";
    o.intent = "workplan";
    o.task_class = "hard";
    o.agents = {"codex", "zudar"};
    o.elapsed_secs = 42;
    o.turns_total = 3;
    o.gate_runs = 2;
    o.retries = 1;
    o.terminal_status = "succeeded";
    o.gate_success = true;
    o.quota_before = "healthy";
    o.monthly_cost_status = "known";
    o.token_kind = "unknown";
    o.surface = "workplan";
    o.arrangement = "codex+zudar";
    // Sealing comes last because the digest covers the fields as they stand at this moment; a
    // sealed field set afterwards would make validate report an incoherent seal. execution_id and
    // quota_after stay unset and enter the sealed text as null.
    o.observation_sha256 = *o.compute_sha256();
    return o;
}

// The 22 sealed fields, keys in alphabetical order, absent values written as null. The token
// fields, the surface, the arrangement and the seal itself stay out. The digest is taken over
// these exact bytes, so a blank or another key order would give another seal.
constexpr const char* kExampleCanonical =
    R"({"agents":["codex","zudar"],"elapsed_secs":42,"execution_id":null,"failovers":0,"gate_runs":2,)"
    R"("gate_success":true,"human_interventions":0,"intent":"workplan","monthly_cost_status":"known",)"
    R"("observation_id":"uo7","personal_paths_stored":false,"project_id":"demo","quota_after":null,)"
    R"("quota_before":"healthy","raw_content_stored":false,"recorded_at":100,"retries":1,"run_id":"plan-7",)"
    R"("schema":"vorlane.usage-observation.v1","task_class":"hard","terminal_status":"succeeded","turns_total":3})";
// Also repeated at the end of kExampleLine, so a change to the canonical text has to be carried to
// both places.
constexpr const char* kExampleSeal = "550d2c73d38f503a7c693f2a580e713573386716c31684160bb80bb29e299ad1";
// The same observation as it is stored: 28 keys in declared order instead of alphabetical,
// unsealed fields included, the seal last and no line feed.
constexpr const char* kExampleLine =
    R"({"schema":"vorlane.usage-observation.v1","observation_id":"uo7","recorded_at":100,"project_id":"demo",)"
    R"("run_id":"plan-7","execution_id":null,"intent":"workplan","task_class":"hard","agents":["codex","zudar"],)"
    R"("elapsed_secs":42,"turns_total":3,"gate_runs":2,"retries":1,"failovers":0,"human_interventions":0,)"
    R"("terminal_status":"succeeded","gate_success":true,"quota_before":"healthy","quota_after":null,)"
    R"("monthly_cost_status":"known","measured_prompt_tokens":null,"measured_generated_tokens":null,)"
    R"("token_kind":"unknown","surface":"workplan","arrangement":"codex+zudar","raw_content_stored":false,)"
    R"("personal_paths_stored":false,"observation_sha256":"550d2c73d38f503a7c693f2a580e713573386716c31684160bb80bb29e299ad1"})";

std::string validation_of(const UsageObservation& o) {
    auto v = o.validate();
    return v ? "ok" : v.error();
}

TEST(UsageObservationSeal, ExampleCanonicalTextSealAndStoredLine) {
    const UsageObservation o = example();
    // Hashing the literal text first tells two failures apart: here the constants disagree with
    // each other, on the next line the code builds another canonical text.
    EXPECT_EQ(digest::sha256_hex(kExampleCanonical), kExampleSeal);
    EXPECT_EQ(o.observation_sha256, kExampleSeal);
    EXPECT_EQ(o.to_line(), kExampleLine);
    EXPECT_EQ(validation_of(o), "ok");

    // Present optional values and escaped text in the line.
    UsageObservation full = o;
    // The seal goes stale from here on, which to_line does not mind: it writes the stored one as
    // it is. A count of 0 must come out as 0 and not null, and an empty token kind stays empty.
    full.execution_id = "ex-1";
    full.quota_after = "low";
    full.measured_prompt_tokens = 1200;
    full.measured_generated_tokens = 0;
    full.token_kind = "";
    full.project_id = "a\"b\\c/é\x01";
    const std::string line = *full.to_line();
    EXPECT_NE(line.find(R"("project_id":"a\"b\\c/é\u0001")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("execution_id":"ex-1")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("quota_after":"low","monthly_cost_status":"known","measured_prompt_tokens":1200,)"
                        R"("measured_generated_tokens":0,"token_kind":"")"),
              std::string::npos)
        << line;

    // Text that is not UTF-8 cannot be sealed: the writer's own error comes back.
    UsageObservation bad = o;
    bad.intent = "work\xFFplan";
    auto seal = bad.compute_sha256();
    ASSERT_FALSE(seal);
    EXPECT_NE(seal.error().find("UTF-8"), std::string::npos) << seal.error();
    // validate stops at the vocabulary of intents before it gets to the seal, so the UTF-8 error
    // does not show here.
    EXPECT_EQ(validation_of(bad), "intention d'observation inconnue");
}

TEST(UsageObservationSeal, OnlyTheTwentyTwoSealedFieldsMoveTheSeal) {
    const UsageObservation base = example();
    struct Case {
        const char* name;
        std::function<void(UsageObservation&)> change;
        bool sealed;
    };
    // True marks a change that must move the digest. The order of the agents counts because the
    // list is sealed as it stands, without sorting. Replacing the stored seal moves nothing, since
    // compute_sha256 does not take it in. The sealed changes keep acceptable values, so that
    // validate gets as far as the seal and reports the mismatch.
    const std::vector<Case> cases = {
        {"retries", [](UsageObservation& o) { o.retries = 2; }, true},
        {"recorded_at", [](UsageObservation& o) { o.recorded_at = 101; }, true},
        {"agents order", [](UsageObservation& o) { o.agents = {"zudar", "codex"}; }, true},
        {"execution id", [](UsageObservation& o) { o.execution_id = "ex"; }, true},
        {"quota after", [](UsageObservation& o) { o.quota_after = "low"; }, true},
        {"gate success", [](UsageObservation& o) { o.gate_success = false; }, true},
        {"token kind", [](UsageObservation& o) { o.token_kind = "measured"; }, false},
        {"surface", [](UsageObservation& o) { o.surface = "operator"; }, false},
        {"arrangement", [](UsageObservation& o) { o.arrangement = "codex"; }, false},
        {"token counts", [](UsageObservation& o) { o.measured_prompt_tokens = 5; o.measured_generated_tokens = 6; },
         false},
        {"stored seal", [](UsageObservation& o) { o.observation_sha256 = "x"; }, false},
    };
    for (const auto& c : cases) {
        UsageObservation o = base;
        c.change(o);
        EXPECT_EQ(*o.compute_sha256() != kExampleSeal, c.sealed) << c.name;
        if (c.sealed) {
            EXPECT_EQ(validation_of(o), "empreinte d'observation incohérente") << c.name;
        }
    }
    // Outside the seal, the vocabularies still hold.
    UsageObservation o = base;
    o.token_kind = "measured";
    o.surface = "local_construct";
    o.arrangement = "";
    o.measured_prompt_tokens = 10;
    EXPECT_EQ(validation_of(o), "ok");
    o.surface = "desktop";
    EXPECT_EQ(validation_of(o), "surface d'observation inconnue");
}

TEST(UsageObservationValidate, FirstFailingCheckDecides) {
    struct Case {
        const char* name;
        std::function<void(UsageObservation&)> change;
        std::string expected;
    };
    // Some entries break two rules at once to fix the order of the checks: the schema wins over
    // the agents, the intent over the task class, the length of an arrangement over its
    // characters. Others mark the limits: one to eight agents, 200 bytes of arrangement. An id or
    // agent need only have something left after cleaning, so "Codex " passes and "**" does not.
    // The words of quota_before are not checked.
    const std::vector<Case> cases = {
        {"schema", [](auto& o) { o.schema = "vorlane.usage-observation.v2"; }, "schema d'observation inconnu"},
        {"schema before agents", [](auto& o) { o.schema = ""; o.agents.clear(); }, "schema d'observation inconnu"},
        {"observation id", [](auto& o) { o.observation_id = "***"; }, "observation d'observation vide"},
        {"project id", [](auto& o) { o.project_id = " "; }, "projet d'observation vide"},
        {"run id", [](auto& o) { o.run_id = ""; }, "run d'observation vide"},
        {"execution id", [](auto& o) { o.execution_id = "!?"; }, "execution d'observation vide"},
        {"no agent", [](auto& o) { o.agents.clear(); }, "agents d'observation hors bornes"},
        {"nine agents", [](auto& o) { o.agents = {"a", "b", "c", "d", "e", "f", "g", "h", "i"}; },
         "agents d'observation hors bornes"},
        {"eight agents", [](auto& o) { o.agents = {"a", "b", "c", "d", "e", "f", "g", "h"}; }, "ok"},
        {"one agent", [](auto& o) { o.agents = {"codex"}; }, "ok"},
        {"empty agent", [](auto& o) { o.agents = {"codex", "**"}; }, "agent d'observation vide"},
        {"uncleaned agent", [](auto& o) { o.agents = {"Codex "}; }, "ok"},
        {"intent", [](auto& o) { o.intent = "deploy"; }, "intention d'observation inconnue"},
        {"intent before task class", [](auto& o) { o.intent = "x"; o.task_class = "x"; },
         "intention d'observation inconnue"},
        {"task class", [](auto& o) { o.task_class = "Hard"; }, "classe de tâche d'observation inconnue"},
        {"terminal status capital", [](auto& o) { o.terminal_status = "Succeeded"; },
         "statut terminal d'observation inconnu"},
        {"terminal status cancelled", [](auto& o) { o.terminal_status = "cancelled"; }, "ok"},
        {"monthly cost", [](auto& o) { o.monthly_cost_status = "free"; }, "statut de coût mensuel inconnu"},
        {"surface", [](auto& o) { o.surface = "Orch"; }, "surface d'observation inconnue"},
        {"arrangement 200 bytes", [](auto& o) { o.arrangement = std::string(200, 'a'); }, "ok"},
        {"arrangement 201 bytes", [](auto& o) { o.arrangement = std::string(201, 'a'); },
         "arrangement d'observation trop long"},
        {"long before invalid", [](auto& o) { o.arrangement = std::string(201, ' '); },
         "arrangement d'observation trop long"},
        {"arrangement with a blank", [](auto& o) { o.arrangement = "codex zudar"; },
         "arrangement d'observation invalide"},
        {"arrangement accented", [](auto& o) { o.arrangement = "équipe"; }, "arrangement d'observation invalide"},
        {"arrangement all signs", [](auto& o) { o.arrangement = "A-1.b_2+c"; }, "ok"},
        {"token kind empty", [](auto& o) { o.token_kind = ""; }, "ok"},
        {"token kind estimated", [](auto& o) { o.token_kind = "estimated"; }, "ok"},
        {"token kind other", [](auto& o) { o.token_kind = "tokens"; }, "kind de tokens inconnu"},
        {"raw content", [](auto& o) { o.raw_content_stored = true; }, "observation non confidentielle refusée"},
        {"personal paths", [](auto& o) { o.personal_paths_stored = true; }, "observation non confidentielle refusée"},
        {"uncleaned project", [](auto& o) { o.project_id = "Projet Démo!"; }, "ok"},
        {"unchecked fields", [](auto& o) { o.observation_id = "x9"; o.quota_before = "plein"; o.turns_total = 0; },
         "ok"},
    };
    for (const auto& c : cases) {
        UsageObservation o = example();
        c.change(o);
        // A new seal rules out a mismatch as the reason for a refusal. Without it, "ok" entries
        // that change a sealed field would fail: the observation with eight agents would still
        // carry the seal made for two.
        if (auto seal = o.compute_sha256()) o.observation_sha256 = *seal;
        EXPECT_EQ(validation_of(o), c.expected) << c.name;
    }
    // The seal covers an id as stored, not as it would be cleaned.
    UsageObservation raw = example(), clean = example();
    // clean_id turns the first id into the second: the blank, the é and the exclamation mark go,
    // and capitals are lowered. If sealing cleaned the id, both digests would be equal.
    raw.project_id = "Projet Démo!";
    clean.project_id = "projetdmo";
    EXPECT_NE(raw.compute_sha256(), clean.compute_sha256());
}

TEST(UsageObservationClean, IdsAndQuotas) {
    // These 130 allowed characters exceed the limit of 120 by ten, so 65 a and 55 b remain. The
    // case with a leading star keeps the same 120, which shows that dropped characters do not
    // count towards the limit.
    const std::string allowed130 = std::string(65, 'a') + std::string(65, 'B');
    struct IdCase {
        std::string value;
        std::string label;
        std::string expected;
    };
    // Signs outside the allowed set are dropped, not refused: "ex:1/2" becomes "ex12", while the
    // hyphen, the full stop and the underscore stay. An id is refused when nothing is left, and
    // the label then opens the message.
    const std::vector<IdCase> ids = {
        {" Codex-2 ", "agent", "codex-2"},
        {"\u00a0run.1_x\u3000", "run", "run.1_x"},
        {"Projet Démo!", "projet", "projetdmo"},
        {"ex:1/2", "execution", "ex12"},
        {"****", "agent", "error:agent d'observation vide"},
        {"", "projet", "error:projet d'observation vide"},
        {"é", "observation", "error:observation d'observation vide"},
        {allowed130, "run", std::string(65, 'a') + std::string(55, 'b')},
        {"*" + allowed130, "run", std::string(65, 'a') + std::string(55, 'b')},
    };
    for (const auto& c : ids) {
        auto r = clean_id(c.value, c.label);
        EXPECT_EQ(r ? *r : "error:" + r.error(), c.expected) << c.value;
    }

    // A quota is trimmed and lowered, then has to be one of six words. Unlike an id it loses no
    // signs, so "low!" gives no value instead of "low". An unknown word is treated as absent and
    // raises no error.
    const std::vector<std::pair<std::string, std::optional<std::string>>> quotas = {
        {" Healthy ", "healthy"}, {"LOW", "low"},       {"critical", "critical"}, {"exhausted", "exhausted"},
        {"unlimited", "unlimited"}, {"unknown", "unknown"}, {"full", std::nullopt},    {"", std::nullopt},
        {"  ", std::nullopt},       {"low!", std::nullopt},
    };
    for (const auto& [value, expected] : quotas) EXPECT_EQ(clean_quota(value), expected) << value;
    EXPECT_EQ(default_token_kind(), "unknown");
    EXPECT_EQ(default_surface(), "unknown");
}

// The example's stored line with one change made on its JSON form.
std::string line_with(const std::function<void(json::OrderedJson&)>& change) {
    // The ordered parse keeps the keys as the line has them, so the result differs from the
    // example by the change alone. The seal is not computed again: a changed sealed field leaves a
    // line that may read but does not validate.
    auto j = json::parse_strict_ordered(kExampleLine);
    EXPECT_TRUE(j);
    change(*j);
    return json::dump_compact(*j);
}

TEST(UsageObservationRead, StrictReaderOfOneLine) {
    auto read = UsageObservation::from_line(kExampleLine);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_line(), kExampleLine);
    EXPECT_EQ(validation_of(*read), "ok");

    // The array form is read by position, so the values must follow the declared order of the
    // keys. The shorter array loses its last value, the seal, which has no default.
    const json::OrderedJson as_object = *json::parse_strict_ordered(kExampleLine);
    json::OrderedJson as_array = json::OrderedJson::array();
    for (const auto& [key, value] : as_object.items()) as_array.push_back(value);
    const std::string array_line = json::dump_compact(as_array);
    as_array.erase(as_array.size() - 1);
    const std::string short_array_line = json::dump_compact(as_array);

    struct Case {
        const char* name;
        std::string line;
        bool accepted;
    };
    // Accepted means that the line reads, not that its seal holds: turns_total at 4294967295 is
    // accepted although the old seal no longer fits. One more overflows 32 bits and is refused,
    // not wrapped. Types are strict, so 42.0 is not an integer and "true" in quotes is not a flag.
    // A missing optional value is tolerated and an unknown key ignored, but a repeated key refuses
    // the line.
    const std::vector<Case> cases = {
        {"surrounding white space", std::string(" \t") + kExampleLine + " ", true},
        {"extra key", line_with([](auto& j) { j["note"] = 1; }), true},
        {"keys in another order", json::dump_compact(*json::parse_strict(kExampleLine)), true},
        {"array of the 28 values", array_line, true},
        {"array of 27 values", short_array_line, false},
        {"observation_id twice", std::string(kExampleLine).insert(1, R"("observation_id":"uo8",)"), false},
        {"second value after the object", std::string(kExampleLine) + " {}", false},
        {"two objects", std::string(kExampleLine) + kExampleLine, false},
        {"missing quota_after", line_with([](auto& j) { j.erase("quota_after"); }), true},
        {"missing execution_id", line_with([](auto& j) { j.erase("execution_id"); }), true},
        {"missing gate_success", line_with([](auto& j) { j.erase("gate_success"); }), false},
        {"missing observation_sha256", line_with([](auto& j) { j.erase("observation_sha256"); }), false},
        {"turns_total beyond 32 bits", line_with([](auto& j) { j["turns_total"] = 4294967296ull; }), false},
        {"turns_total at 32 bits", line_with([](auto& j) { j["turns_total"] = 4294967295u; }), true},
        {"negative recorded_at", line_with([](auto& j) { j["recorded_at"] = -1; }), false},
        {"fractional elapsed", line_with([](auto& j) { j["elapsed_secs"] = 42.0; }), false},
        {"flag as text", line_with([](auto& j) { j["gate_success"] = "true"; }), false},
        {"agent not a text", line_with([](auto& j) { j["agents"] = {"codex", 1}; }), false},
        {"agents not a list", line_with([](auto& j) { j["agents"] = "codex"; }), false},
        {"null token kind", line_with([](auto& j) { j["token_kind"] = nullptr; }), false},
        {"null schema", line_with([](auto& j) { j["schema"] = nullptr; }), false},
        {"tokens as text", line_with([](auto& j) { j["measured_prompt_tokens"] = "12"; }), false},
        {"a bare value", "42", false},
        {"empty line", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UsageObservation::from_line(c.line).has_value(), c.accepted) << c.name;

    // The first three keys fall back to defaults and lie outside the seal, so they cannot cause
    // the mismatch found below. A missing quota_before turns "healthy" into null in the sealed
    // text.
    auto defaults = UsageObservation::from_line(line_with([](auto& j) {
        j.erase("token_kind");
        j.erase("surface");
        j.erase("arrangement");
        j.erase("quota_before");
    }));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->token_kind, "unknown");
    EXPECT_EQ(defaults->surface, "unknown");
    EXPECT_EQ(defaults->arrangement, "");
    EXPECT_FALSE(defaults->quota_before);
    // quota_before is sealed: reading it as absent breaks the seal.
    EXPECT_EQ(validation_of(*defaults), "empreinte d'observation incohérente");

    auto tokens = UsageObservation::from_line(
        line_with([](auto& j) { j["measured_prompt_tokens"] = 7; j["token_kind"] = "measured"; }));
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->measured_prompt_tokens, 7u);
    EXPECT_EQ(validation_of(*tokens), "ok");
}

// Changes the first match alone. A missing match is recorded as a failure, because the unchanged
// line would otherwise be tested under the name of a case it does not represent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << from << " not in " << text;
    else text.replace(at, from.size(), to);
    return text;
}

// The example line with its seal replaced by the digest of `canonical`.
std::string sealed_over(const std::string& line, const std::string& canonical) {
    // The caller chooses the text that is hashed. With a fitting seal, turns_total at 4294967296
    // is refused for its range and not for its seal. `line` must still carry the example's seal,
    // or replaced records a failure.
    return replaced(line, kExampleSeal, digest::sha256_hex(canonical));
}

// The example line after `change`, resealed and written by the writer.
std::string written(const std::function<void(UsageObservation&)>& change) {
    UsageObservation o = example();
    change(o);
    // Sealing after the change leaves a refusal to validate's other checks, such as the one on an
    // empty agent list. The change must keep the text UTF-8, or there is no seal to take.
    o.observation_sha256 = *o.compute_sha256();
    return *o.to_line();
}

// Every reader of the ledger goes through read_valid, which checks a line in
// the writer's own form on its bytes and sends any other to the strict
// reader. Both must answer alike on every line: the same observation, or
// none. The table holds lines in the writer's form and lines just beside it.
TEST(UsageObservationRead, TheWritersFormAndTheStrictReaderAgree) {
    const std::string line = kExampleLine;
    const std::string canonical = kExampleCanonical;
    // The array form: the 28 values in declared order.
    std::string array = "[";
    for (const auto& value : json::OrderedJson::parse(line)) array += (array.size() > 1 ? "," : "") + value.dump();
    array += "]";
    // Valid asks for more than reading: the observation must pass validate, seal included.
    // Changing elapsed_secs from 42 to 43 leaves a readable line that is not valid.
    struct Case {
        const char* name;
        std::string line;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"the writer's line", line, true},
        {"a seal with one digit changed", replaced(line, "550d2c73", "550d2c74"), false},
        {"a seal in upper case", replaced(line, "550d2c73d38f", "550D2C73D38F"), false},
        {"a sealed count changed", replaced(line, "\"elapsed_secs\":42", "\"elapsed_secs\":43"), false},
        {"a sealed agent changed", replaced(line, "[\"codex\",\"zudar\"]", "[\"codex\",\"grok\"]"), false},
        {"a sealed flag changed", replaced(line, "\"gate_success\":true", "\"gate_success\":false"), false},
        {"an unsealed field changed", replaced(line, "\"surface\":\"workplan\"", "\"surface\":\"orch\""), true},
        {"unsealed token counts", written([](auto& o) {
             o.token_kind = "measured";
             o.measured_prompt_tokens = 18446744073709551615ull;
             o.measured_generated_tokens = 0;
         }), true},
        {"an escape the writer does not use, same value", replaced(line, "\"plan-7\"", "\"plan-\\u0037\""), true},
        {"a seal over that escape as written",
         sealed_over(replaced(line, "\"plan-7\"", "\"plan-\\u0037\""), replaced(canonical, "\"plan-7\"", "\"plan-\\u0037\"")),
         false},
        {"a solidus escaped", replaced(line, "\"plan-7\"", "\"plan\\/7\""), false},
        {"a solidus escaped, sealed over its value",
         sealed_over(replaced(line, "\"plan-7\"", "\"plan\\/7\""), replaced(canonical, "\"plan-7\"", "\"plan/7\"")),
         true},
        {"a control character as the writer escapes it", written([](auto& o) { o.observation_id = "uo\x1f" "7"; }),
         true},
        {"the same in upper-case hexadecimal",
         replaced(written([](auto& o) { o.observation_id = "uo\x1f" "7"; }), "\\u001f", "\\u001F"), true},
        {"a tab written long", replaced(written([](auto& o) { o.observation_id = "uo\t7"; }), "\\t", "\\u0009"),
         true},
        {"quotes and backslashes", written([](auto& o) { o.project_id = "de\"m\\o"; }), true},
        {"letters beyond ASCII", written([](auto& o) { o.project_id = "démo-été"; }), true},
        {"a byte that is not UTF-8", replaced(line, "\"demo\"", "\"d\xE9mo\""), false},
        {"the keys in another order", replaced(replaced(line, "\"schema\":\"vorlane.usage-observation.v1\",", ""),
                                               "\"observation_id\":\"uo7\",",
                                               "\"observation_id\":\"uo7\",\"schema\":\"vorlane.usage-observation.v1\","),
         true},
        {"an extra key", replaced(line, "}", ",\"note\":1}"), true},
        {"a repeated key", replaced(line, "\"retries\":1,", "\"retries\":1,\"retries\":1,"), false},
        {"blanks between the tokens", replaced(line, "\"recorded_at\":100", "\"recorded_at\" : 100"), true},
        {"the array form", array, true},
        {"a fraction", replaced(line, "\"recorded_at\":100", "\"recorded_at\":100.0"), false},
        {"an exponent", replaced(line, "\"recorded_at\":100", "\"recorded_at\":1e2"), false},
        {"a leading zero", replaced(line, "\"recorded_at\":100", "\"recorded_at\":0100"), false},
        {"a negative count", replaced(line, "\"failovers\":0", "\"failovers\":-1"), false},
        {"a count beyond 32 bits",
         sealed_over(replaced(line, "\"turns_total\":3", "\"turns_total\":4294967296"),
                     replaced(canonical, "\"turns_total\":3", "\"turns_total\":4294967296")),
         false},
        {"the largest 32-bit count", written([](auto& o) { o.turns_total = 4294967295u; }), true},
        {"a time beyond 64 bits", replaced(line, "\"recorded_at\":100", "\"recorded_at\":18446744073709551616"),
         false},
        {"null for a required text", replaced(line, "\"intent\":\"workplan\"", "\"intent\":null"), false},
        {"an execution id", written([](auto& o) { o.execution_id = "opx-1"; }), true},
        {"no agent", written([](auto& o) { o.agents.clear(); }), false},
        {"an unknown intent, sealed", written([](auto& o) { o.intent = "deploy"; }), false},
        {"raw content stored, sealed", written([](auto& o) { o.raw_content_stored = true; }), false},
        {"a cut line", line.substr(0, line.size() - 2), false},
        {"content after the object", line + "x", false},
        {"a blank after the object", line + " ", true},
        {"an empty line", "", false},
    };
    for (const auto& c : cases) {
        const auto fast = UsageObservation::read_valid(c.line);
        const auto strict = UsageObservation::read_valid_strict(c.line);
        EXPECT_EQ(fast.has_value(), c.valid) << c.name << "\n" << c.line;
        // A disagreement has to stop the test here, since the comparison below takes the value of
        // both results and one of them would be empty.
        ASSERT_EQ(fast.has_value(), strict.has_value()) << c.name << "\n" << c.line;
        if (fast) {
            // Agreeing on validity is not enough: the fields must match too. Writing both
            // observations out again compares all 28 of them, and works for the array form or
            // reordered keys because both results return to the writer's form.
            EXPECT_EQ(*fast->to_line(), *strict->to_line()) << c.name;
        }
    }
}

}  // namespace
}  // namespace vorlane::usage_ledger
