#include "missions/contributions.hpp"

#include <fmt/format.h>

#include "pilot/ollama_provider.hpp"
#include "pilot/pane_lease.hpp"
#include "pilot/pane_client.hpp"
#include "pilot/pane_target.hpp"
#include "pilot/tmux_provider.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"

namespace vorlane::runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the abort mark keeps of the abort's message.
constexpr std::size_t kAbortReasonChars = 2000;

// How long a pane stays still before its reply counts as read, and before a
// prompt is pasted into a composer seen empty after a wait.
constexpr std::chrono::seconds kReplySettle{2};

ContributionState state_of(const provider::ProviderError& error) {
    switch (error.state) {
        case provider::ProviderState::TimedOut: return ContributionState::Timeout;
        case provider::ProviderState::Cancelled: return ContributionState::Cancelled;
        default: return ContributionState::Failed;
    }
}

std::unexpected<ContributionFailure> failure(const provider::ProviderError& error) {
    return std::unexpected(ContributionFailure{state_of(error), error.message});
}

}  // namespace

std::string_view role_sentence(std::string_view agent) {
    if (agent == "zudar") return "Clarifie l'architecture, les contraintes et les choix importants.";
    if (agent == "codex") return "Vérifie la faisabilité, les tests et les risques de régression.";
    if (agent == "grok") return "Propose une implémentation concrète et détecte les raccourcis fragiles.";
    if (agent == "kimi") return "Structure l'expérience utilisateur et les détails de conception.";
    return "Apporte une contribution complémentaire et vérifiable.";
}

std::string team_prompt(std::string_view team, std::string_view task, std::string_view agent,
                        std::string_view nonce) {
    return fmt::format(
        "{}\nÉquipe : {}\nTâche : {}\n\nTon rôle : {}\nDans ce mode, ne modifie aucun fichier et ne lance aucune "
        "commande. Réponds directement dans cette session avec une contribution autonome, concrète et concise en "
        "français.\nTermine par une ligne de contrôle sans Markdown ni backticks. Forme-la en collant sans espace le "
        "préfixe [VORLANE_REPONSE_ puis le suffixe FIN_{}]. N'écris cette ligne qu'une fois.",
        provider::CONTRIBUTION_HEADER, team, task, role_sentence(agent), nonce);
}

std::expected<std::string, ContributionFailure> run_tmux_contribution(
    const std::string& agent, const std::string& target, const std::string& team, const std::string& task,
    std::chrono::nanoseconds limit, const std::optional<fs::path>& cancel_file,
    const std::optional<std::string>& given_nonce) {
    const std::string nonce = given_nonce.value_or(std::to_string(message::unique_id()));
    const std::string prompt = team_prompt(team, task, agent, nonce);
    // What the contribution says of its pane names the agent: the target
    // may name another program's pane by the time it is read, and the
    // failure goes to the mission's journal.
    const auto by_role = [&](std::string message, const std::string& pane_id = {}) {
        return pilot::by_role(std::move(message), {pane_id, target}, agent);
    };
    // The target is resolved once, to the one pane it names exactly and that
    // no other agent's seal claims; from here the pane is reached by tmux's
    // own id for it: a person renaming its session or window while the
    // client answers changes nothing.
    auto resolved = pilot::resolve_agent_pane(target, agent, std::nullopt);
    if (!resolved) return std::unexpected(ContributionFailure{ContributionState::Failed, by_role(resolved.error())});
    // The client checked there is the only one the contribution types to.
    auto pin = pilot::ClientPin::take(*resolved, agent);
    if (!pin) return std::unexpected(ContributionFailure{ContributionState::Failed, by_role(pin.error(), *resolved)});
    auto pane = pilot::TmuxPane::connect(*resolved);
    if (!pane)
        return std::unexpected(ContributionFailure{ContributionState::Failed, by_role(pane.error(), *resolved)});
    // The pane is this contribution's alone until its reply is read; a stop
    // asked while another process holds it ends the wait.
    auto lease = pilot::PaneLease::take(*resolved, limit, cancel_file);
    if (!lease)
        return std::unexpected(ContributionFailure{
            pilot::is_stopped_waiting(lease.error()) ? ContributionState::Cancelled : ContributionState::Failed,
            by_role(lease.error(), *resolved)});
    const auto tmux = provider::TmuxProvider::make(agent, lease->pane_id());
    pane->target = lease->pane_id();
    const auto failed = [&](provider::ProviderError error) {
        error.message = by_role(std::move(error.message), lease->pane_id());
        return failure(error);
    };
    if (given_nonce) {
        // The reply may already stand there: the prompt is never typed twice.
        auto screen = pilot::TmuxPane::capture(pane->target);
        auto probe = tmux.preflight(provider::RequestKind::Consultation);
        if (screen && probe && probe->ready_for_consultation)
            if (auto standing = provider::finished_reply(*screen, prompt, nonce, agent)) {
                if (standing->failure)
                    return std::unexpected(ContributionFailure{
                        ContributionState::Failed,
                        by_role(provider::unanswered(agent, *standing->failure), *resolved)});
                return std::move(standing->text);
            }
    }
    pane->patience = limit;
    pane->settle = kReplySettle;
    pane->stop_file = cancel_file;
    provider::TmuxProviderHandle handle(std::move(*pane), agent);
    provider::InjectRequest inject;
    inject.limit = limit;
    inject.prompt = prompt;
    inject.nonce = nonce;
    inject.cancel_file = cancel_file;
    inject.kind = provider::RequestKind::Consultation;
    inject.controlled = true;
    if (auto sent = tmux.inject(handle, inject); !sent) {
        // A client found at work on a prompt of this nonce (a late reader of
        // the one typed before) is followed to its reply, not failed.
        if (!given_nonce || !sent.error().message.starts_with("agent_error:busy:")) return failed(sent.error());
        handle.nonce = nonce;
        handle.prompt = prompt;
    }
    provider::CollectRequest collect;
    collect.limit = limit;
    collect.settle = kReplySettle;
    collect.poll = 500ms;
    collect.nonce = nonce;
    collect.cancel_file = cancel_file;
    collect.current_only = true;
    auto reply = tmux.collect(handle, collect);
    if (!reply) return failed(reply.error());
    return std::move(reply->text);
}

std::expected<std::pair<std::string, std::uint64_t>, ContributionFailure> pane_contribution(
    std::string agent, std::string target, std::string team, std::string task, std::uint64_t limit_secs,
    std::optional<fs::path> cancel_file, std::optional<std::string> nonce) {
    const std::uint64_t start = message::now_nanos();
    auto result =
        run_tmux_contribution(agent, target, team, task, saturating_seconds(limit_secs), cancel_file, nonce);
    const std::uint64_t end = message::now_nanos();
    if (!result) return std::unexpected(std::move(result.error()));
    return std::pair{std::move(*result), end > start ? (end - start) / 1'000'000'000 : 0};
}

provider::ProviderResult<provider::ProviderCollectResult> run_ollama_consultation(
    const std::string& model, const std::string& prompt, const std::string& system, const std::string& nonce,
    clock::Deadline deadline, const std::optional<fs::path>& cancel_file, bool controlled) {
    const provider::OllamaProvider local{model};
    auto handle = local.attach();
    if (!handle) return std::unexpected(handle.error());
    const std::chrono::nanoseconds limit = clock::time_left(deadline);
    provider::InjectRequest inject;
    inject.limit = limit;
    inject.deadline = deadline;
    inject.prompt = prompt;
    inject.system = system;
    inject.nonce = nonce;
    inject.cancel_file = cancel_file;
    inject.kind = provider::RequestKind::Consultation;
    inject.controlled = controlled;
    if (auto done = local.inject(*handle, inject); !done) return std::unexpected(done.error());
    provider::CollectRequest collect;
    collect.limit = limit;
    collect.nonce = nonce;
    collect.cancel_file = cancel_file;
    collect.current_only = true;
    return local.collect(*handle, collect);
}

ContributionState provider_failure_stage(const provider::ProviderError& error,
                                         const std::optional<fs::path>& cancel_file) {
    if (error.state == provider::ProviderState::TimedOut) return ContributionState::Timeout;
    if (error.state == provider::ProviderState::Cancelled) return ContributionState::Cancelled;
    if (cancel_file && files::stop_requested(cancel_file)) return ContributionState::Cancelled;
    if (error.message.find("annul") != std::string::npos) return ContributionState::Cancelled;
    if (error.message.find("délai") != std::string::npos) return ContributionState::Timeout;
    if (text::ascii_lower(error.message).find("timed out") != std::string::npos) return ContributionState::Timeout;
    return ContributionState::Failed;
}

void request_runtime_cancel(const MissionRuntime& runtime, std::string_view reason) {
    if (!runtime.cancel_file) return;
    std::error_code ec;
    if (runtime.cancel_file->has_parent_path()) fs::create_directories(runtime.cancel_file->parent_path(), ec);
    // The file's existence is the whole message: one already there (a
    // person's "cancel" written by the Operator) is kept as it is, so that
    // the mission's own stop never turns a cancellation into a failure.
    if (!files::create_exclusive(*runtime.cancel_file, "stop\n", 0644)) return;
    // Made here, so the mission's own: the mark follows the file. A process
    // ended between the two writes leaves the file alone, which reads as a
    // stop asked for: never a failure where somebody may have stopped.
    std::string why = text::take_chars(text::escape_controls(reason), kAbortReasonChars);
    why += '\n';
    (void)files::write_atomic(abort_mark(*runtime.cancel_file), why);
}

fs::path abort_mark(const fs::path& cancel_file) {
    fs::path mark = cancel_file;
    mark += ".abort";
    return mark;
}

CancelOrigin cancel_origin(const std::optional<fs::path>& cancel_file) {
    if (!files::stop_requested(cancel_file)) return CancelOrigin::None;
    std::error_code ec;
    return fs::exists(fs::symlink_status(abort_mark(*cancel_file), ec)) ? CancelOrigin::Abort : CancelOrigin::Asked;
}

void clear_cancel(const std::optional<fs::path>& cancel_file) {
    if (!cancel_file) return;
    std::error_code ec;
    fs::remove(*cancel_file, ec);
    fs::remove(abort_mark(*cancel_file), ec);
}

}  // namespace vorlane::runner
