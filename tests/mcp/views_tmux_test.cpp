// The views that read live agent panes, against stand-in clients on a
// private tmux server: the sessions view, the incidents it raises, and the
// continuation advice drawn from managed workers under quota pressure.
#include <gtest/gtest.h>

#include "diagnostics/continuity.hpp"
#include "mcp/view_workspace.hpp"
#include "mcp/views.hpp"
#include "pilot/launch_flags.hpp"
#include "support/fixtures.hpp"
#include "workspace/projects.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that read real tmux panes. SetUp registers two nested projects, start() opens
// a pane and waits for its screen, and start_worker() adds the launch flags and the worker mark on
// top of start(). write_continuity() puts run records on disk beside the panes. A test prepares
// panes and records first and calls a view afterwards, because the view reads whatever is there at
// that moment.
class LivePanesTest : public testing::ViewWorkspace {
protected:
    testing::TempDir project_;

    void SetUp() override {
        ViewWorkspace::SetUp();
        // Both folders exist before they are registered. One lies inside the other, so a pane in
        // inner matches two projects and the view has to pick one.
        fs::create_directories(project_.path() / "inner");
        register_project("app", project_.path());
        register_project("inner", project_.path() / "inner");
    }
    // Id and name are the same string, so a row's project_id can be compared with a short literal.
    // The helper returns void because gtest's ASSERT macros need that.
    void register_project(const std::string& id, const fs::path& folder) {
        projects::ProjectProfile p;
        p.id = id;
        p.name = id;
        p.local_path = folder.string();
        ASSERT_TRUE(projects::save(ws(), p));
    }
    // Opens the pane, then waits until the needle is on screen. Without the wait, a view could
    // read a pane whose client has not yet drawn the state under test.
    void start(const std::string& name, const std::string& agent, const std::vector<std::string>& args,
               const fs::path& cwd, const std::string& needle) {
        tmux_.new_session(name, testing::agent_client_command(agent, args, cwd));
        const std::string screen = tmux_.wait_for(name, needle);
        ASSERT_NE(screen.find(needle), std::string::npos) << screen;
    }
    // A write-capable worker launched with the official flags and marked.
    void start_worker(const std::string& agent, const std::string& model, const std::string& effort,
                      const std::string& quota_line, const std::string& needle) {
        auto args = pilot::official_client_profile_arguments(agent, model, effort);
        // The flags come back as a result that may hold an error, so it is checked before being
        // dereferenced below.
        ASSERT_TRUE(args) << args.error();
        args->insert(args->end(), {"--quota-line", quota_line});
        if (agent == "zudar") args->insert(args->end(), {"--placeholder", ""});
        start("w-" + agent, agent, *args, project_.path(), needle);
        // The mark is a pane option (-p), so the session has to exist first: this step must stay
        // after start(). The target name repeats the one start() was given.
        tmux_.tmux({"set-option", "-p", "-t", "w-" + agent, std::string(pilot::WORKER_MARK_OPTION),
                    pilot::worker_mark_value(agent)});
    }
    // Writes a run waiting for resources after its quota ran out, under a file name taken from its
    // run id. The agents list is what the tests vary; the other fields stay the same.
    void write_continuity(const std::string& run_id, std::vector<std::string> agents) {
        continuity::ContinuityState s;
        s.schema = std::string(continuity::kSchema);
        s.run_id = run_id;
        s.journey_id = "j-" + run_id;
        s.project_id = "app";
        s.plan_file = "generated-plans/x.toml";
        s.required_agents = std::move(agents);
        // Sixty-four characters, the length of a SHA-256 digest in hexadecimal.
        s.execution_policy_sha256 = std::string(64, 'a');
        s.status = std::string(continuity::kWaitingResources);
        s.max_retries = 3;
        s.last_reason = "quota_exhausted";
        s.human_go_recorded = true;
        fs::create_directories(root() / "continuity");
        testing::write_file(root() / "continuity" / (run_id + ".json"), json::dump_pretty(s.to_json()));
    }
};

TEST_F(LivePanesTest, SessionsShowEachPaneWithoutTargetsOrPaths) {
    start("a-dialog", "codex", {"--dialog", "quota"}, project_.path() / "inner", "usage limit");
    tmux_.new_session("b-shell", "cd " + testing::shell_quote(project_.path().string()) + " && sleep 60");
    // Its row names `sleep` once the shell has run it.
    ASSERT_TRUE(tmux_.wait_for_format("b-shell", "#{pane_current_command}", "sleep"));
    // Outside both registered projects, which is why the third row has a null project_id.
    testing::TempDir elsewhere;
    start("c-ready", "grok", {}, elsewhere.path(), "? for shortcuts");

    const Json view = sessions_payload(ws());
    ASSERT_EQ(view.at("available"), true) << view.dump();
    ASSERT_EQ(view.at("count"), 3);
    const Json& rows = view.at("sessions");

    // Rows are checked by index: a-dialog, b-shell, c-ready. The name prefixes keep alphabetical
    // order and creation order the same.
    EXPECT_EQ(rows[0].at("provider"), "codex");
    EXPECT_EQ(rows[0].at("state"), "quota_dialog");
    EXPECT_EQ(rows[0].at("project_id"), "inner");  // the deeper of two configured folders
    EXPECT_EQ(rows[0].at("session_ref"), session_ref("a-dialog:0.0", "codex"));
    EXPECT_EQ(rows[0].at("execution_profile").at("provider_id"), "openai");

    // The whole row is compared, so an added or missing key fails as well as a wrong value.
    EXPECT_EQ(rows[1], (Json{{"provider", ""},
                             {"state", "unknown"},
                             {"detail", "client non attribué ou état indisponible"},
                             {"execution_profile", nullptr},
                             {"consultation_ready", false},
                             {"write_ready", false},
                             {"managed_worker", false},
                             {"project_id", "app"},
                             {"session_ref", session_ref("b-shell:0.0", "sleep")}}));

    EXPECT_EQ(rows[2].at("provider"), "grok");
    EXPECT_EQ(rows[2].at("state"), "ready");
    EXPECT_EQ(rows[2].at("consultation_ready"), true);
    EXPECT_EQ(rows[2].at("project_id"), nullptr);

    const std::string text = view.dump();
    // The project path is also the beginning of the inner path, so one search covers both folders.
    for (const std::string& hidden : std::vector<std::string>{"a-dialog", "b-shell", project_.path().string()})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;

    // Only the client waiting on its quota dialog raises an incident: the
    // shell pane runs no agent and the ready client needs nothing.
    const Json incidents = incidents_payload(ws(), 30, false);
    ASSERT_EQ(incidents.at("total_count"), 1) << incidents.dump();
    const Json& i = incidents.at("incidents")[0];
    EXPECT_EQ(i.at("code"), "session_quota_dialog");
    EXPECT_EQ(i.at("provider"), "codex");
    EXPECT_EQ(i.at("project_id"), "inner");
    // The id joins the session reference and the state, so it identifies the pane without showing
    // its target.
    EXPECT_EQ(i.at("incident_id"), "incident-" + session_ref("a-dialog:0.0", "codex") + "-quota_dialog");
}

// The zudar worker has 8% of its weekly limit left and the codex worker 60%, so advice should move
// away from the first and towards the second.
TEST_F(LivePanesTest, ContinuationAdviceComesFromManagedWorkersUnderQuotaPressure) {
    start_worker("zudar", "opus", "high", "Weekly limit: 8% left", "auto mode on");
    start_worker("codex", "gpt-5-codex", "high", "Weekly limit: 60% left", "? for shortcuts");
    write_continuity("both", {"codex", "zudar"});
    write_continuity("grok-only", {"grok"});

    const Json view = continuity_payload(ws(), 20);
    ASSERT_EQ(view.at("count"), 2);
    Json advice;
    // Rows are found by run id, so the test does not depend on their order. The run that needs
    // grok gets no advice, since no grok worker is open.
    for (const auto& row : view.at("runs")) {
        if (row.at("run_id") == "grok-only") {
            EXPECT_EQ(row.at("continuation_recommendation"), nullptr);
        } else {
            advice = row.at("continuation_recommendation");
        }
    }
    // Also fails if the run named both was absent from the view, because advice would then never
    // have been assigned.
    ASSERT_TRUE(advice.is_object()) << view.dump(1);
    // zudar is current although codex comes first in the run's agent list: quota pressure decides,
    // not list position.
    EXPECT_EQ(advice.at("current").at("agent_id"), "zudar");
    EXPECT_EQ(advice.at("current").at("quota_state"), "critical");
    EXPECT_EQ(advice.at("action"), "switch_agent");
    EXPECT_EQ(advice.at("target").at("agent_id"), "codex");
    EXPECT_EQ(advice.at("executable_now"), true);
    EXPECT_EQ(advice.at("requires_human_or_adapter_confirmation"), false);
    EXPECT_EQ(advice.at("raw_terminal_content_included"), false);
    // An exact field count, so a field added to this object has to be noticed here.
    EXPECT_EQ(advice.at("current").size(), 8u);
}

}  // namespace
}  // namespace vorlane::mcp
