#pragma once
// Preparation of an Operator request: checks that the request could run on a
// configured project with an eligible team, then stores it "pending" with an
// expiry and a one-time revoke token, or returns the identical live request
// already stored. Approves nothing, starts no agent, writes nothing into any
// project.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/availability.hpp"
#include "operator/request.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::operator_ {

inline constexpr std::uint64_t kMinTtl = 60;
inline constexpr std::uint64_t kMaxTtl = 900;
inline constexpr std::size_t kMaxLiveRequests = 20;

struct PrepareResult {
    OperatorRequest request;
    // "rv" and 64 lower-case hexadecimal digits; only for a new request, and
    // only here: the store keeps its SHA-256.
    std::optional<std::string> revoke_token;
    bool deduplicated = false;
};

// `prefix` followed by 32 bytes of the system random source in lower-case
// hexadecimal; "alea systeme indisponible" when the source cannot be read.
Result<std::string> random_capability(std::string_view prefix);

Result<PrepareResult> prepare_with_availability(const config::Workspace& ws, std::string_view project_id,
                                                std::string_view task, const std::vector<std::string>& requested,
                                                std::string_view intent, std::uint64_t ttl_seconds,
                                                const OperatorAvailabilitySnapshot& snapshot);

}  // namespace vorlane::operator_
