#include "pilot/worker_profiles.hpp"

#include <filesystem>
#include <thread>

#include "pilot/launch_flags.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kDiscoveryListings = 40;
constexpr auto kDiscoveryPause = 100ms;
constexpr auto kProbePause = 250ms;
constexpr auto kPanelPause = 150ms;

bool is_session_char(char c) { return text::is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_launcher_path_char(char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
}

bool all_of(std::string_view s, bool (*accepted)(char)) {
    for (char c : s)
        if (!accepted(c)) return false;
    return true;
}

bool absolute(std::string_view path) { return path.starts_with("/") || fs::path(path).is_absolute(); }

// The first listed pane of the session, none when the session has no pane.
std::optional<TmuxPaneInfo> session_pane(const std::vector<TmuxPaneInfo>& panes, std::string_view session) {
    const std::string prefix = std::string(session) + ":";
    for (const auto& p : panes)
        if (p.target.starts_with(prefix)) return p;
    return std::nullopt;
}

Result<void> seal(const TmuxPaneInfo& pane, std::string_view agent, const std::optional<std::string>& model,
                  const std::optional<std::string>& mode) {
    if (auto ok = mark_tmux_worker_profile(pane.pane_id, agent); !ok) return ok;
    return mark_tmux_execution_profile(pane.pane_id, model, mode);
}

}  // namespace

std::optional<std::string_view> official_client_program(std::string_view agent) {
    if (agent == "zudar") return "claude";
    if (agent == "codex") return "codex";
    if (agent == "grok") return "grok";
    return std::nullopt;
}

Result<void> send_tmux_key(std::string_view target, std::string_view key) {
    if (auto ok = validate_tmux_target(target); !ok) return ok;
    if (key != "Enter" && key != "Escape") return fail("touche tmux non autorisée");
    auto out = tmux_output({"send-keys", "-t", std::string(target), std::string(key)}, "sonde de profil tmux");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("le client n'a pas accepté la sonde de profil");
    return {};
}

Result<std::string> execution_profile_marker(const std::optional<std::string>& model,
                                             const std::optional<std::string>& mode) {
    if (model)
        if (auto ok = validate_profile_value(*model, "modèle"); !ok) return fail(ok.error());
    if (mode)
        if (auto ok = validate_profile_value(*mode, "mode"); !ok) return fail(ok.error());
    return model.value_or("default") + ":" + mode.value_or("default");
}

Result<void> mark_tmux_worker_profile(std::string_view target, std::string_view agent) {
    if (auto ok = validate_tmux_target(target); !ok) return ok;
    const std::string id = text::ascii_lower(text::trim(agent));
    // Only an agent with an official client can be a write worker.
    if (auto args = official_client_profile_arguments(id, std::nullopt, std::nullopt); !args)
        return fail(args.error());
    auto out = tmux_output({"set-option", "-p", "-t", std::string(target), std::string(WORKER_MARK_OPTION),
                            worker_mark_value(id)},
                           "profil worker tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("impossible de sceller le profil worker tmux");
    return {};
}

Result<void> mark_tmux_execution_profile(std::string_view target, const std::optional<std::string>& model,
                                         const std::optional<std::string>& mode) {
    if (auto ok = validate_tmux_target(target); !ok) return ok;
    auto marker = execution_profile_marker(model, mode);
    if (!marker) return fail(marker.error());
    auto out = tmux_output(
        {"set-option", "-p", "-t", std::string(target), std::string(EXECUTION_PROFILE_OPTION), *marker},
        "profil tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("impossible de sceller le profil d'exécution tmux");
    return {};
}

Result<bool> tmux_execution_profile_matches(std::string_view target, const std::optional<std::string>& model,
                                            const std::optional<std::string>& mode) {
    if (auto ok = validate_tmux_target(target); !ok) return fail(ok.error());
    auto marker = execution_profile_marker(model, mode);
    if (!marker) return fail(marker.error());
    auto out = tmux_output({"show-options", "-p", "-v", "-t", std::string(target), std::string(EXECUTION_PROFILE_OPTION)},
                           "profil tmux illisible");
    if (!out) return fail(out.error());
    // Without the option the pane carries no seal: only the default profile matches.
    if (!out->success()) return *marker == "default:default";
    return text::trim(text::decode_lossy(out->out)) == *marker;
}

Result<TmuxPaneInfo> launch_tmux_client_profile(std::string_view session, std::string_view agent,
                                                std::string_view client_path, std::string_view folder,
                                                const std::optional<std::string>& model,
                                                const std::optional<std::string>& mode) {
    if (session.empty() || !all_of(session, is_session_char)) return fail("nom de session tmux invalide");
    std::error_code ec;
    if (!absolute(client_path) || !fs::is_regular_file(fs::path(client_path), ec))
        return fail("client officiel introuvable");
    if (!all_of(client_path, is_launcher_path_char)) return fail("chemin du client incompatible avec le lanceur borné");
    if (!absolute(folder) || !fs::is_directory(fs::path(folder), ec)) return fail("dossier de session invalide");
    auto args = official_client_profile_arguments(agent, model, mode);
    if (!args) return fail(args.error());

    auto panes = list_tmux_panes();
    if (!panes) return fail(panes.error());
    if (auto existing = session_pane(*panes, session)) {
        auto worker = tmux_worker_profile_matches(existing->pane_id, agent);
        if (!worker) return fail(worker.error());
        auto profile = tmux_execution_profile_matches(existing->pane_id, model, mode);
        if (!profile) return fail(profile.error());
        if (*worker && *profile) return *existing;
        return fail("une session homonyme existe avec un autre profil Vorlane ; ferme-la avant de la recréer");
    }

    auto dir = platform::linux_path(fs::path(folder));
    if (!dir) return fail(dir.error());
    std::vector<std::string> command = {"new-session", "-d", "-s", std::string(session), "-c", *dir,
                                        std::string(client_path)};
    command.insert(command.end(), args->begin(), args->end());
    auto out = tmux_output(std::move(command), "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("session tmux non créée : " + tmux_error_text(*out));

    for (int listing = 0; listing < kDiscoveryListings; ++listing) {
        auto now = list_tmux_panes();
        if (!now) return fail(now.error());
        if (auto pane = session_pane(*now, session)) {
            if (auto sealed = seal(*pane, agent, model, mode); !sealed) return fail(sealed.error());
            return *pane;
        }
        std::this_thread::sleep_for(kDiscoveryPause);
    }
    return fail("session créée mais panneau tmux non détecté");
}

Result<TmuxPaneInfo> launch_tmux_client(std::string_view session, std::string_view agent,
                                        std::string_view client_path, std::string_view folder) {
    return launch_tmux_client_profile(session, agent, client_path, folder, std::nullopt, std::nullopt);
}

Result<TmuxClientReadiness> wait_for_execution_profile(std::string_view target, std::string_view agent,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& mode,
                                                       std::chrono::nanoseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = limit >= Clock::time_point::max() - Clock::now() ? Clock::time_point::max()
                                                                           : Clock::now() + limit;
    const bool zudar = text::ascii_lower(agent) == "zudar";
    std::optional<execution_profile::ExecutionProfile> remembered;
    bool panel_opened = false;
    bool panel_closed = false;
    while (true) {
        auto readiness = inspect_tmux_client(target, agent);
        if (!readiness) return fail(readiness.error());
        const auto& seen = readiness->profile;
        const bool model_ok = !model || seen.model_id == model;
        const bool mode_ok = !mode || seen.mode_id == mode;
        if (panel_opened && !panel_closed && model_ok && mode_ok) {
            // The panel shows the profile the prompt screen does not: keep it,
            // then give the client its prompt back.
            remembered = seen;
            if (auto sent = send_tmux_key(target, "Escape"); !sent) return fail(sent.error());
            panel_closed = true;
            std::this_thread::sleep_for(kPanelPause);
            continue;
        }
        if (panel_closed && readiness->consultation_ready && remembered) {
            readiness->profile = *remembered;
            return *readiness;
        }
        if (model_ok && mode_ok && readiness->consultation_ready) return *readiness;
        if (readiness->consultation_ready && zudar && !panel_opened && readiness->managed_worker) {
            if (auto ok = validate_tmux_target(target); !ok) return fail(ok.error());
            auto typed = tmux_output({"send-keys", "-t", std::string(target), "-l", "--", "/status"},
                                     "sonde de profil Zudar");
            if (!typed) return fail(typed.error());
            if (!typed->success()) return fail("impossible d'ouvrir le statut borné de Zudar");
            if (auto sent = send_tmux_key(target, "Enter"); !sent) return fail(sent.error());
            panel_opened = true;
            std::this_thread::sleep_for(kPanelPause);
            continue;
        }
        if (Clock::now() < deadline) {
            std::this_thread::sleep_for(kProbePause);
            continue;
        }
        if (panel_opened && !panel_closed) (void)send_tmux_key(target, "Escape");
        return fail("le client n'a pas confirmé le modèle et le mode demandés");
    }
}

}  // namespace vorlane::pilot
