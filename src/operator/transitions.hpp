#pragma once
// The moves of a prepared request. Each changing operation proves knowledge
// of the exact request (its id and immutable digest), checks its status and
// expiry under the store's locks, rewrites the whole record and then leaves
// one event in the journal; a refusal changes no file and records nothing.

#include <optional>
#include <string>
#include <string_view>

#include "operator/request.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::operator_ {

// The reason of a request its MCP client revoked before it was taken up.
inline constexpr std::string_view kRevokedByClient = "revoquee par le client MCP avant prise en charge";

// A request with its effective status.
struct OperatorStatus {
    OperatorRequest request;
    // "expired", else the status of its consultation receipt when that reads,
    // else the request's own status.
    std::string status;
    std::optional<std::string> journey_status;
    bool expired = false;
};

// "pending" to "claimed": the request's one-shot capability is consumed.
Result<OperatorRequest> claim(const config::Workspace& ws, std::string_view request_id,
                              std::string_view request_sha256);
// The claimed, live request as stored, for a restarted executor; no lock,
// no write, no event.
Result<OperatorRequest> resume_claim(const config::Workspace& ws, std::string_view request_id,
                                     std::string_view request_sha256);
// "claimed" to "consulted", linked to the consultation receipt that is bound
// to this request and sealed with the team digest.
Result<OperatorRequest> mark_consulted(const config::Workspace& ws, std::string_view request_id,
                                       std::string_view request_sha256, std::string_view consultation_id,
                                       std::string_view team_sha256);
// "claimed" to "failed", with the redacted reason.
Result<OperatorRequest> mark_failed(const config::Workspace& ws, std::string_view request_id,
                                    std::string_view request_sha256, std::string_view reason);
// "pending" or "claimed" to "declined", with the redacted reason.
Result<OperatorRequest> decline(const config::Workspace& ws, std::string_view request_id,
                                std::string_view request_sha256, std::string_view reason);
// "pending" to "revoked", with the token handed out at preparation.
Result<OperatorRequest> revoke_pending(const config::Workspace& ws, std::string_view request_id,
                                       std::string_view request_sha256, std::string_view revoke_token);

OperatorStatus status(const config::Workspace& ws, const OperatorRequest& request);

}  // namespace vorlane::operator_
