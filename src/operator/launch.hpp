#pragma once
// Starting the headless executor of an execution, and cancelling an
// execution in whatever state it is.
//
// The executor is a detached process of the program itself, started as
// `<program> operator-execute <execution-id>` with VORLANE_HOME set to the
// workspace, its standard streams on the null device, in a session of its
// own. A cancellation decides under the execution locks and always leaves the
// stop files an executor polls, so an executor started at any moment either
// finds the execution ended or sees its stop file.

#include <filesystem>
#include <functional>
#include <string_view>

#include "operator/execution.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::operator_execution {

inline constexpr std::uint64_t kRelaunchGuardSeconds = 20;

// The reason an execution that spent its launch budget without ending is
// parked with, "paused": only a person takes it up from there.
inline constexpr std::string_view kBudgetSpent =
    "budget de relance Operator atteint: l'execution attend une personne (annulation possible)";

struct LaunchResult {
    OperatorExecution execution;
    bool spawned = false;  // this call started an executor
};

// Where the program to start is found; asked only once a start is decided.
using ProgramPath = std::function<Result<std::filesystem::path>()>;

// The running program's own executable, "executable Vorlane introuvable: {}"
// when the system cannot tell it.
Result<std::filesystem::path> running_executable();

// Whether an executor holds the execution now: its lease names a live
// process, a dead one, or there is no lease.
enum class ExecutorPresence { Alive, Dead, None };
ExecutorPresence executor_presence(const std::filesystem::path& root, std::string_view execution_id);

// How long an executor has to end its execution once it was asked to
// cancel it; past that, a cancellation ends the executor's process group and
// the execution itself.
inline constexpr std::uint64_t kCancelBoundSeconds = 10;

// "<executions folder>/.<id>.executor": the process id of the executor that
// holds the execution's lease, which it notes as soon as it holds it.
std::filesystem::path executor_process_path(const std::filesystem::path& root, std::string_view execution_id);
// Notes this process as the execution's executor; removes the note when
// destroyed. A failure to note is ignored: the cancellation then waits for
// the executor, as it would without the bound.
class ExecutorNote {
public:
    ExecutorNote(std::filesystem::path root, std::string execution_id);
    ~ExecutorNote();
    ExecutorNote(const ExecutorNote&) = delete;
    ExecutorNote& operator=(const ExecutorNote&) = delete;

private:
    std::filesystem::path path_;
};

// Starts an executor for an "authorized" or "paused" execution: not again
// within 20 s of the previous start, at most 4 starts in all. An execution
// whose executor died (running, consulted or building with its lease's
// holder gone) is taken over the same way, at once when the dead lease is
// found; a "cancelling" one whose executor died is ended cancelled instead.
// Production passes `running_executable`; tests pass a stand-in program.
Result<LaunchResult> launch(const config::Workspace& ws, std::string_view execution_id,
                            const ProgramPath& program = running_executable);

// A running execution is answered "cancelling" at once: its stop files are
// written and the team's busy clients interrupted, so that nothing more is
// written into the project. A cancellation that finds the execution still
// "cancelling" 10 s or more after it was asked ends an executor that did not
// end it (its process group), then ends the execution itself.
// Before the executor began ("authorized"): the request is declined and the
// execution cancelled. A paused build, or an execution whose executor died:
// the team's busy clients are interrupted, then its journey and the
// execution are cancelled (the request declined when it was never
// consulted). A running execution: "cancelling", ended by its executor. A
// final one is returned as it is.
Result<OperatorExecution> cancel(const config::Workspace& ws, std::string_view execution_id);

}  // namespace vorlane::operator_execution
