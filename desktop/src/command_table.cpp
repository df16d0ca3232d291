// The command table: every command of the program with where it runs and
// its arguments in decoding order. A command whose body is not built yet
// decodes its arguments (so their refusals are already the final ones) and
// then answers "Command {} not found".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "environment_commands.hpp"
#include "identity.hpp"
#include "requests.hpp"
#include "router.hpp"
#include "slots.hpp"

namespace vorlane::desktop {

namespace {

using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;

Reply not_built(const Args& a) {
    if (!a.ok()) return a.failure();
    return fail(command_not_found(a.command()));
}

// Long lines read better as one entry each.
// clang-format off
const std::array<CommandEntry, 65> kCommands = {{
    // Identity, roster and sessions
    {"app_identity", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(app_identity()); }},
    {"roster", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(roster_infos()); }},
    {"sessions", Runs::Window, [](AppHandle&, Args&) -> Reply { return wire::to_json(session_rows()); }},

    // Message bus
    {"bus_flows", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"dispatch_task", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("task");
         a.take<Strings>("agents");
         return not_built(a);
     }},

    // Local runs
    {"run_task", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("task");
         return not_built(a);
     }},
    {"coop_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(request_local_stop(engine_slots(), LocalSlot::Coop)); }},
    {"coop_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(local_run_status(engine_slots(), LocalSlot::Coop)); }},
    {"run_arena", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("task");
         a.take<std::uint32_t>("runs");
         return not_built(a);
     }},
    {"arena_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(request_local_stop(engine_slots(), LocalSlot::Arena)); }},
    {"arena_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(local_run_status(engine_slots(), LocalSlot::Arena)); }},
    {"local_construct_run", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<LocalConstructUiRequest>("request");
         return not_built(a);
     }},

    // Measurement
    {"leaderboard", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"suggest_arrangement", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"shadow_estimate", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("task");
         a.take<std::vector<Strings>>("arrangements");
         return not_built(a);
     }},

    // Dozezariz consultation and build
    {"orch_trace_start", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("projectId");
         a.take<OptText>("operatorRequestId");
         return not_built(a);
     }},
    {"orch_trace_checkpoint", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("traceId");
         a.take<std::string>("projectId");
         a.take<std::string>("stage");
         return not_built(a);
     }},
    {"run_orch", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("task");
         a.take<std::string>("projectId");
         a.take<Strings>("agents");
         a.take<std::vector<OrchTargetRequest>>("targets");
         a.take<OptText>("operatorRequestId");
         a.take<OptText>("operatorRequestSha256");
         a.take<OptText>("traceId");
         return not_built(a);
     }},
    {"orch_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orch_stop(engine_slots())); }},
    {"orch_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orch_status(engine_slots())); }},
    {"orch_launch_session", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("agent");
         a.take<OptText>("projectId");
         return not_built(a);
     }},
    {"pilot_panes", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"orch_ui_state_load", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"orch_ui_state_save", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<OrchUiState>("state");
         return not_built(a);
     }},
    {"orch_build_authorize", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<OrchBuildRequest>("request");
         return not_built(a);
     }},
    {"orch_build", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<OrchBuildRequest>("request");
         return not_built(a);
     }},

    // Recovery of kept builds and runtime readiness
    {"orch_recovery_status", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"orch_recovery_tick", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"orch_build_resume", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("runId");
         return not_built(a);
     }},
    {"orch_recovery_cancel", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("runId");
         return not_built(a);
     }},
    {"runtime_status", Runs::Async, [](AppHandle&, Args&) -> Reply { return reply(run_blocking("diagnostic runtime interrompu", [] { return Result<RuntimeStatusDto>(runtime_status_blocking()); })); }},

    // Pilot
    {"pilot_start", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<PilotStartRequest>("request");
         return not_built(a);
     }},
    {"pilot_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(pilot_stop(engine_slots())); }},
    {"pilot_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(pilot_status(engine_slots())); }},
    {"pilot_history", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},

    // Work Plans
    {"orchestrator_preview", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("planPath");
         return not_built(a);
     }},
    {"orchestrator_start", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<PlanStartRequest>("request");
         return not_built(a);
     }},
    {"orchestrator_stop", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orchestrator_stop(engine_slots())); }},
    {"orchestrator_status", Runs::Window, [](AppHandle&, Args&) -> Reply { return reply(orchestrator_status(engine_slots())); }},
    {"orchestrator_history", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},

    // Settings
    {"budget_list", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"budget_set_declared", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("agent");
         a.take<std::uint64_t>("total");
         a.take<std::uint64_t>("spent");
         return not_built(a);
     }},
    {"subscription_status", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         a.take<bool>("refresh");
         return not_built(a);
     }},
    {"subscription_set_declared", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("agent");
         a.take<OptText>("planId");
         a.take<std::uint64_t>("monthlyMinor");
         a.take<std::string>("currency");
         return not_built(a);
     }},
    {"subscription_clear_declared", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("agent");
         return not_built(a);
     }},
    {"usage_snapshot", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"project_list", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"autonomy_status", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("projectId");
         return not_built(a);
     }},
    {"autonomy_enable", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("projectId");
         a.take<Strings>("allowedAgents");
         a.take<std::uint64_t>("durationSecs");
         return not_built(a);
     }},
    {"autonomy_disable", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("projectId");
         return not_built(a);
     }},

    // Diagnostics
    {"diagnostic_snapshot", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"diagnostics_health", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"diagnostics_prune_stale", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"diagnostics_archive_incidents", Runs::Async, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},

    // Operator lane
    {"operator_lane_status", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"operator_lane_enable", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("requestId");
         a.take<std::string>("requestSha256");
         return not_built(a);
     }},
    {"operator_lane_disable", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"operator_lane_claim", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("requestId");
         a.take<std::string>("requestSha256");
         return not_built(a);
     }},
    {"operator_lane_decline", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("requestId");
         a.take<std::string>("requestSha256");
         a.take<std::string>("reason");
         return not_built(a);
     }},
    {"operator_lane_mark_consulted", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("requestId");
         a.take<std::string>("requestSha256");
         a.take<std::string>("consultationId");
         a.take<std::string>("teamSha256");
         return not_built(a);
     }},
    {"operator_lane_mark_failed", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("requestId");
         a.take<std::string>("requestSha256");
         a.take<std::string>("reason");
         return not_built(a);
     }},
    {"operator_lane_mark_claim_blocked", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::string>("requestId");
         a.take<std::string>("requestSha256");
         a.take<std::string>("reason");
         return not_built(a);
     }},
    {"operator_lane_abort_active", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         return not_built(a);
     }},
    {"operator_execution_radar", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<std::optional<std::uint32_t>>("limit");
         return not_built(a);
     }},
    {"operator_project_readiness", Runs::Window, [](AppHandle&, Args& a) -> Reply {
         a.take<OptText>("projectId");
         a.take<std::optional<Strings>>("agents");
         return not_built(a);
     }},
}};
// clang-format on

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vorlane::desktop
