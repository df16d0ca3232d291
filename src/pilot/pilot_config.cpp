/*
 * Checks the settings of a run, derives its contract and passport, and raises or looks for its
 * stop signal, which is a file on disk. The contract must be filled, as authorize does, before
 * validate is called, because validate measures the objective, paths and total time held in it. A
 * stop request finds its path through stop_file and creates the file there, while cancelled looks
 * for a file at whatever path it is given, so the two sides share no memory, only that path.
 */
#include "pilot/pilot_config.hpp"


#include "pilot/gate.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;

bool valid_run_id(std::string_view run_id) {
    if (run_id.empty()) return false;
    for (char c : run_id)
        if (!text::is_id_char(c)) return false;
    return true;
}

Result<void> PilotConfig::validate() const {
    if (!valid_run_id(run_id)) return fail("identifiant de run invalide");
    std::error_code ec;
    if (!fs::is_directory(project_dir, ec))
        return fail("dossier projet introuvable : " + text::decode_lossy(project_dir.native()));
    if (text::trim(contract.objective).empty()) return fail("objectif vide");
    if (contract.allowed_paths.empty()) return fail("aucun chemin autorisé");
    for (const auto& p : contract.allowed_paths)
        if (auto ok = validate_relative_path(p); !ok) return ok;
    if (max_turns < 1 || max_turns > kMaxTurns)
        return fail("max_turns doit être compris entre 1 et " + std::to_string(kMaxTurns));
    for (auto d : {total_timeout, turn_timeout, gate_timeout, poll_interval, settle_for})
        if (d <= std::chrono::nanoseconds::zero()) return fail("les durées doivent être strictement positives");
    // With equal values a turn could reach its timeout just as the pane has been still for long
    // enough, so equality is refused too.
    if (settle_for >= turn_timeout) return fail("settle_for doit être inférieur au timeout d'un tour");
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(total_timeout).count();
    // A zero contract duration is refused, not read as unlimited. The cast to unsigned cannot
    // wrap, since the total was found positive above.
    if (contract.max_duration_secs == 0 || static_cast<std::uint64_t>(whole_seconds) > contract.max_duration_secs)
        return fail("la durée du pilote dépasse le contrat");
    return {};
}

void authorize(PilotConfig& config, RunAuthority a) {
    // The agent is copied here because the passport below still needs it and moves it out;
    // swapping the two statements would leave the contract with a moved-from name.
    config.contract = control::MissionContract{std::move(a.objective), {a.agent}, std::move(a.allowed_paths),
                                               text::join(a.gate, " ; puis "), a.cloud_tokens_max,
                                               a.max_duration_secs};
    // The sum stops at the largest value, so a huge passport_secs cannot wrap round into an expiry
    // already past.
    config.passport = control::Passport{
        std::move(a.agent), project_name(config.project_dir), std::move(a.role), {"read", "write"},
        std::to_string(saturating_add<std::uint64_t>(message::now_stamp(), a.passport_secs))};
}

bool cancelled(const std::optional<fs::path>& stop_file) { return files::stop_requested(stop_file); }

Result<fs::path> stop_file(const fs::path& root, std::string_view run_id) {
    if (!valid_run_id(run_id)) return fail("identifiant de run invalide");
    return root / "pilot" / (std::string(run_id) + ".stop");
}

Result<fs::path> request_stop(const fs::path& root, std::string_view run_id) {
    auto path = stop_file(root, run_id);
    if (!path) return path;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail("création arrêt : " + files::error_text(ec));
    // Only the file's existence matters; writing it whole keeps it from ever being half there.
    if (auto w = files::write_atomic(*path, "stop\n"); !w) return fail("écriture arrêt : " + files::error_text(w.error()));
    return path;
}

std::string project_name(const fs::path& project_dir) {
    fs::path last;
    for (const auto& part : project_dir) {
        // A trailing slash yields an empty last part, so "/srv/app/" still gives "app".
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == ".." || last == "/") return "project";
    return text::decode_lossy(last.native());
}

}  // namespace vorlane::pilot
