// The preparation server: its catalogue, the reading of every argument in
// its order, the preflight view over chosen availability snapshots, the
// request view, and the Operator layer's refusals passed on unchanged.
#include "mcp/operator_mcp.hpp"

#include <gtest/gtest.h>

#include "diagnostics/journey.hpp"
#include "operator/operator_fixtures.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"

namespace vorlane::operator_mcp {
namespace {

using namespace operator_::testing;
using Names = std::vector<std::string>;

// Tests that install clock::Override with this value see a frozen time, so they write creation and
// expiry as offsets from it, such as kNow - 1 for a request that ran out one second ago. Tests
// without the override run on the real clock and should not build deadlines from it.
constexpr std::uint64_t kNow = 1'700'000'000;
// Two letters and 64 characters, 66 in all. One character more is refused as a length error by the
// revoke cases below, which use 67. Only its SHA-256 goes into the stored request, so the plain
// token is needed again to revoke.
const std::string kToken = "rv" + std::string(64, 'c');

// The helpers send whole JSON-RPC messages through dispatch, so a test covers method lookup,
// argument reading and the Operator layer in one call. error_of and payload are two readings of
// the same tools/call reply, one for an expected refusal and one for an expected result. Requests
// written by stored land in the same workspace that ws() hands to dispatch, which is how a test
// prepares what the tools will find.
class PreparationServer : public OperatorWorkspace {
protected:
    // The message carries an id because JSON-RPC answers requests and not notifications. A null
    // params leaves the member out altogether, which is a different message from one with an empty
    // object. If no reply comes back the expectation fails, and a null Json is returned so that
    // the caller does not dereference an empty optional.
    Json request(const std::string& method, const Json& params) {
        Json message{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
        if (!params.is_null()) message["params"] = params;
        auto reply = dispatch(ws(), message);
        EXPECT_TRUE(reply);
        return reply ? *reply : Json();
    }
    // A null arguments value drops the key, so a table row with nullptr tests a call without
    // arguments, while Json::object() tests a call with an empty set.
    Json call_params(const std::string& tool, const Json& arguments) {
        Json params{{"name", tool}};
        if (!arguments.is_null()) params["arguments"] = arguments;
        return params;
    }
    // "code message" of a refused call, or the payload's text.
    std::string error_of(const std::string& tool, const Json& arguments) {
        const Json reply = request("tools/call", call_params(tool, arguments));
        // An unexpected success is returned as text behind a marker that no error code can start
        // with. The comparison then fails and prints the whole reply, instead of stopping on a
        // missing error member.
        if (!reply.contains("error")) return "<ok> " + reply.dump();
        return std::to_string(reply["error"]["code"].get<int>()) + " " + reply["error"]["message"].get<std::string>();
    }
    Json payload(const std::string& tool, const Json& arguments) {
        const Json reply = request("tools/call", call_params(tool, arguments));
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        // The tools' data is read from structuredContent. After a refusal the expectation on the
        // line before has already printed the error, and the caller gets a null value.
        return reply.contains("result") ? reply["result"]["structuredContent"] : Json();
    }

    // The request is written to the workspace and also returned, because tests need its computed
    // digests: task_sha256 to tie a journey to it and request_sha256 to revoke it. Status and
    // times are free, so a state such as pending but already expired can be set up directly.
    operator_::OperatorRequest stored(const std::string& id, const std::string& status, std::uint64_t created,
                           std::uint64_t expires) {
        auto r = make_request(id, status, created, expires, {"codex", "qwen"}, "consult_only", "demo",
                              digest::sha256_hex(kToken));
        store(r);
        return r;
    }
};

TEST_F(PreparationServer, CataloguesFiveToolsAndNoResources) {
    const Json init = request("initialize", Json{{"protocolVersion", "2025-06-18"}})["result"];
    EXPECT_EQ(init["protocolVersion"], "2025-06-18");
    // The parentheses around the expected value are needed: the preprocessor splits macro
    // arguments at commas inside braces, but not at commas inside parentheses.
    EXPECT_EQ(init["capabilities"], (Json{{"logging", Json::object()}, {"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(init["serverInfo"]["name"], "Vorlane Operator");
    EXPECT_EQ(init["serverInfo"]["version"], "0.1.0");
    EXPECT_EQ(server().banner, "Vorlane MCP Operator 0.1.0 · stdio · preparation seulement");
    EXPECT_FALSE(server().redact_errors);

    const Json tools = request("tools/list", nullptr)["result"]["tools"];
    // This has to be an ASSERT, since the loop and the checks below index five entries of a const
    // array, where reading past the end is undefined.
    ASSERT_EQ(tools.size(), 5u);
    const char* names[] = {"vorlane_operator_preflight", "vorlane_operator_prepare_consultation",
                           "vorlane_operator_get_request", "vorlane_operator_list_requests",
                           "vorlane_operator_revoke_pending"};
    // Names are compared by position, so the order of the catalogue is part of what is fixed here.
    // Index 4, the revocation, is the one entry that must be marked destructive.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tools[i]["name"], names[i]);
        EXPECT_EQ(tools[i]["annotations"]["openWorldHint"], false);
        EXPECT_EQ(tools[i]["annotations"]["title"], tools[i]["title"]);
        EXPECT_EQ(tools[i]["annotations"]["destructiveHint"], i == 4) << names[i];
        EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
    }
    // With no mandatory argument the required key must be absent, not present with an empty list.
    EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
    // Two plain strings in braces make a JSON array. nlohmann builds an object only when every
    // element is itself a pair whose first item is a string.
    EXPECT_EQ(tools[1]["inputSchema"]["required"], (Json{"project_id", "task"}));
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["ttl_seconds"],
              (Json{{"type", "integer"}, {"minimum", 60}, {"maximum", 900}}));
    // Revoking twice does not give the same answer: the second call is refused because the request
    // is no longer pending, as the revocation test at the end of the file shows.
    EXPECT_EQ(tools[4]["annotations"]["idempotentHint"], false);

    // Listing resources succeeds with an empty list, whereas reading one is answered as an unknown
    // method. A client that lists first therefore gets no error.
    EXPECT_EQ(request("resources/list", nullptr)["result"], (Json{{"resources", Json::array()}}));
    EXPECT_EQ(request("resources/read", Json{{"uri", "x"}})["error"],
              (Json{{"code", -32601}, {"message", "Method not found: resources/read"}}));
}

// Every case is refused before the Operator layer or the agents' probe is
// reached, so nothing here waits on tmux or a model server.
TEST_F(PreparationServer, ArgumentsAreReadInOrderWithExactMessages) {
    // The same 121 characters are refused as request_id, as project_id and, with another letter,
    // as an agent name. The wording depends on the argument: a mandatory one reports its length as
    // invalid, while an optional one such as the preflight's project_id or intent reports an
    // invalid string.
    const std::string long_id(121, 'a');
    // Rows for one tool often differ by a single argument, which shows the order of the checks.
    // For the revocation, a valid request_id leads to the complaint about request_sha256, and a
    // valid digest leads to the one about revoke_token. A new check placed earlier in the reader
    // would change the message of later rows.
    struct Case {
        // The first row differs from a real tool name by its capital letter alone, so the lookup
        // must be case-sensitive.
        std::string tool;
        // Unknown keys are reported before the types of known ones: request_id 5 together with
        // zeta complains about zeta. With several unknown keys the first in sorted order is named,
        // so zeta and alpha yield alpha whatever order they were written in.
        Json arguments;
        // Code, space and message, exactly as error_of joins them. Malformed arguments give -32602
        // and a request that is not found gives -32004, also for an id containing a slash. A
        // number such as 60.0 or -1 counts as no integer at all, so the message is about the type
        // and not the range.
        std::string expected;
    } cases[] = {
        {"Vorlane_operator_preflight", Json::object(), "-32602 Unknown preparation-only tool: Vorlane_operator_preflight"},
        {"vorlane_operator_get_request", Json::array({"op1"}), "-32602 request_id string required"},
        {"vorlane_operator_get_request", nullptr, "-32602 request_id string required"},
        {"vorlane_operator_get_request", {{"zeta", 1}, {"alpha", 1}}, "-32602 Unknown argument: alpha"},
        {"vorlane_operator_get_request", {{"request_id", 5}, {"zeta", 1}}, "-32602 Unknown argument: zeta"},
        {"vorlane_operator_get_request", {{"request_id", 5}}, "-32602 request_id string required"},
        {"vorlane_operator_get_request", {{"request_id", nullptr}}, "-32602 request_id string required"},
        {"vorlane_operator_get_request", {{"request_id", " \t "}}, "-32602 request_id length invalid"},
        {"vorlane_operator_get_request", {{"request_id", long_id}}, "-32602 request_id length invalid"},
        {"vorlane_operator_get_request", {{"request_id", "a/b"}}, "-32004 Operator request not found"},
        {"vorlane_operator_get_request", {{"request_id", "op-missing"}}, "-32004 Operator request not found"},
        {"vorlane_operator_preflight", {{"project_id", " "}}, "-32602 project_id string invalid"},
        {"vorlane_operator_preflight", {{"project_id", long_id}}, "-32602 project_id string invalid"},
        {"vorlane_operator_preflight", {{"agents", "codex"}}, "-32602 agents array required"},
        {"vorlane_operator_preflight", {{"agents", Names(7, "codex")}}, "-32602 agents has too many items"},
        {"vorlane_operator_preflight", {{"agents", Json::array({"codex", 3})}}, "-32602 agents item invalid"},
        {"vorlane_operator_preflight", {{"agents", Names{"codex", "  "}}}, "-32602 agents item invalid"},
        {"vorlane_operator_preflight", {{"agents", Names{std::string(121, 'q')}}}, "-32602 agents item invalid"},
        {"vorlane_operator_preflight", {{"agents", Names{" Codex", "codex"}}},
         "-32602 Invalid or duplicate Operator agent"},
        {"vorlane_operator_preflight", {{"agents", Names{"codex", "nobody"}}},
         "-32602 Invalid or duplicate Operator agent"},
        {"vorlane_operator_preflight", {{"agents", Names{"co dex"}}}, "-32602 Invalid or duplicate Operator agent"},
        {"vorlane_operator_preflight", {{"agents", Names{"cuda"}}, {"intent", "build"}},
         "-32602 Unknown Operator intent"},
        {"vorlane_operator_preflight", {{"intent", std::string(41, 'x')}}, "-32602 intent string invalid"},
        {"vorlane_operator_prepare_consultation", Json::object(), "-32602 project_id string required"},
        {"vorlane_operator_prepare_consultation", {{"project_id", "demo"}}, "-32602 task string required"},
        {"vorlane_operator_prepare_consultation", {{"project_id", "demo"}, {"task", std::string(12001, 't')}},
         "-32602 task length invalid"},
        {"vorlane_operator_prepare_consultation", {{"project_id", "demo"}, {"task", kTask}, {"agents", Json::object()}},
         "-32602 agents array required"},
        {"vorlane_operator_prepare_consultation", {{"project_id", "demo"}, {"task", kTask}, {"intent", ""}},
         "-32602 intent string invalid"},
        {"vorlane_operator_prepare_consultation", {{"project_id", "demo"}, {"task", kTask}, {"ttl_seconds", 60.0}},
         "-32602 ttl_seconds integer required"},
        {"vorlane_operator_prepare_consultation", {{"project_id", "demo"}, {"task", kTask}, {"ttl_seconds", -1}},
         "-32602 ttl_seconds integer required"},
        {"vorlane_operator_prepare_consultation", {{"project_id", "demo"}, {"task", kTask}, {"ttl_seconds", "60"}},
         "-32602 ttl_seconds integer required"},
        {"vorlane_operator_list_requests", {{"limit", -1}}, "-32602 limit integer required"},
        {"vorlane_operator_list_requests", {{"limit", "10"}}, "-32602 limit integer required"},
        {"vorlane_operator_list_requests", {{"limit", 2.5}}, "-32602 limit integer required"},
        {"vorlane_operator_revoke_pending", {{"request_id", "op1"}}, "-32602 request_sha256 string required"},
        {"vorlane_operator_revoke_pending", {{"request_id", "op1"}, {"request_sha256", std::string(65, 'a')}},
         "-32602 request_sha256 length invalid"},
        {"vorlane_operator_revoke_pending", {{"request_id", "op1"}, {"request_sha256", std::string(64, 'a')}},
         "-32602 revoke_token string required"},
        {"vorlane_operator_revoke_pending",
         {{"request_id", "op1"}, {"request_sha256", std::string(64, 'a')}, {"revoke_token", std::string(67, 'r')}},
         "-32602 revoke_token length invalid"},
        // A digest of 63 characters passes the reader; the Operator layer refuses the token first.
        {"vorlane_operator_revoke_pending",
         {{"request_id", "op1"}, {"request_sha256", std::string(63, 'a')}, {"revoke_token", "rv"}},
         "-32010 jeton de revocation Operator invalide"},
    };
    // All rows fail at this one line, so the tool and its arguments are streamed to tell which row
    // it was.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.tool, c.arguments), c.expected) << c.tool << " " << c.arguments;

    // These two refusals come before any tool is chosen: params must be an object, and its name
    // must be a string.
    EXPECT_EQ(request("tools/call", Json::array())["error"]["message"], "tools/call params object required");
    EXPECT_EQ(request("tools/call", Json{{"name", 1}})["error"]["message"], "tools/call name required");
}

// Two readers treat the same list differently. The preflight trims, lowercases and refuses
// duplicates, so \" Codex\" next to \"codex\" is an error there. The array reader used for tool
// arguments trims too, but leaves case and repeats alone, so \" Codex \" becomes \"Codex\" and
// stays beside \"codex\".
TEST_F(PreparationServer, AgentNamesAreNormalisedForThePreflightOnly) {
    EXPECT_EQ(normalize_preflight_agents({" Codex", "QWEN"}).value(), (Names{"codex", "qwen"}));
    // An empty list stays empty. Normalising does not fill in a default team; that choice is made
    // later, from the project and the intent.
    EXPECT_EQ(normalize_preflight_agents({}).value(), Names{});
    EXPECT_FALSE(normalize_preflight_agents({"çodex"}));
    // The preparation keeps the names as given, duplicates and case included.
    EXPECT_EQ(optional_string_array(Json{{"agents", Names{" Codex ", "codex"}}}).value(), (Names{"Codex", "codex"}));
    // Six names are the most the reader accepts; the table above shows seven being refused.
    EXPECT_EQ(optional_string_array(Json{{"agents", Names(6, "x")}}).value().size(), 6u);
}

// The agent is the part after the colon, taken from the quota, trust, approval and authentication
// codes and listed once. Of the seven codes here, the second codex is a repeat, the approval code
// names nobody, and the write-ready and no-ready codes ask for no dialog, which leaves codex, grok
// and kimi.
TEST_F(PreparationServer, DialogAgentsComeFromTheirBlockerCodes) {
    EXPECT_EQ(dialog_agents_from_blockers({"agent_quota_dialog:codex", "agent_quota_dialog:codex",
                                           "agent_trust_dialog:grok", "agent_not_write_ready:zudar",
                                           "agent_approval_dialog:", "agent_authentication:kimi", "no_ready_agent"}),
              (Names{"codex", "grok", "kimi"}));
}

// These tests call preflight_payload directly with snap_ instead of going through dispatch, so the
// availability of agents is chosen by the test and no live session is probed. A test that needs
// another situation replaces snap_ before it calls view.
class Preflight : public PreparationServer {
protected:
    // Leaving project out asks about every configured project, while naming one also fills
    // exact_eligibility for it. An empty agents list lets the payload use the recommended team. A
    // refusal fails the test with its message and gives back a null value.
    Json view(const Names& agents, const std::string& intent, std::optional<std::string> project = std::nullopt) {
        auto v = preflight_payload(ws(), project, agents, intent, snap_);
        EXPECT_TRUE(v) << v.error().message;
        return v ? *v : Json();
    }
    // codex on a manual session of the project, zudar and grok as managed
    // workers, the synthesizer ready.
    operator_::OperatorAvailabilitySnapshot snap_ = snapshot(
        {pane("codex", "demo", "c:0.0"), worker("grok", "demo", "g:0.0"), worker("zudar", "demo", "z:0.0"),
         local("qwen")});
};

TEST_F(Preflight, AReadyProjectShowsBothTeamsAndTheBuildHint) {
    const Json v = view({}, "consult_then_build");
    EXPECT_EQ(v["schema"], "vorlane.operator.preflight.v4");
    EXPECT_EQ(v["ready"], true);
    // No project was named, so there is no single team to judge: the exact part is null and the
    // usable list is empty, while ready comes from the matrix.
    EXPECT_TRUE(v["exact_eligibility"].is_null());
    EXPECT_EQ(v["usable_agents"], Json::array());
    EXPECT_EQ(v["single_authorization_covers_build"], true);
    EXPECT_EQ(v["next_hint"],
              "Preflight BUILD VERT (workers managés) — prepare_consultation puis GO via operator-control-mcp. Note: "
              "consult_only peut rester false sans panneau CLI manuel.");
    // The size is asserted before the reference to the first entry is taken. That reference points
    // into v, which has to outlive it.
    ASSERT_EQ(v["eligibility_matrix"].size(), 1u);
    const Json& e = v["eligibility_matrix"][0];
    EXPECT_EQ(e["schema"], "vorlane.operator.project-eligibility.v1");
    // codex comes from its manual session and qwen from the local synthesizer. grok and zudar run
    // as managed workers, so they appear in the build team and not here.
    EXPECT_EQ(e["recommended_consult_agents"], (Names{"codex", "qwen"}));
    EXPECT_EQ(e["recommended_build_agents"], (Names{"grok", "qwen", "zudar"}));
    EXPECT_EQ(e["consult_ready"], true);
    EXPECT_EQ(e["consult_only_ready"], true);
    EXPECT_EQ(e["build_ready"], true);
    // The synthesizer belongs to the recommended build team but is not counted among the usable
    // build agents, which are the two workers. In the consultation list just below it does count.
    EXPECT_EQ(e["usable_build_agents"], (Names{"grok", "zudar"}));
    EXPECT_EQ(e["usable_consult_agents"], (Names{"codex", "qwen"}));
    // The whole object is compared, so a field added to an agent's state fails here. That matters
    // because the state is made from a pane whose target must not be shown.
    EXPECT_EQ(e["agent_states"][0],
              (Json{{"id", "grok"}, {"state", "ready"}, {"consultation_ready", true}, {"write_ready", true},
                    {"managed_worker", true}}));
    EXPECT_EQ(e["consult_path"], "manual_sessions");
    EXPECT_EQ(e["human_action_required"], false);

    // No GPU worker; a cloud agent is a subscription without a model.
    ASSERT_EQ(v["known_agents"].size(), 7u);
    EXPECT_EQ(v["known_agents"][0], (Json{{"id", "zudar"}, {"kind", "subscription"}, {"model", nullptr}}));
    EXPECT_EQ(v["known_agents"][4]["kind"], "local");
    for (const auto& a : v["known_agents"]) EXPECT_NE(a["id"], "cuda");
    EXPECT_EQ(v["forbidden_capabilities"][0], "claim");
    EXPECT_EQ(v["forbidden_capabilities"][7], "publish");
    // Searching the serialised text covers every nested field at once: neither a pane target nor
    // the project's folder may turn up anywhere in the view.
    EXPECT_EQ(v.dump().find("c:0.0"), std::string::npos);
    EXPECT_EQ(v.dump().find(project_dir().string()), std::string::npos);
}

// The selected team keeps the caller's order and still lists zudar, but the usable list drops it,
// since a consultation needs manual sessions. One unusable member is enough to make the preflight
// not ready. The recommended team, codex and qwen, turns green on the same snapshot.
TEST_F(Preflight, AConsultationNeverCountsAManagedWorkerAsUsable) {
    const Json v = view({"zudar", "codex", "qwen"}, "consult_only", "demo");
    EXPECT_EQ(v["usable_agents"], (Names{"codex", "qwen"}));
    EXPECT_EQ(v["exact_eligibility"]["selected_agents"], (Names{"zudar", "codex", "qwen"}));
    EXPECT_EQ(v["exact_eligibility"]["schema"], "vorlane.operator.eligibility.v1");
    EXPECT_EQ(v["ready"], false);
    EXPECT_EQ(v["single_authorization_covers_build"], false);
    EXPECT_EQ(v["next_hint"],
              "Preflight non prêt — lire exact_eligibility.blocker_codes et agent states (consult_only=manuels, "
              "build=workers).");
    // The recommended team of the project for the intent.
    EXPECT_EQ(view({}, "consult_only", "demo")["exact_eligibility"]["selected_agents"], (Names{"codex", "qwen"}));
    EXPECT_EQ(view({}, "consult_only", "demo")["next_hint"],
              "Preflight consultation VERT (sessions manuelles CLI) — prepare_consultation possible.");
}

TEST_F(Preflight, DialogsAskForAHumanAndPartialWorkersAreNamed) {
    // Both agents have a pane, but each is stopped at a dialog. The hint that asks for a human
    // must then win over the one about an incomplete build.
    snap_ = snapshot({pane("codex", "demo", "c:0.0", "quota_dialog", false),
                      pane("grok", "demo", "g:0.0", "trust_dialog", false), local("qwen")});
    Json v = view({"codex", "grok", "qwen"}, "consult_then_build", "demo");
    EXPECT_EQ(v["dialog_agents"], (Names{"codex", "grok"}));
    EXPECT_EQ(v["human_action_required"], true);
    EXPECT_EQ(v["next_hint"],
              "Action humaine requise sur codex+grok (approval/quota/trust) — Vorlane n'auto-clique jamais. Workers "
              "utilisables: aucun.");
    // Without a project, the union of the matrix entries' dialog agents.
    EXPECT_EQ(view({"codex", "grok", "qwen"}, "consult_then_build")["dialog_agents"], (Names{"codex", "grok"}));

    // No dialog is left and zudar has no pane at all. With one of two workers present, the hint
    // names grok as the partial set and asks for the missing one.
    snap_ = snapshot({worker("grok", "demo", "g:0.0"), local("qwen")});
    v = view({"grok", "zudar", "qwen"}, "consult_then_build", "demo");
    EXPECT_EQ(v["ready"], false);
    EXPECT_EQ(v["next_hint"],
              "Preflight build incomplet · workers partiels (grok) — ouvrir/relancer les workers managés manquants, "
              "lire build_blocker_codes.");
}

// op1 is pending with 500 seconds left, op2 is pending but ended one second ago, and op3 is live
// but already claimed. Only op1 counts, so the view shows 1.
TEST_F(Preflight, PendingRequestsCountOnlyLiveOnes) {
    clock::Override clock(kNow);
    stored("op1", "pending", kNow - 100, kNow + 500);
    stored("op2", "pending", kNow - 1000, kNow - 1);  // expired
    stored("op3", "claimed", kNow - 100, kNow + 500);
    // With nobody available the preflight cannot be ready, which is what lets the hint take its
    // form with the number of pending requests.
    snap_ = snapshot({});
    const Json v = view({}, "consult_only");
    EXPECT_EQ(v["pending_requests"], 1);
    EXPECT_EQ(v["cloud_session_probe_available"], true);
    EXPECT_EQ(v["next_hint"], "Preflight non prêt · 1 demande(s) pending — lire list_requests ou corriger les blockers.");
    // The probe flag tells whether tmux could be listed, not whether it listed anything: it was
    // true just above with an empty snapshot and turns false here.
    snap_.tmux_listed = false;
    EXPECT_EQ(view({}, "consult_only")["cloud_session_probe_available"], false);
}

// The profile file of demo is removed and a Git folder without a profile is added. A project
// counts through its profile alone, so the matrix is empty, and naming either project gives the
// same not-found error.
TEST_F(Preflight, OnlyConfiguredProjectsAreInTheMatrix) {
    fs::remove(root() / "projects" / "demo.project");
    fs::create_directories(home() / "projects" / "decouvert" / ".git");
    const Json v = view({}, "consult_then_build");
    EXPECT_EQ(v["eligibility_matrix"], Json::array());
    EXPECT_EQ(v["ready"], false);
    for (const std::string project : {"demo", "decouvert"}) {
        auto refused = preflight_payload(ws(), project, {}, "consult_then_build", snap_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), (mcp::RpcError{-32010, "Configured Operator project not found"}));
    }
}

// Three requests whose own expiry has passed, in three stored states. The two without a journey
// show as expired, while op3 takes its status from the journey tied to it and is not expired.
TEST_F(PreparationServer, RequestViewsShowTheEffectiveStatusAndNeverTheTask) {
    clock::Override clock(kNow);
    const auto pending = stored("op1", "pending", kNow - 1000, kNow - 1);
    stored("op2", "claimed", kNow - 900, kNow - 1);
    const auto consulted = stored("op3", "consulted", kNow - 800, kNow - 1);
    // The journey is tied to op3 by the request's task digest. Its own deadline is an hour ahead,
    // so it is still live although the request's expiry lies one second back.
    auto j = journey::JourneyState::consulted("j1", "demo", "m1", consulted.task_sha256, std::string(64, 'f'),
                                              std::string(64, 'e'), kNow - 10, kNow + 3600);
    ASSERT_TRUE(j);
    // The journey must move in this order: stored as consulted, authorised for run-1, then marked
    // as building by that same run. The view below reads the last of these states.
    ASSERT_TRUE(journey::persist_consulted(root(), *j));
    ASSERT_TRUE(journey::authorize(root(), "j1", "run-1"));
    ASSERT_TRUE(journey::mark_building(root(), "j1", "run-1"));

    // The id is given with blanks around it and still finds op1, because the reader trims it
    // first.
    const Json one = payload("vorlane_operator_get_request", {{"request_id", " op1 "}});
    EXPECT_EQ(one["schema"], "vorlane.operator.request-view.v1");
    // The stored status is left as it was. Only effective_status is worked out from the clock,
    // here kNow against an expiry of kNow - 1.
    EXPECT_EQ(one["status"], "pending");
    EXPECT_EQ(one["effective_status"], "expired");
    EXPECT_EQ(one["expired"], true);
    EXPECT_EQ(one["task_sha256"], pending.task_sha256);
    EXPECT_EQ(one["privacy"], (Json{{"task_included", false},
                                    {"task_stored_locally", true},
                                    {"raw_model_output_stored", false},
                                    {"tmux_target_stored", false},
                                    {"credential_stored", false}}));
    for (const char* hidden : {"task", "request_sha256", "dedupe_sha256", "revoke_token_sha256", "updated_at"})
        EXPECT_FALSE(one.contains(hidden)) << hidden;
    EXPECT_EQ(one.dump().find(kTask), std::string::npos);

    // A limit of 0 is accepted and raised to one row, and count then tells the rows returned, not
    // the three requests stored.
    const Json list = payload("vorlane_operator_list_requests", {{"limit", 0}});
    EXPECT_EQ(list["schema"], "vorlane.operator.request-list.v1");
    EXPECT_EQ(list["count"], 1);
    ASSERT_EQ(list["requests"].size(), 1u);
    const Json all = payload("vorlane_operator_list_requests", {{"limit", 500}});
    ASSERT_EQ(all["count"], 3);
    // Rows come newest first by creation time: op3 at kNow - 800, then op2 at kNow - 900, then op1
    // at kNow - 1000.
    EXPECT_EQ(all["requests"][0]["request_id"], "op3");
    EXPECT_EQ(all["requests"][0]["journey_status"], "building");
    EXPECT_EQ(all["requests"][0]["effective_status"], "building");
    EXPECT_EQ(all["requests"][0]["expired"], false);
    EXPECT_EQ(all["requests"][0]["consultation_id"], "j1");
    EXPECT_EQ(all["requests"][1]["effective_status"], "expired");
    EXPECT_EQ(all["requests"][2]["consultation_id"], nullptr);
    EXPECT_EQ(all["raw_model_output_included"], false);
}

// A request failed by a consultation whose pane went away: its view, which
// says it includes no tmux target, tells the failure without the target.
TEST_F(PreparationServer, AFailedRequestsViewNamesNoPane) {
    clock::Override clock(kNow);
    auto r = make_request("op1", "failed", kNow - 100, kNow + 500, {"codex", "grok"}, "consult_only", "demo",
                          digest::sha256_hex(kToken));
    // The pane target occurs twice in this text, once inside the error code and once at its end.
    // The view replaces the whole reason with a fixed sentence instead of cutting targets out of
    // it, so the wording of an error does not matter.
    r.reason = "grok : agent_error:capture_before_send:grok:0.0:cible tmux introuvable : grok:0.0";
    store(r);
    const Json one = payload("vorlane_operator_get_request", {{"request_id", "op1"}});
    EXPECT_EQ(one["reason"], "échec ; le détail (qui peut nommer un terminal, un chemin ou un texte d'agent) reste "
                             "en local, hors de cette vue");
    const Json all = payload("vorlane_operator_list_requests", Json::object());
    EXPECT_EQ(all["tmux_target_included"], false);
    EXPECT_EQ(all.dump().find("grok:0.0"), std::string::npos);
}

TEST_F(PreparationServer, RevocationRefusalsArriveInFrenchUnchanged) {
    clock::Override clock(kNow);
    const auto r = stored("op1", "pending", kNow - 10, kNow + 500);
    // Both secrets are parameters so that each call can be wrong in one of them. A wrong token
    // with the right digest and the right token with a wrong digest give different messages.
    auto revoke = [&](const std::string& token, const std::string& digest) {
        return error_of("vorlane_operator_revoke_pending",
                        {{"request_id", "op1"}, {"request_sha256", digest}, {"revoke_token", token}});
    };
    EXPECT_EQ(revoke("rv" + std::string(64, 'd'), r.request_sha256), "-32010 jeton de revocation Operator different");
    EXPECT_EQ(revoke(kToken, std::string(64, '0')), "-32010 empreinte Operator differente");
    const Json done = payload("vorlane_operator_revoke_pending", Json
                              {{"request_id", "op1"}, {"request_sha256", r.request_sha256}, {"revoke_token", kToken}});
    EXPECT_EQ(done["status"], "revoked");
    EXPECT_EQ(done["effective_status"], "revoked");
    EXPECT_EQ(done["reason"], "revoquee par le client MCP avant prise en charge");
    // The same correct values fail the second time, because the request left the pending state
    // with the first revocation.
    EXPECT_EQ(revoke(kToken, r.request_sha256), "-32010 seule une demande encore en attente peut etre revoquee par MCP");
}

}  // namespace
}  // namespace vorlane::operator_mcp
