#pragma once
// The engine slots: one process-wide record per kind of engine (pilot loop,
// Dozezariz consultation, Work Plan run or build, local cooperation, local
// arena), each reserved only under the start lock, which is always taken
// first, so that testing that an engine is free and taking it is one step.
// Each caller tests its own list of slots in its own order, holding one slot
// lock at a time. Nothing here survives the process.

#include <cstdint>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "consultation_seal.hpp"
#include "records.hpp"
#include "support/breakable_mutex.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

using sync::BreakableMutex;

struct ActivePilot {
    std::string run_id;
    std::filesystem::path stop_file;  // <workspace>/pilot/<run_id>.stop
    std::string agent;
    std::uint64_t started_at = 0;
};

struct ActiveOrch {
    std::string run_id;
    std::filesystem::path stop_file;  // <workspace>/orchestra/<run_id>.stop
    std::uint64_t started_at = 0;
    std::uint64_t deadline_at = 0;
};

struct ActivePlan {
    std::string run_id;
    std::filesystem::path stop_file;  // <workspace>/pilot/plans/<run_id>.stop
    std::uint64_t started_at = 0;
};

struct ActiveLocalRun {
    std::string run_id;
    std::filesystem::path stop_file;  // <workspace>/cooperate|arena/<run_id>.stop
    std::uint64_t started_at = 0;
    std::uint64_t deadline_at = 0;
};

// A build whose GO is being asked, or was given, and which has not taken the
// plan slot yet. A stop of the plan asked meanwhile has no stop file to write
// into: it is kept here, and the build refuses to start on it.
struct PendingGo {
    std::string consultation_id;
    std::uint64_t expires_at = 0;  // 0 while the dialog asks; then the token's end
    bool stop_requested = false;
};

struct EngineSlots {
    BreakableMutex<std::monostate> start_lock;  // RUN_START_LOCK
    BreakableMutex<std::optional<ActivePilot>> pilot;
    BreakableMutex<std::optional<ActiveOrch>> orch;
    BreakableMutex<std::optional<ActivePlan>> plan;
    BreakableMutex<std::optional<ActiveLocalRun>> coop;
    BreakableMutex<std::optional<ActiveLocalRun>> arena;
    // ORCH_CONSULTATION: the newest sealed consultation, the only thing a
    // build may start from.
    BreakableMutex<std::optional<OrchConsultationSeal>> consultation;
    // Taken last, after any of the slots above.
    BreakableMutex<std::optional<PendingGo>> pending_go;
};

// The slots of this process, empty at start.
EngineSlots& engine_slots();

enum class LocalSlot { Coop, Arena };

// Reservations. Each stores its record with started_at = now, or leaves every
// slot unchanged and answers the first busy or unavailable text of its list.
// Pilot loop: plan, Dozezariz, pilot.
Result<void> reserve_pilot(EngineSlots& slots, ActivePilot record);
// Dozezariz consultation: pilot, plan, Dozezariz. `while_held`, when given,
// runs while the consultation slot is locked and still free, right before the
// record is stored; its failure leaves the slot empty.
Result<void> reserve_consultation(EngineSlots& slots, ActiveOrch record,
                                  const std::function<Result<void>()>& while_held = {});
// Work Plan run: pilot, Dozezariz, plan.
Result<void> reserve_plan_slot(EngineSlots& slots, ActivePlan record);
// Build: pilot, Dozezariz, plan, with the busy texts naming no run but the
// plan's. `while_held` runs while the plan slot is locked and still free,
// right before the record is stored; its failure leaves the slot empty.
Result<void> reserve_build(EngineSlots& slots, ActivePlan record, const std::function<Result<void>()>& while_held);
// Local cooperation or arena: cooperation, arena, Dozezariz, pilot, plan.
Result<void> reserve_local_run(EngineSlots& slots, LocalSlot which, ActiveLocalRun record);

// Releases: the slot is emptied only while it still holds that run id; a
// broken slot is left alone. Never fails, never takes the start lock.
void release_pilot(EngineSlots& slots, std::string_view run_id);
void release_consultation(EngineSlots& slots, std::string_view run_id);
void release_plan(EngineSlots& slots, std::string_view run_id);
void release_local_run(EngineSlots& slots, LocalSlot which, std::string_view run_id);

// Writes "stop\n" into an engine's stop file, its folders made first.
Result<void> write_stop_file(const std::filesystem::path& path);

// Whether the plan slot holds this run; a broken slot counts as holding it,
// so that nothing is decided on a record that cannot be read.
bool plan_slot_holds(EngineSlots& slots, std::string_view run_id);

// Takes the plan slot for a run when it is empty, under the start lock and
// without looking at the other slots: it keeps every other start of that run
// (and every other plan) out while the holder changes the run's records.
// Running: the slot already holds this run (its stop file is copied out).
enum class PlanHold { Taken, Running, Other, Unavailable };
PlanHold hold_plan_for(EngineSlots& slots, ActivePlan record, std::filesystem::path* running_stop_file = nullptr);

// Status commands: the slot's record as the page reads it.
Result<PilotStatusDto> pilot_status(EngineSlots& slots);
Result<RunStatusDto> orch_status(EngineSlots& slots);
Result<PlanSlotStatusDto> orchestrator_status(EngineSlots& slots);
Result<RunStatusDto> local_run_status(EngineSlots& slots, LocalSlot which);

// Stop commands: write "stop\n" into the running engine's stop file (its
// folders created first) and answer its run id. The slot is not changed: the
// engine empties it once it has stopped. With no plan running, the plan's
// stop goes to a build whose GO is pending, and answers its consultation id.
Result<std::string> pilot_stop(EngineSlots& slots);
Result<std::string> orch_stop(EngineSlots& slots);
Result<std::string> orchestrator_stop(EngineSlots& slots);
Result<std::string> request_local_stop(EngineSlots& slots, LocalSlot which);

}  // namespace vorlane::desktop
