/*
 * Probes the machine for what agent runs need and condenses the answers into one report. The
 * probes run in sequence and fill fields of the same Readiness, a failed one leaving its default
 * behind; a table then turns those fields into a single note and the healthy flag.
 */
#include "workspace/runtime_readiness.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "support/text.hpp"
#include "workspace/config.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/platform.hpp"

namespace vorlane::runtime {

namespace {

bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// tmux exits with an error when no server is running, so that case counts as 0 sessions, as do a
// timeout and a failed start.
std::uint32_t tmux_session_count() {
    platform::Command list = platform::command("tmux");
    list.args = {"list-sessions", "-F", "#{session_name}"};
    auto out = platform::output_with_timeout(std::move(list), std::chrono::seconds(3));
    if (!out || !out->success()) return 0;
    return count_listed_sessions(out->out);
}

}  // namespace

std::uint32_t count_listed_sessions(std::string_view output) {
    const std::string decoded = text::decode_lossy(output);
    std::uint32_t count = 0;
    for (std::string_view line : text::lines(decoded))
        if (!text::trim(line).empty() && count < std::numeric_limits<std::uint32_t>::max()) ++count;
    return count;
}

Readiness check_readiness() {
    return check_readiness([](const config::Workspace& ws) { return ws.ensure().has_value(); });
}

Readiness check_readiness(const std::function<bool(const config::Workspace&)>& make_workspace) {
    Readiness r;
    r.host = "Linux natif";
    r.transport = std::string(platform::transport_label());

    if (auto home = platform::user_home_runtime()) r.home_ready = is_folder(platform::host_path(*home));

    const config::Workspace ws = config::Workspace::resolve();
    // The callback comes first because the folder may exist only once it has run; when it returns
    // false the disk is not checked.
    r.workspace_ready = make_workspace(ws) && is_folder(ws.folder());

    r.git_ready = platform::find_executable("git").has_value();
    r.tmux_installed = platform::find_executable("tmux").has_value();
    if (r.tmux_installed) r.tmux_sessions = tmux_session_count();

    // This value stays unless the policy both loads and gets a digest, so the policy fields are
    // filled together or not at all.
    r.policy_mode = "invalid";
    if (auto policy = execution_profile::load_policy(ws.root)) {
        if (auto seal = execution_profile::policy_sha256(*policy)) {
            r.policy_ready = true;
            r.policy_digest = *seal;
            r.policy_mode = policy->mode_change;
            r.policy_profiles = policy->profiles.size();
        }
    }

    struct Row {
        bool applies;
        const char* note;
        bool healthy;
    };
    // The first row that applies wins, so the order sets the priority: with git and tmux both
    // missing, only git is named. The last row applies in every case, which guarantees a note.
    const Row rows[] = {
        {!r.home_ready, "Dossier utilisateur du runtime indisponible", false},
        {!r.workspace_ready, "Espace Vorlane indisponible", false},
        {!r.git_ready, "Git absent de l'environnement de travail", false},
        {!r.tmux_installed, "tmux absent de l'environnement de travail", false},
        {!r.policy_ready, "Politique modèle/mode/quota invalide", false},
        {r.tmux_sessions == 0, "Runtime prêt · aucune session forfait ouverte", true},
        {true, "Runtime prêt · sessions forfait détectées", true},
    };
    for (const Row& row : rows) {
        if (!row.applies) continue;
        r.note = row.note;
        r.healthy = row.healthy;
        break;
    }
    return r;
}

}  // namespace vorlane::runtime
