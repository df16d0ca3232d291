#include "diagnostics/journal.hpp"

#include <algorithm>

#include "diagnostics/redaction.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"

namespace vorlane::diagnostics {

namespace fs = std::filesystem;

std::mutex LOG_LOCK;

namespace {

std::string clean_required(std::string_view s) { return clean_id_chars(text::trim(s), 120); }

std::optional<std::string> clean_opt(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return clean_id(*s);
}

}  // namespace

std::string clean_level(std::string_view level) {
    if (level == "info" || level == "warning" || level == "debug" || level == "error") return std::string(level);
    return "info";
}

std::optional<std::string> clean_id(std::string_view s) {
    std::string c = clean_id_chars(text::trim(s), 120);
    if (c.empty()) return std::nullopt;
    return c;
}

DiagnosticEvent DiagnosticEvent::make(std::string_view component, std::string_view level, std::string_view code,
                                      std::string_view message_text) {
    DiagnosticEvent e;
    e.schema = std::string(kEventSchema);
    e.event_id = "e" + std::to_string(message::unique_id());
    e.timestamp = message::now_stamp();
    e.component = clean_required(component);
    if (e.component.empty()) e.component = "unknown";
    e.level = clean_level(level);
    e.code = clean_required(code);
    if (e.code.empty()) e.code = "unknown";
    e.message = sanitize_message(message_text);
    return e;
}

DiagnosticEvent DiagnosticEvent::with_run(std::string_view run) && {
    run_id = clean_id(run);
    return std::move(*this);
}
DiagnosticEvent DiagnosticEvent::with_state(std::string_view s) && {
    state = clean_id(s);
    return std::move(*this);
}
DiagnosticEvent DiagnosticEvent::with_task(std::optional<std::string_view> t) && {
    task_id = t ? clean_id(*t) : std::nullopt;
    return std::move(*this);
}
DiagnosticEvent DiagnosticEvent::with_agent(std::optional<std::string_view> a) && {
    agent = a ? clean_id(*a) : std::nullopt;
    return std::move(*this);
}
DiagnosticEvent DiagnosticEvent::with_project(std::optional<std::string_view> p) && {
    project_id = p ? clean_id(*p) : std::nullopt;
    return std::move(*this);
}

std::optional<DiagnosticEvent> DiagnosticEvent::normalize() const {
    if (schema != kEventSchema) return std::nullopt;
    DiagnosticEvent e = *this;
    e.event_id = clean_required(event_id);
    e.component = clean_required(component);
    e.code = clean_required(code);
    if (e.event_id.empty() || e.component.empty() || e.code.empty()) return std::nullopt;
    e.level = clean_level(level);
    e.run_id = clean_opt(run_id);
    e.project_id = clean_opt(project_id);
    e.task_id = clean_opt(task_id);
    e.agent = clean_opt(agent);
    e.state = clean_opt(state);
    e.message = sanitize_message(message);
    e.raw_content_stored = false;
    e.personal_paths_stored = false;
    return e;
}

json::OrderedJson DiagnosticEvent::to_json() const {
    using json::or_null;
    json::OrderedJson j;
    j["schema"] = schema;
    j["event_id"] = event_id;
    j["timestamp"] = timestamp;
    j["component"] = component;
    j["level"] = level;
    j["code"] = code;
    j["run_id"] = or_null(run_id);
    j["project_id"] = or_null(project_id);
    j["task_id"] = or_null(task_id);
    j["agent"] = or_null(agent);
    j["state"] = or_null(state);
    j["deadline_at"] = or_null(deadline_at);
    j["message"] = message;
    j["terminal"] = terminal;
    j["retryable"] = retryable;
    j["raw_content_stored"] = raw_content_stored;
    j["personal_paths_stored"] = personal_paths_stored;
    return j;
}

std::optional<DiagnosticEvent> DiagnosticEvent::from_json(const json::Json& v) {
    DiagnosticEvent e;
    json::FieldReader r(v);
    r.text("schema", e.schema)
        .text("event_id", e.event_id)
        .u64("timestamp", e.timestamp)
        .text("component", e.component)
        .text("level", e.level)
        .text("code", e.code)
        .optional_text("run_id", e.run_id)
        .optional_text("project_id", e.project_id)
        .optional_text("task_id", e.task_id)
        .optional_text("agent", e.agent)
        .optional_text("state", e.state)
        .optional_u64("deadline_at", e.deadline_at)
        .text("message", e.message)
        .flag("terminal", e.terminal)
        .flag("retryable", e.retryable)
        .flag("raw_content_stored", e.raw_content_stored)
        .flag("personal_paths_stored", e.personal_paths_stored);
    if (!r.ok()) return std::nullopt;
    return e;
}

std::optional<DiagnosticEvent> DiagnosticEvent::from_line(std::string_view line) {
    auto parsed = json::parse_strict(line);
    if (!parsed) return std::nullopt;
    return from_json(*parsed);
}

bool EventFilter::matches(const DiagnosticEvent& e) const {
    if (run_id && (!e.run_id || *e.run_id != *run_id)) return false;
    if (component && e.component != *component) return false;
    if (level && e.level != *level) return false;
    return true;
}

fs::path journal_dir(const config::Workspace& ws) { return ws.root / "diagnostics"; }
fs::path current_log(const config::Workspace& ws) { return journal_dir(ws) / "events.jsonl"; }
fs::path rotated_log(const config::Workspace& ws) { return journal_dir(ws) / "events.1.jsonl"; }

Result<void> record(const config::Workspace& ws, DiagnosticEvent event) {
    auto normal = event.normalize();
    if (!normal) return fail("événement diagnostic invalide");
    // std::mutex cannot be left unusable by a failed holder, so the
    // "verrou du journal diagnostic indisponible" case cannot arise here.
    std::lock_guard guard(LOG_LOCK);
    std::error_code ec;
    fs::create_directories(journal_dir(ws), ec);
    if (ec) return fail(files::error_text(ec));
    auto lease = interprocess_lock::InterprocessLock::acquire(journal_dir(ws), "events");
    if (!lease) return fail(lease.error());
    const fs::path current = current_log(ws);
    const auto size = fs::file_size(current, ec);
    if (!ec && size >= kRotateBytes) {
        fs::remove(rotated_log(ws), ec);
        fs::rename(current, rotated_log(ws), ec);
        if (ec) return fail(files::error_text(ec));
    }
    const std::string line = json::dump_compact(normal->to_json()) + "\n";
    if (auto w = files::append(current, line, 0666); !w) return fail(files::error_text(w.error()));
    return {};
}

Result<void> record_error(const config::Workspace& ws, std::string_view component, std::string_view code,
                          std::optional<std::string_view> run_id, std::string_view project_id,
                          std::string_view message, bool retryable) {
    DiagnosticEvent event = DiagnosticEvent::make(component, "error", code, message).with_project(project_id);
    event.retryable = retryable;
    if (run_id) event = std::move(event).with_run(*run_id);
    return record(ws, std::move(event));
}

void for_each_event(const config::Workspace& ws, const std::function<void(DiagnosticEvent&&)>& visit) {
    for (const fs::path& file : {rotated_log(ws), current_log(ws)}) {
        // Each line stands alone: one that does not read (bad UTF-8, cut,
        // foreign, too long) is skipped and the rest of the file still counts.
        // A file that cannot be opened is skipped.
        (void)files::for_each_line(file, files::kMaxLineBytes, [&](std::string_view line) {
            auto e = DiagnosticEvent::from_line(line);
            if (!e) return;
            if (auto n = e->normalize()) visit(std::move(*n));
        });
    }
}

RecentWindow::RecentWindow(std::size_t limit, EventFilter filter)
    : limit_(std::clamp<std::size_t>(limit, 1, 200)), filter_(std::move(filter)) {
    kept_.reserve(limit_ + 1);
}

bool RecentWindow::newer(const Entry& a, const Entry& b) {
    if (a.event.timestamp != b.event.timestamp) return a.event.timestamp > b.event.timestamp;
    if (a.event.event_id != b.event.event_id) return a.event.event_id > b.event.event_id;
    return a.seq > b.seq;
}

void RecentWindow::offer(const DiagnosticEvent& e) {
    if (!filter_.matches(e)) return;
    const std::uint64_t seq = seq_++;
    if (kept_.size() == limit_) {
        // Offered later, so an equal key is newer than the oldest kept event.
        const DiagnosticEvent& oldest = kept_.front().event;
        if (e.timestamp < oldest.timestamp || (e.timestamp == oldest.timestamp && e.event_id < oldest.event_id)) return;
    }
    kept_.push_back(Entry{e, seq});
    std::push_heap(kept_.begin(), kept_.end(), newer);
    if (kept_.size() > limit_) {
        std::pop_heap(kept_.begin(), kept_.end(), newer);
        kept_.pop_back();
    }
}

std::vector<DiagnosticEvent> RecentWindow::take() {
    std::sort(kept_.begin(), kept_.end(), newer);
    std::vector<DiagnosticEvent> out;
    out.reserve(kept_.size());
    for (auto& entry : kept_) out.push_back(std::move(entry.event));
    kept_.clear();
    return out;
}

std::vector<DiagnosticEvent> recent(const config::Workspace& ws, std::size_t limit, const EventFilter& filter) {
    RecentWindow window(limit, filter);
    for_each_event(ws, [&](DiagnosticEvent&& e) { window.offer(e); });
    return window.take();
}

}  // namespace vorlane::diagnostics
