// The diagnostic server's catalogue: tool and resource definitions, the
// checking of tool names and arguments in their order, the hint after a bad
// run id, and the mapping of resources to views.
#include "mcp/diagnostic_server.hpp"

#include <gtest/gtest.h>

#include "mcp/views.hpp"
#include "support/fixtures.hpp"
#include "support/journal_fixture.hpp"
#include "workplan/plan_state.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {
namespace {

namespace fs = std::filesystem;

// The workspace folder itself is not created: requests must work without it.
class DiagnosticServerTest : public testing::TempWorkspace {
protected:
    // Views that look at agent sessions reach this empty server, never the user's.
    testing::PrivateTmux tmux_;
    config::Workspace ws() const { return config::Workspace{root()}; }

    // The reply to one request, through the frame.
    Json request(const std::string& method, const Json& params) {
        Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
        if (!params.is_null()) message["params"] = params;
        auto reply = dispatch(ws(), message);
        EXPECT_TRUE(reply);
        return reply ? *reply : Json();
    }
    // The error message of a tools/call, or "<ok>".
    std::string call_error(const std::string& tool, const Json& arguments) {
        Json params{{"name", tool}};
        if (!arguments.is_null()) params["arguments"] = arguments;
        const Json reply = request("tools/call", params);
        if (reply.contains("result")) return "<ok>";
        EXPECT_EQ(reply.at("error").at("code"), -32602) << reply.dump();
        return reply.at("error").at("message");
    }
    Json call(const std::string& tool, const Json& arguments = nullptr) {
        Json params{{"name", tool}};
        if (!arguments.is_null()) params["arguments"] = arguments;
        const Json reply = request("tools/call", params);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply.at("result");
    }
    void write_plan_state(const std::string& run_id, std::uint64_t updated_at) {
        orchestrator::PlanState s;
        s.run_id = run_id;
        s.project = "proj";
        s.started_at = 1;
        s.updated_at = updated_at;
        s.tasks = {{"t1", "codex", {}, "", "", 0, 0, 0, orchestrator::TaskStatus::Pending}};
        ASSERT_TRUE(orchestrator::persist_state(root(), s));
    }
};

TEST_F(DiagnosticServerTest, ListsTheTenToolsInCatalogueOrder) {
    const Json tools = request("tools/list", nullptr).at("result").at("tools");
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"vorlane_get_status", "vorlane_list_projects",
                                               "vorlane_inspect_sessions", "vorlane_list_runs", "vorlane_get_run",
                                               "vorlane_get_recent_errors", "vorlane_get_incidents",
                                               "vorlane_get_continuity", "vorlane_get_economics",
                                               "vorlane_get_diagnostic_snapshot"}));
    for (const auto& t : tools) {
        EXPECT_EQ(t.at("inputSchema").at("additionalProperties"), false);
        EXPECT_EQ(t.at("inputSchema").at("type"), "object");
        EXPECT_EQ(t.at("annotations"), (Json{{"title", t.at("title")},
                                             {"readOnlyHint", true},
                                             {"destructiveHint", false},
                                             {"idempotentHint", true},
                                             {"openWorldHint", false}}));
    }
    EXPECT_EQ(tools[0].at("title"), "État de Vorlane");
    EXPECT_EQ(tools[0].at("inputSchema").at("properties"), Json::object());
    EXPECT_EQ(tools[4].at("inputSchema"),
              Json::parse(R"({"additionalProperties":false,"properties":{"limit":{"maximum":200,"minimum":1,)"
                          R"("type":"integer"},"run_id":{"maxLength":120,"minLength":1,"type":"string"}},)"
                          R"("required":["run_id"],"type":"object"})"));
    EXPECT_EQ(tools[5].at("inputSchema").at("properties").at("component"),
              Json::parse(R"({"maxLength":120,"type":"string"})"));
    EXPECT_EQ(tools[6].at("inputSchema").at("properties").at("include_resolved"), Json::parse(R"({"type":"boolean"})"));
    // Members on the wire in byte order.
    EXPECT_TRUE(tools[0].dump().starts_with(R"({"annotations":{"destructiveHint":false,"idempotentHint":true,)"));
}

TEST_F(DiagnosticServerTest, ChecksToolNamesAndArgumentsInOrder) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string error;  // "<ok>" for a tool result
    };
    const std::string nada = ". Utilise vorlane_list_runs d'abord. run_id récents: (aucun)";
    const std::vector<Case> cases = {
        {"vorlane_get_status", nullptr, "<ok>"},
        {"vorlane_get_status", Json::array({1}), "<ok>"},
        {"vorlane_get_status", "limit", "<ok>"},
        // The redaction drops the blank that ends the message.
        {"vorlane_get_status", Json{{"", 1}}, "Unknown argument:"},
        {"vorlane_get_status", Json{{"limit", 5}}, "Unknown argument: limit"},
        {"Vorlane_get_status", nullptr, "Unknown read-only tool: Vorlane_get_status"},
        {"vorlane_list_runs", nullptr, "<ok>"},
        {"vorlane_list_runs", Json{{"limit", 50}}, "<ok>"},
        {"vorlane_list_runs", Json{{"limit", 51}}, "limit must be between 1 and 50"},
        {"vorlane_list_runs", Json{{"limit", 0}}, "limit must be between 1 and 50"},
        {"vorlane_list_runs", Json{{"limit", -1}}, "limit must be an integer"},
        {"vorlane_list_runs", Json{{"limit", 2.5}}, "limit must be an integer"},
        {"vorlane_list_runs", Json{{"limit", 20.0}}, "limit must be an integer"},
        {"vorlane_list_runs", Json{{"limit", "20"}}, "limit must be an integer"},
        {"vorlane_list_runs", Json{{"limit", nullptr}}, "limit must be an integer"},
        // The first unknown name in byte order, before any value check.
        {"vorlane_list_runs", Json{{"zeta", 1}, {"Beta", 1}, {"limit", 0}}, "Unknown argument: Beta"},
        {"vorlane_get_run", nullptr, "run_id must be a string" + nada},
        {"vorlane_get_run", Json{{"run_id", 5}}, "run_id must be a string" + nada},
        {"vorlane_get_run", Json{{"run_id", " r1"}}, "run_id is invalid" + nada},
        {"vorlane_get_run", Json{{"run_id", "a/b"}}, "run_id is invalid" + nada},
        {"vorlane_get_run", Json{{"run_id", "é"}}, "run_id is invalid" + nada},
        {"vorlane_get_run", Json{{"run_id", std::string(121, 'r')}}, "run_id is invalid" + nada},
        {"vorlane_get_run", Json{{"run_id", std::string(120, 'r')}}, "<ok>"},
        {"vorlane_get_run", Json{{"run_id", "a/b"}, {"limit", 0}}, "run_id is invalid" + nada},
        {"vorlane_get_run", Json{{"run_id", "r1"}, {"limit", 201}}, "limit must be between 1 and 200"},
        {"vorlane_get_recent_errors", nullptr, "<ok>"},
        {"vorlane_get_recent_errors", Json{{"component", nullptr}}, "component must be a string"},
        {"vorlane_get_recent_errors", Json{{"component", ""}}, "component is invalid"},
        {"vorlane_get_recent_errors", Json{{"component", "plan"}, {"limit", 101}}, "limit must be between 1 and 100"},
        {"vorlane_get_incidents", Json{{"include_resolved", "true"}}, "include_resolved must be a boolean"},
        {"vorlane_get_incidents", Json{{"include_resolved", nullptr}}, "include_resolved must be a boolean"},
        {"vorlane_get_incidents", Json{{"limit", 0}, {"include_resolved", "x"}}, "limit must be between 1 and 100"},
        {"vorlane_get_incidents", Json{{"include_resolved", true}, {"limit", 100}}, "<ok>"},
        {"vorlane_get_continuity", Json{{"limit", 101}}, "limit must be between 1 and 100"},
        {"vorlane_get_economics", Json{{"refresh", "true"}}, "refresh must be a boolean"},
        {"vorlane_get_economics", Json{{"refresh", false}}, "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_error(c.tool, c.arguments), c.error) << c.tool << " " << c.arguments;
}

TEST_F(DiagnosticServerTest, MalformedCallsAndReads) {
    struct Case {
        std::string method;
        Json params;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tools/call", nullptr, -32602, "tools/call params object required"},
        {"tools/call", Json::array({"vorlane_get_status"}), -32602, "tools/call params object required"},
        {"tools/call", Json::object(), -32602, "tools/call name required"},
        {"tools/call", Json{{"name", 3}}, -32602, "tools/call name required"},
        {"tools/call", Json{{"name", "/etc/passwd"}, {"arguments", Json{{"x", 1}}}}, -32602,
         "Unknown read-only tool: <path>"},
        // A name or an argument holding a credential is never echoed.
        {"tools/call", Json{{"name", "Authorization: Basic dXNlcjpwYXNzd29yZA=="}}, -32602,
         "Unknown read-only tool: <redacted> <redacted> <redacted>"},
        {"tools/call", Json{{"name", "vorlane_get_status?access_token=abc123"}}, -32602,
         "Unknown read-only tool: <redacted>"},
        {"tools/call", Json{{"name", "vorlane_get_status"}, {"arguments", Json{{"{\"password\":\"hunter2\"}", 1}}}},
         -32602, "Unknown argument: <redacted>"},
        {"resources/read", nullptr, -32602, "resources/read uri required"},
        {"resources/read", Json{{"uri", 5}}, -32602, "resources/read uri required"},
        {"resources/read", Json{{"uri", "vorlane://diagnostics/run"}}, -32002,
         "Resource not found: vorlane://diagnostics/run"},
        {"resources/read", Json{{"uri", "vorlane://diagnostics/runs/"}}, -32002,
         "Resource not found: vorlane://diagnostics/runs/"},
    };
    for (const auto& c : cases) {
        const Json reply = request(c.method, c.params);
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_EQ(reply.at("error").at("code"), c.code) << c.params;
        EXPECT_EQ(reply.at("error").at("message"), c.message) << c.params;
    }
}

TEST_F(DiagnosticServerTest, HintListsFiveRecentRunIdsPlanStatesFirst) {
    write_plan_state("plan-a", 30);
    write_plan_state("shared", 20);
    testing::write_journal(root(), {testing::Ev("e1", 10, "x").run("shared"), testing::Ev("e2", 11, "x").run("j1"),
                                    testing::Ev("e3", 12, "x").run("j2"), testing::Ev("e4", 13, "x").run("j3"),
                                    testing::Ev("e5", 14, "x").run("j4")});
    EXPECT_EQ(recent_run_ids(ws()), (std::vector<std::string>{"plan-a", "shared", "j4", "j3", "j2"}));
    EXPECT_EQ(call_error("vorlane_get_run", Json{{"run_id", "x y"}}),
              "run_id is invalid. Utilise vorlane_list_runs d'abord. run_id récents: plan-a, shared, j4, j3, j2");
}

TEST_F(DiagnosticServerTest, ToolResultWrapsTheViewAndResourcesReadTheSameViews) {
    testing::write_journal(root(), {testing::Ev("e1", 10, "x").run("r1")});
    const Json result = call("vorlane_list_runs");
    EXPECT_EQ(result.at("isError"), false);
    EXPECT_EQ(result.at("content").size(), 1u);
    EXPECT_EQ(result.at("content")[0].at("type"), "text");
    EXPECT_EQ(Json::parse(result.at("content")[0].at("text").get<std::string>()), result.at("structuredContent"));
    EXPECT_EQ(result.at("structuredContent").at("schema"), "vorlane.mcp.runs.v1");

    const Json read = request("resources/read", Json{{"uri", "vorlane://diagnostics/runs"}}).at("result");
    ASSERT_EQ(read.at("contents").size(), 1u);
    const Json content = read.at("contents")[0];
    EXPECT_EQ(content.at("uri"), "vorlane://diagnostics/runs");
    EXPECT_EQ(content.at("mimeType"), "application/json");
    EXPECT_EQ(Json::parse(content.at("text").get<std::string>()), result.at("structuredContent"));
    EXPECT_EQ(content.at("text"), result.at("content")[0].at("text"));

    const Json list = request("resources/list", Json{{"cursor", "x"}}).at("result").at("resources");
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0], Json::parse(R"({"description":"Snapshot local read-only, borné et sans contenu brut.",)"
                                   R"("mimeType":"application/json","name":"vorlane_status",)"
                                   R"("title":"Vorlane · status","uri":"vorlane://diagnostics/status"})"));
    std::vector<std::string> schemas;
    for (const auto& r : list) {
        const Json text = request("resources/read", Json{{"uri", r.at("uri")}}).at("result").at("contents")[0];
        schemas.push_back(Json::parse(text.at("text").get<std::string>()).at("schema"));
    }
    EXPECT_EQ(schemas, (std::vector<std::string>{"vorlane.mcp.status.v1", "vorlane.mcp.projects.v1",
                                                 "vorlane.mcp.sessions.v1", "vorlane.mcp.runs.v1",
                                                 "vorlane.mcp.errors.v1", "vorlane.mcp.incidents.v1",
                                                 "vorlane.mcp.continuity.v1", "vorlane.mcp.economics.v1"}));
}

}  // namespace
}  // namespace vorlane::mcp
