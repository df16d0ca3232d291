/*
 * Runs a task through a team of local models in three passes, each generation waiting for the one
 * before it. Drafts gathered in the first pass feed the critics' prompts, and drafts and remarks
 * together feed the synthesizer's prompt. One outcome value is filled along the way and returned
 * only if no step fails; otherwise the error leaves at once and the partial work is dropped. A
 * separate step turns a finished or stopped outcome into a usage observation, reading success or
 * failure from the final text and the count of answers.
 */
#include "missions/cooperate.hpp"

#include <fmt/format.h>

#include "local/ollama.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workspace/agent.hpp"

namespace vorlane::cooperate {

namespace {

// The cancellation the server client reports, or one it passed on from elsewhere.
bool says_cancelled(std::string_view error) { return text::contains(text::ascii_lower(error), "annul"); }

// Running totals over the workshop's generations. Sums saturate instead of wrapping, and
// `measured` separates a true zero from no count at all.
struct Tokens {
    std::uint64_t prompt = 0;
    std::uint64_t generated = 0;
    bool measured = false;

    void add(const Generation& g) {
        // A generation with neither count leaves the totals untouched. With only one, the other
        // adds zero: 120 prompt tokens and no generated count add 120 and 0, and the totals still
        // become measured.
        if (!g.prompt_tokens && !g.generated_tokens) return;
        prompt = saturating_add(prompt, g.prompt_tokens.value_or(0));
        generated = saturating_add(generated, g.generated_tokens.value_or(0));
        measured = true;
    }
};

// The "(erreur" opening matters: record_usage recognises a failed workshop by that prefix. All
// other fields keep their defaults, so the synthesizer stays empty.
Outcome stopped(const std::string& error) {
    Outcome o;
    o.final_text = fmt::format("(erreur : {})", error);
    return o;
}

}  // namespace

Member choose(const std::vector<Member>& members, const std::optional<std::string>& preferred) {
    if (members.empty()) return Member{};
    // A preferred agent that is not in this team is passed over without an error, and the first
    // member serves instead.
    if (preferred)
        for (const auto& m : members)
            if (m.agent == *preferred) return m;
    return members.front();
}

Result<void> ensure_not_cancelled(const std::optional<std::filesystem::path>& cancel_file) {
    if (files::stop_requested(cancel_file)) return fail(std::string(CANCELLED));
    return {};
}

// One model call, whose failure depends on `cancel_file`: with one, any failure is returned as an
// error and ends the workshop; without one, only a cancellation does.
Result<Generation> gen(std::string_view model, std::string_view prompt, std::string_view system,
                       const std::optional<std::filesystem::path>& cancel_file) {
    const auto client = ollama::Ollama::make(std::string(model));
    // One generation, its plain retry included, waits 180 s at most.
    const clock::Deadline deadline = clock::deadline_after(ollama::GENERATE_LIMIT);
    if (cancel_file) {
        auto metered = client.generate_metered_controlled(prompt, system, deadline, cancel_file);
        if (metered)
            return Generation{std::string(text::trim(metered->response)), metered->prompt_tokens,
                              metered->generated_tokens};
        // The file is looked at again after a failure, so that a call broken off by a stop reports
        // the cancellation text and not a generation error. An answer that did arrive is kept,
        // even if the file appeared meanwhile.
        if (files::stop_requested(cancel_file) || says_cancelled(metered.error())) return fail(std::string(CANCELLED));
        return fail(fmt::format("génération locale {} impossible : {}", model, metered.error()));
    }
    auto reply = client.generate_preferring_counts(prompt, system, deadline);
    if (reply) {
        Generation g{std::string(text::trim(reply->response)), std::nullopt, std::nullopt};
        // Without metered counts both stay empty, which Tokens::add skips rather than counting as
        // zero.
        if (reply->metered) {
            g.prompt_tokens = reply->metered->prompt_tokens;
            g.generated_tokens = reply->metered->generated_tokens;
        }
        return g;
    }
    if (says_cancelled(reply.error().plain)) return fail(std::string(CANCELLED));
    // A member that cannot answer still takes part: its answer says why.
    return Generation{fmt::format("(erreur : {})", reply.error().plain), std::nullopt, std::nullopt, false};
}

std::vector<Member> local_members() {
    std::vector<Member> members;
    // An agent that is not a cloud one but names no model is left out too, since gen needs a model
    // to call.
    for (const auto& a : agent::roster())
        if (a.kind != agent::AgentKind::Cloud && a.model) members.push_back(Member{a.name, *a.model});
    return members;
}

Result<usage_ledger::UsageObservation> record_usage(const std::filesystem::path& workspace_root,
                                                    const std::vector<Member>& members, const Outcome& outcome,
                                                    std::string run_id, std::uint64_t started_at,
                                                    std::uint64_t finished_at) {
    // Matches the text made by stopped and by gen for a model that failed; changing that wording
    // there means changing it here.
    const bool failed = outcome.final_text.starts_with("(erreur");
    usage_ledger::UsageObservationInput in;
    in.project_id = "atelier-local";
    in.run_id = std::move(run_id);
    in.intent = "consult_only";
    in.task_class = "simple";
    for (const auto& m : members) in.agents.push_back(m.agent);
    in.started_at = started_at;
    in.finished_at = finished_at;
    // Three members give three drafts and two critiques, so five notes and, with the synthesis,
    // six turns.
    const auto notes = saturate_cast<std::uint32_t>(outcome.drafts.size() + outcome.critiques.size());
    in.turns_total = saturating_add(notes, std::uint32_t{1});
    in.human_interventions = 1;
    in.terminal_status = failed ? "failed" : "succeeded";
    // A workshop that went to its end without one answer never reached its
    // models: the server refused or could not be reached.
    const bool reached_none = !outcome.synthesizer.empty() && outcome.answered == 0;
    if (reached_none) {
        in.turns_total = 0;
        in.terminal_status = "unknown";
    }
    // Needs both tests: a run that reached no model is "unknown" rather than "failed", yet must
    // not pass the gate.
    in.gate_success = !failed && !reached_none;
    in.quota_before = "unlimited";
    in.quota_after = "unlimited";
    in.monthly_cost_status = "not_applicable";
    in.measured_prompt_tokens = outcome.prompt_tokens;
    in.measured_generated_tokens = outcome.generated_tokens;
    in.token_kind = outcome.token_source;
    in.surface = "cooperate";
    return usage_ledger::record_with_retries(workspace_root, in);
}

std::string concert_prompt(std::string_view task, const std::vector<Draft>& proposals, std::string_view member) {
    std::string out = fmt::format("TÂCHE :\n{}\n\nPROPOSITIONS DES AUTRES MODÈLES :\n", task);
    // The drafts hold the whole team's proposals, so the critic's own is filtered out here by
    // agent name.
    for (const auto& p : proposals)
        if (p.agent != member) out += fmt::format("— {} : {}\n", p.agent, p.text);
    out += "\nRéagis : ce qui manque, les erreurs, ta meilleure amélioration.";
    return out;
}

std::string synth_prompt(std::string_view task, const std::vector<Draft>& proposals, const std::vector<Draft>& remarks) {
    std::string out = fmt::format("TÂCHE :\n{}\n\n", task);
    for (std::size_t i = 0; i < proposals.size(); ++i)
        out += fmt::format("PROPOSITION {} ({}) :\n{}\n\n", i + 1, proposals[i].agent, proposals[i].text);
    // A team of one has no critic, so the section is dropped rather than left as an empty heading.
    if (!remarks.empty()) {
        out += "CONCERTATION (remarques des modèles entre eux) :\n";
        for (const auto& r : remarks) out += fmt::format("— {} : {}\n", r.agent, r.text);
        out += "\n";
    }
    out += "Produis maintenant la meilleure réponse finale, en intégrant propositions et concertation.";
    return out;
}

Result<Outcome> run_controlled(std::string_view task, const std::vector<Member>& members,
                               const roles::SkillLedger& ledger, const Observer& observer,
                               const std::optional<std::filesystem::path>& cancel_file) {
    auto emit = [&](Event e) {
        if (observer) observer(e);
    };
    if (auto ok = ensure_not_cancelled(cancel_file); !ok) return fail(std::move(ok.error()));

    // Chosen before any generation, because the roles announced and the member skipped in the
    // critique pass both depend on it.
    const Member synthesizer = choose(members, ledger.best_for(roles::Role::Synthesizer));
    Outcome outcome;
    for (const auto& m : members)
        outcome.assignments.emplace_back(m.agent,
                                         std::string(m.agent == synthesizer.agent ? ROLE_SYNTHESIZER : ROLE_MEMBER));
    emit(Phase{"répartition des rôles"});
    emit(Dispatch{outcome.assignments});

    Tokens tokens;
    for (const auto& m : members) {
        if (auto ok = ensure_not_cancelled(cancel_file); !ok) return fail(std::move(ok.error()));
        emit(Phase{fmt::format("proposition — {}", m.agent)});
        auto g = gen(m.model, task, PROPOSAL_SYSTEM, cancel_file);
        if (!g) return fail(std::move(g.error()));
        tokens.add(*g);
        // The flag adds one or zero, so an error text standing in for an answer is kept as a draft
        // but not counted.
        outcome.answered += g->answered;
        Draft d{m.agent, m.model, std::move(g->text)};
        // The observer gets a copy, so the draft is still whole when it is moved into the outcome
        // below.
        emit(d);
        outcome.drafts.push_back(std::move(d));
    }

    // Starts only once every draft is in, so each critic sees all the others' proposals, the
    // synthesizer's included.
    for (const auto& m : members) {
        if (m.agent == synthesizer.agent) continue;
        if (auto ok = ensure_not_cancelled(cancel_file); !ok) return fail(std::move(ok.error()));
        emit(Phase{fmt::format("concertation — {}", m.agent)});
        auto g = gen(m.model, concert_prompt(task, outcome.drafts, m.agent), CONCERT_SYSTEM, cancel_file);
        if (!g) return fail(std::move(g.error()));
        tokens.add(*g);
        outcome.answered += g->answered;
        Critique c{{m.agent, m.model, std::move(g->text)}};
        emit(c);
        // Stored as a plain Draft; nothing is lost, as Critique adds no field.
        outcome.critiques.push_back(std::move(c));
    }

    if (auto ok = ensure_not_cancelled(cancel_file); !ok) return fail(std::move(ok.error()));
    emit(Phase{fmt::format("synthèse — {}", synthesizer.agent)});
    auto g = gen(synthesizer.model, synth_prompt(task, outcome.drafts, outcome.critiques), SYNTH_SYSTEM, cancel_file);
    if (!g) return fail(std::move(g.error()));
    tokens.add(*g);
    outcome.answered += g->answered;
    // Must come before the text is moved into the outcome. No stop is looked for after this point,
    // so a finished synthesis is returned even if a cancel comes late.
    emit(Final{g->text});

    outcome.final_text = std::move(g->text);
    outcome.synthesizer = synthesizer.agent;
    // Otherwise the counts stay empty and the source stays "unknown", so that missing figures are
    // not recorded as zero tokens.
    if (tokens.measured) {
        outcome.prompt_tokens = tokens.prompt;
        outcome.generated_tokens = tokens.generated;
        outcome.token_source = "measured";
    }
    return outcome;
}

Outcome run(std::string_view task, const std::vector<Member>& members, const roles::SkillLedger& ledger,
            const Observer& observer, const std::optional<std::filesystem::path>& cancel_file) {
    auto outcome = run_controlled(task, members, ledger, observer, cancel_file);
    if (!outcome) return stopped(outcome.error());
    return std::move(*outcome);
}

}  // namespace vorlane::cooperate
