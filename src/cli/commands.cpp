// The dispatch table of `vorlane`: one line per built command word.
#include "cli/bus_commands.hpp"
#include "cli/cockpit.hpp"
#include "cli/diagnostics_commands.hpp"
#include "cli/entry.hpp"
#include "cli/executor_command.hpp"
#include "cli/local_commands.hpp"
#include "cli/loop_command.hpp"
#include "cli/measure_commands.hpp"
#include "cli/mission_commands.hpp"
#include "cli/orchestrate_commands.hpp"
#include "cli/plan_commands.hpp"
#include "cli/policy_commands.hpp"
#include "cli/usage_commands.hpp"
#include "cli/worker_commands.hpp"
#include "mcp/diagnostic_server.hpp"
#include "mcp/operator_control_mcp.hpp"
#include "mcp/operator_mcp.hpp"

namespace vorlane {

// Built on the first call and shared by later ones. run_word in entry.cpp scans the entries in
// order and runs the first whose word equals the typed one exactly, so a duplicate further down
// would not be reached. A new word also needs a line in kHelp or kUnlistedUsage: without one, a
// request for its help finds no usage line and falls through to the handler, called with just the
// help flag. A word that takes free text belongs in kFreeText too, or a "-h" inside that text is
// read as a request for help.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"send", cmd_send},
        {"broadcast", cmd_broadcast},
        {"inbox", cmd_inbox},
        {"watch", [](const Args& a) { return cmd_watch(a); }},
        {"roster", cmd_roster},
        {"role", cmd_role},
        {"sessions", cmd_sessions},
        {"join", [](const Args& a) { return cmd_join(a); }},
        {"agent-run", [](const Args& a) { return cmd_agent_run(a); }},
        {"dispatch", cmd_dispatch},
        {"collect", [](const Args& a) { return cmd_collect(a); }},
        {"conduct", [](const Args& a) { return cmd_conduct(a); }},
        {"run", cmd_run},
        {"compare", cmd_compare},
        {"arena", cmd_arena},
        {"leaderboard", cmd_leaderboard},
        {"suggest", cmd_suggest},
        {"ladder", cmd_ladder},
        {"shadow", cmd_shadow},
        {"proofrig-offline", cmd_proofrig_offline},
        {"proofrig-multi", cmd_proofrig_multi},
        {"plan", cmd_plan},
        {"loop", cmd_loop},
        {"orchestrate", cmd_orchestrate},
        {"diagnostics", cmd_diagnostics},
        {"cooperate", cmd_cooperate},
        {"local-construct", cmd_local_construct},
        {"policy", cmd_policy},
        {"autonomy", cmd_autonomy},
        {"firewall", cmd_firewall},
        {"status", cmd_status},
        {"subscriptions", cmd_subscriptions},
        {"usage", cmd_usage},
        {"budget", cmd_budget},
        {"clients", cmd_clients},
        // Words after an MCP server's word are ignored; the server resolves the workspace itself.
        {"mcp", [](const Args&) { return mcp::serve_stdio(); }},
        {"operator-mcp", [](const Args&) { return operator_mcp::serve_stdio(); }},
        {"operator-control-mcp", [](const Args&) { return operator_control_mcp::serve_stdio(); }},
        {"serve", cmd_serve},
        // Internal: the detached headless Operator executor.
        {"operator-execute", cmd_operator_execute},
    };
    // The table is a function static, so the reference stays valid until the program ends and
    // callers can loop over it without a copy.
    return table;
}

}  // namespace vorlane
