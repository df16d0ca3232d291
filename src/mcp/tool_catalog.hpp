#pragma once
// A server's tool catalogue and what every catalogue does the same way: the
// tool entries of `tools/list`, the routing of `tools/call` (params, name,
// tool, unknown arguments, the tool's run, the result envelope) and the
// argument readers the Operator servers share.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/frame.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

// A tool's run: the workspace and its arguments object (empty when the call
// has none); the tool's payload or an error pair.
using ToolRun = std::function<RpcResult<Json>(const config::Workspace&, const Json& arguments)>;

struct Tool {
    std::string name;
    std::string title;
    std::string description;
    Json properties = Json::object();  // one schema per accepted argument
    std::vector<std::string> required;
    bool read_only = true;
    bool destructive = false;
    bool idempotent = true;
    ToolRun run;
};

Tool make_tool(std::string name, std::string title, std::string description, Json properties,
               std::vector<std::string> required, bool read_only, bool destructive, bool idempotent, ToolRun run);

// One catalogue entry: name, title, description, input schema and the
// annotations (the title again, the three hints, never open-world).
Json tool(std::string_view name, std::string_view title, std::string_view description, Json input_schema,
          bool read_only, bool destructive, bool idempotent);

// The object schema of a tool's arguments; no `required` member when none is.
Json object_schema(Json properties, const std::vector<std::string>& required = {});

// The entries of a catalogue, in its order.
Json tool_entries(const std::vector<Tool>& catalogue);

// The tool of that exact name, or none.
const Tool* find_tool(const std::vector<Tool>& catalogue, std::string_view name);

// `tools/call` over a catalogue: params must be an object with a string name
// naming a tool (else `unknown_tool` followed by the name), arguments of any
// other type than object count as none, and the first argument key in byte
// order that is not a property is refused before the tool reads any value.
// The tool's payload comes back wrapped as the tool result.
RpcResult<Json> call_catalog_tool(const std::vector<Tool>& catalogue, std::string_view unknown_tool,
                                  const config::Workspace& ws, const Json* params);

// One tool's run by name, without the envelope: the unknown name and the
// unknown argument keys are refused as above before the tool runs.
RpcResult<Json> catalog_payload(const std::vector<Tool>& catalogue, std::string_view unknown_tool,
                                const config::Workspace& ws, std::string_view name, const Json& arguments);

// Argument readers; every refusal has code -32602 and names the key. Lengths
// count Unicode scalar values of the untrimmed text; values come back trimmed.
// Absent or not a string: "{} string required"; empty once trimmed or too
// long: "{} length invalid".
RpcResult<std::string> required_string(const Json& arguments, std::string_view key, std::size_t max_chars);
// Absent: none. Not a string, empty once trimmed or too long: "{} string invalid".
RpcResult<std::optional<std::string>> optional_string(const Json& arguments, std::string_view key,
                                                      std::size_t max_chars);
// Absent: none. Anything but a non-negative integer: "{} integer required".
RpcResult<std::optional<std::uint64_t>> optional_u64(const Json& arguments, std::string_view key);
// `limit`: absent gives `fallback`; a non-negative integer is brought into
// 1..maximum; anything else is "limit integer required".
RpcResult<std::uint64_t> clamped_limit(const Json& arguments, std::uint64_t fallback, std::uint64_t maximum);

}  // namespace vorlane::mcp
