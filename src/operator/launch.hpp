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

// Whether an executor carries the execution now: its lease names a live
// process (Alive) or a dead one (Dead); without a lease, the note its
// launcher left names the executor started last, not yet holding its lease,
// alive (Starting) or gone (Dead); or there is neither (None). Processes are
// named and judged exactly, as a lease's owner is.
enum class ExecutorPresence { Alive, Dead, Starting, None };
ExecutorPresence executor_presence(const std::filesystem::path& root, std::string_view execution_id);

// How long an executor has to end its execution once it was asked to
// cancel it; past that, a cancellation ends the executor's process group and
// the execution itself.
inline constexpr std::uint64_t kCancelBoundSeconds = 10;

// "<executions folder>/.<id>.executor": names the execution's executor
// exactly, in the owner text of its lease ("<second>:<pid>:<unique id>:
// <start ticks>:<boot id>:<pid namespace>"). Its launcher writes it for the
// process it started; the executor replaces it with the owner text of the
// executor lease it holds. A cancellation ends only the process that this
// note names and, once an executor holds that lease, the lease names too.
std::filesystem::path executor_process_path(const std::filesystem::path& root, std::string_view execution_id);
// Notes this process, holding the execution's executor lease whose owner
// text is `owner_text`, as the execution's executor; removes the note when
// destroyed, unless another executor's has replaced it. A failure to note is
// ignored: the cancellation then waits for the executor, as it would
// without the bound.
class ExecutorNote {
public:
    ExecutorNote(const std::filesystem::path& root, std::string_view execution_id, std::string owner_text);
    ~ExecutorNote();
    ExecutorNote(const ExecutorNote&) = delete;
    ExecutorNote& operator=(const ExecutorNote&) = delete;

private:
    std::filesystem::path path_;
    std::string text_;
};

// Starts an executor for an "authorized" or "paused" execution: not again
// within 20 s of the previous start while that executor may still be alive,
// at once when it is known to have ended; at most 4 starts in all. An
// execution whose executor died (running, consulted or building with its
// executor gone) is taken over the same way; a "cancelling" one whose
// executor died is ended cancelled instead.
// Production passes `running_executable`; tests pass a stand-in program.
Result<LaunchResult> launch(const config::Workspace& ws, std::string_view execution_id,
                            const ProgramPath& program = running_executable);

// A running execution is answered "cancelling" at once: its stop files are
// written and the team's busy clients interrupted, so that nothing more is
// written into the project. The bound runs from the first request, whose
// time the stop file carries even when the record could not be changed (an
// executor stopped while holding the execution locks): a cancellation 10 s
// or more after it that finds the execution not ended ends its executor (the
// process group of the process its note and its lease name), whose locks
// then belong to a dead holder, and ends the execution itself.
// Before the executor began ("authorized"): the request is declined and the
// execution cancelled. An execution cancelled here, whatever its state, has
// its executor ended too when one started for it has not ended it (stopped
// or hung as it came up: its launcher's note names it). A paused build, or an execution whose executor died:
// the team's busy clients are interrupted, then its journey and the
// execution are cancelled (the request declined when it was never
// consulted). A running execution: "cancelling", ended by its executor. A
// final one is returned as it is.
Result<OperatorExecution> cancel(const config::Workspace& ws, std::string_view execution_id);

// Whether a cancellation of the execution was asked and it has not ended,
// whether or not that request could change the record: whoever asked then
// asks again past the bound.
bool cancel_pending(const config::Workspace& ws, std::string_view execution_id);

}  // namespace vorlane::operator_execution
