#pragma once
// `vorlane diagnostics`: the terminal face of the diagnostic journal.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/entry.hpp"

namespace vorlane {

struct DiagnosticsOptions {
    std::optional<std::string> run;
    std::uint64_t limit = 30;
    bool errors = false;
    bool incidents = false;
    bool include_resolved = false;
    bool health = false;
    bool prune_stale = false;
    bool archive_incidents = false;
};

// Reads and checks the options; every refusal is a French message and comes
// before anything is read or written.
Result<DiagnosticsOptions> parse_diagnostics_options(const Args& args);

CmdResult cmd_diagnostics(const Args& args);

}  // namespace vorlane
