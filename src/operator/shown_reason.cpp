/*
 * Turns a recorded reason into text a control view may show. A reason passes unchanged when absent
 * or when it equals, character for character, one of the Operator's fixed texts; otherwise a
 * French sentence is built from the status and the stage alone, so nothing of the original text is
 * copied into it.
 */
#include "operator/shown_reason.hpp"

#include <array>

#include "operator/advance.hpp"
#include "operator/build_run.hpp"
#include "operator/finish.hpp"
#include "operator/launch.hpp"
#include "operator/transitions.hpp"

namespace vorlane::operator_ {

namespace {

// Reasons the Operator writes in its own words, whole: none names a pane, a
// path, a prompt or what a model said.
bool own_words(std::string_view reason) {
    // Keep the array size equal to the number of entries: a spare element would be an empty view,
    // and an empty reason would then count as the Operator's own.
    static constexpr std::array<std::string_view, 11> kOwn = {
        operator_execution::kCancelledText,
        operator_execution::kCancelledBeforeLaunch,
        operator_execution::kBudgetSpent,
        operator_execution::kBuildFailedText,
        operator_execution::kBuildSuspended,
        operator_execution::kCancelRequested,
        operator_execution::kStopRequested,
        operator_execution::kPreflightResumed,
        operator_execution::kConsultationResumed,
        operator_execution::kNoSynthesis,
        kRevokedByClient,
    };
    for (std::string_view own : kOwn)
        if (reason == own) return true;
    return false;
}

std::string_view what_happened(std::string_view status) {
    if (status == "failed") return "échec";
    if (status == "paused") return "pause";
    if (status == "cancelled" || status == "cancelling") return "annulation";
    if (status == "declined") return "refus";
    return "incident";
}

}  // namespace

std::optional<std::string> shown_reason(const std::optional<std::string>& reason, std::string_view status,
                                        std::string_view stage) {
    if (!reason || own_words(*reason)) return reason;
    // Status "failed" with stage "build" begins "échec à l'étape « build »"; without a stage the
    // sentence begins "échec".
    std::string said(what_happened(status));
    if (!stage.empty()) said += " à l'étape « " + std::string(stage) + " »";
    return said + " ; le détail (qui peut nommer un terminal, un chemin ou un texte d'agent) reste en local, "
                  "hors de cette vue";
}

}  // namespace vorlane::operator_
