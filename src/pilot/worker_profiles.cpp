#include "pilot/worker_profiles.hpp"

#include <filesystem>
#include <thread>

#include "pilot/launch_flags.hpp"
#include "pilot/pane_lease.hpp"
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
// A freshly started client is watched until it draws a screen the classifier
// knows or exits; a slow start past this bound is left to the caller's wait.
constexpr auto kStartWatch = 20s;
constexpr auto kStartPoll = 100ms;
constexpr unsigned kExitHistory = 200;
constexpr std::size_t kExitMessageLines = 3;
constexpr std::size_t kExitMessageBytes = 300;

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

// What tmux knows of a pane: whether its program ended and with which status;
// none when tmux no longer knows the pane.
struct PaneLife {
    bool dead = false;
    std::string status;  // the exit code, once tmux has reaped the client
    std::string signal;  // or the signal that ended it
};

Result<std::optional<PaneLife>> pane_life(const std::string& pane_id) {
    auto out = tmux_output({"display-message", "-p", "-t", pane_id, "#{pane_dead}|#{pane_dead_status}|#{pane_dead_signal}"},
                           "démarrage du client tmux");
    if (!out) return fail(out.error());
    const std::string printed = text::decode_lossy(out->out);
    const std::string line(text::trim(printed));
    if (!out->success() || line.empty()) return std::optional<PaneLife>{};
    const auto bar = line.find('|');
    PaneLife life;
    life.dead = line.substr(0, bar) == "1";
    if (bar != std::string::npos) {
        const std::string rest = line.substr(bar + 1);
        const auto second = rest.find('|');
        life.status = rest.substr(0, second);
        if (second != std::string::npos) life.signal = rest.substr(second + 1);
    }
    return std::optional<PaneLife>(life);
}

std::string exit_text(std::string_view program, const PaneLife& life, std::string_view capture) {
    const std::string message = exited_client_message(capture);
    std::string out = "le client " + std::string(program) + " s'est arrêté dès son démarrage";
    if (!life.status.empty()) out += " (code " + text::escape_controls(life.status) + ")";
    else if (!life.signal.empty()) out += " (signal " + text::escape_controls(life.signal) + ")";
    if (message.empty()) return out + " sans rien afficher";
    return out + " : " + message;
}

// Watches the client just started in the pane: a client that exits at once
// (an option it refuses, a missing key) ends the launch with its own words
// and its session is closed; a live client's pane loses its remain-on-exit
// and its pipe again, so that a later exit closes the pane as usual.
Result<void> watch_client_start(const std::string& pane_id, std::string_view session, std::string_view agent,
                                std::string_view program) {
    const auto deadline = std::chrono::steady_clock::now() + kStartWatch;
    while (true) {
        auto life = pane_life(pane_id);
        if (!life) return fail(life.error());
        if (!*life)
            return fail("le client " + std::string(program) +
                        " s'est arrêté dès son démarrage et sa session tmux a disparu");
        if ((*life)->dead) {
            // tmux marks the pane dead when the client's output ends and learns
            // its exit status a moment later, when it reaps the process: wait
            // for the status a little, so the message can carry it.
            for (int i = 0; i < 30 && (*life)->status.empty() && (*life)->signal.empty(); ++i) {
                std::this_thread::sleep_for(kStartPoll);
                auto again = pane_life(pane_id);
                if (!again || !*again) break;
                life = std::move(again);
            }
            auto captured = tmux_output({"capture-pane", "-p", "-S", "-" + std::to_string(kExitHistory), "-t", pane_id},
                                        "démarrage du client tmux");
            const std::string screen = captured && captured->success() ? text::decode_lossy(captured->out) : "";
            (void)tmux_output({"kill-session", "-t", "=" + std::string(session) + ":"}, "démarrage du client tmux");
            return fail(exit_text(program, **life, screen));
        }
        auto view = capture_tmux_view(pane_id, 0, "démarrage du client tmux");
        if (!view) return fail(view.error());
        const auto state = classify_tmux_client(agent, view->visible).state;
        if ((state != "unknown" && state != "starting") || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kStartPoll);
    }
    auto kept = tmux_output({"set-option", "-p", "-u", "-t", pane_id, "remain-on-exit", ";", "pipe-pane", "-t", pane_id},
                            "démarrage du client tmux");
    if (!kept) return fail(kept.error());
    return {};
}

}  // namespace

std::string exited_client_message(std::string_view capture) {
    std::vector<std::string> kept;
    std::size_t bytes = 0;
    for (std::string_view raw : text::lines(capture)) {
        const std::string_view line = text::trim(raw);
        if (line.starts_with("Pane is dead")) continue;
        // The first paragraph the client printed is its message.
        if (line.empty()) {
            if (!kept.empty()) break;
            continue;
        }
        kept.push_back(text::escape_controls(line));
        bytes += kept.back().size();
        if (kept.size() == kExitMessageLines || bytes >= kExitMessageBytes) break;
    }
    const std::string joined = text::join(kept, " ");
    if (joined.size() <= kExitMessageBytes) return joined;
    return std::string(text::cut_bytes(joined, kExitMessageBytes)) + "…";
}

std::optional<std::string_view> official_client_program(std::string_view agent) {
    if (agent == "zudar") return "claude";
    if (agent == "codex") return "codex";
    if (agent == "grok") return "grok";
    return std::nullopt;
}

Result<void> send_tmux_key(std::string_view target, std::string_view key) {
    if (auto ok = validate_tmux_target(target); !ok) return ok;
    if (key != "Enter" && key != "Escape") return fail("touche tmux non autorisée");
    auto out = run_out_of_mode(target, target, {{"send-keys", "-t", std::string(target), std::string(key)}},
                               DEFAULT_PANE_PATIENCE);
    if (!out) return fail(pane_refused(out.error()) ? out.error()
                                                                 : "le client n'a pas accepté la sonde de profil");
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
    const std::string printed = text::decode_lossy(out->out);
    return text::trim(printed) == *marker;
}

Result<TmuxPaneInfo> launch_tmux_client_profile(std::string_view session, std::string_view agent,
                                                std::string_view client_path, std::string_view folder,
                                                const std::optional<std::string>& model,
                                                const std::optional<std::string>& mode, bool write_required) {
    if (session.empty() || !all_of(session, is_session_char)) return fail("nom de session tmux invalide");
    std::error_code ec;
    if (!absolute(client_path) || !fs::is_regular_file(fs::path(client_path), ec))
        return fail("client officiel introuvable");
    if (!all_of(client_path, is_launcher_path_char)) return fail("chemin du client incompatible avec le lanceur borné");
    if (!absolute(folder) || !fs::is_directory(fs::path(folder), ec)) return fail("dossier de session invalide");
    // Only what the installed client says it accepts reaches its command line:
    // a client that refuses an option exits before drawing anything.
    auto launch = installed_worker_arguments(agent, client_path, model, mode, write_required);
    if (!launch) return fail(launch.error());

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
    // The pane stays after its program ends (remain-on-exit, set in the same
    // tmux call, before the server can see the client exit), so that a client
    // that exits at once still shows why. While a pane is piped, tmux reads
    // all it printed before it counts the pane dead; without the pipe it
    // sometimes drops the last output of a program that exits at once.
    const std::string pane = "=" + std::string(session) + ":";
    std::vector<std::string> command = {"new-session", "-d", "-P", "-F", "#{pane_id}", "-s", std::string(session),
                                        "-c", *dir, std::string(client_path)};
    command.insert(command.end(), launch->args.begin(), launch->args.end());
    command.insert(command.end(), {";", "set-option", "-p", "-t", pane, "remain-on-exit", "on", ";", "pipe-pane",
                                   "-t", pane, "cat >/dev/null"});
    auto out = tmux_output(std::move(command), "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("session tmux non créée : " + tmux_error_text(*out));
    const std::string printed = text::decode_lossy(out->out);
    const std::string pane_id(text::trim(printed));
    const std::string program = fs::path(client_path).filename().string();
    if (!pane_id.empty())
        if (auto started = watch_client_start(pane_id, session, agent, program); !started) return fail(started.error());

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
    // The probe types into the pane: no other vorlane process may meanwhile.
    std::optional<PaneLease> lease;
    if (zudar) {
        auto taken = PaneLease::take(target, std::min<std::chrono::nanoseconds>(limit, DEFAULT_PANE_PATIENCE));
        if (!taken) return fail(taken.error());
        lease = std::move(*taken);
    }
    std::optional<execution_profile::ExecutionProfile> remembered;
    bool panel_opened = false;
    bool panel_closed = false;
    while (true) {
        auto readiness = inspect_tmux_client(target, agent);
        if (!readiness) {
            // A client that exited meanwhile is said as such, not as tmux's "can't find pane".
            if (auto life = pane_life(std::string(target)); life && (!*life || (*life)->dead))
                return fail("le client " + text::ascii_lower(text::trim(agent)) +
                            " s'est arrêté avant de confirmer le modèle et le mode demandés");
            return fail(readiness.error());
        }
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
            auto typed = run_out_of_mode(target, target, {{"send-keys", "-t", std::string(target), "-l", "--", "/status"}},
                                         DEFAULT_PANE_PATIENCE);
            if (!typed)
                return fail(pane_refused(typed.error()) ? typed.error()
                                                                     : "impossible d'ouvrir le statut borné de Zudar");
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
