/*
 * Keeps one autonomy grant per project as a JSON file and decides whether an automatic transition
 * may happen under it. A grant is cleaned, bounds-checked and sealed with a SHA-256 over its own
 * JSON; loading and saving both verify that seal, so a changed field needs a new one. Issuing,
 * revoking and consuming each take the lock under root/autonomy, load the current grant, and write
 * the new state by an atomic replace. Holding the lock over the whole sequence keeps two processes
 * from working on the same old state.
 */
#include "workspace/autonomy.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/json.hpp"

namespace vorlane::autonomy {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCleanLimit = 96;
constexpr std::size_t kMaxAgents = 8;
constexpr std::uint16_t kMaxTransitions = 64;

constexpr std::string_view kOutOfBounds = "consentement autonome hors bornes";
constexpr std::string_view kBadPerimeter = "périmètre autonome invalide";
constexpr std::string_view kNotFound = "consentement autonome introuvable";

// Indexed by the numeric value of AutonomyTransition. This table, kPermissionKeys and the two
// permission arrays below must keep the same order as the enumerators, or a transition would be
// judged by another one's permission.
constexpr std::array<std::string_view, 6> kTransitionIds{"resume",       "retry",        "agent_failover",
                                                         "local_fallback", "model_switch", "mode_switch"};
constexpr std::array<const char*, 6> kPermissionKeys{"auto_resume",         "auto_retry",
                                                     "auto_agent_failover", "auto_local_fallback",
                                                     "auto_model_switch",   "auto_mode_switch"};

std::array<bool*, 6> permission_fields(AutonomyPermissions& p) {
    return {&p.auto_resume,         &p.auto_retry,        &p.auto_agent_failover,
            &p.auto_local_fallback, &p.auto_model_switch, &p.auto_mode_switch};
}

std::array<bool, 6> permission_values(const AutonomyPermissions& p) {
    return {p.auto_resume,         p.auto_retry,        p.auto_agent_failover,
            p.auto_local_fallback, p.auto_model_switch, p.auto_mode_switch};
}

// True when cleaning changes nothing. An empty text passes too, which is why validate_shape tests
// for emptiness separately.
bool is_clean(std::string_view v) { return clean_id(v) == v; }

bool is_hex64(std::string_view v) {
    if (v.size() != 64) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A run id with no usable character, such as " / ", gives nullopt like an absent one, so issue
// does not store an empty run id, which validate_shape would refuse.
std::optional<std::string> clean_run(std::optional<std::string_view> run_id) {
    if (!run_id) return std::nullopt;
    std::string cleaned = clean_id(*run_id);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

}  // namespace

std::string_view to_string(AutonomyTransition kind) { return kTransitionIds[static_cast<std::size_t>(kind)]; }

std::optional<AutonomyTransition> parse_transition(std::string_view id) {
    for (std::size_t i = 0; i < kTransitionIds.size(); ++i)
        if (kTransitionIds[i] == id) return static_cast<AutonomyTransition>(i);
    return std::nullopt;
}

bool permits(const AutonomyPermissions& permissions, AutonomyTransition kind) {
    return permission_values(permissions)[static_cast<std::size_t>(kind)];
}

// Trims, drops characters other than ASCII letters, digits, "-", "." and "_", stops at 96 kept
// characters and lowers the case: " My Project/1 " becomes "myproject1". Dropped characters do not
// count towards the limit. Ids that clean to the same text, such as "a b" and "ab", share one
// grant file.
std::string clean_id(std::string_view text) {
    std::string out;
    for (char c : text::trim(text)) {
        if (out.size() == kCleanLimit) break;
        if (text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') out.push_back(c);
    }
    return text::ascii_lower(out);
}

fs::path grant_path(const fs::path& root, std::string_view project_id) {
    return root / "autonomy" / (clean_id(project_id) + ".json");
}

// Builds the grant, then checks it twice: the shape before sealing, so that bad bounds are
// reported as such, and the whole record with its seal afterwards. Nothing is written to disk
// here.
Result<AutonomyGrant> AutonomyGrant::issue(std::string_view project_id, std::optional<std::string_view> run_id,
                                           std::string_view policy_seal, const std::vector<std::string>& agents,
                                           std::uint64_t now, std::uint64_t duration_seconds,
                                           std::uint16_t max_retries, std::uint16_t max_transitions,
                                           const AutonomyPermissions& permissions) {
    // The set drops duplicates and sorts the names, so the same agents in another order give the
    // same list.
    std::set<std::string> cleaned;
    for (const auto& a : agents)
        if (auto c = clean_id(a); !c.empty()) cleaned.insert(std::move(c));

    AutonomyGrant g;
    g.grant_id = std::to_string(message::unique_id());
    g.project_id = clean_id(project_id);
    g.run_id = clean_run(run_id);
    g.policy_sha256 = text::ascii_lower(text::trim(policy_seal));
    g.allowed_agents.assign(cleaned.begin(), cleaned.end());
    g.permissions = permissions;
    g.issued_at = now;
    // The sum stops at the largest value instead of wrapping to a time in the past. A duration of
    // 0 makes both times equal, which validate_shape refuses.
    g.expires_at = saturating_add(now, duration_seconds);
    g.max_retries = max_retries;
    g.max_transitions = max_transitions;
    if (auto v = g.validate_shape(); !v) return fail(v.error());
    auto seal = g.compute_sha256();
    if (!seal) return fail(seal.error());
    g.grant_sha256 = std::move(*seal);
    if (auto v = g.validate(); !v) return fail(v.error());
    return g;
}

Result<void> AutonomyGrant::validate_shape() const {
    // The operands run left to right: issued_at < expires_at is known before the subtraction, so
    // the unsigned difference cannot wrap. transitions_used may equal max_transitions, since a
    // used-up grant is still a well-formed record; active_for is what turns it down.
    const bool bounded = schema == kGrantSchema && !grant_id.empty() && !project_id.empty() &&
                         is_hex64(policy_sha256) && !allowed_agents.empty() &&
                         allowed_agents.size() <= kMaxAgents && issued_at < expires_at &&
                         expires_at - issued_at <= kMaxGrantSeconds && max_retries >= 1 && max_transitions >= 1 &&
                         max_transitions <= kMaxTransitions && transitions_used <= max_transitions;
    if (!bounded) return fail(std::string(kOutOfBounds));

    std::set<std::string_view> seen;
    for (const auto& a : allowed_agents)
        if (a.empty() || !is_clean(a) || !seen.insert(a).second) return fail(std::string(kBadPerimeter));
    if (!is_clean(project_id)) return fail(std::string(kBadPerimeter));
    if (run_id && (run_id->empty() || !is_clean(*run_id))) return fail(std::string(kBadPerimeter));
    return {};
}

// Serves both the file and the seal. The keys come out in insertion order, so renaming, adding or
// reordering one changes the digest and makes grants already on disk fail validate.
json::OrderedJson grant_to_json(const AutonomyGrant& g) {
    json::OrderedJson perms = json::OrderedJson::object();
    const auto values = permission_values(g.permissions);
    for (std::size_t i = 0; i < kPermissionKeys.size(); ++i) perms[kPermissionKeys[i]] = values[i];
    json::OrderedJson j = json::OrderedJson::object();
    j["schema"] = g.schema;
    j["grant_id"] = g.grant_id;
    j["project_id"] = g.project_id;
    j["run_id"] = json::or_null(g.run_id);
    j["policy_sha256"] = g.policy_sha256;
    j["allowed_agents"] = g.allowed_agents;
    j["permissions"] = std::move(perms);
    j["issued_at"] = g.issued_at;
    j["expires_at"] = g.expires_at;
    j["max_retries"] = g.max_retries;
    j["max_transitions"] = g.max_transitions;
    j["transitions_used"] = g.transitions_used;
    j["revoked_at"] = json::or_null(g.revoked_at);
    j["grant_sha256"] = g.grant_sha256;
    return j;
}

Result<std::string> AutonomyGrant::compute_sha256() const {
    AutonomyGrant unsealed = *this;
    // The seal cannot cover itself, so its field is emptied, though its key stays in the JSON. The
    // digest is taken over the compact form while the file is written indented; layout therefore
    // does not affect it.
    unsealed.grant_sha256.clear();
    // The seal must cover the exact bytes of the record: a text that cannot
    // be written as JSON fails rather than being sealed in a replaced form.
    try {
        const auto j = grant_to_json(unsealed);
        return digest::sha256_hex(j.dump(-1, ' ', false, json::OrderedJson::error_handler_t::strict));
    } catch (const json::OrderedJson::exception& e) {
        return fail(e.what());
    }
}

// Must hold before a grant is relied on or stored. A field changed without a new compute_sha256
// makes it fail.
Result<void> AutonomyGrant::validate() const {
    if (auto v = validate_shape(); !v) return v;
    auto seal = compute_sha256();
    if (!seal) return fail(seal.error());
    if (*seal != grant_sha256) return fail("empreinte du consentement autonome incohérente");
    return {};
}

// Compares the policy seal as given, so the caller passes it trimmed and in lower case, as issue
// stores it. The project and run ids are cleaned first.
bool AutonomyGrant::active_for(std::string_view project, std::optional<std::string_view> run,
                               std::string_view policy_seal, std::uint64_t now) const {
    if (!validate()) return false;
    if (revoked_at) return false;
    // The end is exclusive: with expires_at 1000, a grant is active at 999 and no longer at 1000.
    if (now >= expires_at) return false;
    if (clean_id(project) != project_id) return false;
    if (policy_seal != policy_sha256) return false;
    // A grant without a run id covers any run of the project, or none; one bound to a run needs
    // that same run to be named.
    if (run_id && (!run || clean_id(*run) != *run_id)) return false;
    return transitions_used < max_transitions;
}

// Reads the fields only; bounds and seal are left to validate, which load calls next.
Result<AutonomyGrant> parse_grant(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    AutonomyGrant g;
    json::FieldReader read(*parsed);
    read.text("schema", g.schema)
        .text("grant_id", g.grant_id)
        .text("project_id", g.project_id)
        .optional_text("run_id", g.run_id)
        .text("policy_sha256", g.policy_sha256)
        .text_list("allowed_agents", g.allowed_agents)
        .u64("issued_at", g.issued_at)
        .u64("expires_at", g.expires_at)
        .u16("max_retries", g.max_retries)
        .u16("max_transitions", g.max_transitions)
        .u16("transitions_used", g.transitions_used)
        .text("grant_sha256", g.grant_sha256);
    // The presence of "permissions" is tested before at() is used on it.
    if (!read.ok() || !read.has("permissions")) return fail("consentement autonome illisible");
    json::FieldReader perms(parsed->at("permissions"));
    // The pointers lead into g.permissions, so each flag read lands in the field matching its key.
    const auto fields = permission_fields(g.permissions);
    for (std::size_t i = 0; i < kPermissionKeys.size(); ++i) perms.flag(kPermissionKeys[i], *fields[i]);
    if (!perms.ok()) return fail("consentement autonome illisible");
    // The revocation time may be absent or null, like the run id.
    if (read.has("revoked_at") && !parsed->at("revoked_at").is_null()) {
        auto at = json::as_u64(parsed->at("revoked_at"));
        if (!at) return fail("consentement autonome illisible");
        g.revoked_at = *at;
    }
    return g;
}

// A missing, unreadable, malformed or wrongly sealed file all give nullopt. To the callers a
// damaged grant is thus the same as none: revoke answers that it was not found, and
// issue_project_grant writes a new one over it.
std::optional<AutonomyGrant> load(const fs::path& root, std::string_view project_id) {
    auto text = files::read(grant_path(root, project_id));
    if (!text) return std::nullopt;
    auto grant = parse_grant(*text);
    if (!grant || !grant->validate()) return std::nullopt;
    return std::move(*grant);
}

// Takes no lock itself; the callers here hold it already. Validation comes first, so a grant with
// a stale seal is refused before the disk is touched.
Result<fs::path> save_unlocked(const fs::path& root, const AutonomyGrant& grant) {
    if (auto v = grant.validate(); !v) return fail(v.error());
    std::error_code ec;
    fs::create_directories(root / "autonomy", ec);
    if (ec) return fail(files::error_text(ec));
    const fs::path path = grant_path(root, grant.project_id);
    if (!path.has_parent_path()) return fail("dossier autonome invalide");
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    // The new grant replaces the old one in a single rename: a reader finds
    // either of them, and a failed write leaves the old grant in force.
    if (auto w = files::write_atomic(path, json::dump_pretty(grant_to_json(grant)), files::kRecordMode); !w)
        return fail(files::failure_text(path, w.error()));
    return path;
}

namespace {

// Callers keep the result in a local variable until they return, so that it spans their load,
// change and write.
Result<interprocess_lock::InterprocessLock> take_lock(const fs::path& root) {
    return interprocess_lock::InterprocessLock::acquire(root / "autonomy", kGrantLockName);
}

// A grant that could not be written or changed: what was not kept, and that
// the grant in place still holds.
std::unexpected<std::string> grant_not_saved(std::string_view cause) {
    return fail("grant autonome non enregistré : " + std::string(cause) + " ; le grant en place est inchangé");
}

// Seals and writes a grant changed under the lock.
Result<AutonomyGrant> reseal_and_save(const fs::path& root, AutonomyGrant grant) {
    // Needed after any field change, because save_unlocked validates the grant and would refuse
    // the old seal.
    auto seal = grant.compute_sha256();
    if (!seal) return fail(seal.error());
    grant.grant_sha256 = std::move(*seal);
    if (auto saved = save_unlocked(root, grant); !saved) return grant_not_saved(saved.error());
    return grant;
}

}  // namespace

Result<fs::path> save(const fs::path& root, const AutonomyGrant& grant) {
    auto lock = take_lock(root);
    if (!lock) return grant_not_saved(lock.error());
    return save_unlocked(root, grant);
}

// Creates a grant for the whole project, with all six permissions, unless an active one is in
// place. A grant that is expired, revoked, used up or tied to another policy seal does not block
// and is replaced.
Result<AutonomyGrant> issue_project_grant(const fs::path& root, std::string_view project_id,
                                          const GrantRequest& request, std::string_view policy_seal,
                                          std::uint64_t now) {
    std::vector<std::string> agents;
    for (const auto& piece : request.agents)
        if (std::string a = text::ascii_lower(text::trim(piece)); !a.empty()) agents.push_back(std::move(a));
    // Defaults are filled in before kimi is removed, so they are filtered too. A request naming
    // only kimi ends up empty and is refused below instead of being widened to the defaults.
    if (agents.empty()) agents = kDefaultGrantAgents;
    // No grant lets the system act on kimi's subscription on its own.
    std::erase(agents, "kimi");
    if (agents.empty()) return fail("au moins un agent autorisé est requis");
    for (const auto& a : agents)
        if (!agent::find(a)) return fail("agent inconnu : " + a);

    auto lock = take_lock(root);
    if (!lock) return grant_not_saved(lock.error());
    // Checked under the lock, so two processes issuing at once cannot both find the place free.
    if (auto current = load(root, project_id); current && current->active_for(project_id, std::nullopt, policy_seal, now))
        return fail("un grant actif existe déjà pour ce projet — revoquez-le d'abord");
    const AutonomyPermissions all{true, true, true, true, true, true};
    // Zero retries or transitions are raised to 1, the lowest value validate_shape accepts. Too
    // large a value is not lowered: 65 transitions make issue fail.
    auto grant = AutonomyGrant::issue(project_id, std::nullopt, policy_seal, agents, now, request.lifetime_seconds,
                                      std::max<std::uint16_t>(request.max_retries, 1),
                                      std::max<std::uint16_t>(request.max_transitions, 1), all);
    if (!grant) return fail(grant.error());
    if (auto saved = save_unlocked(root, *grant); !saved) return grant_not_saved(saved.error());
    return grant;
}

Result<AutonomyGrant> revoke(const fs::path& root, std::string_view project_id, std::uint64_t now) {
    auto lock = take_lock(root);
    if (!lock) return grant_not_saved(lock.error());
    auto grant = load(root, project_id);
    if (!grant) return fail(std::string(kNotFound));
    // The grant stays on disk as a revoked record. active_for looks only at whether a time is set,
    // not at its value, and revoking again overwrites the time.
    grant->revoked_at = now;
    return reseal_and_save(root, std::move(*grant));
}

// Looks only at the permission and the agent list; time, run and remaining transitions belong to
// active_for, so both are needed. Without an agent, the permission alone decides.
bool AutonomyGrant::allows(AutonomyTransition kind, std::optional<std::string_view> agent) const {
    if (!permits(permissions, kind)) return false;
    if (!agent) return true;
    return std::find(allowed_agents.begin(), allowed_agents.end(), clean_id(*agent)) != allowed_agents.end();
}

// Spends one transition and returns the updated grant. The count is written before success is
// reported, so a caller should act only on a success; if the write fails, nothing has been spent.
Result<AutonomyGrant> consume_transition(const fs::path& root, std::string_view project_id,
                                         std::optional<std::string_view> run_id, std::string_view policy_seal,
                                         std::uint64_t now, AutonomyTransition kind,
                                         std::optional<std::string_view> agent_id) {
    auto lock = take_lock(root);
    if (!lock) return grant_not_saved(lock.error());
    auto grant = load(root, project_id);
    if (!grant) return fail(std::string(kNotFound));
    if (!grant->active_for(project_id, run_id, policy_seal, now))
        return fail("consentement autonome absent, expiré ou périmé");
    if (!grant->allows(kind, agent_id)) return fail("transition hors consentement autonome");
    // With a maximum of 3 and 2 used, this call stores 3, and the next one fails in active_for
    // because 3 < 3 is false.
    grant->transitions_used = saturating_add<std::uint16_t>(grant->transitions_used, 1);
    return reseal_and_save(root, std::move(*grant));
}

}  // namespace vorlane::autonomy
