// Build-journey receipts: the record and its rules, the file and its atomic
// replacement, the readers, and the locked transitions in which a GO can be
// used only once.

#include "diagnostics/journey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/race.hpp"
#include "support/json.hpp"

namespace vorlane::journey {
namespace {

namespace fs = std::filesystem;

// 64 lowercase hex characters each, so these digests pass the digest rule unchanged. Three
// different letters make a swap of task, spec and team visible in any comparison.
const std::string kTask(64, 'a');
const std::string kSpec(64, 'b');
const std::string kTeam(64, 'c');

// Goes through the real factory, so a test starts from a record that obeys every rule; expires
// must not be below now. Tests that need a broken record change the returned copy afterwards.
JourneyState sealed(std::string_view id, std::uint64_t now, std::uint64_t expires) {
    auto s = JourneyState::consulted(id, "proj", "consult-1", kTask, kSpec, kTeam, now, expires);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return *s;
}

// Folds both outcomes into one string. When a refusal is expected but the call succeeds, the
// failure output shows the status that was reached, and the "ok:" prefix keeps it from matching an
// error text.
std::string message_of(const Result<JourneyState>& r) { return r ? "ok:" + r->status : r.error(); }

TEST(JourneyRules, IdentifierAndDigestRules) {
    const std::string bad_id = "identifiant de parcours invalide";
    // The right-hand side is either the cleaned identifier or the error. Blanks at both ends are
    // trimmed, including the no-break space and the em space; after that 120 characters pass and
    // 121 do not. An inner blank, a slash, an accented letter or nothing left after trimming is
    // refused.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {std::string(120, 'j'), std::string(120, 'j')},
        {std::string(121, 'j'), bad_id},
        {"  run-1.a:b_c ", "run-1.a:b_c"},
        {"\u00a0run\u2003", "run"},
        {"a/b", bad_id},
        {"a b", bad_id},
        {"caf\u00e9", bad_id},
        {"   ", bad_id},
    };
    for (const auto& [input, expected] : ids) {
        auto r = clean_id(input);
        EXPECT_EQ(r ? *r : r.error(), expected) << input;
    }
    const std::string bad_sha = "empreinte SHA-256 invalide";
    // Cleaning trims and lowercases before the check, so 64 times 'F' between blanks comes out as
    // 64 times 'f'. Lengths 63 and 65 sit on each side of the only accepted one, and 'g' is the
    // first letter past the hex digits.
    const std::vector<std::pair<std::string, std::string>> digests = {
        {" " + std::string(64, 'F') + " ", std::string(64, 'f')},
        {std::string(63, 'a'), bad_sha},
        {std::string(65, 'a'), bad_sha},
        {std::string(63, 'a') + "g", bad_sha},
    };
    for (const auto& [input, expected] : digests) {
        auto r = clean_sha256(input);
        EXPECT_EQ(r ? *r : r.error(), expected) << input;
    }
}

TEST(JourneyRules, ConsultedCleansAndChecks) {
    // Creation and expiry are both 100, the tightest pair the chronology rule accepts. The blanks
    // around the id and the uppercase digest must be gone from the stored fields.
    auto s = JourneyState::consulted("  j1 ", "proj", "consult-1", " " + std::string(64, 'A'), kSpec, kTeam, 100, 100);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->journey_id, "j1");
    EXPECT_EQ(s->task_sha256, kTask);
    EXPECT_EQ(s->status, "consulted");
    EXPECT_EQ(s->created_at, 100u);
    EXPECT_EQ(s->updated_at, 100u);
    EXPECT_FALSE(s->build_run_id);

    // Expiry 99 against creation 100 is one second too early.
    EXPECT_EQ(JourneyState::consulted("j1", "proj", "c1", kTask, kSpec, kTeam, 100, 99).error(),
              "chronologie de parcours invalide");
    // This call has two faults, a project id with a slash and a short task digest. Getting the
    // identifier message shows that the project id is checked before the digest.
    EXPECT_EQ(JourneyState::consulted("j1", "p/x", "c1", "bad", kSpec, kTeam, 100, 200).error(),
              "identifiant de parcours invalide");
    EXPECT_EQ(JourneyState::consulted("j1", "proj", "c1", kTask, kSpec, "bad", 100, 200).error(),
              "empreinte SHA-256 invalide");

    // Binding works on a temporary copy, so *s stays unbound for the calls below. Both values are
    // cleaned as in consulted(): the request id loses its blanks and the digest its capitals.
    auto bound = JourneyState(*s).bind_operator(" req-1 ", std::string(64, 'D'));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->operator_request_id, "req-1");
    EXPECT_EQ(bound->operator_request_sha256, std::string(64, 'd'));
    EXPECT_EQ(JourneyState(*s).bind_operator("req-1", "nope").error(), "empreinte SHA-256 invalide");
    EXPECT_EQ(JourneyState(*s).bind_operator("req 1", kTask).error(), "identifiant de parcours invalide");
}

// Each case takes a valid record, applies one change and names the exact error that must come out,
// so a rule that stops firing or is overtaken by another one shows up by name.
TEST(JourneyRules, ValidateInOrder) {
    struct Case {
        const char* name;
        std::function<void(JourneyState&)> change;
        std::string error;
    };
    // An empty error means the record must be accepted. Boundaries come in pairs: expiry equal to
    // creation passes, one second less fails. Status names are case-sensitive, and one completed
    // task out of a total of zero already breaks the counter rule.
    const std::vector<Case> cases = {
        {"valid", [](JourneyState&) {}, ""},
        {"expiry equal to creation", [](JourneyState& s) { s.expires_at = s.created_at; }, ""},
        {"schema of version 2", [](JourneyState& s) { s.schema = "vorlane-journey-state-v2"; },
         "schema de parcours inconnu"},
        {"consultation run with a slash", [](JourneyState& s) { s.consultation_run_id = "../x"; },
         "identifiant de parcours invalide"},
        {"team digest too short", [](JourneyState& s) { s.team_sha256 = std::string(63, 'c'); },
         "empreinte SHA-256 invalide"},
        {"request id without its digest", [](JourneyState& s) { s.operator_request_id = "req-1"; },
         "liaison Operator de parcours incomplete"},
        {"request digest without its id", [](JourneyState& s) { s.operator_request_sha256 = kTask; },
         "liaison Operator de parcours incomplete"},
        {"request bound with a bad digest",
         [](JourneyState& s) {
             // Both halves of the binding are set, so the completeness rule is satisfied and only
             // the digest format can refuse the record.
             s.operator_request_id = "req-1";
             s.operator_request_sha256 = "x";
         },
         "empreinte SHA-256 invalide"},
        {"unknown status", [](JourneyState& s) { s.status = "Consulted"; }, "etat de parcours inconnu"},
        {"updated before created", [](JourneyState& s) { s.updated_at = s.created_at - 1; },
         "chronologie de parcours invalide"},
        {"expiry before creation", [](JourneyState& s) { s.expires_at = s.created_at - 1; },
         "chronologie de parcours invalide"},
        {"more tasks completed than planned", [](JourneyState& s) { s.completed_tasks = 1; },
         "compteurs de parcours invalides"},
        {"raw content", [](JourneyState& s) { s.raw_content_stored = true; },
         "un recu de parcours ne peut contenir de donnees brutes"},
        {"consulted with a build run", [](JourneyState& s) { s.build_run_id = "run-1"; },
         "un parcours consulte ne doit pas porter de run de build"},
        {"authorized without a build run", [](JourneyState& s) { s.status = "authorized"; }, "run de build manquant"},
        {"failed without a build run", [](JourneyState& s) { s.status = "failed"; }, "run de build manquant"},
        {"cancelled without a build run", [](JourneyState& s) { s.status = "cancelled"; }, "run de build manquant"},
        {"build run not an identifier",
         [](JourneyState& s) {
             // A building journey needs a run, so the status is changed too; with "consulted" the
             // mere presence of a run would be refused first and the identifier rule would not be
             // reached.
             s.status = "building";
             s.build_run_id = "run 1";
         },
         "identifiant de parcours invalide"},
        {"failed task not an identifier", [](JourneyState& s) { s.failed_task = ""; },
         "identifiant de parcours invalide"},
        {"identifier with blanks passes unchanged", [](JourneyState& s) { s.project_id = " proj "; }, ""},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, because the change is made in place and would otherwise
        // carry over into the next one.
        JourneyState s = sealed("j1", 100, 200);
        c.change(s);
        auto r = s.validate();
        if (c.error.empty())
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        else
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
    }
    // The table only shows that blanks are accepted. This part shows that validate() also leaves
    // them in the field: it judges the record and does not rewrite it, unlike clean_id().
    JourneyState blanks = sealed("j1", 100, 200);
    blanks.project_id = " proj ";
    ASSERT_TRUE(blanks.validate());
    EXPECT_EQ(blanks.project_id, " proj ");
}

// Gives the file tests a workspace of their own and direct access to the journeys folder. Reading
// and writing there bypasses the journey functions, so tests can compare raw bytes and plant files
// those functions would refuse to write.
class JourneyFiles : public testing::TempWorkspace {
protected:
    fs::path dir() const { return journeys_dir(root()); }
    std::string file_of(std::string_view id) const { return testing::read_file(state_path(root(), id)); }
    // Takes the full file name, not an id, so names that are not receipts can be planted as well.
    void store_text(const std::string& name, const std::string& text) { testing::write_file(dir() / name, text); }
    // A stored journey at `updated`, written as text so any time can be used.
    void store(const std::string& id, std::uint64_t updated) {
        // Creation and expiry are fixed at 100 and only the update time moves. An update later
        // than the expiry is still a valid record; the expiry limits the GO, not the age of the
        // file.
        JourneyState s = sealed(id, 100, 100);
        s.updated_at = updated;
        store_text(id + ".state", json::dump_pretty(s.to_json()));
    }
    // Sorted because directory iteration has no defined order. Dot files are included, so a
    // temporary file or a lease left behind would appear in the result.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Pins the file byte for byte: key order, two-space indent, null for unset optional fields and no
// newline after the last brace. Any change to the writer that alters existing files fails here.
TEST_F(JourneyFiles, FirstReceiptHasTheExactFileFormat) {
    JourneyState s = sealed("j1", 1000, 5000);
    // A digest made only of digits must still be written as a quoted string.
    s.task_sha256 = std::string(64, '1');
    auto path = persist_consulted(root(), s);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, root() / "journeys" / "j1.state");
    const std::string expected = "{\n"
                                 "  \"schema\": \"vorlane-journey-state-v1\",\n"
                                 "  \"journey_id\": \"j1\",\n"
                                 "  \"project_id\": \"proj\",\n"
                                 "  \"consultation_run_id\": \"consult-1\",\n"
                                 "  \"task_sha256\": \"" + std::string(64, '1') + "\",\n"
                                 "  \"spec_sha256\": \"" + kSpec + "\",\n"
                                 "  \"team_sha256\": \"" + kTeam + "\",\n"
                                 "  \"operator_request_id\": null,\n"
                                 "  \"operator_request_sha256\": null,\n"
                                 "  \"created_at\": 1000,\n"
                                 "  \"updated_at\": 1000,\n"
                                 "  \"expires_at\": 5000,\n"
                                 "  \"status\": \"consulted\",\n"
                                 "  \"build_run_id\": null,\n"
                                 "  \"completed_tasks\": 0,\n"
                                 "  \"total_tasks\": 0,\n"
                                 "  \"gate_runs\": 0,\n"
                                 "  \"failed_task\": null,\n"
                                 "  \"reason\": null,\n"
                                 "  \"raw_content_stored\": false,\n"
                                 "  \"personal_paths_stored\": false\n"
                                 "}";
    EXPECT_EQ(file_of("j1"), expected);
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the owner may read and write,
    // nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The id is given with blanks on purpose: load() cleans it before it builds the path, so it
    // finds the same file.
    auto loaded = load(root(), " j1 ");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->to_json(), s.to_json());
}

// A first receipt is created only when none exists for that id, and only from a valid consulted
// record.
TEST_F(JourneyFiles, FirstReceiptIsNeverOverwritten) {
    ASSERT_TRUE(persist_consulted(root(), sealed("j1", 1000, 5000)));
    const std::string before = file_of("j1");
    // The second record has other times, so if it had replaced the first one the byte comparison
    // below would fail.
    EXPECT_EQ(persist_consulted(root(), sealed("j1", 2000, 6000)).error(),
              "un parcours avec cet identifiant existe deja");
    EXPECT_EQ(file_of("j1"), before);

    // Apart from being the first receipt this record is valid, since an authorized journey with a
    // build run obeys the rules. Only its status can cause the refusal.
    JourneyState authorized = sealed("j2", 1000, 5000);
    authorized.status = "authorized";
    authorized.build_run_id = "run-1";
    EXPECT_EQ(persist_consulted(root(), authorized).error(), "le premier recu doit etre consulte");
    // Here the status is right and the content is not, so the error comes from the record rules.
    JourneyState invalid = sealed("j3", 1000, 5000);
    invalid.raw_content_stored = true;
    EXPECT_EQ(persist_consulted(root(), invalid).error(), "un recu de parcours ne peut contenir de donnees brutes");
    // A refused first receipt must not leave a file, or the id would count as taken at the next
    // attempt.
    EXPECT_FALSE(fs::exists(state_path(root(), "j2")));
    EXPECT_FALSE(fs::exists(state_path(root(), "j3")));
}

// persist_unlocked() replaces an existing receipt and takes a status other than consulted, both of
// which persist_consulted() refuses.
TEST_F(JourneyFiles, RewriteLeavesOnlyTheReceipt) {
    JourneyState s = sealed("j1", 1000, 5000);
    ASSERT_TRUE(persist_consulted(root(), s));
    s.status = "authorized";
    s.build_run_id = "run-1";
    s.updated_at = 1001;
    ASSERT_TRUE(persist_unlocked(root(), s));
    // The receipt must be alone in the folder: no temporary file and no lease may survive the
    // replacement.
    EXPECT_EQ(names(), (std::vector<std::string>{"j1.state"}));
    struct stat st{};
    ASSERT_EQ(::stat(state_path(root(), "j1").c_str(), &st), 0);
    // The replacement must carry the owner-only mode too; having it on the first receipt is not
    // enough.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load(root(), "j1")->status, "authorized");
}

TEST_F(JourneyFiles, ParseIsStrictAndRedactsTheReason) {
    JourneyState s = sealed("j1", 100, 200);
    s.status = "paused";
    s.build_run_id = "run-1";
    // The file text holds a password and a home path in clear. The reason must be redacted while
    // reading, so a receipt written by other means does not pass them on.
    s.reason = "pause password hunter2 at /home/me/x";
    json::OrderedJson j = s.to_json();
    // Unknown keys are ignored; the strictness below concerns the known ones.
    j["unknown_key"] = 1;
    auto read = parse(json::dump_pretty(j));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->reason->find("hunter2"), std::string::npos);
    EXPECT_EQ(read->reason->find("/home/me"), std::string::npos);

    // Builds a valid receipt with a single key changed, so a refusal can only come from that key.
    // A discarded value asks for the key to be removed, which leaves nullptr free to mean a JSON
    // null.
    auto variant = [&](const char* key, json::OrderedJson value) {
        json::OrderedJson v = sealed("j1", 100, 200).to_json();
        if (value.is_discarded())
            v.erase(key);
        else
            v[key] = value;
        return json::dump_pretty(v);
    };
    const json::OrderedJson erase = json::OrderedJson(json::OrderedJson::value_t::discarded);
    // An optional key that is absent reads like null. The request digest is null in this record,
    // so dropping the request id does not leave half a binding.
    EXPECT_TRUE(parse(variant("build_run_id", erase)));
    EXPECT_TRUE(parse(variant("operator_request_id", erase)));
    // Values must fit their field without conversion: 4294967296 is one more than 32 bits can hold
    // and would wrap to 0. An authorized status without a run is well-formed JSON, so its refusal
    // shows that parse() applies the record rules too. In the duplicated case substr(1) drops the
    // opening brace to join the texts; a reader that keeps the last value would see a valid
    // schema.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"gate runs of 2^32", variant("gate_runs", 4294967296ull)},
        {"schema of version 2", variant("schema", "vorlane-journey-state-v2")},
        {"missing expiry", variant("expires_at", erase)},
        {"null status", variant("status", nullptr)},
        {"negative counter", variant("total_tasks", -1)},
        {"flag as a text", variant("raw_content_stored", "false")},
        {"build run as a number", variant("build_run_id", 3)},
        {"invalid record", variant("status", "authorized")},
        {"duplicated key", "{\"schema\":\"x\"," + variant("reason", nullptr).substr(1)},
        {"trailing content", variant("reason", nullptr) + "x"},
    };
    for (const auto& [name, text] : refused) EXPECT_FALSE(parse(text)) << name;
}

TEST_F(JourneyFiles, LoadNeverLeavesTheFolder) {
    ASSERT_TRUE(persist_consulted(root(), sealed("j1", 100, 200)));
    // A valid receipt one level above the folder, exactly where "../outside" would lead. Its
    // content gives no reason for a refusal, so only the identifier rule can stop the read.
    testing::write_file(root() / "outside.state", json::dump_pretty(sealed("outside", 100, 200).to_json()));
    EXPECT_FALSE(load(root(), "../outside"));
    EXPECT_FALSE(load(root(), "missing"));
    EXPECT_TRUE(load(root(), "j1"));
}

TEST_F(JourneyFiles, ListAndHealth) {
    // With nothing stored, both readers answer with empty results instead of an error.
    EXPECT_TRUE(list(root(), 10).empty());
    const FileHealth none = file_health(root());
    EXPECT_EQ(none.files + none.valid + none.invalid, 0u);

    store("a", 300);
    // b and c share the update time 500 to fix the order of ties: the greater id comes first.
    store("b", 500);
    store("c", 500);
    store("d", 100);
    // Three files follow that have a receipt name but cannot be read as one: a counter of 2^32, a
    // duplicated key and an unknown schema. The list skips them and the health count reports them
    // as invalid.
    JourneyState wide = sealed("wide", 100, 100);
    json::OrderedJson w = wide.to_json();
    w["gate_runs"] = 4294967296ull;
    store_text("wide.state", json::dump_pretty(w));
    store_text("dup.state", "{\"schema\":\"x\"," + json::dump_pretty(sealed("dup", 100, 100).to_json()).substr(1));
    json::OrderedJson v2 = sealed("v2", 100, 100).to_json();
    v2["schema"] = "vorlane-journey-state-v2";
    store_text("v2.state", json::dump_pretty(v2));
    // These two hold valid records dated 900, later than all the others. If their names were taken
    // for receipts they would head the list.
    store_text("e.state.bak", json::dump_pretty(sealed("e", 900, 900).to_json()));
    store_text(".journey-1.tmp", json::dump_pretty(sealed("f", 900, 900).to_json()));
    fs::create_directories(dir() / ".journeys.lease");

    std::vector<std::string> ids;
    for (const auto& s : list(root(), 10)) ids.push_back(s.journey_id);
    // Newest update first: 500 twice, then 300, then 100.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a", "d"}));
    EXPECT_TRUE(list(root(), 0).empty());
    // The limit applies after sorting, so a limit of one gives the newest journey and not the
    // first file found.
    EXPECT_EQ(list(root(), 1).front().journey_id, "c");

    const FileHealth h = file_health(root());
    // Four valid files plus three invalid ones. The backup, the temporary file and the lease
    // folder are not counted at all.
    EXPECT_EQ(h.files, 7u);
    EXPECT_EQ(h.valid, 4u);
    EXPECT_EQ(h.invalid, 3u);
}

TEST_F(JourneyFiles, ListIsCappedAt200) {
    // Ids j1000 to j1204 get update times 100 to 304, all different, so the order does not depend
    // on ties.
    for (int i = 0; i < 205; ++i) store("j" + std::to_string(1000 + i), 100 + static_cast<std::uint64_t>(i));
    // The 500 asked for is above the cap. Of 205 journeys the five oldest, j1000 to j1004, drop
    // out, which makes j1005 the last one.
    const auto all = list(root(), 500);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().journey_id, "j1204");
    EXPECT_EQ(all.back().journey_id, "j1005");
}

// --- transitions ---------------------------------------------------------

class JourneyTransitions : public JourneyFiles {
protected:
    // A journey taken to `status` through the transitions, with build run "run-1".
    void reach(const std::string& id, std::string_view status) {
        // Uses the current time because authorize() compares the expiry with the clock; a fixed
        // small stamp would already have expired. The hour of validity leaves room for slow runs.
        const std::uint64_t now = message::now_stamp();
        ASSERT_TRUE(persist_consulted(root(), sealed(id, now, now + 3600)));
        // Each return stops at the requested state. The steps must keep this order, since each
        // transition accepts only certain starting states.
        if (status == kConsulted) return;
        ASSERT_TRUE(authorize(root(), id, "run-1"));
        if (status == kAuthorized) return;
        ASSERT_TRUE(mark_building(root(), id, "run-1"));
        if (status == kBuilding) return;
        if (status == kPaused) {
            ASSERT_TRUE(pause_build(root(), id, "run-1", "quota_exhausted", 1, 3, "t2", 4));
        } else if (status == kCancelled) {
            ASSERT_TRUE(cancel_build(root(), id, "run-1", 1, 3, 4, std::nullopt));
        } else {
            // Reached for succeeded and failed alike: the comparison gives true for the first and
            // false for the second, and finish() picks the final status from it.
            ASSERT_TRUE(finish(root(), id, "run-1", status == kSucceeded, 3, 3, 5, std::nullopt, std::nullopt));
        }
    }
};

TEST_F(JourneyTransitions, BuildRoadFromGoToEnd) {
    reach("j1", kConsulted);
    // The blanks show that authorize() cleans the run id before storing it; the later steps must
    // then give the clean form.
    auto a = authorize(root(), "j1", " run-1 ");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, "authorized");
    EXPECT_EQ(a->build_run_id, "run-1");
    // The returned record must equal what a new read finds, so a caller can use it without loading
    // the file again.
    EXPECT_EQ(a->to_json(), load(root(), "j1")->to_json());

    auto b = mark_building(root(), "j1", "run-1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, "building");

    // The token in the reason must be gone from the returned record, and the comparison with the
    // file below extends that to the stored one. The failed task is trimmed like any identifier.
    auto p = pause_build(root(), "j1", "run-1", "quota token=abc123", 1, 3, " t2 ", 4);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->status, "paused");
    EXPECT_EQ(p->completed_tasks, 1u);
    EXPECT_EQ(p->total_tasks, 3u);
    EXPECT_EQ(p->gate_runs, 4u);
    EXPECT_EQ(p->failed_task, "t2");
    ASSERT_TRUE(p->reason);
    EXPECT_EQ(p->reason->find("abc123"), std::string::npos);
    EXPECT_EQ(p->to_json(), load(root(), "j1")->to_json());

    // Resuming keeps the progress counters, 1 of 3 tasks and 4 gate runs, but clears the failed
    // task and the reason, which described the pause and no longer hold.
    auto r = resume_build(root(), "j1", "run-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "building");
    EXPECT_EQ(r->completed_tasks, 1u);
    EXPECT_EQ(r->total_tasks, 3u);
    EXPECT_EQ(r->gate_runs, 4u);
    EXPECT_FALSE(r->failed_task);
    EXPECT_FALSE(r->reason);

    // A failure may be recorded without a reason; the field then stays unset and no default is
    // filled in.
    auto f = finish(root(), "j1", "run-1", false, 2, 3, 6, "t3", std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, "failed");
    EXPECT_EQ(f->failed_task, "t3");
    EXPECT_FALSE(f->reason);
    EXPECT_EQ(f->to_json(), load(root(), "j1")->to_json());

    reach("j2", kBuilding);
    auto ok = finish(root(), "j2", "run-1", true, 3, 3, 5, std::nullopt, "gate_green");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, "succeeded");
    EXPECT_EQ(ok->reason, "gate_green");

    reach("j3", kPaused);
    // The journey was paused with failed task "t2" and reason "quota_exhausted". The cancellation
    // replaces both: the failed task is cleared and the reason becomes "human_cancelled", which
    // the caller does not pass.
    auto c = cancel_build(root(), "j3", "run-1", 2, 3, 7, std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, "cancelled");
    EXPECT_EQ(c->reason, "human_cancelled");
    EXPECT_EQ(c->gate_runs, 7u);
    EXPECT_FALSE(c->failed_task);
}

TEST_F(JourneyTransitions, ReconcileInterruptedBuilds) {
    reach("consulted", kConsulted);
    // A consulted journey has no run yet, so reconciling adopts the given one, cleaned, and goes
    // straight to paused.
    auto c = reconcile_interrupted(root(), "consulted", " run-9 ", 0, 2, 0, std::nullopt, "process_interrupted");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->status, "paused");
    EXPECT_EQ(c->build_run_id, "run-9");
    EXPECT_EQ(c->reason, "process_interrupted");

    // Reconciling a journey that is already paused is allowed and takes over the new counters,
    // failed task and reason, so a repeated recovery does no harm to the status.
    auto again = reconcile_interrupted(root(), "consulted", "run-9", 1, 2, 3, "t1", "interrupted");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "paused");
    EXPECT_EQ(again->completed_tasks, 1u);
    EXPECT_EQ(again->failed_task, "t1");
    EXPECT_EQ(again->reason, "interrupted");

    // These two already carry a run, so the id passed in must match it and is kept.
    for (auto status : {kAuthorized, kBuilding}) {
        const std::string id = "from-" + std::string(status);
        reach(id, status);
        auto r = reconcile_interrupted(root(), id, "run-1", 0, 3, 1, std::nullopt, "process_interrupted");
        ASSERT_TRUE(r) << id << ": " << r.error();
        EXPECT_EQ(r->status, "paused");
        EXPECT_EQ(r->build_run_id, "run-1");
    }
}

// A release undoes the GO from any of the three states that hold a run but have not ended. It must
// also wipe run, counters, failed task and reason, because a consulted record with a run breaks
// the record rules.
TEST_F(JourneyTransitions, ReleasedAuthorizationReturnsToConsulted) {
    for (auto status : {kAuthorized, kBuilding, kPaused}) {
        const std::string id = "rel-" + std::string(status);
        reach(id, status);
        const auto before = load(root(), id);
        auto r = release_authorization(root(), id, "run-1");
        ASSERT_TRUE(r) << id << ": " << r.error();
        EXPECT_EQ(r->status, "consulted");
        EXPECT_FALSE(r->build_run_id);
        EXPECT_EQ(r->completed_tasks, 0u);
        EXPECT_EQ(r->total_tasks, 0u);
        EXPECT_EQ(r->gate_runs, 0u);
        EXPECT_FALSE(r->failed_task);
        EXPECT_FALSE(r->reason);
        // The release gives back the GO but no extra time: the expiry of the consultation stays as
        // it was.
        EXPECT_EQ(r->expires_at, before->expires_at);
        EXPECT_EQ(r->to_json(), load(root(), id)->to_json());
        // The GO can be given again.
        EXPECT_TRUE(authorize(root(), id, "run-2"));
    }
    // Succeeded and cancelled journeys are refused although the run id matches, so the status
    // alone decides there. The building journey has the right status and the wrong run.
    const std::vector<std::tuple<std::string_view, std::string, std::string>> refused = {
        {kConsulted, "run-1", "aucune autorisation de build liberable"},
        {kSucceeded, "run-1", "aucune autorisation de build liberable"},
        {kCancelled, "run-1", "aucune autorisation de build liberable"},
        {kBuilding, "run-2", "run de build incoherent"},
    };
    for (const auto& [status, run, error] : refused) {
        const std::string id = "keep-" + std::string(status) + run;
        reach(id, status);
        // Raw bytes are compared, so even a new update time would count as a change.
        const std::string before = testing::read_file(state_path(root(), id));
        EXPECT_EQ(message_of(release_authorization(root(), id, run)), error) << id;
        EXPECT_EQ(testing::read_file(state_path(root(), id)), before) << id;
    }
    EXPECT_EQ(message_of(release_authorization(root(), "absent", "run-1")), "parcours inconnu");
}

// Every refused transition must leave the receipt byte for byte as it was, whichever check refused
// it.
TEST_F(JourneyTransitions, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::string_view from;
        // Root and id are parameters because the table is built before the journeys exist; each
        // case gets its id in the loop below.
        std::function<Result<JourneyState>(const fs::path&, const std::string&)> op;
        std::string error;
    };
    // Some cases fix how values are compared or in which order they are checked. authorize() trims
    // a run id, but mark_building() compares it as given, so " run-1" does not match "run-1".
    // Reconciling a failed journey with 3 of 2 tasks reports the counters, which are therefore
    // checked before the status.
    const std::vector<Case> cases = {
        {"second GO", kAuthorized, [](auto& r, auto& id) { return authorize(r, id, "run-2"); },
         "ce GO a deja ete consomme"},
        {"GO on a finished journey", kSucceeded, [](auto& r, auto& id) { return authorize(r, id, "run-2"); },
         "ce GO a deja ete consomme"},
        {"GO with a build run of 121 characters", kConsulted,
         [](auto& r, auto& id) { return authorize(r, id, std::string(121, 'r')); },
         "identifiant de parcours invalide"},
        {"building before the GO", kConsulted, [](auto& r, auto& id) { return mark_building(r, id, "run-1"); },
         "transition de parcours invalide depuis consulted"},
        {"building with a blank before the run", kAuthorized,
         [](auto& r, auto& id) { return mark_building(r, id, " run-1"); }, "run de build incoherent"},
        {"building another run", kAuthorized, [](auto& r, auto& id) { return mark_building(r, id, "run-2"); },
         "run de build incoherent"},
        {"pause with 3 of 2 tasks", kBuilding,
         [](auto& r, auto& id) { return pause_build(r, id, "run-1", "x", 3, 2, std::nullopt, 0); },
         "compteurs de build invalides"},
        {"pause with a bad failed task", kBuilding,
         [](auto& r, auto& id) { return pause_build(r, id, "run-1", "x", 1, 2, "t 1", 0); },
         "identifiant de parcours invalide"},
        {"resume while building", kBuilding, [](auto& r, auto& id) { return resume_build(r, id, "run-1"); },
         "transition de parcours invalide depuis building"},
        {"finish while paused", kPaused,
         [](auto& r, auto& id) { return finish(r, id, "run-1", true, 1, 1, 1, std::nullopt, std::nullopt); },
         "transition de parcours invalide depuis paused"},
        {"finish with 4 of 3 tasks", kBuilding,
         [](auto& r, auto& id) { return finish(r, id, "run-1", true, 4, 3, 1, std::nullopt, std::nullopt); },
         "compteurs de build invalides"},
        {"cancel before the build", kAuthorized,
         [](auto& r, auto& id) { return cancel_build(r, id, "run-1", 0, 1, 0, std::nullopt); },
         "transition d'annulation invalide depuis authorized"},
        {"cancel another run", kPaused,
         [](auto& r, auto& id) { return cancel_build(r, id, "run-2", 0, 1, 0, std::nullopt); },
         "run de build incoherent"},
        {"cancel with 5 of 4 tasks", kBuilding,
         [](auto& r, auto& id) { return cancel_build(r, id, "run-1", 5, 4, 0, std::nullopt); },
         "compteurs de build invalides"},
        {"reconcile a failed journey", kFailed,
         [](auto& r, auto& id) { return reconcile_interrupted(r, id, "run-1", 0, 1, 0, std::nullopt, "x"); },
         "parcours terminal non reconciliable depuis failed"},
        {"reconcile a failed journey with bad counters", kFailed,
         [](auto& r, auto& id) { return reconcile_interrupted(r, id, "run-1", 3, 2, 0, std::nullopt, "x"); },
         "compteurs de build invalides"},
        {"reconcile a consulted journey with a bad run", kConsulted,
         [](auto& r, auto& id) { return reconcile_interrupted(r, id, "run/1", 0, 1, 0, std::nullopt, "x"); },
         "identifiant de parcours invalide"},
        {"reconcile another run", kBuilding,
         [](auto& r, auto& id) { return reconcile_interrupted(r, id, "run-2", 0, 1, 0, std::nullopt, "x"); },
         "run de build incoherent"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A journey of its own for each case, since a GO can be used once and finished states
        // cannot be left.
        const std::string id = "j" + std::to_string(n++);
        reach(id, c.from);
        const std::string before = file_of(id);
        EXPECT_EQ(message_of(c.op(root(), id)), c.error) << c.name;
        EXPECT_EQ(file_of(id), before) << c.name;
    }
    // j0 belongs to the first case, the second GO: the run of the first GO must still hold the
    // journey.
    EXPECT_EQ(load(root(), "j0")->build_run_id, "run-1");
}

TEST_F(JourneyTransitions, UnknownOrUnreadableJourneys) {
    // An empty object is valid JSON without the required keys, so the file exists but cannot be
    // read as a receipt.
    store_text("broken.state", "{}");
    reach("j1", kConsulted);
    // "../journeys/j1" would lead back to the real receipt of j1 if it were joined to the folder,
    // so its refusal comes from the identifier rule. All four ids give the same message as a
    // missing journey.
    for (const char* id : {"missing", "broken", "../journeys/j1", ""})
        EXPECT_EQ(message_of(authorize(root(), id, "run-1")), "parcours inconnu") << id;
    EXPECT_EQ(message_of(cancel_build(root(), "missing", "run-1", 0, 0, 0, std::nullopt)), "parcours inconnu");
}

TEST_F(JourneyTransitions, ExpiryIsInclusive) {
    const std::uint64_t now = message::now_stamp();
    // The expiry lies one second in the past, and time only moves on from here, so this part needs
    // no held clock.
    ASSERT_TRUE(persist_consulted(root(), sealed("late", now - 100, now - 1)));
    EXPECT_EQ(message_of(authorize(root(), "late", "run-1")), "la consultation a expire");
    // An expired consultation is refused but not rewritten: the receipt stays consulted.
    EXPECT_EQ(load(root(), "late")->status, "consulted");

    // A GO in the very second of the expiry is accepted: the clock is held
    // in that second.
    clock::Override in_the_second(now);
    // Expiry and held clock are the same second. With the running clock a second could pass
    // between storing and authorizing, and the result would vary.
    ASSERT_TRUE(persist_consulted(root(), sealed("edge", now - 10, now)));
    EXPECT_EQ(message_of(authorize(root(), "edge", "run-1")), "ok:authorized");
    // One second later, it is refused.
    ASSERT_TRUE(persist_consulted(root(), sealed("past", now - 10, now)));
    // Moves the clock to now + 1, the first second after the expiry.
    in_the_second.advance(std::chrono::seconds(1));
    EXPECT_EQ(message_of(authorize(root(), "past", "run-1")), "la consultation a expire");
}

TEST_F(JourneyTransitions, ClockBeforeCreationRefusesEveryChange) {
    const std::uint64_t now = message::now_stamp();
    // Created 100 seconds ahead of the clock. The expiry is further ahead still, so it cannot be
    // the cause: a change stamped now would put updated_at before created_at, which the record
    // rules refuse with this same message.
    ASSERT_TRUE(persist_consulted(root(), sealed("future", now + 100, now + 200)));
    const std::string before = file_of("future");
    EXPECT_EQ(message_of(authorize(root(), "future", "run-1")), "chronologie de parcours invalide");
    EXPECT_EQ(message_of(reconcile_interrupted(root(), "future", "run-1", 0, 1, 0, std::nullopt, "x")),
              "chronologie de parcours invalide");
    EXPECT_EQ(file_of("future"), before);
}

TEST_F(JourneyTransitions, ConcurrentGoFromThreadsSucceedsOnce) {
    reach("j1", kConsulted);
    // Atomic because four threads count at once. Any other error is counted in neither, so the
    // expected one and three also exclude unexpected failures such as a lock that could not be
    // taken.
    std::atomic<int> won{0}, consumed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            auto r = authorize(root(), "j1", "run-" + std::to_string(i));
            if (r)
                ++won;
            else if (r.error() == "ce GO a deja ete consomme")
                ++consumed;
        });
    // The counters are final only after every thread has ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(consumed.load(), 3);
}

// Two processes given the GO of one journey at the same instant: the status
// test and its change are one locked step, so exactly one of them wins.
TEST_F(JourneyTransitions, ConcurrentGoFromTwoProcessesSucceedsOnce) {
    // One round may happen to run the two processes one after the other; several rounds give them
    // more chances to overlap.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        // A new journey for each round, because the GO of the previous one is spent.
        const std::string id = "race" + std::to_string(round);
        reach(id, kConsulted);
        // The processes report through their exit codes: 0 for the winner, 1 for a GO already
        // used, 2 for any other error. The 2 keeps an unrelated failure from passing as a normal
        // loss.
        const auto codes = vorlane::testing::race_in_processes(2, [&](int k) {
            auto r = authorize(root(), id, "run-" + std::to_string(k));
            return r ? 0 : r.error() == "ce GO a deja ete consomme" ? 1 : 2;
        });
        ASSERT_TRUE((codes[0] == 0 && codes[1] == 1) || (codes[0] == 1 && codes[1] == 0))
            << "round " << round << ": exit codes " << codes[0] << " and " << codes[1];
        const auto stored = load(root(), id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, "authorized");
        // Each process used its own run id, so the file tells which one wrote it; it must be the
        // one that reported success.
        EXPECT_EQ(stored->build_run_id, codes[0] == 0 ? "run-0" : "run-1");
    }
}

// A reader running during rewrites always finds a receipt: the old file is
// never moved away before the new one takes its place.
TEST_F(JourneyTransitions, ReaderNeverFindsTheReceiptMissing) {
    // Starting from paused lets each resume and pause pair return to the same state, so the loop
    // can repeat for as long as needed.
    reach("j1", kPaused);
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            // Any failed load counts, so a half-written receipt would be caught as well as a
            // missing one.
            if (!load(root(), "j1")) ++missing;
            ++reads;
        }
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(resume_build(root(), "j1", "run-1"));
        // Each pass rewrites the file twice, which makes 200 replacements while the reader runs.
        ASSERT_TRUE(pause_build(root(), "j1", "run-1", "quota_exhausted", 1, 3, std::nullopt, 4));
    }
    // Must be set before the join, as the reader loops until it sees it.
    done = true;
    reader.join();
    // Without at least one read, a count of zero missing receipts would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    // After 200 replacements the folder must still hold the receipt alone.
    EXPECT_EQ(names(), (std::vector<std::string>{"j1.state"}));
}

}  // namespace
}  // namespace vorlane::journey
