// The economics view: what the cloud subscriptions cost per month and how
// that is known, the totals per currency, the projects' autonomy grants, and
// the usage ledger's summary with its recommendations and newest runs. Only a
// call with refresh true goes beyond reading: it lets the subscription code
// probe the agent clients and rewrite its snapshot.
#include <cmath>
#include <map>

#include "mcp/views.hpp"
#include "support/clock.hpp"
#include "usage/ledger.hpp"
#include "usage/subscriptions.hpp"
#include "usage/summary.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/projects.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace {

// Passed to rank_agents as its limit argument; the rows that come back are not cut again here.
constexpr std::size_t kRecommendations = 6;
constexpr std::size_t kRecentObservations = 5;

// JSON has no number for NaN or infinity, so a ratio such as 0.0/0.0 becomes null while 0.75 stays
// 0.75. Readers of these fields must accept null.
Json fraction(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Starts from an explicit array so that an empty vector yields [] and not null.
Json id_list(const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(view_id(v));
    return out;
}

// Judges one grant against the current policy hash and the caller's clock stamp. The row carries
// the verdict next to the values it came from. If active is false although the policy matches,
// nothing is revoked, the expiry lies ahead and transitions remain, then validate() refused the
// grant.
Json autonomy_row(const std::string& project_id, const autonomy::AutonomyGrant& g,
                  const std::optional<std::string>& seal, std::uint64_t now) {
    // Without a seal nothing can match, so a policy that could not be loaded or hashed makes every
    // grant inactive.
    const bool matches = seal && *seal == g.policy_sha256;
    // Both limits are strict: a grant whose expires_at equals now has ended, and one with 3 of 3
    // transitions used is spent, while 2 of 3 still passes.
    const bool active = g.validate() && !g.revoked_at && g.expires_at > now && matches &&
                        g.transitions_used < g.max_transitions;
    return Json{{"project_id", view_id(project_id)},
                {"active", active},
                {"expires_at", g.expires_at},
                {"transitions_used", g.transitions_used},
                {"max_transitions", g.max_transitions},
                {"allowed_agents", id_list(g.allowed_agents)},
                {"policy_matches", matches},
                {"revoked", g.revoked_at.has_value()},
                {"permissions", Json{{"auto_resume", g.permissions.auto_resume},
                                     {"auto_retry", g.permissions.auto_retry},
                                     {"agent_failover", g.permissions.auto_agent_failover},
                                     {"local_fallback", g.permissions.auto_local_fallback},
                                     {"model_switch", g.permissions.auto_model_switch},
                                     {"mode_switch", g.permissions.auto_mode_switch}}}};
}

Json recent_row(const usage_ledger::UsageObservation& o) {
    return Json{{"observation_id", view_id(o.observation_id)},
                {"project_id", view_id(o.project_id)},
                {"run_id", view_id(o.run_id)},
                {"intent", o.intent},
                {"terminal_status", o.terminal_status},
                {"token_kind", o.token_kind},
                {"elapsed_secs", o.elapsed_secs},
                {"gate_success", o.gate_success},
                {"agents", id_list(o.agents)},
                {"measured_prompt_tokens", json::or_null<Json>(o.measured_prompt_tokens)},
                {"measured_generated_tokens", json::or_null<Json>(o.measured_generated_tokens)},
                {"recorded_at", o.recorded_at}};
}

// Four keys of this object (ready_for_ml, ready_for_ml_reason, measured_token_observations and
// cloud_runs) are read back by economics_payload through at(), which throws on a missing key:
// rename them in both places.
Json usage_ledger_object(const config::Workspace& ws) {
    // One read of the ledger serves the summary, the ranking and the newest
    // rows: all three look at the same newest observations.
    const auto observations = usage_ledger::list(ws.root, usage_ledger::kSummaryWindow);
    // The counts and means cover the window just read, not the ledger's whole history.
    const auto s = usage_ledger::summarize(observations);
    Json recommendations = Json::array();
    for (const auto& r : usage_ledger::rank_agents(observations, kRecommendations))
        recommendations.push_back(Json{{"agent", view_id(r.agent)},
                                       {"trials", r.observations},
                                       {"wins", r.successes},
                                       {"success_rate", fraction(r.success_rate)},
                                       {"wilson_lo", fraction(r.wilson_low)},
                                       {"wilson_hi", fraction(r.wilson_high)},
                                       {"kind", r.local ? "local" : "cloud"}});
    Json recent = Json::array();
    // Takes rows from the front, so it relies on list() returning the newest first. 3 observations
    // give 3 rows, 40 give 5.
    for (std::size_t i = 0; i < observations.size() && i < kRecentObservations; ++i)
        recent.push_back(recent_row(observations[i]));
    return Json{{"schema", s.schema},
                {"count", s.count},
                {"succeeded", s.succeeded},
                {"failed", s.failed},
                {"cancelled", s.cancelled},
                {"projects", s.projects},
                {"mean_elapsed_secs", s.mean_elapsed_secs},
                {"measured_token_observations", s.measured_token_observations},
                {"measured_prompt_tokens_total", s.measured_prompt_tokens_total},
                {"measured_generated_tokens_total", s.measured_generated_tokens_total},
                {"cloud_runs", s.cloud_runs},
                {"local_only_runs", s.local_only_runs},
                {"cloud_gate_success", s.cloud_gate_success},
                {"cloud_mean_elapsed_secs", s.cloud_mean_elapsed_secs},
                {"arrangements", s.arrangements},
                {"ready_for_ml", s.ready_for_ml},
                {"ready_for_ml_reason", s.ready_for_ml_reason},
                {"recommend_agents", std::move(recommendations)},
                {"recent", std::move(recent)}};
}

}  // namespace

// Has no error result: a subscription failure is reported inside the view as subscription_error,
// and the autonomy and ledger sections are still built.
Json economics_payload(const config::Workspace& ws, bool refresh) {
    // Each branch below assigns just one of these two.
    std::optional<subscription::SubscriptionSnapshot> snapshot;
    std::optional<std::string> subscription_error;
    if (refresh) {
        // A failed refresh does not fall back to the stored snapshot: the subscription list stays
        // empty and the error is shown instead.
        auto fresh = subscription::detect_all(ws, true);
        if (fresh) snapshot = std::move(*fresh);
        else subscription_error = fresh.error();
    } else if (auto stored = subscription::load_snapshot(ws.root)) {
        // Only the stored snapshot passes through apply_declarations here; what detect_all returns
        // is used as it comes.
        snapshot = subscription::apply_declarations(ws.root, std::move(*stored));
    } else {
        subscription_error = "aucun snapshot de forfait local";
    }

    // subscription_rows fills both of these by reference while it builds the rows, so it has to
    // run before monthly_totals is assembled. Without a snapshot they stay empty and 0; an unknown
    // count of 0 beside a subscription_error therefore means that nothing was counted.
    std::map<std::string, subscription::CurrencyTotal> totals;
    std::uint64_t unknown = 0;
    Json subscriptions = Json::array();
    if (snapshot)
        for (auto& row : subscription::subscription_rows(snapshot->observations, totals, unknown))
            subscriptions.push_back(std::move(row));
    Json monthly_totals = Json::array();
    // The map iterates in key order, so EUR comes before USD on every call. The unknown count is
    // one figure for all subscriptions, repeated in each row: with 2 unknown, both rows say 2, and
    // adding them up would count them twice.
    for (const auto& [currency, t] : totals)
        monthly_totals.push_back(Json{{"currency", currency},
                                      {"min_minor", t.min_sum},
                                      {"max_minor", t.max_sum},
                                      {"known_count", t.count},
                                      {"unknown_count", unknown}});

    // Hashed once and compared with every project's grant.
    std::optional<std::string> seal;
    if (auto policy = execution_profile::load_policy(ws.root)) {
        if (auto s = execution_profile::policy_sha256(*policy)) seal = std::move(*s);
    }
    // One stamp for all rows, so that every grant is judged at the same instant.
    const std::uint64_t now = message::now_stamp();
    Json grants = Json::array();
    // A project whose grant does not load gets no row, so this list can be shorter than the
    // project list.
    for (const auto& project : projects::list(ws))
        if (auto grant = autonomy::load(ws.root, project.id)) grants.push_back(autonomy_row(project.id, *grant, seal, now));

    // Built ahead of the view because optimizer_readiness copies values out of it.
    Json ledger = usage_ledger_object(ws);
    Json view = Json::object();
    view["schema"] = "vorlane.mcp.economics.v1";
    view["catalog_effective_date"] = snapshot ? Json(snapshot->catalog_effective_date) : Json(nullptr);
    view["observed_at"] = snapshot ? Json(snapshot->observed_at) : Json(nullptr);
    view["subscriptions"] = std::move(subscriptions);
    view["monthly_totals"] = std::move(monthly_totals);
    view["unknown_subscription_count"] = unknown;
    view["subscription_error"] = subscription_error ? Json(redacted(*subscription_error)) : Json(nullptr);
    view["autonomy"] = std::move(grants);
    // Must stay above the move of ledger into usage_ledger: after that move, at() would no longer
    // find these keys.
    view["optimizer_readiness"] = Json{{"ready_for_ml", ledger.at("ready_for_ml")},
                                       {"reason", ledger.at("ready_for_ml_reason")},
                                       {"measured_token_observations", ledger.at("measured_token_observations")},
                                       {"cloud_runs", ledger.at("cloud_runs")},
                                       {"future_objectives", Json::array({"monthly_cost", "quota_pressure",
                                                                          "elapsed_time", "retries", "gate_quality",
                                                                          "human_interventions", "measured_tokens",
                                                                          "cloud_duration"})}};
    view["usage_ledger"] = std::move(ledger);
    view["read_only"] = true;
    view["cli_probe_only_when_refresh_true"] = true;
    // Literals, not computed from the data above: a change to what the view contains does not
    // alter them.
    view["invoice_accessed"] = false;
    view["account_identity_included"] = false;
    view["raw_cli_output_included"] = false;
    view["personal_paths_included"] = false;
    view["credentials_included"] = false;
    return view;
}

}  // namespace vorlane::mcp
