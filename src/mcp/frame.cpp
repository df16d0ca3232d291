#include "mcp/frame.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "diagnostics/redaction.hpp"
#include "support/line_reader.hpp"
#include "support/text.hpp"
#include "support/json.hpp"
#include "support/system_error.hpp"

namespace vorlane::mcp {

namespace {

// The nesting and the values one message may hold (every scalar, array,
// object and member key), the same for every peer of the program: a line over
// them is answered as unparsable before its tree is built.
constexpr json::MessageBounds kBounds{};
static_assert(kBounds.max_nesting == kMaxNesting);

// The reply text with its id written as the request wrote it: an envelope's
// id sits first in a result ({"id":…,"jsonrpc":…,"result":…}) and just before
// "jsonrpc" at the end of an error ({"error":…,"id":…,"jsonrpc":"2.0"}).
std::string with_id_text(std::string reply, const Json& id, std::string_view raw) {
    const std::string as_written = id.dump();
    const std::string head = R"({"id":)" + as_written + ",";
    const std::string tail = R"(,"id":)" + as_written + R"(,"jsonrpc":"2.0"})";
    if (reply.starts_with(head)) return R"({"id":)" + std::string(raw) + reply.substr(head.size() - 1);
    if (reply.ends_with(tail))
        return reply.substr(0, reply.size() - tail.size()) + R"(,"id":)" + std::string(raw) +
               R"(,"jsonrpc":"2.0"})";
    return reply;
}

std::optional<std::string> dump_strict(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

Json error_reply(const Server& server, Json id, const RpcError& e) {
    return rpc_error(std::move(id), e.code,
                     server.redact_errors ? diagnostics::sanitize_message(e.message) : e.message);
}

// Writes all of `data`, retrying short writes and interruptions.
Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(syserr::text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A closed reading end must turn into a write error that ends the server with
// its message, not into a signal that kills the process silently.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() { previous_ = std::signal(SIGPIPE, SIG_IGN); }
    ~IgnoreSigpipe() {
        if (previous_ != SIG_ERR) std::signal(SIGPIPE, previous_);
    }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    void (*previous_)(int) = SIG_ERR;
};

}  // namespace

Json rpc_result(Json id, Json result) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["result"] = std::move(result);
    return reply;
}

Json rpc_error(Json id, std::int64_t code, std::string_view message) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["error"] = Json{{"code", code}, {"message", std::string(message)}};
    return reply;
}

Json initialize_result(const Server& server, const Json* params) {
    std::string version(kProtocolVersions[0]);
    if (params && params->is_object()) {
        auto asked = params->find("protocolVersion");
        if (asked != params->end() && asked->is_string()) {
            for (std::string_view known : kProtocolVersions)
                if (asked->get_ref<const std::string&>() == known) version = known;
        }
    }
    Json capabilities = Json::object();
    capabilities["tools"] = Json{{"listChanged", false}};
    if (server.resource_definitions) capabilities["resources"] = Json{{"subscribe", false}, {"listChanged", false}};
    capabilities["logging"] = Json::object();
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] =
        Json{{"name", server.name}, {"version", server.version}, {"description", server.description}};
    result["instructions"] = server.instructions;
    return result;
}

std::optional<Json> dispatch(const Server& server, const config::Workspace& ws, const Json& message) {
    if (!message.is_object()) return error_reply(server, nullptr, {kInvalidRequest, "Invalid Request"});
    const auto id = message.find("id");
    // An id is a string, a number or null; any other is not echoed back: the
    // request is invalid and its id unknown.
    const bool id_valid = id == message.end() || id->is_string() || id->is_number() || id->is_null();
    const auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
        return error_reply(server, id != message.end() && id_valid ? *id : Json(nullptr),
                           {kInvalidRequest, "Invalid Request"});
    // A message without a method name is no request: a response the client
    // sends to us, or a method that is not text. Nothing is sent back, or the
    // client would take our envelope for the answer to a call of its own.
    const auto method_it = message.find("method");
    if (method_it == message.end() || !method_it->is_string()) return std::nullopt;
    if (!id_valid) return error_reply(server, nullptr, {kInvalidRequest, "Invalid Request"});
    // A notification is neither answered nor executed.
    if (id == message.end()) return std::nullopt;
    const std::string& method = method_it->get_ref<const std::string&>();
    const auto params_it = message.find("params");
    const Json* params = params_it != message.end() ? &*params_it : nullptr;

    RpcResult<Json> outcome;
    if (method == "initialize") {
        outcome = initialize_result(server, params);
    } else if (method == "ping" || method == "logging/setLevel") {
        outcome = Json::object();
    } else if (method == "tools/list") {
        outcome = Json{{"tools", server.tool_definitions ? server.tool_definitions() : Json::array()}};
    } else if (method == "tools/call") {
        outcome = server.call_tool(ws, params);
    } else if (method == "resources/list") {
        outcome = Json{{"resources", server.resource_definitions ? server.resource_definitions() : Json::array()}};
    } else if (method == "resources/read" && server.read_resource) {
        outcome = server.read_resource(ws, params);
    } else if (method == "resources/templates/list") {
        outcome = Json{{"resourceTemplates", Json::array()}};
    } else if (method == "prompts/list") {
        outcome = Json{{"prompts", Json::array()}};
    } else {
        outcome = rpc_fail(kMethodNotFound, "Method not found: " + method);
    }
    if (!outcome) return error_reply(server, *id, outcome.error());
    return rpc_result(*id, std::move(*outcome));
}

std::optional<Json> parse_message(std::string_view line) { return json::parse_bounded(line, kBounds); }

std::optional<std::string> answer_line(const Server& server, const config::Workspace& ws, std::string_view line) {
    if (text::trim(line).empty()) return std::nullopt;
    auto message = parse_message(line);
    if (!message) return serialize_reply(error_reply(server, nullptr, {kParseError, "Parse error"}));
    auto reply = dispatch(server, ws, *message);
    if (!reply) return std::nullopt;
    std::string text = serialize_reply(*reply);
    // A double cannot hold every number (a fraction, an integer wider than 64
    // bits, a number past the largest double, read as infinite), and -0 reads
    // as the integer 0: such an id goes back as its own text, so that the
    // client can match the reply.
    const auto id = reply->find("id");
    if (id != reply->end() && json::loses_written_text(*id)) {
        if (auto raw = json::number_member_text(line, "id", kBounds)) return with_id_text(std::move(text), *id, *raw);
    }
    return text;
}

std::string serialize_reply(const Json& reply) {
    auto text = dump_strict(reply, -1);
    return text ? std::move(*text) : std::string(kSerializationErrorLine);
}

std::optional<std::string> pretty_text(const Json& value) { return dump_strict(value, 2); }

RpcResult<Json> tool_result(const Json& value) {
    auto text = pretty_text(value);
    if (!text) return rpc_fail(kInternalError, "Tool result serialization failed");
    Json result = Json::object();
    result["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(*text)}}});
    result["structuredContent"] = value;
    result["isError"] = false;
    return result;
}

Result<void> serve(const Server& server, const config::Workspace& ws, int in_fd, int out_fd, int err_fd) {
    IgnoreSigpipe sigpipe;
    files::LineReader reader(in_fd, kMaxLineBytes);
    std::string line;
    std::string error;
    for (;;) {
        std::optional<std::string> reply;
        switch (reader.next(line, error)) {
            case files::LineReader::Status::End: return {};
            case files::LineReader::Status::Error:
                (void)write_all(err_fd, server.read_failure_prefix + error + "\n");
                return {};
            case files::LineReader::Status::TooLong:
                reply = serialize_reply(error_reply(server, nullptr, {kParseError, "Parse error"}));
                break;
            case files::LineReader::Status::Line:
                // A line that is not UTF-8 ends the session: what came before
                // has been answered whole, nothing of this line is.
                if (!text::is_valid_utf8(line)) {
                    (void)write_all(err_fd, server.read_failure_prefix +
                                                "la ligne reçue n'est pas du texte UTF-8 valide\n");
                    return {};
                }
                reply = answer_line(server, ws, line);
                break;
        }
        if (!reply) continue;
        reply->push_back('\n');
        if (auto w = write_all(out_fd, *reply); !w) return fail("écriture MCP impossible : " + w.error());
    }
}

Result<void> serve_stdio(const Server& server) {
    // A workspace that cannot be read would be served as an empty one.
    const auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    (void)write_all(STDERR_FILENO, server.banner + "\n");
    return serve(server, *ws, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace vorlane::mcp
