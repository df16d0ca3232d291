#include "diagnostics/journal.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <simdjson.h>

#include "diagnostics/redaction.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace vorlane::diagnostics {

namespace fs = std::filesystem;

std::mutex LOG_LOCK;

namespace {

// Short texts compared in line: a call to memcmp per key would cost more
// than the comparison itself.
bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

std::string clean_required(std::string_view s) { return clean_id_chars(text::trim(s), 120); }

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

namespace {

// Every step of normalize but the message's redaction, in place; false when
// the event is not a journal event.
// An id that cleaning would leave as it is: 1 to 120 id characters (none
// of them white space). Most stored ids are, and keep their string.
constexpr auto kIdChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    return t;
}();

bool is_clean_id(std::string_view s) {
    if (s.empty() || s.size() > 120) return false;
    for (const char c : s)
        if (!kIdChar[static_cast<unsigned char>(c)]) return false;
    return true;
}

void clean_required_in_place(std::string& s) {
    if (!is_clean_id(s)) s = clean_required(s);
}

void clean_opt_in_place(std::optional<std::string>& s) {
    if (s && !is_clean_id(*s)) s = clean_id(*s);
}

bool normalize_fields(DiagnosticEvent& e) {
    if (!same(e.schema, kEventSchema)) return false;
    clean_required_in_place(e.event_id);
    clean_required_in_place(e.component);
    clean_required_in_place(e.code);
    if (e.event_id.empty() || e.component.empty() || e.code.empty()) return false;
    if (e.level != "info" && e.level != "warning" && e.level != "debug" && e.level != "error") e.level = "info";
    clean_opt_in_place(e.run_id);
    clean_opt_in_place(e.project_id);
    clean_opt_in_place(e.task_id);
    clean_opt_in_place(e.agent);
    clean_opt_in_place(e.state);
    e.raw_content_stored = false;
    e.personal_paths_stored = false;
    return true;
}

}  // namespace

std::optional<DiagnosticEvent> DiagnosticEvent::normalize() const {
    DiagnosticEvent e = *this;
    if (!normalize_fields(e)) return std::nullopt;
    e.message = sanitize_message(e.message);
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

namespace {

namespace dom = simdjson::dom;

// The keys the reader knows, in the order of the record.
enum Key : unsigned {
    kSchema, kEventId, kTimestamp, kComponent, kLevel, kCode, kRunId, kProjectId, kTaskId, kAgent, kState,
    kDeadlineAt, kMessage, kTerminal, kRetryable, kRawContent, kPersonalPaths, kKeyCount
};
constexpr std::string_view kKeyNames[kKeyCount] = {
    "schema", "event_id", "timestamp", "component", "level", "code", "run_id", "project_id", "task_id", "agent",
    "state", "deadline_at", "message", "terminal", "retryable", "raw_content_stored", "personal_paths_stored"};
constexpr unsigned kRequired = (1u << kSchema) | (1u << kEventId) | (1u << kTimestamp) | (1u << kComponent) |
                               (1u << kLevel) | (1u << kCode) | (1u << kMessage) | (1u << kTerminal) |
                               (1u << kRetryable) | (1u << kRawContent) | (1u << kPersonalPaths);

// A non-negative integer that fits 64 bits, written without fraction or
// exponent (simdjson reads those as doubles), as the strict field reader
// takes it.
std::optional<std::uint64_t> u64_of(dom::element v) {
    if (v.type() == dom::element_type::UINT64) return v.get_uint64().value_unsafe();
    if (v.type() == dom::element_type::INT64) {
        const std::int64_t i = v.get_int64().value_unsafe();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// An escaped lone surrogate comes out of the parser as bytes that are not
// UTF-8: the strict reader refuses it, and so does this one.
// simdjson has checked the line's UTF-8 already, so only a line that holds
// a "\\u" escape needs the check (`unescaped`).
bool text_of(dom::element v, std::string& out, bool unescaped) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS || (unescaped && !text::is_valid_utf8(s))) return false;
    out.assign(s);
    return true;
}

bool flag_of(dom::element v, bool& out) { return v.get_bool().get(out) == simdjson::SUCCESS; }

// What the parser leaves to check in a value the record does not use: no
// key twice in an object, no text that is not UTF-8, at any depth.
bool check_value(dom::element v) {
    switch (v.type()) {
        case dom::element_type::OBJECT: {
            std::unordered_set<std::string_view> keys;
            for (auto [key, value] : dom::object(v)) {
                if (!text::is_valid_utf8(key) || !keys.insert(key).second || !check_value(value)) return false;
            }
            return true;
        }
        case dom::element_type::ARRAY:
            for (dom::element item : dom::array(v))
                if (!check_value(item)) return false;
            return true;
        case dom::element_type::STRING: return text::is_valid_utf8(std::string_view(v));
        default: return true;
    }
}

bool read_field(DiagnosticEvent& e, Key key, dom::element v, bool unescaped) {
    auto text = [&](std::string& out) { return text_of(v, out, unescaped); };
    auto optional_text = [&](std::optional<std::string>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        if (!out) out.emplace();
        return text(*out);
    };
    switch (key) {
        case kSchema: return text(e.schema);
        case kEventId: return text(e.event_id);
        case kTimestamp: {
            auto n = u64_of(v);
            if (n) e.timestamp = *n;
            return n.has_value();
        }
        case kComponent: return text(e.component);
        case kLevel: return text(e.level);
        case kCode: return text(e.code);
        case kRunId: return optional_text(e.run_id);
        case kProjectId: return optional_text(e.project_id);
        case kTaskId: return optional_text(e.task_id);
        case kAgent: return optional_text(e.agent);
        case kState: return optional_text(e.state);
        case kDeadlineAt: {
            if (v.is_null()) {
                e.deadline_at.reset();
                return true;
            }
            e.deadline_at = u64_of(v);
            return e.deadline_at.has_value();
        }
        case kMessage: return text(e.message);
        case kTerminal: return flag_of(v, e.terminal);
        case kRetryable: return flag_of(v, e.retryable);
        case kRawContent: return flag_of(v, e.raw_content_stored);
        case kPersonalPaths: return flag_of(v, e.personal_paths_stored);
        case kKeyCount: break;
    }
    return false;
}

// One parser per thread, its buffers reused from line to line, and the line
// copied with the zeroed padding the parser reads past its end.
struct LineParser {
    dom::parser parser;
    std::string padded;
};

}  // namespace

namespace {

// Reads one journal line into `e`, whose strings keep their room from line to
// line. The same rules as the strict reader (json::parse_strict then
// from_json), read without building a tree of maps: the journal views read
// every line of both files on each call. simdjson checks the UTF-8, the
// syntax, the strings and numbers and that nothing but white space follows;
// a NUL byte (which nlohmann would take for the end) and a byte-order mark
// are refused here, duplicate keys below.
bool read_line_into(std::string_view line, DiagnosticEvent& e) {
    if (line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF")) return false;
    thread_local LineParser p;
    p.padded.assign(line);
    p.padded.resize(line.size() + simdjson::SIMDJSON_PADDING, '\0');
    dom::element doc;
    if (p.parser.parse(p.padded.data(), line.size(), false).get(doc) != simdjson::SUCCESS) return false;
    dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
    const bool unescaped = line.find("\\u") != std::string_view::npos;
    e.run_id.reset();
    e.project_id.reset();
    e.task_id.reset();
    e.agent.reset();
    e.state.reset();
    e.deadline_at.reset();
    unsigned seen = 0;
    unsigned next = 0;  // the writer's order makes the next key the likely one
    std::unordered_set<std::string_view> others;  // keys outside the record, for the duplicate check
    for (auto [key, value] : object) {
        unsigned k = next < kKeyCount && same(kKeyNames[next], key) ? next : 0;
        if (!same(kKeyNames[k], key)) {
            while (k < kKeyCount && !same(kKeyNames[k], key)) ++k;
        }
        if (k == kKeyCount) {
            if (!text::is_valid_utf8(key) || !others.insert(key).second || !check_value(value)) return false;
            continue;
        }
        if (seen & (1u << k)) return false;
        seen |= 1u << k;
        next = k + 1;
        if (!read_field(e, static_cast<Key>(k), value, unescaped)) return false;
    }
    return (seen & kRequired) == kRequired;
}

}  // namespace

std::optional<DiagnosticEvent> DiagnosticEvent::from_line(std::string_view line) {
    DiagnosticEvent e;
    if (!read_line_into(line, e)) return std::nullopt;
    return e;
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

namespace {

// Hands on each readable event of both files, normalized but for its message.
void for_each_unredacted(const config::Workspace& ws, const std::function<void(DiagnosticEvent&)>& visit) {
    for (const fs::path& file : {rotated_log(ws), current_log(ws)}) {
        // Each line stands alone: one that does not read (bad UTF-8, cut,
        // foreign, too long) is skipped and the rest of the file still counts.
        // A file that cannot be opened is skipped.
        DiagnosticEvent e;  // one record whose strings are reused from line to line
        (void)files::for_each_line(file, files::kMaxLineBytes, [&](std::string_view line) {
            if (read_line_into(line, e) && normalize_fields(e)) visit(e);
        });
    }
}

}  // namespace

void for_each_event(const config::Workspace& ws, const std::function<void(DiagnosticEvent&&)>& visit) {
    for_each_unredacted(ws, [&](DiagnosticEvent& e) {
        e.message = sanitize_message(e.message);
        visit(std::move(e));
    });
}

void fill_windows(const config::Workspace& ws, std::initializer_list<RecentWindow*> windows) {
    for_each_unredacted(ws, [&](DiagnosticEvent& e) {
        for (RecentWindow* w : windows) w->offer_unredacted(e);
    });
}

RecentWindow::RecentWindow(std::size_t limit, EventFilter filter)
    : limit_(std::clamp<std::size_t>(limit, 1, 200)), filter_(std::move(filter)) {
    slots_.reserve(limit_);
    heap_.reserve(limit_);
}

bool RecentWindow::newer(const Entry& a, const Entry& b) {
    if (a.event.timestamp != b.event.timestamp) return a.event.timestamp > b.event.timestamp;
    if (a.event.event_id != b.event.event_id) return a.event.event_id > b.event.event_id;
    return a.seq > b.seq;
}

void RecentWindow::offer(const DiagnosticEvent& e) { keep(e, true); }
void RecentWindow::offer_unredacted(const DiagnosticEvent& e) { keep(e, false); }

void RecentWindow::keep(const DiagnosticEvent& e, bool redacted) {
    if (!filter_.matches(e)) return;
    const std::uint64_t seq = seq_++;
    auto by_age = [this](std::uint32_t a, std::uint32_t b) { return newer(slots_[a], slots_[b]); };
    if (slots_.size() < limit_) {
        slots_.push_back(Entry{e, seq, redacted});
        heap_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
        std::push_heap(heap_.begin(), heap_.end(), by_age);
        return;
    }
    // Offered later, so an equal key is newer than the oldest kept event,
    // which gives its slot (and the room of its strings) to this one.
    const DiagnosticEvent& oldest = slots_[heap_.front()].event;
    if (e.timestamp < oldest.timestamp || (e.timestamp == oldest.timestamp && e.event_id < oldest.event_id)) return;
    std::pop_heap(heap_.begin(), heap_.end(), by_age);
    Entry& slot = slots_[heap_.back()];
    slot.event = e;
    slot.seq = seq;
    slot.redacted = redacted;
    std::push_heap(heap_.begin(), heap_.end(), by_age);
}

std::vector<DiagnosticEvent> RecentWindow::take() {
    std::sort(slots_.begin(), slots_.end(), newer);
    std::vector<DiagnosticEvent> out;
    out.reserve(slots_.size());
    for (auto& entry : slots_) {
        if (!entry.redacted) entry.event.message = sanitize_message(entry.event.message);
        out.push_back(std::move(entry.event));
    }
    slots_.clear();
    heap_.clear();
    return out;
}

std::vector<DiagnosticEvent> recent(const config::Workspace& ws, std::size_t limit, const EventFilter& filter) {
    RecentWindow window(limit, filter);
    fill_windows(ws, {&window});
    return window.take();
}

}  // namespace vorlane::diagnostics
