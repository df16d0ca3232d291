/*
 * Turns a consultation's team and result into digests, and a finished consultation into a seal and
 * a receipt. The team check brings agents and pane bindings into one sorted, canonical text, so
 * the same team gives the same digest whatever order or letter case its agent names came in.
 * Sealing takes that team digest ready-made, digests the trimmed task and synthesis itself, and
 * fills the receipt from the seal so that the two agree. Nothing is stored here: the caller gets
 * both by value.
 */
#include "consultation_seal.hpp"

#include <algorithm>
#include <utility>

#include "support/digest.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/message.hpp"

namespace vorlane::desktop {

namespace {

// Both agent names and the agent part of bindings pass through here, so " Qwen" and "qwen" count
// as the same agent. Pane names are only trimmed and keep their case.
std::string clean_name(std::string_view name) { return text::ascii_lower(text::trim(name)); }

}  // namespace

std::string sha256_hex(std::string_view text) { return digest::sha256_hex(text); }

Result<std::string> orch_team_text(const std::vector<std::string>& agents,
                                   const std::vector<OrchTargetRequest>& targets) {
    std::vector<std::string> names;
    names.reserve(agents.size());
    for (const auto& a : agents) names.push_back(clean_name(a));
    if (names.empty() || std::ranges::any_of(names, [](const auto& n) { return n.empty(); }))
        return fail("équipe de consultation invalide");
    // The sort serves three later steps: repeats become neighbours for adjacent_find,
    // binary_search needs the order, and the canonical text follows it.
    std::ranges::sort(names);
    if (std::ranges::adjacent_find(names) != names.end())
        return fail("un agent ne peut apparaître qu'une fois dans l'équipe");

    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(targets.size());
    for (const auto& t : targets) {
        pairs.emplace_back(clean_name(t.agent), std::string(text::trim(t.target)));
        if (pairs.back().first.empty() || pairs.back().second.empty()) return fail("cible forfait vide");
    }
    // Pairs sort by agent first, so two bindings of one agent end up side by side.
    std::ranges::sort(pairs);
    // Panes need a sort of their own, since in agent order a shared pane need not be adjacent:
    // x=p1, y=p2, z=p1 shows its repeat only as p1, p1, p2.
    std::vector<std::string> panes;
    for (const auto& p : pairs) panes.push_back(p.second);
    std::ranges::sort(panes);
    const bool agent_twice =
        std::ranges::adjacent_find(pairs, [](const auto& a, const auto& b) { return a.first == b.first; }) !=
        pairs.end();
    if (agent_twice || std::ranges::adjacent_find(panes) != panes.end())
        return fail("une session tmux ne peut représenter qu'un seul agent");
    for (const auto& p : pairs)
        if (!std::ranges::binary_search(names, p.first)) return fail("cible fournie pour un agent absent de l'équipe");

    // Runs after the binding checks, so a name has at most one pair here; what remains is whether
    // its kind calls for one.
    for (const auto& name : names) {
        const auto entry = agent::find(name);
        if (!entry) return fail("agent inconnu dans l'équipe : " + name);
        const bool bound = std::ranges::any_of(pairs, [&](const auto& p) { return p.first == name; });
        switch (entry->kind) {
            case agent::AgentKind::Cloud:
                if (!bound) return fail("session forfait manquante pour " + name);
                break;
            case agent::AgentKind::Local:
                if (bound) return fail("une IA locale ne doit pas recevoir de cible tmux : " + name);
                break;
            case agent::AgentKind::GpuWorker: return fail("worker non disponible dans Dozezariz : " + name);
        }
    }

    // With a cloud agent x on pane p1 and a local model y, the lines are agent:x, agent:y,
    // target:x=p1. Changing this layout changes every team digest, so a digest made before would
    // no longer match.
    std::string canonical;
    for (const auto& name : names) canonical += "agent:" + name + "\n";
    for (const auto& [agent, target] : pairs) canonical += "target:" + agent + "=" + target + "\n";
    return canonical;
}

Result<std::string> orch_team_sha256(const std::vector<std::string>& agents,
                                     const std::vector<OrchTargetRequest>& targets) {
    auto canonical = orch_team_text(agents, targets);
    if (!canonical) return fail(canonical.error());
    return sha256_hex(*canonical);
}

SealedConsultation consultation_receipt(std::string_view run_id, std::string_view project_id, std::string_view task,
                                        std::string_view synthesis, std::string_view team_sha256,
                                        const std::optional<ActiveOperatorContext>& context, std::uint64_t now) {
    OrchConsultationSeal seal;
    seal.consultation_id = "c" + std::to_string(message::unique_id());
    seal.project_id = std::string(text::trim(project_id));
    seal.task_sha256 = sha256_hex(text::trim(task));
    seal.synthesis = std::string(text::trim(synthesis));
    // Digests the stored, already trimmed synthesis, so the digest can be recomputed from the
    // seal's own text.
    seal.spec_sha256 = sha256_hex(seal.synthesis);
    seal.team_sha256 = std::string(team_sha256);
    // Sealed at 1000, it expires at 1900; near the top of the range the sum stays at the maximum
    // instead of wrapping to a time long past.
    seal.expires_at = saturating_add(now, kSealLifetime);
    if (context) {
        seal.intent = context->intent;
        seal.operator_request_id = context->request_id;
        seal.operator_request_sha256 = context->request_sha256;
        seal.operator_mission_consent = context->mission_consent;
    } else {
        // Without a context the request id and digest stay unset and the mission consent stays
        // false.
        seal.intent = "consult_then_build";
    }

    // Copied while the seal is still whole, because the return moves it away. The request digest
    // and mission consent are not copied to the receipt.
    OrchConsultationReceipt receipt;
    receipt.consultation_id = seal.consultation_id;
    receipt.consultation_run_id = std::string(run_id);
    receipt.project_id = seal.project_id;
    receipt.task_sha256 = seal.task_sha256;
    receipt.spec_sha256 = seal.spec_sha256;
    receipt.team_sha256 = seal.team_sha256;
    receipt.intent = seal.intent;
    receipt.operator_request_id = seal.operator_request_id;
    receipt.synthesis = seal.synthesis;
    receipt.expires_at = seal.expires_at;
    return {std::move(seal), std::move(receipt)};
}

}  // namespace vorlane::desktop
