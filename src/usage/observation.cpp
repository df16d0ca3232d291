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

constexpr std::array<std::string_view, 5> kIntents = {"pilot", "workplan", "consult_only", "consult_then_build",
                                                      "unknown"};
constexpr std::array<std::string_view, 4> kTaskClasses = {"hard", "simple", "review", "unknown"};
constexpr std::array<std::string_view, 5> kTerminalStatuses = {"succeeded", "failed", "paused", "cancelled",
                                                               "unknown"};
constexpr std::array<std::string_view, 4> kMonthlyCostStatuses = {"known", "range", "not_applicable", "unknown"};
constexpr std::array<std::string_view, 7> kSurfaces = {"orch",     "operator",        "workplan", "cooperate",
                                                       "proofrig", "local_construct", "unknown"};
constexpr std::array<std::string_view, 3> kRecordedTokenKinds = {"measured", "estimated", "unknown"};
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

template <class J>
J optional_value(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
J optional_value(const std::optional<std::uint64_t>& v) {
    return v ? J(*v) : J(nullptr);
}

Result<void> check_id(std::string_view value, std::string_view label) {
    if (auto c = clean_id(value, label); !c) return fail(c.error());
    return {};
}

// The first twenty fields, in declared order: what the run was and how it
// ended. The seal covers them all; the stored line starts with them.
template <class J>
void put_run_fields(J& j, const UsageObservation& o) {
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

bool is_arrangement_char(char c) { return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::string keep_id_chars(std::string_view value, std::string_view extra, std::size_t limit) {
    std::string out;
    for (const char c : value) {
        if (out.size() >= limit) break;
        // Multi-byte characters consist of bytes >= 0x80 only, so a byte test is exact.
        if (text::is_ascii_alnum(c) || extra.find(c) != std::string_view::npos) out.push_back(c);
    }
    return text::ascii_lower(out);
}

Result<std::string> clean_id(std::string_view value, std::string_view label) {
    std::string cleaned = keep_id_chars(text::trim(value), "-._", kMaxIdChars);
    if (cleaned.empty()) return fail(std::string(label) + " d'observation vide");
    return cleaned;
}

std::optional<std::string> clean_quota(std::string_view value) {
    std::string state = text::ascii_lower(text::trim(value));
    if (one_of(kQuotaStates, state)) return state;
    return std::nullopt;
}

std::string default_token_kind() { return "unknown"; }
std::string default_surface() { return "unknown"; }

bool is_known_surface(std::string_view surface) { return one_of(kSurfaces, surface); }
bool is_recorded_token_kind(std::string_view kind) { return one_of(kRecordedTokenKinds, kind); }

Result<std::string> UsageObservation::compute_sha256() const {
    // A key-sorted object: the canonical text lists the keys in byte order
    // whatever the order in which they are set.
    Json canonical = Json::object();
    put_run_fields(canonical, *this);
    canonical["raw_content_stored"] = raw_content_stored;
    canonical["personal_paths_stored"] = personal_paths_stored;
    auto text = json::dump_compact_strict(canonical);
    if (!text) return fail(text.error());
    return digest::sha256_hex(*text);
}

Result<void> UsageObservation::validate() const {
    if (schema != kObservationSchema) return fail("schema d'observation inconnu");
    if (auto r = check_id(observation_id, "observation"); !r) return r;
    if (auto r = check_id(project_id, "projet"); !r) return r;
    if (auto r = check_id(run_id, "run"); !r) return r;
    if (execution_id)
        if (auto r = check_id(*execution_id, "execution"); !r) return r;
    if (agents.empty() || agents.size() > kMaxAgents) return fail("agents d'observation hors bornes");
    for (const auto& agent : agents)
        if (auto r = check_id(agent, "agent"); !r) return r;
    if (!one_of(kIntents, intent)) return fail("intention d'observation inconnue");
    if (!one_of(kTaskClasses, task_class)) return fail("classe de tâche d'observation inconnue");
    if (!one_of(kTerminalStatuses, terminal_status)) return fail("statut terminal d'observation inconnu");
    if (!one_of(kMonthlyCostStatuses, monthly_cost_status)) return fail("statut de coût mensuel inconnu");
    if (!one_of(kSurfaces, surface)) return fail("surface d'observation inconnue");
    if (arrangement.size() > kMaxArrangementBytes) return fail("arrangement d'observation trop long");
    if (!std::all_of(arrangement.begin(), arrangement.end(), is_arrangement_char))
        return fail("arrangement d'observation invalide");
    if (!is_recorded_token_kind(token_kind) && !token_kind.empty()) return fail("kind de tokens inconnu");
    if (raw_content_stored || personal_paths_stored) return fail("observation non confidentielle refusée");
    auto seal = compute_sha256();
    if (!seal) return fail(seal.error());
    if (*seal != observation_sha256) return fail("empreinte d'observation incohérente");
    return {};
}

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

std::optional<UsageObservation> UsageObservation::from_line(std::string_view line) {
    auto parsed = json::parse_strict(line);
    if (!parsed) return std::nullopt;
    Json object;
    if (parsed->is_array()) {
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
    if (!r.ok()) return std::nullopt;
    return o;
}

}  // namespace vorlane::usage_ledger
