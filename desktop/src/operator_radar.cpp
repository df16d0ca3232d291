/*
 * Builds the JSON report on the newest Operator executions for the desktop. Execution records give
 * one row each; where a record names a build run, that run's plan state supplies the tasks in the
 * row, and otherwise the selected agents stand in for them. Tasks of unfinished executions are
 * also gathered in one flat list, the film, and the counts made along the way choose the headline.
 * It reads records and writes none.
 */
#include "operator_radar.hpp"

#include <algorithm>
#include <map>

#include "diagnostics/redaction.hpp"
#include "operator/execution.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

namespace {

enum class State { Terminal, Paused, Running };

// The finished statuses are tested first, so a failed execution whose stage still mentions a pause
// counts as terminal. A status not named here counts as running.
State state_of(const operator_execution::OperatorExecution& e) {
    if (e.status == "succeeded" || e.status == "cancelled" || e.status == "failed") return State::Terminal;
    if (e.status == "paused" || text::contains(e.stage, "paused")) return State::Paused;
    return State::Running;
}

json::Json or_null(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

json::Json operator_execution_radar(std::optional<std::uint32_t> limit) {
    // Without a limit 8 records are read; 0 becomes 1 and 100 becomes 30.
    const std::size_t n = std::clamp<std::uint32_t>(limit.value_or(8), 1, 30);
    const config::Workspace ws = config::Workspace::resolve();
    const auto executions = operator_execution::list(ws, n);

    // Each build run's plan state, read once however many records name it.
    std::map<std::string, orchestrator::PlanState> states;
    // Remembers failed attempts as well, so a run whose state cannot be located or loaded is not
    // tried again for the next record.
    std::map<std::string, bool> tried;
    for (const auto& e : executions) {
        // Looking up a new id inserts false, which lets the first record of each run through.
        if (!e.build_run_id || tried[*e.build_run_id]) continue;
        tried[*e.build_run_id] = true;
        auto path = orchestrator::state_file(ws.root, *e.build_run_id);
        if (!path) continue;
        // A state that fails to load is just absent from the map; its rows then take the fallback
        // on selected agents.
        if (auto state = orchestrator::load_state(*path)) states.emplace(*e.build_run_id, std::move(*state));
    }

    const std::uint64_t now = message::now_stamp();
    std::uint64_t running = 0, paused = 0, terminal = 0;
    json::Json rows = json::Json::array();
    json::Json film = json::Json::array();
    for (const auto& e : executions) {
        const State state = state_of(e);
        (state == State::Terminal ? terminal : state == State::Paused ? paused : running) += 1;
        // Both values are unsigned: an update stamped later than now would wrap to a huge age, so
        // it gives 0.
        const std::uint64_t age = now > e.updated_at ? now - e.updated_at : 0;
        std::string hint;
        if (state == State::Terminal)
            hint = e.status + " · " + e.stage;
        else if (state == State::Paused)
            hint = "PAUSE · " + e.reason.value_or(e.stage);
        else
            hint = "LIVE · " + e.stage + " · " + std::to_string(age) + "s";

        json::Json tasks = json::Json::array();
        if (e.build_run_id) {
            if (const auto held = states.find(*e.build_run_id); held != states.end()) {
                for (const auto& t : held->second.tasks) {
                    const std::string agent = t.agent.empty() ? "\u2014" : t.agent;
                    const std::string status(orchestrator::to_string(t.status));
                    // The reason is free text from the plan state, so it goes through the
                    // sanitizer before it reaches the page.
                    tasks.push_back({{"agent", agent},
                                     {"attempts", t.attempts},
                                     {"gateRuns", t.gate_runs},
                                     {"reason", diagnostics::sanitize_message(t.reason)},
                                     {"status", status},
                                     {"taskId", t.id},
                                     {"turns", t.turns}});
                    // Finished executions keep their tasks in their own row but stay out of the
                    // film.
                    if (state != State::Terminal)
                        film.push_back({{"agent", agent},
                                        {"executionId", e.execution_id},
                                        {"projectId", e.project_id},
                                        {"status", status},
                                        {"taskId", t.id}});
                }
            }
        }
        // Reached without a build run, without a loaded state or with a plan that has no tasks.
        // Each selected agent gets a placeholder with a null taskId and a status drawn from the
        // execution; placeholders do not enter the film.
        if (tasks.empty()) {
            const std::string word = state == State::Terminal ? "done" : state == State::Paused ? "paused" : "assigned";
            for (const auto& agent : e.selected_agents)
                tasks.push_back({{"agent", agent}, {"attempts", 0}, {"gateRuns", 0}, {"reason", ""},
                                 {"status", word}, {"taskId", nullptr}, {"turns", 0}});
        }
        rows.push_back({{"ageSecs", age},
                        {"agentFilm", std::move(tasks)},
                        {"agents", text::join(e.selected_agents, "+")},
                        {"buildRunId", or_null(e.build_run_id)},
                        {"executionId", e.execution_id},
                        {"hint", hint},
                        {"intent", e.intent},
                        {"launchAttempts", e.launch_attempts},
                        {"paused", state == State::Paused},
                        {"projectId", e.project_id},
                        {"reason", or_null(e.reason)},
                        {"requestId", e.request_id},
                        {"running", state == State::Running},
                        {"stage", e.stage},
                        {"status", e.status},
                        {"terminal", state == State::Terminal}});
    }

    // Running outranks paused: one running and two paused executions give a headline about the
    // running one alone, while the summary still counts both kinds.
    std::string headline;
    if (running > 0)
        headline = std::to_string(running) + " mission(s) Operator en cours";
    else if (paused > 0)
        headline = std::to_string(paused) + " mission(s) en pause \u2014 resume possible";
    else if (executions.empty())
        headline = "Aucune exécution Operator récente";
    else
        headline = "Radar calme · dernières missions terminales";

    json::Json out = json::Json::object();
    out["executions"] = std::move(rows);
    // Copied, not moved, because the summary below still reads its size.
    out["film"] = film;
    out["headline"] = headline;
    // This flag and the other two like it are fixed values, not computed from the rows. Whoever
    // adds such data to a row must change them too.
    out["personalPathIncluded"] = false;
    out["rawTaskIncluded"] = false;
    out["schema"] = "vorlane.desktop.operator-radar.v2";
    out["summary"] = {{"count", executions.size()},
                      {"filmAgents", film.size()},
                      {"paused", paused},
                      {"running", running},
                      {"terminal", terminal}};
    out["tmuxTargetIncluded"] = false;
    return out;
}

}  // namespace vorlane::desktop
