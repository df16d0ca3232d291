#pragma once
// The writing side of continuity states: a build's state is created once and
// then moves through pause, defer, resume, finish and cancel. Every write
// holds CONTINUITY_LOCK and then the lease "continuity", across the load, the
// change, the validation and the write, so a transition tested and made by
// one writer is never interleaved with another's. Readers take no lock: a
// state file is replaced by a rename, never found half-written or missing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/continuity.hpp"
#include "support/breakable_mutex.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::continuity {

// The resume budget of every state created here.
inline constexpr std::uint32_t kMaxRetries = 12;

// The process mutex of every continuity write; broken for good when a writer
// fails abruptly while holding it ("verrou de continuite indisponible").
extern sync::BreakableMutex<std::monostate> CONTINUITY_LOCK;

// "<workspace>/continuity/<run_id>.json", the id used unchanged.
std::filesystem::path state_path(const config::Workspace& ws, std::string_view run_id);

// The state as written; the caller holds both locks and has validated it.
// The previous file is kept as "<run_id>.json.bak" only during the swap.
Result<std::filesystem::path> persist_unlocked(const config::Workspace& ws, const ContinuityState& state);

// Writes a new state; never replaces one of the same run id.
Result<std::filesystem::path> begin(const config::Workspace& ws, ContinuityState state);

// The valid state of that run, or none (bad id, missing or damaged file).
std::optional<ContinuityState> load(const config::Workspace& ws, std::string_view run_id);

// Transitions; each returns the state as written, or writes nothing.
// building -> waiting_resources, retried after a delay that doubles with
// each resume used (5 s, 10 s, … up to 300 s).
Result<ContinuityState> pause(const config::Workspace& ws, std::string_view run_id, std::string_view reason,
                              std::uint64_t now);
// waiting_resources stays so, to be looked at again in 5 s.
Result<ContinuityState> defer(const config::Workspace& ws, std::string_view run_id, std::string_view reason,
                              std::uint64_t now);
// waiting_resources -> building, one resume more counted.
Result<ContinuityState> resume(const config::Workspace& ws, std::string_view run_id, std::uint64_t now);
// `resume`, with `before` run under the write locks once the state is found
// waiting and before anything else of the transition: what must happen
// before the run is back to building, and that no second resume of the run
// may do at the same time (it finds the locks held, then the run building).
// A refusal of `before` is returned and the state is left as it was; `before`
// must not call a transition of this module.
Result<ContinuityState> resume_after(const config::Workspace& ws, std::string_view run_id, std::uint64_t now,
                                     const std::function<Result<void>(const ContinuityState&)>& before);
// building or waiting_resources -> succeeded, or blocked on failure.
Result<ContinuityState> finish(const config::Workspace& ws, std::string_view run_id, bool success,
                               std::optional<std::string_view> reason, std::uint64_t now);
// Any open state -> cancelled, reason "human_cancelled".
Result<ContinuityState> cancel(const config::Workspace& ws, std::string_view run_id, std::uint64_t now);

// Whether a run is still carried by a live build of this process.
using RunningTest = std::function<bool(std::string_view run_id)>;

// Pauses every state left "building" by a process that is gone, with the
// reason "process_interrupted"; the states paused, newest first. The first
// failure ends it; those paused before stay paused. A state that `running`
// (when given) names, or that left "building" since the listing, is skipped:
// both are tested under the write locks, so a live build is never paused.
Result<std::vector<ContinuityState>> recover_interrupted(const config::Workspace& ws, std::uint64_t now,
                                                         const RunningTest& running = {});

// Runs `work` holding both write locks, so that the states it reads cannot
// change under it; `work` must not call a transition of this module.
Result<void> with_write_locks(const config::Workspace& ws, const std::function<Result<void>()>& work);

// The most recently updated state that is building or waiting, if any.
std::optional<ContinuityState> latest_pending(const config::Workspace& ws);

// The build's Work Plan, when it is still a regular file of the workspace.
Result<std::filesystem::path> plan_path(const config::Workspace& ws, const ContinuityState& state);

}  // namespace vorlane::continuity
