#pragma once
// The Operator control server (`vorlane operator-control-mcp`): carries the
// user's conversational GO for one prepared request, then reads, lists,
// resumes and cancels the executions a GO creates, on the shared stdio frame.
// It prepares nothing and changes no record itself: every change is an
// operation of the Operator layer, whose French refusals reach the client
// unchanged. The GO is the client's declaration that the user said "GO" in
// the conversation, not a proof that a human acted; the results say so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/frame.hpp"
#include "mcp/tool_catalog.hpp"
#include "operator/execution.hpp"

namespace vorlane::operator_control_mcp {

using Json = mcp::Json;
using mcp::RpcResult;

inline constexpr std::string_view kServerName = "Vorlane Operator Control";
inline constexpr std::string_view kServerVersion = "0.1.0";
// A refusal or failure of the Operator layer.
inline constexpr std::int64_t kOperatorRefusal = -32020;
// An execution that cannot be found.
inline constexpr std::int64_t kExecutionNotFound = -32004;

inline constexpr std::string_view kGoResultSchema = "vorlane.operator.go-result.v1";
inline constexpr std::string_view kResumeResultSchema = "vorlane.operator.resume-result.v1";
inline constexpr std::string_view kExecutionViewSchema = "vorlane.operator.execution-view.v2";
inline constexpr std::string_view kExecutionListSchema = "vorlane.operator.execution-list.v2";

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
// One tool's payload by name (unknown names and argument keys refused first).
RpcResult<Json> tool_payload(const config::Workspace& ws, std::string_view name, const Json& arguments);

using mcp::optional_string;
using mcp::required_string;
using mcp::rpc_error;
using mcp::rpc_result;
using mcp::tool;

// The execution view ("vorlane.operator.execution-view.v2"): the record
// without its contract digests, plan file, launch time or stored-content
// flags, with a derived progress block read against the clock once.
Json execution_payload(const operator_execution::OperatorExecution& execution);

}  // namespace vorlane::operator_control_mcp
