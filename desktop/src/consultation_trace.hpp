#pragma once
// The trace of a Dozezariz consultation in the diagnostic journal: one trace
// id (also the consultation's run id) from the page's submission through its
// preflight checkpoints to the engine's reservation and seal, and the
// one-line UI error "{code} · {message} · {hint}" that the engine answers.
// Trace events hold only ids, codes, states and fixed French texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// The page's and the engine's trace events: code, level, state, fixed text,
// terminal and retryable flags.
struct TraceCode {
    std::string_view code;
    std::string_view level;
    std::string_view state;
    std::string_view message;
    bool terminal = false;
    bool retryable = false;
};

namespace trace {
// Failures: terminal and retryable, no deadline.
constexpr TraceCode failure(std::string_view code, std::string_view message) {
    return {code, "error", "failed", message, true, true};
}
constexpr TraceCode running(std::string_view code, std::string_view message) {
    return {code, "info", "running", message, false, false};
}
inline constexpr TraceCode kUiSubmit{"orch_ui_submit", "info", "requested",
                                     "Commande de consultation reçue par le backend ; contenu de mission non journalisé"};
inline constexpr TraceCode kBackendReceived =
    running("orch_backend_received", "Mission reçue par le moteur Dozezariz ; contenu non journalisé");
inline constexpr TraceCode kTaskEmpty = failure("orch_task_empty", "La mission reçue ne contient aucune tâche");
inline constexpr TraceCode kTeamEmpty =
    failure("orch_team_empty", "La mission reçue ne contient aucun agent sélectionné");
inline constexpr TraceCode kTeamInvalid =
    failure("orch_team_invalid", "L'équipe ou ses liaisons de session sont invalides");
inline constexpr TraceCode kBindingRejected =
    failure("operator_binding_rejected", "La capacité Operator active ne correspond pas à la demande exacte");
inline constexpr TraceCode kRequestDrift =
    failure("operator_request_drift", "La mission visible, l'équipe ou une session a changé après autorisation");
inline constexpr TraceCode kProjectMissing =
    failure("consultation_project_missing", "Le profil du projet de consultation est absent");
inline constexpr TraceCode kProjectReady =
    running("orch_project_ready", "Projet de consultation résolu ; chemin exclu du journal");
inline constexpr TraceCode kTargetNotSelected =
    failure("consultation_target_not_selected", "Une liaison de session vise un agent absent de l'équipe");
inline constexpr TraceCode kTargetDuplicated =
    failure("consultation_target_duplicated", "Deux liaisons de session concurrentes visent le même agent");
inline constexpr TraceCode kSessionsValidated =
    running("orch_sessions_validated", "Toutes les sessions sélectionnées sont liées au projet exact");
inline constexpr TraceCode kBoundaryUnavailable = failure(
    "consultation_boundary_unavailable", "La consultation cloud ne dispose pas d'une frontière Git vérifiable");
inline constexpr TraceCode kBoundaryReady = running("orch_boundary_ready", "Frontière de consultation lecture seule prête");
inline constexpr TraceCode kTombstoneCleanupFailed =
    failure("orch_cancel_tombstone_cleanup_failed", "Un ancien marqueur d'arrêt n'a pas pu être retiré");
inline constexpr TraceCode kReservationLockFailed =
    failure("orch_reservation_lock_failed", "Le verrou global de démarrage est indisponible");
inline constexpr TraceCode kConflictPilot =
    failure("orch_reservation_conflict", "Une boucle Pilote occupe déjà le moteur");
inline constexpr TraceCode kConflictPlan = failure("orch_reservation_conflict", "Un Work Plan occupe déjà le moteur");
inline constexpr TraceCode kConflictConsultation =
    failure("orch_reservation_conflict", "Une autre mission Dozezariz occupe déjà le moteur");
inline constexpr TraceCode kBindingExpiredBeforeStart =
    failure("operator_binding_expired_before_start", "La capacité Operator a expiré avant la réservation du run");
inline constexpr TraceCode kRunReserved =
    running("orch_run_reserved", "Run Dozezariz réservé ; contributions attendues sous deadline");
inline constexpr TraceCode kSealFailed =
    failure("orch_consultation_seal_failed", "La synthèse existe mais son reçu local n'a pas pu être scellé");
// The seal ends the consultation's run: a build that follows runs under a
// run id of its own, so nothing may be left waiting on this one. Were the seal
// not terminal, a consultation never built would count as a stale run (an
// error incident) once the seal's expiry passed.
inline constexpr TraceCode kSealed{
    "orch_consultation_sealed", "info", "consulted",
    "Consultation scellée ; synthèse brute exclue du journal et écriture non autorisée", true, false};
inline constexpr TraceCode kMissionSealed{
    "operator_mission_consultation_sealed", "info", "consulted",
    "Consultation scellée ; l'autorisation native initiale permet la construction bornée", true, false};
}  // namespace trace

// A UI error of the consultation: code, message and hint; `message` or
// `hint` may hold one "{}" that the caller fills.
struct UiError {
    std::string_view code;
    std::string_view message;
    std::string_view hint;
};

namespace ui {
inline constexpr UiError kProject{"ORCH-PROJECT", "Le projet sélectionné n'est pas accessible.",
                                  "Rafraîchis le registre puis relance le préflight."};
inline constexpr UiError kSession{"ORCH-SESSION", "La session {} n'est pas prête pour ce projet.",
                                  "Rouvre-la depuis la carte de l'agent puis rafraîchis."};
inline constexpr UiError kGitPreflight{"ORCH-GIT-PREFLIGHT", "Git n'est pas accessible dans le projet sélectionné.",
                                       "Vérifie le bridge WSL puis relance le préflight."};
inline constexpr UiError kReadonlyBoundary{"ORCH-READONLY-BOUNDARY",
                                           "Une consultation cloud exige un dépôt Git local vérifiable.",
                                           "Utilise uniquement les modèles locaux ou prépare un worktree Git."};
inline constexpr UiError kOperatorUnbound{"ORCH-OPERATOR-BINDING",
                                          "La consultation Operator n'est plus liée à la demande autorisée.",
                                          "Prépare puis autorise de nouveau la demande exacte."};
inline constexpr UiError kOperatorDrift{
    "ORCH-OPERATOR-BINDING", "La mission, le projet, l'équipe ou une session diffère de la demande Operator autorisée.",
    "Ferme la lane puis autorise de nouveau la demande exacte."};
inline constexpr UiError kBoundary{"ORCH-BOUNDARY", "Une mutation Git a été détectée pendant la consultation.",
                                   "Inspecte le dépôt puis restaure ou accepte les changements manuellement."};
inline constexpr UiError kGitCheck{"ORCH-GIT-CHECK", "Le contrôle final de lecture seule a échoué.",
                                   "Inspecte le diagnostic local avant de relancer."};
inline constexpr UiError kCancelled{"ORCH-CANCELLED", "La consultation a été annulée.",
                                    "Tu peux la relancer quand l'équipe est prête."};
inline constexpr UiError kRun{"ORCH-RUN", "La consultation n'a pas abouti.",
                              "Ouvre Diagnostics pour la cause bornée puis relance le préflight."};
inline constexpr UiError kNoSynthesis{"ORCH-NO-SYNTHESIS", "La consultation n'a produit aucune synthèse finale.",
                                      "Vérifie les contributions puis relance la mission."};
inline constexpr UiError kOperatorGone{"ORCH-OPERATOR-EXPIRED",
                                       "La demande Operator n'existe plus au moment du scellement.",
                                       "Prépare puis autorise une nouvelle demande."};
inline constexpr UiError kOperatorExpired{"ORCH-OPERATOR-EXPIRED",
                                          "La demande Operator a été annulée ou a expiré avant le scellement.",
                                          "Aucun Journey n'a été créé ; prépare une nouvelle demande."};
inline constexpr UiError kReceipt{"ORCH-RECEIPT",
                                  "La synthese est terminee mais son recu n'a pas pu etre scelle : {}",
                                  "Corrige le stockage local puis relance la consultation."};
}  // namespace ui

// "{code} · {message} · {hint}".
std::string orch_ui_error(std::string_view code, std::string_view message, std::string_view hint);
// The error's text, its one "{}" (in the message or the hint) filled with `fill`.
std::string orch_ui_error(const UiError& error, std::string_view fill = {});

// A trace id: 1 to 120 ASCII letters, digits, "_" or "-", after trimming.
bool is_trace_id(std::string_view trimmed);

// The run id of a consultation: the Operator request id when one is given
// (and the trace id, when also given, must equal it), else the trace id,
// else "o" and a new unique id. Both are trimmed; empty counts as not given.
Result<std::string> resolve_orch_trace_id(const std::optional<std::string>& trace_id,
                                          const std::optional<std::string>& operator_request_id);

// Appends one trace event (component "mission") to the journal.
Result<void> record_orch_trace_event(const config::Workspace& ws, std::string_view trace_id,
                                     std::string_view project_id, std::string_view level, std::string_view code,
                                     std::string_view state, std::string_view message, bool terminal, bool retryable,
                                     std::optional<std::uint64_t> deadline);
Result<void> record_orch_trace_event(const config::Workspace& ws, std::string_view trace_id,
                                     std::string_view project_id, const TraceCode& event,
                                     std::optional<std::uint64_t> deadline = std::nullopt);

// The page commands: open a trace for a submission (its id), and journal one
// of the page's preflight checkpoints.
Result<std::string> orch_trace_start(std::string_view project_id, const std::optional<std::string>& operator_request_id);
Result<void> orch_trace_checkpoint(std::string_view trace_id, std::string_view project_id, std::string_view stage);

}  // namespace vorlane::desktop
