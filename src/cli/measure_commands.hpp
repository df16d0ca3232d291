#pragma once
// The measurement commands: `compare` and `arena` run team missions and judge
// them, `leaderboard` and `suggest` read the skill ledger, `ladder`,
// `proofrig-offline` and `proofrig-multi` prove the judge offline, `shadow`
// forecasts costs from past runs.

#include "cli/entry.hpp"

namespace vorlane {

CmdResult cmd_compare(const Args& args);
CmdResult cmd_arena(const Args& args);
CmdResult cmd_leaderboard(const Args& args);
CmdResult cmd_suggest(const Args& args);
CmdResult cmd_ladder(const Args& args);
CmdResult cmd_shadow(const Args& args);
CmdResult cmd_proofrig_offline(const Args& args);
CmdResult cmd_proofrig_multi(const Args& args);

}  // namespace vorlane
