/*
 * Keeps Operator requests as one JSON file each and decides what counts as a valid record. Writing
 * goes through validate and then an atomic replacement; reading goes through strict parsing,
 * from_json and the same validate, so a record that breaks a rule is neither written nor listed.
 * Two digests tie the fields together: one over what must not change after creation, one over what
 * makes two requests identical. Functions ending in "_unlocked" take no lock themselves, and a
 * caller that reads and then writes has to hold the store's locks across both.
 */
#include "operator/request.hpp"

#include <algorithm>
#include <array>

#include "diagnostics/redaction.hpp"
#include "operator/events.hpp"
#include "operator/record_files.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"

namespace vorlane::operator_ {

namespace fs = std::filesystem;

// Shared by the threads of this process; lock_store passes it to lock_writer along with the lease
// name in the requests folder.
std::mutex OPERATOR_LOCK;

namespace {

// The closed list of statuses. One missing from here makes validate fail, so its record can be
// neither saved nor read back.
constexpr std::array<std::string_view, 6> kStatuses = {kPending, kClaimed, kConsulted, kFailed, kDeclined, kRevoked};

bool known_status(std::string_view status) {
    return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

// Keeps only the verdict of clean_id and drops the cleaned text, which lets validate check a const
// record without changing it.
Result<void> check_id(std::string_view id, std::string_view label) {
    if (auto c = clean_id(id, label); !c) return fail(c.error());
    return {};
}

// The reader carries any field error along the chain, so f.ok() is asked once, at the end. This
// checks the shape only; parse applies the rules between fields afterwards. An absent
// revoke_token_sha256 stays empty, which immutable_digest and validate both accept.
std::optional<OperatorRequest> from_json(const json::Json& v) {
    OperatorRequest r;
    json::FieldReader f(v);
    f.text("schema", r.schema)
        .text("request_id", r.request_id)
        .text("project_id", r.project_id)
        .text("intent", r.intent)
        .text("task", r.task)
        .text("task_sha256", r.task_sha256)
        .text_list("selected_agents", r.selected_agents)
        .u64("created_at", r.created_at)
        .u64("updated_at", r.updated_at)
        .u64("expires_at", r.expires_at)
        .text("status", r.status)
        .text("request_sha256", r.request_sha256)
        .text("dedupe_sha256", r.dedupe_sha256);
    // A record written before revoke tokens existed has no such key.
    if (f.has("revoke_token_sha256")) f.text("revoke_token_sha256", r.revoke_token_sha256);
    f.optional_text("consultation_id", r.consultation_id)
        .optional_text("consultation_run_id", r.consultation_run_id)
        .optional_text("reason", r.reason)
        .flag("task_stored_locally", r.task_stored_locally)
        .flag("raw_model_output_stored", r.raw_model_output_stored)
        .flag("tmux_target_stored", r.tmux_target_stored)
        .flag("credential_stored", r.credential_stored);
    if (!f.ok()) return std::nullopt;
    return r;
}

}  // namespace

// Returns the trimmed copy, and it is that copy which was checked, so callers should go on with
// the result and not with their input.
Result<std::string> clean_id(std::string_view input, std::string_view label) {
    const std::string_view t = text::trim(input);
    if (!diagnostics::is_id_text(t, 120)) return fail("identifiant " + std::string(label) + " invalide");
    return std::string(t);
}

Result<std::string> clean_sha256(std::string_view input) {
    auto d = digest::normalize_sha256_hex(input);
    if (!d) return fail("empreinte SHA-256 invalide");
    return *d;
}

// Blanks at the ends count towards the length, so prepare_with_availability trims first. The
// message spells out the lower bound as 8 while the test uses kMinTaskChars; the two have to
// change together.
Result<void> validate_task(std::string_view task) {
    const std::size_t n = text::char_count(task);
    if (n < kMinTaskChars || n > kMaxTaskChars || task.find('\0') != std::string_view::npos)
        return fail("mission Operator attendue entre 8 et " + std::to_string(kMaxTaskChars) + " caracteres");
    return {};
}

// Used both for a new team and for each stored record, so an agent that agent::find no longer
// knows also makes older records naming it unreadable.
Result<void> validate_agents(const std::vector<std::string>& names, std::string_view intent) {
    if (names.empty() || names.size() > kMaxTeam) return fail("la demande exige entre 1 et 6 agents");
    std::vector<std::string> seen;
    std::size_t cloud = 0;
    for (const auto& name : names) {
        auto cleaned = clean_id(name, "agent");
        if (!cleaned) return fail(cleaned.error());
        // Compared after cleaning, so the same name with a blank around it still counts as a
        // duplicate.
        if (std::find(seen.begin(), seen.end(), *cleaned) != seen.end())
            return fail("un agent Operator ne peut apparaitre qu'une fois");
        auto agent = agent::find(*cleaned);
        if (!agent) return fail("agent Operator inconnu: " + *cleaned);
        if (agent->kind == agent::AgentKind::GpuWorker) return fail("worker GPU interdit dans la consultation");
        if (agent->kind == agent::AgentKind::Cloud) ++cloud;
        seen.push_back(std::move(*cleaned));
    }
    // One cloud agent beside a local one is enough to consult but not to build, where one
    // implements and another reviews.
    if (intent == kConsultThenBuild && cloud < 2)
        return fail("consult_then_build exige deux agents cloud pour implementation et revue");
    return {};
}

fs::path requests_dir(const config::Workspace& ws) { return ws.root / "operator" / "requests"; }

// Puts the id into the file name as given. load cleans it beforehand, and persist_unlocked
// validates the record that carries it.
fs::path request_path(const config::Workspace& ws, std::string_view request_id) {
    return requests_dir(ws) / (std::string(request_id) + ".request");
}

// Leaves out status, updated_at, reason and the consultation ids, so a request can move on without
// a new digest. The task enters through its hash, which validate compares with the text. Changing
// the order or the separators would make stored records fail validation and vanish from the
// listings.
std::string immutable_digest(const OperatorRequest& r) {
    std::string lines = r.schema + "\n" + r.request_id + "\n" + r.project_id + "\n" + r.intent + "\n" +
                        r.task_sha256 + "\n" + text::join(r.selected_agents, ",") + "\n" +
                        std::to_string(r.created_at) + "\n" + std::to_string(r.expires_at);
    // Added only when present, so a record without a token hash keeps the digest it was written
    // with.
    if (!r.revoke_token_sha256.empty()) lines += "\n" + r.revoke_token_sha256;
    return digest::sha256_hex(lines);
}

// Holds no id, time or token, so asking for the same thing twice gives the same value. The order
// of the agents counts: "a,b" and "b,a" give different digests.
std::string dedupe_digest(std::string_view project_id, std::string_view intent, std::string_view task_sha256,
                          const std::vector<std::string>& selected_agents) {
    return digest::sha256_hex("operator-dedupe-v1\n" + std::string(project_id) + "\n" + std::string(intent) + "\n" +
                              std::string(task_sha256) + "\n" + text::join(selected_agents, ","));
}

// Runs before each write and after each read, so a stricter rule here also hides stored records
// that do not meet it. Expiry is not judged: an expired request is still a valid record.
Result<void> OperatorRequest::validate() const {
    if (schema != kRequestSchema) return fail("schema de demande Operator inconnu");
    if (auto c = check_id(request_id, "demande"); !c) return c;
    if (auto c = check_id(project_id, "projet"); !c) return c;
    if (intent != kConsultOnly && intent != kConsultThenBuild) return fail("intention Operator inconnue");
    if (auto c = validate_task(task); !c) return c;
    if (task_sha256 != digest::sha256_hex(text::trim(task))) return fail("empreinte de mission incoherente");
    if (auto c = validate_agents(selected_agents, intent); !c) return c;
    // A new record has created_at equal to updated_at, which passes. The expiry must be strictly
    // later than the creation: created at 1000, an expiry of 1060 passes and one of 1000 fails.
    if (created_at > updated_at || created_at >= expires_at) return fail("chronologie Operator invalide");
    if (!known_status(status)) return fail("etat Operator inconnu");
    if (!clean_sha256(request_sha256) || !clean_sha256(dedupe_sha256) ||
        (!revoke_token_sha256.empty() && !clean_sha256(revoke_token_sha256)))
        return fail("empreinte SHA-256 invalide");
    if (request_sha256 != immutable_digest(*this)) return fail("empreinte immuable Operator incoherente");
    if (dedupe_sha256 != dedupe_digest(project_id, intent, task_sha256, selected_agents))
        return fail("empreinte de deduplication Operator incoherente");
    // These flags state what the record may hold, and just one combination is accepted.
    // Preparation sets none of them, so their defaults have to satisfy this test.
    if (!task_stored_locally || raw_model_output_stored || tmux_target_stored || credential_stored)
        return fail("contrat de confidentialite Operator invalide");
    // The two consultation ids are present exactly when the status is "consulted", so a change to
    // that status must set both before the record is saved.
    if (status != kConsulted) {
        if (consultation_id || consultation_run_id) return fail("recu de consultation present avant consultation");
    } else {
        if (!consultation_id) return fail("recu de consultation manquant");
        if (auto c = check_id(*consultation_id, "consultation"); !c) return c;
        if (!consultation_run_id) return fail("run de consultation manquant");
        if (auto c = check_id(*consultation_run_id, "run"); !c) return c;
    }
    return {};
}

// Only pending and claimed requests can expire; a closed one is neither expired nor live. The last
// second belongs to live: with expires_at 1060, the request is live at 1060 and expired at 1061.
bool OperatorRequest::expired(std::uint64_t now) const {
    return (status == kPending || status == kClaimed) && now > expires_at;
}

bool OperatorRequest::live(std::uint64_t now) const {
    return (status == kPending || status == kClaimed) && now <= expires_at;
}

// The keys must match those from_json reads. The token hash is written even when empty and reads
// back as empty, so the digest still agrees.
json::OrderedJson OperatorRequest::to_json() const {
    using json::or_null;
    json::OrderedJson j;
    j["schema"] = schema;
    j["request_id"] = request_id;
    j["project_id"] = project_id;
    j["intent"] = intent;
    j["task"] = task;
    j["task_sha256"] = task_sha256;
    j["selected_agents"] = selected_agents;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    j["expires_at"] = expires_at;
    j["status"] = status;
    j["request_sha256"] = request_sha256;
    j["dedupe_sha256"] = dedupe_sha256;
    j["revoke_token_sha256"] = revoke_token_sha256;
    j["consultation_id"] = or_null(consultation_id);
    j["consultation_run_id"] = or_null(consultation_run_id);
    j["reason"] = or_null(reason);
    j["task_stored_locally"] = task_stored_locally;
    j["raw_model_output_stored"] = raw_model_output_stored;
    j["tmux_target_stored"] = tmux_target_stored;
    j["credential_stored"] = credential_stored;
    return j;
}

// Malformed JSON, a wrong field and a broken rule all give nullopt, so the caller cannot tell them
// apart. Rewriting the reason before validate is harmless, as neither digest covers it.
std::optional<OperatorRequest> parse(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return std::nullopt;
    auto r = from_json(*v);
    if (!r) return std::nullopt;
    // A reason is shown redacted even when the file was edited by hand.
    if (r->reason) r->reason = diagnostics::sanitize_message(*r->reason);
    if (!r->validate()) return std::nullopt;
    return r;
}

// Validates first, so a record that parse would reject never replaces a good one. The file is
// replaced in one step because list and load read without taking the lock.
Result<void> persist_unlocked(const config::Workspace& ws, const OperatorRequest& request) {
    if (auto v = request.validate(); !v) return v;
    std::error_code ec;
    fs::create_directories(requests_dir(ws), ec);
    if (ec) return fail(files::error_text(ec));
    const fs::path path = request_path(ws, request.request_id);
    if (auto w = files::replace_atomic(path, json::dump_pretty(request.to_json())); !w)
        return fail(files::failure_text(path, w.error()));
    return {};
}

// The order, latest update first, matters to callers: list cuts the tail and collect_unlocked
// removes from it.
std::vector<OperatorRequest> list_unlocked(const config::Workspace& ws) {
    return read_records(requests_dir(ws), ".request", parse, &OperatorRequest::request_id);
}

// Closed and expired requests are included. A limit above kKeptRecords is lowered to it, and a
// limit of 0 gives an empty list.
std::vector<OperatorRequest> list(const config::Workspace& ws, std::size_t limit) {
    auto all = list_unlocked(ws);
    const std::size_t keep = std::min(limit, kKeptRecords);
    if (all.size() > keep) all.resize(keep);
    return all;
}

std::optional<OperatorRequest> load(const config::Workspace& ws, std::string_view request_id) {
    auto id = clean_id(request_id, "demande");
    if (!id) return std::nullopt;
    auto content = files::read(request_path(ws, *id));
    if (!content) return std::nullopt;
    return parse(*content);
}

// The first kKeptRecords entries stay whatever their state. Beyond them a record goes unless it is
// live or named in `in_use`, so more than kKeptRecords files can remain.
void collect_unlocked(const config::Workspace& ws, const std::set<std::string>& in_use) {
    const auto all = list_unlocked(ws);
    const std::uint64_t now = message::now_stamp();
    for (std::size_t i = kKeptRecords; i < all.size(); ++i) {
        const auto& r = all[i];
        // A request that expired waiting keeps its stored status, but it is
        // over as surely as a closed one: kept, such requests would pile up
        // without bound, since the cap on new requests counts live ones only.
        if (r.live(now) || in_use.contains(r.request_id)) continue;
        std::error_code ec;
        // A failed removal is ignored; the file stays listed and is tried again at a later
        // collection.
        fs::remove(request_path(ws, r.request_id), ec);
    }
}

// The caller must keep the returned locks for the whole span from reading the store to writing it.
Result<StoreLocks> lock_store(const config::Workspace& ws) {
    return interprocess_lock::lock_writer(OPERATOR_LOCK, requests_dir(ws), kLeaseName);
}

void record_event(const config::Workspace& ws, const OperatorRequest& request, std::string_view level,
                  std::string_view code, std::string_view state, std::string_view message, bool terminal,
                  bool retryable) {
    journal_event(ws, "operator", request.request_id, request.project_id, request.expires_at, level, code, state,
                  message, terminal, retryable);
}

}  // namespace vorlane::operator_
