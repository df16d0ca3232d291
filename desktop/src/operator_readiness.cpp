/*
 * Judges one configured project twice against a single availability snapshot, once for a mission
 * that consults then builds and once for consultation alone, and folds both verdicts into one JSON
 * object. The project is settled first, and a missing one ends the call with an error before any
 * agent is looked at. The team for each mode, the two eligibility verdicts, the lists of usable
 * agents and the hint then follow in that order, each built from the step before.
 */
#include "operator_readiness.hpp"

#include "operator/availability.hpp"
#include "operator/eligibility.hpp"
#include "operator/request.hpp"
#include "operator/team.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

namespace {

constexpr std::size_t kShownBlockers = 6;

std::vector<std::string> first_blockers(const operator_::OperatorEligibility& e) {
    // The count is capped by the list's own length, so the end iterator stays inside it: 9 codes
    // give the first 6, 2 codes give both, and an empty list gives an empty one.
    const auto n = std::min(kShownBlockers, e.blocker_codes.size());
    return {e.blocker_codes.begin(), e.blocker_codes.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

Result<json::Json> operator_project_readiness(const std::optional<std::string>& project_id,
                                              const std::optional<std::vector<std::string>>& agents) {
    const config::Workspace ws = config::Workspace::resolve();
    // `profile` will point into this vector, so it must not grow, shrink or be moved from once the
    // project is chosen.
    std::vector<projects::ProjectProfile> configured;
    for (auto& p : projects::list(ws))
        if (p.configured) configured.push_back(std::move(p));
    const std::string wanted = project_id ? std::string(text::trim(*project_id)) : std::string();
    const projects::ProjectProfile* profile = nullptr;
    if (!wanted.empty()) {
        for (const auto& p : configured)
            if (p.id == wanted) {
                profile = &p;
                break;
            }
        if (!profile) return fail("atelier Operator non configuré");
    } else {
        if (configured.empty()) return fail("aucun atelier configuré");
        profile = &configured.front();
    }

    // The snapshot (tmux, the local models) is taken only for a workshop
    // that exists: the page asks every few seconds, workshop or not.
    const auto snapshot = operator_::observe_availability(ws);
    std::vector<std::string> chosen;
    for (const auto& a : agents.value_or(std::vector<std::string>{})) {
        const std::string_view name = text::trim(a);
        if (!name.empty()) chosen.push_back(text::ascii_lower(name));
    }
    std::vector<std::string> build_team = chosen, consult_team = chosen;
    // A team needs two names. With fewer left after trimming, even one named agent is set aside
    // and each mode gets its own recommended team. Repeats are not merged here, so the same name
    // given twice counts as two.
    if (chosen.size() < 2) {
        build_team = operator_::recommended_agents(*profile, operator_::kConsultThenBuild, snapshot);
        consult_team = operator_::recommended_agents(*profile, operator_::kConsultOnly, snapshot);
    }
    const auto build = operator_::eligibility(*profile, build_team, operator_::kConsultThenBuild, snapshot);
    const auto consult = operator_::eligibility(*profile, consult_team, operator_::kConsultOnly, snapshot);
    std::vector<std::string> build_agents, consult_agents;
    // The two lists split on `managed_worker`: a managed worker that is ready to consult is still
    // left out of the consultation list, since that path goes through manual sessions.
    for (const auto& row : build.agents)
        if (row.write_ready && row.managed_worker) build_agents.push_back(row.id);
    for (const auto& row : consult.agents)
        if (row.consultation_ready && !row.managed_worker) consult_agents.push_back(row.id);

    std::string hint;
    // The order sets the priority: one usable build worker already gives the "partiel" hint, even
    // when consultation is fully ready.
    if (build.build_ready)
        hint = "Build VERT · workers managés · GO possible après autorisation";
    else if (!build_agents.empty())
        hint = "Build partiel · workers " + text::join(build_agents, "+") + " · lire blockers";
    else if (consult.consult_ready)
        hint = "Consult CLI VERT · pas de build (workers managés manquants)";
    else
        hint = "Sessions incomplètes · ouvrir workers managés ou panneaux CLI";

    json::Json out = json::Json::object();
    out["buildBlockers"] = first_blockers(build);
    out["buildPath"] = "managed_workers";
    out["buildReady"] = build.build_ready;
    out["consultBlockers"] = first_blockers(consult);
    out["consultOnlyReady"] = consult.consult_ready;
    out["consultPath"] = "manual_sessions";
    out["gitReady"] = build.git_ready;
    out["hint"] = hint;
    out["projectId"] = profile->id;
    out["projectName"] = profile->name;
    out["schema"] = "vorlane.desktop.operator-readiness.v1";
    out["usableBuildAgents"] = build_agents;
    out["usableConsultAgents"] = consult_agents;
    out["writeModeReady"] = build.write_mode_ready;
    return out;
}

}  // namespace vorlane::desktop
