// The incidents view: journal incidents, unreadable state files, tmux that
// cannot be inspected and agent sessions waiting on a human, gathered by fixed
// rules, ordered, counted and cut.
#include <algorithm>
#include <array>

#include "diagnostics/incidents.hpp"
#include "mcp/views.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace {

constexpr std::string_view kSchema = diagnostics::kIncidentSchema;

struct PersistenceKind {
    std::string_view code;
    std::string_view label;
    std::uint64_t PersistenceHealth::*unreadable;
};

constexpr std::array<PersistenceKind, 5> kPersistenceKinds = {{
    {"project_profile_unreadable", "fiche(s) projet", &PersistenceHealth::unreadable_project_profiles},
    {"plan_state_unreadable", "état(s) de plan", &PersistenceHealth::unreadable_plan_states},
    {"pilot_receipt_unreadable", "reçu(s) pilote", &PersistenceHealth::unreadable_pilot_receipts},
    {"journey_state_unreadable", "reçu(s) de parcours", &PersistenceHealth::unreadable_journeys},
    {"continuity_state_unreadable", "registre(s) de continuité", &PersistenceHealth::unreadable_continuity_states},
}};

struct SessionStateRule {
    std::string_view state;
    std::string_view severity;
    std::string_view likely_cause;
    std::string_view next_check;
};

constexpr std::array<SessionStateRule, 5> kSessionStates = {{
    {"unknown", "warning", "L'état du client officiel n'est pas reconnu de façon sûre.",
     "Inspecter visuellement la session ; aucune injection ne doit être autorisée."},
    {"interactive", "warning", "Un choix ou un brouillon humain bloque la session officielle.",
     "Terminer ou annuler l'interaction dans la session avant toute injection."},
    {"quota_dialog", "error", "Le client officiel attend une décision humaine liée au quota ou au modèle.",
     "Résoudre le dialogue dans la session officielle avant de reprendre la mission."},
    {"authentication", "error", "Le client officiel demande une authentification.",
     "Se reconnecter dans la session officielle, puis relancer le préflight."},
    {"approval_dialog", "warning", "Le client officiel attend une approbation humaine de commande.",
     "Examiner puis accepter ou refuser la commande dans la session officielle ; Vorlane ne valide jamais à la "
     "place de l'utilisateur."},
}};

Json base_incident(std::string_view code, std::string_view component, std::string_view severity, bool retryable,
                   std::string_view source) {
    return Json{{"schema", kSchema},       {"code", code},
                {"component", component},  {"confidence", "high"},
                {"severity", severity},    {"status", "open"},
                {"retryable", retryable},  {"source", source},
                {"raw_content_stored", false}, {"personal_paths_stored", false}};
}

Json persistence_incident(const PersistenceKind& kind, std::uint64_t count) {
    Json i = base_incident(kind.code, "persistence", "warning", false, "persistence_snapshot");
    i["incident_id"] = "incident-" + std::string(kind.code);
    i["likely_cause"] =
        std::to_string(count) + " " + std::string(kind.label) + " ne correspondent pas au schéma courant.";
    i["next_check"] = "Conserver le fichier pour audit, puis migrer ou archiver explicitement son schéma.";
    return i;
}

Json inspection_incident() {
    Json i = base_incident("session_inspection_unavailable", "sessions", "error", true, "session_snapshot");
    i["incident_id"] = "incident-session-inspection-unavailable";
    i["likely_cause"] = "Le transport tmux n'a pas pu être inspecté.";
    i["next_check"] = "Vérifier que tmux est disponible, puis relire les sessions.";
    i["project_id"] = nullptr;
    i["provider"] = nullptr;
    i["session_ref"] = nullptr;
    return i;
}

void add_session_incidents(const Json& sessions, Json& gathered) {
    auto list = sessions.find("sessions");
    if (list == sessions.end() || !list->is_array()) return;
    for (const Json& s : *list) {
        if (!s.is_object()) continue;
        auto provider = s.find("provider");
        if (provider == s.end() || !provider->is_string() || provider->get_ref<const std::string&>().empty())
            continue;
        auto state_it = s.find("state");
        const std::string state =
            state_it != s.end() && state_it->is_string() ? state_it->get<std::string>() : std::string("unknown");
        auto rule = std::find_if(kSessionStates.begin(), kSessionStates.end(),
                                 [&](const SessionStateRule& r) { return r.state == state; });
        if (rule == kSessionStates.end()) continue;
        auto ref_it = s.find("session_ref");
        const std::string ref =
            ref_it != s.end() && ref_it->is_string() ? ref_it->get<std::string>() : std::string("session-unknown");
        auto project = s.find("project_id");
        Json i = base_incident("session_" + state, "sessions", rule->severity, true, "session_snapshot");
        i["incident_id"] = "incident-" + ref + "-" + state;
        i["likely_cause"] = rule->likely_cause;
        i["next_check"] = rule->next_check;
        i["project_id"] = project != s.end() ? *project : Json(nullptr);
        i["provider"] = *provider;
        i["session_ref"] = ref;
        gathered.push_back(std::move(i));
    }
}

bool is_text(const Json& i, const char* key, std::string_view value) {
    auto it = i.find(key);
    return it != i.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

int severity_rank(const Json& i) {
    if (is_text(i, "severity", "critical")) return 3;
    if (is_text(i, "severity", "error")) return 2;
    if (is_text(i, "severity", "warning")) return 1;
    return 0;
}

std::uint64_t detected_at(const Json& i) {
    auto it = i.find("detected_at");
    if (it == i.end()) return 0;
    auto v = json::as_u64(*it);
    return v.value_or(0);
}

// Open first, then more severe, then newer, then by incident id (an entry
// without a textual id first).
bool sorts_before(const Json& a, const Json& b) {
    const bool open_a = is_text(a, "status", "open");
    const bool open_b = is_text(b, "status", "open");
    if (open_a != open_b) return open_a;
    const int rank_a = severity_rank(a);
    const int rank_b = severity_rank(b);
    if (rank_a != rank_b) return rank_a > rank_b;
    const auto at_a = detected_at(a);
    const auto at_b = detected_at(b);
    if (at_a != at_b) return at_a > at_b;
    auto id_a = a.find("incident_id");
    auto id_b = b.find("incident_id");
    const bool text_a = id_a != a.end() && id_a->is_string();
    const bool text_b = id_b != b.end() && id_b->is_string();
    if (text_a != text_b) return !text_a;
    if (!text_a) return false;
    return id_a->get_ref<const std::string&>() < id_b->get_ref<const std::string&>();
}

}  // namespace

Json incidents_payload_from_sessions(const config::Workspace& ws, const Json& sessions, std::size_t limit,
                                     bool include_resolved) {
    Json gathered = Json::array();
    for (const auto& incident : diagnostics::incidents(ws, diagnostics::kIncidentsLimit, include_resolved)) {
        Json i = Json(incident.to_json());
        i["source"] = "diagnostic_event";
        gathered.push_back(std::move(i));
    }
    const auto health = persistence_health(ws);
    for (const auto& kind : kPersistenceKinds) {
        const std::uint64_t count = health.*kind.unreadable;
        if (count > 0) gathered.push_back(persistence_incident(kind, count));
    }
    auto available = sessions.find("available");
    if (available != sessions.end() && available->is_boolean() && !available->get<bool>())
        gathered.push_back(inspection_incident());
    else
        add_session_incidents(sessions, gathered);

    auto& list = gathered.get_ref<Json::array_t&>();
    std::stable_sort(list.begin(), list.end(), sorts_before);

    std::uint64_t open = 0, critical = 0, stale = 0;
    for (const auto& i : list) {
        if (is_text(i, "status", "open")) {
            ++open;
            if (is_text(i, "severity", "critical")) ++critical;
        }
        if (is_text(i, "code", diagnostics::kStaleIncidentCode)) ++stale;
    }
    const std::size_t total = list.size();
    const std::size_t keep = limit == 0 ? 1 : std::min(limit, diagnostics::kIncidentsLimit);
    if (list.size() > keep) list.resize(keep);

    Json view = Json::object();
    view["schema"] = "vorlane.mcp.incidents.v1";
    view["analysis"] = "deterministic_rules_only";
    view["include_resolved"] = include_resolved;
    view["total_count"] = total;
    view["open_count"] = open;
    view["critical_count"] = critical;
    view["stale_run_count"] = stale;
    view["returned_count"] = list.size();
    view["incidents"] = std::move(gathered);
    view["read_only"] = true;
    view["raw_content_included"] = false;
    view["personal_paths_included"] = false;
    return view;
}

Json incidents_payload(const config::Workspace& ws, std::size_t limit, bool include_resolved) {
    return incidents_payload_from_sessions(ws, sessions_payload(ws), limit, include_resolved);
}

}  // namespace vorlane::mcp
