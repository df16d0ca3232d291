/*
 * Serves the stage before any GO: it checks readiness, then prepares, reads, lists and revokes
 * Operator requests. Handlers from a static catalogue read their arguments, call the operator_
 * layer and shape the answer with preflight_payload or request_payload. Argument errors and the
 * layer's refusals carry different codes. Preparing returns a digest and, when there is one, a
 * revoke token; revoke_pending needs both back, so a client has to keep them. Preflight and
 * preparation each take their own availability snapshot, so a good preflight does not bind a later
 * preparation.
 */
#include "mcp/operator_mcp.hpp"

#include <algorithm>

#include "operator/prepare.hpp"
#include "operator/transitions.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"

namespace vorlane::operator_mcp {

namespace {

using mcp::kInvalidParams;
using mcp::rpc_fail;

constexpr std::size_t kIdChars = 120;
constexpr std::size_t kIntentChars = 40;
// The agents schema repeats this as a literal maxItems of 6, so the two must change together.
constexpr std::size_t kMaxAgents = 6;
constexpr std::size_t kAgentBytes = 120;
// Equal to the schema's maximum for ttl_seconds, so a client that leaves the argument out gets the
// longest lifetime offered.
constexpr std::uint64_t kDefaultTtl = 900;
// Has to stay one of the names listed by intent_schema, since it is used as if the client had sent
// it.
constexpr std::string_view kDefaultIntent = "consult_then_build";

constexpr std::string_view kNext =
    "Affiche la mission, le projet, l'equipe et les gates dans la conversation. Demande un unique GO explicite, "
    "puis appelle vorlane_operator_go sur le MCP Vorlane Operator Control. Aucun clic desktop n'est requis.";

Json id_schema() { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 120}}; }
Json agents_schema() { return Json{{"type", "array"}, {"maxItems", 6}, {"items", Json{{"type", "string"}}}}; }
Json intent_schema() {
    return Json{{"type", "string"}, {"enum", Json::array({"consult_only", "consult_then_build"})}};
}
Json string_schema() { return Json{{"type", "string"}}; }

std::unexpected<mcp::RpcError> refusal(std::string message) {
    return rpc_fail(kOperatorRefusal, std::move(message));
}

// Fills in the default but does not check the name: another string the reader accepts comes back
// as it is. Preflight tests it afterwards, and preparation hands it to the Operator layer.
RpcResult<std::string> intent_argument(const Json& args) {
    auto intent = optional_string(args, "intent", kIntentChars);
    if (!intent) return std::unexpected(intent.error());
    return intent->value_or(std::string(kDefaultIntent));
}

// Arguments are read and checked in full before observe_availability runs, so a bad call costs no
// probe. An absent project_id stays an empty optional and asks for the view of all configured
// projects.
RpcResult<Json> preflight(const config::Workspace& ws, const Json& args) {
    auto project = optional_string(args, "project_id", kIdChars);
    if (!project) return std::unexpected(project.error());
    auto listed = optional_string_array(args);
    if (!listed) return std::unexpected(listed.error());
    // Only preflight normalises names here. Preparation passes them on trimmed but otherwise as
    // sent, so a name the layer turns down there comes back as a refusal and not as an invalid
    // parameter.
    auto agents = normalize_preflight_agents(*listed);
    if (!agents) return std::unexpected(agents.error());
    auto intent = intent_argument(args);
    if (!intent) return std::unexpected(intent.error());
    // An intent the view refuses is refused before the agents are probed.
    if (*intent != operator_::kConsultOnly && *intent != operator_::kConsultThenBuild)
        return rpc_fail(kInvalidParams, "Unknown Operator intent");
    return preflight_payload(ws, *project, *agents, *intent, operator_::observe_availability(ws));
}

RpcResult<Json> prepare_consultation(const config::Workspace& ws, const Json& args) {
    auto project = required_string(args, "project_id", kIdChars);
    if (!project) return std::unexpected(project.error());
    auto task = required_string(args, "task", operator_::kMaxTaskChars);
    if (!task) return std::unexpected(task.error());
    auto agents = optional_string_array(args);
    if (!agents) return std::unexpected(agents.error());
    auto intent = intent_argument(args);
    if (!intent) return std::unexpected(intent.error());
    auto ttl = optional_u64(args, "ttl_seconds");
    if (!ttl) return std::unexpected(ttl.error());

    // Taken once, after the arguments are known to be readable, and handed down so that the
    // preparation is given a single observation.
    const auto snapshot = operator_::observe_availability(ws);
    auto prepared = operator_::prepare_with_availability(ws, *project, *task, *agents, *intent,
                                                         ttl->value_or(kDefaultTtl), snapshot);
    if (!prepared) return refusal(prepared.error());
    // The request view leaves out the request digest, so this block is where the client gets the
    // request_sha256 that both revoke_pending and the later GO ask for.
    Json capability = Json::object();
    capability["request_sha256"] = prepared->request.request_sha256;
    // Both branches are wrapped in Json because the conditional needs one common type; without a
    // token the key is still there, with null.
    capability["revoke_token"] = prepared->revoke_token ? Json(*prepared->revoke_token) : Json(nullptr);
    // The inverse of deduplicated: a first preparation gives true, and a repeat matched to an
    // existing request gives false.
    capability["returned_once"] = !prepared->deduplicated;
    Json result = Json::object();
    result["schema"] = kPrepareResultSchema;
    result["deduplicated"] = prepared->deduplicated;
    result["request"] = request_payload(ws, prepared->request);
    result["capability"] = std::move(capability);
    result["next"] = kNext;
    return result;
}

RpcResult<Json> get_request(const config::Workspace& ws, const Json& args) {
    auto id = required_string(args, "request_id", kIdChars);
    if (!id) return std::unexpected(id.error());
    auto request = operator_::load(ws, *id);
    // Whatever the cause, an empty result from load becomes this one error, so the client cannot
    // tell the cases apart.
    if (!request) return rpc_fail(kRequestNotFound, "Operator request not found");
    return request_payload(ws, *request);
}

RpcResult<Json> list_requests(const config::Workspace& ws, const Json& args) {
    auto limit = mcp::clamped_limit(args, 20, 50);
    if (!limit) return std::unexpected(limit.error());
    Json views = Json::array();
    for (const auto& r : operator_::list(ws, *limit)) views.push_back(request_payload(ws, r));
    Json result = Json::object();
    result["schema"] = kRequestListSchema;
    // Read before the views are moved into the result on the next line, after which the array
    // would no longer give the count.
    result["count"] = views.size();
    result["requests"] = std::move(views);
    result["raw_model_output_included"] = false;
    result["tmux_target_included"] = false;
    result["credential_included"] = false;
    return result;
}

// The id alone is not enough: the digest and the token go to the layer with it, and the layer
// decides. The view returned is built from the record the revocation gave back, so it shows the
// state after the change.
RpcResult<Json> revoke_pending(const config::Workspace& ws, const Json& args) {
    auto id = required_string(args, "request_id", kIdChars);
    if (!id) return std::unexpected(id.error());
    auto digest = required_string(args, "request_sha256", 64);
    if (!digest) return std::unexpected(digest.error());
    auto token = required_string(args, "revoke_token", 66);
    if (!token) return std::unexpected(token.error());
    auto revoked = operator_::revoke_pending(ws, *id, *digest, *token);
    if (!revoked) return refusal(revoked.error());
    return request_payload(ws, *revoked);
}


// Built once on first use; its order is the order in which the tools are listed. The limits in the
// schemas are literals beside the constants and numbers the handlers use, so a changed limit has
// to be changed in both places.
const std::vector<mcp::Tool>& tools() {
    static const std::vector<mcp::Tool> catalogue = {
        mcp::make_tool("vorlane_operator_preflight", "Preflight Operator",
              "Evalue les projets, les runtimes locaux et les sessions officielles sans retourner de chemin, cible "
              "tmux ni contenu de terminal.",
              Json{{"project_id", id_schema()}, {"agents", agents_schema()}, {"intent", intent_schema()}}, {}, true,
              false, true, preflight),
        mcp::make_tool("vorlane_operator_prepare_consultation", "Preparer une consultation",
              "Persiste une intention locale expiree et dedupliquee. N'ecrit dans aucun projet, ne lance aucun agent "
              "et n'accorde aucune autorisation.",
              Json{{"project_id", id_schema()},
                   {"task", Json{{"type", "string"}, {"minLength", 8}, {"maxLength", 12000}}},
                   {"agents", agents_schema()},
                   {"intent", intent_schema()},
                   {"ttl_seconds", Json{{"type", "integer"}, {"minimum", 60}, {"maximum", 900}}}},
              {"project_id", "task"}, false, false, true, prepare_consultation),
        mcp::make_tool("vorlane_operator_get_request", "Lire une demande",
              "Lit l'etat borne d'une demande et, apres consultation, celui de son recu Journey.",
              Json{{"request_id", string_schema()}}, {"request_id"}, true, false, true, get_request),
        mcp::make_tool("vorlane_operator_list_requests", "Lister les demandes",
              "Liste les demandes locales bornees, sans cible tmux ni sortie modele.",
              Json{{"limit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}}}, {}, true, false, true,
              list_requests),
        mcp::make_tool("vorlane_operator_revoke_pending", "Revoquer une demande pending",
              "Revoque une demande locale encore pending avec la capacite rendue une seule fois a son createur.",
              Json{{"request_id", string_schema()},
                   {"request_sha256", Json{{"type", "string"}, {"minLength", 64}, {"maxLength", 64}}},
                   {"revoke_token", Json{{"type", "string"}, {"minLength", 66}, {"maxLength", 66}}}},
              {"request_id", "request_sha256", "revoke_token"}, false, true, false, revoke_pending),
    };
    return catalogue;
}

}  // namespace

RpcResult<std::vector<std::string>> optional_string_array(const Json& arguments) {
    std::vector<std::string> out;
    auto it = arguments.find("agents");
    // Only a missing key counts as no team. A key present with null is not an array and is refused
    // by the next test.
    if (it == arguments.end()) return out;
    if (!it->is_array()) return rpc_fail(kInvalidParams, "agents array required");
    if (it->size() > kMaxAgents) return rpc_fail(kInvalidParams, "agents has too many items");
    for (const auto& item : *it) {
        if (!item.is_string()) return rpc_fail(kInvalidParams, "agents item invalid");
        // get_ref needs the stored type to be a string, which the test above has made sure of. It
        // refers to the text inside the arguments without a copy, and trimmed is a view into that
        // same text.
        const std::string& value = item.get_ref<const std::string&>();
        const std::string_view trimmed = text::trim(value);
        // The length is measured before trimming: 118 letters with 4 spaces around them make 122
        // bytes and are refused, although the trimmed name would fit.
        if (value.size() > kAgentBytes || trimmed.empty()) return rpc_fail(kInvalidParams, "agents item invalid");
        // Builds an own string from the view, so the result does not depend on the arguments
        // staying alive.
        out.emplace_back(trimmed);
    }
    return out;
}

// Stops at the first bad name and returns no partial list; an empty list is accepted and stays
// empty.
RpcResult<std::vector<std::string>> normalize_preflight_agents(const std::vector<std::string>& names) {
    const auto roster = agent::roster();
    std::vector<std::string> out;
    for (const auto& name : names) {
        // Names are folded before any test, so duplicates are found across case and spacing:
        // "alpha" followed by "ALPHA " is refused at the second name, as both become "alpha".
        const std::string lowered = text::ascii_lower(text::trim(name));
        const bool well_formed =
            !lowered.empty() && lowered.size() <= kAgentBytes &&
            std::all_of(lowered.begin(), lowered.end(), [](char c) {
                // Works byte by byte, so a name with a non-ASCII letter fails here: none of its
                // UTF-8 bytes is in the set.
                return (c >= 'a' && c <= 'z') || text::is_ascii_digit(c) || c == '-' || c == '_' || c == '.' ||
                       c == ':';
            });
        const bool known = std::any_of(roster.begin(), roster.end(), [&](const auto& a) { return a.name == lowered; });
        // A malformed, an unknown and a repeated name share one message. The search through out is
        // linear, which is enough because preflight's list holds at most kMaxAgents names.
        if (!well_formed || !known || std::find(out.begin(), out.end(), lowered) != out.end())
            return rpc_fail(kInvalidParams, "Invalid or duplicate Operator agent");
        out.push_back(lowered);
    }
    return out;
}

Json tool_definitions() { return mcp::tool_entries(tools()); }

RpcResult<Json> call_tool(const config::Workspace& ws, const Json* params) {
    return mcp::call_catalog_tool(tools(), "Unknown preparation-only tool: ", ws, params);
}

// Built once on first use; the frame gets this catalogue's functions as its two callbacks.
const mcp::Server& server() {
    static const mcp::Server s = [] {
        mcp::Server s;
        s.name = std::string(kServerName);
        s.version = std::string(kServerVersion);
        s.description = "Preparation locale d'une mission Vorlane, sans approbation ni execution";
        s.instructions =
            "Ce serveur peut uniquement preparer, lire et revoquer une demande encore en attente. Le client doit "
            "ensuite afficher la mission exacte, demander un GO explicite dans la conversation, puis appeler le "
            "serveur separe Vorlane Operator Control. Aucun outil de ce serveur de preparation ne peut autoriser, "
            "injecter, executer, ecrire ou publier.";
        // Uses s.version, which must therefore be assigned first.
        s.banner = "Vorlane MCP Operator " + s.version + " · stdio · preparation seulement";
        s.read_failure_prefix = "lecture MCP Operator interrompue : ";
        // Leaves error texts as the handlers built them, so the layer's refusals arrive word for
        // word.
        s.redact_errors = false;
        s.tool_definitions = tool_definitions;
        s.call_tool = call_tool;
        return s;
    }();
    return s;
}

Result<void> serve_stdio() { return mcp::serve_stdio(server()); }

// Takes the workspace from the caller, unlike serve_stdio, and shares its server parameters.
std::optional<Json> dispatch(const config::Workspace& ws, const Json& message) {
    return mcp::dispatch(server(), ws, message);
}

Json initialize_result(const Json* params) { return mcp::initialize_result(server(), params); }

}  // namespace vorlane::operator_mcp
