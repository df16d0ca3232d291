/*
 * Cleans, seals, checks and serialises one usage observation, and reads it back from its ledger
 * line. On the way out, compute_sha256 hashes 22 fields as key-sorted compact JSON and to_line
 * writes 28 keys in a fixed order. On the way in, read_valid first tries a byte-exact reader that
 * rebuilds the hashed text from the line's own tokens; a line in another form goes to the strict
 * parser, and its seal is recomputed from the values read. Both roads end in validate_fields and a
 * seal comparison. The field writers, key tables and fast reader describe one layout, so a field
 * must change in them together.
 */
#include "usage/observation.hpp"

#include <algorithm>
#include <array>

#include "support/digest.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace vorlane::usage_ledger {

namespace {

using json::Json;
using json::OrderedJson;

// validate_fields compares with these words exactly, case included, when an observation is built
// and again when it is read. Taking a word out therefore makes stored lines that use it invalid:
// readers skip them, and the next prune that rewrites the ledger leaves them out.
constexpr std::array<std::string_view, 5> kIntents = {"pilot", "workplan", "consult_only", "consult_then_build",
                                                      "unknown"};
constexpr std::array<std::string_view, 4> kTaskClasses = {"hard", "simple", "review", "unknown"};
constexpr std::array<std::string_view, 5> kTerminalStatuses = {"succeeded", "failed", "paused", "cancelled",
                                                               "unknown"};
constexpr std::array<std::string_view, 4> kMonthlyCostStatuses = {"known", "range", "not_applicable", "unknown"};
// build_observation replaces a surface outside this list with the default instead of failing,
// whereas a stored line with such a surface is refused.
constexpr std::array<std::string_view, 7> kSurfaces = {"orch",     "operator",        "workplan", "cooperate",
                                                       "proofrig", "local_construct", "unknown"};
constexpr std::array<std::string_view, 3> kRecordedTokenKinds = {"measured", "estimated", "unknown"};
// Used by clean_quota alone; validate_fields does not look at the quota states.
constexpr std::array<std::string_view, 6> kQuotaStates = {"low",       "healthy",   "critical",
                                                          "exhausted", "unlimited", "unknown"};

// The keys of a stored line, in their declared order; the array form of a
// line gives its values in this order too.
constexpr std::array<const char*, 28> kLineKeys = {
    "schema",         "observation_id",      "recorded_at",         "project_id",
    "run_id",         "execution_id",        "intent",              "task_class",
    "agents",         "elapsed_secs",        "turns_total",         "gate_runs",
    "retries",        "failovers",           "human_interventions", "terminal_status",
    "gate_success",   "quota_before",        "quota_after",         "monthly_cost_status",
    "measured_prompt_tokens", "measured_generated_tokens", "token_kind", "surface",
    "arrangement",    "raw_content_stored",  "personal_paths_stored", "observation_sha256",
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view value) {
    return std::find(words.begin(), words.end(), value) != words.end();
}

// J cannot be deduced from the argument, so callers name it, and the type of the optional picks
// the overload. An absent value becomes null rather than a missing key, which keeps the number and
// order of keys the same in each line.
template <class J>
J optional_value(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
J optional_value(const std::optional<std::uint64_t>& v) {
    return v ? J(*v) : J(nullptr);
}

// A value passes when at least one character of it survives the cleaning. The cleaned text is
// dropped here: the check neither changes the value nor compares it with its cleaned form.
Result<void> check_id(std::string_view value, std::string_view label) {
    if (auto c = clean_id(value, label); !c) return fail(c.error());
    return {};
}

// The first twenty fields, in declared order: what the run was and how it
// ended. The seal covers them all; the stored line starts with them.
template <class J>
void put_run_fields(J& j, const UsageObservation& o) {
    // The order of these assignments shows in the stored line, whose OrderedJson keeps it, and the
    // fast reader expects it. It has no effect on the seal, whose Json sorts its keys.
    j["schema"] = o.schema;
    j["observation_id"] = o.observation_id;
    j["recorded_at"] = o.recorded_at;
    j["project_id"] = o.project_id;
    j["run_id"] = o.run_id;
    j["execution_id"] = optional_value<J>(o.execution_id);
    j["intent"] = o.intent;
    j["task_class"] = o.task_class;
    j["agents"] = o.agents;
    j["elapsed_secs"] = o.elapsed_secs;
    j["turns_total"] = o.turns_total;
    j["gate_runs"] = o.gate_runs;
    j["retries"] = o.retries;
    j["failovers"] = o.failovers;
    j["human_interventions"] = o.human_interventions;
    j["terminal_status"] = o.terminal_status;
    j["gate_success"] = o.gate_success;
    j["quota_before"] = optional_value<J>(o.quota_before);
    j["quota_after"] = optional_value<J>(o.quota_after);
    j["monthly_cost_status"] = o.monthly_cost_status;
}

// Accepts upper case too, although build_observation stores arrangements in lower case. The '+' is
// there for the default arrangement, the agent names joined with it.
bool is_arrangement_char(char c) { return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

}  // namespace

// Filters first and lowers the case last. Characters outside the set are dropped, not replaced:
// with the extra characters "-._", "Run 42/b" becomes "run42b", so two different inputs can give
// the same id.
std::string keep_id_chars(std::string_view value, std::string_view extra, std::size_t limit) {
    std::string out;
    for (const char c : value) {
        // The limit counts kept characters, not those read, so dropped ones do not use it up. A
        // limit of 0 gives an empty string.
        if (out.size() >= limit) break;
        // Multi-byte characters consist of bytes >= 0x80 only, so a byte test is exact.
        if (text::is_ascii_alnum(c) || extra.find(c) != std::string_view::npos) out.push_back(c);
    }
    return text::ascii_lower(out);
}

// Trims, filters and cuts to kMaxIdChars, and fails only when nothing is left. The label opens the
// message: "run" gives "run d'observation vide". Cleaning a cleaned id again changes nothing, so
// last_of_run can compare its cleaned argument with stored ids.
Result<std::string> clean_id(std::string_view value, std::string_view label) {
    std::string cleaned = keep_id_chars(text::trim(value), "-._", kMaxIdChars);
    if (cleaned.empty()) return fail(std::string(label) + " d'observation vide");
    return cleaned;
}

// A state that is not in the list becomes absent, not an error, and is then stored as null: " Low
// " gives "low", while "plenty" gives nothing.
std::optional<std::string> clean_quota(std::string_view value) {
    std::string state = text::ascii_lower(text::trim(value));
    if (one_of(kQuotaStates, state)) return state;
    return std::nullopt;
}

std::string default_token_kind() { return "unknown"; }
std::string default_surface() { return "unknown"; }

bool is_known_surface(std::string_view surface) { return one_of(kSurfaces, surface); }
bool is_recorded_token_kind(std::string_view kind) { return one_of(kRecordedTokenKinds, kind); }

// The hashed text leaves out the seal itself, the two measured token counts, token_kind, surface
// and arrangement. A line stored without the last three can thus still match its seal after
// from_line fills in defaults. Sealed fields must have their final values before this is called;
// build_observation calls it last, just before validate.
Result<std::string> UsageObservation::compute_sha256() const {
    // A key-sorted object: the canonical text lists the keys in byte order
    // whatever the order in which they are set.
    Json canonical = Json::object();
    put_run_fields(canonical, *this);
    canonical["raw_content_stored"] = raw_content_stored;
    canonical["personal_paths_stored"] = personal_paths_stored;
    // The compact form, without spaces, is part of the seal: read_writer_form joins raw tokens
    // into the same bytes, so another dump style here would make the two roads disagree.
    auto text = json::dump_compact_strict(canonical);
    if (!text) return fail(text.error());
    return digest::sha256_hex(*text);
}

// The fields come first, so a bad field is reported by its own message and nothing is hashed for
// it. The seal is then computed afresh and compared as text with the stored one.
Result<void> UsageObservation::validate() const {
    if (auto r = validate_fields(); !r) return r;
    auto seal = compute_sha256();
    if (!seal) return fail(seal.error());
    if (*seal != observation_sha256) return fail("empreinte d'observation incohérente");
    return {};
}

// Checks everything but the seal, stopping at the first failure. It is apart from validate because
// the fast reader checks the seal from raw tokens and needs only this half.
Result<void> UsageObservation::validate_fields() const {
    if (schema != kObservationSchema) return fail("schema d'observation inconnu");
    if (auto r = check_id(observation_id, "observation"); !r) return r;
    if (auto r = check_id(project_id, "projet"); !r) return r;
    if (auto r = check_id(run_id, "run"); !r) return r;
    if (execution_id)
        if (auto r = check_id(*execution_id, "execution"); !r) return r;
    // build_observation does not count its agents, so a run reported with none, or with more than
    // kMaxAgents distinct ones, is refused here.
    if (agents.empty() || agents.size() > kMaxAgents) return fail("agents d'observation hors bornes");
    for (const auto& agent : agents)
        if (auto r = check_id(agent, "agent"); !r) return r;
    if (!one_of(kIntents, intent)) return fail("intention d'observation inconnue");
    if (!one_of(kTaskClasses, task_class)) return fail("classe de tâche d'observation inconnue");
    if (!one_of(kTerminalStatuses, terminal_status)) return fail("statut terminal d'observation inconnu");
    if (!one_of(kMonthlyCostStatuses, monthly_cost_status)) return fail("statut de coût mensuel inconnu");
    if (!one_of(kSurfaces, surface)) return fail("surface d'observation inconnue");
    if (arrangement.size() > kMaxArrangementBytes) return fail("arrangement d'observation trop long");
    // An empty arrangement passes, as all_of is true for an empty range.
    if (!std::all_of(arrangement.begin(), arrangement.end(), is_arrangement_char))
        return fail("arrangement d'observation invalide");
    // An empty token kind is let through besides the listed words; build_observation itself never
    // stores one, since it falls back to the default.
    if (!is_recorded_token_kind(token_kind) && !token_kind.empty()) return fail("kind de tokens inconnu");
    // Both flags must be false. They are sealed as well, so a line altered from true to false no
    // longer matches its seal.
    if (raw_content_stored || personal_paths_stored) return fail("observation non confidentielle refusée");
    return {};
}

// Writes the 20 run fields, then these 8 keys, 28 in all, without a line end. The order is that of
// kLineKeys and of read_writer_form; if it changed here alone, new lines would miss the fast road
// and be parsed strictly each time.
Result<std::string> UsageObservation::to_line() const {
    OrderedJson line = OrderedJson::object();
    put_run_fields(line, *this);
    line["measured_prompt_tokens"] = optional_value<OrderedJson>(measured_prompt_tokens);
    line["measured_generated_tokens"] = optional_value<OrderedJson>(measured_generated_tokens);
    line["token_kind"] = token_kind;
    line["surface"] = surface;
    line["arrangement"] = arrangement;
    line["raw_content_stored"] = raw_content_stored;
    line["personal_paths_stored"] = personal_paths_stored;
    line["observation_sha256"] = observation_sha256;
    return json::dump_compact_strict(line);
}

// The strict road: accepts an object with its keys in any order, or an array of bare values. It
// checks shape and types only; the caller must still validate the result.
std::optional<UsageObservation> UsageObservation::from_line(std::string_view line) {
    auto parsed = json::parse_strict(line);
    if (!parsed) return std::nullopt;
    Json object;
    if (parsed->is_array()) {
        // Values in an array are known by position alone, so a length other than 28 is refused:
        // one missing value would shift those after it onto the wrong keys.
        if (parsed->size() != kLineKeys.size()) return std::nullopt;
        object = Json::object();
        for (std::size_t i = 0; i < kLineKeys.size(); ++i) object[kLineKeys[i]] = std::move((*parsed)[i]);
    } else if (parsed->is_object()) {
        object = std::move(*parsed);
    } else {
        return std::nullopt;
    }
    UsageObservation o;
    json::FieldReader r(object);
    r.text("schema", o.schema)
        .text("observation_id", o.observation_id)
        .u64("recorded_at", o.recorded_at)
        .text("project_id", o.project_id)
        .text("run_id", o.run_id)
        .optional_text("execution_id", o.execution_id)
        .text("intent", o.intent)
        .text("task_class", o.task_class)
        .text_list("agents", o.agents)
        .u64("elapsed_secs", o.elapsed_secs)
        .u32("turns_total", o.turns_total)
        .u32("gate_runs", o.gate_runs)
        .u32("retries", o.retries)
        .u32("failovers", o.failovers)
        .u32("human_interventions", o.human_interventions)
        .text("terminal_status", o.terminal_status)
        .flag("gate_success", o.gate_success)
        .optional_text("quota_before", o.quota_before)
        .optional_text("quota_after", o.quota_after)
        .text("monthly_cost_status", o.monthly_cost_status)
        .optional_u64("measured_prompt_tokens", o.measured_prompt_tokens)
        .optional_u64("measured_generated_tokens", o.measured_generated_tokens)
        .flag("raw_content_stored", o.raw_content_stored)
        .flag("personal_paths_stored", o.personal_paths_stored)
        .text("observation_sha256", o.observation_sha256);
    // Only these three keys may be missing: they read with their defaults.
    o.token_kind = default_token_kind();
    o.surface = default_surface();
    if (r.has("token_kind")) r.text("token_kind", o.token_kind);
    if (r.has("surface")) r.text("surface", o.surface);
    if (r.has("arrangement")) r.text("arrangement", o.arrangement);
    // Asked once after the last read, so a failure in a field read through r, the three optional
    // keys included, rejects the whole line.
    if (!r.ok()) return std::nullopt;
    return o;
}

namespace {

// A cursor over a line in the writer's own form. Every step fails at the
// first byte the writer would not have written that way, and the line then
// takes the strict road: a step never accepts what the strict reader would
// read differently.
class WriterForm {
public:
    // Keeps a view, not a copy: the line must outlive the cursor and the raw tokens it hands out.
    explicit WriterForm(std::string_view line) : s_(line) {}

    // Anything after the closing brace, even a space or a carriage return, makes this false and
    // sends the line to the strict road.
    bool done() const { return pos_ == s_.size(); }

    // On a mismatch the position stays put, which lets callers try one word after another, such as
    // "true" then "false". At the end of the line the compared part is empty, so a non-empty text
    // simply fails to match.
    bool literal(std::string_view text) {
        if (s_.compare(pos_, text.size(), text) != 0) return false;
        pos_ += text.size();
        return true;
    }

    // `,"key":` (or `{"key":` for the first key).
    bool key(const char* name, bool first = false) {
        // The comma belongs to the key that follows it, not to the value before it; this is why
        // the last value needs its own test for "}".
        if (!literal(first ? "{\"" : ",\"")) return false;
        if (!literal(name)) return false;
        return literal("\":");
    }

    // A string as the writer escapes it (only `\"`, `\\`, the five short
    // escapes and `\u00xx` in lower case for the other control characters),
    // valid UTF-8. `raw` is the token as written, quotes included.
    bool string(std::string& out, std::string_view& raw) {
        const std::size_t start = pos_;
        if (!literal("\"")) return false;
        out.clear();
        const std::size_t body = pos_;
        // First pass: look for the closing quote without copying. Most of the work is saved for a
        // string without escapes, which is then copied in one piece.
        bool escaped = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                ++pos_;
                continue;
            }
            escaped = true;
            break;
        }
        if (!escaped) {
            // The loop also ends when the line runs out; without a closing quote the token is
            // refused.
            if (pos_ >= s_.size()) return false;
            out.assign(s_.substr(body, pos_ - body));
            ++pos_;
        } else {
            // Keeps the plain part already passed over, then decodes byte by byte from the first
            // backslash on.
            out.assign(s_.substr(body, pos_ - body));
            while (true) {
                if (pos_ >= s_.size()) return false;
                const char c = s_[pos_];
                if (c == '"') {
                    ++pos_;
                    break;
                }
                if (static_cast<unsigned char>(c) < 0x20) return false;
                if (c != '\\') {
                    out.push_back(c);
                    ++pos_;
                    continue;
                }
                if (pos_ + 1 >= s_.size()) return false;
                const char e = s_[pos_ + 1];
                pos_ += 2;
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        // Here pos_ is on the first of the four hex digits. All four must lie
                        // within the line before they are read, and the first two must be 0.
                        if (pos_ + 4 > s_.size() || s_[pos_] != '0' || s_[pos_ + 1] != '0') return false;
                        const int hi = lower_hex(s_[pos_ + 2]);
                        const int lo = lower_hex(s_[pos_ + 3]);
                        // The high digit is 0 or 1, because only codes below 0x20 are written this
                        // way: "001f" gives 1 * 16 + 15 = 31, while "0020" is refused, a space
                        // being written as itself. Upper-case digits give -1 and are refused too.
                        if (hi < 0 || hi > 1 || lo < 0) return false;
                        const char code = static_cast<char>(hi * 16 + lo);
                        // These five have their short escape in the writer's form.
                        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t')
                            return false;
                        out.push_back(code);
                        pos_ += 4;
                        break;
                    }
                    default: return false;
                }
            }
        }
        // Checking the decoded text is enough for the token as well: escapes yield ASCII only, and
        // other bytes are copied unchanged.
        if (!text::is_valid_utf8(out)) return false;
        raw = s_.substr(start, pos_ - start);
        return true;
    }

    // An unsigned integer as the writer writes it: digits without a leading
    // zero, no sign, fraction or exponent, at most `max`.
    bool number(std::uint64_t max, std::uint64_t& out, std::string_view& raw) {
        const std::size_t start = pos_;
        std::uint64_t v = 0;
        while (pos_ < s_.size() && text::is_ascii_digit(s_[pos_])) {
            const std::uint64_t d = static_cast<std::uint64_t>(s_[pos_] - '0');
            // Tests before multiplying, so v never wraps. With max 4294967295 and v at 429496729,
            // a next digit 5 passes, as (max - 5) / 10 is 429496729; a 6 gives 429496728 and is
            // refused. The subtraction needs max to be at least 9.
            if (v > (max - d) / 10) return false;
            v = v * 10 + d;
            ++pos_;
        }
        const std::size_t n = pos_ - start;
        // No digit at all is refused, and so is "07", but a lone "0" is accepted. A minus sign
        // ends up here as zero digits, and a fraction fails at the next key.
        if (n == 0 || (n > 1 && s_[start] == '0')) return false;
        out = v;
        raw = s_.substr(start, n);
        return true;
    }

    bool u32(std::uint32_t& out, std::string_view& raw) {
        std::uint64_t v = 0;
        if (!number(UINT32_MAX, v, raw)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }

    bool flag(bool& out, std::string_view& raw) {
        const std::size_t start = pos_;
        if (literal("true")) out = true;
        else if (literal("false")) out = false;
        else return false;
        raw = s_.substr(start, pos_ - start);
        return true;
    }

    // A null keeps its raw token too, since the sealed text writes an absent value as null.
    bool optional_string(std::optional<std::string>& out, std::string_view& raw) {
        const std::size_t start = pos_;
        if (literal("null")) {
            out.reset();
            raw = s_.substr(start, 4);
            return true;
        }
        std::string v;
        if (!string(v, raw)) return false;
        out = std::move(v);
        return true;
    }

    // Gives no raw token because the token counts it reads are not part of the seal.
    bool optional_u64(std::optional<std::uint64_t>& out) {
        if (literal("null")) {
            out.reset();
            return true;
        }
        std::uint64_t v = 0;
        std::string_view raw;
        if (!number(UINT64_MAX, v, raw)) return false;
        out = v;
        return true;
    }

    // The raw token spans the whole list, brackets and commas included, as the sealed text needs
    // it. The tokens of the single strings are not used.
    bool strings(std::vector<std::string>& out, std::string_view& raw) {
        const std::size_t start = pos_;
        if (!literal("[")) return false;
        out.clear();
        if (!literal("]")) {
            // After a comma another string must follow, so a trailing comma is refused; "[]" was
            // taken by the test above and leaves the list empty.
            do {
                std::string v;
                std::string_view ignored;
                if (!string(v, ignored)) return false;
                out.push_back(std::move(v));
            } while (literal(","));
            if (!literal("]")) return false;
        }
        raw = s_.substr(start, pos_ - start);
        return true;
    }

private:
    static int lower_hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// The 22 sealed fields, in the order in which a stored line gives them.
enum Sealed : std::size_t {
    // These values index both kSealedKeys and the raw tokens. kSealedCount must stay last, as it
    // sizes both arrays.
    kSchema, kObservationId, kRecordedAt, kProjectId, kRunId, kExecutionId, kIntent, kTaskClass, kAgents,
    kElapsedSecs, kTurnsTotal, kGateRuns, kRetries, kFailovers, kHumanInterventions, kTerminalStatus,
    kGateSuccess, kQuotaBefore, kQuotaAfter, kMonthlyCostStatus, kRawContentStored, kPersonalPathsStored,
    kSealedCount
};

// Must match the enum entry for entry. A key out of step would be paired with another field's
// token and the hash would differ; as the fast road's Invalid is final, good lines would then be
// skipped.
constexpr std::array<const char*, kSealedCount> kSealedKeys = {
    "schema",         "observation_id", "recorded_at",         "project_id",         "run_id",
    "execution_id",   "intent",         "task_class",          "agents",             "elapsed_secs",
    "turns_total",    "gate_runs",      "retries",             "failovers",          "human_interventions",
    "terminal_status", "gate_success",  "quota_before",        "quota_after",        "monthly_cost_status",
    "raw_content_stored", "personal_paths_stored",
};

// The sealed fields in the byte order of their keys: the order of the
// canonical text that the seal hashes.
const std::array<std::size_t, kSealedCount>& sealed_order() {
    // Sorted once, on first use; the language makes that initialisation safe between threads. The
    // result starts 8, 9, 5: agents, elapsed_secs, execution_id.
    static const auto order = [] {
        std::array<std::size_t, kSealedCount> o{};
        for (std::size_t i = 0; i < o.size(); ++i) o[i] = i;
        std::sort(o.begin(), o.end(), [](std::size_t a, std::size_t b) {
            // The views make this compare text; the bare const char pointers would compare
            // addresses.
            return std::string_view(kSealedKeys[a]) < std::string_view(kSealedKeys[b]);
        });
        return o;
    }();
    return order;
}

// NotWriterForm says nothing about the line's worth, only that the strict reader must decide.
// Valid and Invalid are final.
enum class FastRead { NotWriterForm, Valid, Invalid };

// Reads the line in one pass, without building a JSON tree, and checks the seal over the tokens as
// they stand. Unless it returns Valid, o may be partly filled or unfit and must not be used.
FastRead read_writer_form(std::string_view line, UsageObservation& o) {
    WriterForm f(line);
    std::array<std::string_view, kSealedCount> raw{};
    std::string_view ignored;
    // The && chain runs left to right and stops at the first mismatch, so its order is the order
    // of the line. Fields outside the seal drop their raw token.
    const bool read =
        f.key("schema", true) && f.string(o.schema, raw[kSchema]) &&
        f.key("observation_id") && f.string(o.observation_id, raw[kObservationId]) &&
        f.key("recorded_at") && f.number(UINT64_MAX, o.recorded_at, raw[kRecordedAt]) &&
        f.key("project_id") && f.string(o.project_id, raw[kProjectId]) &&
        f.key("run_id") && f.string(o.run_id, raw[kRunId]) &&
        f.key("execution_id") && f.optional_string(o.execution_id, raw[kExecutionId]) &&
        f.key("intent") && f.string(o.intent, raw[kIntent]) &&
        f.key("task_class") && f.string(o.task_class, raw[kTaskClass]) &&
        f.key("agents") && f.strings(o.agents, raw[kAgents]) &&
        f.key("elapsed_secs") && f.number(UINT64_MAX, o.elapsed_secs, raw[kElapsedSecs]) &&
        f.key("turns_total") && f.u32(o.turns_total, raw[kTurnsTotal]) &&
        f.key("gate_runs") && f.u32(o.gate_runs, raw[kGateRuns]) &&
        f.key("retries") && f.u32(o.retries, raw[kRetries]) &&
        f.key("failovers") && f.u32(o.failovers, raw[kFailovers]) &&
        f.key("human_interventions") && f.u32(o.human_interventions, raw[kHumanInterventions]) &&
        f.key("terminal_status") && f.string(o.terminal_status, raw[kTerminalStatus]) &&
        f.key("gate_success") && f.flag(o.gate_success, raw[kGateSuccess]) &&
        f.key("quota_before") && f.optional_string(o.quota_before, raw[kQuotaBefore]) &&
        f.key("quota_after") && f.optional_string(o.quota_after, raw[kQuotaAfter]) &&
        f.key("monthly_cost_status") && f.string(o.monthly_cost_status, raw[kMonthlyCostStatus]) &&
        f.key("measured_prompt_tokens") && f.optional_u64(o.measured_prompt_tokens) &&
        f.key("measured_generated_tokens") && f.optional_u64(o.measured_generated_tokens) &&
        f.key("token_kind") && f.string(o.token_kind, ignored) &&
        f.key("surface") && f.string(o.surface, ignored) &&
        f.key("arrangement") && f.string(o.arrangement, ignored) &&
        f.key("raw_content_stored") && f.flag(o.raw_content_stored, raw[kRawContentStored]) &&
        f.key("personal_paths_stored") && f.flag(o.personal_paths_stored, raw[kPersonalPathsStored]) &&
        f.key("observation_sha256") && f.string(o.observation_sha256, ignored) && f.literal("}") && f.done();
    if (!read) return FastRead::NotWriterForm;
    if (!o.validate_fields()) return FastRead::Invalid;
    // Each sealed token is already what the writer of the canonical text
    // would write for its value, so the canonical text is their sequence.
    std::string canonical;
    // The sealed text is shorter than the line, having the same tokens but fewer keys, so this one
    // allocation is enough.
    canonical.reserve(line.size());
    // The brace precedes the first key and a comma each later one, giving text such as
    // {"agents":["a"],"elapsed_secs":12 and so on.
    char open = '{';
    for (const std::size_t i : sealed_order()) {
        canonical += open;
        open = ',';
        canonical += '"';
        canonical += kSealedKeys[i];
        canonical += "\":";
        canonical += raw[i];
    }
    canonical += '}';
    return digest::sha256_hex(canonical) == o.observation_sha256 ? FastRead::Valid : FastRead::Invalid;
}

}  // namespace

// Parses fully, then validates, with the seal computed from the values. Spacing and key order in
// the line therefore do not matter to the seal.
std::optional<UsageObservation> UsageObservation::read_valid_strict(std::string_view line) {
    auto o = from_line(line);
    if (!o || !o->validate()) return std::nullopt;
    return o;
}

// Gives an observation only if its fields and seal both hold; for_each_valid relies on this to
// skip a bad line alone.
std::optional<UsageObservation> UsageObservation::read_valid(std::string_view line) {
    UsageObservation o;
    switch (read_writer_form(line, o)) {
        case FastRead::Valid: return o;
        // No second try: the tokens were read just as the strict reader would read them, so it
        // would refuse the line too.
        case FastRead::Invalid: return std::nullopt;
        case FastRead::NotWriterForm: break;
    }
    // Starts again from the line with a fresh observation; whatever the fast attempt left in o is
    // dropped.
    return read_valid_strict(line);
}

}  // namespace vorlane::usage_ledger
