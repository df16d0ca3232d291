/*
 * Keeps one JSON state file per journey and moves it from consulted to authorized to building,
 * with pauses in between, until it succeeds, fails or is cancelled. A journey is built in memory
 * by `consulted`, optionally tied to an operator request, and first stored by `persist_consulted`.
 * Each later change goes through `transition`, which loads the file, lets the operation check and
 * edit the copy, validates it and replaces the file. The same `validate` judges records on the way
 * in and on the way out. Writers hold a mutex and the "journeys" lock together, while `load`,
 * `list` and `file_health` take neither.
 */
#include "diagnostics/journey.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "diagnostics/redaction.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace vorlane::journey {

namespace fs = std::filesystem;

// Passed to `lock_writer` with the journeys directory by both kinds of writer, `transition` and
// `persist_consulted`. It is not recursive, so nothing called while it is held may take it again.
std::mutex JOURNEY_LOCK;

// Paused is not terminal: such a journey can still be resumed, cancelled, released or reconciled.
bool is_terminal(std::string_view status) {
    return status == kSucceeded || status == kFailed || status == kCancelled;
}

namespace {

// The statuses `validate` accepts. A new status must be added here too, or `transition` refuses to
// write it and `parse` refuses to read it.
constexpr std::array<std::string_view, 7> kStatuses = {kConsulted, kAuthorized, kBuilding, kPaused,
                                                       kSucceeded, kFailed,     kCancelled};

// Only asks whether `clean_id` accepts the text. The cleaned copy is dropped, so validating never
// alters the record.
Result<void> check_id(const std::string& id) {
    if (auto c = clean_id(id); !c) return fail(c.error());
    return {};
}

Result<void> check_optional_id(const std::optional<std::string>& id) {
    if (id) return check_id(*id);
    return {};
}

Result<void> check_sha(const std::string& digest) {
    if (auto c = clean_sha256(digest); !c) return fail(c.error());
    return {};
}

// Checks the shape of the record only; its schema value and the rules between fields are left to
// `parse`.
std::optional<JourneyState> from_json(const json::Json& v) {
    JourneyState s;
    json::FieldReader r(v);
    r.text("schema", s.schema)
        .text("journey_id", s.journey_id)
        .text("project_id", s.project_id)
        .text("consultation_run_id", s.consultation_run_id)
        .text("task_sha256", s.task_sha256)
        .text("spec_sha256", s.spec_sha256)
        .text("team_sha256", s.team_sha256)
        .optional_text("operator_request_id", s.operator_request_id)
        .optional_text("operator_request_sha256", s.operator_request_sha256)
        .u64("created_at", s.created_at)
        .u64("updated_at", s.updated_at)
        .u64("expires_at", s.expires_at)
        .text("status", s.status)
        .optional_text("build_run_id", s.build_run_id)
        .u64("completed_tasks", s.completed_tasks)
        .u64("total_tasks", s.total_tasks)
        .u32("gate_runs", s.gate_runs)
        .optional_text("failed_task", s.failed_task)
        .optional_text("reason", s.reason)
        .flag("raw_content_stored", s.raw_content_stored)
        .flag("personal_paths_stored", s.personal_paths_stored);
    // The reader is asked once, after the whole chain, so one bad field discards the partly filled
    // state.
    if (!r.ok()) return std::nullopt;
    return s;
}

// Both locks of a journey writer. A std::mutex cannot be left unusable by a
// holder that failed, so "verrou de parcours indisponible" cannot arise here.
Result<interprocess_lock::WriterLocks> take_locks(const fs::path& root) {
    return interprocess_lock::lock_writer(JOURNEY_LOCK, journeys_dir(root), "journeys");
}

// The frame of every transition: both locks around load, the operation's
// guards and changes, validation and the write.
Result<JourneyState> transition(const fs::path& root, std::string_view journey_id,
                                const std::function<Result<void>(JourneyState&, std::uint64_t now)>& change) {
    // Held in a local until the function returns, so load, change and write form one step. Without
    // that, two writers could both start from the same record and the later write would erase the
    // earlier one.
    auto locks = take_locks(root);
    if (!locks) return fail(locks.error());
    // An unacceptable id, an unreadable file and a record that fails validation all come back
    // empty here, so they share this one message.
    auto state = load(root, journey_id);
    if (!state) return fail("parcours inconnu");
    // The clock is read once the locks are held, so time spent waiting for them counts against the
    // expiry tested by `authorize`.
    if (auto c = change(*state, message::now_stamp()); !c) return fail(c.error());
    // The operation edited only the local copy, so a refusal leaves the file as it was. This also
    // catches a clock that went back: a journey created at 1000 and changed at 990 is refused.
    if (auto v = state->validate(); !v) return fail(v.error());
    if (auto w = persist_unlocked(root, *state); !w) return fail(w.error());
    return std::move(*state);
}

// The status is tested before the run, so a call in the wrong state gets the transition error even
// with the right run id. The run is compared exactly, without cleaning: if `authorize` trimmed the
// id it was given, later calls must pass the trimmed form.
Result<void> require_build(const JourneyState& s, std::string_view build_run_id, std::string_view expected) {
    if (s.status != expected) return fail("transition de parcours invalide depuis " + s.status);
    if (!s.build_run_id || *s.build_run_id != build_run_id) return fail("run de build incoherent");
    return {};
}

// Equal counts pass, including 0 of 0; 3 of 2 is refused.
Result<void> check_counters(std::uint64_t completed_tasks, std::uint64_t total_tasks) {
    if (completed_tasks > total_tasks) return fail("compteurs de build invalides");
    return {};
}

// Checks the build's progress as the caller reports it (counters, then the
// failed task) and stores it; on a refusal the record is left as it was.
Result<void> record_progress(JourneyState& s, std::uint64_t completed_tasks, std::uint64_t total_tasks,
                             std::uint32_t gate_runs, std::optional<std::string_view> failed_task) {
    if (auto r = check_counters(completed_tasks, total_tasks); !r) return r;
    // Cleaned into a local first, because a refused id must not leave new counters beside the old
    // failed task.
    std::optional<std::string> task;
    if (failed_task) {
        auto c = clean_id(*failed_task);
        if (!c) return fail(c.error());
        task = std::move(*c);
    }
    s.completed_tasks = completed_tasks;
    s.total_tasks = total_tasks;
    s.gate_runs = gate_runs;
    // When the caller names no failed task, this clears the one stored earlier.
    s.failed_task = std::move(task);
    return {};
}

// Changes status and time together, since `list` orders journeys by `updated_at`. It does not
// judge whether the move is allowed; callers do that beforehand.
void move_to(JourneyState& s, std::string_view status, std::uint64_t now) {
    s.status = std::string(status);
    s.updated_at = now;
}

}  // namespace

// Trims before testing, so surrounding blanks are forgiven and the 120 limit applies to what
// remains. `load` depends on this check before it turns a caller's id into a file name.
Result<std::string> clean_id(std::string_view input) {
    const std::string_view t = text::trim(input);
    if (!diagnostics::is_id_text(t, 120)) return fail("identifiant de parcours invalide");
    return std::string(t);
}

Result<std::string> clean_sha256(std::string_view input) {
    auto d = digest::normalize_sha256_hex(input);
    if (!d) return fail("empreinte SHA-256 invalide");
    return *d;
}

// Builds the first record in memory and writes nothing; `persist_consulted` stores it.
Result<JourneyState> JourneyState::consulted(std::string_view journey_id, std::string_view project_id,
                                             std::string_view consultation_run_id, std::string_view task_sha256,
                                             std::string_view spec_sha256, std::string_view team_sha256,
                                             std::uint64_t now, std::uint64_t expires_at) {
    JourneyState s;
    s.schema = std::string(kSchema);
    // Pairs each argument with its destination so that all three ids take the same cleaning path.
    // The pointers lead into `s`, which outlives the table.
    const std::array<std::pair<std::string_view, std::string*>, 3> ids = {
        {{journey_id, &s.journey_id}, {project_id, &s.project_id}, {consultation_run_id, &s.consultation_run_id}}};
    for (const auto& [given, field] : ids) {
        auto c = clean_id(given);
        if (!c) return fail(c.error());
        *field = std::move(*c);
    }
    const std::array<std::pair<std::string_view, std::string*>, 3> digests = {
        {{task_sha256, &s.task_sha256}, {spec_sha256, &s.spec_sha256}, {team_sha256, &s.team_sha256}}};
    for (const auto& [given, field] : digests) {
        auto c = clean_sha256(given);
        if (!c) return fail(c.error());
        *field = std::move(*c);
    }
    s.status = std::string(kConsulted);
    s.created_at = now;
    s.updated_at = now;
    s.expires_at = expires_at;
    // Catches an expiry before the creation time: with `now` at 1000, an expiry of 999 is refused
    // and 1000 is accepted.
    if (auto v = s.validate(); !v) return fail(v.error());
    return s;
}

// Sets the request id and its digest in one call because `validate` accepts both or neither. The
// object is consumed: after a refused digest it may already hold the new id, so go on only with
// the returned state.
Result<JourneyState> JourneyState::bind_operator(std::string_view request_id, std::string_view request_sha256) && {
    auto id = clean_id(request_id);
    if (!id) return fail(id.error());
    operator_request_id = std::move(*id);
    auto digest = clean_sha256(request_sha256);
    if (!digest) return fail(digest.error());
    operator_request_sha256 = std::move(*digest);
    if (auto v = validate(); !v) return fail(v.error());
    return std::move(*this);
}

// Applied before writing and again by `parse`. Tightening a rule therefore also affects files
// already stored: `load` would stop finding them, `list` would skip them and `file_health` would
// count them as invalid.
Result<void> JourneyState::validate() const {
    if (schema != kSchema) return fail("schema de parcours inconnu");
    for (const std::string* id : {&journey_id, &project_id, &consultation_run_id})
        if (auto c = check_id(*id); !c) return c;
    for (const std::string* d : {&task_sha256, &spec_sha256, &team_sha256})
        if (auto c = check_sha(*d); !c) return c;
    if (operator_request_id.has_value() != operator_request_sha256.has_value())
        return fail("liaison Operator de parcours incomplete");
    // The digest can be dereferenced here because the test above has established that both halves
    // are present.
    if (operator_request_id) {
        if (auto c = check_id(*operator_request_id); !c) return c;
        if (auto c = check_sha(*operator_request_sha256); !c) return c;
    }
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end())
        return fail("etat de parcours inconnu");
    // Nothing requires `updated_at` to stay below `expires_at`, since the expiry limits only the
    // authorization. Created at 100, expiring at 200 and updated at 500 is valid for a build that
    // runs on.
    if (updated_at < created_at || expires_at < created_at) return fail("chronologie de parcours invalide");
    if (completed_tasks > total_tasks) return fail("compteurs de parcours invalides");
    if (raw_content_stored || personal_paths_stored)
        return fail("un recu de parcours ne peut contenir de donnees brutes");
    // Status and run id are tied both ways: a consulted journey has no run, and every other status
    // needs one. That is why `authorize` sets the run and `release_authorization` must clear it.
    if (status == kConsulted && build_run_id) return fail("un parcours consulte ne doit pas porter de run de build");
    if (status != kConsulted && !build_run_id) return fail("run de build manquant");
    if (auto c = check_optional_id(build_run_id); !c) return c;
    return check_optional_id(failed_task);
}

// The keys must match those in `from_json`, because each transition reads a record and writes it
// back whole. A field written here but not read there would lose its stored value at the next
// transition.
json::OrderedJson JourneyState::to_json() const {
    using json::or_null;
    json::OrderedJson j;
    j["schema"] = schema;
    j["journey_id"] = journey_id;
    j["project_id"] = project_id;
    j["consultation_run_id"] = consultation_run_id;
    j["task_sha256"] = task_sha256;
    j["spec_sha256"] = spec_sha256;
    j["team_sha256"] = team_sha256;
    j["operator_request_id"] = or_null(operator_request_id);
    j["operator_request_sha256"] = or_null(operator_request_sha256);
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    j["expires_at"] = expires_at;
    j["status"] = status;
    j["build_run_id"] = or_null(build_run_id);
    j["completed_tasks"] = completed_tasks;
    j["total_tasks"] = total_tasks;
    j["gate_runs"] = gate_runs;
    j["failed_task"] = or_null(failed_task);
    j["reason"] = or_null(reason);
    j["raw_content_stored"] = raw_content_stored;
    j["personal_paths_stored"] = personal_paths_stored;
    return j;
}

fs::path journeys_dir(const fs::path& root) { return root / "journeys"; }

// Uses the id exactly as given, so it must already have been cleaned or validated. The id "j1"
// gives `journeys/j1.state` under the root.
fs::path state_path(const fs::path& root, std::string_view journey_id) {
    return journeys_dir(root) / (std::string(journey_id) + ".state");
}

// Takes no lock, validates nothing and replaces any existing file. The caller must hold the writer
// locks and have validated the state.
Result<fs::path> persist_unlocked(const fs::path& root, const JourneyState& state) {
    const fs::path path = state_path(root, state.journey_id);
    if (auto w = files::replace_atomic(path, json::dump_pretty(state.to_json())); !w)
        return fail(files::failure_text(path, w.error()));
    return path;
}

Result<fs::path> persist_consulted(const fs::path& root, const JourneyState& state) {
    // Every other status is reached through `transition`, which needs a stored record to start
    // from.
    if (state.status != kConsulted) return fail("le premier recu doit etre consulte");
    if (auto v = state.validate(); !v) return fail(v.error());
    auto locks = take_locks(root);
    if (!locks) return fail(locks.error());
    const fs::path path = state_path(root, state.journey_id);
    std::error_code ec;
    // Tested under the same locks as the write, so two creators of one id cannot both pass;
    // `persist_unlocked` would otherwise overwrite the first. The link itself is examined, so even
    // a dangling symbolic link counts as taken.
    if (fs::exists(fs::symlink_status(path, ec))) return fail("un parcours avec cet identifiant existe deja");
    return persist_unlocked(root, state);
}

std::optional<JourneyState> parse(std::string_view text_in) {
    auto v = json::parse_strict(text_in);
    if (!v) return std::nullopt;
    auto s = from_json(*v);
    if (!s || s->schema != kSchema) return std::nullopt;
    // The reason is cleaned on reading as well as on writing, so callers get the cleaned text
    // whatever the file holds, and a transition that keeps the reason writes that text back.
    if (s->reason) s->reason = diagnostics::sanitize_message(*s->reason);
    if (!s->validate()) return std::nullopt;
    return s;
}

// Takes no lock, because `transition` calls it with `JOURNEY_LOCK` already held.
std::optional<JourneyState> load(const fs::path& root, std::string_view journey_id) {
    auto id = clean_id(journey_id);
    if (!id) return std::nullopt;
    auto content = files::read(state_path(root, *id));
    if (!content) return std::nullopt;
    return parse(*content);
}

std::vector<JourneyState> list(const fs::path& root, std::size_t limit) {
    std::vector<JourneyState> journeys;
    // A limit of 0 returns before the directory is read; a limit above `kListCap` is lowered to
    // it.
    const std::size_t keep = std::min(limit, kListCap);
    if (keep == 0) return journeys;
    auto entries = files::entries_with_extension(journeys_dir(root), ".state");
    if (!entries) return journeys;
    // Every file is read before the cut, since the sort key is inside the record. A file that
    // cannot be read or parsed is skipped alone.
    for (const auto& path : *entries) {
        auto content = files::read(path);
        if (!content) continue;
        if (auto s = parse(*content)) journeys.push_back(std::move(*s));
    }
    // Latest update first, and the larger id first on a tie. With a at 50, b at 50 and c at 70 the
    // order is c, b, a, and a limit of 2 keeps c and b.
    std::stable_sort(journeys.begin(), journeys.end(), [](const JourneyState& a, const JourneyState& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.journey_id > b.journey_id;
    });
    if (journeys.size() > keep) journeys.resize(keep);
    return journeys;
}

// Valid means that `parse` accepts the content, the same test as for `load` and `list`. An
// unreadable file counts as invalid: of five files, one unreadable and one malformed give 3 valid
// and 2 invalid.
FileHealth file_health(const fs::path& root) {
    FileHealth h;
    auto entries = files::entries_with_extension(journeys_dir(root), ".state");
    if (!entries) return h;
    for (const auto& path : *entries) {
        ++h.files;
        auto content = files::read(path);
        if (content && parse(*content)) ++h.valid;
    }
    h.invalid = h.files - h.valid;
    return h;
}

// Uses up the consultation by binding it to one build run. Of two simultaneous calls, the second
// waits for the locks, then finds the status changed and is refused.
Result<JourneyState> authorize(const fs::path& root, std::string_view journey_id, std::string_view build_run_id) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        // The status is tested first: a journey that has left "consulted"
        // answers that its GO was used, whatever its expiry.
        if (s.status != kConsulted) return fail("ce GO a deja ete consomme");
        // The expiry moment itself is still accepted: with an expiry of 1000, a call at 1000
        // passes and one at 1001 fails.
        if (s.expires_at < now) return fail("la consultation a expire");
        auto run = clean_id(build_run_id);
        if (!run) return fail(run.error());
        s.build_run_id = std::move(*run);
        s.failed_task.reset();
        s.reason.reset();
        move_to(s, kAuthorized, now);
        return {};
    });
}

// Accepts only an authorized journey; a paused one returns to building through `resume_build`.
Result<JourneyState> mark_building(const fs::path& root, std::string_view journey_id,
                                   std::string_view build_run_id) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        if (auto r = require_build(s, build_run_id, kAuthorized); !r) return r;
        move_to(s, kBuilding, now);
        return {};
    });
}

// Leaves the run id in place, because `resume_build` must be given the same one.
Result<JourneyState> pause_build(const fs::path& root, std::string_view journey_id, std::string_view build_run_id,
                                 std::string_view reason, std::uint64_t completed_tasks, std::uint64_t total_tasks,
                                 std::optional<std::string_view> failed_task, std::uint32_t gate_runs) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        if (auto r = require_build(s, build_run_id, kBuilding); !r) return r;
        if (auto r = record_progress(s, completed_tasks, total_tasks, gate_runs, failed_task); !r) return r;
        s.reason = diagnostics::sanitize_message(reason);
        move_to(s, kPaused, now);
        return {};
    });
}

// Clears the failed task and the reason of the pause but keeps the counters, which stand until the
// next progress report. The expiry is not looked at again.
Result<JourneyState> resume_build(const fs::path& root, std::string_view journey_id,
                                  std::string_view build_run_id) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        if (auto r = require_build(s, build_run_id, kPaused); !r) return r;
        s.failed_task.reset();
        s.reason.reset();
        move_to(s, kBuilding, now);
        return {};
    });
}

// Accepts only a building journey, so a paused one must be resumed before it can finish.
Result<JourneyState> finish(const fs::path& root, std::string_view journey_id, std::string_view build_run_id,
                            bool success, std::uint64_t completed_tasks, std::uint64_t total_tasks,
                            std::uint32_t gate_runs, std::optional<std::string_view> failed_task,
                            std::optional<std::string_view> reason) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        if (auto r = require_build(s, build_run_id, kBuilding); !r) return r;
        if (auto r = record_progress(s, completed_tasks, total_tasks, gate_runs, failed_task); !r) return r;
        // Without a reason, any earlier one is cleared rather than kept.
        s.reason = reason ? std::optional(diagnostics::sanitize_message(*reason)) : std::nullopt;
        move_to(s, success ? kSucceeded : kFailed, now);
        return {};
    });
}

Result<JourneyState> cancel_build(const fs::path& root, std::string_view journey_id, std::string_view build_run_id,
                                  std::uint64_t completed_tasks, std::uint64_t total_tasks, std::uint32_t gate_runs,
                                  std::optional<std::string_view> failed_task) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        // Two starting states are allowed, so the checks are written out here instead of using
        // `require_build`, which expects exactly one.
        if (s.status != kBuilding && s.status != kPaused)
            return fail("transition d'annulation invalide depuis " + s.status);
        if (!s.build_run_id || *s.build_run_id != build_run_id) return fail("run de build incoherent");
        if (auto r = record_progress(s, completed_tasks, total_tasks, gate_runs, failed_task); !r) return r;
        s.reason = "human_cancelled";
        move_to(s, kCancelled, now);
        return {};
    });
}

// The only way back to consulted, which lets `authorize` be called again. The expiry is unchanged:
// with an expiry of 1000, a journey released at 900 can be authorized again until 1000.
Result<JourneyState> release_authorization(const fs::path& root, std::string_view journey_id,
                                           std::string_view build_run_id) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        if (s.status != kAuthorized && s.status != kBuilding && s.status != kPaused)
            return fail("aucune autorisation de build liberable");
        if (!s.build_run_id || *s.build_run_id != build_run_id) return fail("run de build incoherent");
        // Must be cleared along with the move to consulted, or `validate` would refuse the record.
        s.build_run_id.reset();
        s.completed_tasks = 0;
        s.total_tasks = 0;
        s.gate_runs = 0;
        s.failed_task.reset();
        s.reason.reset();
        move_to(s, kConsulted, now);
        return {};
    });
}

// Brings any journey that is not terminal to paused, from where `resume_build` can continue it. A
// journey already paused is accepted too, and its progress and reason are replaced.
Result<JourneyState> reconcile_interrupted(const fs::path& root, std::string_view journey_id,
                                           std::string_view build_run_id, std::uint64_t completed_tasks,
                                           std::uint64_t total_tasks, std::uint32_t gate_runs,
                                           std::optional<std::string_view> failed_task, std::string_view reason) {
    return transition(root, journey_id, [&](JourneyState& s, std::uint64_t now) -> Result<void> {
        // The counters are judged before the status, even a terminal one.
        if (auto r = check_counters(completed_tasks, total_tasks); !r) return r;
        if (is_terminal(s.status)) return fail("parcours terminal non reconciliable depuis " + s.status);
        // The expiry is not tested on this path, unlike in `authorize`.
        if (s.status == kConsulted) {
            // A build whose start was interrupted: the GO's run is recorded now.
            auto run = clean_id(build_run_id);
            if (!run) return fail(run.error());
            s.build_run_id = std::move(*run);
        } else if (!s.build_run_id || *s.build_run_id != build_run_id) {
            return fail("run de build incoherent");
        }
        // The counters have already passed, so only the failed task can still cause a refusal. The
        // run id may have been set on `s` by then, but `transition` writes nothing after a
        // refusal.
        if (auto r = record_progress(s, completed_tasks, total_tasks, gate_runs, failed_task); !r) return r;
        s.reason = diagnostics::sanitize_message(reason);
        move_to(s, kPaused, now);
        return {};
    });
}

}  // namespace vorlane::journey
