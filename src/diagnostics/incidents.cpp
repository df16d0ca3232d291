/*
 * Derives incidents from a journal window on each call. Stale run summaries give one incident
 * each, and error events give one per distinct combination of run, component, code, task and
 * agent, classified by a table of code fragments. An error counts as resolved once its run's
 * summary is terminal in a good state, which is what archive_open_incidents relies on: it appends
 * a closing event and leaves the old errors in place. Sorting comes before the cut to the limit,
 * so the most pressing incidents survive it.
 */
#include "diagnostics/incidents.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "support/clock.hpp"
#include "support/json.hpp"

namespace vorlane::diagnostics {

namespace {

// How many open incidents one archiving looks at.
constexpr std::size_t kArchiveScan = 50;

struct Rule {
    std::vector<std::string_view> needles;  // empty: matches every code
    IncidentClassification classification;
};

// Order decides, since classify_incident stops at the first match: `agent_timeout` falls under
// `timeout`, not `agent`, and `plan_timeout` does not get as far as `plan_`. The rule without
// needles matches everything, so it must stay last: a rule placed after it would not be reached.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {{"boundary"},
         {"critical", "Une mutation Git est sortie du périmètre autorisé.",
          "Inspecter le diff Git avant toute reprise et corriger le contrat de chemins si nécessaire.", "high"}},
        {{"firewall"},
         {"critical", "Le pare-feu a suspendu une consigne ou un diagnostic dangereux.",
          "Reformuler la tâche ou le gate sans contourner le pare-feu.", "high"}},
        {{"timeout"},
         {"error", "Une session ou la mission entière n'a pas terminé avant sa limite.",
          "Inspecter les sessions pour un dialogue de quota, un client occupé ou un compositeur bloqué.", "high"}},
        {{"gate_error"},
         {"error", "Le gate objectif n'a pas pu être exécuté ou évalué.",
          "Valider la commande du gate et la relancer directement dans le projet.", "high"}},
        {{"max_turns"},
         {"error", "Le gate est resté rouge après le nombre maximal de corrections.",
          "Lire le dernier état du run et réduire la tâche avant une nouvelle boucle.", "high"}},
        {{"agent", "consultation_failed"},
         {"error", "Une contribution attendue n'a pas été collectée dans un état exploitable.",
          "Inspecter la session concernée, puis la chronologie du run avant de relancer.", "medium"}},
        {{"plan_"},
         {"error", "Le Work Plan n'a pas terminé toutes ses tâches avec un gate vert.",
          "Ouvrir le run exact et identifier la première tâche non verte.", "high"}},
        {{},
         {"error", "Le composant a produit une erreur structurée non classée plus précisément.",
          "Lire la chronologie du run et vérifier le composant indiqué.", "low"}},
    };
    return table;
}

// An absent state counts as unresolved, as does an end in any state but these three, so the errors
// of such a run stay open.
bool resolved_state(const std::optional<std::string>& state) {
    return state && (*state == "completed" || *state == "settled" || *state == "green");
}

int severity_rank(const std::string& severity) {
    if (severity == "critical") return 0;
    if (severity == "error") return 1;
    return 2;
}

// The id is built from the run id, so the same stale run keeps the same incident id from one read
// to the next. Its detection time is the deadline that passed, not the time of the read.
DiagnosticIncident stale_incident(const RunSummary& s) {
    return DiagnosticIncident{
        .schema = std::string(kIncidentSchema),
        .incident_id = "incident-stale-" + s.run_id,
        .severity = "error",
        .status = "open",
        .component = s.component,
        .code = std::string(kStaleIncidentCode),
        .run_id = s.run_id,
        .project_id = s.project_id,
        .task_id = std::nullopt,
        .agent = std::nullopt,
        .detected_at = s.deadline_at.value_or(0),
        .deadline_at = s.deadline_at,
        .likely_cause = "La dernière attente connue a dépassé sa deadline sans état terminal.",
        .next_check = "Inspecter la chronologie du run puis la disponibilité des sessions.",
        .confidence = "high",
        .retryable = true,
    };
}

// `resolved` changes only the status: severity, cause and next check come from the code alone. The
// strings are moved out of a local copy, so the rule table stays intact.
DiagnosticIncident error_incident(const DiagnosticEvent& e, bool resolved) {
    IncidentClassification c = classify_incident(e.code);
    return DiagnosticIncident{
        .schema = std::string(kIncidentSchema),
        .incident_id = "incident-" + e.event_id,
        .severity = std::move(c.severity),
        .status = resolved ? "resolved" : "open",
        .component = e.component,
        .code = e.code,
        .run_id = e.run_id,
        .project_id = e.project_id,
        .task_id = e.task_id,
        .agent = e.agent,
        .detected_at = e.timestamp,
        .deadline_at = e.deadline_at,
        .likely_cause = std::move(c.likely_cause),
        .next_check = std::move(c.next_check),
        .confidence = std::move(c.confidence),
        .retryable = e.retryable,
    };
}

}  // namespace

json::OrderedJson DiagnosticIncident::to_json() const {
    using J = json::OrderedJson;
    using json::or_null;
    J j;
    j["schema"] = schema;
    j["incident_id"] = incident_id;
    j["severity"] = severity;
    j["status"] = status;
    j["component"] = component;
    j["code"] = code;
    j["run_id"] = or_null(run_id);
    j["project_id"] = or_null(project_id);
    j["task_id"] = or_null(task_id);
    j["agent"] = or_null(agent);
    j["detected_at"] = detected_at;
    j["deadline_at"] = or_null(deadline_at);
    j["likely_cause"] = likely_cause;
    j["next_check"] = next_check;
    j["confidence"] = confidence;
    j["retryable"] = retryable;
    // Both flags keep their default of false; neither builder above sets them.
    j["raw_content_stored"] = raw_content_stored;
    j["personal_paths_stored"] = personal_paths_stored;
    return j;
}

IncidentClassification classify_incident(std::string_view code) {
    for (const Rule& rule : rules()) {
        if (rule.needles.empty()) return rule.classification;
        for (std::string_view needle : rule.needles)
            if (code.find(needle) != std::string_view::npos) return rule.classification;
    }
    // Reached only if the table loses its catch-all rule; the last rule then answers, so the table
    // must not be empty.
    return rules().back().classification;
}

std::vector<DiagnosticIncident> incidents_in(const std::vector<DiagnosticEvent>& window,
                                             const std::vector<RunSummary>& summaries, std::size_t limit,
                                             bool include_resolved) {
    std::vector<DiagnosticIncident> out;
    // Keys are views into the summaries and values point at them, so `summaries` must outlive this
    // map.
    std::unordered_map<std::string_view, const RunSummary*> by_run;
    for (const RunSummary& s : summaries) {
        by_run.emplace(s.run_id, &s);
        if (s.stale) out.push_back(stale_incident(s));
    }
    std::unordered_set<std::string> seen;
    for (const DiagnosticEvent& e : window) {
        if (e.level != "error") continue;
        const auto part = [](const std::optional<std::string>& v) -> std::string_view {
            return v ? std::string_view(*v) : std::string_view("none");
        };
        // Example: error `max_turns` of component `pilot` in run `r1`, with no task or agent,
        // gives `r1|pilot|max_turns|none|none`.
        std::string key;
        for (std::string_view p : {part(e.run_id), std::string_view(e.component), std::string_view(e.code),
                                   part(e.task_id), part(e.agent)}) {
            if (!key.empty()) key += '|';
            key += p;
        }
        // The window runs newest first, so the event kept for a key is the newest and its older
        // repeats are dropped.
        if (!seen.insert(std::move(key)).second) continue;
        bool resolved = false;
        // An error without a run, or whose run has no summary here, stays open.
        if (e.run_id) {
            auto it = by_run.find(*e.run_id);
            resolved = it != by_run.end() && it->second->terminal && resolved_state(it->second->state);
        }
        if (resolved && !include_resolved) continue;
        out.push_back(error_incident(e, resolved));
    }
    std::stable_sort(out.begin(), out.end(), [](const DiagnosticIncident& a, const DiagnosticIncident& b) {
        const bool a_open = a.status == "open", b_open = b.status == "open";
        if (a_open != b_open) return a_open;
        const int ra = severity_rank(a.severity), rb = severity_rank(b.severity);
        if (ra != rb) return ra < rb;
        if (a.detected_at != b.detected_at) return a.detected_at > b.detected_at;
        return a.incident_id < b.incident_id;
    });
    // A limit of 0 gives 1 and one of 500 gives 100; the min keeps resize from padding a shorter
    // list with blank incidents.
    out.resize(std::min(out.size(), std::clamp<std::size_t>(limit, 1, kIncidentsLimit)));
    return out;
}

std::vector<DiagnosticIncident> incidents(const config::Workspace& ws, std::size_t limit, bool include_resolved) {
    // One read of the journal serves both the run summaries and the error walk.
    const auto window = journal_window(ws);
    return incidents_in(window, summarize_runs(window, message::now_stamp(), kRunsLimit), limit, include_resolved);
}

Result<std::uint64_t> archive_open_incidents(const config::Workspace& ws) {
    std::uint64_t archived = 0;
    std::unordered_set<std::string> done;
    for (const DiagnosticIncident& i : incidents(ws, kArchiveScan, false)) {
        // The insert must come last: a stale incident skipped by the first test must not mark its
        // run as done, or an error incident of that run would not be archived.
        if (i.code == kStaleIncidentCode || !i.run_id || !done.insert(*i.run_id).second) continue;
        // Level info keeps the closing event itself out of the error walk. Its message names the
        // first error incident met for the run, which the sort makes the most severe one.
        auto r =
            record_closing(ws, {.component = i.component,
                                .level = "info",
                                .code = "incident_archived",
                                .message = "incident historique archivé · code " + i.code + " · sans rejouer le run",
                                .run_id = *i.run_id,
                                .project_id = i.project_id,
                                .state = "completed"});
        if (!r) return fail(r.error());
        ++archived;
    }
    return archived;
}

}  // namespace vorlane::diagnostics
