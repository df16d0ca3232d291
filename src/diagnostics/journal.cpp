#include "diagnostics/journal.hpp"

#include <algorithm>
#include <array>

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
    // Built field by field: every text but the schema is rewritten anyway.
    DiagnosticEvent e;
    e.schema = schema;
    e.timestamp = timestamp;
    e.deadline_at = deadline_at;
    e.terminal = terminal;
    e.retryable = retryable;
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

namespace {

// Stores the members of one flat journal object into an event as they are
// read, with the strict reader's field rules: no key twice, each known field
// of its JSON type, unknown keys ignored. Each call answers false on a breach.
class EventFields {
public:
    explicit EventFields(DiagnosticEvent& e) : e_(e) {}

    bool null() { return value(Null); }
    bool boolean(bool v) {
        flag_ = v;
        return value(Bool);
    }
    bool number_unsigned(std::uint64_t v) {
        number_ = v;
        return value(Unsigned);
    }
    bool string(std::string& v) {
        text_ = &v;
        return value(String);
    }
    bool key(const std::string& k) {
        field_ = field_of(k);
        if (field_ >= 0) {
            if (seen_ & (1u << field_)) return false;
            seen_ |= 1u << field_;
        } else {
            if (std::find(unknown_.begin(), unknown_.end(), k) != unknown_.end()) return false;
            unknown_.push_back(k);
        }
        return true;
    }

    // Every required key was there.
    bool complete() const { return (seen_ & kRequired) == kRequired; }

private:
    enum Type { Null, Bool, Unsigned, String };
    enum Field {
        Schema, EventId, Timestamp, Component, Level, Code, RunId, ProjectId, TaskId, Agent, State, DeadlineAt,
        Message, Terminal, Retryable, RawContent, PersonalPaths, FieldCount
    };
    static constexpr std::array<std::string_view, FieldCount> kNames = {
        "schema", "event_id", "timestamp", "component", "level", "code", "run_id", "project_id", "task_id",
        "agent", "state", "deadline_at", "message", "terminal", "retryable", "raw_content_stored",
        "personal_paths_stored"};
    // The optional fields may be absent; every other one must be there.
    static constexpr std::uint32_t kRequired =
        ((1u << FieldCount) - 1) &
        ~((1u << RunId) | (1u << ProjectId) | (1u << TaskId) | (1u << Agent) | (1u << State) | (1u << DeadlineAt));

    static int field_of(std::string_view k) {
        for (std::size_t i = 0; i < kNames.size(); ++i)
            if (kNames[i] == k) return static_cast<int>(i);
        return -1;
    }

    bool value(Type type) {
        if (field_ < 0) return true;  // an unknown key: any scalar will do
        auto text = [&](std::string& out) {
            if (type != String) return false;
            out = std::move(*text_);
            return true;
        };
        auto optional_text = [&](std::optional<std::string>& out) {
            if (type == Null) return out.reset(), true;
            if (type != String) return false;
            out = std::move(*text_);
            return true;
        };
        auto flag = [&](bool& out) {
            if (type != Bool) return false;
            out = flag_;
            return true;
        };
        switch (static_cast<Field>(field_)) {
            case Schema: return text(e_.schema);
            case EventId: return text(e_.event_id);
            case Timestamp:
                if (type != Unsigned) return false;
                e_.timestamp = number_;
                return true;
            case Component: return text(e_.component);
            case Level: return text(e_.level);
            case Code: return text(e_.code);
            case RunId: return optional_text(e_.run_id);
            case ProjectId: return optional_text(e_.project_id);
            case TaskId: return optional_text(e_.task_id);
            case Agent: return optional_text(e_.agent);
            case State: return optional_text(e_.state);
            case DeadlineAt:
                if (type == Null) return e_.deadline_at.reset(), true;
                if (type != Unsigned) return false;
                e_.deadline_at = number_;
                return true;
            case Message: return text(e_.message);
            case Terminal: return flag(e_.terminal);
            case Retryable: return flag(e_.retryable);
            case RawContent: return flag(e_.raw_content_stored);
            case PersonalPaths: return flag(e_.personal_paths_stored);
            case FieldCount: break;
        }
        return false;
    }

    DiagnosticEvent& e_;
    int field_ = -1;
    std::uint32_t seen_ = 0;
    std::vector<std::string> unknown_;
    std::uint64_t number_ = 0;
    bool flag_ = false;
    std::string* text_ = nullptr;
};

// Reads a flat JSON object (scalar values only: strings without \u escapes,
// unsigned integers, true, false, null) into the event's fields, the way the
// strict reader would. It answers true only when it read the whole line with
// certainty; anything else (another shape, a doubt, a refusal) is left to the
// strict reader, which then decides.
class FlatScanner {
public:
    FlatScanner(std::string_view line, EventFields& fields) : s_(line), fields_(fields) {}

    bool run() {
        blank();
        if (!take('{')) return false;
        blank();
        if (take('}')) return end();
        for (;;) {
            if (!string(text_) || !fields_.key(text_)) return false;
            blank();
            if (!take(':')) return false;
            blank();
            if (!value()) return false;
            blank();
            if (take(',')) {
                blank();
                continue;
            }
            return take('}') && end();
        }
    }

private:
    bool end() {
        blank();
        return i_ == s_.size();
    }
    void blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool take(char c) {
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        std::size_t start = i_;
        for (; i_ < s_.size(); ++i_) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            out.append(s_.substr(start, i_ - start));
            if (++i_ >= s_.size()) return false;
            switch (s_[i_]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;  // \u and anything else: the parser decides
            }
            start = i_ + 1;
        }
        if (i_ >= s_.size()) return false;
        out.append(s_.substr(start, i_ - start));
        ++i_;
        return text::is_valid_utf8(out);
    }
    bool value() {
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '"') return string(text_) && fields_.string(text_);
        if (c == 't') return literal("true") && fields_.boolean(true);
        if (c == 'f') return literal("false") && fields_.boolean(false);
        if (c == 'n') return literal("null") && fields_.null();
        if (!text::is_ascii_digit(c)) return false;
        std::size_t end = i_;
        while (end < s_.size() && text::is_ascii_digit(s_[end])) ++end;
        // A leading zero, a fraction or an exponent: the parser decides.
        if ((s_[i_] == '0' && end - i_ > 1) ||
            (end < s_.size() && (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E')))
            return false;
        auto n = text::parse_u64(s_.substr(i_, end - i_));
        if (!n) return false;
        i_ = end;
        return fields_.number_unsigned(*n);
    }

    std::string_view s_;
    EventFields& fields_;
    std::size_t i_ = 0;
    std::string text_;
};

}  // namespace

std::optional<DiagnosticEvent> DiagnosticEvent::from_line(std::string_view line) {
    // The journal is read whole for every view, so its usual lines are read
    // without building a JSON tree; any other line goes to the strict reader.
    DiagnosticEvent e;
    EventFields fields(e);
    if (FlatScanner(line, fields).run() && fields.complete()) return e;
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
