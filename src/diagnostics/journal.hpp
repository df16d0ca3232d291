#pragma once
// The diagnostic journal: append-only JSON lines under "diagnostics", one
// older generation kept beside the current file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

inline constexpr std::string_view kEventSchema = "vorlane-diagnostic-event-v1";
inline constexpr std::uint64_t kRotateBytes = 2'097'152;

struct DiagnosticEvent {
    std::string schema;
    std::string event_id;
    std::uint64_t timestamp = 0;
    std::string component;
    std::string level;
    std::string code;
    std::optional<std::string> run_id;
    std::optional<std::string> project_id;
    std::optional<std::string> task_id;
    std::optional<std::string> agent;
    std::optional<std::string> state;
    std::optional<std::uint64_t> deadline_at;
    std::string message;
    bool terminal = false;
    bool retryable = false;
    bool raw_content_stored = false;
    bool personal_paths_stored = false;

    // A new event: fresh id, current time, cleaned component and code
    // ("unknown" when nothing remains), one of the four levels, redacted message.
    static DiagnosticEvent make(std::string_view component, std::string_view level, std::string_view code,
                                std::string_view message);

    // Builders: each replaces its field with the cleaned id, or clears it,
    // and hands back the event by value, so `e = std::move(e).with_run(…)`
    // keeps what it held.
    [[nodiscard]] DiagnosticEvent with_run(std::string_view run) &&;
    [[nodiscard]] DiagnosticEvent with_state(std::string_view state) &&;
    [[nodiscard]] DiagnosticEvent with_task(std::optional<std::string_view> task) &&;
    [[nodiscard]] DiagnosticEvent with_agent(std::optional<std::string_view> agent) &&;
    [[nodiscard]] DiagnosticEvent with_project(std::optional<std::string_view> project) &&;

    // The cleaned event, or nothing when it is not a valid journal event.
    std::optional<DiagnosticEvent> normalize() const;

    // The 17 keys in their fixed order.
    json::OrderedJson to_json() const;
    // The strict reader of one stored event (any key order, extra keys
    // ignored, duplicates and missing required keys refused).
    static std::optional<DiagnosticEvent> from_json(const json::Json& v);
    static std::optional<DiagnosticEvent> from_line(std::string_view line);
};

struct EventFilter {
    std::optional<std::string> run_id{};
    std::optional<std::string> component{};
    std::optional<std::string> level{};
    bool matches(const DiagnosticEvent& e) const;
};

extern std::mutex LOG_LOCK;

std::string clean_level(std::string_view level);
std::optional<std::string> clean_id(std::string_view text);

std::filesystem::path journal_dir(const config::Workspace& ws);
std::filesystem::path current_log(const config::Workspace& ws);
std::filesystem::path rotated_log(const config::Workspace& ws);

// Appends the normalized event under the "events" lease, rotating first when
// the current file has reached 2 MiB.
Result<void> record(const config::Workspace& ws, DiagnosticEvent event);

// The desktop's one call for journalling an error: a new "error" event of the
// component and code, its project (cleaned; empty leaves none), the retryable
// flag and, when given, its run id (cleaned; empty leaves none). Fails only
// with the journal's own message.
Result<void> record_error(const config::Workspace& ws, std::string_view component, std::string_view code,
                          std::optional<std::string_view> run_id, std::string_view project_id,
                          std::string_view message, bool retryable);

// Streams every readable, normalized event of the rotated file then the
// current one, in file order. A line that does not read is skipped alone.
void for_each_event(const config::Workspace& ws, const std::function<void(DiagnosticEvent&&)>& visit);

// Keeps the `limit` (clamped to 1..200) newest events that pass a filter,
// fed one event at a time in journal file order, so that several windows can
// share one pass of `for_each_event`. Newest means the larger (timestamp,
// event id); between two equal keys the one offered later. Memory stays
// bounded by the limit whatever the journal's length.
class RecentWindow {
public:
    RecentWindow(std::size_t limit, EventFilter filter);
    void offer(const DiagnosticEvent& e);
    // The kept events, newest first; the window is left empty.
    std::vector<DiagnosticEvent> take();

private:
    friend void fill_windows(const config::Workspace& ws, std::initializer_list<RecentWindow*> windows);
    // Each kept event lives apart, so that a pass over the journal can hand
    // its read event over whole rather than copy every field.
    struct Entry {
        std::unique_ptr<DiagnosticEvent> event;
        bool redacted;
    };
    // The slot an event offered now goes to, its place among the kept ones
    // already made (the event it held is given up), or null when the window
    // leaves the event out.
    Entry* room_for(const DiagnosticEvent& e, bool redacted);
    std::size_t limit_;
    EventFilter filter_;
    // The kept events from the oldest to the newest, as a ring that starts
    // at `head_` once full: events come mostly in order, so the newest takes
    // the oldest's slot and nothing moves.
    std::vector<Entry> slots_;
    std::size_t head_ = 0;
};

// Fills every window in one pass over the journal (rotated file, then the
// current one), as for_each_event would, redacting a message only if its
// event is still kept at take(): a view reads thousands of events to keep a
// few hundred.
void fill_windows(const config::Workspace& ws, std::initializer_list<RecentWindow*> windows);

// The last `limit` (clamped to 1..200) events that pass the filter, newest first.
std::vector<DiagnosticEvent> recent(const config::Workspace& ws, std::size_t limit, const EventFilter& filter);

}  // namespace vorlane::diagnostics
