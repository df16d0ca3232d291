/*
 * Rebuilds, from journal events alone, how far each run has come along a fixed road of stages, why
 * it stands where it does and what to do next. Event codes are looked up in two constant tables:
 * one maps them to ranked stages, the other to causes of failure. build_trace does the work on the
 * events of one run; trace feeds it a single run id, and traces splits the journal window by run
 * and calls it once per group. The stage reached and the status are decided separately, so a run
 * can be far along the road and still be reported as failed or stopped.
 */
#include "diagnostics/traces.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "diagnostics/redaction.hpp"
#include "diagnostics/runs.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace vorlane::diagnostics {

namespace {

// One step of the road. The views point at string literals, so a Stage can be held by pointer and
// its texts read at any time.
struct Stage {
    // Orders the road; a higher rank means further along. Ranks may repeat: request_declined and
    // request_revoked share 22, and then the time of the events decides which one comes last.
    int rank;
    std::string_view name;
    // Event codes that prove the stage was reached; one of them is enough. A code should stand in
    // one stage only, because stage_of keeps the first stage it finds for it.
    std::vector<std::string_view> codes;
    std::string_view label;
    // Name of the stage that should follow, which need not have the next rank: lane_armed (30)
    // expects request_claimed (50), and session_rejected (105) points back to preflight_started
    // (70). Empty where the road ends, as for journey_completed.
    std::optional<std::string_view> expected;
    // A text of its own, not looked up from the expected stage: the label of
    // authorization_requested differs from the one request_prepared announces for it. Both must be
    // edited by hand when the wording changes.
    std::optional<std::string_view> expected_label;
    std::string_view explanation;
    std::string_view next_action;
};

// The table is built on first use and stays constant afterwards, which lets stage_of and
// build_trace hold pointers to its entries. A renamed stage must also be renamed in the expected
// fields that refer to it and in is_human_stage, since they are tied together by text alone.
const std::vector<Stage>& stages() {
    static const std::vector<Stage> table = {
        {10,
         "request_prepared",
         {"operator_request_prepared", "operator_request_deduplicated"},
         "Demande préparée",
         "authorization_requested",
         "Autorisation humaine demandée",
         "La demande existe, mais aucune action du cockpit n'a encore atteint le backend d'autorisation.",
         "Afficher la mission puis déclencher son autorisation depuis le cockpit."},
        {20,
         "authorization_requested",
         {"operator_native_authorization_requested"},
         "Confirmation native ouverte",
         "lane_armed",
         "Lane one-shot armée",
         "La confirmation native attend une décision humaine.",
         "Autoriser ou annuler explicitement la demande affichée."},
        {21,
         "authorization_cancelled",
         {"operator_native_authorization_cancelled"},
         "Autorisation annulée",
         "authorization_requested",
         "Nouvelle autorisation humaine",
         "La dernière autorisation native a été annulée ; aucun agent n'a été lancé.",
         "Relire la mission puis demander une nouvelle autorisation si elle est correcte."},
        {22,
         "request_declined",
         {"operator_request_declined"},
         "Demande refusée",
         std::nullopt,
         std::nullopt,
         "La demande a été refusée avant toute exécution.",
         "Aucune reprise automatique ; préparer une nouvelle demande si nécessaire."},
        {22,
         "request_revoked",
         {"operator_request_revoked"},
         "Demande révoquée",
         std::nullopt,
         std::nullopt,
         "La demande a été révoquée avant toute prise en charge.",
         "Préparer une nouvelle demande si la mission reste nécessaire."},
        {30,
         "lane_armed",
         {"operator_lane_armed"},
         "Lane one-shot armée",
         "request_claimed",
         "Demande prise en charge",
         "La lane est armée, mais la demande n'a pas encore été prise en charge.",
         "Vérifier le poll desktop et l'éligibilité des sessions exactes."},
        {35,
         "claim_blocked",
         {"operator_claim_blocked"},
         "Prise en charge bloquée",
         "claim_started",
         "Préflight Operator",
         "La lane est armée, mais l'état courant du cockpit interdit encore la prise en charge.",
         "Libérer l'action active ou recharger le registre ; aucun agent n'a été lancé."},
        {40,
         "claim_started",
         {"operator_claim_started"},
         "Préflight Operator",
         "request_claimed",
         "Demande prise en charge",
         "Le préflight Operator vérifie les sessions et le projet.",
         "Inspecter les sessions si aucune prise en charge ne suit."},
        {50,
         "request_claimed",
         {"operator_request_claimed"},
         "Demande prise en charge",
         "ui_submit",
         "Préflight Dozezariz",
         "La demande est liée au desktop, mais le préflight Dozezariz n'a pas encore démarré.",
         "Vérifier la transmission de la mission prise en charge vers Dozezariz."},
        {60,
         "ui_submit",
         {"orch_ui_submit"},
         "Clic reçu",
         "preflight_started",
         "Préflight démarré",
         "Le backend a reçu le clic, mais le préflight n'a pas encore commencé.",
         "Vérifier le rafraîchissement des sessions dans le frontend."},
        {70,
         "preflight_started",
         {"orch_preflight_started"},
         "Préflight démarré",
         "sessions_resolved",
         "Sessions résolues",
         "Le préflight a commencé et attend l'inventaire des sessions.",
         "Vérifier tmux, WSL et les clients officiels si cette étape ne progresse pas."},
        {80,
         "sessions_resolved",
         {"orch_sessions_resolved"},
         "Sessions résolues",
         "backend_received",
         "Mission reçue par le moteur",
         "Les sessions sont prêtes, mais l'appel de consultation n'a pas atteint le moteur.",
         "Vérifier l'invocation de la commande run_orch par le shell desktop et ses paramètres de corrélation."},
        {90,
         "backend_received",
         {"orch_backend_received"},
         "Mission reçue par le moteur",
         "project_ready",
         "Projet résolu",
         "Le moteur a reçu la mission et vérifie le projet.",
         "Vérifier le profil projet et la conversion du chemin hôte/WSL."},
        {95,
         "operator_binding_rejected",
         {"operator_request_drift", "operator_binding_rejected", "operator_binding_expired_before_start"},
         "Liaison Operator refusée",
         "request_prepared",
         "Nouvelle demande exacte",
         "La mission, l'équipe ou une session ne correspond plus à la capacité one-shot autorisée.",
         "Préparer une nouvelle demande après avoir figé la mission et les sessions exactes."},
        {100,
         "project_ready",
         {"orch_project_ready"},
         "Projet résolu",
         "sessions_validated",
         "Sessions validées",
         "Le projet est accessible, mais toutes les sessions exactes ne sont pas encore validées.",
         "Inspecter la première session refusée et son état officiel."},
        {105,
         "session_rejected",
         {"consultation_session_rejected"},
         "Session refusée",
         "preflight_started",
         "Nouveau préflight",
         "Une session sélectionnée n'est plus prête ou ne correspond pas au projet exact.",
         "Raccorder la session au projet, puis relancer un préflight avant toute nouvelle autorisation."},
        {110,
         "sessions_validated",
         {"orch_sessions_validated"},
         "Sessions validées",
         "boundary_ready",
         "Frontière lecture seule prête",
         "Les sessions sont valides et la frontière Git est en préparation.",
         "Vérifier le dépôt Git et le bridge de chemin si la progression s'arrête ici."},
        {120,
         "boundary_ready",
         {"orch_boundary_ready"},
         "Frontière lecture seule prête",
         "run_reserved",
         "Run réservé",
         "Le contrat read-only est prêt, mais le run n'est pas encore réservé.",
         "Vérifier les verrous globaux et les runs déjà actifs."},
        {130,
         "run_reserved",
         {"orch_run_reserved"},
         "Run réservé",
         "agents_started",
         "Agents démarrés",
         "Le run est réservé et attend la première contribution.",
         "Inspecter les états queued/injected des agents et leurs deadlines."},
        {140,
         "agents_started",
         {"agent_queued", "mission_phase", "agent_injected"},
         "Agents démarrés",
         "responses_collected",
         "Contributions collectées",
         "Les agents sont lancés et Vorlane attend leurs contributions bornées.",
         "Inspecter l'agent sans état settled, son dialogue et sa deadline."},
        {150,
         "responses_collected",
         {"agent_settled", "agent_response_collected"},
         "Contributions collectées",
         "synthesis_ready",
         "Synthèse produite",
         "Les contributions sont collectées et la synthèse est attendue.",
         "Vérifier le synthétiseur local et son runtime."},
        {160,
         "synthesis_ready",
         {"synthesis_ready"},
         "Synthèse produite",
         "consultation_sealed",
         "Consultation scellée",
         "La synthèse existe, mais son reçu n'est pas encore scellé.",
         "Vérifier l'identité mission/projet/équipe avant le scellement."},
        {170,
         "consultation_sealed",
         {"orch_consultation_sealed", "operator_request_consulted"},
         "Consultation scellée",
         "build_authorized",
         "GO humain de construction",
         "La consultation est terminée ; aucune écriture ne démarre avant le GO humain.",
         "Relire la synthèse puis autoriser ou abandonner explicitement la construction."},
        {175,
         "mission_authorized",
         {"operator_consultation_linked", "operator_mission_consultation_sealed"},
         "Mission autorisée",
         "build_authorized",
         "Construction bornée",
         "La synthèse est scellée et l'autorisation native initiale couvre la construction bornée.",
         "Vorlane doit poursuivre automatiquement ; inspecter la reprise si aucune tâche ne démarre."},
        {180,
         "build_authorized",
         {"plan_started"},
         "Construction démarrée",
         "gate_checked",
         "Gates évalués",
         "La construction est active et attend ses gates objectifs.",
         "Inspecter la première tâche ou session qui ne termine pas."},
        {190,
         "gate_checked",
         {"gate_green", "plan_gate_green"},
         "Gate vert observé",
         "journey_completed",
         "Parcours terminé",
         "Un gate est vert, mais le parcours complet n'est pas encore terminal.",
         "Vérifier les tâches restantes du plan."},
        {200,
         "consultation_completed",
         {"operator_consult_only_completed"},
         "Consultation terminée",
         std::nullopt,
         std::nullopt,
         "La consultation read-only est terminée.",
         "Aucune action requise."},
        {200,
         "journey_completed",
         {"plan_completed"},
         "Parcours terminé",
         std::nullopt,
         std::nullopt,
         "Le parcours est terminé.",
         "Aucune action requise."},
    };
    return table;
}

// Reached when no event of the run reaches a stage of the road.
const Stage kObserved{0,
                      "event_observed",
                      {},
                      "Événement observé",
                      "next_event",
                      "Étape suivante",
                      "Le journal contient un événement sans étape de parcours plus précise.",
                      "Lire le code du dernier événement et son composant."};

// Finds the stage an event code belongs to, through a map filled once from stages(). Codes outside
// the table give nullptr; build_trace then leaves the event out of the steps but still uses its
// level, state, deadline and time.
const Stage* stage_of(std::string_view code) {
    static const std::unordered_map<std::string_view, const Stage*> by_code = [] {
        std::unordered_map<std::string_view, const Stage*> m;
        // The loop variable must be a reference: the map stores its address, and a copy would be
        // gone after each turn.
        for (const Stage& s : stages())
            for (std::string_view c : s.codes) m.emplace(c, &s);
        return m;
    }();
    auto it = by_code.find(code);
    return it == by_code.end() ? nullptr : it->second;
}

// Stages at which the run waits for a person's decision. build_trace tests them before green
// completion, so adding a name here changes the status of runs that ended green on that stage.
bool is_human_stage(std::string_view name) {
    return name == "request_prepared" || name == "authorization_requested" || name == "authorization_cancelled" ||
           name == "consultation_sealed";
}

// A group of codes that share one explanation. The severity goes into the classification, but
// build_trace takes only the cause, the next check and the confidence from it.
struct Failure {
    std::vector<std::string_view> codes;
    std::string_view severity;
    std::string_view likely_cause;
    std::string_view next_check;
};

// Causes known precisely for codes of this road. Some entries are deliberate endings of level
// "info", such as a revoked or declined request, because build_trace also looks up the code of a
// terminal stop here.
const std::vector<Failure>& failures() {
    static const std::vector<Failure> table = {
        {{"orch_preflight_failed"},
         "error",
         "Le desktop n'a pas pu actualiser l'inventaire des sessions avant l'appel du moteur.",
         "Vérifier tmux, le bridge WSL et le rafraîchissement des clients officiels."},
        {{"operator_claim_failed"},
         "error",
         "La lane était appelée, mais le projet ou une session n'a pas franchi le préflight Operator.",
         "Lire l'état borné des sessions du projet et la deadline de la demande."},
        {{"operator_claim_blocked"},
         "warning",
         "La lane est armée, mais le cockpit n'est pas dans un état permettant le claim immédiat.",
         "Libérer l'action active ou recharger le registre ; la capacité one-shot reste bornée."},
        {{"operator_request_drift", "operator_binding_rejected", "operator_binding_expired_before_start"},
         "error",
         "La capacité one-shot ne correspond plus exactement à la mission, au projet, à l'équipe ou aux sessions "
         "visibles.",
         "Fermer la lane, relire la mission visible puis autoriser une nouvelle demande exacte."},
        {{"orch_preflight_rejected"},
         "error",
         "L'équipe visible n'était pas entièrement prête au terme du préflight.",
         "Identifier la première session non prête, résoudre son dialogue puis actualiser."},
        {{"operator_lane_arm_failed"},
         "error",
         "La confirmation a été acceptée, mais la capacité one-shot n'a pas pu être liée à la demande exacte.",
         "Vérifier l'expiration et l'empreinte de la demande avant un nouvel armement."},
        {{"operator_request_revoked"},
         "info",
         "La demande a été révoquée volontairement avant sa prise en charge.",
         "Aucune action requise ; préparer une nouvelle demande si nécessaire."},
        {{"operator_request_declined"},
         "info",
         "La demande a été refusée volontairement avant toute exécution.",
         "Aucune action requise ; préparer une nouvelle demande si nécessaire."},
        {{"orch_reservation_conflict"},
         "error",
         "Un autre parcours détient déjà la capacité d'exécution globale.",
         "Terminer ou annuler le parcours actif avant de relancer cette mission."},
        {{"consultation_project_missing", "consultation_project_unavailable"},
         "error",
         "Le profil projet ou son chemin hôte/WSL n'est pas résolvable.",
         "Vérifier le registre projet et la conversion canonique du chemin avant Git."},
        {{"orch_reservation_lock_failed", "orch_cancel_tombstone_cleanup_failed"},
         "error",
         "Le moteur n'a pas pu préparer atomiquement l'état local du run.",
         "Vérifier l'état local Vorlane et les processus actifs avant toute relance."},
        {{"consultation_session_rejected"},
         "error",
         "Une session sélectionnée ne correspond pas au projet ou n'est pas prête.",
         "Inspecter l'état officiel de cette session puis refaire le préflight."},
        {{"orch_consultation_seal_failed"},
         "error",
         "La synthèse a été produite, mais son reçu local n'a pas pu être persisté.",
         "Vérifier la santé du stockage local avant de relancer une consultation."},
        {{"consultation_target_duplicated", "consultation_target_not_selected"},
         "error",
         "Les liaisons de sessions ne correspondent pas exactement à l'équipe sélectionnée.",
         "Actualiser les sessions, resélectionner l'équipe puis relancer le préflight."},
        {{"consultation_boundary_unavailable", "consultation_git_preflight_failed"},
         "error",
         "La frontière Git lecture seule du projet n'a pas pu être établie.",
         "Vérifier le profil projet et la conversion du chemin hôte/WSL avant Git."},
    };
    return table;
}

bool in(std::string_view value, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The order of the tests is the priority: an error hides the terminal flag, and the terminal flag
// hides the state. A terminal event with state "green" therefore reads "completed", and a terminal
// error reads "failed".
std::string step_status(const DiagnosticEvent& e) {
    if (e.level == "error") return "failed";
    if (e.terminal) return "completed";
    if (!e.state) return "observed";
    return *e.state;
}

}  // namespace

json::OrderedJson DiagnosticTraceStep::to_json() const {
    json::OrderedJson j;
    j["stage"] = stage;
    j["label"] = label;
    j["status"] = status;
    j["code"] = code;
    j["timestamp"] = timestamp;
    // An absent agent still gets its key, so each step has the same set of keys.
    j["agent"] = json::or_null(agent);
    return j;
}

json::OrderedJson DiagnosticTrace::to_json() const {
    using J = json::OrderedJson;
    using json::or_null;
    J j;
    j["schema"] = schema;
    j["trace_id"] = trace_id;
    j["project_id"] = or_null(project_id);
    j["component"] = component;
    j["status"] = status;
    j["current_stage"] = current_stage;
    j["current_stage_label"] = current_stage_label;
    j["expected_next_stage"] = or_null(expected_next_stage);
    j["expected_next_label"] = or_null(expected_next_label);
    j["stop_reason"] = stop_reason;
    j["next_action"] = next_action;
    j["confidence"] = confidence;
    j["started_at"] = started_at;
    j["updated_at"] = updated_at;
    j["deadline_at"] = or_null(deadline_at);
    j["stale"] = stale;
    j["terminal"] = terminal;
    j["event_count"] = event_count;
    // Starting from an array makes "steps" an empty list when no event of the run matched a stage.
    J list = J::array();
    for (const auto& s : steps) list.push_back(s.to_json());
    j["steps"] = std::move(list);
    // build_trace does not set this flag or the next one; they carry the values the type gives
    // them.
    j["raw_content_stored"] = raw_content_stored;
    j["personal_paths_stored"] = personal_paths_stored;
    return j;
}

// Looks the code up in failures() first and answers with confidence "high"; other codes, such as
// "deadline_expired_resolved", go on to the general classify_incident, which supplies its own
// confidence.
IncidentClassification trace_failure_classification(std::string_view code) {
    for (const Failure& f : failures())
        if (std::find(f.codes.begin(), f.codes.end(), code) != f.codes.end())
            return {std::string(f.severity), std::string(f.likely_cause), std::string(f.next_check), "high"};
    return classify_incident(code);
}

// Takes its own copy of the events because it sorts them and then points into them. The events are
// expected to belong to one run, since their run ids are not compared; trace_id only names the
// result. An empty list gives no trace.
std::optional<DiagnosticTrace> build_trace(std::string_view trace_id, std::vector<DiagnosticEvent> events,
                                           std::uint64_t now) {
    if (events.empty()) return std::nullopt;
    // Callers pass the events newest first, while everything below relies on oldest first: front()
    // as the start, back() as the newest, and "the last one assigned wins" in the loops. Equal
    // timestamps are ordered by event id, not by place in the journal.
    std::stable_sort(events.begin(), events.end(), [](const DiagnosticEvent& a, const DiagnosticEvent& b) {
        if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
        return a.event_id < b.event_id;
    });
    const DiagnosticEvent& newest = events.back();

    DiagnosticTrace t;
    t.schema = std::string(kTraceSchema);
    // The id is cleaned for display, so it can differ from the run id in the journal: " run/7 "
    // becomes "run7". If nothing is left, "unknown" takes its place.
    t.trace_id = clean_id_chars(text::trim(trace_id), 120);
    if (t.trace_id.empty()) t.trace_id = "unknown";
    t.started_at = events.front().timestamp;
    t.updated_at = newest.timestamp;
    t.event_count = events.size();
    t.component = newest.component;
    // Walks back from the newest event and stops at the first project id found, so a last event
    // without one does not blank the project.
    for (auto it = events.rbegin(); it != events.rend() && !t.project_id; ++it) t.project_id = it->project_id;
    for (const DiagnosticEvent& e : events)
        if (e.deadline_at && (!t.deadline_at || *e.deadline_at > *t.deadline_at)) t.deadline_at = e.deadline_at;
    // Uses the newest event's own terminal flag, not t.terminal, which is derived from the status
    // at the end. A trace can therefore be both stale and terminal, unlike a RunSummary.
    t.stale = deadline_passed(newest.terminal, t.deadline_at, now);

    // Pairs an event with its stage. The pointers lead into the stage table and into events, so
    // events must not be sorted or resized from here on.
    struct Candidate {
        const Stage* stage;
        const DiagnosticEvent* event;
    };
    std::vector<Candidate> candidates;
    for (const DiagnosticEvent& e : events)
        if (const Stage* s = stage_of(e.code)) candidates.push_back({s, &e});
    // Rank comes before time, so an event logged late does not move the run back. With ranks 60,
    // 80 and 70 at times 5, 7 and 8, the steps read 60, 70, 80 and the current stage is the one of
    // rank 80.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.stage->rank != b.stage->rank) return a.stage->rank < b.stage->rank;
        return a.event->timestamp < b.event->timestamp;
    });
    const Stage& current = candidates.empty() ? kObserved : *candidates.back().stage;
    // Time of the last event of the furthest stage, 7 in that example. Errors before it count as
    // overcome, because the run went on to reach this stage; without any stage only errors as
    // recent as the newest event count.
    const std::uint64_t anchor = candidates.empty() ? newest.timestamp : candidates.back().event->timestamp;

    std::unordered_set<std::string_view> emitted;
    for (const Candidate& c : candidates) {
        // One step per stage, taken from its earliest event. Three agent_queued events at 10, 12
        // and 15 give one step stamped 10, while the anchor above, if this is the furthest stage,
        // is 15.
        if (!emitted.insert(c.stage->name).second) continue;
        t.steps.push_back(DiagnosticTraceStep{std::string(c.stage->name), std::string(c.stage->label),
                                              step_status(*c.event), c.event->code, c.event->timestamp,
                                              c.event->agent});
    }

    // The newest error at or after the anchor, preferring any code to a
    // failed consultation, which often only echoes an earlier cause.
    const DiagnosticEvent* late_error = nullptr;
    // Kept apart so that it can serve as the reason when no other late error exists.
    const DiagnosticEvent* late_consultation_failure = nullptr;
    // Ends up as the newest terminal event, so a cancellation followed by a terminal completion no
    // longer counts as a stop.
    const DiagnosticEvent* last_terminal = nullptr;
    // Stays true once one green ending is seen, even if further events follow.
    bool green_completion = false;
    for (const DiagnosticEvent& e : events) {
        // The bound includes the anchor itself because the furthest stage may be the error: a
        // consultation_session_rejected event at 20 sets the anchor to 20 and must still be found
        // here.
        if (e.level == "error" && e.timestamp >= anchor) {
            if (e.code != "operator_consultation_failed")
                late_error = &e;
            else
                late_consultation_failure = &e;
        }
        if (e.terminal) last_terminal = &e;
        // Any run that ended green has completed: a plan, an Operator
        // consultation, and a pilot loop stopped green alike.
        if (e.terminal && e.level != "error" && e.state && in(*e.state, {"completed", "green"}))
            green_completion = true;
    }
    if (!late_error) late_error = late_consultation_failure;

    // Endings by decision or by expiry rather than by a fault. They enter the failure branch for
    // their explanation but get the status "stopped". The "expired" events written by
    // resolve_stale_runs arrive here.
    const bool terminal_stop = last_terminal && last_terminal->state &&
                               in(*last_terminal->state, {"expired", "revoked", "declined", "cancelled"});
    // Judged on the last terminal event alone; it holds for an error level, one of the stop
    // states, or "failed" and "timeout" at whatever level.
    const bool terminal_failure =
        last_terminal && (last_terminal->level == "error" || terminal_stop ||
                          (last_terminal->state && in(*last_terminal->state, {"failed", "timeout"})));
    const bool human_wait = is_human_stage(current.name);

    // The branches are in order of priority. A green completion silences late errors, but not a
    // last terminal event that is itself a failure or a stop.
    if ((!green_completion && late_error) || terminal_failure) {
        // A late error explains more than the event that closed the run: after
        // operator_claim_failed and a later "expired" closing, the reason comes from the claim
        // failure and the status is "stopped". When late_error is null, terminal_failure must
        // hold, so last_terminal is set.
        const auto c = trace_failure_classification(late_error ? late_error->code : last_terminal->code);
        t.status = terminal_stop ? "stopped" : "failed";
        t.stop_reason = c.likely_cause;
        t.next_action = c.next_check;
        t.confidence = c.confidence;
    } else if (t.stale) {
        // Comes before the human wait, so an authorization left open past its deadline is reported
        // as stopped rather than as still waiting.
        t.status = "stopped";
        t.stop_reason = "La dernière étape observée a dépassé sa deadline sans événement terminal.";
        t.next_action = current.next_action;
        t.confidence = "high";
    } else if (human_wait) {
        // Comes before green completion: a consultation that ended green on consultation_sealed
        // still waits for a person to allow the build.
        t.status = "waiting_human";
        t.stop_reason = current.explanation;
        t.next_action = current.next_action;
        t.confidence = "high";
    } else if (green_completion) {
        t.status = "completed";
        t.stop_reason = "Le parcours a atteint un état terminal vert.";
        t.next_action = "Aucune reprise automatique n'est requise.";
        t.confidence = "high";
    } else {
        // What remains is a run with no failure, no missed deadline and no green ending, so the
        // text of its current stage describes it.
        t.status = "running";
        t.stop_reason = current.explanation;
        t.next_action = current.next_action;
        t.confidence = "high";
    }

    t.current_stage = current.name;
    t.current_stage_label = current.label;
    // After a green ending nothing more is announced, except on a human stage: a sealed
    // consultation that ended green still names build_authorized as the next stage.
    if (!(green_completion && !human_wait)) {
        if (current.expected) t.expected_next_stage = std::string(*current.expected);
        if (current.expected_label) t.expected_next_label = std::string(*current.expected_label);
    }
    // Derived from the status, so it is true for a late error or a missed deadline even when the
    // run has no terminal event. "running" and "waiting_human" leave it false.
    t.terminal = in(t.status, {"failed", "stopped", "completed"});
    return t;
}

std::optional<DiagnosticTrace> trace(const config::Workspace& ws, std::string_view run_id) {
    EventFilter filter;
    filter.run_id = std::string(run_id);
    // The filter needs the run id exactly as given; only the trace_id in the result is cleaned. No
    // matching event means an empty list and hence no trace.
    return build_trace(run_id, recent(ws, kWindowLimit, filter));
}

// Builds one trace for each run id in the journal window and returns the most recently updated
// ones. A run is judged only by its events inside that window, so its start time and steps may
// reflect just the later part of a long run.
std::vector<DiagnosticTrace> traces(const config::Workspace& ws, std::size_t limit) {
    std::vector<std::vector<DiagnosticEvent>> groups;
    std::unordered_map<std::string, std::size_t> index;
    // The window is a temporary that lives as long as the loop, so its events can be moved into
    // the groups instead of copied. Events without a run id belong to no trace.
    for (DiagnosticEvent& e : journal_window(ws)) {
        if (!e.run_id) continue;
        // The key is copied before the event is moved below, and groups.size() is read before the
        // new group is added, so the stored index is that group's own position.
        auto [slot, fresh] = index.try_emplace(*e.run_id, groups.size());
        if (fresh) groups.emplace_back();
        groups[slot->second].push_back(std::move(e));
    }
    std::vector<DiagnosticTrace> out;
    out.reserve(groups.size());
    // Read once, so that all runs are held against the same moment.
    const std::uint64_t now = message::now_stamp();
    for (auto& group : groups) {
        // A copy is needed: build_trace takes the id as a view, and a view into the group would
        // point into events that it sorts.
        std::string id = *group.front().run_id;
        if (auto t = build_trace(id, std::move(group), now)) out.push_back(std::move(*t));
    }
    std::sort(out.begin(), out.end(), [](const DiagnosticTrace& a, const DiagnosticTrace& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.trace_id < b.trace_id;
    });
    // The limit is applied only after all groups are built and sorted, because the order depends
    // on each trace's updated_at. As in summarize_runs, 0 is raised to 1 and anything above 50 is
    // cut to 50.
    out.resize(std::min(out.size(), std::clamp<std::size_t>(limit, 1, 50)));
    return out;
}

}  // namespace vorlane::diagnostics
