#include "diagnostics/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "diagnostics/redaction.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

#include <fmt/core.h>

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
    // Put in order straight away: the keys are distinct, so the lookup that
    // `j[key]` does before each insertion is needless (the views print
    // hundreds of events).
    json::OrderedJson j = json::OrderedJson::object();
    auto& fields = j.get_ref<json::OrderedJson::object_t&>();
    fields.reserve(17);
    fields.emplace_back("schema", schema);
    fields.emplace_back("event_id", event_id);
    fields.emplace_back("timestamp", timestamp);
    fields.emplace_back("component", component);
    fields.emplace_back("level", level);
    fields.emplace_back("code", code);
    fields.emplace_back("run_id", or_null(run_id));
    fields.emplace_back("project_id", or_null(project_id));
    fields.emplace_back("task_id", or_null(task_id));
    fields.emplace_back("agent", or_null(agent));
    fields.emplace_back("state", or_null(state));
    fields.emplace_back("deadline_at", or_null(deadline_at));
    fields.emplace_back("message", message);
    fields.emplace_back("terminal", terminal);
    fields.emplace_back("retryable", retryable);
    fields.emplace_back("raw_content_stored", raw_content_stored);
    fields.emplace_back("personal_paths_stored", personal_paths_stored);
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

// The first quote, backslash or control character from `p` on, or `end`:
// where a JSON text's body stops being copied as it stands. `wide` is set
// when a byte over 0x7F may stand before it (its UTF-8 is then to check);
// it may also be set by one just past it.
const char* text_stop(const char* p, const char* end, bool& wide) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    __m128i seen = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        seen = _mm_or_si128(seen, v);
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                          _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
        if (const int mask = _mm_movemask_epi8(stop)) {
            wide = wide || _mm_movemask_epi8(seen) != 0;
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
    wide = wide || _mm_movemask_epi8(seen) != 0;
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        wide = wide || c > 0x7F;
    }
    return end;
}

// Four hex digits at `p`, as a code unit.
bool hex4(const char* p, const char* end, std::uint32_t& unit) {
    if (end - p < 4) return false;
    const auto value = text::parse_hex_u64(std::string_view(p, 4));
    if (!value) return false;
    unit = static_cast<std::uint32_t>(*value);
    return true;
}

// Decodes a JSON text's body that holds escapes, from `p` (just past the
// opening quote) to its closing quote, where `p` is left. False on what JSON
// refuses: a control character, an unknown escape, half a surrogate pair
// alone, a text cut short.
bool unescape_text(const char*& p, const char* end, std::string& out) {
    out.clear();
    while (true) {
        bool wide = false;  // the caller checks the decoded text whole
        const char* const stop = text_stop(p, end, wide);
        out.append(p, stop);
        p = stop;
        if (p == end || *p != '\\') return p != end && *p == '"';
        if (end - p < 2) return false;
        const char escape = p[1];
        p += 2;
        switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp;
                if (!hex4(p, end, cp)) return false;
                p += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low;
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, end, low) || low < 0xDC00 ||
                        low > 0xDFFF)
                        return false;
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                text::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: return false;
        }
    }
}

// The fields a line may leave out, cleared before it is read.
void clear_optional_fields(DiagnosticEvent& e) {
    e.run_id.reset();
    e.project_id.reset();
    e.task_id.reset();
    e.agent.reset();
    e.state.reset();
    e.deadline_at.reset();
}

// The record's key of that name, or kKeyCount. Needed only when a line
// breaks the writer's order, so kept out of the usual path.
[[gnu::noinline]] unsigned key_index(std::string_view key) {
    unsigned k = 0;
    while (k < kKeyCount && !same(kKeyNames[k], key)) ++k;
    return k;
}

enum class FlatValue { text, number, yes, no, null };

// Whether the key's name and its closing quote stand at `p`, compared at a
// length known when compiling, so in a few wide loads.
template <unsigned K>
bool key_here(const char* p) {
    constexpr std::string_view name = kKeyNames[K];
    return std::memcmp(p, name.data(), name.size()) == 0 && p[name.size()] == '"';
}
constexpr auto kKeyHere = []<unsigned... K>(std::integer_sequence<unsigned, K...>) {
    return std::array<bool (*)(const char*), kKeyCount>{key_here<K>...};
}(std::make_integer_sequence<unsigned, kKeyCount>{});

// Reads the usual journal line in one pass: one object on one line, as the
// journal's writer puts it, with no white space, only the record's keys,
// each once and unescaped, and plain non-negative integers that fit 64 bits.
// Such a line is valid JSON exactly when its texts are UTF-8 and their
// escapes are (an escaped surrogate comes in a pair), which is all checked
// here.
// Anything else answers false and leaves the line to the strict reader, so
// both decide every line alike; `e` may then hold part of the line.
bool read_flat_line(std::string_view line, DiagnosticEvent& e) {
    thread_local std::string unescaped;  // a text that held escapes, decoded
    const char* p = line.data();
    const char* const end = p + line.size();
    if (p == end || *p != '{') return false;
    ++p;
    clear_optional_fields(e);
    unsigned seen = 0;
    unsigned next = 0;  // the writer's order makes the next key the likely one
    while (true) {
        if (p == end || *p != '"') return false;
        ++p;
        // Most often the key the writer puts next stands here, its closing
        // quote right after it; otherwise the key is looked up whole.
        unsigned k = next;
        if (k < kKeyCount && static_cast<std::size_t>(end - p) > kKeyNames[k].size() && kKeyHere[k](p)) {
            p += kKeyNames[k].size();
        } else {
            const char* const key_begin = p;
            bool wide = false;  // a key of the record is ASCII
            p = text_stop(p, end, wide);
            if (p == end || *p != '"') return false;
            k = key_index(std::string_view(key_begin, static_cast<std::size_t>(p - key_begin)));
        }
        ++p;
        if (k == kKeyCount || (seen & (1u << k))) return false;
        seen |= 1u << k;
        next = k + 1;
        if (p == end || *p != ':') return false;
        ++p;
        if (p == end) return false;
        FlatValue kind;
        std::string_view text;
        std::uint64_t number = 0;
        if (*p == '"') {
            const char* const begin = ++p;
            bool wide = false;
            p = text_stop(p, end, wide);
            if (p == end) return false;
            if (*p == '"') {
                text = std::string_view(begin, static_cast<std::size_t>(p - begin));
            } else {
                p = begin;
                if (!unescape_text(p, end, unescaped)) return false;
                text = unescaped;
                wide = true;  // only its start was looked at for such bytes
            }
            // Only texts may hold bytes over 0x7F: all else is checked ASCII.
            if (wide && !text::is_valid_utf8(text)) return false;
            ++p;
            kind = FlatValue::text;
        } else if (*p >= '0' && *p <= '9') {
            // At most 19 digits always fit; a leading zero is not JSON.
            const char* const begin = p;
            // Eight digits at a time while they come (a timestamp has ten).
            while (std::endian::native == std::endian::little && end - p >= 8 && p - begin < 16) {
                std::uint64_t eight;
                std::memcpy(&eight, p, 8);
                if (((eight & 0xF0F0F0F0F0F0F0F0u) | (((eight + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) !=
                    0x3333333333333333u)
                    break;
                eight -= 0x3030303030303030u;
                eight = (eight * 10) + (eight >> 8);
                eight = (((eight & 0x000000FF000000FFu) * 0x000F424000000064u) +
                         (((eight >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >>
                        32;
                number = number * 100'000'000 + eight;
                p += 8;
            }
            while (p < end && *p >= '0' && *p <= '9' && p - begin < 20) number = number * 10 + unsigned(*p++ - '0');
            if (p - begin > 19 || (*begin == '0' && p - begin > 1)) return false;
            kind = FlatValue::number;
        } else if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
            p += 4;
            kind = FlatValue::null;
        } else if (end - p >= 4 && std::memcmp(p, "true", 4) == 0) {
            p += 4;
            kind = FlatValue::yes;
        } else if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
            p += 5;
            kind = FlatValue::no;
        } else {
            return false;
        }
        auto set_text = [&](std::string& out) {
            if (kind != FlatValue::text) return false;
            out.assign(text);
            return true;
        };
        auto set_optional_text = [&](std::optional<std::string>& out) {
            if (kind == FlatValue::null) return true;  // reset above
            if (!out) out.emplace();
            return set_text(*out);
        };
        auto set_flag = [&](bool& out) {
            if (kind != FlatValue::yes && kind != FlatValue::no) return false;
            out = kind == FlatValue::yes;
            return true;
        };
        bool fits = false;
        switch (static_cast<Key>(k)) {
            case kSchema: fits = set_text(e.schema); break;
            case kEventId: fits = set_text(e.event_id); break;
            case kTimestamp:
                fits = kind == FlatValue::number;
                e.timestamp = number;
                break;
            case kComponent: fits = set_text(e.component); break;
            case kLevel: fits = set_text(e.level); break;
            case kCode: fits = set_text(e.code); break;
            case kRunId: fits = set_optional_text(e.run_id); break;
            case kProjectId: fits = set_optional_text(e.project_id); break;
            case kTaskId: fits = set_optional_text(e.task_id); break;
            case kAgent: fits = set_optional_text(e.agent); break;
            case kState: fits = set_optional_text(e.state); break;
            case kDeadlineAt:
                fits = kind == FlatValue::null || kind == FlatValue::number;
                if (kind == FlatValue::number) e.deadline_at = number;
                break;
            case kMessage: fits = set_text(e.message); break;
            case kTerminal: fits = set_flag(e.terminal); break;
            case kRetryable: fits = set_flag(e.retryable); break;
            case kRawContent: fits = set_flag(e.raw_content_stored); break;
            case kPersonalPaths: fits = set_flag(e.personal_paths_stored); break;
            case kKeyCount: break;
        }
        if (!fits || p == end) return false;
        if (*p == '}') break;
        if (*p != ',') return false;
        ++p;
    }
    return p + 1 == end && (seen & kRequired) == kRequired;
}

// Reads one journal line into `e`, whose strings keep their room from line to
// line, by the rules of the strict reader (json::parse_strict then from_json):
// the journal views read every line of both files on each call, so the lines
// the journal's writer puts down are read in one flat pass, and only other
// lines build a JSON tree.
bool read_line_into(std::string_view line, DiagnosticEvent& e) {
    if (read_flat_line(line, e)) return true;
    auto parsed = json::parse_strict(line);
    if (!parsed) return false;
    auto read = DiagnosticEvent::from_json(*parsed);
    if (!read) return false;
    e = std::move(*read);
    return true;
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

namespace {

// Which file a name or a descriptor stands for; none when there is none.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

std::optional<FileId> id_at(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

// Moves the full journal aside under the lease "events", unless another
// writer already did (the current file is no longer the full one this writer
// opened). "events.jsonl" is renamed over "events.1.jsonl" in one step, so a
// reader never finds the older generation missing. A lease that cannot be
// taken is the lease's own message and the event is not written: appending
// to the full file instead would let the journal grow past its bound for as
// long as the lease stays out of reach (something that is no lease standing
// at its name is refused at once, so no event waits on it).
Result<void> rotate_if_still(const config::Workspace& ws, const FileId& full) {
    // Every writer that met the full file comes here at once: those that come
    // after the rotation need not queue on the lease to learn of it.
    if (id_at(current_log(ws)) != full) return {};
    auto lease = interprocess_lock::InterprocessLock::acquire(journal_dir(ws), "events");
    if (!lease) return fail(lease.error());
    if (id_at(current_log(ws)) != full) return {};
    std::error_code ec;
    fs::rename(current_log(ws), rotated_log(ws), ec);
    if (ec) return fail(files::error_text(ec));
    return {};
}

std::string not_a_journal_file(const fs::path& path) {
    return "journal diagnostic indisponible : « " + text::escape_controls(text::decode_lossy(path.native())) +
           " » n'est pas un fichier ordinaire ; vorlane n'y écrit pas";
}

// The last loss this process said, with the journal it concerns; `loss_said`
// spares the events written while none is remembered the lock.
std::mutex said_lock;
std::string last_said;
std::atomic<bool> loss_said{false};

// Whether a loss with this cause is to be said: a cause that lasts
// (something at the lease's name, a full disk) is said at its first event
// only, not at every event it costs; an event written since, or another
// cause, lets it be said again.
bool first_loss(const config::Workspace& ws, const Result<void>& written) {
    if (written && !loss_said.load()) return false;
    std::lock_guard guard(said_lock);
    if (written) {
        last_said.clear();
        loss_said.store(false);
        return false;
    }
    std::string cause = ws.root.native() + '\0' + written.error();
    if (cause == last_said) return false;
    last_said = std::move(cause);
    loss_said.store(true);
    return true;
}

// Appends one line with no lock of its own across processes: one write with
// O_APPEND puts it whole after the others. Only a rotation takes the lease,
// and an append that meets one lands in the file it opened, which is then
// either the current file or the older generation. Should that file have
// been dropped meanwhile (two rotations while this writer slept), the line
// is written again to the current one.
Result<void> append_event(const config::Workspace& ws, const DiagnosticEvent& normal_event) {
    // std::mutex cannot be left unusable by a failed holder, so the
    // "verrou du journal diagnostic indisponible" case cannot arise here.
    std::lock_guard guard(LOG_LOCK);
    std::error_code ec;
    fs::create_directories(journal_dir(ws), ec);
    if (ec) return fail(files::error_text(ec));
    const std::string line = json::dump_compact(normal_event.to_json());
    const fs::path current = current_log(ws);
    constexpr int kTries = 8;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Never through a link, nor into a FIFO: its reader would get the
        // events (or none would, and the writer would block once it fills).
        auto opened = files::open_for_append(current, 0666);
        if (!opened && opened.error() == files::not_regular_file())
            return fail(not_a_journal_file(current));
        if (!opened) return fail(files::error_text(opened.error()));
        files::Fd f = std::move(*opened);
        struct stat st{};
        if (::fstat(f.fd, &st) != 0) return fail(files::error_text({errno, std::generic_category()}));
        // The first append that finds the file full rotates it first, then
        // opens the new one.
        if (static_cast<std::uint64_t>(st.st_size) >= kRotateBytes && attempt + 1 < kTries) {
            if (auto r = rotate_if_still(ws, id_of(st)); !r) return r;
            if (id_at(current) != id_of(st)) continue;
        }
        if (auto w = files::append_line(f.fd, line); !w) return fail(files::error_text(w.error()));
        if (::fstat(f.fd, &st) != 0 || st.st_nlink > 0) return {};
    }
    return {};
}

}  // namespace

Result<void> record(const config::Workspace& ws, DiagnosticEvent event) {
    auto normal = event.normalize();
    if (!normal) return fail("événement diagnostic invalide");
    auto written = append_event(ws, *normal);
    // Most callers go on without the journal (a run is never stopped by it),
    // so a lost event is said here, where every front end shows it; the
    // caller still gets the cause of every loss.
    if (first_loss(ws, written))
        // Written with stdio, which never throws: an error output that cannot
        // be written (a full disk) costs this line, never the program.
        std::fputs(fmt::format("journal diagnostic : événement {} perdu ({})\n", normal->code,
                               text::escape_controls(written.error()))
                       .c_str(),
                   stderr);
    return written;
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

// Both journal files opened as one pair: the older generation, then the
// current file, with no rotation between the two opens. A rotation that fell
// between them would pair the previous older generation with the new
// current file and leave out the whole file just moved aside; it is seen by
// the older generation's name standing for another file after the second
// open than before the first, and both are opened again. Once open, the pair
// is read as it stands, whatever rotation follows.
std::array<files::Fd, 2> open_pair(const config::Workspace& ws) {
    const fs::path rotated = rotated_log(ws);
    const fs::path current = current_log(ws);
    auto open_file = [](const fs::path& path) {
        auto fd = files::open_regular(path);
        return fd ? files::Fd{*fd} : files::Fd{};
    };
    // Rotations come thousands of events apart: a second try is already rare.
    constexpr int kTries = 8;
    std::array<files::Fd, 2> pair;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const auto before = id_at(rotated);
        pair = {open_file(rotated), open_file(current)};
        if (id_at(rotated) == before) break;
    }
    return pair;
}

// Reads each readable event of both files into `e`, normalized but for its
// message, and hands it on; the visitor may swap in another event, which the
// next line overwrites.
void for_each_unredacted(const config::Workspace& ws, std::unique_ptr<DiagnosticEvent>& e,
                         const std::function<void(std::unique_ptr<DiagnosticEvent>&)>& visit) {
    for (const files::Fd& file : open_pair(ws)) {
        // Each line stands alone: one that does not read (bad UTF-8, cut,
        // foreign, too long) is skipped and the rest of the file still counts.
        // A file that cannot be opened is skipped.
        if (file.fd < 0) continue;
        (void)files::for_each_line(file.fd, files::kMaxLineBytes, [&](std::string_view line) {
            if (read_line_into(line, *e) && normalize_fields(*e)) visit(e);
        });
    }
}

}  // namespace

void for_each_event(const config::Workspace& ws, const std::function<void(DiagnosticEvent&&)>& visit) {
    auto e = std::make_unique<DiagnosticEvent>();  // its strings are reused from line to line
    for_each_unredacted(ws, e, [&](std::unique_ptr<DiagnosticEvent>& read) {
        read->message = sanitize_message(read->message);
        visit(std::move(*read));
    });
}

void fill_windows(const config::Workspace& ws, std::initializer_list<RecentWindow*> windows) {
    auto e = std::make_unique<DiagnosticEvent>();
    std::vector<RecentWindow::Entry*> taken;
    taken.reserve(windows.size());
    for_each_unredacted(ws, e, [&](std::unique_ptr<DiagnosticEvent>& read) {
        taken.clear();
        for (RecentWindow* w : windows)
            if (RecentWindow::Entry* slot = w->room_for(*read, false)) taken.push_back(slot);
        // Every window but the last that keeps it gets a copy; the last one
        // takes the event itself, and its slot's old event is read over next.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if (i + 1 < taken.size()) {
                *taken[i]->event = *read;
            } else {
                taken[i]->event.swap(read);
            }
        }
    });
}

RecentWindow::RecentWindow(std::size_t limit, EventFilter filter)
    : limit_(std::clamp<std::size_t>(limit, 1, 200)), filter_(std::move(filter)) {
    slots_.reserve(limit_);
}

void RecentWindow::offer(const DiagnosticEvent& e) {
    if (Entry* slot = room_for(e, true)) *slot->event = e;
}

RecentWindow::Entry* RecentWindow::room_for(const DiagnosticEvent& e, bool redacted) {
    if (!filter_.matches(e)) return nullptr;
    const std::size_t n = slots_.size();
    auto at = [this, n](std::size_t i) -> Entry& { return slots_[(head_ + i) % n]; };
    // Whether a kept event is newer than this one; at an equal key the one
    // offered later is the newer, so never the kept one.
    auto newer = [&e](const Entry& kept) {
        const DiagnosticEvent& k = *kept.event;
        return k.timestamp != e.timestamp ? k.timestamp > e.timestamp : k.event_id > e.event_id;
    };
    // The first of the kept events in [lo, n) that is newer than this one.
    auto first_newer = [&](std::size_t lo) {
        if (n == 0 || !newer(at(n - 1))) return n;
        std::size_t hi = n - 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (newer(at(mid))) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    if (n < limit_) {
        // Not full yet: the ring starts at the front of the vector.
        const std::size_t place = first_newer(0);
        slots_.push_back(Entry{std::make_unique<DiagnosticEvent>(), redacted});
        std::rotate(slots_.begin() + static_cast<std::ptrdiff_t>(place), slots_.end() - 1, slots_.end());
        return &slots_[place];
    }
    // Full: the oldest gives its slot (and the room of its strings), unless
    // this event is older still.
    if (newer(at(0))) return nullptr;
    const std::size_t place = first_newer(1);  // among the others; this one goes just before
    head_ = (head_ + 1) % n;                   // the oldest's slot is now the newest
    for (std::size_t i = n - 1; i + 1 > place; --i) std::swap(at(i), at(i - 1));
    Entry& slot = at(place - 1);
    slot.redacted = redacted;
    return &slot;
}

std::vector<DiagnosticEvent> RecentWindow::take() {
    std::vector<DiagnosticEvent> out;
    out.reserve(slots_.size());
    for (std::size_t i = slots_.size(); i-- > 0;) {
        Entry& entry = slots_[(head_ + i) % slots_.size()];
        if (!entry.redacted) entry.event->message = sanitize_message(entry.event->message);
        out.push_back(std::move(*entry.event));
    }
    slots_.clear();
    head_ = 0;
    return out;
}

std::vector<DiagnosticEvent> recent(const config::Workspace& ws, std::size_t limit, const EventFilter& filter) {
    RecentWindow window(limit, filter);
    fill_windows(ws, {&window});
    return window.take();
}

}  // namespace vorlane::diagnostics
