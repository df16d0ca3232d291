#pragma once
// The read-only diagnostic MCP server (`vorlane mcp`): ten tools and eight
// resources over the views of the workspace, on the shared stdio frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/frame.hpp"

namespace vorlane::mcp {

inline constexpr std::int64_t kResourceNotFound = -32002;

// The server's parameters for the frame.
const Server& diagnostic_server();

// Resolves the workspace and serves standard input and output.
Result<void> serve_stdio();

// The reply to one message, as the frame would send it.
std::optional<Json> dispatch(const config::Workspace& ws, const Json& message);

// The ten tool definitions, in catalogue order.
Json tool_definitions();
Json tool_definition(std::string_view name, std::string_view title, std::string_view description,
                     Json input_schema);
Json no_arg_tool(std::string_view name, std::string_view title, std::string_view description);

// The eight resource entries, in catalogue order.
Json resource_definitions();

// `tools/call`: the tool result of the named view, or an error pair.
RpcResult<Json> call_tool(const config::Workspace& ws, const Json* params);
// `resources/read`: the contents of one resource, or an error pair.
RpcResult<Json> read_resource(const config::Workspace& ws, const Json* params);

// Argument readers over the arguments object; every refusal has code -32602.
RpcResult<std::string> required_id(const Json& arguments, std::string_view key);
RpcResult<std::uint64_t> bounded_limit(const Json& arguments, std::uint64_t fallback, std::uint64_t maximum);
RpcResult<std::optional<bool>> optional_bool(const Json& arguments, std::string_view key);

// Up to five recent run ids (plan states, then receipts, then journal runs),
// for the hint that follows a refused run_id.
std::vector<std::string> recent_run_ids(const config::Workspace& ws);

}  // namespace vorlane::mcp
