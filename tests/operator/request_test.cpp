/*
 * Checks Operator requests from single fields up to the stored file. The first suite works in
 * memory: it cleans ids and digests, checks tasks and teams, recomputes the digests, then breaks a
 * valid record one field at a time. The store suites write records into a workspace and read them
 * back through load, list and list_unlocked, with persist_unlocked and collect_unlocked called
 * while lock_store's result is held. Records come from make_request, whose defaults the expected
 * values rely on: created and updated at 1000, expiring at 1900. Refusals are compared by their
 * exact French message, an empty outcome meaning acceptance.
 */
#include "operator/request.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "operator/operator_fixtures.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"
#include "support/race.hpp"
#include "support/text.hpp"
#include "diagnostics/redaction.hpp"

namespace vorlane::operator_ {
namespace {

using testing::make_request;
using vorlane::testing::outcome;
using vorlane::testing::read_file;
using vorlane::testing::write_file;
namespace fs = std::filesystem;

TEST(OperatorRequestRules, IdentifiersDigestsAndTasks) {
    // Blanks at both ends are dropped before the check, while dash, underscore, dot and colon are
    // accepted inside. The second argument is the noun the refusal message carries.
    EXPECT_EQ(clean_id("  op-1_a.b:c \t", "demande"), "op-1_a.b:c");
    EXPECT_EQ(clean_id(std::string(120, 'x'), "demande"), std::string(120, 'x'));
    // 121 characters is one past the limit. The slash matters beyond form, since the id becomes a
    // file name in the store; a text of blanks is refused like an empty one because trimming comes
    // first.
    for (const std::string& bad : {std::string(121, 'x'), std::string("a b"), std::string("a/b"), std::string(""),
                                  std::string("  "), std::string("é")})
        EXPECT_EQ(outcome(clean_id(bad, "projet")), "identifiant projet invalide") << bad;

    const std::string upper(64, 'A');
    // The cleaned digest is trimmed and lowered, so later comparisons are between lowercase texts.
    // Cleaning does not repair a wrong length or a letter outside hexadecimal, such as g.
    EXPECT_EQ(clean_sha256(" " + upper + "\n"), std::string(64, 'a'));
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')})
        EXPECT_EQ(outcome(clean_sha256(bad)), "empreinte SHA-256 invalide") << bad;

    const std::string refused = "mission Operator attendue entre 8 et 12000 caracteres";
    EXPECT_EQ(outcome(validate_task("12345678")), "");
    EXPECT_EQ(outcome(validate_task("éééééééé")), "");  // characters, not bytes
    EXPECT_EQ(outcome(validate_task("1234567")), refused);
    EXPECT_EQ(outcome(validate_task(std::string(12000, 'x'))), "");
    EXPECT_EQ(outcome(validate_task(std::string(12001, 'x'))), refused);
    // Nine characters are within the length limits, so the NUL is what gets this refused. The
    // explicit 9 keeps the string from ending at the NUL, and the split literal keeps the digits
    // after \0 from being read as part of an octal escape.
    EXPECT_EQ(outcome(validate_task(std::string("1234\0" "5678", 9))), refused);
}

TEST(OperatorRequestRules, TeamRules) {
    // Names are trimmed before they are compared, so "codex" and " codex" are one agent twice, but
    // case is kept: "Zudar" is unknown where "zudar" is accepted. A malformed name and "cuda" each
    // get their own message instead of the unknown-agent one. For consult_then_build, zudar with
    // qwen counts as one cloud agent, zudar with codex as two.
    struct Case {
        std::vector<std::string> names;
        std::string intent, message;
    } cases[] = {
        {{"codex"}, "consult_only", ""},
        {{"qwen"}, "anything", ""},  // no cloud agent needed but for a build
        {{}, "consult_only", "la demande exige entre 1 et 6 agents"},
        {{"zudar", "grok", "codex", "kimi", "qwen", "phi", "mistral"}, "consult_only",
         "la demande exige entre 1 et 6 agents"},
        {{"Zudar"}, "consult_only", "agent Operator inconnu: Zudar"},
        {{" codex "}, "consult_only", ""},
        {{"codex", " codex"}, "consult_only", "un agent Operator ne peut apparaitre qu'une fois"},
        {{"a b"}, "consult_only", "identifiant agent invalide"},
        {{"cuda"}, "consult_only", "worker GPU interdit dans la consultation"},
        {{"zudar", "qwen"}, "consult_then_build", "consult_then_build exige deux agents cloud pour implementation et revue"},
        {{"zudar", "codex"}, "consult_then_build", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(validate_agents(c.names, c.intent)), c.message) << text::join(c.names, ",");
}

TEST(OperatorRequestRules, DigestsCoverTheirLinesOnly) {
    auto r = make_request("op1");
    // The eight lines are schema, request id, project, intent, task digest, team joined by commas,
    // creation and expiry, with no newline after the last. A revoke token digest adds a ninth
    // line; without one, nothing is added, not even an empty line.
    const std::string eight = "vorlane-operator-request-v1\nop1\ndemo\nconsult_only\n" + r.task_sha256 +
                              "\ncodex,qwen\n1000\n1900";
    EXPECT_EQ(r.request_sha256, digest::sha256_hex(eight + "\n" + std::string(64, 'a')));
    auto no_token = make_request("op1", "pending", 1000, 1900, {"codex", "qwen"}, "consult_only", "demo", std::nullopt);
    EXPECT_EQ(no_token.request_sha256, digest::sha256_hex(eight));
    // The request id and the times are left out, so the same task sent again to the same team in
    // the same project gets the same digest under a new id.
    EXPECT_EQ(r.dedupe_sha256, digest::sha256_hex("operator-dedupe-v1\ndemo\nconsult_only\n" + r.task_sha256 +
                                                  "\ncodex,qwen"));
    // The team's order is part of the deduplication digest.
    EXPECT_NE(dedupe_digest("demo", "consult_only", r.task_sha256, {"qwen", "codex"}), r.dedupe_sha256);

    // Transitions change fields the immutable digest does not cover.
    auto moved = r;
    moved.status = "declined";
    moved.updated_at = 1500;
    moved.reason = "non";
    EXPECT_EQ(immutable_digest(moved), r.request_sha256);
}

TEST(OperatorRequestRules, ValidationStopsAtTheFirstBrokenRule) {
    using Edit = std::function<void(OperatorRequest&)>;
    // Each edit starts from a valid record, and the message tells which rule spoke first. An
    // expiry of 1000 breaks both the chronology and the immutable digest, and the chronology is
    // reported; an expiry of 9000 is a possible time, so the digest catches it. Adding " encore"
    // leaves the task long enough but no longer matching its digest, whereas trailing blanks do
    // not count in that comparison.
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    } cases[] = {
        {"valid", [](OperatorRequest&) {}, ""},
        {"schema", [](OperatorRequest& r) { r.schema = "v0"; }, "schema de demande Operator inconnu"},
        {"request id", [](OperatorRequest& r) { r.request_id = "op 1"; }, "identifiant demande invalide"},
        {"project id", [](OperatorRequest& r) { r.project_id = ""; }, "identifiant projet invalide"},
        {"intent", [](OperatorRequest& r) { r.intent = "build"; }, "intention Operator inconnue"},
        {"short task", [](OperatorRequest& r) { r.task = "court"; },
         "mission Operator attendue entre 8 et 12000 caracteres"},
        {"untrimmed task", [](OperatorRequest& r) { r.task += " \n"; }, ""},
        {"task digest", [](OperatorRequest& r) { r.task += " encore"; }, "empreinte de mission incoherente"},
        {"team", [](OperatorRequest& r) { r.selected_agents = {"codex", "codex"}; },
         "un agent Operator ne peut apparaitre qu'une fois"},
        {"update before creation", [](OperatorRequest& r) { r.updated_at = 999; }, "chronologie Operator invalide"},
        {"expiry at creation", [](OperatorRequest& r) { r.expires_at = 1000; }, "chronologie Operator invalide"},
        {"update after expiry", [](OperatorRequest& r) { r.updated_at = 5000; }, ""},
        {"status", [](OperatorRequest& r) { r.status = "completed"; }, "etat Operator inconnu"},
        {"status case", [](OperatorRequest& r) { r.status = "Pending"; }, "etat Operator inconnu"},
        {"request digest form", [](OperatorRequest& r) { r.request_sha256 = "xyz"; }, "empreinte SHA-256 invalide"},
        {"revoke digest form", [](OperatorRequest& r) { r.revoke_token_sha256 = "zz"; },
         "empreinte SHA-256 invalide"},
        {"digest in capitals", [](OperatorRequest& r) { r.request_sha256 = text::ascii_upper(r.request_sha256); },
         "empreinte immuable Operator incoherente"},
        {"covered field edited", [](OperatorRequest& r) { r.expires_at = 9000; },
         "empreinte immuable Operator incoherente"},
        {"dedupe", [](OperatorRequest& r) { r.dedupe_sha256 = std::string(64, 'b'); },
         "empreinte de deduplication Operator incoherente"},
        {"raw output flag", [](OperatorRequest& r) { r.raw_model_output_stored = true; },
         "contrat de confidentialite Operator invalide"},
        {"task flag", [](OperatorRequest& r) { r.task_stored_locally = false; },
         "contrat de confidentialite Operator invalide"},
        {"receipt before consultation", [](OperatorRequest& r) { r.consultation_id = "j1"; },
         "recu de consultation present avant consultation"},
        {"consulted without receipt",
         [](OperatorRequest& r) { r.status = "consulted"; },
         "recu de consultation manquant"},
        {"consulted without run",
         [](OperatorRequest& r) {
             // Status and receipt fields lie outside the immutable digest, so this edit gets past
             // the digest checks and reaches the receipt rules.
             r.status = "consulted";
             r.consultation_id = "j1";
         },
         "run de consultation manquant"},
        {"consulted with a bad run id",
         [](OperatorRequest& r) {
             r.status = "consulted";
             r.consultation_id = "j1";
             r.consultation_run_id = "m 1";
         },
         "identifiant run invalide"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps one edit from hiding the effect of the next.
        auto r = make_request("op1");
        c.edit(r);
        EXPECT_EQ(outcome(r.validate()), c.message) << c.name;
    }
}

TEST(OperatorRequestRules, LiveUntilTheExpirySecondIncluded) {
    for (const char* status : {"pending", "claimed"}) {
        // The default expiry is 1900: at 1900 the request is still live, at 1901 it is expired.
        auto r = make_request("op1", status);
        EXPECT_FALSE(r.expired(1900));
        EXPECT_TRUE(r.live(1900));
        EXPECT_TRUE(r.expired(1901));
        EXPECT_FALSE(r.live(1901));
    }
    // A closed request is neither live nor expired, whatever the time: 99999 is far past its
    // expiry and 1000 is its creation second.
    for (const char* status : {"consulted", "failed", "declined", "revoked"}) {
        auto r = make_request("op1", status);
        EXPECT_FALSE(r.expired(99'999)) << status;
        EXPECT_FALSE(r.live(1000)) << status;
    }
}

// Adds nothing to the base; it gives the store tests a suite name of their own.
class OperatorStore : public testing::OperatorWorkspace {};

TEST_F(OperatorStore, FileHasTheExactLayout) {
    const auto r = make_request("op1");
    store(r);
    const fs::path path = request_path(ws(), "op1");
    EXPECT_EQ(path, root() / "operator" / "requests" / "op1.request");
    // The comparison is byte for byte, so key order, the two-space indent, nulls written out and
    // the lack of a final newline are all part of the format. Changing one of them in the writer
    // fails here even if the record still parses.
    const std::string expected = R"({
  "schema": "vorlane-operator-request-v1",
  "request_id": "op1",
  "project_id": "demo",
  "intent": "consult_only",
  "task": ")" + testing::kTask + R"(",
  "task_sha256": ")" + r.task_sha256 + R"(",
  "selected_agents": [
    "codex",
    "qwen"
  ],
  "created_at": 1000,
  "updated_at": 1000,
  "expires_at": 1900,
  "status": "pending",
  "request_sha256": ")" + r.request_sha256 + R"(",
  "dedupe_sha256": ")" + r.dedupe_sha256 + R"(",
  "revoke_token_sha256": ")" + std::string(64, 'a') + R"(",
  "consultation_id": null,
  "consultation_run_id": null,
  "reason": null,
  "task_stored_locally": true,
  "raw_model_output_stored": false,
  "tmux_target_stored": false,
  "credential_stored": false
})";
    EXPECT_EQ(read_file(path), expected);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the mode
    // must be exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A rewrite replaces the record and leaves nothing else behind.
    auto later = r;
    later.status = "claimed";
    later.updated_at = 1200;
    store(later);
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"op1.request"}));
    EXPECT_EQ(load(ws(), "op1")->status, "claimed");
}

TEST_F(OperatorStore, AnInvalidRecordIsNeverWritten) {
    auto r = make_request("op1");
    r.status = "completed";
    auto locks = lock_store(ws());
    ASSERT_TRUE(locks);
    // The refusal is the validation message itself, and no file appears under the request's name.
    EXPECT_EQ(outcome(persist_unlocked(ws(), r)), "etat Operator inconnu");
    EXPECT_FALSE(fs::exists(request_path(ws(), "op1")));
}

TEST_F(OperatorStore, ReadingIsStrictButTolerant) {
    const auto base = make_request("op1").to_json();
    // Edits a copy of the valid JSON, so the variants do not add up. The compact dump also differs
    // from the indented layout of the stored file, which shows that reading does not depend on
    // layout.
    auto variant = [&](const std::function<void(json::OrderedJson&)>& edit) {
        auto j = base;
        edit(j);
        return json::dump_compact(j);
    };
    // Any layout reads; unknown keys are ignored, optional texts may be missing.
    EXPECT_TRUE(parse(variant([](auto& j) { j["autre"] = 1; })));
    EXPECT_TRUE(parse(variant([](auto& j) { j.erase("reason"); })));
    EXPECT_FALSE(parse(variant([](auto& j) { j.erase("status"); })));
    EXPECT_FALSE(parse(variant([](auto& j) { j["created_at"] = -1; })));
    EXPECT_FALSE(parse(variant([](auto& j) { j["created_at"] = 1000.5; })));
    EXPECT_FALSE(parse(variant([](auto& j) { j["credential_stored"] = "false"; })));
    const std::string text = json::dump_compact(base);
    // Drops the closing brace and appends a second status. It repeats the value already there, so
    // the duplicate key alone is the reason for refusal.
    EXPECT_FALSE(parse(text.substr(0, text.size() - 1) + R"(,"status":"pending"})"));  // a key twice
    // Bytes after the closing brace refuse the whole text.
    EXPECT_FALSE(parse(text + "x"));

    // A record without revoke token has an eight-line digest; the key may be missing.
    auto bare = make_request("op2", "pending", 1000, 1900, {"codex", "qwen"}, "consult_only", "demo", std::nullopt);
    auto j = bare.to_json();
    j.erase("revoke_token_sha256");
    auto read = parse(json::dump_compact(j));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->revoke_token_sha256, "");
}

TEST_F(OperatorStore, AReasonIsAlwaysReadRedacted) {
    auto r = make_request("op1", "declined");
    r.reason = "refus: token=abc123 voir /home/moi/secret";
    // Written by hand, as an edit of the file would.
    fs::create_directories(requests_dir(ws()));
    // Writing the file directly bypasses persist_unlocked, so the redaction seen below can come
    // from reading alone. The reason is not covered by the immutable digest, so changing it on
    // read does not make the record invalid.
    write_file(request_path(ws(), "op1"), json::dump_pretty(r.to_json()));
    auto read = load(ws(), "op1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->reason, diagnostics::sanitize_message(*r.reason));
    EXPECT_EQ(read->reason->find("abc123"), std::string::npos);
}

TEST_F(OperatorStore, LoadCleansTheIdAndGivesNothingForWhatDoesNotRead) {
    store(make_request("op1"));
    EXPECT_TRUE(load(ws(), "  op1\n"));
    // "op2" is well formed but absent. "../requests/op1" would lead back to the existing record if
    // it were joined to the folder as it stands, so it must fail on its form.
    for (const char* id : {"op2", "../requests/op1", "op 1", ""}) EXPECT_FALSE(load(ws(), id)) << id;

    // A covered field edited by hand: the record is gone for every reader.
    auto text = read_file(request_path(ws(), "op1"));
    // The replacement relies on the exact spacing of the stored layout; if that changed, nothing
    // would be edited and the checks below would fail. 9900 is still a valid expiry after 1000, so
    // it is the digest that refuses the record.
    write_file(request_path(ws(), "op1"), text::replace_all(text, "\"expires_at\": 1900", "\"expires_at\": 9900"));
    EXPECT_FALSE(load(ws(), "op1"));
    EXPECT_TRUE(list(ws(), 10).empty());
}

TEST_F(OperatorStore, ListingSortsSkipsAndCaps) {
    EXPECT_TRUE(list(ws(), 10).empty());  // no folder yet
    auto a = make_request("op9");
    auto b = make_request("op10");
    auto c = make_request("op5");
    c.updated_at = 1500;
    for (const auto& r : {a, b, c}) store(r);
    // Backups, temporary files and records that do not validate are not listed.
    write_file(requests_dir(ws()) / "op9.request.bak", read_file(request_path(ws(), "op9")));
    write_file(requests_dir(ws()) / ".operator-1.tmp", read_file(request_path(ws(), "op9")));
    // An unreadable record is skipped and does not make the listing fail.
    write_file(requests_dir(ws()) / "broken.request", "{");
    std::vector<std::string> ids;
    for (const auto& r : list(ws(), 10)) ids.push_back(r.request_id);
    // Newest update first; equal times by descending byte order, not numbers.
    EXPECT_EQ(ids, (std::vector<std::string>{"op5", "op9", "op10"}));
    EXPECT_TRUE(list(ws(), 0).empty());
    EXPECT_EQ(list(ws(), 1).size(), 1u);
}

TEST_F(OperatorStore, ListingReturnsAtMost200) {
    for (int i = 0; i < 230; ++i) store(make_request("op" + std::to_string(i)));
    // The cap of 200 holds even when the caller asks for more; list_unlocked has no such cap and
    // returns all 230.
    EXPECT_EQ(list(ws(), 1000).size(), 200u);
    EXPECT_EQ(list_unlocked(ws()).size(), 230u);
}

// 250 records, the 50 least recently updated beyond the 200 kept whatever
// their status: the closed ones go, unless an unfinished execution still
// refers to them; pending and claimed ones stay however old while they are
// live, and go once expired (they keep their stored status, but nothing can
// take them any more, and the cap on new requests counts live ones only).
TEST_F(OperatorStore, CollectionKeepsTheNewestLiveAndInUseRecords) {
    // The order matters: below, i % 6 < 2 stands for pending or claimed.
    const std::vector<std::string> statuses = {"pending", "claimed", "consulted", "failed", "declined", "revoked"};
    constexpr std::uint64_t kNow = 50'000;
    clock::Override clock(kNow);
    // Alternates by whole rounds of the six statuses, so each status occurs with both expiries: i
    // = 0 is pending and live, i = 6 is pending and expired one second ago.
    auto expires = [](int i) -> std::uint64_t { return i % 12 < 6 ? kNow : kNow - 1; };  // live at kNow itself
    for (int i = 0; i < 250; ++i) {
        auto r = make_request("op" + std::to_string(1000 + i), statuses[i % 6], 1000, expires(i));
        // Distinct times make the order certain: i from 0 to 49 are the 50 oldest, beyond the 200
        // newest.
        r.updated_at = 1000 + static_cast<std::uint64_t>(i);
        store(r);
    }
    // op1002 is consulted, op1003 failed and op1006 pending but expired. All three are among the
    // 50 oldest and would go if they were not in use.
    const std::set<std::string> in_use = {"op1002", "op1003", "op1006"};  // and an expired pending one
    {
        auto locks = lock_store(ws());
        ASSERT_TRUE(locks);
        collect_unlocked(ws(), in_use);
    }
    std::set<std::string> left;
    for (const auto& r : list_unlocked(ws())) left.insert(r.request_id);
    for (int i = 0; i < 250; ++i) {
        const std::string id = "op" + std::to_string(1000 + i);
        // Among the 50 oldest, i = 1 is claimed and live, so it stays; i = 7 is claimed but
        // expired and i = 8 is consulted, so both go.
        const bool live = i % 6 < 2 && expires(i) >= kNow;
        const bool kept = i >= 50 || live || in_use.contains(id);
        EXPECT_EQ(left.contains(id), kept) << id << " " << statuses[i % 6] << " expires " << expires(i);
    }
}

// A reader without the lock polls one request while another process rewrites
// it thousands of times: the record is replaced by link-then-rename, so the
// reader never finds it missing.
TEST(OperatorStoreRace, AReaderNeverFindsARequestMissingDuringRewrites) {
    const auto memory = vorlane::testing::TempDir::in_memory();
    const config::Workspace ws{memory.path()};
    // The expiry lies far beyond the last update time, 3999, so the record stays well within its
    // dates throughout the rewrites.
    const auto base = make_request("op1", "claimed", 1000, 100'000);
    {
        // The record must exist before the race starts, or an early read would count as a miss.
        // The block ends the lock's scope before the writer takes its own.
        auto locks = lock_store(ws);
        ASSERT_TRUE(locks && persist_unlocked(ws, base));
    }
    constexpr unsigned kRewrites = 3000;
    const auto race = vorlane::testing::read_during_rewrites(
        kRewrites,
        [&](unsigned i) {
            auto r = base;
            r.updated_at = 1000 + i;
            auto locks = lock_store(ws);
            // A read succeeds if both ways of finding the record do: load by its name and
            // list_unlocked by going through the folder.
            return locks && persist_unlocked(ws, r);
        },
        [&] { return load(ws, "op1") && list_unlocked(ws).size() == 1; });
    ASSERT_TRUE(race.writer_ok);
    // Guards against an empty success: without enough reads during the rewrites, zero misses would
    // prove nothing.
    EXPECT_GT(race.reads, 100u);
    EXPECT_EQ(race.misses, 0u);
    // The rewrites count from 0, so the last one stores 1000 + 2999 = 3999.
    EXPECT_EQ(load(ws, "op1")->updated_at, 1000 + kRewrites - 1);
    std::vector<std::string> names;
    // Goes through the raw folder instead of the listing, which skips temporary files and would
    // hide one left behind.
    for (const auto& e : fs::directory_iterator(requests_dir(ws))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"op1.request"}));
}

}  // namespace
}  // namespace vorlane::operator_
