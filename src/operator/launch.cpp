#include "operator/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "operator/advance.hpp"
#include "operator/build_plan.hpp"
#include "operator/build_run.hpp"
#include "operator/executor.hpp"
#include "operator/finish.hpp"
#include "operator/request.hpp"
#include "operator/transitions.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "workplan/run_files.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStopContent = "cancel\n";

enum class Decision { Keep, Start, EndOrphan };

bool recently_launched(const OperatorExecution& e, std::uint64_t now) {
    // A launch time in the future counts as now.
    return e.launched_at && (*e.launched_at >= now || now - *e.launched_at < kRelaunchGuardSeconds);
}

// An execution that an executor should be carrying (running, building,
// consulted or cancelling) and that none carries any more: its executor is
// known to have ended (its lease, or before it took one its note, names a
// process gone), or it holds no lease and no start is on its way. A started
// executor takes its lease within moments, so one that has not (stopped or
// hung as it came up) is waited for only until the start guard has passed.
bool orphaned(const fs::path& root, const OperatorExecution& e, std::uint64_t now) {
    switch (executor_presence(root, e.execution_id)) {
        case ExecutorPresence::Alive: return false;
        case ExecutorPresence::Dead: return true;
        case ExecutorPresence::Starting:
        case ExecutorPresence::None: return !recently_launched(e, now);
    }
    return false;
}

bool carried_by_executor(std::string_view status) {
    return status == kRunning || status == kBuilding || status == kConsulted || status == kCancelling;
}

// Writes "cancel\n" at `path`, creating its folder.
Result<void> write_stop(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    if (auto w = files::write_atomic(path, kStopContent); !w) return fail(files::failure_text(path, w.error()));
    return {};
}

constexpr std::string_view kBudgetRefusal = "budget de relance Operator atteint";

// An execution that no executor carries and that no launch may take up any
// more reads "paused" with why, so that the views show it waits for a
// person (who can still cancel it), rather than running for ever. A build's
// journey is reconciled with the plan's progress.
Result<OperatorExecution> park_unlaunchable(const config::Workspace& ws, const std::string& id) {
    auto record = load(ws, id);
    if (!record) return fail("execution Operator introuvable");
    if (record->status == kPaused)
        return update(ws.root, id, [](OperatorExecution& e, std::uint64_t now) {
            if (e.status != kPaused) return;
            e.reason = std::string(kBudgetSpent);
            e.updated_at = now;
        });
    if (record->status == kCancelling) return cancel(ws, id);
    if (record->consultation_id && record->build_run_id)
        return pause_interrupted_build(ws.root, *record, kBudgetSpent);
    return advance_stage(ws.root, id, kPaused, "relaunch_exhausted", kBudgetSpent);
}

// Notes and owner texts are a few dozen bytes; nothing longer is read.
constexpr std::size_t kNoteBytes = 512;

fs::path executor_lease(const fs::path& root, std::string_view id) {
    return executions_dir(root) / ("." + executor_lock_name(id) + ".lease");
}

// The process the execution's note names exactly (an owner text with its
// start, boot and pid namespace); none without a note or for one of an
// earlier form, which named a bare pid.
std::optional<interprocess_lock::LeaseHolder> noted_process(const fs::path& root, std::string_view id) {
    auto note = files::read_prefix(executor_process_path(root, id), kNoteBytes);
    if (!note) return std::nullopt;
    auto holder = interprocess_lock::parse_owner(*note);
    if (!holder.start_ticks) return std::nullopt;
    return holder;
}

// The process `note` names exactly, when it is this execution's executor:
// alive in this boot and this pid namespace, and running
// `operator-execute <id>`. A note left stale (its process gone, its pid
// reused), tampered with or of an earlier form names nobody to end.
std::optional<stale_files::ProcessMark> executor_named_by(std::string_view note, std::string_view id) {
    const auto holder = interprocess_lock::parse_owner(note);
    if (!holder.start_ticks || holder.boot_id.empty() || holder.boot_id != stale_files::boot_id()) return std::nullopt;
    const stale_files::ProcessMark mark{*holder.pid, *holder.start_ticks, *holder.pid_namespace};
    if (mark.pid < 2 || mark.pid == stale_files::self_mark().pid || stale_files::in_other_namespace(mark) ||
        interprocess_lock::exact_holder_gone(holder))
        return std::nullopt;
    auto cmdline = files::read_prefix("/proc/" + std::to_string(mark.pid) + "/cmdline", 4096);
    if (!cmdline) return std::nullopt;
    const std::string wanted = std::string("operator-execute") + '\0' + std::string(id) + '\0';
    if (cmdline->find(wanted) == std::string::npos) return std::nullopt;
    return mark;
}

// The executor of the execution, named exactly: its note holds the very
// owner text of the execution's executor lease, or, before any executor
// holds that lease, the text its launcher wrote for the process it started.
// A note naming a process that does not hold an existing lease names nobody.
std::optional<stale_files::ProcessMark> executor_process(const fs::path& root, std::string_view id) {
    auto note = files::read_prefix(executor_process_path(root, id), kNoteBytes);
    if (!note) return std::nullopt;
    const fs::path lease = executor_lease(root, id);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(lease, ec))) {
        auto owner = files::read_prefix(lease / "owner", kNoteBytes);
        if (!owner || *note != *owner) return std::nullopt;
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::nullopt;
    }
    return executor_named_by(*note, id);
}

// The time the execution's stop file carries when it asks to cancel the
// current run of the execution: it is written first, so it holds the time
// of the first request even when the record could not be changed then. A
// stop file older than the execution's last start was left by an earlier run.
std::optional<std::uint64_t> stop_asked_at(const fs::path& root, const OperatorExecution& e) {
    if (!stop_file_cancels(root, e.execution_id)) return std::nullopt;
    struct stat st{};
    if (::stat(stop_path(root, e.execution_id).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    const auto at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (e.launched_at && at < *e.launched_at) return std::nullopt;
    return at;
}

// When the cancellation of `e` was first asked, if it was.
std::optional<std::uint64_t> cancel_asked_at(const fs::path& root, const OperatorExecution& e) {
    if (auto at = stop_asked_at(root, e)) return at;
    if (e.status == kCancelling) return e.updated_at;
    return std::nullopt;
}

// The execution's stop file and, once it has a build run, the plan run's:
// whatever the executor is doing, it meets one of them. The execution's is
// written once per run and carries the time of that first request (the
// clock of message::now_stamp), from which the cancellation's bound runs.
Result<void> write_stop_files(const fs::path& root, const OperatorExecution& e) {
    if (!stop_asked_at(root, e)) {
        const fs::path path = stop_path(root, e.execution_id);
        if (auto w = write_stop(path); !w) return w;
        const auto now = static_cast<time_t>(message::now_stamp());
        const struct timespec times[2] = {{now, 0}, {now, 0}};
        (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    if (!e.build_run_id) return {};
    auto plan_stop = orchestrator::stop_file(root, *e.build_run_id);
    if (!plan_stop) return fail(plan_stop.error());
    return write_stop(*plan_stop);
}

// An executor asked to cancel that has not ended its execution within the
// bound (stopped, or hung, holding the execution locks or not) writes
// nothing more: its process group is killed, which leaves its leases to a
// dead holder, so the execution is then ended by the cancellation as one
// whose executor died, and every other writer takes the locks again. The
// same ends an executor started for an execution cancelled before it began,
// which has nothing left to do.
void end_stuck_executor(const fs::path& root, const OperatorExecution& e) {
    const auto mark = executor_process(root, e.execution_id);
    if (!mark) return;
    const auto pid = static_cast<pid_t>(mark->pid);
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    else ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stale_files::mark_gone(*mark) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Names the executor just started in its note, unless it has already noted
// itself (or ended): until it takes its lease, a resume tells by it a start
// still on its way from one that died.
void note_started(const fs::path& root, std::string_view id, pid_t pid) {
    const auto mark = stale_files::mark_of(static_cast<std::uint32_t>(pid));
    if (!mark) return;
    (void)files::publish_new(executor_process_path(root, id),
                             interprocess_lock::owner_text_of(*mark, message::now_stamp(), message::unique_id()));
}

}  // namespace

fs::path executor_process_path(const fs::path& root, std::string_view execution_id) {
    return executions_dir(root) / ("." + std::string(execution_id) + ".executor");
}

ExecutorNote::ExecutorNote(const fs::path& root, std::string_view execution_id, std::string owner_text)
    : path_(executor_process_path(root, execution_id)), text_(std::move(owner_text)) {
    (void)files::write_atomic(path_, text_);
}

ExecutorNote::~ExecutorNote() {
    // Another executor's note, written once this one was taken for dead, stays.
    if (auto now = files::read_prefix(path_, kNoteBytes); !now || *now != text_) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

ExecutorPresence executor_presence(const fs::path& root, std::string_view execution_id) {
    const fs::path lease = executor_lease(root, execution_id);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(lease, ec)))
        return interprocess_lock::lease_is_stale(lease) ? ExecutorPresence::Dead : ExecutorPresence::Alive;
    // No lease: an executor just started has not taken it yet, and the note
    // its launcher left names it.
    const auto noted = noted_process(root, execution_id);
    if (!noted) return ExecutorPresence::None;
    return interprocess_lock::exact_holder_gone(*noted) ? ExecutorPresence::Dead : ExecutorPresence::Starting;
}

bool cancel_pending(const config::Workspace& ws, std::string_view execution_id) {
    const auto e = load(ws, execution_id);
    return e && !is_terminal(e->status) && cancel_asked_at(ws.root, *e);
}

Result<fs::path> running_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("executable Vorlane introuvable: " + files::error_text(ec));
    return path;
}

Result<LaunchResult> launch(const config::Workspace& ws, std::string_view execution_id, const ProgramPath& program) {
    const std::uint64_t now = message::now_stamp();
    auto id = clean_id(execution_id, "execution");
    if (!id) return fail(id.error());
    const fs::path& root = ws.root;
    Decision decision = Decision::Keep;
    bool parked = false;
    auto decided = with_execution_lock(root, [&]() -> Result<OperatorExecution> {
        auto record = read_locked(root, *id);
        if (!record) return record;
        const std::string& s = record->status;
        // An execution whose executor died is taken over: a new executor
        // carries it on from where its records stand (a cancelled one is
        // ended instead). A lease its dead holder left is cleared here,
        // under the execution locks, and so is the note naming it, so that a
        // second resume racing this one finds no dead executor and waits out
        // the start guard.
        const ExecutorPresence presence = executor_presence(root, *id);
        const bool orphan = carried_by_executor(s) && orphaned(root, *record, now);
        if (orphan && s == kCancelling) {
            decision = Decision::EndOrphan;
        } else if (s == kAuthorized || s == kPaused || orphan) {
            // A start less than 20 s ago may still be coming up: the guard
            // protects it, unless that executor is known to have ended.
            const bool dead = presence == ExecutorPresence::Dead;
            if (dead && !interprocess_lock::InterprocessLock::acquire(executions_dir(root), executor_lock_name(*id)))
                return record;  // someone holds it again
            if (dead || !recently_launched(*record, now)) {
                if (presence != ExecutorPresence::Alive) {
                    std::error_code ec;
                    fs::remove(executor_process_path(root, *id), ec);
                }
                if (record->launch_attempts >= kMaxLaunches) {
                    // Nobody carries it on any more: it waits for a person.
                    parked = (orphan || s == kPaused) && record->reason != kBudgetSpent;
                    return fail(std::string(kBudgetRefusal));
                }
                ++record->launch_attempts;
                record->launched_at = now;
                record->updated_at = now;
                record->reason.reset();
                decision = Decision::Start;
            }
        } else if (!is_terminal(s) && s != kCancelling && s != kRunning && s != kBuilding &&
                   !(s == kConsulted && recently_launched(*record, now))) {
            // A sealed consultation is kept like a running one only while the
            // executor just started to take it over comes up.
            return fail("execution non lancable depuis " + s);
        }
        if (auto w = persist_unlocked(root, *record); !w) return fail(w.error());
        return record;
    });
    if (!decided) {
        if (parked) (void)park_unlaunchable(ws, *id);
        return fail(decided.error());
    }
    if (decision == Decision::Keep && is_terminal(decided->status)) (void)observe_once(root, *id);
    if (decision == Decision::EndOrphan) {
        auto ended = cancel(ws, *id);
        if (!ended) return fail(ended.error());
        return LaunchResult{std::move(*ended), false};
    }
    if (decision == Decision::Keep) return LaunchResult{std::move(*decided), false};

    // Started outside the locks; the executor takes its own.
    auto path = program();
    if (!path) return fail(path.error());
    process::Command command;
    command.program = path->string();
    command.args = {"operator-execute", *id};
    command.env_set = {{"VORLANE_HOME", root.string()}};
    auto started = process::spawn_detached(command);
    if (!started) {
        // Best effort: the record tells why; the attempt stays counted, so an
        // immediate retry waits for the guard.
        (void)update(root, *id, [&](OperatorExecution& e, std::uint64_t at) {
            e.reason = diagnostics::sanitize_message("lancement du moteur impossible: " + started.error());
            e.updated_at = at;
        });
        return fail("lancement du moteur Operator impossible: " + started.error());
    }
    note_started(root, *id, *started);
    auto current = load(ws, *id);
    if (!current) return fail("recu d'execution disparu apres lancement");
    return LaunchResult{std::move(*current), true};
}

Result<OperatorExecution> cancel(const config::Workspace& ws, std::string_view execution_id) {
    const fs::path& root = ws.root;
    const auto seen = load(ws, execution_id);
    if (!seen) return fail("execution Operator introuvable");
    if (is_terminal(seen->status)) {
        // Its finisher may have died before recording the observation.
        (void)observe_once(root, seen->execution_id);
        return *seen;
    }
    // The stop files come first, so that an executor at work sees them even
    // if the record cannot be changed; the first of them carries the time of
    // the first request.
    const auto asked_at = cancel_asked_at(root, *seen);
    if (auto w = write_stop_files(root, *seen); !w) return fail(w.error());
    // Asked again past the bound: an executor that has not ended it yet is
    // ended, whatever the record could be told since.
    if (asked_at && message::now_stamp() >= *asked_at + kCancelBoundSeconds) end_stuck_executor(root, *seen);

    // Nobody else stops the team's clients of an execution without a live
    // executor (paused, or its executor dead): a busy one is interrupted here,
    // before the record ends, so that no write follows the cancellation.
    // Reading panes is slow, so it happens outside the locks.
    const auto unattended = [&](const OperatorExecution& e) {
        return e.status == kPaused || (carried_by_executor(e.status) && orphaned(root, e, message::now_stamp()));
    };
    // A build whose journey ended before its executor could end the
    // execution: the execution ends as its journey did.
    if (unattended(*seen))
        if (auto ended = ended_journey(root, *seen)) return finish_as_journey_ended(root, *seen, *ended);
    bool stopped = false;
    if (unattended(*seen)) {
        stop_busy_clients(team_panes(ws, *seen), kClientSettle);
        stopped = true;
    }

    bool cancelled_here = false;
    bool decline_request = false;
    auto decided = with_execution_lock(root, [&]() -> Result<OperatorExecution> {
        auto record = read_locked(root, seen->execution_id);
        if (!record) return record;
        if (is_terminal(record->status)) return record;
        // A build run may have begun since the first look.
        if (auto w = write_stop_files(root, *record); !w) return fail(w.error());
        const std::uint64_t now = message::now_stamp();
        if (record->status == kAuthorized) {
            // No executor has begun: it would have moved the record under
            // these locks. Any executor starting later finds it ended.
            (void)operator_::decline(ws, record->request_id, record->request_sha256, kCancelledBeforeLaunch);
            apply_finish(*record, false, "execution annulee", now);
            cancelled_here = true;
        } else if (unattended(*record)) {
            // A paused build, or an execution whose executor is gone: ended
            // here as its executor would have ended it.
            if (auto j = cancel_build_journey(root, *record); !j) return fail(j.error());
            decline_request = !record->consultation_id;
            apply_finish(*record, false, "execution annulee", now);
            cancelled_here = true;
        } else if (record->status == kCancelling) {
            // Already asked: the bound runs from the first request.
            return record;
        } else {
            record->status = std::string(kCancelling);
            record->stage = std::string(kCancelling);
            record->reason = std::string(kCancelRequested);
            record->updated_at = now;
        }
        if (auto w = persist_unlocked(root, *record); !w) return fail(w.error());
        return record;
    });
    if (!decided) return decided;
    // Whatever its executor does, the team's busy clients stop writing now.
    if (decided->status == kCancelling) stop_busy_clients(team_panes(ws, *decided), std::chrono::milliseconds(0));
    // The stop files stay: an executor racing this cancellation stops on them.
    if (cancelled_here) {
        // An executor started for it that has not begun (stopped or hung as
        // it came up, its launcher's note naming it) is ended as one that
        // does not end its cancelled execution: it has nothing left to do.
        end_stuck_executor(root, *decided);
        if (decided->status == kCancelled) {
            const BoundTargets team = team_panes(ws, *decided);
            if (!stopped) stop_busy_clients(team, kClientSettle);
            // No executor types into them any more: what it left unsent goes.
            clear_vorlane_leftovers(team);
        }
        // A consultation that never sealed leaves its claimed request to decline.
        if (decline_request) (void)operator_::decline(ws, decided->request_id, decided->request_sha256, kCancelledText);
        // A build its dead executor authorised in the journey but never recorded.
        (void)release_unrecorded_authorization(root, *decided);
        report_finish(root, *decided);
    }
    return decided;
}

}  // namespace vorlane::operator_execution
