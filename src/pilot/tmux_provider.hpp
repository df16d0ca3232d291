#pragma once
// The tmux provider: an official agent client in a tmux pane. A prompt is
// pasted only when it carries the run nonce, and the reply is read off the
// pane between the echo of the prompt and the nonce's reply marker.

#include <optional>
#include <string>
#include <string_view>

#include <functional>

#include "pilot/channel.hpp"
#include "pilot/loop.hpp"
#include "pilot/provider.hpp"
#include "pilot/tmux_pane.hpp"

namespace vorlane::provider {

// The first line of the team contribution prompt (with a middle dot U+00B7).
inline constexpr std::string_view CONTRIBUTION_HEADER = "[VORLANE · CONTRIBUTION D'ÉQUIPE]";
// A collected reply is cut to this many characters.
inline constexpr std::size_t MAX_REPLY_CHARS = 32000;

// "[VORLANE_REPONSE_FIN_{nonce}]", the line an agent ends its reply with.
std::string reply_marker(std::string_view nonce);

// The unique text by which the end of a prompt's echo is found in a pane:
// the prompt from the nonce's last occurrence on, without white space (a
// client wraps the echo wherever its width puts it, and a reply taller than
// the pane may leave only the echo's last rows above it).
std::string echo_needle(std::string_view prompt, std::string_view nonce);

// The reply to `prompt` in a pane's text: the lines after the client's echo
// of the prompt (where the text vorlane typed stands, whole or, when the
// rows above are gone, its end from the first row on; never a quote of its
// last sentence) up to the last rows that hold the reply marker of `nonce`
// alone (a marker line written before the answer's end is the answer's), however the client's width wrapped it or the answer's last block
// holds it (a table's last row, behind a quote's bar), without the client's
// frame: the answer glyph in front of the answer's first line, the
// indentation under it and the status lines outside the answer's text. The
// answer's own bullets, rules, quote bars and tables stay.
// Banners, tips and earlier turns stand above the echo; the composer and the
// footer below the marker. Empty for an empty answer; none when the echo or
// the marker is not there. Whatever words the answer holds, it is the reply.
std::optional<std::string> reply_candidate(std::string_view pane_text, std::string_view prompt,
                                           std::string_view nonce);

// The same in a pane's capture as tmux gives it: its printable text, with the
// no-break spaces a client draws read as spaces.
std::optional<std::string> reply_in_capture(std::string_view capture, std::string_view prompt,
                                            std::string_view nonce);

// A reply cut to MAX_REPLY_CHARS characters (then marked "[contribution
// tronquée]"). An empty reply is one: the client answered nothing.
std::string bounded_reply(std::string reply);

// What opens a reply of which only the end could be read.
inline constexpr std::string_view CUT_AT_START = "[contribution coupée au début : le panneau n'en montrait plus que la fin]";

// The end of a reply whose echo the pane no longer holds (a client that
// redrew a reply taller than the pane and cleared tmux's history, or one on
// tmux's alternate screen, which keeps none): the rows above the marker
// alone, read as reply_candidate reads them, after CUT_AT_START, without
// the rows on top that are pieces of `prompt` (the echo's last rows, the
// one-row summary codex pins above its answer). When the top row left is
// the answer's first, under the blank row or echo row that opens it, its
// glyph left of the text under it, the answer is whole: read as
// reply_candidate reads it, not marked. None without the marker,
// and wherever the echo of `prompt` shows (the reply is then
// reply_in_capture's, or none).
std::optional<std::string> reply_tail_in_capture(std::string_view capture, std::string_view prompt,
                                                 std::string_view nonce);

// Where a finished reply was read: whole in the pane, whole in the session
// record the client keeps under its home (found by the marker of the run's
// nonce), or only its end, in the pane, marked as cut at its start. A turn
// the client ended without an answer (it failed it, or it was interrupted)
// has no text and, in `failure`, why, in French, as the record or the
// client's own drawing of its failure tells it.
enum class ReplySource { Pane, ClientRecord, PaneCut };
struct FinishedReply {
    std::string text;
    ReplySource source = ReplySource::Pane;
    std::optional<std::string> failure;
};

// The finished reply of `agent`'s client: the answer the client recorded
// in its session under its home (among the records written since `since`,
// when given), exactly as it was written, once the capture shows the marker
// of `nonce` or the record ends the turn that gave it; else, with the
// marker shown, read in the pane from the echo of `prompt` on, while the
// pane holds it; else the end the pane shows (reply_tail_in_capture). A
// turn that the record says ended without an answer, or whose failure the
// client drew where its answer begins, is over with that failure, unless
// the pane shows the marked answer. None when neither tells the reply is
// over (an empty answer is an empty reply).
std::optional<FinishedReply> finished_reply(std::string_view capture, std::string_view prompt, std::string_view nonce,
                                            std::string_view agent,
                                            std::optional<std::filesystem::file_time_type> since = std::nullopt);

// What a consultation tells of `agent`'s turn that ended without an
// answer: "{agent} n'a pas répondu : {cause}".
std::string unanswered(std::string_view agent, std::string_view cause);

// An attached pane; it is also a channel the pilot loop can drive.
class TmuxProviderHandle final : public pilot::AgentChannel {
public:
    TmuxProviderHandle(pilot::TmuxPane pane, std::string agent_id)
        : pane(std::move(pane)), agent_id(std::move(agent_id)) {}

    pilot::TmuxPane pane;
    std::string agent_id;
    // The pane as the person named it, when `pane` reaches it by its id:
    // what the channel says of the pane names it by its role, the agent,
    // whichever of the two it held (see `pilot::by_role`).
    std::string named;
    // The nonce of the last accepted injection; cleared by a successful collection.
    std::optional<std::string> nonce;
    // The prompt of that injection, whose echo the reply follows, and when
    // it was sent: the client records its answer after that.
    std::string prompt;
    std::optional<std::filesystem::file_time_type> sent_at;

    Result<void> send(const std::string& prompt) override;
    Result<pilot::WaitOutcome> wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                               std::chrono::nanoseconds poll,
                                               const std::optional<std::filesystem::path>& stop_file) override;
};

struct TmuxProvider {
    using Handle = TmuxProviderHandle;

    std::string agent_id;
    std::string target;

    static TmuxProvider make(std::string agent_id, std::string target);

    // Connects to the pane.
    ProviderResult<TmuxProviderHandle> attach() const;
    // Probes and classifies the client in the pane (the kind is not consulted).
    ProviderResult<ProviderPreflight> preflight(RequestKind kind) const;
    // Pastes a consultation prompt that carries its nonce, and records the nonce.
    ProviderResult<void> inject(TmuxProviderHandle& handle, const InjectRequest& request) const;
    // Waits for the reply of the recorded nonce: the client idle, the reply
    // (or, without the marker in the pane, the screen) unchanged for the
    // settle time, and finished_reply telling it is over (the marker seen,
    // or the client's record ending the turn); the reply is then read as
    // finished_reply reads it, whether or not the pane still holds its
    // start. Cancels the client at the limit or when the cancel file appears.
    ProviderResult<ProviderCollectResult> collect(TmuxProviderHandle& handle, const CollectRequest& request) const;
    // Escape, then C-c, until the client is back at its composer (about 5 s each).
    ProviderResult<CancelConfirmation> cancel(const TmuxProviderHandle& handle) const;
};

static_assert(CancellableProvider<TmuxProvider>);

// A pilot run in the pane `target` of `agent`, as the loop command and the
// desktop's pilot make it: the one pane the target names exactly, refused
// when sealed for another agent or working outside the run's project
// (`resolve_agent_pane`), taken for the run (its lease, vorlane's
// leftover cleared: `take_pane_for_run`), its client checked ready to write,
// `before_loop` called, then the loop over the pane, every wait of its
// sends bound by the run's settings. A stop asked while the pane is waited
// for ends the run as cancelled, its observer told, nothing typed; a pane
// or client refused before the loop is the refusal's text ("session {agent}
// non prête pour la construction : {detail}" for a client not ready to
// write).
Result<pilot::PilotReport> run_pilot_in_pane(const pilot::PilotConfig& config, const std::string& target,
                                             const std::string& agent, const pilot::ObjectiveGate& gate,
                                             const pilot::Observer& observer,
                                             const std::function<void()>& before_loop = {});

}  // namespace vorlane::provider
