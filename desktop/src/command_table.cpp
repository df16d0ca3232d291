// The command table: every command of the program with where it runs and
// its arguments in decoding order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "build.hpp"
#include "build_authorization.hpp"
#include "bus_commands.hpp"
#include "consultation.hpp"
#include "consultation_trace.hpp"
#include "diagnostics_commands.hpp"
#include "environment_commands.hpp"
#include "identity.hpp"
#include "local_construct_command.hpp"
#include "local_runs.hpp"
#include "measurement_commands.hpp"
#include "operator_lane.hpp"
#include "operator_radar.hpp"
#include "operator_readiness.hpp"
#include "orch_state.hpp"
#include "panes.hpp"
#include "pilot_start.hpp"
#include "plan_start.hpp"
#include "recovery.hpp"
#include "resume.hpp"
#include "requests.hpp"
#include "router.hpp"
#include "settings_commands.hpp"
#include "support/text.hpp"
#include "slots.hpp"
#include "worker_session.hpp"
#include "workshops.hpp"

namespace vorlane::desktop {

namespace {

using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;

// A command that answers null.
Reply done(const Result<void>& result) {
    // Result<void> has no value to encode, so success becomes JSON null, while an error's text
    // passes through unchanged.
    if (!result) return std::unexpected(result.error());
    return json::OrderedJson(nullptr);
}

// Runs a body once every argument decoded, answering the first refusal otherwise.
template <class F>
Reply with(const Args& a, F&& body) {
    // The body dereferences the taken arguments, so it must not run unless all of them decoded.
    // Entries that test a.ok() themselves keep the same rule by hand.
    if (!a.ok()) return a.failure();
    return std::forward<F>(body)();
}

// A body that cannot fail, run on the worker pool: an abrupt failure is its
// command's "{interrupted} : {}" text.
template <class F>
Reply blocking(std::string_view interrupted, F&& body) {
    // run_blocking expects a body that returns a Result, so the plain value is wrapped as a
    // success here. The body is captured by reference, which relies on run_blocking not returning
    // before the body has ended.
    return reply(run_blocking(interrupted, [&] { return Result<std::invoke_result_t<F>>(body()); }));
}

// Long lines read better as one entry each.
// clang-format off
const std::array<CommandEntry, 65> kCommands = {{
    // Identity, roster and sessions
    {"app_identity", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(app_identity()); }},
    {"roster", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(roster_infos()); }},
    {"sessions", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(session_rows()); }},

    // Message bus
    {"bus_flows", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(bus_flows()); }},
    {"dispatch_task", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         // Arguments are taken in separate statements because their order is the decoding order:
         // with both task and agents malformed, the refusal is the one for task. Folding the takes
         // into one call's argument list would leave that order unspecified.
         auto task = a.take<std::string>("task");
         auto agents = a.take<Strings>("agents");
         return with(a, [&] { return done(dispatch_task(*task, *agents)); });
     }},

    // Local runs
    {"run_task", Runs::Async, [](AppHandle& app, Args& a) -> Reply {
         auto task = a.take<std::string>("task");
         // The reference captures are fine here because with() runs the body before it returns,
         // while task is still alive.
         return with(a, [&] { return reply(run_task(app, engine_slots(), *task)); });
     }},
    {"coop_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(request_local_stop(engine_slots(), LocalSlot::Coop)); }},
    {"coop_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(local_run_status(engine_slots(), LocalSlot::Coop)); }},
    {"run_arena", Runs::Async, [](AppHandle& app, Args& a) -> Reply {
         auto task = a.take<std::string>("task");
         auto runs = a.take<std::uint32_t>("runs");
         // The number of runs is handed on as decoded; this entry sets no bound of its own, so a
         // limit has to be looked for in run_arena.
         return with(a, [&] { return reply(run_arena(app, engine_slots(), *task, *runs)); });
     }},
    {"arena_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(request_local_stop(engine_slots(), LocalSlot::Arena)); }},
    {"arena_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(local_run_status(engine_slots(), LocalSlot::Arena)); }},
    {"local_construct_run", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         auto request = a.take<LocalConstructUiRequest>("request");
         return with(a, [&] {
             // local_construct_run is an ordinary call that knows nothing of the worker pool, so
             // the entry moves it there itself; the text given first names the command if the work
             // is cut short.
             return reply(run_blocking("local-construct interrompu", [&] { return local_construct_run(*request); }));
         });
     }},

    // Measurement
    {"leaderboard", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(leaderboard()); }},
    {"suggest_arrangement", Runs::Window, [](AppHandle&, Args&) -> Reply {
         const auto suggestion = suggest_arrangement();
         // Having no suggestion is a normal answer, sent as null rather than as an error, so the
         // page must tell null from an object.
         if (!suggestion) return json::OrderedJson(nullptr);
         return wire::to_json(*suggestion);
     }},
    {"shadow_estimate", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto task = a.take<std::string>("task");
         // A list of teams, each a list of names: [["grok","codex"],["zudar"]] asks about two
         // arrangements of the same task.
         auto arrangements = a.take<std::vector<Strings>>("arrangements");
         return with(a, [&] { return wire::to_json(shadow_estimate(*task, *arrangements)); });
     }},

    // Dozezariz consultation and build
    {"orch_trace_start", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto project = a.take<std::string>("projectId");
         auto request = a.take<OptText>("operatorRequestId");
         // The explicit test does what with() does elsewhere: nothing may be dereferenced before
         // it. The request id stays optional, and an absent one reaches orch_trace_start as an
         // empty optional.
         if (!a.ok()) return a.failure();
         return reply(orch_trace_start(*project, *request));
     }},
    {"orch_trace_checkpoint", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto trace = a.take<std::string>("traceId");
         auto project = a.take<std::string>("projectId");
         auto stage = a.take<std::string>("stage");
         if (!a.ok()) return a.failure();
         // All three arguments are strings, so a swapped pair would still compile; the order here
         // has to follow the parameters of orch_trace_checkpoint, which puts the trace before the
         // project.
         return done(orch_trace_checkpoint(*trace, *project, *stage));
     }},
    {"run_orch", Runs::Async, [](AppHandle& app, Args& a) -> Reply {
         auto task = a.take<std::string>("task");
         auto project = a.take<std::string>("projectId");
         auto agents = a.take<Strings>("agents");
         auto targets = a.take<std::vector<OrchTargetRequest>>("targets");
         auto request_id = a.take<OptText>("operatorRequestId");
         auto request_sha256 = a.take<OptText>("operatorRequestSha256");
         auto trace = a.take<OptText>("traceId");
         if (!a.ok()) return a.failure();
         // The braces fill RunOrchRequest by position, so this list must follow the order of its
         // fields. Task and project share a type, as do the last three, so the compiler would not
         // notice an exchange among them. run_orch moves the mission itself to a blocking worker,
         // which is why no run_blocking stands here.
         return reply(run_orch(app, {*task, *project, *agents, *targets, *request_id, *request_sha256, *trace}));
     }},
    {"orch_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orch_stop(engine_slots())); }},
    {"orch_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orch_status(engine_slots())); }},
    {"orch_launch_session", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         auto agent = a.take<std::string>("agent");
         auto project = a.take<OptText>("projectId");
         return with(a, [&] {
             // Opening a session is done on the worker pool; agent and project are captured by
             // reference and outlive the call because its result is awaited here.
             return reply(run_blocking("ouverture de session interrompue",
                                       [&] { return orch_launch_session_blocking(engine_slots(), *agent, *project); }));
         });
     }},
    {"pilot_panes", Runs::Async, [](AppHandle&, Args&) -> Reply {
         // The lambda captures nothing: the cache is reached through pilot_pane_cache() on the
         // worker, so whatever it holds is shared with other callers of that function.
         return reply(run_blocking("inventaire tmux interrompu", [] { return pilot_panes(pilot_pane_cache()); }));
     }},
    {"orch_ui_state_load", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(orch_state::orch_ui_state_load()); }},
    {"orch_ui_state_save", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto state = a.take<OrchUiState>("state");
         if (!a.ok()) return a.failure();
         // The decoded state has no further use here, so it is moved into the save instead of
         // copied.
         return reply(orch_state::orch_ui_state_save(std::move(*state)));
     }},
    {"orch_build_authorize", Runs::Window, [](AppHandle& app, Args& a) -> Reply {
         auto request = a.take<OrchBuildRequest>("request");
         // Decodes the same request type as orch_build below, so a change to OrchBuildRequest
         // affects both commands. This one gets the application's consent member rather than the
         // whole handle.
         return with(a, [&] { return reply(orch_build_authorize(app.consent, engine_slots(), *request)); });
     }},
    {"orch_build", Runs::Async, [](AppHandle& app, Args& a) -> Reply {
         auto request = a.take<OrchBuildRequest>("request");
         // The application handle goes along with the slots, and orch_build is called directly:
         // any move to the worker pool has to happen inside it.
         return with(a, [&] { return reply(orch_build(app, engine_slots(), *request)); });
     }},

    // Recovery of kept builds and runtime readiness
    {"orch_recovery_status", Runs::Async, [](AppHandle&, Args&) -> Reply {
         // Asking for the status is wrapped for the worker pool here, whereas the tick below is
         // called directly with the application handle.
         return reply(run_blocking("surveillance de continuité interrompue", [] { return orch_recovery_status(engine_slots()); }));
     }},
    {"orch_recovery_tick", Runs::Async, [](AppHandle& app, Args&) -> Reply {
         return reply(orch_recovery_tick(app, engine_slots()));
     }},
    {"orch_build_resume", Runs::Async, [](AppHandle& app, Args& a) -> Reply {
         auto run_id = a.take<std::string>("runId");
         // White space around the id is dropped, so " r7 " and "r7" name the same run. The trimmed
         // text is used while run_id is still alive, within this call.
         return with(a, [&] { return reply(resume_continuity_run(app, engine_slots(), text::trim(*run_id))); });
     }},
    // The view it answers with names the panes that could resume the run:
    // tmux is asked, so not on the window's thread.
    {"orch_recovery_cancel", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         auto run_id = a.take<std::string>("runId");
         return with(a, [&] {
             // The id is passed as received, without the trimming that the resume command does.
             return reply(run_blocking("annulation de reprise interrompue",
                                       [&] { return orch_recovery_cancel(engine_slots(), *run_id); }));
         });
     }},
    {"runtime_status", Runs::Async, [](AppHandle&, Args&) -> Reply { return blocking("diagnostic runtime interrompu", [] { return runtime_status_blocking(); }); }},

    // Pilot
    {"pilot_start", Runs::Async, [](AppHandle& app, Args& a) -> Reply {
         auto request = a.take<PilotStartRequest>("request");
         // Starting takes the application handle as well as the slots, while the stop and status
         // entries below need the slots alone and answer on the window's thread.
         return with(a, [&] { return reply(pilot_start(app, engine_slots(), *request)); });
     }},
    {"pilot_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(pilot_stop(engine_slots())); }},
    {"pilot_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(pilot_status(engine_slots())); }},
    {"pilot_history", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(pilot_history()); }},

    // Work Plans
    {"orchestrator_preview", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto path = a.take<std::string>("planPath");
         // The preview receives a plan path and no slots, so unlike the start below it has no hold
         // on the running engine's state through its arguments.
         return with(a, [&] { return reply(orchestrator_preview(*path)); });
     }},
    {"orchestrator_start", Runs::Async, [](AppHandle& app, Args& a) -> Reply {
         auto request = a.take<PlanStartRequest>("request");
         // The start takes a whole PlanStartRequest, not the bare path of the preview; a new start
         // option belongs in that type and needs no change here.
         return with(a, [&] { return reply(orchestrator_start(app, engine_slots(), *request)); });
     }},
    {"orchestrator_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orchestrator_stop(engine_slots())); }},
    {"orchestrator_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orchestrator_status(engine_slots())); }},
    {"orchestrator_history", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(orchestrator_history()); }},

    // Settings
    {"budget_list", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(budget_list()); }},
    {"budget_set_declared", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto agent = a.take<std::string>("agent");
         auto total = a.take<std::uint64_t>("total");
         auto spent = a.take<std::uint64_t>("spent");
         // total and spent have the same type, so exchanging them would compile unnoticed; the
         // order must stay the one of budget_set_declared.
         return with(a, [&] { return done(budget_set_declared(*agent, *total, *spent)); });
     }},
    {"subscription_status", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         auto refresh = a.take<bool>("refresh");
         return with(a, [&] {
             // The flag is read inside the worker's body, through a reference to the argument
             // taken above, so the detection and its refresh both stay off the window's thread.
             return reply(run_blocking("détection des forfaits interrompue", [&] { return subscription_status(*refresh); }));
         });
     }},
    {"subscription_set_declared", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto agent = a.take<std::string>("agent");
         // The plan is the one optional argument of the four; an empty one is handed on as empty,
         // and the three others must decode to a value.
         auto plan = a.take<OptText>("planId");
         auto minor = a.take<std::uint64_t>("monthlyMinor");
         auto currency = a.take<std::string>("currency");
         return with(a, [&] { return done(subscription_set_declared(*agent, *plan, *minor, *currency)); });
     }},
    {"subscription_clear_declared", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto agent = a.take<std::string>("agent");
         // Clearing needs the agent alone and answers null on success, like the declaration above
         // it.
         return with(a, [&] { return done(subscription_clear_declared(*agent)); });
     }},
    {"usage_snapshot", Runs::Async, [](AppHandle&, Args&) -> Reply {
         // usage_snapshot returns a plain value and has no refusal of its own, hence blocking();
         // project_list below returns a Result and goes to run_blocking directly.
         return blocking("snapshot usage interrompu", [] { return usage_snapshot(); });
     }},
    {"project_list", Runs::Async, [](AppHandle&, Args&) -> Reply {
         return reply(run_blocking("registre projets interrompu", [] { return project_list(); }));
     }},
    {"autonomy_status", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto project = a.take<std::string>("projectId");
         return with(a, [&] { return reply(autonomy_status(*project)); });
     }},
    {"autonomy_enable", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto project = a.take<std::string>("projectId");
         auto agents = a.take<Strings>("allowedAgents");
         auto duration = a.take<std::uint64_t>("durationSecs");
         // The duration is a count taken after the agents, and the answer is a value rather than
         // null, so this entry uses reply() where the declarations above use done().
         return with(a, [&] { return reply(autonomy_enable(*project, *agents, *duration)); });
     }},
    {"autonomy_disable", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto project = a.take<std::string>("projectId");
         return with(a, [&] { return reply(autonomy_disable(*project)); });
     }},

    // Diagnostics
    {"diagnostic_snapshot", Runs::Async, [](AppHandle&, Args&) -> Reply {
         // The snapshot is converted to JSON inside the worker's body, so that the conversion too
         // runs off the window's thread and an abrupt failure in it gets the same text.
         return blocking("diagnostic local interrompu", [] { return json::OrderedJson(diagnostic_snapshot()); });
     }},
    {"diagnostics_health", Runs::Async, [](AppHandle&, Args&) -> Reply {
         return blocking("santé diagnostic interrompue", [] { return diagnostics_health(); });
     }},
    {"diagnostics_prune_stale", Runs::Async, [](AppHandle&, Args&) -> Reply {
         // Pruning can refuse, so its own Result is passed through; blocking() would wrap that
         // Result in a second one.
         return reply(run_blocking("prune-stale interrompu", [] { return diagnostics_prune_stale(); }));
     }},
    {"diagnostics_archive_incidents", Runs::Async, [](AppHandle&, Args&) -> Reply {
         return reply(run_blocking("archive-incidents interrompu", [] { return diagnostics_archive_incidents(); }));
     }},

    // Operator lane
    {"operator_lane_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(operator_lane_status()); }},
    {"operator_lane_enable", Runs::Window, [](AppHandle& app, Args& a) -> Reply {
         auto id = a.take<std::string>("requestId");
         auto sha = a.take<std::string>("requestSha256");
         if (!a.ok()) return a.failure();
         // Id and hash travel together through the lane's commands: the pair names one exact
         // content of a request, not just its id. Enabling also needs the application's consent
         // member, which disabling does not.
         return reply(operator_lane_enable(app.consent, *id, *sha));
     }},
    {"operator_lane_disable", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(operator_lane_disable()); }},
    // The claim looks at the agents again (tmux, the local model server).
    {"operator_lane_claim", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         auto id = a.take<std::string>("requestId");
         auto sha = a.take<std::string>("requestSha256");
         if (!a.ok()) return a.failure();
         // Both strings are captured by reference and must stay alive until the worker has
         // finished, which holds because the result is awaited in this statement.
         return reply(run_blocking("prise en charge Operator interrompue", [&] { return operator_lane_claim(*id, *sha); }));
     }},
    {"operator_lane_decline", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto id = a.take<std::string>("requestId");
         auto sha = a.take<std::string>("requestSha256");
         auto reason = a.take<std::string>("reason");
         if (!a.ok()) return a.failure();
         // The reason is free text placed last, after the pair that identifies the request; all
         // three are strings, so their order is not checked by the compiler.
         return reply(operator_lane_decline(*id, *sha, *reason));
     }},
    {"operator_lane_mark_consulted", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto id = a.take<std::string>("requestId");
         auto sha = a.take<std::string>("requestSha256");
         auto consultation = a.take<std::string>("consultationId");
         auto team = a.take<std::string>("teamSha256");
         if (!a.ok()) return a.failure();
         // Four strings in a row: the request's id and hash, then the consultation's id and the
         // team's hash. An exchange would compile, so keep them in the order of
         // operator_lane_mark_consulted.
         return reply(operator_lane_mark_consulted(*id, *sha, *consultation, *team));
     }},
    {"operator_lane_mark_failed", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto id = a.take<std::string>("requestId");
         auto sha = a.take<std::string>("requestSha256");
         auto reason = a.take<std::string>("reason");
         if (!a.ok()) return a.failure();
         // Same arguments as the decline above and the blocked claim below; the three entries
         // differ in the function they call, so a copied entry must have its call changed too.
         return reply(operator_lane_mark_failed(*id, *sha, *reason));
     }},
    {"operator_lane_mark_claim_blocked", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         auto id = a.take<std::string>("requestId");
         auto sha = a.take<std::string>("requestSha256");
         auto reason = a.take<std::string>("reason");
         if (!a.ok()) return a.failure();
         return reply(operator_lane_mark_claim_blocked(*id, *sha, *reason));
     }},
    {"operator_lane_abort_active", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(operator_lane_abort_active()); }},
    {"operator_execution_radar", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         // The limit stays optional up to the call, so no default is chosen here: an absent one
         // leaves the number of rows to operator_execution_radar.
         auto limit = a.take<std::optional<std::uint32_t>>("limit");
         return with(a, [&] { return Reply(json::OrderedJson(operator_execution_radar(*limit))); });
     }},
    // Each call lists the panes and asks the local model server about every
    // local model, which may take seconds while a model loads.
    {"operator_project_readiness", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         auto project = a.take<OptText>("projectId");
         // An absent list and an empty list remain distinct: the first arrives as an empty
         // optional, the second as a vector without names.
         auto agents = a.take<std::optional<Strings>>("agents");
         if (!a.ok()) return a.failure();
         auto readiness = run_blocking("readiness Operator interrompue",
                                       [&] { return operator_project_readiness(*project, *agents); });
         // The error is answered before the value is read. The value is then turned into JSON by
         // its own conversion instead of through reply().
         if (!readiness) return fail(readiness.error());
         return json::OrderedJson(*readiness);
     }},
}};
// clang-format on

}  // namespace

// The span covers all 65 slots of the array, so its size must follow the entries: one entry too
// many does not compile, one too few leaves an empty entry at the end. The array has static
// storage, so the span stays valid after the call.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vorlane::desktop
