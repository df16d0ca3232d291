#pragma once
// The journal's side of the event mappers: a run's progress event is turned
// into one row of a table, and the row into one journal event. The mappers
// live beside the events they map (pilot, Work Plan, team mission); this is
// the part they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::diagnostics {

// One row of a table that maps a run's progress event to a journal event:
// the code is the prefix followed by `code`.
struct EventRow {
    std::string_view code_prefix = {};
    std::string code = {};  // appended to the prefix
    std::string_view level = {};
    std::string_view state = {};
    std::string message = {};
    std::optional<std::string_view> task = std::nullopt;
    std::optional<std::string_view> agent = std::nullopt;
    std::optional<std::uint64_t> deadline = std::nullopt;
    bool terminal = false;
    bool retryable = false;
};

// Records the row as an event of `component` in the run `run_id`.
Result<void> record_row(const config::Workspace& ws, std::string_view component, std::string_view run_id,
                        std::optional<std::string_view> project, const EventRow& row);

}  // namespace vorlane::diagnostics
