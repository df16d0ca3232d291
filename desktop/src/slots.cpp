/*
 * Admits, tracks, stops and reports the engines of the process through one lockable slot per kind.
 * A reservation keeps the start lock from beginning to end, looks at the rival slots one after the
 * other, then fills its own. Releases, status reads and stops skip the start lock and work on the
 * slot concerned. A stop leaves the record in place: it writes the stop file named there, and the
 * slot is emptied later by a release carrying the same run id. A plan stop that finds the slot
 * empty is noted on the pending GO instead.
 */
#include "slots.hpp"

#include <system_error>

#include "support/clock.hpp"
#include "support/files.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

// Answered before any slot is looked at, when the start lock itself is broken.
constexpr std::string_view kStartUnavailable = "verrou de démarrage indisponible";

// One step of a reservation: the slot is looked at under its own lock, which
// is released before the next slot is taken.
template <class T, class Busy>
Result<void> check_free(BreakableMutex<std::optional<T>>& slot, std::string_view unavailable, Busy&& busy) {
    // `held` is the outcome of locking: false means a broken slot. Past that test, `**held` is the
    // optional and `***held` the record, which `busy` may read because the lock lasts until the
    // return.
    auto held = slot.lock();
    if (!held) return fail(std::string(unavailable));
    if (**held) return fail(busy(***held));
    return {};
}

// The busy text of a slot: fixed, or followed by " : " and the run id found.
auto plain(std::string_view text) {
    // The closure keeps a view, not a copy, so the text must outlive it; the callers here pass
    // string literals.
    return [text](const auto&) { return std::string(text); };
}
// With run id "r7" and the text "un plan est déjà actif", the answer reads "un plan est déjà actif
// : r7".
auto naming(std::string_view text) {
    return [text](const auto& record) { return std::string(text) + " : " + record.run_id; };
}

// The last step of a reservation: the engine's own slot, tested like the
// others, then (after `while_held`, when given) given the record stamped now.
template <class T, class Busy>
Result<void> store_if_free(BreakableMutex<std::optional<T>>& slot, std::string_view unavailable, Busy&& busy,
                           T record, const std::function<Result<void>()>& while_held = {}) {
    // This one lock covers the test, `while_held` and the store, so nobody can fill or read the
    // slot between them. The reservations also still hold the start lock here, so `while_held`
    // runs under both.
    auto own = slot.lock();
    if (!own) return fail(std::string(unavailable));
    if (**own) return fail(busy(***own));
    if (while_held) {
        // Returning here comes before the stamp and the store, which is what keeps the slot empty
        // after a failure.
        if (auto ok = while_held(); !ok) return ok;
    }
    // Overwrites whatever start time the caller put in the record; a `deadline_at` is stored as
    // given.
    record.started_at = message::now_stamp();
    **own = std::move(record);
    return {};
}

// The run id guards against a late release: if run "a" has ended and "b" now holds the slot,
// releasing "a" changes nothing. Releasing twice is harmless for the same reason.
template <class T>
void release_if_same(BreakableMutex<std::optional<T>>& slot, std::string_view run_id) {
    auto held = slot.lock();
    if (held && **held && (**held)->run_id == run_id) (**held).reset();
}

// Returns a reference into `slots`, so locking the result locks the real slot.
BreakableMutex<std::optional<ActiveLocalRun>>& local_slot(EngineSlots& slots, LocalSlot which) {
    return which == LocalSlot::Coop ? slots.coop : slots.arena;
}

// Reads the run id and stop file under the slot's lock, then writes the stop
// file with the lock released.
template <class T>
Result<std::string> stop(BreakableMutex<std::optional<T>>& slot, std::string_view unavailable,
                         std::string_view idle) {
    // Copies, because the record may be released or replaced once the lock is gone. The file
    // written is then still the one of the run whose id is answered, and the disk work delays no
    // other user of the slot.
    std::string run_id;
    fs::path stop_file;
    {
        auto held = slot.lock();
        if (!held) return fail(std::string(unavailable));
        if (!**held) return fail(std::string(idle));
        run_id = (**held)->run_id;
        stop_file = (**held)->stop_file;
    }
    if (auto written = write_stop_file(stop_file); !written) return fail(std::move(written.error()));
    return run_id;
}

}  // namespace

// Folders that already exist are not an error, so a repeated stop passes this step and writes the
// same content again.
Result<void> write_stop_file(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    if (auto written = files::write_atomic(path, "stop\n"); !written) return fail(files::error_text(written.error()));
    return {};
}

// Gives false for an empty slot and for another run's record. The start lock is not taken, so the
// answer describes the moment of the look and may change right after the return.
bool plan_slot_holds(EngineSlots& slots, std::string_view run_id) {
    auto held = slots.plan.lock();
    return !held || (**held && (**held)->run_id == run_id);
}

// The start lock keeps this from slipping between the steps of a reservation, which may have found
// the plan slot free and not yet stored its own record. After `Taken`, the slot stays filled until
// a release with the same run id.
PlanHold hold_plan_for(EngineSlots& slots, ActivePlan record, fs::path* running_stop_file) {
    auto start = slots.start_lock.lock();
    if (!start) return PlanHold::Unavailable;
    auto held = slots.plan.lock();
    if (!held) return PlanHold::Unavailable;
    if (**held) {
        // Another run's record is left as it is, and `running_stop_file` is not written.
        if ((**held)->run_id != record.run_id) return PlanHold::Other;
        // Copied while the slot is locked, since the record may go as soon as the lock does.
        if (running_stop_file) *running_stop_file = (**held)->stop_file;
        return PlanHold::Running;
    }
    record.started_at = message::now_stamp();
    **held = std::move(record);
    return PlanHold::Taken;
}

// A local static is built once, on the first call, even when several threads make that call
// together; all callers share the same locks.
EngineSlots& engine_slots() {
    static EngineSlots slots;
    return slots;
}

// `start` has to live until the return. Each `check_free` lets go of its slot lock, so only the
// start lock stops another reservation from filling a slot already found free. A release may still
// happen meanwhile, but it can only empty a slot.
Result<void> reserve_pilot(EngineSlots& slots, ActivePilot record) {
    auto start = slots.start_lock.lock();
    if (!start) return fail(std::string(kStartUnavailable));
    if (auto free = check_free(slots.plan, "état orchestre indisponible", naming("un plan est déjà actif")); !free)
        return free;
    if (auto free = check_free(slots.orch, "état Dozezariz indisponible",
                               naming("une mission Dozezariz est déjà active"));
        !free)
        return free;
    return store_if_free(slots.pilot, "état pilote indisponible", naming("une boucle est déjà active"),
                         std::move(record));
}

// The order of the tests decides which text is answered when several slots are busy: with both a
// pilot loop and a plan active, the caller hears of the pilot loop.
Result<void> reserve_consultation(EngineSlots& slots, ActiveOrch record,
                                  const std::function<Result<void>()>& while_held) {
    auto start = slots.start_lock.lock();
    if (!start) return fail(std::string(kStartUnavailable));
    if (auto free = check_free(slots.pilot, "état pilote indisponible", plain("une boucle Pilote est déjà active"));
        !free)
        return free;
    if (auto free = check_free(slots.plan, "état Plans indisponible", plain("un Work Plan est déjà actif")); !free)
        return free;
    return store_if_free(slots.orch, "état Dozezariz indisponible", naming("une mission Dozezariz est déjà active"),
                         std::move(record), while_held);
}

// The plan slot is tested last because its lock must continue into the store.
Result<void> reserve_plan_slot(EngineSlots& slots, ActivePlan record) {
    auto start = slots.start_lock.lock();
    if (!start) return fail(std::string(kStartUnavailable));
    if (auto free = check_free(slots.pilot, "état pilote indisponible", naming("une boucle est déjà active")); !free)
        return free;
    if (auto free = check_free(slots.orch, "état Dozezariz indisponible",
                               naming("une mission Dozezariz est déjà active"));
        !free)
        return free;
    return store_if_free(slots.plan, "état orchestre indisponible", naming("un plan est déjà actif"),
                         std::move(record));
}

// Fills the same slot as a Work Plan run, so `release_plan`, `orchestrator_status` and
// `orchestrator_stop` serve builds too. `while_held` runs under the plan lock, the one
// `orchestrator_stop` holds while marking a pending GO: the mark is either already there for the
// callback to see, or the stop finds the stored build.
Result<void> reserve_build(EngineSlots& slots, ActivePlan record, const std::function<Result<void>()>& while_held) {
    auto start = slots.start_lock.lock();
    if (!start) return fail(std::string(kStartUnavailable));
    if (auto free = check_free(slots.pilot, "état pilote indisponible", plain("une boucle Pilote est déjà active"));
        !free)
        return free;
    if (auto free = check_free(slots.orch, "état Dozezariz indisponible", plain("une mission Dozezariz est déjà active"));
        !free)
        return free;
    return store_if_free(slots.plan, "état orchestre indisponible", naming("un plan est déjà actif"),
                         std::move(record), while_held);
}

// Both local slots are tested whatever `which` says, so a cooperation and an arena exclude each
// other as well as a second run of their own kind.
Result<void> reserve_local_run(EngineSlots& slots, LocalSlot which, ActiveLocalRun record) {
    auto start = slots.start_lock.lock();
    if (!start) return fail(std::string(kStartUnavailable));
    const auto local_busy = plain("un travail local est déjà actif");
    const auto changing = plain("un travail de modification est déjà actif");
    if (auto free = check_free(slots.coop, "état Atelier indisponible", local_busy); !free) return free;
    if (auto free = check_free(slots.arena, "état Arène indisponible", local_busy); !free) return free;
    if (auto free = check_free(slots.orch, "état Dozezariz indisponible", plain("une mission Dozezariz est déjà active"));
        !free)
        return free;
    if (auto free = check_free(slots.pilot, "état Pilote indisponible", changing); !free) return free;
    if (auto free = check_free(slots.plan, "état Plans indisponible", changing); !free) return free;
    // The run's own slot was found free among the others; taken again, it
    // can only have broken meanwhile.
    return store_if_free(local_slot(slots, which), "état local indisponible", local_busy, std::move(record));
}

// These take no start lock, so an engine can end while a reservation is in progress.
void release_pilot(EngineSlots& slots, std::string_view run_id) { release_if_same(slots.pilot, run_id); }
void release_consultation(EngineSlots& slots, std::string_view run_id) { release_if_same(slots.orch, run_id); }
void release_plan(EngineSlots& slots, std::string_view run_id) { release_if_same(slots.plan, run_id); }
void release_local_run(EngineSlots& slots, LocalSlot which, std::string_view run_id) {
    release_if_same(local_slot(slots, which), run_id);
}

// An idle slot is a success with a default record; failure is kept for a broken slot. The strings
// are copied under the lock, so the answer does not depend on the slot afterwards.
Result<PilotStatusDto> pilot_status(EngineSlots& slots) {
    auto held = slots.pilot.lock();
    if (!held) return fail("état pilote indisponible");
    PilotStatusDto dto;
    if (const auto& p = **held) {
        dto.active = true;
        dto.run_id = p->run_id;
        dto.agent = p->agent;
        dto.started_at = p->started_at;
    }
    return dto;
}

namespace {

// Serves the record types that carry a `deadline_at`; the pilot and plan records have none and are
// read by their own functions.
template <class T>
Result<RunStatusDto> timed_status(BreakableMutex<std::optional<T>>& slot, std::string_view unavailable) {
    auto held = slot.lock();
    if (!held) return fail(std::string(unavailable));
    RunStatusDto dto;
    if (const auto& r = **held) {
        dto.active = true;
        dto.run_id = r->run_id;
        dto.started_at = r->started_at;
        dto.deadline_at = r->deadline_at;
    }
    return dto;
}

}  // namespace

Result<RunStatusDto> orch_status(EngineSlots& slots) { return timed_status(slots.orch, "état Dozezariz indisponible"); }

Result<PlanSlotStatusDto> orchestrator_status(EngineSlots& slots) {
    auto held = slots.plan.lock();
    if (!held) return fail("état orchestre indisponible");
    PlanSlotStatusDto dto;
    if (const auto& p = **held) {
        dto.active = true;
        dto.run_id = p->run_id;
        dto.started_at = p->started_at;
    }
    return dto;
}

Result<RunStatusDto> local_run_status(EngineSlots& slots, LocalSlot which) {
    return timed_status(local_slot(slots, which), "état local indisponible");
}

Result<std::string> pilot_stop(EngineSlots& slots) {
    return stop(slots.pilot, "état pilote indisponible", "aucune boucle active");
}

Result<std::string> orch_stop(EngineSlots& slots) {
    return stop(slots.orch, "état Dozezariz indisponible", "aucune mission Dozezariz active");
}

// Tries the pending GO when the plan slot is empty, and otherwise the stop file of the run holding
// the slot.
Result<std::string> orchestrator_stop(EngineSlots& slots) {
    {
        // The plan slot stays locked while the pending GO is marked: a build
        // taking the slot meanwhile would otherwise miss the stop.
        auto plan = slots.plan.lock();
        if (!plan) return fail("état orchestre indisponible");
        if (!**plan) {
            // Locked after the plan slot, in keeping with the rule that `pending_go` comes last;
            // the reverse order could deadlock with a holder of the plan slot.
            auto pending = slots.pending_go.lock();
            if (!pending) return fail("état orchestre indisponible");
            auto& go = **pending;
            // Zero never counts as expired. Otherwise the end itself is still valid: with
            // `expires_at` 1000, a stop at 1000 is accepted and one at 1001 finds no active plan.
            if (!go || (go->expires_at != 0 && message::now_stamp() > go->expires_at))
                return fail("aucun plan actif");
            // Only a flag is set, so asking again gives the same id and changes nothing more.
            go->stop_requested = true;
            return go->consultation_id;
        }
    }
    // `stop` locks the plan slot itself, so the guard above has to be gone by now. A run released
    // in between gets the "aucun plan actif" answer.
    return stop(slots.plan, "état orchestre indisponible", "aucun plan actif");
}

Result<std::string> request_local_stop(EngineSlots& slots, LocalSlot which) {
    return stop(local_slot(slots, which), "état local indisponible", "aucun travail local actif");
}

}  // namespace vorlane::desktop
