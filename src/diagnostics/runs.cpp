/*
 * Reads the newest journal events as run summaries and counters, and writes closing events for
 * runs whose deadline has passed. journal_window fetches the events newest first; summarize_runs
 * folds them into one summary per run id and stats_of counts them, so both also work on a window
 * that a caller has already read. No state is kept between calls: resolve_stale_runs closes a run
 * only by recording one more event through record_closing.
 */
#include "diagnostics/runs.hpp"

#include <algorithm>
#include <unordered_map>

#include "support/clock.hpp"
#include "support/json.hpp"

namespace vorlane::diagnostics {

namespace fs = std::filesystem;

json::OrderedJson RunSummary::to_json() const {
    using json::or_null;
    json::OrderedJson j;
    j["run_id"] = run_id;
    j["project_id"] = or_null(project_id);
    j["component"] = component;
    j["state"] = or_null(state);
    j["last_code"] = last_code;
    j["last_message"] = last_message;
    j["started_at"] = started_at;
    j["updated_at"] = updated_at;
    j["deadline_at"] = or_null(deadline_at);
    j["stale"] = stale;
    j["terminal"] = terminal;
    j["error_count"] = error_count;
    return j;
}

json::OrderedJson DiagnosticStats::to_json() const {
    using json::or_null;
    json::OrderedJson j;
    j["events_in_window"] = events_in_window;
    j["window_limit"] = window_limit;
    j["error_events"] = error_events;
    j["warning_events"] = warning_events;
    j["latest_at"] = or_null(latest_at);
    j["latest_error_at"] = or_null(latest_error_at);
    j["bounded_files"] = bounded_files;
    j["max_event_file_bytes"] = max_event_file_bytes;
    return j;
}

bool deadline_passed(bool terminal, std::optional<std::uint64_t> deadline_at, std::uint64_t now) {
    // The comparison is strict: with a deadline of 100 the result is false at 100 and true at 101.
    // A run without a deadline does not become stale, however old it is.
    return !terminal && deadline_at && now > *deadline_at;
}

std::vector<DiagnosticEvent> journal_window(const config::Workspace& ws) {
    return recent(ws, kWindowLimit, EventFilter{});
}

std::vector<RunSummary> summarize_runs(const std::vector<DiagnosticEvent>& window, std::uint64_t now,
                                       std::size_t limit) {
    std::vector<RunSummary> out;
    std::unordered_map<std::string, std::size_t> index;
    // Oldest first, so that the latest event of a run is applied last.
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
        const DiagnosticEvent& e = *it;
        if (!e.run_id) continue;
        const bool error = e.level == "error";
        // out.size() is read before the push_back below, so a new run id maps to the slot its
        // summary is about to take. Indexes stay valid when the vector grows, where pointers would
        // not.
        auto [slot, fresh] = index.try_emplace(*e.run_id, out.size());
        if (fresh) {
            out.push_back(RunSummary{
                .run_id = *e.run_id,
                .project_id = e.project_id,
                .component = e.component,
                .state = e.state,
                .last_code = e.code,
                .last_message = e.message,
                .started_at = e.timestamp,
                .updated_at = e.timestamp,
                .deadline_at = e.deadline_at,
                .stale = false,
                .terminal = e.terminal,
                .error_count = error ? 1u : 0u,
            });
            // The initializer has already counted this event's error, so falling through would
            // count it twice.
            continue;
        }
        RunSummary& s = out[slot->second];
        if (error) ++s.error_count;
        s.started_at = std::min(s.started_at, e.timestamp);
        // The largest deadline is kept: 500 followed by 300 stays 500, and an event without a
        // deadline changes nothing.
        if (e.deadline_at && (!s.deadline_at || *e.deadline_at > *s.deadline_at)) s.deadline_at = e.deadline_at;
        // An equal timestamp passes too, so of two events with the same stamp the one nearer the
        // front of the window wins.
        if (e.timestamp >= s.updated_at) {
            s.updated_at = e.timestamp;
            s.component = e.component;
            s.last_code = e.code;
            s.last_message = e.message;
            s.terminal = e.terminal;
            // The state is replaced even by an absent one, whereas the project id below outlives
            // later events that carry none.
            s.state = e.state;
            if (e.project_id) s.project_id = e.project_id;
        }
    }
    // Staleness has to wait for the whole fold, since any event may still change the terminal flag
    // or the deadline.
    for (RunSummary& s : out) s.stale = deadline_passed(s.terminal, s.deadline_at, now);
    std::sort(out.begin(), out.end(), [](const RunSummary& a, const RunSummary& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.run_id < b.run_id;
    });
    // Cutting after the sort keeps the most recently updated runs. A limit of 0 gives at most one
    // summary and a limit of 500 at most 50.
    out.resize(std::min(out.size(), std::clamp<std::size_t>(limit, 1, kRunsLimit)));
    return out;
}

std::vector<RunSummary> runs(const config::Workspace& ws, std::size_t limit) {
    return summarize_runs(journal_window(ws), message::now_stamp(), limit);
}

DiagnosticStats stats(const config::Workspace& ws) { return stats_of(journal_window(ws), ws); }

DiagnosticStats stats_of(const std::vector<DiagnosticEvent>& window, const config::Workspace& ws) {
    DiagnosticStats s;
    s.events_in_window = window.size();
    if (!window.empty()) s.latest_at = window.front().timestamp;
    for (const DiagnosticEvent& e : window) {
        if (e.level == "error") {
            ++s.error_events;
            // The window runs newest first, so the first error met is the latest and must not be
            // overwritten.
            if (!s.latest_error_at) s.latest_error_at = e.timestamp;
        } else if (e.level == "warning") {
            ++s.warning_events;
        }
    }
    for (const fs::path& file : {current_log(ws), rotated_log(ws)}) {
        std::error_code ec;
        // The error-code overload makes a missing file count as absent instead of throwing.
        if (fs::is_regular_file(file, ec)) ++s.bounded_files;
    }
    return s;
}

Result<void> record_closing(const config::Workspace& ws, const RunClosing& c) {
    auto e = DiagnosticEvent::make(c.component, c.level, c.code, c.message)
                 .with_run(c.run_id)
                 .with_project(c.project_id)
                 .with_state(c.state);
    // Once this is the latest event of the run, deadline_passed is false for it and the next sweep
    // leaves the run alone.
    e.terminal = true;
    e.retryable = false;
    return record(ws, std::move(e));
}

Result<std::uint64_t> resolve_stale_runs(const config::Workspace& ws) {
    std::uint64_t closed = 0;
    for (const RunSummary& s : runs(ws, kRunsLimit)) {
        if (!s.stale) continue;
        // The warning level keeps the closure out of error_count, and the state "expired" makes
        // build_trace report the run as stopped.
        auto r =
            record_closing(ws, {.component = s.component,
                                .level = "warning",
                                .code = "deadline_expired_resolved",
                                .message = "attente expirée clôturée sans contenu brut · dernier code " + s.last_code,
                                .run_id = s.run_id,
                                .project_id = s.project_id,
                                .state = "expired"});
        if (!r) return fail(r.error());
        ++closed;
    }
    return closed;
}

}  // namespace vorlane::diagnostics
