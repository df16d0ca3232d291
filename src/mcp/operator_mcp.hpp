#pragma once
// The Operator preparation server (`vorlane operator-mcp`): checks whether a
// project and a team are ready, prepares, reads, lists and revokes Operator
// requests, on the shared stdio frame. It never approves, claims, launches or
// cancels anything: the only changes it asks of the Operator layer are a new
// pending request and the revocation of a pending one. Errors go out exactly
// as built; the Operator layer's French refusals reach the client unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/frame.hpp"
#include "mcp/tool_catalog.hpp"
#include "operator/availability.hpp"
#include "operator/request.hpp"

namespace vorlane::operator_mcp {

using Json = mcp::Json;
using mcp::RpcResult;

inline constexpr std::string_view kServerName = "Vorlane Operator";
inline constexpr std::string_view kServerVersion = "0.1.0";
// A refusal of the Operator layer, and a preflight for a project that is not configured.
inline constexpr std::int64_t kOperatorRefusal = -32010;
// A request that cannot be loaded.
inline constexpr std::int64_t kRequestNotFound = -32004;

inline constexpr std::string_view kPreflightSchema = "vorlane.operator.preflight.v4";
inline constexpr std::string_view kProjectEligibilitySchema = "vorlane.operator.project-eligibility.v1";
inline constexpr std::string_view kRequestViewSchema = "vorlane.operator.request-view.v1";
inline constexpr std::string_view kPrepareResultSchema = "vorlane.operator.prepare-result.v1";
inline constexpr std::string_view kRequestListSchema = "vorlane.operator.request-list.v1";

// The server's parameters for the frame.
const mcp::Server& server();
// Resolves the workspace, writes the banner and serves standard input and output.
Result<void> serve_stdio();
// The reply to one message, as the frame would send it.
std::optional<Json> dispatch(const config::Workspace& ws, const Json& message);
Json initialize_result(const Json* params);
// The five tool entries, in catalogue order.
Json tool_definitions();
RpcResult<Json> call_tool(const config::Workspace& ws, const Json* params);

// The readers this server adds to the shared ones; refusals have code -32602.
using mcp::optional_string;
using mcp::optional_u64;
using mcp::required_string;
using mcp::tool;
// `agents`: absent gives an empty list; not an array "agents array required";
// 7 items or more "agents has too many items"; an item that is not a string,
// is longer than 120 bytes or empty once trimmed "agents item invalid". The
// items come back trimmed, in order.
RpcResult<std::vector<std::string>> optional_string_array(const Json& arguments);
// The preflight's agents: trimmed, ASCII lower-cased, at most 120 bytes of
// [a-z0-9-_.:], a roster name, each once; any refusal is
// "Invalid or duplicate Operator agent".
RpcResult<std::vector<std::string>> normalize_preflight_agents(const std::vector<std::string>& names);

// The preflight view ("vorlane.operator.preflight.v4") of the configured
// projects, or of one of them with a team and an intent, on one snapshot.
RpcResult<Json> preflight_payload(const config::Workspace& ws, const std::optional<std::string>& project_id,
                                  const std::vector<std::string>& agents, std::string_view intent,
                                  const operator_::OperatorAvailabilitySnapshot& snapshot);
// The agent names of the dialog blocker codes (approval, quota, trust,
// authentication), each once, in order of first appearance.
std::vector<std::string> dialog_agents_from_blockers(const std::vector<std::string>& blocker_codes);

// The request view ("vorlane.operator.request-view.v1"): the request with its
// effective status, never its task text or its digests other than the task's.
Json request_payload(const config::Workspace& ws, const operator_::OperatorRequest& request);

}  // namespace vorlane::operator_mcp
