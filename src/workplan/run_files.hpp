#pragma once
// The files of one plan run under "<root>/pilot/plans": its state file, its
// stop file and the lease of its run id, with the one operation that asks a
// running plan to stop.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::orchestrator {

inline constexpr std::size_t kMaxRunIdBytes = 120;

// 1 to 120 ASCII letters, digits, "-" or "_" (never trimmed), else
// "identifiant de plan invalide". Such an id is also a safe file-name stem.
Result<void> validate_run_id(std::string_view run_id);

// "<root>/pilot/plans/<run id>.state".
Result<std::filesystem::path> state_file(const std::filesystem::path& root, std::string_view run_id);

// "<root>/pilot/plans/<run id>.stop".
Result<std::filesystem::path> stop_file(const std::filesystem::path& root, std::string_view run_id);

// The pilot run id of one attempt of a task: "<run id>-<task>-a<attempt>",
// where a character of the task id that a pilot run id cannot hold (a dot:
// "build.1") stands as "_". Its receipt bears that name.
std::string attempt_run_id(std::string_view run_id, std::string_view task_id, std::uint32_t attempt);
// The task's part of that name: two task ids of one plan with the same part
// would share their attempts' receipts.
std::string attempt_task_part(std::string_view task_id);
// Whether the receipt of every attempt of the task (up to the largest
// attempt number), and the temporary name of its write, fit in a file name;
// else "tâche « {} » : id trop long pour les noms de fichiers du plan {}".
Result<void> attempt_records_fit(std::string_view run_id, std::string_view task_id);

// The run id held for a whole run or resume, by one process at a time: a
// second one is refused at once ("le plan {} est déjà en cours dans un autre
// processus…"), before it reads or writes anything of the run. A lease left
// by a process that has ended (killed) is taken over. Released when the
// returned lock goes, on every exit path.
Result<interprocess_lock::InterprocessLock> hold_run(const std::filesystem::path& root, std::string_view run_id);

// Whether a live process holds the run id now (a run or a resume going on,
// in this process or another): such a run is running, never one to resume.
// A lease left by a process that has ended holds nothing.
bool run_is_held(const std::filesystem::path& root, std::string_view run_id);

// What a person may be offered for a run whose state is known: a run that
// holds its id is running; a completed one is finished; any other may be
// resumed.
enum class RunOffer { Running, Finished, Resumable };
RunOffer run_offer(const std::filesystem::path& root, std::string_view run_id, bool completed);
// The resume a view may start, by that rule: refused with hold_run's
// sentence while the run is running, and with "le plan {} est déjà terminé ;
// rien à reprendre" once it has completed.
Result<void> check_offered_resume(const std::filesystem::path& root, std::string_view run_id, bool completed);

// Refuses, by its id, the resume of a run of which the workspace under
// `root` holds no state: "aucun run « {} » à reprendre (pas d'état local)";
// a run id that names no file gives validate_run_id's error. A run that
// holds its id (one just started, whose first state is not written yet) is
// left to answer for itself. Reads only what is there, so that a caller
// can refuse before it announces or writes anything.
Result<void> check_resumable(const std::filesystem::path& root, std::string_view run_id);

// Writes "stop\n" at the run's stop file (creating its folders) and returns
// its path. The file is a request: nothing checks that the run exists.
Result<std::filesystem::path> request_stop(const std::filesystem::path& root, std::string_view run_id);

}  // namespace vorlane::orchestrator
