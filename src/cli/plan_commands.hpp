#pragma once
// `vorlane plan`: read-only inspection of a Work Plan file.

#include <string>

#include "cli/entry.hpp"

namespace vorlane {

// plan <validate|digest|export-canonical|canonical> <file>
CmdResult cmd_plan(const Args& args);

}  // namespace vorlane
