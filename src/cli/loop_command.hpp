#pragma once

#include "cli/entry.hpp"

namespace vorlane {

// `vorlane loop [options] <objectif…>`, `--plan <work.toml> --task <id>`, or `stop <run-id>`.
CmdResult cmd_loop(const Args& args);

}  // namespace vorlane
