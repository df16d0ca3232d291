/*
 * Reads, checks, edits and stores the continuation policy, and turns its declared profiles into
 * candidates for the ladder. Stored text goes through parse_policy() for its form and validate()
 * for its values before load_policy() returns it. Both writers, save_policy() and update_policy(),
 * take the same locks, validate, and end in save_locked(), which replaces the file whole.
 * policy_to_json() feeds both the file and the digest, so a change to its output affects the two
 * together.
 */
#include "workspace/continuation_policy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "support/json.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::execution_profile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "politique d'exécution illisible";

// An identifier is accepted only if clean_value() leaves it as it is: the policy refuses a value
// that needs cleaning instead of altering it.
bool is_clean_id(std::string_view v) { return !v.empty() && clean_value(v) == v; }

bool is_clean_optional(const std::optional<std::string>& v) { return !v || is_clean_id(*v); }

// Reads an effort word of the stored form through `read`; a word outside the
// six fails the reading.
bool read_effort(json::FieldReader& read, const char* key, EffortLevel& out) {
    std::string word;
    // `out` is assigned only once the word is recognised, so a failed reading leaves its earlier
    // value.
    if (!read.text(key, word).ok()) return false;
    auto level = EffortLevel::from_word(word);
    if (!level) return false;
    out = *level;
    return true;
}

std::optional<ProfilePreference> parse_preference(const json::Json& obj) {
    ProfilePreference p;
    json::FieldReader read(obj);
    read.text("agent_id", p.agent_id)
        .text("provider_id", p.provider_id)
        .text("client_id", p.client_id)
        .optional_text("model_id", p.model_id)
        .optional_text("mode_id", p.mode_id)
        .u16("priority", p.priority);
    // The results of the chained reads above are not tested on their own; the ok() inside
    // read_effort() is the only test made on this reader, so the effort has to be read last.
    if (!read_effort(read, "effort", p.effort)) return std::nullopt;
    return p;
}

}  // namespace

// Built through ExecutionProfile::identity(), so that a declared profile and a live one are
// compared by the same text. Effort and priority are left out on purpose of the comparison: they
// describe a preference without distinguishing it.
std::string ProfilePreference::key() const {
    ExecutionProfile p;
    p.agent_id = agent_id;
    p.provider_id = provider_id;
    p.client_id = client_id;
    p.model_id = model_id;
    p.mode_id = mode_id;
    return p.identity();
}

ContinuationPolicy ContinuationPolicy::make_default() { return ContinuationPolicy{}; }

// Stops at the first problem, in this order: schema, mode change, number of profiles, then each
// profile in list order. Exactly kMaxPolicyProfiles entries still pass.
Result<void> ContinuationPolicy::validate() const {
    if (schema != kPolicySchema) return fail("schema de politique d'exécution inconnu");
    if (mode_change != "adapter_confirmed" && mode_change != "recommend_only")
        return fail("politique de changement de mode invalide");
    if (profiles.size() > kMaxPolicyProfiles) return fail("trop de profils dans la politique d'exécution");
    std::set<std::string> keys;
    for (const auto& p : profiles) {
        if (!is_clean_id(p.agent_id) || !is_clean_id(p.provider_id) || !is_clean_id(p.client_id) ||
            !is_clean_optional(p.model_id) || !is_clean_optional(p.mode_id))
            return fail("préférence de profil invalide");
        // insert() reports false when the key is already there, so the second of two profiles with
        // one identity is refused even if their efforts differ.
        if (!keys.insert(p.key()).second) return fail("préférence de profil dupliquée");
    }
    return {};
}

std::vector<ExecutionCandidate> ContinuationPolicy::declared_candidates(
    const std::set<std::string>& available_agents) const {
    // Sorts a copy, because the order of `profiles` is part of what is written and hashed. With
    // priorities 5, 1, 5 the result is the 1, then the two 5s as listed.
    std::vector<ProfilePreference> sorted = profiles;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ProfilePreference& a, const ProfilePreference& b) { return a.priority < b.priority; });
    std::vector<ExecutionCandidate> out;
    out.reserve(sorted.size());
    for (auto& p : sorted) {
        ExecutionCandidate c;
        c.profile.agent_id = p.agent_id;
        c.profile.provider_id = p.provider_id;
        c.profile.client_id = p.client_id;
        c.profile.model_id = p.model_id;
        c.profile.mode_id = p.mode_id;
        c.profile.effort = p.effort;
        c.profile.source = "declared";
        // A declaration says nothing about the quota left, so the state is Unknown, which
        // choose_continuation() does not filter out.
        c.profile.quota_state = QuotaState::Unknown;
        c.priority = p.priority;
        c.available = available_agents.contains(p.agent_id);
        c.observed = false;
        out.push_back(std::move(c));
    }
    return out;
}

void declare_profile(ContinuationPolicy& policy, ProfilePreference profile) {
    // The key is taken before the profile is moved into the list.
    const std::string key = profile.key();
    std::erase_if(policy.profiles, [&](const ProfilePreference& p) { return p.key() == key; });
    policy.profiles.push_back(std::move(profile));
}

// Provider and client are not compared, so one call can remove several profiles. The arguments
// must not refer to an element of policy.profiles: erase_if shifts the elements while it is still
// comparing.
std::size_t remove_profiles(ContinuationPolicy& policy, std::string_view agent_id,
                            const std::optional<std::string>& model_id, const std::optional<std::string>& mode_id) {
    return std::erase_if(policy.profiles, [&](const ProfilePreference& p) {
        return p.agent_id == agent_id && p.model_id == model_id && p.mode_id == mode_id;
    });
}

void put_observed_profile(ContinuationPolicy& policy, ProfilePreference profile) {
    // Wider than declare_profile(), which spares a profile of the same agent, model and mode under
    // another provider or client. It must run before the move below, which empties the arguments
    // it reads.
    remove_profiles(policy, profile.agent_id, profile.model_id, profile.mode_id);
    policy.profiles.push_back(std::move(profile));
}

// The order of the assignments is the order of the keys in the text. Moving, adding or renaming a
// key changes policy_sha256() for an unchanged policy, as does reordering the profiles.
json::OrderedJson policy_to_json(const ContinuationPolicy& policy) {
    json::OrderedJson profiles = json::OrderedJson::array();
    for (const auto& p : policy.profiles) {
        json::OrderedJson o = json::OrderedJson::object();
        o["agent_id"] = p.agent_id;
        o["provider_id"] = p.provider_id;
        o["client_id"] = p.client_id;
        o["model_id"] = json::or_null(p.model_id);
        o["mode_id"] = json::or_null(p.mode_id);
        o["effort"] = std::string(to_string(p.effort));
        o["priority"] = p.priority;
        profiles.push_back(std::move(o));
    }
    json::OrderedJson j = json::OrderedJson::object();
    j["schema"] = policy.schema;
    j["mode_change"] = policy.mode_change;
    j["simple_minimum_effort"] = std::string(to_string(policy.simple_minimum_effort));
    j["hard_minimum_effort"] = std::string(to_string(policy.hard_minimum_effort));
    j["review_minimum_effort"] = std::string(to_string(policy.review_minimum_effort));
    j["allow_lower_effort"] = policy.allow_lower_effort;
    j["allow_model_switch"] = policy.allow_model_switch;
    j["allow_agent_switch"] = policy.allow_agent_switch;
    j["allow_local"] = policy.allow_local;
    j["profiles"] = std::move(profiles);
    return j;
}

// Checks the form only: an unknown schema name or a duplicate profile gets through here and is
// refused by validate(), with a more precise message.
Result<ContinuationPolicy> parse_policy(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(std::string(kUnreadable));
    ContinuationPolicy p;
    json::FieldReader read(*parsed);
    read.text("schema", p.schema)
        .text("mode_change", p.mode_change)
        .flag("allow_lower_effort", p.allow_lower_effort)
        .flag("allow_model_switch", p.allow_model_switch)
        .flag("allow_agent_switch", p.allow_agent_switch)
        .flag("allow_local", p.allow_local);
    const bool efforts = read_effort(read, "simple_minimum_effort", p.simple_minimum_effort) &&
                         read_effort(read, "hard_minimum_effort", p.hard_minimum_effort) &&
                         read_effort(read, "review_minimum_effort", p.review_minimum_effort);
    // has() comes before at(), so that the array test is made only on a key that is present.
    if (!efforts || !read.has("profiles") || !parsed->at("profiles").is_array())
        return fail(std::string(kUnreadable));
    for (const auto& item : parsed->at("profiles")) {
        auto pref = parse_preference(item);
        if (!pref) return fail(std::string(kUnreadable));
        p.profiles.push_back(std::move(*pref));
    }
    return p;
}

fs::path policy_path(const fs::path& workspace) { return workspace / kPolicyFileName; }

Result<ContinuationPolicy> load_policy(const fs::path& workspace) {
    const fs::path path = policy_path(workspace);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return ContinuationPolicy::make_default();
    auto text = files::read(path);
    if (!text) return fail(files::failure_text(path, text.error()));
    // Tested before parsing, so that a wrong encoding gets its own message rather than the general
    // "illisible" one.
    if (!text::is_valid_utf8(*text))
        return fail("le fichier de politique d'exécution n'est pas du texte UTF-8 valide");
    auto policy = parse_policy(*text);
    if (!policy) return policy;
    if (auto v = policy->validate(); !v) return fail(v.error());
    return policy;
}

namespace {

// Keeps the writers of this process apart, while the kPolicyLock lease does so between processes.
// lock_policy() takes both, and they are held for as long as the returned value lives.
std::mutex POLICY_LOCK;

Result<interprocess_lock::WriterLocks> lock_policy(const fs::path& workspace) {
    return interprocess_lock::lock_writer(POLICY_LOCK, workspace, kPolicyLock);
}

// A policy that could not be written: what was not kept, and that the
// policy in place still holds.
std::unexpected<std::string> not_saved(std::string_view cause) {
    return fail("politique d'exécution non enregistrée : " + std::string(cause) +
                " ; la politique en place est inchangée");
}

// The caller must hold the locks of lock_policy() and have validated the policy; neither is
// checked here. The file is written in the indented form, so hashing its bytes does not give
// policy_sha256(), which uses the compact one.
Result<fs::path> save_locked(const fs::path& workspace, const ContinuationPolicy& policy) {
    const fs::path target = policy_path(workspace);
    if (auto w = files::replace_atomic(target, json::dump_pretty(policy_to_json(policy))); !w)
        return not_saved(files::failure_text(target, w.error()));
    return target;
}

}  // namespace

Result<fs::path> save_policy(const fs::path& workspace, const ContinuationPolicy& policy) {
    // Validated before locking, since the policy comes from the caller: an invalid one is refused
    // without waiting for another writer.
    if (auto v = policy.validate(); !v) return fail(v.error());
    auto locks = lock_policy(workspace);
    if (!locks) return not_saved(locks.error());
    return save_locked(workspace, policy);
}

Result<ContinuationPolicy> update_policy(const fs::path& workspace,
                                         const std::function<Result<bool>(ContinuationPolicy&)>& change) {
    auto locks = lock_policy(workspace);
    if (!locks) return not_saved(locks.error());
    // Read after the locks are taken, so that `change` starts from the latest stored policy. A
    // file that does not parse or validate ends the update here and is not overwritten.
    auto policy = load_policy(workspace);
    if (!policy) return policy;
    auto changed = change(*policy);
    if (!changed) return fail(changed.error());
    // `change` must return true whenever it altered the policy: on false nothing is validated or
    // written, yet the same object is returned as the stored one.
    if (*changed) {
        if (auto v = policy->validate(); !v) return fail(v.error());
        // Calls save_locked() and not save_policy(), which would try to take the locks already
        // held here.
        if (auto saved = save_locked(workspace, *policy); !saved) return fail(saved.error());
    }
    return policy;
}

Result<std::string> policy_sha256(const ContinuationPolicy& policy) {
    // An invalid policy gets an error instead of a digest, so a digest stands for a policy that
    // save_policy() would accept as valid.
    if (auto v = policy.validate(); !v) return fail(v.error());
    return digest::sha256_hex(json::dump_compact(policy_to_json(policy)));
}

}  // namespace vorlane::execution_profile
