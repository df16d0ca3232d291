/*
 * Reads, checks and lists the stored continuity states, JSON files in the workspace's "continuity"
 * folder. A text passes through strict JSON parsing, a reading of its fixed set of keys, and then
 * validate(), which rewrites ids, plan path, agents and policy digest in their clean form while
 * judging them. A text that fails at one of these steps gives no state at all. Listing and
 * counting share the same walk over the folder, so they agree on what is valid. The cleaning
 * functions are also callable on their own, which lets other code apply the same rules.
 */
#include "diagnostics/continuity.hpp"

#include <algorithm>
#include <array>

#include "diagnostics/redaction.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/continuation_policy.hpp"
#include "support/json.hpp"

namespace vorlane::continuity {

namespace fs = std::filesystem;

namespace {

// The declared size must match the number of entries. A larger size would fill the rest with empty
// views, and an empty reason would then be found and count as retryable.
constexpr std::array<std::string_view, 15> kRetryable = {
    "max_turns",         "agent_error",         "interrupted",           "interrupted_after_prompt", "engine_busy",
    "agent_timeout",     "total_timeout",       "resume_gate_red",       "quota_exhausted",
    "duration_exceeded", "model_unavailable",   "process_interrupted",   "session_unavailable",
    "resources_unavailable", "client_attention_required"};

constexpr std::array<std::string_view, 5> kStatuses = {kBuilding, kWaitingResources, kBlocked, kSucceeded,
                                                       kCancelled};

bool is_final(std::string_view status) {
    return status == kBlocked || status == kSucceeded || status == kCancelled;
}

// A new field has to be added in three places: here, in the reader below and in to_json(). Left
// out of this list, it would make from_json refuse the very states that to_json writes.
constexpr std::array<std::string_view, 17> kKeys = {
    "schema",        "run_id",      "journey_id",        "project_id",         "plan_file",
    "required_agents", "execution_policy_sha256", "created_at", "updated_at", "status",
    "retry_count",   "max_retries", "next_retry_at",     "last_reason",        "human_go_recorded",
    "raw_content_stored", "personal_paths_stored"};

// The strict shape of a stored state: these keys and no other, every one but
// the policy digest required, nothing null, numbers within their widths.
std::optional<ContinuityState> from_json(const json::Json& v) {
    if (!v.is_object()) return std::nullopt;
    for (const auto& [key, value] : v.items())
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return std::nullopt;
    ContinuityState s;
    json::FieldReader r(v);
    r.text("schema", s.schema)
        .text("run_id", s.run_id)
        .text("journey_id", s.journey_id)
        .text("project_id", s.project_id)
        .text("plan_file", s.plan_file)
        .text_list("required_agents", s.required_agents)
        .u64("created_at", s.created_at)
        .u64("updated_at", s.updated_at)
        .text("status", s.status)
        .u32("retry_count", s.retry_count)
        .u32("max_retries", s.max_retries)
        .u64("next_retry_at", s.next_retry_at)
        .text("last_reason", s.last_reason)
        .flag("human_go_recorded", s.human_go_recorded)
        .flag("raw_content_stored", s.raw_content_stored)
        .flag("personal_paths_stored", s.personal_paths_stored);
    // The digest alone may be absent. It is tested with has() first, because asking the reader for
    // a missing key would make the whole state fail at ok().
    if (r.has("execution_policy_sha256"))
        r.text("execution_policy_sha256", s.execution_policy_sha256);
    else
        s.execution_policy_sha256 = default_policy_sha256();
    if (!r.ok()) return std::nullopt;
    return s;
}

}  // namespace

// The trimmed text is both what is judged and what is returned: " r1 " becomes "r1".
Result<std::string> clean_id(std::string_view input) {
    const std::string_view t = text::trim(input);
    if (!diagnostics::is_id_text(t, 120)) return fail("identifiant de continuite invalide");
    return std::string(t);
}

Result<std::string> clean_sha256(std::string_view input) {
    auto d = digest::normalize_sha256_hex(input);
    if (!d) return fail("empreinte de politique de continuité invalide");
    return *d;
}

// Returns the path with forward slashes, or an error: "generated-plans\a.toml" becomes
// "generated-plans/a.toml", while "generated-plans/../a.toml" is refused for its ".." component.
Result<std::string> clean_plan_file(std::string_view input) {
    // Separators are unified before the components are judged, so that a
    // Windows-style "..\" is refused like "../".
    std::string path(text::trim(input));
    std::replace(path.begin(), path.end(), '\\', '/');
    const auto invalid = [] { return fail("chemin de Work Plan de continuite invalide"); };
    if (path.empty() || path.front() == '/') return invalid();
    const auto parts = text::split(path, "/");
    for (const auto& part : parts)
        if (part.empty() || part == "." || part == "..") return invalid();
    // The comparison is exact, so "a.TOML" is refused. So is a file named just ".toml", which
    // std::filesystem treats as a name without extension.
    if (fs::path(parts.back()).extension() != ".toml") return invalid();
    if (!path.starts_with("generated-plans/")) return fail("le Work Plan doit rester sous generated-plans");
    return path;
}

Result<std::vector<std::string>> normalize_agents(std::vector<std::string> agents) {
    for (auto& a : agents) {
        auto c = clean_id(a);
        if (!c) return fail(c.error());
        a = std::move(*c);
    }
    // Sorting must come first, since std::unique removes only neighbours that are equal. Ids are
    // already trimmed by then, so "b", "a" and " b" end as a, b, and the same set of agents always
    // has one form.
    std::sort(agents.begin(), agents.end());
    agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
    for (const auto& a : agents)
        if (!agent::find(a)) return fail("agent de continuite inconnu");
    return agents;
}

bool retryable_reason(std::string_view reason) {
    const std::string_view t = text::trim(reason);
    return std::find(kRetryable.begin(), kRetryable.end(), t) != kRetryable.end();
}

std::string default_policy_sha256() {
    // A state written before policies were sealed is tied to the policy that
    // applied then: the default one.
    if (auto seal = execution_profile::policy_sha256(execution_profile::ContinuationPolicy::make_default())) return *seal;
    return std::string(64, '0');
}

// Checks the state and normalises it in place, stopping at the first failure. Fields are replaced
// as they pass, so after an error the object may be half rewritten and should be dropped, as
// parse() does.
Result<void> ContinuityState::validate() {
    if (schema != kSchema) return fail("schema de continuite inconnu");
    for (std::string* id : {&run_id, &journey_id, &project_id}) {
        auto c = clean_id(*id);
        if (!c) return fail(c.error());
        *id = std::move(*c);
    }
    auto plan = clean_plan_file(plan_file);
    if (!plan) return fail(plan.error());
    plan_file = std::move(*plan);
    auto agents = normalize_agents(std::move(required_agents));
    if (!agents) return fail(agents.error());
    required_agents = std::move(*agents);
    auto seal = clean_sha256(execution_policy_sha256);
    if (!seal) return fail(seal.error());
    execution_policy_sha256 = std::move(*seal);
    // normalize_agents accepts an empty list, so the need for at least one agent is enforced here.
    if (required_agents.empty()) return fail("continuite sans agent autorise");
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end())
        return fail("etat de continuite inconnu");
    // Equal stamps are accepted, as for a state never updated since its creation. The retry limit
    // runs from 1 to 50 inclusive.
    if (updated_at < created_at || max_retries < 1 || max_retries > 50)
        return fail("chronologie ou politique de reprise invalide");
    // Three flags with one permitted combination: a human go is recorded, and neither raw content
    // nor personal paths are stored.
    if (!human_go_recorded || raw_content_stored || personal_paths_stored)
        return fail("frontiere de continuite invalide");
    // A blocked, succeeded or cancelled run will not be tried again, so a leftover retry time is
    // cleared rather than refused. The reason below is likewise cleaned, not judged.
    if (is_final(status)) next_retry_at = 0;
    last_reason = diagnostics::sanitize_message(last_reason);
    return {};
}

json::OrderedJson ContinuityState::to_json() const {
    json::OrderedJson j;
    j["schema"] = schema;
    j["run_id"] = run_id;
    j["journey_id"] = journey_id;
    j["project_id"] = project_id;
    j["plan_file"] = plan_file;
    j["required_agents"] = required_agents;
    j["execution_policy_sha256"] = execution_policy_sha256;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    j["status"] = status;
    j["retry_count"] = retry_count;
    j["max_retries"] = max_retries;
    j["next_retry_at"] = next_retry_at;
    j["last_reason"] = last_reason;
    j["human_go_recorded"] = human_go_recorded;
    j["raw_content_stored"] = raw_content_stored;
    j["personal_paths_stored"] = personal_paths_stored;
    return j;
}

std::optional<ContinuityState> parse(std::string_view text_in) {
    auto v = json::parse_strict(text_in);
    if (!v) return std::nullopt;
    auto s = from_json(*v);
    // validate() also rewrites the state, so callers receive the normalised values, which may
    // differ from the text that was read.
    if (!s || !s->validate()) return std::nullopt;
    return s;
}

fs::path continuity_dir(const config::Workspace& ws) { return ws.root / "continuity"; }

namespace {

// Hands every valid state of the folder to `visit`, in folder order.
template <class Visit>
void for_each_valid(const config::Workspace& ws, Visit&& visit) {
    // A folder that cannot be listed ends the walk without an error: list() is then empty and
    // count_valid() gives 0. A single unreadable or invalid file is skipped and the others are
    // still visited.
    auto entries = files::entries_with_extension(continuity_dir(ws), ".json");
    if (!entries) return;
    for (const auto& path : *entries) {
        auto content = files::read(path);
        if (!content) continue;
        if (auto s = parse(*content)) visit(std::move(*s));
    }
}

}  // namespace

// Returns the newest states first, at most `limit` and never more than kListCap. A limit of 0
// returns before the folder is read.
std::vector<ContinuityState> list(const config::Workspace& ws, std::size_t limit) {
    std::vector<ContinuityState> states;
    const std::size_t keep = std::min(limit, kListCap);
    if (keep == 0) return states;
    for_each_valid(ws, [&](ContinuityState&& s) { states.push_back(std::move(s)); });
    // All valid states are sorted before the cut, because folder order says nothing about age:
    // cutting first could lose the newest. The stable sort keeps folder order between equal
    // stamps.
    std::stable_sort(states.begin(), states.end(), [](const ContinuityState& a, const ContinuityState& b) {
        return a.updated_at > b.updated_at;
    });
    if (states.size() > keep) states.resize(keep);
    return states;
}

// Counts without the kListCap ceiling, so the result can exceed the size of what list() returns.
std::uint64_t count_valid(const config::Workspace& ws) {
    std::uint64_t valid = 0;
    for_each_valid(ws, [&](ContinuityState&&) { ++valid; });
    return valid;
}

}  // namespace vorlane::continuity
