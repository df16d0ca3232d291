#pragma once
// The engine slots: one process-wide record per kind of engine (pilot loop,
// Dozezariz consultation, Work Plan run or build, local cooperation, local
// arena), each reserved only under the start lock, which is always taken
// first, so that testing that an engine is free and taking it is one step.
// Each caller tests its own list of slots in its own order, holding one slot
// lock at a time. Nothing here survives the process.

#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "consultation_seal.hpp"
#include "records.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// A mutex around a value that is marked broken for good when its holder
// fails abruptly (an exception leaves while the lock is held). A broken
// mutex refuses every later use, so its callers answer their fixed
// "… indisponible" text instead of trusting a half-changed value.
template <class T>
class BreakableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
            other.owner_ = nullptr;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class BreakableMutex;
        explicit Guard(BreakableMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        BreakableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The value under the lock, or none when the mutex is broken.
    std::optional<Guard> lock() {
        Guard guard(*this);
        if (broken_) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

private:
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    T value_{};
};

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
// Local cooperation or arena: cooperation, arena, Dozezariz, pilot, plan.
Result<void> reserve_local_run(EngineSlots& slots, LocalSlot which, ActiveLocalRun record);

// Releases: the slot is emptied only while it still holds that run id; a
// broken slot is left alone. Never fails, never takes the start lock.
void release_pilot(EngineSlots& slots, std::string_view run_id);
void release_consultation(EngineSlots& slots, std::string_view run_id);
void release_plan(EngineSlots& slots, std::string_view run_id);
void release_local_run(EngineSlots& slots, LocalSlot which, std::string_view run_id);

// Status commands: the slot's record as the page reads it.
Result<PilotStatusDto> pilot_status(EngineSlots& slots);
Result<RunStatusDto> orch_status(EngineSlots& slots);
Result<PlanSlotStatusDto> orchestrator_status(EngineSlots& slots);
Result<RunStatusDto> local_run_status(EngineSlots& slots, LocalSlot which);

// Stop commands: write "stop\n" into the running engine's stop file (its
// folders created first) and answer its run id. The slot is not changed: the
// engine empties it once it has stopped.
Result<std::string> pilot_stop(EngineSlots& slots);
Result<std::string> orch_stop(EngineSlots& slots);
Result<std::string> orchestrator_stop(EngineSlots& slots);
Result<std::string> request_local_stop(EngineSlots& slots, LocalSlot which);

}  // namespace vorlane::desktop
