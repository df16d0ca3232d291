/*
 * Takes one Operator request at a time from the user's consent to the end of its consultation.
 * Enabling asks the user and fills the armed slot; claiming checks the request again and moves it
 * to the active slot; marking it consulted or failed, declining it or aborting it first writes the
 * request record, then empties the active slot. Both slots sit behind one mutex, which is released
 * before the native dialog, the tmux listing or an engine stop. No timer runs: a lapsed slot is
 * noticed when current_status_for is next called, so the functions that depend on the active
 * request call it first.
 */
#include "operator_lane.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "operator/availability.hpp"
#include "operator/eligibility.hpp"
#include "operator/execution.hpp"
#include "operator/request.hpp"
#include "operator/team.hpp"
#include "operator/transitions.hpp"
#include "pilot/pane_listing.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

namespace {

// Returned wherever the lane mutex yields no guard, so the caller gets an error instead of a state
// read without the lock.
constexpr std::string_view kLaneUnavailable = "verrou de lane Operator indisponible";
// Bounds both the requests a status lists and the executions they are compared with.
constexpr std::size_t kNewest = 20;

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The five active fields change together. A zero active_until means no deadline, which is what the
// expiry test in current_status_for relies on. The caller holds the lane lock.
void empty_active(LaneState& lane) {
    lane.active_request_id.reset();
    lane.active_request_sha256.reset();
    lane.active_until = 0;
    lane.active_mission = false;
    lane.active_bindings.clear();
}

// Leaves the active slot alone, so closing the armed window does not end a consultation that was
// already claimed. The caller holds the lane lock.
void close_armed(LaneState& lane) {
    lane.enabled_until = 0;
    lane.armed_request_id.reset();
    lane.armed_request_sha256.reset();
    lane.armed_mission = false;
}

// The last second counts as open: with enabled_until 1900 a claim passes at 1900 and is refused at
// 1901. Zero means that nothing is armed.
bool window_open(const LaneState& lane, std::uint64_t now) { return lane.enabled_until != 0 && now <= lane.enabled_until; }

// The requests that one of the newest executions names: the headless
// executor carries them on, not the lane.
std::set<std::string> requests_with_execution(const config::Workspace& ws) {
    std::set<std::string> ids;
    for (const auto& e : operator_execution::list(ws, kNewest)) ids.insert(e.request_id);
    return ids;
}

// One journal entry for a step of the lane. The constants below are filled by position, and the
// order here (code, level) is the reverse of what record_event takes (level, code);
// record_lane_checkpoint does the swap.
struct LaneEvent {
    std::string_view code, level, state, message;
    bool terminal, retryable;
};
constexpr LaneEvent kAuthorizationRequested{"operator_native_authorization_requested", "info", "awaiting_human",
                                            "Dialogue natif ouvert pour la demande exacte ; tâche non journalisée",
                                            false, false};
// Not terminal and retryable: a refusal leaves the request as it was, so the user can be asked
// again.
constexpr LaneEvent kAuthorizationCancelled{"operator_native_authorization_cancelled", "warning", "pending",
                                            "Autorisation native annulée ; aucun agent lancé", false, true};
constexpr LaneEvent kArmed{"operator_lane_armed", "info", "armed", "Lane one-shot armée pour la demande exacte", false,
                           false};
constexpr LaneEvent kArmFailed{"operator_lane_arm_failed", "error", "failed",
                               "La lane n'a pas pu être armée pour la demande exacte", true, true};
constexpr LaneEvent kClaimStarted{"operator_claim_started", "info", "running",
                                  "Préflight de prise en charge démarré ; sessions observées sans contenu brut", false,
                                  false};
constexpr LaneEvent kClaimFailed{"operator_claim_failed", "error", "failed",
                                 "La demande n'a pas franchi le préflight de prise en charge", true, true};

void record_lane_checkpoint(const config::Workspace& ws, const operator_::OperatorRequest& request,
                            const LaneEvent& e) {
    operator_::record_event(ws, request, e.level, e.code, e.state, e.message, e.terminal, e.retryable);
}

// The page sends just the code; the text that reaches the journal comes from this table, so the
// page cannot write free text there. A new reason needs an entry here before
// operator_lane_mark_claim_blocked accepts it.
struct BlockedReason {
    std::string_view code;
    std::string_view text;
};
constexpr std::array<BlockedReason, 4> kBlockedReasons = {{
    {"orch_busy", "Prise en charge bloquée : le cockpit traite déjà une autre action"},
    {"no_projects", "Prise en charge bloquée : registre de projets indisponible"},
    {"build_active", "Prise en charge bloquée : une construction est déjà active"},
    {"deadline_active", "Prise en charge bloquée : une consultation est déjà active"},
}};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    return text::join(items, separator);
}

// The desktop binds an agent to a pane by its id ("%" and digits): each
// binding's pane, named by the Operator as session:window.pane, is found
// again by one listing.
Result<std::vector<OperatorTargetBindingDto>> pane_bindings(const std::vector<operator_::OperatorTargetBinding>& bindings) {
    std::vector<OperatorTargetBindingDto> out;
    // Without bindings tmux is not consulted, so such a request does not fail for want of a tmux
    // server.
    if (bindings.empty()) return out;
    auto panes = pilot::list_tmux_panes();
    if (!panes) return fail(panes.error());
    for (const auto& b : bindings) {
        // The first pane that matches by target name or by pane id wins.
        const pilot::TmuxPaneInfo* pane = nullptr;
        for (const auto& p : *panes)
            if (p.target == b.target || p.pane_id == b.target) {
                pane = &p;
                break;
            }
        // One missing pane fails the whole list, so a claim does not go ahead with part of its
        // team bound.
        if (!pane) return fail("panneau tmux introuvable pour " + b.agent);
        out.push_back({b.agent, pane->pane_id});
    }
    return out;
}

}  // namespace

// The static is built on the first call, and C++ makes that initialisation safe between threads.
// Every caller shares this one instance.
BreakableMutex<LaneState>& operator_lane() {
    static BreakableMutex<LaneState> lane;
    return lane;
}

// Filled by position, so this order must follow the fields of OperatorRequestDto. The last, empty
// value is target_bindings, which operator_lane_claim sets afterwards.
OperatorRequestDto request_dto(const operator_::OperatorRequest& r) {
    return {r.request_id, r.project_id, r.intent,  r.task,           r.task_sha256, r.selected_agents,
            r.created_at, r.expires_at, r.status,  r.request_sha256, r.reason,      {}};
}

// Works in two locked steps with the record update between them, so the lane is not held while a
// lapsed request is marked failed. It takes the lane lock itself: callers must let their own guard
// go out of scope first, as the inner braces in this file do.
Result<OperatorLaneStatusDto> current_status_for(const config::Workspace& ws) {
    const std::uint64_t now = message::now_stamp();
    // Carries the lapsed pair out of the locked block.
    std::optional<std::pair<std::string, std::string>> lapsed;
    {
        auto lane = operator_lane().lock();
        if (!lane) return fail(std::string(kLaneUnavailable));
        auto& l = **lane;
        if (l.active_until != 0 && now > l.active_until) {
            if (l.active_request_id && l.active_request_sha256)
                lapsed.emplace(*l.active_request_id, *l.active_request_sha256);
            // Emptied before the record is marked, so a second call arriving meanwhile finds no
            // lapsed request and does not mark it again.
            empty_active(l);
        }
    }
    // The result is dropped on purpose: the slot is already empty, and a record that cannot be
    // marked should not deny the page its status.
    if (lapsed)
        (void)operator_::mark_failed(ws, lapsed->first, lapsed->second, "Consultation desktop expiree avant scellement.");

    // The lane may have changed while it was unlocked, so the guard is taken again and the fields
    // are read afresh.
    auto lane = operator_lane().lock();
    if (!lane) return fail(std::string(kLaneUnavailable));
    auto& l = **lane;
    if (l.enabled_until != 0 && now > l.enabled_until) close_armed(l);
    const std::set<std::string> executed = requests_with_execution(ws);
    OperatorLaneStatusDto status;
    for (const auto& r : operator_::list(ws, kNewest)) {
        if (r.status != operator_::kPending && r.status != operator_::kClaimed) continue;
        // A request past its expiry is left out even while its record still says pending or
        // claimed.
        if (now > r.expires_at) continue;
        if (r.status == operator_::kClaimed && executed.contains(r.request_id)) continue;
        // The active request is reported in its own field, not among the pending ones. An empty
        // optional equals no string, so nothing is skipped when the slot is empty.
        if (l.active_request_id == r.request_id) continue;
        status.pending.push_back(request_dto(r));
    }
    status.enabled = l.enabled_until > now;
    status.enabled_until = l.enabled_until;
    status.one_shot = true;
    status.armed_request_id = l.armed_request_id;
    status.active_request_id = l.active_request_id;
    status.active_until = l.active_until;
    return status;
}

// Reads in three steps: the status call drops a lapsed request, the slot is copied under the lock,
// and the record is then loaded without it and checked against the copy.
Result<std::optional<ActiveOperatorContext>> active_context() {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto status = current_status_for(ws); !status) return fail(status.error());
    std::string id, sha;
    bool mission = false;
    std::vector<OperatorTargetBindingDto> bindings;
    {
        auto lane = operator_lane().lock();
        if (!lane) return fail(std::string(kLaneUnavailable));
        auto& l = **lane;
        // No active request is a normal answer, a success holding an empty optional; the failures
        // below mean that the slot and the record disagree.
        if (!l.active_request_id) return std::optional<ActiveOperatorContext>{};
        if (!l.active_request_sha256) return fail("empreinte de consultation Operator absente");
        id = *l.active_request_id;
        sha = *l.active_request_sha256;
        mission = l.active_mission;
        bindings = l.active_bindings;
    }
    const auto request = operator_::load(ws, id);
    if (!request) return fail("demande Operator active introuvable");
    // The slot remembers the fingerprint taken at claim time, so a record that was changed, closed
    // or has expired since is refused rather than served as the active one.
    if (request->request_sha256 != sha || request->status != operator_::kClaimed ||
        request->expired(message::now_stamp()))
        return fail("demande Operator active incohérente");
    return std::optional<ActiveOperatorContext>(ActiveOperatorContext{id, sha, request->project_id, request->intent,
                                                                      request->task_sha256, request->selected_agents,
                                                                      std::move(bindings), request->expires_at,
                                                                      mission});
}

// Guards the commands that end a consultation with a result. The deadline itself is already too
// late: with active_until 1900 a call at 1899 passes and one at 1900 is refused, though the slot
// is emptied from 1901 on. An empty slot matches no id, so it is refused too.
Result<void> require_active_for(const config::Workspace& ws, std::string_view request_id,
                                std::string_view request_sha256) {
    if (auto status = current_status_for(ws); !status) return fail(status.error());
    auto lane = operator_lane().lock();
    if (!lane) return fail(std::string(kLaneUnavailable));
    const auto& l = **lane;
    if (l.active_request_id != trimmed(request_id) || l.active_request_sha256 != trimmed(request_sha256) ||
        l.active_until <= message::now_stamp())
        return fail("demande differente de la consultation Operator active");
    return {};
}

// A pair that does not match is still a success, and nothing changes. Ending one request therefore
// cannot empty the slot of another, and decline can call this for a request that was not active.
// The arguments are compared untrimmed; callers pass values from the record or the slot.
Result<void> clear_active(std::string_view request_id, std::string_view request_sha256) {
    auto lane = operator_lane().lock();
    if (!lane) return fail(std::string(kLaneUnavailable));
    auto& l = **lane;
    if (l.active_request_id == request_id && l.active_request_sha256 == request_sha256) empty_active(l);
    return {};
}

Result<OperatorLaneStatusDto> operator_lane_status() { return current_status_for(config::Workspace::resolve()); }

// Journals the question, asks the user, then arms the lane. The answer can take any length of
// time, so what was loaded before the dialog serves for its wording and the journal, while the
// decision to arm rests on a fresh load.
Result<OperatorLaneStatusDto> operator_lane_enable(ConsentDialog& consent, std::string_view request_id,
                                                   std::string_view request_sha256) {
    const config::Workspace ws = config::Workspace::resolve();
    // Without a record there is nothing to show or journal, so the user is not asked.
    const auto asked = operator_::load(ws, trimmed(request_id));
    if (!asked) return fail("demande Operator introuvable");
    record_lane_checkpoint(ws, *asked, kAuthorizationRequested);
    const bool mission = asked->intent == operator_::kConsultThenBuild;
    // A project that is not found changes just the name shown in the dialog, not whether the
    // question is asked.
    const auto project = projects::find(ws, asked->project_id);
    ConsentQuestion question;
    question.title = mission ? "Vorlane · autoriser la mission complète" : "Vorlane · autoriser la consultation";
    question.message = fmt::format(
        "Atelier : {}\nÉquipe : {}\n\n{}", project ? project->name : "Atelier Vorlane",
        joined(asked->selected_agents, " + "),
        mission ? "Autoriser cette mission complète unique pendant 15 minutes ? Vorlane consultera cette équipe, "
                  "scellera la synthèse, puis modifiera uniquement les fichiers bornés et exécutera les gates. Aucun "
                  "second clic ne sera demandé. Aucune publication ni aucun déploiement."
                : "Autoriser cette consultation unique pendant 15 minutes ? Aucune construction ne sera autorisée par "
                  "ce geste.");
    question.accept_label = "Autoriser";
    question.decline_label = "Annuler";
    bool accepted = false;
    try {
        // Asked with no lane lock held, so other commands keep working while the dialog is open.
        accepted = consent.ask(question);
    } catch (...) {
        accepted = false;  // a dialog that fails gives no consent
    }
    if (!accepted) {
        record_lane_checkpoint(ws, *asked, kAuthorizationCancelled);
        return fail(mission ? "autorisation native de mission annulée" : "autorisation native de consultation annulée");
    }

    // A lambda, so that its many failure exits meet at one place, where the outcome is journalled
    // once.
    const auto arm = [&]() -> Result<OperatorLaneStatusDto> {
        const std::uint64_t now = message::now_stamp();
        // Loaded again because the request may have been claimed, declined or changed, or may have
        // expired, while the dialog was open.
        const auto request = operator_::load(ws, trimmed(request_id));
        if (!request) return fail("demande Operator introuvable");
        // The fingerprint given by the page must match the fresh record, so consent does not carry
        // over to altered content. A claimed request can be armed too; operator_lane_claim then
        // resumes it.
        if (request->request_sha256 != trimmed(request_sha256) ||
            (request->status != operator_::kPending && request->status != operator_::kClaimed) ||
            now > request->expires_at)
            return fail("demande Operator non armable ou empreinte différente");
        {
            auto lane = operator_lane().lock();
            if (!lane) return fail(std::string(kLaneUnavailable));
            auto& l = **lane;
            if (l.active_request_id) return fail("une demande Operator est deja en consultation");
            // Arming the same request again is allowed and starts a new window; another request
            // must wait until the open one closes or lapses.
            if (l.enabled_until > now && l.armed_request_id != request->request_id)
                return fail("la lane Operator est déjà armée pour une autre demande");
            // With now at 1000 the window ends at 1900.
            l.enabled_until = saturating_add(now, kLaneWindow);
            // Kept from the record at consent time, because the claim later takes the mission flag
            // from the slot.
            l.armed_mission = request->intent == operator_::kConsultThenBuild;
            l.armed_request_id = request->request_id;
            l.armed_request_sha256 = request->request_sha256;
        }
        return current_status_for(ws);
    };
    auto armed = arm();
    record_lane_checkpoint(ws, *asked, armed ? kArmed : kArmFailed);
    return armed;
}

// Withdraws a consent that was not yet used. A consultation already active goes on;
// operator_lane_abort_active is the command that stops one.
Result<OperatorLaneStatusDto> operator_lane_disable() {
    {
        auto lane = operator_lane().lock();
        if (!lane) return fail(std::string(kLaneUnavailable));
        close_armed(**lane);
    }
    return current_status_for(config::Workspace::resolve());
}

// Spends the consent: the preflight runs unlocked, then the window check, the record change and
// the move between slots happen under one lock. Failures inside the lambda end in one journal
// entry, after the started entry.
Result<OperatorRequestDto> operator_lane_claim(std::string_view request_id, std::string_view request_sha256) {
    const config::Workspace ws = config::Workspace::resolve();
    const std::string id = trimmed(request_id);
    const std::string sha = trimmed(request_sha256);
    const auto asked = operator_::load(ws, id);
    if (!asked) return fail("demande Operator introuvable");
    record_lane_checkpoint(ws, *asked, kClaimStarted);

    const auto claim = [&]() -> Result<OperatorRequestDto> {
        // One observation serves both the eligibility test and the bindings, so the two cannot
        // judge different states of the agents.
        const auto snapshot = operator_::observe_availability(ws);
        const auto request = operator_::load(ws, id);
        if (!request) return fail("demande Operator introuvable");
        const auto project = projects::find(ws, request->project_id);
        if (!project) return fail("projet Operator introuvable");
        // Checked again here because agents may have become unavailable since the request was
        // prepared.
        const auto eligibility = operator_::eligibility(*project, request->selected_agents, request->intent, snapshot);
        if (!eligibility.eligible)
            return fail("demande Operator devenue ineligible: " + joined(eligibility.blocker_codes, ","));
        auto operator_bindings =
            operator_::target_bindings(request->project_id, request->selected_agents, request->intent, snapshot);
        if (!operator_bindings) return fail(operator_bindings.error());
        auto bindings = pane_bindings(*operator_bindings);
        if (!bindings) return fail(bindings.error());

        // Read after the preflight, so the time spent observing agents and listing panes counts
        // against the armed window.
        const std::uint64_t now = message::now_stamp();
        // Held until the function returns. Releasing it between the checks and the slot change
        // would let two claims use the same consent.
        auto lane = operator_lane().lock();
        if (!lane) return fail(std::string(kLaneUnavailable));
        auto& l = **lane;
        if (!window_open(l, now)) {
            close_armed(l);
            return fail("lane Operator fermee ou expiree");
        }
        // The pair is compared with the freshly loaded record, so a request altered after the
        // consent is refused.
        if (l.armed_request_id != request->request_id || l.armed_request_sha256 != request->request_sha256)
            return fail("la lane Operator n'est pas armée pour cette demande exacte");
        if (l.active_request_id) return fail("la lane Operator a deja consomme sa consultation");
        // A record already claimed, for instance before a restart emptied the lane, is resumed
        // instead of claimed a second time.
        auto claimed = request->status == operator_::kClaimed ? operator_::resume_claim(ws, id, sha)
                                                              : operator_::claim(ws, id, sha);
        // A failure here leaves the armed slot as it is, so the claim can be tried again while the
        // window is open.
        if (!claimed) return fail(claimed.error());
        // Must be copied first, since close_armed resets it.
        const bool mission = l.armed_mission;
        close_armed(l);
        l.active_request_id = claimed->request_id;
        l.active_request_sha256 = claimed->request_sha256;
        l.active_mission = mission;
        // The consultation cannot outlive its request: claimed at 1000, a request that expires at
        // 1500 gets 1500, and one that expires at 5000 gets 1900.
        l.active_until = std::min(saturating_add(now, kLaneWindow), claimed->expires_at);
        // Copied here because the same list is moved into the answer below.
        l.active_bindings = *bindings;
        OperatorRequestDto dto = request_dto(*claimed);
        dto.target_bindings = std::move(*bindings);
        return dto;
    };
    auto claimed = claim();
    if (!claimed) record_lane_checkpoint(ws, *asked, kClaimFailed);
    return claimed;
}

// Journals why the page could not go on with a claim. Neither slot changes, so the consent stays
// usable for the rest of its window.
Result<OperatorLaneStatusDto> operator_lane_mark_claim_blocked(std::string_view request_id,
                                                               std::string_view request_sha256,
                                                               std::string_view reason) {
    const std::string code = trimmed(reason);
    const BlockedReason* blocked = nullptr;
    for (const auto& r : kBlockedReasons)
        if (r.code == code) blocked = &r;
    if (!blocked) return fail("motif de blocage Operator non autorisé");
    const config::Workspace ws = config::Workspace::resolve();
    const auto request = operator_::load(ws, trimmed(request_id));
    if (!request) return fail("demande Operator introuvable");
    {
        const std::uint64_t now = message::now_stamp();
        auto lane = operator_lane().lock();
        if (!lane) return fail(std::string(kLaneUnavailable));
        const auto& l = **lane;
        // The entry is accepted just for the armed, unclaimed request, with record, slot and
        // caller agreeing on the fingerprint; otherwise a page could journal a block against an
        // unrelated request.
        if (!window_open(l, now) || l.armed_request_id != request->request_id ||
            l.armed_request_sha256 != request->request_sha256 || request->request_sha256 != trimmed(request_sha256) ||
            l.active_request_id)
            return fail("blocage Operator non lié à la lane armée exacte");
    }
    operator_::record_event(ws, *request, "warning", "operator_claim_blocked", "blocked", blocked->text, false, true);
    return current_status_for(ws);
}

// Checks the slot, seals the record, then frees the slot. If the record update fails the slot
// stays active, so the call can be repeated until the deadline.
Result<OperatorRequestDto> operator_lane_mark_consulted(std::string_view request_id, std::string_view request_sha256,
                                                        std::string_view consultation_id,
                                                        std::string_view team_sha256) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto ok = require_active_for(ws, request_id, request_sha256); !ok) return fail(ok.error());
    auto marked = operator_::mark_consulted(ws, trimmed(request_id), trimmed(request_sha256), trimmed(consultation_id),
                                            trimmed(team_sha256));
    if (!marked) return fail(marked.error());
    if (auto cleared = clear_active(marked->request_id, marked->request_sha256); !cleared) return fail(cleared.error());
    return request_dto(*marked);
}

// Follows the same order as operator_lane_mark_consulted, for a consultation that ended without a
// result.
Result<OperatorRequestDto> operator_lane_mark_failed(std::string_view request_id, std::string_view request_sha256,
                                                     std::string_view reason) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto ok = require_active_for(ws, request_id, request_sha256); !ok) return fail(ok.error());
    auto marked = operator_::mark_failed(ws, trimmed(request_id), trimmed(request_sha256), reason);
    if (!marked) return fail(marked.error());
    if (auto cleared = clear_active(marked->request_id, marked->request_sha256); !cleared) return fail(cleared.error());
    return request_dto(*marked);
}

// Does not ask for an active request, so one that is still waiting can be declined as well;
// clear_active then finds no match and changes nothing.
Result<OperatorRequestDto> operator_lane_decline(std::string_view request_id, std::string_view request_sha256,
                                                 std::string_view reason) {
    const config::Workspace ws = config::Workspace::resolve();
    auto declined = operator_::decline(ws, trimmed(request_id), trimmed(request_sha256), reason);
    if (!declined) return fail(declined.error());
    if (auto cleared = clear_active(declined->request_id, declined->request_sha256); !cleared)
        return fail(cleared.error());
    return request_dto(*declined);
}

// Stops the engine first and closes the request afterwards. The lane lock is taken in short
// blocks, not across orch_status and orch_stop, while the start lock is held throughout.
Result<OperatorRequestDto> operator_lane_abort_active() {
    EngineSlots& slots = engine_slots();
    // No engine starts while the abort reads and stops the consultation.
    auto start = slots.start_lock.lock();
    if (!start) return fail("verrou de démarrage indisponible");
    {
        // Checked before anything is stopped, so an abort without an active consultation does not
        // interrupt an engine run.
        auto lane = operator_lane().lock();
        if (!lane) return fail(std::string(kLaneUnavailable));
        if (!(**lane).active_request_id) return fail("aucune consultation Operator active");
    }
    auto running = orch_status(slots);
    if (!running) return fail(running.error());
    const config::Workspace ws = config::Workspace::resolve();
    // A consultation may be waiting for its seal with no engine running; the stop is then skipped
    // and the request is still closed.
    if (running->active)
        if (auto stopped = orch_stop(slots); !stopped) return fail("annulation Dozezariz impossible : " + stopped.error());
    // Read after the stop, because the slot was unlocked meanwhile and the consultation may have
    // ended or lapsed.
    std::string id, sha;
    {
        auto lane = operator_lane().lock();
        if (!lane) return fail(std::string(kLaneUnavailable));
        const auto& l = **lane;
        if (!l.active_request_id || !l.active_request_sha256) return fail("aucune consultation Operator active");
        id = *l.active_request_id;
        sha = *l.active_request_sha256;
    }
    auto failed = operator_::mark_failed(ws, id, sha, "Consultation annulée depuis le cockpit.");
    // The slot is emptied before the result of mark_failed is examined: the engine no longer runs,
    // so a record that could not be updated must not keep the lane occupied.
    if (auto cleared = clear_active(id, sha); !cleared) return fail(cleared.error());
    if (!failed) return fail(failed.error());
    return request_dto(*failed);
}

}  // namespace vorlane::desktop
