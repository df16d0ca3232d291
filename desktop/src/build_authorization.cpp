/*
 * Ties the start of a build to one sealed consultation through a one-time token.
 * orch_build_authorize runs first: it checks the request against the seal, obtains consent, checks
 * again and stores the token's digest in the seal. reserve_build_slot then takes the plan slot,
 * commit_build_slot consumes the seal and moves the journey to building, and release_build_slot
 * gives these back when no run follows. The seal, the pending GO and the plan live in EngineSlots,
 * each behind its own lock. The pending GO carries a stop request across the gap between the
 * question and the reservation.
 */
#include "build_authorization.hpp"

#include <fmt/format.h>

#include "consultation_trace.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "operator/prepare.hpp"
#include "operator/request.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"

namespace vorlane::desktop {

namespace {

constexpr std::string_view kRegisterUnavailable = "registre de consultation indisponible";
constexpr std::string_view kTokenRefused = "construction refusée : GO desktop absent, expiré ou déjà consommé";

bool is_hex(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length is tested first, 2 characters for the prefix plus 64 digits, so the loop sees exactly
// 64 characters.
bool token_shape(std::string_view token) {
    if (token.size() != 66 || !token.starts_with("go")) return false;
    for (char c : token.substr(2))
        if (!is_hex(c)) return false;
    return true;
}

ConsentQuestion build_question(const OrchBuildRequest& request) {
    ConsentQuestion q;
    q.title = "Vorlane · autoriser la construction";
    q.message = fmt::format(
        "Projet : {}\nÉquipe : {}\n\nAutoriser une construction unique liée à cette synthèse ? Les fichiers bornés "
        "pourront être modifiés et les gates du projet exécutés.",
        request.project_id, text::join(request.agents, " + "));
    q.accept_label = "Construire";
    q.decline_label = "Annuler";
    return q;
}

// The seal under its lock, or the register's refusal.
template <class Guard>
Result<OrchConsultationSeal*> sealed(std::optional<Guard>& held, std::string_view empty) {
    // The first star opens the optional guard, the second the guard, and the third the optional
    // seal that it protects.
    if (!held) return fail(std::string(kRegisterUnavailable));
    if (!**held) return fail(std::string(empty));
    // The pointer leads into the slot itself, so the caller must keep `held` alive for as long as
    // it uses the seal.
    return &***held;
}

// A consultation of an Operator request builds only while that request is
// consulted for this very consultation and intends a build.
Result<void> operator_binding(const config::Workspace& ws, const OrchConsultationSeal& seal) {
    // A consultation that came from no Operator request has nothing to match and passes.
    if (!seal.operator_request_id) return {};
    const auto request = operator_::load(ws, *seal.operator_request_id);
    if (!request) return fail("construction refusée : demande Operator introuvable");
    // The digest ties the stored request to the one sealed, so a request whose digest differs is
    // refused even if its id, intent and status still fit. Both optionals are tested before they
    // are read.
    const bool coherent = seal.operator_request_sha256 && *seal.operator_request_sha256 == request->request_sha256 &&
                          request->intent == operator_::kConsultThenBuild && request->status == operator_::kConsulted &&
                          request->consultation_id && *request->consultation_id == seal.consultation_id;
    if (!coherent) return fail("construction refusée : liaison Operator incohérente");
    return {};
}

// Opens the pending GO of this consultation, replacing any earlier one.
void open_pending_go(EngineSlots& slots, const std::string& consultation_id) {
    // The new GO starts without a stop, so a stop asked for an earlier one does not carry over to
    // it.
    if (auto held = slots.pending_go.lock()) **held = PendingGo{consultation_id, 0, false};
}

// Closes the pending GO of this consultation and tells whether a stop was
// asked for it. With `keep_until`, a GO not stopped stays pending until then.
bool close_pending_go(EngineSlots& slots, std::string_view consultation_id,
                      std::optional<std::uint64_t> keep_until = std::nullopt) {
    auto held = slots.pending_go.lock();
    if (!held) return false;
    auto& go = **held;
    // A GO of another consultation is left in place, and its stop is not reported here.
    if (!go || go->consultation_id != consultation_id) return false;
    const bool stopped = go->stop_requested;
    // A stopped GO is dropped even when `keep_until` is given, so a caller that gets true must
    // refuse: the stop is no longer recorded anywhere in the slot. An unstopped one with
    // `keep_until` can still collect a stop until the build reserves its slot.
    if (keep_until && !stopped)
        go->expires_at = *keep_until;
    else
        go.reset();
    return stopped;
}

}  // namespace

// The id is trimmed as in validate_consultation, so a padded request id still finds the GO stored
// under the seal's own id.
void forget_pending_go(EngineSlots& slots, std::string_view consultation_id) {
    (void)close_pending_go(slots, text::trim(consultation_id));
}

// Changes nothing in the seal, so it can be repeated at the GO, at the reservation and at the
// commit. The first rule broken gives the message.
Result<void> validate_consultation(const OrchConsultationSeal& seal, const OrchBuildRequest& request,
                                   std::uint64_t now) {
    if (seal.consumed) return fail("construction refusée : cette consultation a déjà été consommée");
    if (seal.intent != operator_::kConsultThenBuild)
        return fail("construction refusée : cette consultation est strictement read-only");
    // The last second counts as valid: with `expires_at` 1000, a request at 1000 passes and one at
    // 1001 is refused.
    if (now > seal.expires_at) return fail("construction refusée : la consultation a expiré ; relance-la");
    if (text::trim(request.consultation_id) != seal.consultation_id)
        return fail("construction refusée : reçu de consultation inconnu");
    if (text::trim(request.project_id) != seal.project_id)
        return fail("construction refusée : le projet a changé depuis la consultation");
    if (sha256_hex(text::trim(request.task)) != seal.task_sha256)
        return fail("construction refusée : la mission a changé depuis la consultation");
    // The trimmed synthesis must match both the sealed digest and the sealed text itself.
    const std::string_view synthesis = text::trim(request.synthesis);
    if (sha256_hex(synthesis) != seal.spec_sha256 || synthesis != seal.synthesis)
        return fail("construction refusée : la synthèse ne correspond pas au reçu scellé");
    // Agents and targets are hashed together, so the same agents on other sessions count as
    // another team.
    auto team = orch_team_sha256(request.agents, request.targets);
    if (!team) return fail(team.error());
    if (*team != seal.team_sha256)
        return fail("construction refusée : l'équipe ou ses sessions ont changé depuis la consultation");
    return {};
}

Result<void> validate_build_authorization(const OrchConsultationSeal& seal, const OrchBuildRequest& request,
                                          std::uint64_t now) {
    if (auto ok = validate_consultation(seal, request, now); !ok) return ok;
    const std::string& token = request.authorization_token;
    // A seal without a digest, before a GO or after its token was spent, refuses every token. All
    // these cases share one message, so the caller cannot tell a wrong token from an expired or
    // spent one.
    const bool valid = token_shape(token) && now <= seal.authorization_expires_at &&
                       seal.authorization_token_sha256 && *seal.authorization_token_sha256 == sha256_hex(token);
    if (!valid) return fail(std::string(kTokenRefused));
    return {};
}

Result<OrchBuildAuthorizationDto> orch_build_authorize(ConsentDialog& consent, EngineSlots& slots,
                                                       const OrchBuildRequest& request) {
    // This call issues the token, so a request that already carries one is out of sequence.
    if (!request.authorization_token.empty()) return fail("autorisation de build inattendue pendant le GO");
    bool consent_given = false;
    std::string consultation_id;
    {
        // The block ends the lock before the dialog opens: the register stays usable while the
        // user decides, and this function can lock it again afterwards.
        auto held = slots.consultation.lock();
        auto seal = sealed(held, "GO refusé : aucune consultation scellée");
        if (!seal) return fail(seal.error());
        if (auto ok = validate_consultation(**seal, request, message::now_stamp()); !ok) {
            (void)record_orch_trace_event(config::Workspace::resolve(), request.consultation_id, request.project_id,
                                          "error", "orch_build_binding_rejected", "failed", ok.error(), true, true,
                                          std::nullopt);
            return fail(ok.error());
        }
        // Arming the Operator lane for the whole mission was the GO.
        consent_given = (*seal)->operator_mission_consent && (*seal)->operator_request_id.has_value();
        // Copied, because the seal pointer is not usable once the lock is released.
        consultation_id = (*seal)->consultation_id;
    }
    // From here until the build takes the plan slot, a stop of the plan is
    // kept for this GO: whatever the dialog answers, the build then does not
    // start.
    open_pending_go(slots, consultation_id);
    // Each refusal after the GO was opened goes through here, so no pending GO is left behind. A
    // stop asked meanwhile takes precedence over the refusal's own text.
    const auto refuse = [&](std::string text) -> Result<OrchBuildAuthorizationDto> {
        if (close_pending_go(slots, consultation_id)) return fail(std::string(kStoppedBeforeStart));
        return fail(std::move(text));
    };
    if (!consent_given && !consent.ask(build_question(request))) return refuse("GO natif de construction annulé");

    // Read after the dialog, so the time the user took counts against the consultation's expiry
    // but not against the token's lifetime.
    const std::uint64_t now = message::now_stamp();
    auto held = slots.consultation.lock();
    auto seal = sealed(held, "GO refusé : aucune consultation scellée");
    if (!seal) return refuse(seal.error());
    // While the dialog was open the seal may have been replaced, consumed or have expired, so the
    // first check no longer suffices.
    if (auto ok = validate_consultation(**seal, request, now); !ok) return refuse(ok.error());
    auto token = operator_::random_capability("go");
    if (!token) return refuse(token.error());
    // With a lifetime of 90, a GO answered at 1000 gives a token usable through 1090.
    const std::uint64_t expires_at = saturating_add(now, kBuildTokenLifetime);
    // Closed before the seal is touched, so a stop leaves no new digest there. The pending GO is
    // locked while the consultation lock is held, here and in reserve_build_slot; code that needs
    // both must keep this order. Storing the new digest replaces the old one, so an earlier token
    // stops working.
    if (close_pending_go(slots, consultation_id, expires_at)) return fail(std::string(kStoppedBeforeStart));
    (*seal)->authorization_token_sha256 = sha256_hex(*token);
    (*seal)->authorization_expires_at = expires_at;
    return OrchBuildAuthorizationDto{std::move(*token), expires_at, true};
}

Result<void> reserve_build_slot(EngineSlots& slots, const config::Workspace& ws, const OrchBuildRequest& request,
                                std::string_view run_id, const std::filesystem::path& stop_file) {
    // The register is looked at with the plan slot held and still free.
    const auto while_held = [&]() -> Result<void> {
        // Runs inside reserve_build; a failure returned here refuses the reservation.
        auto held = slots.consultation.lock();
        auto seal = sealed(held, "construction refusée : aucune consultation scellée");
        if (!seal) return fail(seal.error());
        // The token may have expired or been replaced since the GO, so it is checked again at the
        // current time.
        if (auto ok = validate_build_authorization(**seal, request, message::now_stamp()); !ok) return ok;
        // Comes before the pending GO is closed, so a refusal here or above leaves that GO in
        // place for forget_pending_go.
        if (auto bound = operator_binding(ws, **seal); !bound) return bound;
        // A stop asked since the GO: the token is spent and nothing starts.
        if (close_pending_go(slots, (*seal)->consultation_id)) {
            (*seal)->authorization_token_sha256.reset();
            (*seal)->authorization_expires_at = 0;
            return fail(std::string(kStoppedBeforeStart));
        }
        return {};
    };
    // The seal is not consumed yet: that waits for commit_build_slot, so a failure in between does
    // not cost the consultation.
    return reserve_build(slots, ActivePlan{std::string(run_id), stop_file, message::now_stamp()}, while_held);
}

Result<void> commit_build_slot(EngineSlots& slots, const config::Workspace& ws, const OrchBuildRequest& request,
                               std::string_view run_id) {
    // The locks are taken in the order start, plan, consultation and held to the end, so neither
    // the slot nor the seal can change between the checks and the commit.
    auto start = slots.start_lock.lock();
    if (!start) return fail("verrou de démarrage indisponible");
    auto plan = slots.plan.lock();
    if (!plan) return fail("état orchestre indisponible");
    if (!**plan || (**plan)->run_id != run_id) return fail("réservation de plan absente ou remplacée");
    // The continuity state must already be written, as building and for this project and journey.
    // Its ids are compared with the request untrimmed, unlike in validate_consultation.
    const auto state = continuity::load(ws, run_id);
    if (!state) return fail("registre de continuité non committé");
    if (state->journey_id != request.consultation_id || state->project_id != request.project_id ||
        state->status != continuity::kBuilding)
        return fail("registre de continuité incohérent avec le GO");

    auto held = slots.consultation.lock();
    auto seal = sealed(held, "construction refusée : aucune consultation scellée");
    if (!seal) return fail(seal.error());
    // The token must outlast the preparation as well: issued at 1000, it no longer commits at
    // 1091.
    if (auto ok = validate_build_authorization(**seal, request, message::now_stamp()); !ok) return ok;
    const std::string journey_id = (*seal)->consultation_id;
    // Both journey steps come before the seal is changed, so if either fails the consultation
    // stays unconsumed and keeps its digest.
    if (auto authorized = journey::authorize(ws.root, journey_id, run_id); !authorized)
        return fail("reçu de parcours non autorisable : " + authorized.error());
    // The authorization just given is withdrawn, so that the journey does not stay bound to a run
    // that will not start.
    if (auto building = journey::mark_building(ws.root, journey_id, run_id); !building) {
        (void)journey::release_authorization(ws.root, journey_id, run_id);
        return fail("reçu de parcours non démarrable : " + building.error());
    }
    (*seal)->consumed = true;
    (*seal)->authorization_token_sha256.reset();
    (*seal)->authorization_expires_at = 0;
    return {};
}

void release_build_slot(EngineSlots& slots, const config::Workspace& ws, std::string_view run_id,
                        std::string_view consultation_id) {
    {
        // The plan lock is released before the consultation lock is taken. A slot that is empty or
        // holds another run ends the call, so a late release cannot undo a newer build.
        auto plan = slots.plan.lock();
        if (!plan || !**plan || (**plan)->run_id != run_id) return;
        (**plan).reset();
    }
    auto held = slots.consultation.lock();
    if (!held) return;
    // Only the consumption is undone. After a commit the digest is already gone, so another
    // attempt needs a new GO.
    if (**held && (**held)->consultation_id == consultation_id) (**held)->consumed = false;
    // The journey is released only if it names this run and is authorized, building or paused; any
    // other status stands as recorded.
    const auto journey = journey::load(ws.root, consultation_id);
    if (journey && journey->build_run_id == run_id &&
        (journey->status == journey::kAuthorized || journey->status == journey::kBuilding ||
         journey->status == journey::kPaused))
        (void)journey::release_authorization(ws.root, consultation_id, run_id);
}

}  // namespace vorlane::desktop
