/*
 * Builds the `tools/list` entries and routes `tools/call` over a vector of Tool values that the
 * caller passes in each time; no state is kept between calls. A call goes from call_catalog_tool,
 * which checks the shape of params, to catalog_payload, which finds the tool and checks argument
 * names, then to the tool's own run, whose payload is wrapped on the way back. The first failure
 * ends the call and travels as an RpcResult error. The readers at the end check one argument's
 * type and size, which the routing leaves to the run.
 */
#include "mcp/tool_catalog.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace vorlane::mcp {

Tool make_tool(std::string name, std::string title, std::string description, Json properties,
               std::vector<std::string> required, bool read_only, bool destructive, bool idempotent, ToolRun run) {
    // The values fill Tool by position, so this order must follow the struct's members; swapping
    // two strings or two flags would still compile.
    return Tool{std::move(name),     std::move(title), std::move(description), std::move(properties),
                std::move(required), read_only,        destructive,            idempotent,
                std::move(run)};
}

Json tool(std::string_view name, std::string_view title, std::string_view description, Json input_schema,
          bool read_only, bool destructive, bool idempotent) {
    return Json{{"name", name},
                {"title", title},
                {"description", description},
                {"inputSchema", std::move(input_schema)},
                {"annotations", Json{{"title", title},
                                     {"readOnlyHint", read_only},
                                     {"destructiveHint", destructive},
                                     {"idempotentHint", idempotent},
                                     {"openWorldHint", false}}}};
}

Json object_schema(Json properties, const std::vector<std::string>& required) {
    Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) schema["required"] = required;
    return schema;
}

Json tool_entries(const std::vector<Tool>& catalogue) {
    // Starts as an array so that an empty catalogue gives [] and not null.
    Json list = Json::array();
    for (const auto& t : catalogue)
        list.push_back(tool(t.name, t.title, t.description, object_schema(t.properties, t.required), t.read_only,
                            t.destructive, t.idempotent));
    return list;
}

const Tool* find_tool(const std::vector<Tool>& catalogue, std::string_view name) {
    auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const Tool& t) { return t.name == name; });
    // The pointer leads into the caller's vector, so it is good only while that vector is
    // unchanged. With duplicate names the first entry wins.
    return it == catalogue.end() ? nullptr : &*it;
}

RpcResult<Json> call_catalog_tool(const std::vector<Tool>& catalogue, std::string_view unknown_tool,
                                  const config::Workspace& ws, const Json* params) {
    if (!params || !params->is_object()) return rpc_fail(kInvalidParams, "tools/call params object required");
    auto name_it = params->find("name");
    if (name_it == params->end() || !name_it->is_string()) return rpc_fail(kInvalidParams, "tools/call name required");
    const std::string& name = name_it->get_ref<const std::string&>();
    auto args_it = params->find("arguments");
    // A missing, null or array value becomes {} here, so the run can search its arguments as an
    // object.
    const Json arguments = args_it != params->end() && args_it->is_object() ? *args_it : Json::object();

    auto payload = catalog_payload(catalogue, unknown_tool, ws, name, arguments);
    if (!payload) return std::unexpected(payload.error());
    return tool_result(*payload);
}

RpcResult<Json> catalog_payload(const std::vector<Tool>& catalogue, std::string_view unknown_tool,
                                const config::Workspace& ws, std::string_view name, const Json& arguments) {
    const Tool* t = find_tool(catalogue, name);
    if (!t) return rpc_fail(kInvalidParams, std::string(unknown_tool) + std::string(name));
    // The arguments object keeps its keys in byte order, so the first refused
    // name is the one that sorts first.
    for (const auto& [key, value] : arguments.items())
        if (!t->properties.contains(key)) return rpc_fail(kInvalidParams, "Unknown argument: " + key);
    // `required` is not checked on this path, it only goes into the schema: a run must refuse an
    // absent argument itself, for instance through required_string.
    return t->run(ws, arguments);
}

RpcResult<std::string> required_string(const Json& arguments, std::string_view key, std::size_t max_chars) {
    auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_string())
        return rpc_fail(kInvalidParams, std::string(key) + " string required");
    const std::string& value = it->get_ref<const std::string&>();
    const std::string_view trimmed = text::trim(value);
    // The limit applies before trimming: with max_chars 4, " abc " has 5 characters and is refused
    // although "abc" would fit.
    if (trimmed.empty() || text::char_count(value) > max_chars)
        return rpc_fail(kInvalidParams, std::string(key) + " length invalid");
    return std::string(trimmed);
}

RpcResult<std::optional<std::string>> optional_string(const Json& arguments, std::string_view key,
                                                      std::size_t max_chars) {
    auto it = arguments.find(std::string(key));
    if (it == arguments.end()) return std::nullopt;
    if (!it->is_string()) return rpc_fail(kInvalidParams, std::string(key) + " string invalid");
    const std::string& value = it->get_ref<const std::string&>();
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty() || text::char_count(value) > max_chars)
        return rpc_fail(kInvalidParams, std::string(key) + " string invalid");
    return std::optional<std::string>(std::string(trimmed));
}

RpcResult<std::optional<std::uint64_t>> optional_u64(const Json& arguments, std::string_view key) {
    auto it = arguments.find(std::string(key));
    if (it == arguments.end()) return std::nullopt;
    // Read from the wire a non-negative integer is unsigned; a value built in
    // code may hold it as signed.
    if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
    // The sign is tested before the cast, which would turn -1 into a huge number. A float such as
    // 3.0 is refused too.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
    return rpc_fail(kInvalidParams, std::string(key) + " integer required");
}

RpcResult<std::uint64_t> clamped_limit(const Json& arguments, std::uint64_t fallback, std::uint64_t maximum) {
    auto limit = optional_u64(arguments, "limit");
    if (!limit) return std::unexpected(limit.error());
    // Tests the inner optional, not the number: a given 0 counts as present and does not select
    // the fallback, which is returned unclamped.
    if (!*limit) return fallback;
    // With maximum 50, 0 becomes 1 and 200 becomes 50. `maximum` must be at least 1, because
    // std::clamp is undefined when its bounds are crossed.
    return std::clamp<std::uint64_t>(**limit, 1, maximum);
}

}  // namespace vorlane::mcp
