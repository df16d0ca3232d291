#pragma once
// The local cooperation workshop: every local model proposes an answer to one
// task, every member but the synthesizer comments on the others' proposals in
// one pass, and the synthesizer writes the final answer from all of it. The
// generations go to the local model server one after the other; a cancel
// file, when given, is looked at before every step and while waiting.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "usage/observation.hpp"
#include "workspace/roles.hpp"

namespace vorlane::cooperate {

inline constexpr std::string_view PROPOSAL_SYSTEM =
    "Tu participes à une équipe de modèles IA qui résout une tâche ensemble. Donne ta MEILLEURE réponse à la tâche : "
    "concise, concrète, en français. Pas de préambule.";
inline constexpr std::string_view CONCERT_SYSTEM =
    "Tu es dans un atelier de modèles IA qui améliorent une réponse ENSEMBLE. On te donne la tâche et les "
    "propositions des AUTRES modèles. Réagis en 2 à 4 phrases : ce qui manque, les erreurs à corriger, et TA "
    "meilleure amélioration. Direct, concis, français. Ne réécris pas toute la réponse.";
inline constexpr std::string_view SYNTH_SYSTEM =
    "Tu es le SYNTHÉTISEUR d'une équipe de modèles IA. On te donne une tâche, les propositions de plusieurs modèles, "
    "et leur concertation. Produis LA meilleure réponse finale : combine les forces, corrige les erreurs, intègre les "
    "remarques, tranche les désaccords. Ne mentionne ni les brouillons ni les modèles. Français, clair, structuré.";

inline constexpr std::string_view ROLE_SYNTHESIZER = "synthétiseur";
inline constexpr std::string_view ROLE_MEMBER = "proposeur + critique";
inline constexpr std::string_view CANCELLED = "atelier annulé";

struct Member {
    std::string agent;
    std::string model;
    bool operator==(const Member&) const = default;
};

// One member's contribution.
struct Draft {
    std::string agent;
    std::string model;
    std::string text;
    bool operator==(const Draft&) const = default;
};

// A concertation remark: a draft passed on as its own kind of event.
struct Critique : Draft {};

using Assignments = std::vector<std::pair<std::string, std::string>>;  // (agent, role text)

struct Phase {
    std::string text;
};
struct Dispatch {
    Assignments assignments;
};
struct Final {
    std::string text;
};

using Event = std::variant<Phase, Dispatch, Draft, Critique, Final>;
using Observer = std::function<void(const Event&)>;

struct Outcome {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> generated_tokens;
    Assignments assignments;
    std::vector<Draft> drafts;
    std::vector<Draft> critiques;
    std::string final_text;   // "(erreur : …)" when the workshop stopped
    std::string synthesizer;  // empty when the workshop stopped
    std::string token_source = "unknown";
    // How many generations a model answered: none when the server refused
    // or could not be reached every time, or when the workshop stopped.
    std::uint32_t answered = 0;
};

// One generation: the trimmed answer and the server's counts when measured.
struct Generation {
    std::string text;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> generated_tokens;
    // False when the text is the "(erreur : …)" of a model never reached.
    bool answered = true;
};

// Runs the workshop to its end, or to the first generation that fails
// ("atelier annulé" once the cancel file exists, or when a generation fails
// that way; no further generation starts). Without a cancel file a failed
// generation becomes that member's "(erreur : …)" text and the workshop goes on.
Result<Outcome> run_controlled(std::string_view task, const std::vector<Member>& members,
                               const roles::SkillLedger& ledger, const Observer& observer,
                               const std::optional<std::filesystem::path>& cancel_file = std::nullopt);

// The same workshop, which never fails: a stop is an outcome whose final text
// is "(erreur : {})" with the reason, and whose synthesizer is empty.
Outcome run(std::string_view task, const std::vector<Member>& members, const roles::SkillLedger& ledger,
            const Observer& observer, const std::optional<std::filesystem::path>& cancel_file = std::nullopt);

// The preferred member when it is among them, else the first (two empty texts when none).
Member choose(const std::vector<Member>& members, const std::optional<std::string>& preferred);

Result<Generation> gen(std::string_view model, std::string_view prompt, std::string_view system,
                       const std::optional<std::filesystem::path>& cancel_file);

// "atelier annulé" when the cancel file exists.
Result<void> ensure_not_cancelled(const std::optional<std::filesystem::path>& cancel_file);

// The roster's agents that run on a local model, in roster order.
std::vector<Member> local_members();

// The usage observation of one workshop (project "atelier-local", surface
// "cooperate"): the members as agents, one turn per generation asked of a
// proposer or a critic plus the synthesis, failed when the final answer is an
// error. A workshop that went to its end without one model answering was
// the server's failure, not the members': no turn, its outcome unknown, so
// that it counts against no model (see usage_ledger::reached_no_agent).
Result<usage_ledger::UsageObservation> record_usage(const std::filesystem::path& workspace_root,
                                             const std::vector<Member>& members, const Outcome& outcome,
                                             std::string run_id, std::uint64_t started_at, std::uint64_t finished_at);

std::string concert_prompt(std::string_view task, const std::vector<Draft>& proposals, std::string_view member);
std::string synth_prompt(std::string_view task, const std::vector<Draft>& proposals, const std::vector<Draft>& remarks);

}  // namespace vorlane::cooperate
