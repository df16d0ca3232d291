/*
 * Creates build states on disk and moves them from one status to the next. Apart from creation, a
 * status change follows one path, transition: take both locks, load the file, let the operation
 * test and edit a copy, validate, write. A refusal at any of the steps before the write leaves the
 * file as it was. begin has nothing to load, so it takes the locks itself, while load,
 * latest_pending and plan_path take none.
 */
#include "diagnostics/continuity_writer.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "diagnostics/redaction.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/saturating.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::continuity {

namespace fs = std::filesystem;

sync::BreakableMutex<std::monostate> CONTINUITY_LOCK;

namespace {

constexpr std::string_view kUnavailable = "verrou de continuite indisponible";
constexpr std::uint64_t kDeferDelay = 5;
constexpr std::uint64_t kFirstPauseDelay = 5;
constexpr std::uint64_t kLongestPauseDelay = 300;
// The smallest shift that passes the cap: 5 << 5 is 160, 5 << 6 is 320. A longest delay above 320
// would never be reached unless this grows with it.
constexpr std::uint32_t kLongestShift = 6;

// Both locks around `work`: the process mutex, then the lease in the
// continuity folder; released in the reverse order whatever happens.
template <class T>
Result<T> locked(const config::Workspace& ws, const std::function<Result<T>()>& work) {
    // Declared before the lease, so destroyed after it: the mutex is still held while the lease is
    // given back.
    auto guard = CONTINUITY_LOCK.lock();
    if (!guard) return fail(std::string(kUnavailable));
    std::error_code ec;
    // The lease is taken in this folder, so the folder has to exist first. One that is already
    // there is no error.
    fs::create_directories(continuity_dir(ws), ec);
    if (ec) return fail(files::error_text(ec));
    auto lease = interprocess_lock::InterprocessLock::acquire(continuity_dir(ws), "continuity");
    if (!lease) return fail(lease.error());
    return work();
}

// One transition: load, the operation's own test and change, validation, write.
Result<ContinuityState> transition(const config::Workspace& ws, std::string_view run_id,
                                   const std::function<Result<void>(ContinuityState&)>& change) {
    return locked<ContinuityState>(ws, [&]() -> Result<ContinuityState> {
        // A bad id, a missing file and a damaged one all come back as none, hence one message for
        // the three.
        auto state = load(ws, run_id);
        if (!state) return fail("continuite inconnue");
        // The edits touch only this local copy, so an operation may fail halfway through its
        // changes without any of them reaching the disk.
        if (auto changed = change(*state); !changed) return fail(changed.error());
        // Validation also normalises, so the text written and the state returned are both the
        // normalised form.
        if (auto valid = state->validate(); !valid) return fail(valid.error());
        if (auto written = persist_unlocked(ws, *state); !written) return fail(written.error());
        return std::move(*state);
    });
}

bool is_final(std::string_view status) { return status == kBlocked || status == kSucceeded || status == kCancelled; }

// The wait before a paused build is tried again: 5 s doubled by each resume
// already used, at most 300 s.
std::uint64_t pause_delay(std::uint32_t retry_count) {
    // Bounded before shifting, because a shift of 64 or more on a 64-bit value is undefined. With
    // 3 resumes used the wait is 5 << 3 = 40 s; from 6 on it is 320 cut to 300.
    const std::uint32_t shift = std::min(retry_count, kLongestShift);
    return std::min(kFirstPauseDelay << shift, kLongestPauseDelay);
}

}  // namespace

// Builds the state in memory only; begin is what writes it. The retry count, retry time and last
// reason keep their empty defaults.
Result<ContinuityState> ContinuityState::new_with_policy(std::string_view run_id, std::string_view journey_id,
                                                         std::string_view project_id, std::string_view plan_file,
                                                         std::vector<std::string> required_agents,
                                                         std::string_view policy_sha256, std::uint64_t now) {
    ContinuityState s;
    s.schema = std::string(kSchema);
    // Each input is paired with the address of its field, so one loop cleans the three ids in this
    // order and stops at the first bad one.
    for (auto [given, field] : {std::pair{run_id, &s.run_id}, std::pair{journey_id, &s.journey_id},
                                std::pair{project_id, &s.project_id}}) {
        auto c = clean_id(given);
        if (!c) return fail(c.error());
        *field = std::move(*c);
    }
    auto plan = clean_plan_file(plan_file);
    if (!plan) return fail(plan.error());
    s.plan_file = std::move(*plan);
    auto agents = normalize_agents(std::move(required_agents));
    if (!agents) return fail(agents.error());
    s.required_agents = std::move(*agents);
    auto seal = clean_sha256(policy_sha256);
    if (!seal) return fail(seal.error());
    s.execution_policy_sha256 = std::move(*seal);
    s.created_at = now;
    s.updated_at = now;
    s.status = std::string(kBuilding);
    s.max_retries = kMaxRetries;
    s.human_go_recorded = true;
    if (auto valid = s.validate(); !valid) return fail(valid.error());
    return s;
}

// The retry time itself counts as come: with next_retry_at 1005, 1004 is too early and 1005 is
// enough. resume_after tests the status and the budget but neither the time nor the reason, so
// those two are known only by asking here.
bool ContinuityState::recoverable(std::uint64_t now) const {
    return status == kWaitingResources && retry_count < max_retries && now >= next_retry_at &&
           retryable_reason(last_reason);
}

// Joins the id without checking it, which is why load cleans the id first and begin validates the
// state first.
fs::path state_path(const config::Workspace& ws, std::string_view run_id) {
    return continuity_dir(ws) / (std::string(run_id) + ".json");
}

Result<fs::path> persist_unlocked(const config::Workspace& ws, const ContinuityState& state) {
    const fs::path target = state_path(ws, state.run_id);
    // The current file stays readable during the swap: it is linked as
    // ".bak", the new text renamed over it, and the link then removed.
    if (auto written = files::replace_atomic(target, json::dump_pretty(state.to_json()), files::kRecordMode);
        !written)
        return fail(files::failure_text(target, written.error()));
    return target;
}

Result<fs::path> begin(const config::Workspace& ws, ContinuityState state) {
    // Works on the by-value copy before any lock is taken; the path below is then built from the
    // normalised run id.
    if (auto valid = state.validate(); !valid) return fail(valid.error());
    return locked<fs::path>(ws, [&]() -> Result<fs::path> {
        std::error_code ec;
        // Tested under the same locks as the write, so two calls with one id cannot both find the
        // place free. symlink_status does not follow links, so even a dangling link counts as
        // taken, as does a file that no longer parses.
        if (fs::exists(fs::symlink_status(state_path(ws, state.run_id), ec)))
            return fail("un run de continuite avec cet identifiant existe deja");
        return persist_unlocked(ws, state);
    });
}

// Takes no lock, so transition can call it with both already held.
std::optional<ContinuityState> load(const config::Workspace& ws, std::string_view run_id) {
    auto id = clean_id(run_id);
    if (!id) return std::nullopt;
    auto content = files::read(state_path(ws, *id));
    if (!content) return std::nullopt;
    return parse(*content);
}

namespace {

// Shared by pause and recover_interrupted. The retry count is read but not raised, since only a
// resume uses budget: paused at 1000 with 2 resumes used, the run waits until 1020. The saturating
// sum keeps a huge `now` from wrapping round to a retry time in the past.
void pause_fields(ContinuityState& s, std::string_view reason, std::uint64_t now) {
    s.status = std::string(kWaitingResources);
    s.updated_at = now;
    // retryable_reason later judges this sanitised text, not the one the caller gave.
    s.last_reason = diagnostics::sanitize_message(reason);
    s.next_retry_at = saturating_add(now, pause_delay(s.retry_count));
}

}  // namespace

Result<ContinuityState> pause(const config::Workspace& ws, std::string_view run_id, std::string_view reason,
                              std::uint64_t now) {
    return transition(ws, run_id, [&](ContinuityState& s) -> Result<void> {
        // A run already waiting is refused here; defer is the way to move its retry time.
        if (s.status != kBuilding) return fail("continuite non suspendable depuis " + s.status);
        pause_fields(s, reason, now);
        return {};
    });
}

Result<ContinuityState> defer(const config::Workspace& ws, std::string_view run_id, std::string_view reason,
                              std::uint64_t now) {
    return transition(ws, run_id, [&](ContinuityState& s) -> Result<void> {
        if (s.status != kWaitingResources) return fail("continuite non differable depuis " + s.status);
        s.updated_at = now;
        s.last_reason = diagnostics::sanitize_message(reason);
        // A flat delay whatever the retry count: after 4 resumes a pause waits 80 s, a deferral
        // still 5 s. The count is left alone, so deferring costs no budget.
        s.next_retry_at = saturating_add(now, kDeferDelay);
        return {};
    });
}

Result<ContinuityState> resume(const config::Workspace& ws, std::string_view run_id, std::uint64_t now) {
    // The empty function means no step before the resume; resume_after tests for it.
    return resume_after(ws, run_id, now, {});
}

Result<ContinuityState> resume_after(const config::Workspace& ws, std::string_view run_id, std::uint64_t now,
                                     const std::function<Result<void>(const ContinuityState&)>& before) {
    return transition(ws, run_id, [&](ContinuityState& s) -> Result<void> {
        if (s.status != kWaitingResources) return fail("continuite non reprenable depuis " + s.status);
        // Sees the state as loaded, still waiting and with its old reason. It comes ahead of the
        // budget test, so a run with no budget left reaches it too.
        if (before) {
            if (auto ready = before(s); !ready) return ready;
        }
        // With a budget of 12, the twelfth resume raises the count from 11 to 12 and the
        // thirteenth stops here, the run staying in waiting_resources.
        if (s.retry_count >= s.max_retries) return fail("budget de reprises epuise");
        s.status = std::string(kBuilding);
        s.retry_count += 1;
        s.updated_at = now;
        // The retry time and the reason describe a wait that is over; the next pause sets both
        // afresh.
        s.next_retry_at = 0;
        s.last_reason.clear();
        return {};
    });
}

Result<ContinuityState> finish(const config::Workspace& ws, std::string_view run_id, bool success,
                               std::optional<std::string_view> reason, std::uint64_t now) {
    return transition(ws, run_id, [&](ContinuityState& s) -> Result<void> {
        // Any status that is not final passes, so a waiting run can be finished without being
        // resumed first.
        if (is_final(s.status)) return fail("continuite deja terminale : " + s.status);
        s.status = std::string(success ? kSucceeded : kBlocked);
        s.updated_at = now;
        s.next_retry_at = 0;
        // Without a reason the field is emptied, so the text of an earlier pause does not outlive
        // the build.
        s.last_reason = reason ? diagnostics::sanitize_message(*reason) : std::string();
        return {};
    });
}

Result<ContinuityState> cancel(const config::Workspace& ws, std::string_view run_id, std::uint64_t now) {
    return transition(ws, run_id, [&](ContinuityState& s) -> Result<void> {
        // Cancelling twice is an error, not a silent success: the second call finds a final
        // status.
        if (is_final(s.status)) return fail("continuite deja terminale : " + s.status);
        s.status = std::string(kCancelled);
        s.updated_at = now;
        s.next_retry_at = 0;
        s.last_reason = "human_cancelled";
        return {};
    });
}

Result<std::vector<ContinuityState>> recover_interrupted(const config::Workspace& ws, std::uint64_t now,
                                                         const RunningTest& running) {
    std::vector<std::string> building;
    // Read without the locks, so this is only a list of candidates, drawn from the newest kListCap
    // states of any status. Each is tested again below.
    for (const ContinuityState& s : list(ws, kListCap))
        if (s.status == kBuilding) building.push_back(s.run_id);
    std::vector<ContinuityState> paused;
    for (const std::string& run_id : building) {
        // Set inside the transition to tell a skip from a real failure, as both come back as an
        // error.
        bool live = false;
        auto p = transition(ws, run_id, [&](ContinuityState& s) -> Result<void> {
            live = s.status != kBuilding || (running && running(s.run_id));
            // The empty text is never shown: failing is just the way to leave the transition
            // without a write, and the loop then moves on.
            if (live) return fail(std::string());
            pause_fields(s, "process_interrupted", now);
            return {};
        });
        if (live) continue;
        // Reached with `live` still false, for instance when the file vanished after the listing
        // and the load found nothing.
        if (!p) return fail(p.error());
        paused.push_back(std::move(*p));
    }
    return paused;
}

Result<void> with_write_locks(const config::Workspace& ws, const std::function<Result<void>()>& work) {
    // The monostate stands for "no value" so that work without a result can use the same template.
    // As with any locked call, the continuity folder is created if absent.
    auto done = locked<std::monostate>(ws, [&]() -> Result<std::monostate> {
        if (auto ok = work(); !ok) return fail(ok.error());
        return std::monostate{};
    });
    if (!done) return fail(std::move(done.error()));
    return {};
}

std::optional<ContinuityState> latest_pending(const config::Workspace& ws) {
    // The listing is newest first, so the first match is the latest. The vector belongs to this
    // loop alone, which lets the element be moved out.
    for (ContinuityState& s : list(ws, kListCap))
        if (s.status == kWaitingResources || s.status == kBuilding) return std::move(s);
    return std::nullopt;
}

Result<fs::path> plan_path(const config::Workspace& ws, const ContinuityState& state) {
    const fs::path path = ws.root / state.plan_file;
    std::error_code ec;
    // With the error code, a missing file or an unreadable path gives false instead of throwing.
    // Links are followed, so a link to a regular file passes.
    if (!fs::is_regular_file(path, ec)) return fail("Work Plan de reprise introuvable");
    return path;
}

}  // namespace vorlane::continuity
