/*
 * Decides whether the tmux pane bound to an agent may receive work, returning the first refusal
 * met or an empty success. Checks run from syntax to live state: the target text, the pane list,
 * the client in that pane, its working directory, then the readiness of the client itself. It
 * keeps no state, so an answer holds only for the moment of the call.
 */
#include "agent_target.hpp"

#include <fmt/format.h>

#include "pilot/pane_listing.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

Result<void> validate_agent_target(std::string_view agent, std::string_view target, bool write_ready,
                                   const std::optional<std::filesystem::path>& project_folder,
                                   std::optional<std::string_view> project_id) {
    if (auto valid = pilot::validate_tmux_target(target); !valid) return valid;
    auto panes = pilot::list_tmux_panes();
    if (!panes) return fail(std::move(panes.error()));
    // Points into the list held by `panes`, which must therefore stay alive and unchanged until
    // the last use below.
    const pilot::TmuxPaneInfo* pane = nullptr;
    for (const auto& p : *panes)
        if (p.pane_id == target) {
            pane = &p;
            break;
        }
    if (pane == nullptr) return fail(fmt::format("panneau tmux introuvable pour {}", agent));
    // A pane in which no agent is recognised gives an empty optional, which never equals a filled
    // one, so it is refused too.
    if (pilot::tmux_pane_agent(*pane) != std::optional<std::string>(agent))
        return fail(fmt::format("association refusée : le panneau {} ne correspond pas à {}", pane->target, agent));
    if (project_folder) {
        const std::filesystem::path folder(text::decode_lossy(project_folder->native()));
        if (!pilot::tmux_path_is_within_project(pane->current_path, folder))
            return fail(fmt::format("session {} refusée : elle n'est pas ouverte dans le projet sélectionné", agent));
    }
    if (project_id) {
        // The registry is read again on each call. A path that belongs to no registered project
        // yields no owner and is refused like a foreign one.
        const auto owner = pilot::tmux_project_id(pane->current_path, projects::list(config::Workspace::resolve()));
        if (owner != std::optional<std::string>(*project_id))
            return fail(fmt::format("session {} refusée : elle appartient à un autre projet configuré", agent));
    }
    auto readiness = pilot::inspect_tmux_client(target, agent);
    if (!readiness) return fail(std::move(readiness.error()));
    // vorlane's own prompt left unsent is cleared by the road before it
    // judges the client again and types: it refuses nothing here.
    if (!pilot::consultation_ready_once_cleared(*readiness) ||
        (write_ready && !pilot::write_ready_once_cleared(*readiness)))
        return fail(fmt::format("session {} indisponible : {}", agent, readiness->detail));
    return {};
}

}  // namespace vorlane::desktop
