/*
 * Runs the two long local jobs, cooperation and arena, through one shared frame. run_task and
 * run_arena check their input, make the workspace and compute a time allowance, then hand their
 * work to run_local as a callback. That frame reserves the slot, journals the start, waits for the
 * work, frees the slot and journals how it ended. A LocalRunKind supplies the texts and names that
 * differ between the two. Progress goes to the page from inside the work, while the final answer
 * or error is returned to the caller.
 */
#include "local_runs.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "missions/arena.hpp"
#include "missions/cooperate.hpp"
#include "run_state.hpp"
#include "runtime.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/overloaded.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/roles.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

// What one kind of local run writes and answers; the run itself is given.
struct LocalRunKind {
    // Reserved before the work and released after it, under the same run id.
    LocalSlot slot;
    // "coop" yields the codes "coop_started", "coop_finished", "coop_cancelled" and "coop_failed".
    std::string_view component;  // also the journal codes' prefix
    std::string_view folder;     // of the stop files, in the workspace
    // Put before a unique number: prefix "c" and number 42 give the run id "c42".
    std::string_view run_prefix;
    // This text and the next three go into the journal as they stand, so they must not carry the
    // task or the models' output.
    std::string_view started;
    std::string_view finished;
    std::string_view cancelled;
    std::string_view failed;
    // Handed to run_blocking together with the work. It is not shown to the user, since a failed
    // outcome is answered with one of the two texts below.
    std::string_view worker_interrupted;
    std::string_view cancelled_answer;  // "{code} · {message} · {hint}"
    std::string_view failed_answer;
};

// Runs the work under the kind's slot: a fresh run id and stop file (a stale
// one removed), the slot reserved until `deadline_after` seconds from now,
// then the work, whose failure is reported by its kind's texts only.
template <class T>
Result<T> run_local(EngineSlots& slots, const config::Workspace& ws, const LocalRunKind& kind,
                    std::uint64_t deadline_after,
                    const std::function<Result<T>(const std::string& run_id, const fs::path& stop_file)>& work) {
    // The id names both the slot's holder and the stop file, so "c42" in folder "cooperate" is
    // stopped through "cooperate/c42.stop" under the workspace root.
    const std::string run_id = std::string(kind.run_prefix) + std::to_string(message::unique_id());
    const fs::path stop_file = ws.root / kind.folder / (run_id + ".stop");
    std::error_code ec;
    // A leftover file under this name would make the new run look cancelled. The error code keeps
    // a missing file or a failed removal from throwing.
    fs::remove(stop_file, ec);

    const std::uint64_t deadline = saturating_add(message::now_stamp(), deadline_after);
    // A refused reservation returns before anything is journalled and before the work starts, so
    // there is nothing to release. The slot also receives the stop file's path and the deadline.
    if (auto reserved = reserve_local_run(slots, kind.slot, ActiveLocalRun{run_id, stop_file, 0, deadline}); !reserved)
        return fail(std::move(reserved.error()));
    const std::string component(kind.component);
    // Only this event carries the deadline; the closing events pass none.
    record_desktop_run_state(ws, component, component + "_started", run_id, "running", kind.started, deadline);

    // The work gets the same id and stop file that the slot holds, so a stop asked for through the
    // slot's record reaches this run.
    Result<T> outcome = run_blocking(kind.worker_interrupted, [&] { return work(run_id, stop_file); });

    // Done before the outcome is looked at, so that success, failure and cancellation all free the
    // slot.
    release_local_run(slots, kind.slot, run_id);
    // Must be read before the removal on the next line, or a stop would be lost. The link itself
    // is examined, so even a symbolic link with no target counts as present.
    const bool stop_present = fs::exists(fs::symlink_status(stop_file, ec));
    fs::remove(stop_file, ec);

    // A finished result wins over a late stop: if the work succeeded, the run is journalled as
    // succeeded even when the stop file is there.
    if (outcome) {
        record_desktop_run_state(ws, component, component + "_finished", run_id, "succeeded", kind.finished,
                                 std::nullopt);
        return outcome;
    }
    const bool cancelled = stop_present || text::contains(text::ascii_lower(outcome.error()), "annul");
    if (stop_present)
        record_desktop_run_state(ws, component, component + "_cancelled", run_id, "cancelled", kind.cancelled,
                                 std::nullopt);
    else
        record_desktop_run_state(ws, component, component + "_failed", run_id, "failed", kind.failed, std::nullopt);
    // The underlying text stays out of the answer: the page shows only what
    // the user can act on.
    return fail(std::string(cancelled ? kind.cancelled_answer : kind.failed_answer));
}

// The views point at string literals, which live as long as the program, so the constant can be
// shared by all runs.
constexpr LocalRunKind kCooperation{
    .slot = LocalSlot::Coop,
    .component = "coop",
    .folder = "cooperate",
    .run_prefix = "c",
    .started = "Atelier local démarré ; prompt et sorties non journalisés",
    .finished = "Atelier local terminé ; résultat brut non journalisé",
    .cancelled = "Atelier local annulé par l'utilisateur",
    .failed = "Atelier local interrompu ; consulter le diagnostic borné",
    .worker_interrupted = "worker Atelier interrompu",
    .cancelled_answer = "COOP-CANCELLED · L'Atelier a été annulé. · Tu peux relancer une nouvelle tâche locale.",
    .failed_answer = "COOP-RUN · L'Atelier n'a pas abouti. · Vérifie Ollama puis relance.",
};

// Its own slot, folder and prefix keep arena runs and their stop files apart from those of the
// cooperation.
constexpr LocalRunKind kArena{
    .slot = LocalSlot::Arena,
    .component = "arena",
    .folder = "arena",
    .run_prefix = "a",
    .started = "Arène locale démarrée ; tâche et artefacts non journalisés",
    .finished = "Arène locale terminée ; artefacts bruts non journalisés",
    .cancelled = "Arène locale annulée ; runs restants non lancés",
    .failed = "Arène locale interrompue ; consulter le diagnostic borné",
    .worker_interrupted = "worker Arène interrompu",
    .cancelled_answer = "ARENA-CANCELLED · L'Arène a été annulée. · Les runs restants n'ont pas été lancés.",
    .failed_answer = "ARENA-RUN · L'Arène n'a pas abouti. · Vérifie les modèles locaux puis relance.",
};

DraftDto draft_dto(const cooperate::Draft& d) { return DraftDto{d.agent, d.model, d.text}; }

std::vector<AssignDto> assign_dtos(const cooperate::Assignments& assignments) {
    std::vector<AssignDto> out;
    // Keeps the order in which the assignments are iterated.
    for (const auto& [agent, role] : assignments) out.push_back(AssignDto{agent, role});
    return out;
}

// The workshop's events as the page's "coop:*" events.
cooperate::Observer coop_events(EventSink& sink) {
    // The sink is held by reference and must outlive the observer; run_task passes the
    // application's own sink. Critique needs its own handler although it also fits draft_dto,
    // since the Draft handler would otherwise take it and send it as "coop:draft".
    return [&sink](const cooperate::Event& event) {
        std::visit(Overloaded{
                       [&](const cooperate::Phase& e) { emit(sink, "coop:phase", e.text); },
                       [&](const cooperate::Dispatch& e) { emit(sink, "coop:dispatch", assign_dtos(e.assignments)); },
                       [&](const cooperate::Critique& e) { emit(sink, "coop:critique", draft_dto(e)); },
                       [&](const cooperate::Draft& e) { emit(sink, "coop:draft", draft_dto(e)); },
                       [&](const cooperate::Final& e) { emit(sink, "coop:final", e.text); },
                   },
                   event);
    };
}

ArenaRowDto arena_row(const judge::ArrangementScore& s) {
    // Filled by position: several neighbouring fields are numbers, so a swapped pair could still
    // compile and show wrong figures.
    return ArenaRowDto{s.name, s.quality, s.wilson_low, s.wilson_high, s.mean_tokens, s.mean_seconds, s.n, s.successes};
}

}  // namespace

// Checks go from cheap to costly: the text, then the members, then the workspace. The slot is
// taken last, inside run_local, so a refusal here leaves no run behind.
Result<CoopDto> run_task(AppHandle& app, EngineSlots& slots, const std::string& task) {
    if (text::trim(task).empty()) return fail("tâche vide");
    const std::vector<cooperate::Member> members = cooperate::local_members();
    if (members.empty()) return fail("aucun agent local configuré (voir le roster)");
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));

    // Grows with the team: two members give 2 × 360 + 180 = 900 seconds. The saturating steps keep
    // a huge count from wrapping to a short deadline.
    const std::uint64_t deadline_after =
        saturating_add(saturating_mul<std::uint64_t>(members.size(), 360), std::uint64_t{180});
    return run_local<CoopDto>(
        slots, ws, kCooperation, deadline_after, [&](const std::string& run_id, const fs::path& stop_file) -> Result<CoopDto> {
            // Stamped inside the work, after the slot is held, so the recorded usage does not
            // count the time before the run began.
            const std::uint64_t started_at = message::now_stamp();
            auto outcome =
                cooperate::run_controlled(task, members, roles::SkillLedger{}, coop_events(app.events), stop_file);
            // Usage is recorded only for a run that completed. This error's text goes to
            // run_local, which replaces it with the kind's own answer.
            if (!outcome) return fail(std::move(outcome.error()));
            (void)cooperate::record_usage(ws.root, members, *outcome, run_id, started_at, message::now_stamp());
            return CoopDto{
                .task = task,
                .dispatch = assign_dtos(outcome->assignments),
                .drafts = [&] {
                    std::vector<DraftDto> out;
                    for (const auto& d : outcome->drafts) out.push_back(draft_dto(d));
                    return out;
                }(),
                .critiques = [&] {
                    std::vector<DraftDto> out;
                    for (const auto& d : outcome->critiques) out.push_back(draft_dto(d));
                    return out;
                }(),
                .final_answer = outcome->final_text,
                .synthesizer = outcome->synthesizer,
            };
        });
}

Result<ArenaResultDto> run_arena(AppHandle& app, EngineSlots& slots, const std::string& task, std::uint32_t runs) {
    if (text::trim(task).empty()) return fail("tâche vide");
    // Raised before the allowance is computed, so a request for 1 run is both timed and carried
    // out as 3.
    runs = std::max<std::uint32_t>(runs, 3);
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));

    // Three runs give 3 × 270 + 60 = 870 seconds.
    const std::uint64_t deadline_after =
        saturating_add(saturating_mul<std::uint64_t>(runs, 270), std::uint64_t{60});
    return run_local<ArenaResultDto>(
        slots, ws, kArena, deadline_after,
        [&](const std::string&, const fs::path& stop_file) -> Result<ArenaResultDto> {
            // Asked again once the slot is held, just before the bus is opened on this workspace.
            if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
            auto bus = bus::Bus::make(ws);
            if (!bus) return fail(files::error_text(bus.error()));
            // Holds the application by reference, which is sound because run_arena waits for the
            // work to return before it ends itself. A call with run 2 of 3 sends the label
            // followed by "run 2/3".
            const auto phase = [&app](std::string_view label, std::uint32_t run, std::uint32_t of) {
                emit(app.events, "arena:phase", fmt::format("{} · run {}/{}", label, run, of));
            };
            // The skill ledger is written by the routine under its own lock;
            // a failure to save it leaves the measured result standing.
            auto outcome = arena::run_arena_controlled(ws, *bus, task, arena::default_arrangements(), runs,
                                                       std::nullopt, stop_file, phase);
            if (!outcome) return fail(std::move(outcome.error()));
            ArenaResultDto result;
            // Rows keep the order of the scores, and the recommendation below is drawn from those
            // same scores.
            for (const auto& score : outcome->scores) result.rows.push_back(arena_row(score));
            result.reco = arena::reco(outcome->scores);
            result.report_md = std::move(outcome->report);
            return result;
        });
}

}  // namespace vorlane::desktop
