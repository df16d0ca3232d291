/*
 * Moves a stored request from one status to the next and reports where it stands. Each move that
 * writes cleans its id and digest, then goes through `transition`, which rereads the file under
 * both locks, compares the digest, applies the move's own checks and persists. Its event is
 * journalled only after the write succeeded and the locks were released, so a refused move leaves
 * no event here. The usual path is claim, then mark_consulted or mark_failed; decline also accepts
 * a pending request, and revoke_pending accepts nothing else. resume_claim and status only read.
 */
#include "operator/transitions.hpp"

#include <cctype>
#include <functional>

#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::operator_ {

namespace {

// The prefix "rv" and 64 hexadecimal digits: 2 + 64 = 66.
constexpr std::size_t kRevokeTokenChars = 66;

struct Ids {
    std::string request_id;
    std::string request_sha256;
};

// Runs before any lock is taken, so malformed input never waits for the store. request_path uses
// the id unchanged, which is why only a cleaned one may reach `transition`.
Result<Ids> clean_request(std::string_view request_id, std::string_view request_sha256) {
    auto id = clean_id(request_id, "demande");
    if (!id) return fail(id.error());
    auto digest = clean_sha256(request_sha256);
    if (!digest) return fail(digest.error());
    return Ids{std::move(*id), std::move(*digest)};
}

// The frame of every locked move: both locks around reading the record, the
// digest proof, the move's own checks and changes, validation and the write.
Result<OperatorRequest> transition(const config::Workspace& ws, const Ids& ids,
                                   const std::function<Result<void>(OperatorRequest&, std::uint64_t now)>& change) {
    // Reading, checking and writing share one hold of the locks. If two callers claim the same
    // request, the second reads the status the first wrote and is refused.
    return with_exclusive_lock(ws, [&]() -> Result<OperatorRequest> {
        auto content = files::read(request_path(ws, ids.request_id));
        // Any read failure gives this answer, not just a missing file.
        if (!content) return fail("demande Operator introuvable");
        auto request = parse(*content);
        if (!request) return fail("demande Operator corrompue");
        // The caller must name the exact content it was shown, not just the id. The digest covers
        // fields that no move changes, so the value used to claim a request still serves to seal,
        // fail or decline it.
        if (request->request_sha256 != ids.request_sha256) return fail("empreinte Operator differente");
        // The clock is read after the wait for the locks, so a request that expires during the
        // wait is seen as expired. The same instant becomes updated_at.
        const std::uint64_t now = message::now_stamp();
        // The change edits a parsed copy; when it fails, the function returns before the write and
        // the file keeps its old content.
        if (auto c = change(*request, now); !c) return fail(c.error());
        request->updated_at = now;
        if (auto w = persist_unlocked(ws, *request); !w) return fail(w.error());
        return std::move(*request);
    });
}

bool valid_token_form(std::string_view token) {
    if (token.size() != kRevokeTokenChars || !token.starts_with("rv")) return false;
    for (char c : token.substr(2))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A move to a final status that stores the redacted reason and journals it
// as the event's message: from "claimed", or also from "pending".
Result<OperatorRequest> close_with_reason(const config::Workspace& ws, std::string_view request_id,
                                          std::string_view request_sha256, std::string_view reason,
                                          bool from_pending, std::string_view refusal, std::string_view to,
                                          std::string_view level, std::string_view code, bool retryable) {
    auto ids = clean_request(request_id, request_sha256);
    if (!ids) return fail(ids.error());
    auto r = transition(ws, *ids, [&](OperatorRequest& r, std::uint64_t) -> Result<void> {
        // Expiry is not tested here, so a claimed request past its deadline can still be closed
        // with its reason.
        if (r.status != kClaimed && !(from_pending && r.status == kPending)) return fail(std::string(refusal));
        r.status = std::string(to);
        r.reason = diagnostics::sanitize_message(reason);
        return {};
    });
    if (!r) return r;
    // The reason can be dereferenced because the change above sets it on every successful path.
    // The journal receives the redacted text, not the caller's.
    record_event(ws, *r, level, code, to, *r->reason, true, retryable);
    return r;
}

}  // namespace

// Consumes the request's single use by moving it from pending to claimed; a caller that was
// interrupted afterwards must go through resume_claim, since a second claim is refused.
Result<OperatorRequest> claim(const config::Workspace& ws, std::string_view request_id,
                              std::string_view request_sha256) {
    auto ids = clean_request(request_id, request_sha256);
    if (!ids) return fail(ids.error());
    auto r = transition(ws, *ids, [](OperatorRequest& r, std::uint64_t now) -> Result<void> {
        // Tested before the status so that a late claim is told of the expiry. `expired` is true
        // only for pending and claimed records, so a closed one falls through to the next refusal.
        if (r.expired(now)) return fail("demande Operator expiree");
        if (r.status != kPending) return fail("demande Operator deja prise en charge");
        r.status = std::string(kClaimed);
        r.reason.reset();
        return {};
    });
    if (!r) return r;
    record_event(ws, *r, "info", "operator_request_claimed", kClaimed,
                 r->intent == kConsultThenBuild
                     ? "Capacite one-shot consommee; mission complete autorisee par le canal de controle, "
                       "consultation en preparation."
                     : "Capacite one-shot consommee; consultation read-only autorisee par le canal de controle.",
                 false, false);
    return r;
}

// Finds a claimed request again after an interruption. It takes no lock and writes nothing, so it
// can be repeated and does not refresh updated_at or extend the deadline: with expires_at 1000, a
// resume at 1000 passes and one at 1001 is refused. It does not stop two callers from resuming the
// same request. An invalid id is reported as not found, because `load` gives no record for it.
Result<OperatorRequest> resume_claim(const config::Workspace& ws, std::string_view request_id,
                                     std::string_view request_sha256) {
    auto r = load(ws, request_id);
    if (!r) return fail("demande Operator introuvable");
    auto digest = clean_sha256(request_sha256);
    if (!digest) return fail(digest.error());
    if (r->request_sha256 != *digest) return fail("empreinte Operator differente");
    if (r->expired(message::now_stamp())) return fail("demande Operator expiree");
    if (r->status != kClaimed) return fail("aucune consultation Operator interrompue a reprendre");
    return std::move(*r);
}

// Seals a claimed request by tying it to its Journey receipt. The receipt must agree with the
// stored request on project, task, request id and request digest, and with the caller on the team
// digest; one mismatch leaves the request claimed.
Result<OperatorRequest> mark_consulted(const config::Workspace& ws, std::string_view request_id,
                                       std::string_view request_sha256, std::string_view consultation_id,
                                       std::string_view team_sha256) {
    auto consultation = clean_id(consultation_id, "consultation");
    if (!consultation) return fail(consultation.error());
    auto team = clean_sha256(team_sha256);
    if (!team) return fail(team.error());
    // The receipt is read before the request's locks are taken.
    const auto journey = journey::load(ws.root, *consultation);
    if (!journey) return fail("recu Journey introuvable");
    auto ids = clean_request(request_id, request_sha256);
    if (!ids) return fail(ids.error());
    auto r = transition(ws, *ids, [&](OperatorRequest& r, std::uint64_t now) -> Result<void> {
        // Being claimed does not suspend the deadline: a consultation that finishes after
        // expires_at cannot be sealed.
        if (r.expired(now)) return fail("la demande Operator a expire avant le scellement");
        if (r.status != kClaimed) return fail("la demande doit etre prise en charge avant correlation");
        if (journey->project_id != r.project_id || journey->task_sha256 != r.task_sha256)
            return fail("le recu Journey ne correspond pas a la demande Operator");
        // Matching project and task is not enough, since two requests may carry the same task for
        // the same project; the receipt must name this very request.
        if (journey->operator_request_id != r.request_id || journey->operator_request_sha256 != r.request_sha256)
            return fail("le recu Journey appartient a une autre demande Operator");
        if (journey->team_sha256 != *team) return fail("l'equipe Journey ne correspond pas a la consultation Operator");
        r.status = std::string(kConsulted);
        // Both ids are taken from the receipt that was just checked, so the run id stored always
        // belongs to the consultation stored beside it.
        r.consultation_id = journey->journey_id;
        r.consultation_run_id = journey->consultation_run_id;
        r.reason.reset();
        return {};
    });
    if (!r) return r;
    // The stored status is "consulted" in both cases. Only the event differs: "completed" when
    // nothing follows, "consulted" when a build may still start.
    if (r->intent == kConsultOnly)
        record_event(ws, *r, "info", "operator_consult_only_completed", "completed",
                     "Consultation read-only scellee et terminee; aucune construction autorisee.", true, false);
    else
        record_event(ws, *r, "info", "operator_consultation_linked", kConsulted,
                     "Consultation scellee et liee a Journey; la mission complete autorisee peut poursuivre vers la "
                     "construction bornee.",
                     true, false);
    return r;
}

Result<OperatorRequest> mark_failed(const config::Workspace& ws, std::string_view request_id,
                                    std::string_view request_sha256, std::string_view reason) {
    // `false` limits this to claimed requests: a consultation that never started cannot fail. The
    // last argument marks the event as retryable, though the request itself is final.
    return close_with_reason(ws, request_id, request_sha256, reason, false, "seule une demande prise en charge peut echouer",
                             kFailed, "error", "operator_consultation_failed", true);
}

Result<OperatorRequest> decline(const config::Workspace& ws, std::string_view request_id,
                                std::string_view request_sha256, std::string_view reason) {
    // `true` also lets a pending request be declined, before anyone has claimed it.
    return close_with_reason(ws, request_id, request_sha256, reason, true, "demande Operator non declinable", kDeclined,
                             "warning", "operator_request_declined", false);
}

Result<OperatorRequest> revoke_pending(const config::Workspace& ws, std::string_view request_id,
                                       std::string_view request_sha256, std::string_view revoke_token) {
    // The token is hashed after trimming, so surrounding blanks from a paste do not change its
    // digest.
    const std::string_view token = text::trim(revoke_token);
    if (!valid_token_form(token)) return fail("jeton de revocation Operator invalide");
    auto ids = clean_request(request_id, request_sha256);
    if (!ids) return fail(ids.error());
    const std::string token_sha256 = digest::sha256_hex(token);
    auto r = transition(ws, *ids, [&](OperatorRequest& r, std::uint64_t) -> Result<void> {
        // Once a request is claimed the token no longer works. Expiry is not tested, so a pending
        // request past its deadline can still be revoked.
        if (r.status != kPending) return fail("seule une demande encore en attente peut etre revoquee par MCP");
        // Tokens are issued in lower case: one re-typed in capitals is another token.
        if (r.revoke_token_sha256.empty() || r.revoke_token_sha256 != token_sha256)
            return fail("jeton de revocation Operator different");
        r.status = std::string(kRevoked);
        // A fixed text, which shown_reason recognises and shows unchanged.
        r.reason = std::string(kRevokedByClient);
        return {};
    });
    if (!r) return r;
    record_event(ws, *r, "info", "operator_request_revoked", kRevoked,
                 "Demande revoquee avant prise en charge; aucun agent lance.", true, false);
    return r;
}

OperatorStatus status(const config::Workspace& ws, const OperatorRequest& request) {
    OperatorStatus s;
    s.request = request;
    // A clock before 1970 reads 0, which never passes an expiry.
    s.expired = request.expired(message::now_stamp());
    // A receipt that cannot be loaded is not an error: journey_status stays empty and the
    // request's own status is shown.
    if (request.consultation_id)
        if (auto j = journey::load(ws.root, *request.consultation_id)) s.journey_status = j->status;
    // Expiry wins, then the receipt's status, then the stored one. A consulted request never
    // counts as expired, so it follows its receipt. "expired" exists only in this view and is not
    // written to the record.
    s.status = s.expired ? "expired" : s.journey_status ? *s.journey_status : request.status;
    return s;
}

}  // namespace vorlane::operator_
