#include "operator/launch.hpp"

#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "operator/finish.hpp"
#include "operator/transitions.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStopContent = "cancel\n";

enum class Decision { Keep, Start };

// Writes "cancel\n" at `path`, creating its folder.
Result<void> write_stop(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    if (auto w = files::write_atomic(path, kStopContent); !w) return fail(files::error_text(w.error()));
    return {};
}

// The stop file of the execution and, once it has a build run, the plan
// run's: whatever the executor is doing, it meets one of them.
Result<void> write_stop_files(const fs::path& root, const OperatorExecution& e) {
    if (auto w = write_stop(stop_path(root, e.execution_id)); !w) return w;
    if (!e.build_run_id) return {};
    auto plan_stop = orchestrator::stop_file(root, *e.build_run_id);
    if (!plan_stop) return fail(plan_stop.error());
    return write_stop(*plan_stop);
}

}  // namespace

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
    auto decided = with_execution_lock(root, [&]() -> Result<OperatorExecution> {
        auto record = read_locked(root, *id);
        if (!record) return record;
        const std::string& s = record->status;
        if (s == kAuthorized || s == kPaused) {
            // A start less than 20 s ago is still coming up; a launch time in
            // the future counts as now.
            const bool recent = record->launched_at &&
                                (*record->launched_at >= now || now - *record->launched_at < kRelaunchGuardSeconds);
            if (!recent) {
                if (record->launch_attempts >= kMaxLaunches) return fail("budget de relance Operator atteint");
                ++record->launch_attempts;
                record->launched_at = now;
                record->updated_at = now;
                record->reason.reset();
                decision = Decision::Start;
            }
        } else if (!is_terminal(s) && s != kCancelling && s != kRunning && s != kBuilding) {
            return fail("execution non lancable depuis " + s);
        }
        if (auto w = persist_unlocked(root, *record); !w) return fail(w.error());
        return record;
    });
    if (!decided) return fail(decided.error());
    if (decision == Decision::Keep) return LaunchResult{std::move(*decided), false};

    // Started outside the locks; the executor takes its own.
    auto path = program();
    if (!path) return fail(path.error());
    process::Command command;
    command.program = path->string();
    command.args = {"operator-execute", *id};
    command.env_set = {{"VORLANE_HOME", root.string()}};
    if (auto started = process::spawn_detached(command); !started) {
        // Best effort: the record tells why; the attempt stays counted, so an
        // immediate retry waits for the guard.
        (void)update(root, *id, [&](OperatorExecution& e, std::uint64_t at) {
            e.reason = diagnostics::sanitize_message("lancement du moteur impossible: " + started.error());
            e.updated_at = at;
        });
        return fail("lancement du moteur Operator impossible: " + started.error());
    }
    auto current = load(ws, *id);
    if (!current) return fail("recu d'execution disparu apres lancement");
    return LaunchResult{std::move(*current), true};
}

Result<OperatorExecution> cancel(const config::Workspace& ws, std::string_view execution_id) {
    const fs::path& root = ws.root;
    const auto seen = load(ws, execution_id);
    if (!seen) return fail("execution Operator introuvable");
    if (is_terminal(seen->status)) return *seen;
    // The stop files come first, so that an executor at work sees them even
    // if the record cannot be changed.
    if (auto w = write_stop_files(root, *seen); !w) return fail(w.error());

    bool cancelled_here = false;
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
            (void)operator_::decline(ws, record->request_id, record->request_sha256,
                                     "execution annulee avant lancement");
            apply_finish(*record, false, "execution annulee", now);
            cancelled_here = true;
        } else if (record->status == kPaused) {
            if (record->consultation_id && record->build_run_id) {
                const auto c = plan_checkpoint(root, *record->build_run_id);
                auto j = journey::cancel_build(root, *record->consultation_id, *record->build_run_id,
                                               c.completed_tasks, c.total_tasks, c.gate_runs,
                                               c.failed_task ? std::optional<std::string_view>(*c.failed_task)
                                                             : std::nullopt);
                if (!j) return fail(j.error());
            }
            apply_finish(*record, false, "execution annulee", now);
            cancelled_here = true;
        } else {
            record->status = std::string(kCancelling);
            record->stage = std::string(kCancelling);
            record->reason = "annulation demandee";
            record->updated_at = now;
        }
        if (auto w = persist_unlocked(root, *record); !w) return fail(w.error());
        return record;
    });
    if (!decided) return decided;
    // The stop files stay: an executor racing this cancellation stops on them.
    if (cancelled_here) report_finish(root, *decided);
    return decided;
}

}  // namespace vorlane::operator_execution
