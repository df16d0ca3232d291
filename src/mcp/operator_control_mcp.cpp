/*
 * Exposes the GO for a prepared request, and the executions that follow from it, as MCP tools. A
 * static catalogue binds tool names to handlers, and server() hands the catalogue's entry points
 * to the shared frame. A handler reads its arguments, returns the first argument error as it
 * stands, then calls the ox layer and puts that layer's refusals under one error code. Execution
 * records reach the client through execution_payload, so the tools share one view. Between calls
 * only constant tables are kept here, but a cancel may leave a detached thread that calls ox again
 * after the reply.
 */
#include "mcp/operator_control_mcp.hpp"

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "operator/go.hpp"
#include "operator/launch.hpp"
#include "operator/shown_reason.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace vorlane::operator_control_mcp {

namespace {

namespace ox = operator_execution;
using mcp::kInvalidParams;
using mcp::rpc_fail;

// The go schema repeats this limit as a literal maxLength of 120, so the two must change together.
constexpr std::size_t kIdChars = 120;
constexpr std::size_t kDigestChars = 64;
constexpr std::size_t kConfirmationChars = 2;
constexpr std::size_t kRecentIds = 5;

constexpr std::string_view kGoNext =
    "Suis cette execution avec vorlane_operator_get_execution. Aucun clic desktop n'est attendu.";

// Gives the Operator layer's refusals a code apart from kInvalidParams, so a client can tell a
// malformed call from one that was understood and turned down.
std::unexpected<mcp::RpcError> refusal(std::string message) { return rpc_fail(kOperatorRefusal, std::move(message)); }

Json or_null(const auto& value) { return json::or_null<Json>(value); }

// The stage can mark a pause that the status does not: a running execution whose stage is
// "x_paused" counts as paused. Callers test ox::is_terminal first, because a finished execution
// may still carry such a stage and would be taken for a paused one.
bool paused_state(const ox::OperatorExecution& e) {
    return e.status == ox::kPaused || text::contains(e.stage, "paused");
}

// The ids of the most recently updated executions, for a client that named
// none or one that does not exist.
std::string recent_execution_ids(const config::Workspace& ws) {
    std::string out;
    // The separator goes in front of every id but the first, so ids a and b give "a, b" with no
    // trailing comma.
    for (const auto& e : ox::list(ws, kRecentIds)) out += (out.empty() ? "" : ", ") + e.execution_id;
    return out.empty() ? "(none)" : out;
}

// Works in two steps, authorize and then launch, because launch takes the execution id that
// authorize returns. Nothing here undoes the first step when the second is refused: the client
// then gets only the refusal, can find the execution by its request_id, and can launch it again
// through resume_execution.
RpcResult<Json> go(const config::Workspace& ws, const Json& args) {
    auto request_id = required_string(args, "request_id", kIdChars);
    if (!request_id) return std::unexpected(request_id.error());
    auto digest = required_string(args, "request_sha256", kDigestChars);
    if (!digest) return std::unexpected(digest.error());
    // Compared with "GO" by the Operator layer, not here.
    auto confirmation = required_string(args, "confirmation", kConfirmationChars);
    if (!confirmation) return std::unexpected(confirmation.error());

    auto authorized = ox::authorize(ws, *request_id, *digest, *confirmation);
    if (!authorized) return refusal(authorized.error());
    auto launched = ox::launch(ws, authorized->execution.execution_id);
    if (!launched) return refusal(launched.error());

    Json result = Json::object();
    result["schema"] = kGoResultSchema;
    // The two flags come from different steps: deduplicated tells what authorize found, spawned
    // what launch did. The view below is built from the record launch returned, which is the later
    // of the two.
    result["deduplicated"] = authorized->deduplicated;
    result["spawned"] = launched->spawned;
    result["execution"] = execution_payload(launched->execution);
    // These values are fixed here and not read from the record; the flags of the same name that
    // the record holds appear in the view's own "control" block.
    result["authorization"] = Json{{"source", "client_declared_explicit_user_go"},
                                   {"human_only_attested", false},
                                   {"one_shot", true},
                                   {"desktop_required", false},
                                   {"native_ui_required", false}};
    result["next"] = kGoNext;
    return result;
}

RpcResult<Json> get_execution(const config::Workspace& ws, const Json& args) {
    auto execution_id = optional_string(args, "execution_id", kIdChars);
    if (!execution_id) return std::unexpected(execution_id.error());
    auto request_id = optional_string(args, "request_id", kIdChars);
    if (!request_id) return std::unexpected(request_id.error());
    // Equal has_value() results mean both ids or neither were given, and both cases are refused.
    // Past this test exactly one is present, which the double dereference below relies on.
    if (execution_id->has_value() == request_id->has_value())
        return rpc_fail(kInvalidParams, "Provide exactly one of execution_id or request_id. Recent execution_id: " +
                                            recent_execution_ids(ws));
    // The first dereference opens the parse result and the second the optional inside it. When
    // execution_id is empty, request_id is known to hold a value.
    const auto found = *execution_id ? ox::load(ws, **execution_id) : ox::find_by_request(ws, **request_id);
    if (!found)
        return rpc_fail(kExecutionNotFound,
                        "Operator execution not found. Recent execution_id: " + recent_execution_ids(ws));
    return execution_payload(*found);
}

// Counts and views are filled in one pass over one listing, so running_or_active, paused and
// terminal add up to count, and so do the by_status values. They describe the executions returned
// under this limit, not the whole store.
RpcResult<Json> list_executions(const config::Workspace& ws, const Json& args) {
    auto limit = mcp::clamped_limit(args, 20, 50);
    if (!limit) return std::unexpected(limit.error());
    std::uint64_t running_or_active = 0, paused = 0, terminal = 0;
    std::map<std::string, std::uint64_t> by_status;
    Json views = Json::array();
    for (const auto& e : ox::list(ws, *limit)) {
        ++by_status[e.status];
        // Same order of tests as in execution_payload, so an execution falls in the same class in
        // both. The last branch is wider than that view's "running" flag: it takes every status
        // that is neither terminal nor paused.
        if (ox::is_terminal(e.status))
            ++terminal;
        else if (paused_state(e))
            ++paused;
        else
            ++running_or_active;
        views.push_back(execution_payload(e));
    }
    Json result = Json::object();
    result["schema"] = kExecutionListSchema;
    // Must be read before views is moved into the result below, since the moved-from array no
    // longer gives the count.
    result["count"] = views.size();
    result["summary"] = Json{{"running_or_active", running_or_active},
                             {"paused", paused},
                             {"terminal", terminal},
                             {"by_status", by_status}};
    result["executions"] = std::move(views);
    for (const char* flag : {"raw_task_included", "raw_model_output_included", "tmux_target_included",
                             "personal_path_included", "credential_included"})
        result[flag] = false;
    return result;
}

// Calls the same ox::launch as go but not ox::authorize, which is why it asks for neither digest
// nor confirmation. Whether the execution may be launched again is decided by ox::launch, and its
// refusal is passed on.
RpcResult<Json> resume_execution(const config::Workspace& ws, const Json& args) {
    auto execution_id = required_string(args, "execution_id", kIdChars);
    if (!execution_id) return std::unexpected(execution_id.error());
    auto launched = ox::launch(ws, *execution_id);
    if (!launched) return refusal(launched.error());
    Json result = Json::object();
    result["schema"] = kResumeResultSchema;
    result["spawned"] = launched->spawned;
    result["execution"] = execution_payload(launched->execution);
    result["original_go_reused"] = true;
    result["new_confirmation_required"] = false;
    return result;
}

RpcResult<Json> cancel_execution(const config::Workspace& ws, const Json& args) {
    auto execution_id = required_string(args, "execution_id", kIdChars);
    if (!execution_id) return std::unexpected(execution_id.error());
    // Taken before the cancel call, so time spent inside that call counts towards the bound. If
    // the call takes 3 seconds, the thread below sleeps 3 seconds less.
    const auto asked = std::chrono::steady_clock::now();
    auto cancelled = ox::cancel(ws, *execution_id);
    // An executor that does not end the execution within the bound (stopped,
    // hung, even one that holds the execution locks so that this request
    // could not change the record) is ended then, without waiting for the
    // person to ask again; the answer does not wait for it.
    const bool pending = cancelled ? cancelled->status == ox::kCancelling : ox::cancel_pending(ws, *execution_id);
    // The thread is detached and outlives this call, so it captures its own copies of the
    // workspace and the id instead of references to the arguments. It runs only as long as the
    // process does.
    if (pending)
        std::thread([ws, id = std::string(*execution_id), asked] {
            // One second past the bound, so the second cancel comes when the bound has elapsed and
            // not right at its edge. Its result is dropped because the reply has already gone out.
            std::this_thread::sleep_until(asked + std::chrono::seconds(ox::kCancelBoundSeconds + 1));
            (void)ox::cancel(ws, id);
        }).detach();
    // Stands after the thread is started on purpose: a refused cancel that is still pending gets
    // its second attempt even though the client receives an error.
    if (!cancelled) return refusal(cancelled.error());
    return execution_payload(*cancelled);
}

// States no length, but the handlers still pass kIdChars to the argument readers.
Json string_schema() { return Json{{"type", "string"}}; }


// Built once, on first use, and shared by reference by the listing and both call paths.
// get_execution names no required argument, because the rule that exactly one of its two ids is
// given is kept in the handler.
const std::vector<mcp::Tool>& tools() {
    static const std::vector<mcp::Tool> catalogue = {
        mcp::make_tool("vorlane_operator_go", "GO conversationnel",
              "Consomme une seule fois la demande exacte et lance le moteur Vorlane headless. Appelle cet outil "
              "uniquement apres un GO explicite de l'utilisateur dans la conversation courante; aucun clic desktop "
              "ne suivra.",
              Json{{"request_id", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 120}}},
                   {"request_sha256", Json{{"type", "string"}, {"minLength", 64}, {"maxLength", 64}}},
                   {"confirmation", Json{{"type", "string"}, {"const", "GO"}}}},
              {"request_id", "request_sha256", "confirmation"}, false, true, false, go),
        mcp::make_tool("vorlane_operator_get_execution", "Lire une execution",
              "Lit l'etat durable et borne d'une execution par execution_id ou request_id.",
              Json{{"execution_id", string_schema()}, {"request_id", string_schema()}}, {}, true, false, true,
              get_execution),
        mcp::make_tool("vorlane_operator_list_executions", "Lister les executions",
              "Liste les executions sans prompt, sortie modele, cible tmux, chemin personnel ni credential.",
              Json{{"limit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}}}, {}, true, false, true,
              list_executions),
        mcp::make_tool("vorlane_operator_resume_execution", "Reprendre une execution",
              "Relance une execution autorisee ou en pause sous le GO one-shot original; ne cree aucune nouvelle "
              "mission.",
              Json{{"execution_id", string_schema()}}, {"execution_id"}, false, false, true, resume_execution),
        mcp::make_tool("vorlane_operator_cancel_execution", "Annuler une execution",
              "Pose un tombstone d'annulation pour la consultation et le Work Plan eventuel.",
              Json{{"execution_id", string_schema()}}, {"execution_id"}, false, true, true, cancel_execution),
    };
    return catalogue;
}

// Shared by call_tool and tool_payload, so an unknown name gives the same message on either path.
constexpr std::string_view kUnknownTool = "Unknown Operator control tool: ";

}  // namespace

Json execution_payload(const ox::OperatorExecution& e) {
    const std::uint64_t now = message::now_stamp();
    // The stamps are unsigned, so a record stamped ahead of the clock must not be subtracted: now
    // 100 and updated_at 105 give age 0 instead of a huge number, while now 160 and updated_at 100
    // give 60.
    const std::uint64_t age = now > e.updated_at ? now - e.updated_at : 0;
    // The view shows no tmux target, path, prompt or model output, as its
    // privacy block says: a reason that may hold one is told without it.
    const std::optional<std::string> reason = operator_::shown_reason(e.reason, e.status, e.stage);

    // At most one of the three flags becomes true. A status that fits no branch leaves them all
    // false and gets the plain hint. Hints must use the filtered reason above, not e.reason, or
    // they would show what the reason field leaves out.
    bool terminal = false, running = false, paused = false;
    std::string hint;
    if (ox::is_terminal(e.status)) {
        terminal = true;
        hint = "terminé · status=" + e.status + " · stage=" + e.stage;
    } else if (paused_state(e)) {
        paused = true;
        hint = "en pause · reason=" + reason.value_or("?") + " · resume_execution possible si retryable";
    } else if (e.status == ox::kRunning || e.status == ox::kBuilding || e.status == ox::kAuthorized) {
        running = true;
        hint = "en cours · stage=" + e.stage + " · updated_il_y_a_" + std::to_string(age) + "s";
    } else {
        hint = "status=" + e.status + " · stage=" + e.stage;
    }

    Json view = Json::object();
    view["schema"] = kExecutionViewSchema;
    view["execution_id"] = e.execution_id;
    view["request_id"] = e.request_id;
    view["request_sha256"] = e.request_sha256;
    view["project_id"] = e.project_id;
    view["intent"] = e.intent;
    view["selected_agents"] = e.selected_agents;
    view["task_sha256"] = e.task_sha256;
    view["created_at"] = e.created_at;
    view["updated_at"] = e.updated_at;
    view["expires_at"] = e.expires_at;
    view["status"] = e.status;
    view["stage"] = e.stage;
    view["reason"] = or_null(reason);
    view["consultation_id"] = or_null(e.consultation_id);
    view["consultation_run_id"] = or_null(e.consultation_run_id);
    view["build_run_id"] = or_null(e.build_run_id);
    view["launch_attempts"] = e.launch_attempts;
    view["started_at"] = or_null(e.started_at);
    view["finished_at"] = or_null(e.finished_at);
    view["terminal"] = terminal;
    view["progress"] = Json{{"age_secs", age}, {"running", running}, {"paused", paused}, {"hint", hint}};
    // Fixed values, not the outcome of a check: they hold only while the fields put in the view
    // above keep to them, so a new field has to be weighed against this block.
    view["privacy"] = Json{{"raw_task_included", false},
                           {"raw_model_output_included", false},
                           {"tmux_target_included", false},
                           {"personal_path_included", false},
                           {"credential_included", false}};
    // Only human_only_attested is fixed here; the other four flags are copied from the record.
    view["control"] = Json{{"conversation_confirmation_declared", e.conversation_confirmation_declared},
                           {"human_only_attested", false},
                           {"one_shot", e.one_shot},
                           {"desktop_required", e.desktop_required},
                           {"native_ui_required", e.native_ui_required}};
    return view;
}

Json tool_definitions() { return mcp::tool_entries(tools()); }

RpcResult<Json> call_tool(const config::Workspace& ws, const Json* params) {
    return mcp::call_catalog_tool(tools(), kUnknownTool, ws, params);
}

RpcResult<Json> tool_payload(const config::Workspace& ws, std::string_view name, const Json& arguments) {
    return mcp::catalog_payload(tools(), kUnknownTool, ws, name, arguments);
}

const mcp::Server& server() {
    static const mcp::Server s = [] {
        mcp::Server s;
        s.name = std::string(kServerName);
        s.version = std::string(kServerVersion);
        s.description = "GO conversationnel one-shot et execution par le moteur Vorlane headless";
        s.instructions =
            "N'appelle vorlane_operator_go qu'apres avoir affiche la demande exacte et recu une confirmation "
            "explicite GO de l'utilisateur dans la conversation courante. Passe l'identifiant et le SHA exacts. Le "
            "GO est une declaration du client, pas une preuve biometrie/human-only. Il autorise une seule mission "
            "bornee; reprises et annulation restent liees a ce meme recu. Aucune WebView ni clic desktop n'est "
            "requis.";
        // Reads s.version, so the version has to be set before this line.
        s.banner = "Vorlane MCP Operator Control " + s.version + " · stdio · GO conversationnel";
        s.read_failure_prefix = "lecture MCP Operator Control interrompue : ";
        s.redact_errors = false;
        s.tool_definitions = tool_definitions;
        s.call_tool = call_tool;
        return s;
    }();
    return s;
}

Result<void> serve_stdio() { return mcp::serve_stdio(server()); }

// Answers through the same server() as serve_stdio, but on a workspace the caller supplies.
std::optional<Json> dispatch(const config::Workspace& ws, const Json& message) {
    return mcp::dispatch(server(), ws, message);
}

Json initialize_result(const Json* params) { return mcp::initialize_result(server(), params); }

}  // namespace vorlane::operator_control_mcp
