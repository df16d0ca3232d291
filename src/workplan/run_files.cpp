/*
 * Derives the names a plan run uses on disk from its run id, and reads those files to tell whether
 * the run is held, finished or resumable. State and stop paths exist only for an id that passed
 * validation, since the id becomes part of a file name. Taking a run's lease and probing for it
 * both rely on one helper for the lease name, so they must keep agreeing on folder and name.
 * Nothing is cached: an answer holds only for the moment it was read.
 */
#include "workplan/run_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string>

#include <fmt/core.h>

#include "pilot/receipts.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"

namespace vorlane::orchestrator {

namespace fs = std::filesystem;

namespace {

Result<fs::path> run_file(const fs::path& root, std::string_view run_id, std::string_view extension) {
    if (auto ok = validate_run_id(run_id); !ok) return std::unexpected(ok.error());
    return root / "pilot" / "plans" / (std::string(run_id) + std::string(extension));
}

// The lease of a run id, named after its digest: a run id may be longer
// than a lease name.
std::string run_lease_name(std::string_view run_id) {
    // The part after the colon is kept; without a colon, npos + 1 wraps to 0 and the whole text is
    // used.
    const std::string digest = digest::fnv1a64_text(run_id);
    return "plan-" + digest.substr(digest.find(':') + 1);
}

std::string already_running(std::string_view run_id) {
    return fmt::format(
        "le plan {} est déjà en cours dans un autre processus ; attends sa fin ou arrête-le avec vorlane "
        "orchestrate stop {}",
        run_id, run_id);
}

}  // namespace

Result<void> validate_run_id(std::string_view run_id) {
    if (run_id.empty() || run_id.size() > kMaxRunIdBytes) return fail("identifiant de plan invalide");
    for (char c : run_id)
        if (!text::is_id_char(c)) return fail("identifiant de plan invalide");
    return {};
}

Result<fs::path> state_file(const fs::path& root, std::string_view run_id) { return run_file(root, run_id, ".state"); }

Result<fs::path> stop_file(const fs::path& root, std::string_view run_id) { return run_file(root, run_id, ".stop"); }

// Replaces byte for byte, so the length is unchanged, and "build.1" and "build_1" both give
// "build_1".
std::string attempt_task_part(std::string_view task_id) {
    std::string task_part(task_id);
    for (char& ch : task_part)
        if (!text::is_id_char(ch)) ch = '_';
    return task_part;
}

// Run "p1", task "build.1", attempt 2 give "p1-build_1-a2". The number must stay last:
// shows_cut_prompt strips the trailing digits to match the prompts of all the task's attempts.
std::string attempt_run_id(std::string_view run_id, std::string_view task_id, std::uint32_t attempt) {
    return fmt::format("{}-{}-a{}", run_id, attempt_task_part(task_id), attempt);
}

Result<void> attempt_records_fit(std::string_view run_id, std::string_view task_id) {
    // The largest attempt number, 4294967295, has the most digits, so this one name bounds those
    // of all attempts.
    const std::string receipt =
        pilot::receipt_file_name(attempt_run_id(run_id, task_id, std::numeric_limits<std::uint32_t>::max()));
    if (stale_files::longest_temp_name_bytes(receipt) <= NAME_MAX) return {};
    return fail(fmt::format("tâche « {} » : id trop long pour les noms de fichiers du plan {}", task_id, run_id));
}

Result<interprocess_lock::InterprocessLock> hold_run(const fs::path& root, std::string_view run_id) {
    if (auto ok = validate_run_id(run_id); !ok) return std::unexpected(ok.error());
    const fs::path dir = root / "pilot" / "plans";
    const std::string name = run_lease_name(run_id);
    const std::string refused = already_running(run_id);
    // A live holder is refused at once: the second run never waits on the
    // lease's own patience, even when both took their turn at one instant.
    auto held = interprocess_lock::InterprocessLock::try_acquire(dir, name);
    if (held) return held;
    // The lock reports failure as text, so a busy lease is recognised by its prefix; any other
    // error takes the message below.
    if (held.error().starts_with(interprocess_lock::busy_message(name))) return fail(refused);
    return fail("verrou du plan " + std::string(run_id) + " indisponible : " + held.error());
}

bool run_is_held(const fs::path& root, std::string_view run_id) {
    if (!validate_run_id(run_id)) return false;
    // Must match the file try_acquire creates for this name, or a live run would look free.
    const fs::path lease = root / "pilot" / "plans" / ("." + run_lease_name(run_id) + ".lease");
    struct stat st{};
    return ::lstat(lease.c_str(), &st) == 0 && !interprocess_lock::lease_is_stale(lease);
}

RunOffer run_offer(const fs::path& root, std::string_view run_id, bool completed) {
    // The lease is asked first: a completed run whose lease is still held counts as running.
    if (run_is_held(root, run_id)) return RunOffer::Running;
    return completed ? RunOffer::Finished : RunOffer::Resumable;
}

Result<void> check_offered_resume(const fs::path& root, std::string_view run_id, bool completed) {
    switch (run_offer(root, run_id, completed)) {
        case RunOffer::Running: return fail(already_running(run_id));
        case RunOffer::Finished: return fail(fmt::format("le plan {} est déjà terminé ; rien à reprendre", run_id));
        case RunOffer::Resumable: break;
    }
    return {};
}

Result<void> check_resumable(const fs::path& root, std::string_view run_id) {
    auto path = state_file(root, run_id);
    if (!path) return std::unexpected(path.error());
    struct stat st{};
    // Only ENOENT proves the state absent. Another failure, such as a denied folder, passes here
    // and is left to the resume itself.
    if (::lstat(path->c_str(), &st) == 0 || errno != ENOENT) return {};
    if (run_is_held(root, run_id)) return {};
    return fail(fmt::format("aucun run « {} » à reprendre (pas d'état local)", run_id));
}

Result<fs::path> request_stop(const fs::path& root, std::string_view run_id) {
    auto path = stop_file(root, run_id);
    if (!path) return path;
    std::error_code ec;
    // A folder that already exists is no error, so a stop can be requested again.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    // Only the file's existence matters; writing it whole keeps it from ever being half there.
    if (auto w = files::write_atomic(*path, "stop\n"); !w) return fail(files::failure_text(*path, w.error()));
    return path;
}

}  // namespace vorlane::orchestrator
