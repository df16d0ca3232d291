/*
 * Publishes read views of a workspace over MCP, both as tools that take arguments and as resources
 * read by URI. Two catalogues, each built on first use and then kept, drive everything: the
 * listings and the lookups go through the same one, so an entry added there is both announced and
 * reachable. A tool's handler first checks its arguments with the small validators, and a refusal
 * returns before any payload is built. The server description gathers these functions as
 * callbacks, and the stdio loop and the single-message dispatch both hand that one description to
 * the shared MCP code.
 */
#include "mcp/diagnostic_server.hpp"

#include <algorithm>
#include <functional>

#include "diagnostics/runs.hpp"
#include "mcp/tool_catalog.hpp"
#include "mcp/views.hpp"
#include "pilot/receipts.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace {

// Only declares the range to the client; the handler enforces it through bounded_limit. The
// maximum given here must equal the one passed there, or the schema would promise values that are
// refused.
Json limit_schema(std::uint64_t maximum) {
    return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}};
}

// Only a missing key means "no filter". A null, an empty string or a malformed id is refused by
// required_id, so a mistyped filter does not silently widen the answer to every component.
RpcResult<std::optional<std::string>> optional_component(const Json& arguments) {
    if (!arguments.contains("component")) return std::nullopt;
    auto id = required_id(arguments, "component");
    if (!id) return std::unexpected(id.error());
    return std::optional<std::string>(std::move(*id));
}

// Keeps the error code and extends the message with ids the caller can use for its next attempt,
// or "(aucun)" when there are none.
std::unexpected<RpcError> run_id_refusal(const config::Workspace& ws, const RpcError& e) {
    const auto ids = recent_run_ids(ws);
    return rpc_fail(e.code, e.message + ". Utilise vorlane_list_runs d'abord. run_id récents: " +
                                (ids.empty() ? std::string("(aucun)") : text::join(ids, ", ")));
}

// Every diagnostic tool only reads.
Tool read_only_tool(std::string name, std::string title, std::string description, Json properties, ToolRun run,
                    std::vector<std::string> required = {}) {
    Tool t;
    t.name = std::move(name);
    t.title = std::move(title);
    t.description = std::move(description);
    t.properties = std::move(properties);
    t.required = std::move(required);
    t.run = std::move(run);
    return t;
}

const std::vector<Tool>& tools() {
    // Built once, on the first call, and kept until the program ends, so references into it stay
    // valid. The initialization of a local static is also guarded against concurrent first calls.
    static const std::vector<Tool> catalogue = [] {
        std::vector<Tool> t;
        t.push_back(read_only_tool("vorlane_get_status", "État de Vorlane", "Lit l'état borné du journal et des reçus persistés.",
                     Json::object(),
                     [](const config::Workspace& ws, const Json&) -> RpcResult<Json> { return status_payload(ws); }));
        t.push_back(read_only_tool("vorlane_list_projects", "Projets Vorlane",
                     "Liste les fiches projet sans exposer leurs chemins ni coordonnées distantes.", Json::object(),
                     [](const config::Workspace& ws, const Json&) -> RpcResult<Json> {
                         return projects_payload(ws);
                     }));
        t.push_back(read_only_tool("vorlane_inspect_sessions", "Sessions IA",
                     "Inspecte en lecture seule la disponibilité des clients officiels sans retourner le terminal, les "
                     "cibles tmux ou les chemins.",
                     Json::object(),
                     [](const config::Workspace& ws, const Json&) -> RpcResult<Json> {
                         return sessions_payload(ws);
                     }));
        t.push_back(read_only_tool("vorlane_list_runs", "Runs récents",
                     "Liste les derniers runs, reçus et plans persistés sans contenu brut.",
                     Json{{"limit", limit_schema(50)}},
                     [](const config::Workspace& ws, const Json& args) -> RpcResult<Json> {
                         // A missing limit gives 20 rows. 51 is refused, not lowered to 50.
                         auto limit = bounded_limit(args, 20, 50);
                         if (!limit) return std::unexpected(limit.error());
                         return runs_payload(ws, *limit);
                     }));
        t.push_back(read_only_tool("vorlane_get_run", "Chronologie d'un run",
                     "Lit les événements nettoyés et les reçus d'un run exact.",
                     Json{{"run_id", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 120}}},
                          {"limit", limit_schema(200)}},
                     [](const config::Workspace& ws, const Json& args) -> RpcResult<Json> {
                         // The id is checked before the limit, so a call with both wrong gets the
                         // list of recent runs. A well-formed id that matches no run is not caught
                         // here; it goes on to run_payload.
                         auto run_id = required_id(args, "run_id");
                         if (!run_id) return run_id_refusal(ws, run_id.error());
                         auto limit = bounded_limit(args, 100, 200);
                         if (!limit) return std::unexpected(limit.error());
                         return run_payload(ws, *run_id, *limit);
                     },
                     {"run_id"}));
        t.push_back(read_only_tool("vorlane_get_recent_errors", "Erreurs récentes",
                     "Lit les erreurs structurées nettoyées, filtrables par composant.",
                     Json{{"component", Json{{"type", "string"}, {"maxLength", 120}}}, {"limit", limit_schema(100)}},
                     [](const config::Workspace& ws, const Json& args) -> RpcResult<Json> {
                         // Two layers: the outer result tells whether the argument was acceptable,
                         // the inner optional whether it was given. Testing the outer one
                         // therefore says nothing about whether there is a filter.
                         auto component = optional_component(args);
                         if (!component) return std::unexpected(component.error());
                         auto limit = bounded_limit(args, 30, 100);
                         if (!limit) return std::unexpected(limit.error());
                         return errors_payload(ws, *limit, *component);
                     }));
        t.push_back(read_only_tool("vorlane_get_incidents", "Incidents actionnables",
                     "Classe les attentes expirées, erreurs de run et blocages des clients officiels avec une "
                     "prochaine vérification déterministe.",
                     Json{{"limit", limit_schema(100)}, {"include_resolved", Json{{"type", "boolean"}}}},
                     [](const config::Workspace& ws, const Json& args) -> RpcResult<Json> {
                         auto limit = bounded_limit(args, 30, 100);
                         if (!limit) return std::unexpected(limit.error());
                         auto resolved = optional_bool(args, "include_resolved");
                         // This tests for a refused argument, not for the value false. An absent
                         // flag and an explicit false both end up as false in the call below.
                         if (!resolved) return std::unexpected(resolved.error());
                         return incidents_payload(ws, *limit, resolved->value_or(false));
                     }));
        t.push_back(read_only_tool("vorlane_get_continuity", "Continuité des missions",
                     "Lit les runs committés, attentes, reprises et profils d'exécution sans exposer les plans, "
                     "prompts ou cibles tmux.",
                     Json{{"limit", limit_schema(100)}},
                     [](const config::Workspace& ws, const Json& args) -> RpcResult<Json> {
                         auto limit = bounded_limit(args, 20, 100);
                         if (!limit) return std::unexpected(limit.error());
                         return continuity_payload(ws, *limit);
                     }));
        t.push_back(read_only_tool("vorlane_get_economics", "Coûts et autonomie",
                     "Lit les forfaits, fourchettes mensuelles et consentements autonomes bornés. Un rafraîchissement "
                     "explicite peut sonder les diagnostics locaux des CLI sans appel modèle.",
                     Json{{"refresh", Json{{"type", "boolean"}}}},
                     [](const config::Workspace& ws, const Json& args) -> RpcResult<Json> {
                         auto refresh = optional_bool(args, "refresh");
                         if (!refresh) return std::unexpected(refresh.error());
                         // Only an explicit true asks for a refresh; leaving the argument out does
                         // not.
                         return economics_payload(ws, refresh->value_or(false));
                     }));
        t.push_back(read_only_tool("vorlane_get_diagnostic_snapshot", "Snapshot de diagnostic",
                     "Retourne en une lecture l'état, les projets, les sessions, les runs, les erreurs et les "
                     "incidents bornés.",
                     Json::object(),
                     [](const config::Workspace& ws, const Json&) -> RpcResult<Json> {
                         return snapshot_payload(ws);
                     }));
        return t;
    }();
    return catalogue;
}

struct Resource {
    // Does not own its text, so an entry needs a URI that outlives the catalogue, as the string
    // literals below do.
    std::string_view uri;
    std::function<Json(const config::Workspace&)> view;
};

// Resources take no arguments, so the limits are fixed here. They repeat the defaults of the
// matching tools (20 runs, 30 errors, 30 incidents, 20 continuity states) and need changing
// together with them if the two are to keep showing the same rows.
const std::vector<Resource>& resources() {
    static const std::vector<Resource> catalogue = {
        {"vorlane://diagnostics/status", [](const config::Workspace& ws) { return status_payload(ws); }},
        {"vorlane://diagnostics/projects", [](const config::Workspace& ws) { return projects_payload(ws); }},
        {"vorlane://diagnostics/sessions", [](const config::Workspace& ws) { return sessions_payload(ws); }},
        {"vorlane://diagnostics/runs", [](const config::Workspace& ws) { return runs_payload(ws, 20); }},
        {"vorlane://diagnostics/errors",
         [](const config::Workspace& ws) { return errors_payload(ws, 30, std::nullopt); }},
        {"vorlane://diagnostics/incidents",
         [](const config::Workspace& ws) { return incidents_payload(ws, 30, false); }},
        {"vorlane://diagnostics/continuity", [](const config::Workspace& ws) { return continuity_payload(ws, 20); }},
        // The resource never refreshes: reading it probes no client.
        {"vorlane://diagnostics/economics", [](const config::Workspace& ws) { return economics_payload(ws, false); }},
    };
    return catalogue;
}

}  // namespace

Json tool_definition(std::string_view name, std::string_view title, std::string_view description,
                     Json input_schema) {
    return tool(name, title, description, std::move(input_schema), true, false, true);
}

Json no_arg_tool(std::string_view name, std::string_view title, std::string_view description) {
    return tool_definition(name, title, description, object_schema(Json::object()));
}

Json tool_definitions() { return tool_entries(tools()); }

Json resource_definitions() {
    Json list = Json::array();
    for (const auto& r : resources()) {
        const std::string_view segment = r.uri.substr(r.uri.rfind('/') + 1);
        list.push_back(Json{{"uri", r.uri},
                            {"name", "vorlane_" + std::string(segment)},
                            {"title", "Vorlane · " + std::string(segment)},
                            {"description", "Snapshot local read-only, borné et sans contenu brut."},
                            {"mimeType", "application/json"}});
    }
    return list;
}

// Accepts an id only in the exact form view_id would show it. An id that cleaning would alter is
// refused, not corrected, so a caller never gets the data of an id other than the one it sent. The
// errors name the key and do not repeat the rejected value.
RpcResult<std::string> required_id(const Json& arguments, std::string_view key) {
    auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_string()) return rpc_fail(kInvalidParams, std::string(key) + " must be a string");
    const std::string& value = it->get_ref<const std::string&>();
    const std::string cleaned = view_id(value);
    // The length is counted in bytes: 120 pass, 121 do not.
    if (cleaned.empty() || cleaned != value || value.size() > 120)
        return rpc_fail(kInvalidParams, std::string(key) + " is invalid");
    return cleaned;
}

// Refuses a value out of range instead of clamping it. With fallback 20 and maximum 50: no limit
// gives 20, 50 gives 50, while 0 and 51 get the range error and -1, 2.5 or "10" the integer error.
// The fallback is returned unchecked, so callers must keep it within the maximum.
RpcResult<std::uint64_t> bounded_limit(const Json& arguments, std::uint64_t fallback, std::uint64_t maximum) {
    auto it = arguments.find("limit");
    if (it == arguments.end()) return fallback;
    // Read from the wire a non-negative integer is unsigned; a value built in
    // code may hold it as signed.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
    if (!whole) return rpc_fail(kInvalidParams, "limit must be an integer");
    // Converted only after the sign check above: a negative number would otherwise become a huge
    // unsigned one and be reported as out of range.
    const auto value = it->get<std::uint64_t>();
    if (value == 0 || value > maximum)
        return rpc_fail(kInvalidParams, "limit must be between 1 and " + std::to_string(maximum));
    return value;
}

// Keeps "not given" apart from false, so that each caller picks its own default. There is no
// coercion: 1 and "true" are refused, and so is null.
RpcResult<std::optional<bool>> optional_bool(const Json& arguments, std::string_view key) {
    auto it = arguments.find(std::string(key));
    if (it == arguments.end()) return std::nullopt;
    if (!it->is_boolean()) return rpc_fail(kInvalidParams, std::string(key) + " must be a boolean");
    return std::optional<bool>(it->get<bool>());
}

// Collects at most five distinct ids, from plan states first, then receipts, then diagnostic runs.
// Plans giving A, B and receipts giving B, C yield A, B, C. The order is by source, so the list as
// a whole is not sorted by age.
std::vector<std::string> recent_run_ids(const config::Workspace& ws) {
    constexpr std::size_t kHint = 5;
    std::vector<std::string> ids;
    auto offer = [&](std::string_view run_id) {
        if (ids.size() >= kHint) return;
        // Cleaned before the duplicate check, so two raw ids that clean to the same text count
        // once, and one that cleans to nothing takes no place.
        std::string id = view_id(run_id);
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    };
    for (const auto& s : orchestrator::list_states(ws.root, kHint)) offer(s.run_id);
    for (const auto& r : pilot::list_receipts(ws.root, kHint)) offer(r.run_id);
    // The diagnostic runs are read only when the first two sources leave places free.
    if (ids.size() < kHint)
        for (const auto& r : diagnostics::runs(ws, kHint)) offer(r.run_id);
    return ids;
}

RpcResult<Json> call_tool(const config::Workspace& ws, const Json* params) {
    return call_catalog_tool(tools(), "Unknown read-only tool: ", ws, params);
}

RpcResult<Json> read_resource(const config::Workspace& ws, const Json* params) {
    // Stays null for missing params, params that are not an object, a missing uri and a uri that
    // is not a string, so all four end in the same refusal. When set, it points into the caller's
    // params and is not a copy.
    const Json* uri = nullptr;
    if (params && params->is_object()) {
        auto it = params->find("uri");
        if (it != params->end() && it->is_string()) uri = &*it;
    }
    if (!uri) return rpc_fail(kInvalidParams, "resources/read uri required");
    const std::string& wanted = uri->get_ref<const std::string&>();
    const auto& catalogue = resources();
    // The whole URI must match exactly: a trailing slash or a different case finds nothing.
    auto resource =
        std::find_if(catalogue.begin(), catalogue.end(), [&](const Resource& r) { return r.uri == wanted; });
    if (resource == catalogue.end()) return rpc_fail(kResourceNotFound, "Resource not found: " + wanted);
    // The view is computed only once the resource is known. Its JSON travels as a string inside
    // the reply, so a client has to parse the text field separately.
    auto text = pretty_text(resource->view(ws));
    if (!text) return rpc_fail(kInternalError, "Resource serialization failed");
    return Json{{"contents", Json::array({Json{{"uri", wanted}, {"mimeType", "application/json"}, {"text", *text}}})}};
}

const Server& diagnostic_server() {
    static const Server server = [] {
        Server s;
        s.name = std::string(kServerName);
        s.version = std::string(kServerVersion);
        s.description = "Observation locale read-only des états, runs et erreurs Vorlane";
        s.instructions =
            "Serveur de diagnostic strictement en lecture seule. Il peut lire des états bornés, reçus et erreurs "
            "nettoyées. Il ne conserve ni prompt ni sortie modèle brute et n'expose aucun chemin personnel, cible "
            "tmux, jeton ou credential. Il ne peut lancer, approuver, annuler ou modifier aucune mission.";
        // Reads s.version, so the version must be assigned before this line; otherwise the banner
        // would go out without it.
        s.banner = "Vorlane MCP diagnostic read-only " + s.version + " · stdio · contenu brut exclu";
        s.read_failure_prefix = "lecture MCP interrompue : ";
        s.redact_errors = true;
        // The callbacks keep no state between requests beyond the catalogues; those that need a
        // workspace receive it with each call.
        s.tool_definitions = tool_definitions;
        s.call_tool = call_tool;
        s.resource_definitions = resource_definitions;
        s.read_resource = read_resource;
        return s;
    }();
    return server;
}

// The argument selects the overload that takes a server description. Without it this function
// would call itself.
Result<void> serve_stdio() { return mcp::serve_stdio(diagnostic_server()); }

// Handles one already parsed message against a workspace the caller chooses, using the same server
// description as the stdio loop, so both offer the same tools and resources.
std::optional<Json> dispatch(const config::Workspace& ws, const Json& message) {
    return mcp::dispatch(diagnostic_server(), ws, message);
}

}  // namespace vorlane::mcp
