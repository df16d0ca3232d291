#pragma once
// The stdio JSON-RPC 2.0 frame of the MCP servers: one message per line on
// standard input, one compact reply per line on standard output, nothing kept
// between requests. Written once; each server hands it its own parameters and
// tool (and resource) handlers.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::mcp {

using Json = json::Json;

// JSON-RPC error codes the frame itself sends.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// The protocol versions a client may ask for; any other request gets the first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// Written byte for byte when a reply cannot be serialised.
inline constexpr std::string_view kSerializationErrorLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Serialization error"}})";

// Arrays and objects may nest this deep in one message, no deeper.
inline constexpr std::size_t kMaxNesting = 128;

// Bytes of one input line; the rest of a longer line is skipped unread and the
// line is answered as unparsable.
inline constexpr std::size_t kMaxLineBytes = 8u << 20;

// An error a method handler hands back to the frame.
struct RpcError {
    std::int64_t code = kInternalError;
    std::string message;
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

inline std::unexpected<RpcError> rpc_fail(std::int64_t code, std::string message) {
    return std::unexpected(RpcError{code, std::move(message)});
}

// A method handler: the workspace and the request's params (null pointer when
// the request has none).
using Handler = std::function<RpcResult<Json>(const config::Workspace&, const Json* params)>;

// What makes one server differ from another.
struct Server {
    std::string name;
    std::string version;
    std::string description;
    std::string instructions;
    std::string banner;               // the line written on standard error at start
    std::string read_failure_prefix;  // followed by the error's text on standard error
    bool redact_errors = false;       // every error message through sanitize_message
    std::function<Json()> tool_definitions;
    Handler call_tool;                // returns the whole `tools/call` result
    // Servers without resources leave both empty: they advertise none, list
    // none and do not recognise `resources/read`.
    std::function<Json()> resource_definitions;
    Handler read_resource;
};

Json rpc_result(Json id, Json result);
// The message is sent as given; `dispatch` redacts it first for servers that ask.
Json rpc_error(Json id, std::int64_t code, std::string_view message);

Json initialize_result(const Server& server, const Json* params);

// The reply to one parsed message, or none when the message is a
// notification (no id) or has no method given as text (a response the
// client sends, a numeric method): those are never answered.
std::optional<Json> dispatch(const Server& server, const config::Workspace& ws, const Json& message);

// One line parsed as a JSON value, with the nesting limit and a limit of
// 100,000 values, both checked before the value is built; none when it does
// not parse or is over a limit. A number no double holds is read as the
// infinity of its sign (json::parse_bounded): every argument reader refuses
// it, and an id of that kind goes back as written.
std::optional<Json> parse_message(std::string_view line);

// The reply text (without line feed) for one line of input, or none when
// nothing is to be sent (a blank line, a notification). The reply's id is
// written as the line wrote it, also a number no double holds exactly.
std::optional<std::string> answer_line(const Server& server, const config::Workspace& ws, std::string_view line);

// Compact JSON as the wire carries it; the fixed serialisation-error line when
// the value cannot be written.
std::string serialize_reply(const Json& reply);

// The value pretty-printed with two spaces, or nothing when it cannot be written.
std::optional<std::string> pretty_text(const Json& value);

// The `tools/call` result that wraps a tool's value: its pretty text as the
// one content item, the value as structured content, "isError" false.
RpcResult<Json> tool_result(const Json& value);

// Serves on the given descriptors until the input ends (success), a line
// cannot be read (the failure on `err_fd`, success) or a reply cannot be
// written (that error).
Result<void> serve(const Server& server, const config::Workspace& ws, int in_fd, int out_fd, int err_fd);

// Resolves the workspace, writes the banner and serves standard input and output.
Result<void> serve_stdio(const Server& server);

}  // namespace vorlane::mcp
