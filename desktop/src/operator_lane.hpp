#pragma once
// The Operator lane: the desktop's way to consult a request that an AI client
// prepared over MCP. Two slots in process memory: the armed request, for
// which the user gave a native, one-shot consent good for 900 seconds, and
// the active request, claimed through the lane, whose consultation runs or
// waits for its seal. Request records change only through the Operator
// operations; the lane keeps nothing on disk and starts empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "consultation_seal.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::operator_ {
struct OperatorRequest;
}

namespace vorlane::desktop {

struct LaneState {
    std::uint64_t enabled_until = 0;
    std::optional<std::string> armed_request_id;
    std::optional<std::string> armed_request_sha256;
    bool armed_mission = false;
    std::optional<std::string> active_request_id;
    std::optional<std::string> active_request_sha256;
    std::uint64_t active_until = 0;
    bool active_mission = false;
    std::vector<OperatorTargetBindingDto> active_bindings;
};

// LANE: the lane of this process, empty at start.
BreakableMutex<LaneState>& operator_lane();

// How long a consent arms the lane, and how long an active consultation may
// take to its seal.
inline constexpr std::uint64_t kLaneWindow = 900;

// The page's view of a request, without target bindings.
OperatorRequestDto request_dto(const operator_::OperatorRequest& request);

// The lane status once both slots' expiry is applied (an expired active
// request is marked failed).
Result<OperatorLaneStatusDto> current_status_for(const config::Workspace& ws);
// The request whose consultation the lane serves, none when no request is active.
Result<std::optional<ActiveOperatorContext>> active_context();
// Passes only for the active request, before its deadline.
Result<void> require_active_for(const config::Workspace& ws, std::string_view request_id,
                                std::string_view request_sha256);
// Empties the active slot when it holds exactly that pair.
Result<void> clear_active(std::string_view request_id, std::string_view request_sha256);

// The nine page commands.
Result<OperatorLaneStatusDto> operator_lane_status();
Result<OperatorLaneStatusDto> operator_lane_enable(ConsentDialog& consent, std::string_view request_id,
                                                   std::string_view request_sha256);
Result<OperatorLaneStatusDto> operator_lane_disable();
Result<OperatorRequestDto> operator_lane_claim(std::string_view request_id, std::string_view request_sha256);
Result<OperatorRequestDto> operator_lane_decline(std::string_view request_id, std::string_view request_sha256,
                                                 std::string_view reason);
Result<OperatorRequestDto> operator_lane_mark_consulted(std::string_view request_id, std::string_view request_sha256,
                                                        std::string_view consultation_id,
                                                        std::string_view team_sha256);
Result<OperatorRequestDto> operator_lane_mark_failed(std::string_view request_id, std::string_view request_sha256,
                                                     std::string_view reason);
Result<OperatorLaneStatusDto> operator_lane_mark_claim_blocked(std::string_view request_id,
                                                               std::string_view request_sha256,
                                                               std::string_view reason);
Result<OperatorRequestDto> operator_lane_abort_active();

}  // namespace vorlane::desktop
