#include "pilot/tmux_provider.hpp"

#include <chrono>
#include <thread>

#include "pilot/bounded.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/screen.hpp"
#include "support/text.hpp"

namespace vorlane::provider {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<ProviderError> failed(std::string message, ProviderState state = ProviderState::Failed) {
    return std::unexpected(ProviderError{std::move(message), state});
}

ProviderState state_of_readiness(std::string_view word) {
    if (word == "ready" || word == "manual") return ProviderState::Ready;
    if (word == "busy") return ProviderState::Busy;
    if (word == "approval_dialog") return ProviderState::Approval;
    if (word == "quota_dialog") return ProviderState::Quota;
    if (word == "authentication") return ProviderState::Authentication;
    return ProviderState::Failed;
}

// Lines that are the clients' frames, hints and status lines, or the echo of
// the team contribution prompt (as wrapped on screen), never the reply itself.
constexpr std::string_view CHROME_FRAGMENTS[] = {" / 500k", "always-approve", "manual mode on", "openai codex (v"};
constexpr std::string_view CHROME_PREFIXES[] = {
    "shift+tab:",
    "ctrl+x:",
    "tip:",
    "model:",
    "directory:",
    "press enter to confirm",
    "approaching rate limits",
    "gpt-",
    "tâche :",
    "équipe :",
    "ton rôle :",
    "dans ce mode,",
    "réponds directement dans cette session",
    "directement dans cette session",
    "avec une contribution autonome",
    "contribution autonome, concrète",
    "concise en français",
    "termine par une ligne de contrôle",
    "forme-la en collant sans espace",
    "le préfixe [vorlane_reponse_",
    "puis le suffixe fin_",
    "n'écris cette ligne",
    "[vorlane_reponse_",
    "worked for ",
    "\u25C6 thought",
    "\u273B ",
    "\u2726 ",
};

bool is_frame_line(std::string_view trimmed) {
    if (trimmed.empty()) return false;
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const char32_t c = text::next_char(trimmed, pos);
        if (c != U' ' && c != 0x2500 && c != 0x2502 && c != 0x256D && c != 0x256E && c != 0x256F && c != 0x2570)
            return false;
    }
    return true;
}

bool is_chrome(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (is_frame_line(trimmed)) return true;
    const std::string lowered = text::lower(trimmed);
    for (auto fragment : CHROME_FRAGMENTS)
        if (text::contains(lowered, fragment)) return true;
    for (auto prefix : CHROME_PREFIXES)
        if (lowered.starts_with(prefix)) return true;
    // The composer's echo of a prompt line.
    return trimmed.size() > 2 && (trimmed.starts_with("\u276F") || trimmed.starts_with("\u203A"));
}

}  // namespace

std::string reply_marker(std::string_view nonce) { return "[VORLANE_REPONSE_FIN_" + std::string(nonce) + "]"; }

std::optional<std::string> reply_candidate(std::string_view new_text, std::string_view marker) {
    const auto at = new_text.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view region = new_text.substr(0, at);
    if (const auto header = region.rfind(CONTRIBUTION_HEADER); header != std::string_view::npos)
        region = region.substr(header + CONTRIBUTION_HEADER.size());

    std::vector<std::string> kept;
    for (std::string_view line : text::lines(region))
        if (!is_chrome(line)) kept.emplace_back(text::trim_end(line));
    auto blank = [](const std::string& line) { return text::trim(line).empty(); };
    while (!kept.empty() && blank(kept.front())) kept.erase(kept.begin());
    while (!kept.empty() && blank(kept.back())) kept.pop_back();

    std::string reply(text::trim(text::join(kept, "\n")));
    if (text::char_count(reply) > MAX_REPLY_CHARS) reply = text::take_chars(reply, MAX_REPLY_CHARS) + "\n[contribution tronquée]";
    if (reply.empty() || reply == marker || text::contains(reply, "vorlane join")) return std::nullopt;
    return reply;
}

Result<void> TmuxProviderHandle::send(const std::string& prompt) { return pane.send(prompt); }

Result<pilot::WaitOutcome> TmuxProviderHandle::wait_until_idle(std::chrono::nanoseconds limit,
                                                               std::chrono::nanoseconds settle,
                                                               std::chrono::nanoseconds poll,
                                                               const std::optional<std::filesystem::path>& stop_file) {
    return pane.wait_until_idle(limit, settle, poll, stop_file);
}

TmuxProvider TmuxProvider::make(std::string agent_id, std::string target) {
    return TmuxProvider{std::move(agent_id), std::move(target)};
}

ProviderResult<TmuxProviderHandle> TmuxProvider::attach() const {
    auto pane = pilot::TmuxPane::connect(target);
    if (!pane) return failed(pane.error());
    return TmuxProviderHandle(std::move(*pane), agent_id);
}

ProviderResult<ProviderPreflight> TmuxProvider::preflight(RequestKind) const {
    auto readiness = pilot::inspect_tmux_client(target, agent_id);
    if (!readiness) return failed(readiness.error());
    return ProviderPreflight{readiness->detail, readiness->consultation_ready, readiness->write_ready,
                             state_of_readiness(readiness->state)};
}

ProviderResult<void> TmuxProvider::inject(TmuxProviderHandle& handle, const InjectRequest& request) const {
    if (auto valid = validate_nonce(request.nonce); !valid) return std::unexpected(valid.error());
    if (request.kind == RequestKind::Build) return failed("la construction tmux passe par le pilote et ses gates");
    if (!text::contains(request.prompt, request.nonce)) return failed("prompt tmux non lié au run_nonce");
    if (auto sent = handle.pane.send(request.prompt); !sent) return failed(sent.error());
    handle.nonce = request.nonce;
    return {};
}

ProviderResult<ProviderCollectResult> TmuxProvider::collect(TmuxProviderHandle& handle,
                                                            const CollectRequest& request) const {
    if (auto valid = validate_nonce(request.nonce); !valid) return std::unexpected(valid.error());
    if (handle.nonce != request.nonce) return failed("collect tmux lié à un autre run_nonce");
    if (!request.current_only) return failed("collect tmux historique interdit ; current_only requis");

    const std::string marker = reply_marker(request.nonce);
    const auto start = Clock::now();
    auto stable_since = Clock::now();
    std::optional<std::string> previous;
    while (true) {
        if (pilot::cancelled(request.cancel_file)) {
            const bool stopped = cancel(handle).has_value();
            return failed(stopped ? agent_id + " a été annulé et est revenu au compositeur"
                                  : agent_id + " : annulation demandée ; retour au compositeur à revérifier",
                          ProviderState::Cancelled);
        }
        if (Clock::now() - start >= request.limit) {
            if (auto stopped = cancel(handle); !stopped) return std::unexpected(stopped.error());
            return failed(agent_id + " n'a pas terminé avant le délai et a été arrêté", ProviderState::TimedOut);
        }
        std::this_thread::sleep_for(request.poll);
        auto screen = pilot::TmuxPane::capture(handle.pane.target);
        if (!screen) return failed(screen.error());
        const auto candidate =
            reply_candidate(text::replace_all(pilot::terminal_delta(handle.pane.last_screen, *screen), "\u00A0", " "), marker);
        auto probe = preflight(RequestKind::Consultation);
        if (!probe) return std::unexpected(probe.error());

        if (!probe->ready_for_consultation || !candidate) {
            previous.reset();
        } else if (candidate != previous) {
            previous = candidate;
            stable_since = Clock::now();
        } else if (Clock::now() - stable_since >= request.settle) {
            handle.nonce.reset();
            return ProviderCollectResult{std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         "client officiel sans compteur de tokens fiable",
                                         TokenAccounting::Unavailable,
                                         *candidate};
        }
    }
}

ProviderResult<CancelConfirmation> TmuxProvider::cancel(const TmuxProviderHandle&) const {
    if (auto stopped = pilot::TmuxPane(target).interrupt_active(agent_id); !stopped) return failed(stopped.error());
    return CancelConfirmation{"client officiel revenu à un état injectable", true, true};
}

}  // namespace vorlane::provider
