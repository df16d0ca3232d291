#pragma once
// The Atelier's local cooperation and the Arène's local arena: long runs of
// the local models that hold a local-run slot while they work, can be
// stopped through their stop file, and leave one run-state event per
// transition in the diagnostic journal.

#include <cstdint>
#include <string>

#include "app.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// `run_task`: every local model of the roster proposes, the others comment,
// the first one synthesises; the progress goes to the page as "coop:*"
// events. An error is "{code} · {message} · {hint}".
Result<CoopDto> run_task(AppHandle& app, EngineSlots& slots, const std::string& task);

// `run_arena`: the task `runs` times (at least 3) for each of the solo, duo
// and trio of local models, every synthesis judged, each team scored and its
// members' coder experience recorded; one "arena:phase" event before each
// run. An error is "{code} · {message} · {hint}".
Result<ArenaResultDto> run_arena(AppHandle& app, EngineSlots& slots, const std::string& task, std::uint32_t runs);

}  // namespace vorlane::desktop
