/*
 * Opens an agent's official client in a tmux session for the page and answers the row describing
 * its pane. The launch checks the mission slot, client, home folder and workspace before it
 * touches tmux, then confirms the pane's folder and polls until the client has left its starting
 * states or the wait runs out.
 */
#include "worker_session.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pilot/worker_profiles.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workshops.hpp"
#include "workspace/config.hpp"
#include "workspace/platform.hpp"
#include "workspace/projects.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr auto kStartupPoll = std::chrono::milliseconds(250);

}  // namespace

Result<PilotPaneDto> pane_dto_after_startup(const pilot::TmuxPaneInfo& pane) {
    // A steady clock keeps the wait unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + kStartupWait;
    while (true) {
        const auto profiles = projects::list(config::Workspace::resolve());
        auto row = pane_dto_with_profiles(pane, profiles);
        if (!row) return row;
        const bool starting = row->state == "unknown" || row->state == "starting";
        // The pane is looked at once at least. When time runs out, the last row is returned as a
        // success, even if it still says "starting".
        if (!starting || std::chrono::steady_clock::now() >= deadline) return row;
        std::this_thread::sleep_for(kStartupPoll);
    }
}

Result<PilotPaneDto> orch_launch_session_blocking(EngineSlots& slots, const std::string& agent_arg,
                                                  const std::optional<std::string>& project_id) {
    {
        // Only a look: the lock ends with this block and no slot is reserved for the session.
        auto orch = slots.orch.lock();
        if (!orch) return fail("état Dozezariz indisponible");
        if (**orch) return fail("arrête la mission active avant d'ouvrir une session");
    }
    const std::string agent = text::ascii_lower(text::trim(agent_arg));
    const auto program = pilot::official_client_program(agent);
    if (!program) return fail("cet agent ne possède pas de client officiel géré");
    const auto client = platform::find_executable(*program);
    if (!client) return fail(fmt::format("client {} non installé dans l'environnement de travail", *program));
    const auto home = platform::user_home_runtime();
    std::error_code ec;
    // The error code form makes an unreadable path count as no directory instead of throwing.
    if (!home || !fs::is_directory(platform::host_path(*home), ec))
        return fail("dossier utilisateur du runtime introuvable");
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    if (auto ok = ensure_private_projects(ws); !ok) return fail(std::move(ok.error()));

    fs::path folder = *home;
    std::string suffix;
    if (project_id) {
        const std::string id(text::trim(*project_id));
        // A blank or unknown project id is not refused: the session then opens in the home folder
        // without a suffix.
        if (!id.empty())
            if (const auto project = projects::find(ws, id)) {
                folder = project->local_path;
                suffix = "-" + project->id;
            }
    }
    // Agent "abc" with project "p1" gives "vorlane-abc-worker-p1", so each project has its own
    // session.
    const std::string session = fmt::format("vorlane-{}-worker{}", agent, suffix);
    auto pane = pilot::launch_tmux_client(session, agent, *client, folder.string());
    if (!pane) return fail(std::move(pane.error()));

    // Resolving links on both sides lets two spellings of one folder compare equal; a folder that
    // does not exist is an error here.
    const fs::path wanted = fs::canonical(platform::host_path(folder), ec);
    if (ec) return fail(files::error_text(ec));
    const fs::path found = fs::canonical(platform::host_path(pane->current_path), ec);
    if (ec) return fail(files::error_text(ec));
    if (wanted != found) return fail("la session dédiée existe dans un autre dossier ; ferme-la avant de la recréer");
    auto row = pane_dto_after_startup(*pane);
    if (!row) return row;
    invalidate_pilot_pane_cache(pilot_pane_cache());
    return row;
}

}  // namespace vorlane::desktop
