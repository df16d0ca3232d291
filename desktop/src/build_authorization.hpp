#pragma once
// The human GO of a build: a build runs only from the sealed consultation,
// after the user accepted it in a native dialog, and with the one-time token
// that the GO handed to the page, of which the seal keeps only the SHA-256.
// The build reserves the plan slot after checking the seal and the token
// again, and commits the GO once its plan and continuity state are written:
// the seal is then consumed and the journey receipt moves to building. A
// build that fails before its run gives the slot and the journey back.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app.hpp"
#include "consultation_seal.hpp"
#include "records.hpp"
#include "requests.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// How long a GO token may start a build, in seconds.
inline constexpr std::uint64_t kBuildTokenLifetime = 90;

// The refusal of a build whose stop was asked while its GO was pending: the
// dialog was still asking, or the build had not taken the plan slot yet.
inline constexpr std::string_view kStoppedBeforeStart =
    "ORCH-CANCELLED · construction annulée avant son départ : arrêt demandé pendant le GO";

// The request must be the sealed consultation, unconsumed, buildable and not
// expired: same id, project, task, synthesis and team.
Result<void> validate_consultation(const OrchConsultationSeal& seal, const OrchBuildRequest& request,
                                   std::uint64_t now);

// validate_consultation, then the request's token: "go" and 64 hexadecimal
// digits, not expired, its digest the one the seal keeps.
Result<void> validate_build_authorization(const OrchConsultationSeal& seal, const OrchBuildRequest& request,
                                          std::uint64_t now);

// The page's GO: checks the request, asks the user (unless the Operator
// lane's mission consent stands for it), checks again and issues the token.
Result<OrchBuildAuthorizationDto> orch_build_authorize(ConsentDialog& consent, EngineSlots& slots,
                                                       const OrchBuildRequest& request);

// Forgets the pending GO of this consultation (a build that ends before
// taking the plan slot leaves no stop waiting for it).
void forget_pending_go(EngineSlots& slots, std::string_view consultation_id);

// Takes the plan slot for the build `run_id` once the seal and the token
// check (and, for a consultation of an Operator request, that request).
Result<void> reserve_build_slot(EngineSlots& slots, const config::Workspace& ws, const OrchBuildRequest& request,
                                std::string_view run_id, const std::filesystem::path& stop_file);

// Commits the GO of the build that holds the plan slot and has begun its
// continuity state: journey authorized then building, seal consumed.
Result<void> commit_build_slot(EngineSlots& slots, const config::Workspace& ws, const OrchBuildRequest& request,
                               std::string_view run_id);

// Gives back what the build `run_id` took when it did not run: the slot, the
// seal's consumption and the journey's authorization. Never fails; does
// nothing once the slot no longer holds that run.
void release_build_slot(EngineSlots& slots, const config::Workspace& ws, std::string_view run_id,
                        std::string_view consultation_id);

}  // namespace vorlane::desktop
