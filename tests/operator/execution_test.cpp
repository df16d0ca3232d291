/*
 * Pins down the rules of an Operator execution record and the store that keeps each one as a JSON
 * file under operator/executions. Validation is tried on records in memory; the store tests then
 * write records and read them back through load, list and find_by_request, or change them through
 * set_stage and update. One test polls a record while it is rewritten thousands of times. The last
 * one joins both kinds of records: collecting old requests must consult the executions that still
 * need them.
 */
#include "operator/execution.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "diagnostics/redaction.hpp"
#include "operator/operator_fixtures.hpp"
#include "operator/prepare.hpp"
#include "support/clock.hpp"
#include "support/outcome.hpp"
#include "support/race.hpp"
#include "support/text.hpp"

namespace vorlane::operator_execution {
namespace {

using operator_::testing::make_execution;
using vorlane::testing::outcome;
using vorlane::testing::read_file;
using vorlane::testing::write_file;
namespace fs = std::filesystem;

// Each case spoils at most one thing in a valid record, so the message names the rule that was
// hit. Some limits are easy to get wrong: blanks around an execution id or a stage are accepted,
// but a blank after the intent is not; digests may be in capitals but must have 64 characters; the
// same agent may be listed twice.
TEST(ExecutionRules, ValidationStopsAtTheFirstBrokenRule) {
    using Edit = std::function<void(OperatorExecution&)>;
    // Shared by the refused plan files below: absolute, climbing, with an empty part, with a
    // backslash or colon, or longer than 240 bytes.
    const std::string bad_file = "fichier relatif d'execution invalide";
    struct Case {
        const char* name;
        Edit edit;
        // An empty message means the record is valid. For the dates, the starting record is
        // created at 1000 and expires at 1900: an expiry equal to the creation is refused, while
        // an update at 5000, long after the expiry, passes.
        std::string message;
    } cases[] = {
        {"valid", [](OperatorExecution&) {}, ""},
        {"schema", [](OperatorExecution& e) { e.schema = "v0"; }, "schema d'execution Operator inconnu"},
        {"execution id", [](OperatorExecution& e) { e.execution_id = "ox/1"; }, "identifiant execution invalide"},
        {"ids with blanks", [](OperatorExecution& e) { e.execution_id = " ox1 "; e.stage = " preflight "; }, ""},
        {"request id", [](OperatorExecution& e) { e.request_id = ""; }, "identifiant demande invalide"},
        {"project id", [](OperatorExecution& e) { e.project_id = "a b"; }, "identifiant projet invalide"},
        {"digest in capitals", [](OperatorExecution& e) { e.task_sha256 = std::string(64, 'B'); }, ""},
        {"short digest", [](OperatorExecution& e) { e.target_bindings_sha256 = std::string(63, 'd'); },
         "empreinte SHA-256 invalide"},
        {"long digest", [](OperatorExecution& e) { e.request_sha256 = std::string(65, 'a'); },
         "empreinte SHA-256 invalide"},
        {"intent with a blank", [](OperatorExecution& e) { e.intent = "consult_only "; },
         "intention d'execution inconnue"},
        {"no agent", [](OperatorExecution& e) { e.selected_agents.clear(); }, "equipe d'execution invalide"},
        {"seven agents", [](OperatorExecution& e) { e.selected_agents = {"a", "b", "c", "d", "e", "f", "g"}; },
         "equipe d'execution invalide"},
        {"same agent twice", [](OperatorExecution& e) { e.selected_agents = {"codex", "codex"}; }, ""},
        {"agent id", [](OperatorExecution& e) { e.selected_agents = {"co dex"}; }, "identifiant agent invalide"},
        {"expiry at creation", [](OperatorExecution& e) { e.expires_at = e.created_at; },
         "chronologie d'execution invalide"},
        {"update after expiry", [](OperatorExecution& e) { e.updated_at = 5000; }, ""},
        {"status in capitals", [](OperatorExecution& e) { e.status = "Running"; }, "etat d'execution inconnu"},
        {"stage", [](OperatorExecution& e) { e.stage = "en cours"; }, "identifiant etape invalide"},
        {"stage and status unrelated", [](OperatorExecution& e) { e.status = "consulted"; e.stage = "build_running"; },
         ""},
        {"consultation id", [](OperatorExecution& e) { e.consultation_id = "j 1"; },
         "identifiant consultation invalide"},
        {"consultation run id", [](OperatorExecution& e) { e.consultation_run_id = ""; },
         "identifiant run de consultation invalide"},
        {"build run id", [](OperatorExecution& e) { e.build_run_id = "m/1"; }, "identifiant run de construction invalide"},
        {"plan file", [](OperatorExecution& e) { e.plan_file = "operator/executions/plans/ox1.toml"; }, ""},
        {"plan file with a dot part", [](OperatorExecution& e) { e.plan_file = "./operator/plans/ox1.toml"; }, ""},
        {"absolute plan file", [](OperatorExecution& e) { e.plan_file = "/tmp/p.toml"; }, bad_file},
        {"plan file climbing", [](OperatorExecution& e) { e.plan_file = "operator/../p.toml"; }, bad_file},
        {"doubled slash", [](OperatorExecution& e) { e.plan_file = "operator//p.toml"; }, bad_file},
        {"trailing slash", [](OperatorExecution& e) { e.plan_file = "operator/"; }, bad_file},
        {"backslash", [](OperatorExecution& e) { e.plan_file = "operator\\p.toml"; }, bad_file},
        {"colon", [](OperatorExecution& e) { e.plan_file = "c:p.toml"; }, bad_file},
        {"240 bytes", [](OperatorExecution& e) { e.plan_file = std::string(240, 'p'); }, ""},
        {"241 bytes", [](OperatorExecution& e) { e.plan_file = std::string(241, 'p'); }, bad_file},
        {"four launches", [](OperatorExecution& e) { e.launch_attempts = 4; }, ""},
        {"five launches", [](OperatorExecution& e) { e.launch_attempts = 5; }, "budget de lancement depasse"},
        {"one-shot flag", [](OperatorExecution& e) { e.one_shot = false; },
         "contrat de controle ou de confidentialite invalide"},
        {"personal path flag", [](OperatorExecution& e) { e.personal_path_stored = true; },
         "contrat de controle ou de confidentialite invalide"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so that one edit cannot leak into the next.
        auto e = make_execution("ox1");
        c.edit(e);
        EXPECT_EQ(outcome(e.validate()), c.message) << c.name;
    }
}

TEST(ExecutionRules, TheExecutorLeaseIsNamedAfterTheId) {
    const std::string name = executor_lock_name("ox123");
    // The name is built from a digest cut to 16 hexadecimal characters, so its length does not
    // depend on the id: 4 for "run-" plus 16 makes the 20 checked below.
    EXPECT_EQ(name, "run-" + digest::sha256_hex("ox123").substr(0, 16));
    EXPECT_EQ(name.size(), 20u);
}

class ExecutionStore : public operator_::testing::OperatorWorkspace {};

TEST_F(ExecutionStore, FileHasTheExactLayout) {
    // One optional text and one optional number are filled in, so the expected file shows both
    // forms; the optional fields left empty must appear as null, not be left out.
    auto e = make_execution("ox1");
    e.reason = "annulation demandee";
    e.launched_at = 1200;
    store(e);
    const fs::path path = execution_path(root(), "ox1");
    EXPECT_EQ(path, root() / "operator" / "executions" / "ox1.execution");
    // The comparison is byte for byte, so key order, indentation and the missing final newline all
    // count. The literal is interrupted only to insert the four digests, each one letter repeated
    // 64 times.
    EXPECT_EQ(read_file(path), R"({
  "schema": "vorlane-operator-execution-v1",
  "execution_id": "ox1",
  "request_id": "op1",
  "request_sha256": ")" + std::string(64, 'a') + R"(",
  "project_id": "demo",
  "intent": "consult_only",
  "selected_agents": [
    "codex",
    "qwen"
  ],
  "task_sha256": ")" + std::string(64, 'b') + R"(",
  "project_contract_sha256": ")" + std::string(64, 'c') + R"(",
  "target_bindings_sha256": ")" + std::string(64, 'd') + R"(",
  "created_at": 1000,
  "updated_at": 1000,
  "expires_at": 1900,
  "status": "authorized",
  "stage": "authorized",
  "reason": "annulation demandee",
  "consultation_id": null,
  "consultation_run_id": null,
  "build_run_id": null,
  "plan_file": null,
  "launch_attempts": 0,
  "launched_at": 1200,
  "started_at": null,
  "finished_at": null,
  "conversation_confirmation_declared": true,
  "native_ui_required": false,
  "desktop_required": false,
  "one_shot": true,
  "raw_task_stored": false,
  "raw_model_output_stored": false,
  "tmux_target_stored": false,
  "credential_stored": false,
  "personal_path_stored": false
})");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, so the check means
    // readable and writable by the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second write of the same record must replace the first and leave no temporary file beside
    // it, which the listing below checks; lease files are expected there and skipped.
    e.status = "running";
    store(e);
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(executions_dir(root())))
        if (!f.path().filename().string().starts_with(".operator-executions.lease"))
            names.push_back(f.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"ox1.execution"}));
}

TEST_F(ExecutionStore, ReadingIsStrictAndRedactsTheReason) {
    EXPECT_TRUE(list(ws(), 10).empty());
    EXPECT_FALSE(load(ws(), "ox1"));
    // Starts from the JSON of a valid record and applies one edit, so each text differs from a
    // readable one by that edit alone.
    auto text_of = [](const std::function<void(json::OrderedJson&)>& edit) {
        auto j = make_execution("ox1").to_json();
        edit(j);
        return json::dump_compact(j);
    };
    // An unknown key is tolerated, and so is the absence of the optional reason; the absence of a
    // required key such as one_shot, below, is not.
    EXPECT_TRUE(parse(text_of([](auto& j) { j["autre"] = true; })));
    EXPECT_TRUE(parse(text_of([](auto& j) { j.erase("reason"); })));
    fs::create_directories(executions_dir(root()));
    write_file(execution_path(root(), "ox2"), text_of([](auto& j) { j.erase("one_shot"); }));
    const std::string twice = text_of([](auto&) {});
    // Cuts the closing brace and appends a second "status" key with its own brace: the text is
    // still well-formed, but the duplicate key makes the record unreadable.
    write_file(execution_path(root(), "ox3"), twice.substr(0, twice.size() - 1) + R"(,"status":"running"})");
    for (const char* id : {"ox2", "ox3"}) {
        EXPECT_FALSE(load(ws(), id)) << id;
        // Reading gives nothing for a corrupt file, just as for a missing one; a change does tell
        // them apart, with this message here and "introuvable" for an id that has no file.
        EXPECT_EQ(outcome(set_stage(root(), id, "running", "preflight")), "execution Operator corrompue") << id;
    }
    // Both corrupt files are still in the folder: the listing passes over them instead of failing.
    EXPECT_TRUE(list(ws(), 10).empty());

    auto e = make_execution("ox4");
    e.reason = "echec avec token=abc123";
    // Written straight to the disk, past the store, so that the raw reason is really in the file
    // and the redaction seen below happens on reading.
    write_file(execution_path(root(), "ox4"), json::dump_pretty(e.to_json()));
    EXPECT_EQ(load(ws(), " ox4 ")->reason, diagnostics::sanitize_message(*e.reason));
    // Followed as a path, this id would lead back to the existing ox4 file, so the refusal comes
    // from the id itself and not from a missing file.
    EXPECT_FALSE(load(ws(), "../executions/ox4"));
}

TEST_F(ExecutionStore, ListingSortsAndCaps) {
    for (const char* id : {"ox9", "ox10", "ox11"}) store(make_execution(id));
    auto newer = make_execution("ox1");
    newer.updated_at = 1500;
    store(newer);
    // A file of another kind in the same folder, which must not show up as an execution.
    write_file(executions_dir(root()) / "ox1.stop", "cancel\n");
    std::vector<std::string> ids;
    for (const auto& e : list(ws(), 10)) ids.push_back(e.execution_id);
    // The latest updated_at comes first, which puts ox1 (1500) ahead. The others tie at 1000 and
    // fall back to the id in descending text order, not numeric order: "ox9", then "ox11", then
    // "ox10".
    EXPECT_EQ(ids, (std::vector<std::string>{"ox1", "ox9", "ox11", "ox10"}));
    EXPECT_TRUE(list(ws(), 0).empty());
    for (int i = 0; i < 210; ++i) store(make_execution("oy" + std::to_string(i)));
    // The folder now holds 214 records, 4 from above and 210 new; the limit of 1000 is cut to 200.
    EXPECT_EQ(list(ws(), 1000).size(), 200u);
}

TEST_F(ExecutionStore, FindByRequestTakesTheMostRecentAmongThe200Newest) {
    auto old = make_execution("ox1", "failed", 1000, 1900, "op7");
    store(old);
    auto recent = make_execution("ox2", "running", 1000, 1900, "op7");
    recent.updated_at = 1100;
    store(recent);
    // Both executions belong to op7; ox2 wins with its update at 1100 against 1000. The blanks
    // around the id are trimmed, while a blank inside it, on the next line, finds nothing.
    EXPECT_EQ(find_by_request(ws(), " op7 ")->execution_id, "ox2");
    EXPECT_FALSE(find_by_request(ws(), "op 7"));
    // These 200 records, updated at 1200, fill the window of the newest 200 and push out ox1 and
    // ox2, whose files still exist. A request that old is no longer found.
    for (int i = 0; i < 200; ++i) {
        auto e = make_execution("oz" + std::to_string(i));
        e.updated_at = 1200;
        store(e);
    }
    EXPECT_FALSE(find_by_request(ws(), "op7"));
}

TEST_F(ExecutionStore, ChangesAndTheirRefusals) {
    clock::Override clock(1'500);
    auto e = make_execution("ox1", "running");
    e.reason = "ancienne";
    store(e);
    // Leaving out the reason clears the one already stored, so a caller that wants to keep it has
    // to pass it again.
    auto staged = set_stage(root(), "ox1", "running", "consultation");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_FALSE(staged->reason);  // erased
    EXPECT_EQ(staged->updated_at, 1'500u);
    // The reason is redacted on its way in as well, not only on reading.
    staged = set_stage(root(), "ox1", "paused", "build_paused", "token=abc123 a bloque");
    EXPECT_EQ(staged->reason, diagnostics::sanitize_message("token=abc123 a bloque"));

    EXPECT_EQ(outcome(set_stage(root(), "ox 1", "running", "x")), "identifiant execution invalide");
    EXPECT_EQ(outcome(set_stage(root(), "ox2", "running", "x")), "execution Operator introuvable");
    // Keeps the bytes of the file, to show that a change refused for its status or stage leaves
    // the record untouched, updated_at included.
    const std::string before = read_file(execution_path(root(), "ox1"));
    EXPECT_EQ(outcome(set_stage(root(), "ox1", "Bogus", "x")), "etat d'execution inconnu");
    EXPECT_EQ(outcome(set_stage(root(), "ox1", "running", "en cours")), "identifiant etape invalide");
    EXPECT_EQ(read_file(execution_path(root(), "ox1")), before);

    // The helpers ending in _change only describe a change; update() applies it to the stored
    // record and returns the result. Sealing sets status, stage and both consultation ids
    // together.
    auto sealed = update(root(), "ox1", seal_consultation_change("j1", "m1"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->status, "consulted");
    EXPECT_EQ(sealed->stage, "synthesis_sealed");
    EXPECT_EQ(sealed->consultation_run_id, "m1");
    auto built = update(root(), "ox1", prepare_build_change("m2", "operator/executions/plans/ox1.toml"));
    EXPECT_EQ(built->stage, "build_prepared");
    EXPECT_EQ(built->build_run_id, "m2");
    // Brings the record back to "authorized" and replaces the reason with a fixed text.
    auto recovered = update(root(), "ox1", recover_preflight_change());
    EXPECT_EQ(recovered->status, "authorized");
    EXPECT_EQ(recovered->reason, "preflight interrompu repris sous le GO existant");

    clock.set_seconds(1'600);
    auto ended = update(root(), "ox1", end_change(kFailed, "panne"));
    EXPECT_EQ(ended->status, "failed");
    EXPECT_EQ(ended->finished_at, 1'600u);
    // A final record stays as it is, though it is written again.
    clock.set_seconds(1'700);
    // Ending an ended execution is not an error: update() succeeds but hands back the first
    // ending, with its status, its reason and the time 1600 although the clock now says 1700.
    // Callers must read the returned status rather than assume theirs was taken.
    auto again = update(root(), "ox1", end_change(kCancelled, "trop tard"));
    EXPECT_EQ(again->status, "failed");
    EXPECT_EQ(again->reason, "panne");
    EXPECT_EQ(again->updated_at, 1'600u);
}

// An executor or a GO polling a record while another process rewrites it
// thousands of times never finds it missing.
TEST(ExecutionStoreRace, AReaderNeverFindsAnExecutionMissingDuringRewrites) {
    const auto memory = vorlane::testing::TempDir::in_memory();
    const config::Workspace ws{memory.path()};
    auto base = make_execution("ox1", "running", 1000, 100'000);
    {
        // The block releases the locks before the rewrites begin, since each rewrite takes them
        // for itself. persist_unlocked() takes none and relies on its caller to hold them.
        auto locks = lock_executions(ws.root);
        ASSERT_TRUE(locks && persist_unlocked(ws.root, base));
    }
    constexpr unsigned kRewrites = 3000;
    const auto race = vorlane::testing::read_during_rewrites(
        kRewrites,
        [&](unsigned i) {
            // A different time for each rewrite, so that the final check can tell the last one
            // from those before.
            base.updated_at = 1000 + i;
            auto locks = lock_executions(ws.root);
            return locks && persist_unlocked(ws.root, base);
        },
        [&] { return load(ws, "ox1") && list_unlocked(ws.root).size() == 1; });
    ASSERT_TRUE(race.writer_ok);
    // Without enough reads, zero misses would prove nothing.
    EXPECT_GT(race.reads, 100u);
    EXPECT_EQ(race.misses, 0u);
    // The index runs from 0 to 2999, so the last rewrite leaves 1000 + 2999 = 3999.
    EXPECT_EQ(load(ws, "ox1")->updated_at, 1000 + kRewrites - 1);
}

// A consulted request whose execution is paused is still needed to resume
// the build: collection passes it over, however old.
TEST_F(ExecutionStore, RequestCollectionKeepsWhatAnUnfinishedExecutionNeeds) {
    // Makes op100 to op304, updated at 1000 to 1204, so the lowest numbers are the oldest and the
    // first to be collected.
    for (int i = 0; i < 205; ++i) {
        auto r = operator_::testing::make_request("op" + std::to_string(100 + i), "consulted", 1000, 100'000);
        r.updated_at = 1000 + static_cast<std::uint64_t>(i);
        store(r);
    }
    store(make_execution("ox1", "paused", 1000, 100'000, "op100"));
    store(make_execution("ox2", "succeeded", 1000, 100'000, "op101"));
    // The paused execution holds on to op100; the succeeded one no longer needs op101, which can
    // go.
    EXPECT_EQ(operator_::requests_in_use(ws()), (std::set<std::string>{"op100"}));

    const auto snap = operator_::testing::snapshot(
        {operator_::testing::pane("codex", "demo", "c:0.0"), operator_::testing::local("qwen")});
    // Preparing one more request is what sets off the collection.
    ASSERT_TRUE(operator_::prepare_with_availability(ws(), "demo", operator_::testing::kTask, {"codex", "qwen"},
                                                     "consult_only", 900, snap));
    // 206 records: of the 6 beyond the newest 200, only the one still needed stays.
    EXPECT_TRUE(operator_::load(ws(), "op100"));
    for (int i = 101; i <= 105; ++i) EXPECT_FALSE(operator_::load(ws(), "op" + std::to_string(i))) << i;
    // The newest 200 are the request just prepared and op106 to op304, which is 199; op100 is kept
    // on top of them, hence 201.
    EXPECT_EQ(operator_::list_unlocked(ws()).size(), 201u);
}

}  // namespace
}  // namespace vorlane::operator_execution
