/*
 * Turns a task, an intent and a list of agents into one stored request. The checks and the choice
 * of team run first, without the store's lock. Then, in one locked section, the code looks for an
 * identical live request, counts the live ones, and builds, digests and writes the new record. The
 * event is recorded once that section has returned, and only when it succeeded.
 */
#include "operator/prepare.hpp"

#include <algorithm>

#include "operator/eligibility.hpp"
#include "operator/team.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/control.hpp"
#include "support/clock.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_ {

namespace {

constexpr std::size_t kCapabilityBytes = 32;
constexpr std::string_view kPreparedMessage = "Demande Operator preparee; aucune execution et aucune approbation.";

}  // namespace

// Turns an exception thrown while drawing the bytes into a failed Result, so callers handle it
// like any other refusal.
Result<std::string> random_capability(std::string_view prefix) {
    try {
        return std::string(prefix) + random::hex(kCapabilityBytes);
    } catch (const std::exception&) {
        return fail("alea systeme indisponible");
    }
}

Result<PrepareResult> prepare_with_availability(const config::Workspace& ws, std::string_view project_id,
                                                std::string_view task, const std::vector<std::string>& requested,
                                                std::string_view intent, std::uint64_t ttl_seconds,
                                                const OperatorAvailabilitySnapshot& snapshot) {
    auto project = clean_id(project_id, "projet");
    if (!project) return fail(project.error());
    auto profile = projects::find(ws, *project);
    if (!profile) return fail("projet Operator inconnu");
    if (!profile->configured) return fail("le MCP Operator exige un projet explicitement configure");
    if (auto v = profile->validate(); !v) return fail(v.error());
    // Nothing of the request is written where the workspace lies in the
    // project: its records would land among the person's files.
    if (auto apart = workspace_apart(ws, *profile); !apart) return fail(apart.error());
    if (auto e = ws.ensure(); !e) return fail(files::error_text(e.error()));
    if (intent != kConsultOnly && intent != kConsultThenBuild)
        return fail("intention attendue: consult_only ou consult_then_build");
    // The trimmed text is what gets checked, scanned, hashed and stored. OperatorRequest::validate
    // hashes the trimmed task again, so hashing the raw input here would make the record fail its
    // own check.
    const std::string trimmed(text::trim(task));
    if (auto v = validate_task(trimmed); !v) return fail(v.error());
    if (auto threats = control::firewall_scan(trimmed); !threats.empty()) {
        std::vector<std::string> labels;
        for (auto t : threats) labels.emplace_back(control::label(t));
        return fail("mission refusee par le pare-feu: " + text::join(labels, ", "));
    }
    // Recommended agents are only candidates: they pass through the same selection and eligibility
    // checks as a list given by the caller.
    const auto candidates = requested.empty() ? recommended_agents(*profile, intent, snapshot) : requested;
    auto team = select_agents(profile->preferred_agents, candidates, intent);
    if (!team) return fail(team.error());
    const auto verdict = eligibility(*profile, *team, intent, snapshot);
    if (!verdict.eligible) return fail("configuration Operator non eligible: " + text::join(verdict.blocker_codes, ","));
    // A duration out of range is brought to the nearest bound rather than refused: 5 becomes 60
    // and 3600 becomes 900.
    const std::uint64_t ttl = std::clamp(ttl_seconds, kMinTtl, kMaxTtl);
    const std::uint64_t now = message::now_stamp();
    const std::string task_sha256 = digest::sha256_hex(trimmed);
    const std::string dedupe = dedupe_digest(*project, intent, task_sha256, *team);

    // Lookup, count and write share one lock; split up, two callers could both miss the duplicate
    // or both take the last free place.
    auto result = with_exclusive_lock(ws, [&]() -> Result<PrepareResult> {
        const auto stored = list_unlocked(ws);
        // Looked for before the count, so repeating a request is still answered when the queue is
        // full. The stored record comes back with its expiry unchanged and without a token, of
        // which the store holds only the hash.
        for (const auto& r : stored)
            if (r.dedupe_sha256 == dedupe && r.live(now)) return PrepareResult{r, std::nullopt, true};
        // Closed and expired records take no place here. With 20 live requests, a new one is
        // refused until one of them closes or expires.
        const auto live = std::count_if(stored.begin(), stored.end(), [&](const auto& r) { return r.live(now); });
        if (static_cast<std::size_t>(live) >= kMaxLiveRequests)
            return fail("file Operator pleine; traite ou revoque une demande existante");
        auto token = random_capability("rv");
        if (!token) return fail(token.error());

        OperatorRequest r;
        r.schema = std::string(kRequestSchema);
        r.request_id = "op" + std::to_string(message::unique_id());
        r.project_id = *project;
        r.intent = std::string(intent);
        r.task = trimmed;
        r.task_sha256 = task_sha256;
        r.selected_agents = *team;
        r.created_at = now;
        r.updated_at = now;
        // The addition saturates, since a sum that wrapped round would land before created_at and
        // validate would refuse the record.
        r.expires_at = saturating_add(now, ttl);
        r.status = std::string(kPending);
        r.dedupe_sha256 = dedupe;
        r.revoke_token_sha256 = digest::sha256_hex(*token);
        // Computed last because it covers the id, the team, both times and the token's hash set
        // above; changing one of them afterwards would make persist_unlocked refuse the record.
        r.request_sha256 = immutable_digest(r);
        if (auto w = persist_unlocked(ws, r); !w) return fail(w.error());
        // Runs after the write and under the same lock, so the new record is part of the listing
        // that decides which old files go.
        collect_unlocked(ws, requests_in_use(ws));
        return PrepareResult{std::move(r), std::move(*token), false};
    });
    if (!result) return result;
    record_event(ws, result->request, "info",
                 result->deduplicated ? "operator_request_deduplicated" : "operator_request_prepared", kPending,
                 kPreparedMessage, false, false);
    return result;
}

}  // namespace vorlane::operator_
