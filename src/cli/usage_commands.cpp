/*
 * Turns the words typed after a command into calls on the subscription, usage, budget and tmux
 * pane modules, then prints their answers as French text. The cmd_ functions choose the form from
 * the arguments, hand the ledger forms to the usage_ helpers, and return either an empty success
 * or an error for the caller to report. Usage and budget ensure a workspace only for the form that
 * writes, and open the existing one for listings. Text that comes from outside, such as ids, plan
 * names or pane targets, goes through text::escape_controls before it is padded or printed, so
 * that control characters cannot disturb the terminal.
 */
#include "cli/usage_commands.hpp"

#include <map>

#include <fmt/core.h>

#include "pilot/pane_listing.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "usage/subscriptions.hpp"
#include "usage/summary.hpp"
#include "workspace/budget.hpp"
#include "workspace/config.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane {

namespace {

using text::pad_end;

constexpr std::string_view kSubscriptionsUsage =
    "usage : vorlane subscriptions [show|refresh|set <agent> <montant-mensuel> <devise> [plan]|clear <agent>]";
constexpr std::string_view kUsageUsage =
    "usage : vorlane usage [show [limit]|recommend|record --project <id> --run <id> ...]";

// Past the priced() test both bounds and the currency are dereferenced without another check, so
// priced() has to vouch for all three. Equal bounds print as one price, different bounds as a
// range.
std::string cost_text(const subscription::MonthlyCost& c) {
    if (!c.priced()) return "coût inconnu";
    if (*c.min_minor == *c.max_minor)
        return fmt::format("{} {}/mois", subscription::format_minor(*c.min_minor), *c.currency);
    return fmt::format("{}–{} {}/mois", subscription::format_minor(*c.min_minor),
                       subscription::format_minor(*c.max_minor), *c.currency);
}

// ── usage ────────────────────────────────────────────────────────────────

std::string summary_lines(const usage_ledger::UsageSummary& s) {
    // Arguments fill the placeholders by position. When a figure moves in the text its argument
    // must move too: two counters swapped by mistake would still compile and print under the wrong
    // label.
    return fmt::format(
        "── LEDGER D'USAGE · {} obs ──\n"
        "succeeded={} failed={} cancelled={} projets={} mean_elapsed={}s\n"
        "tokens mesurés · obs={} · prompt_total={} · gen_total={} (jamais inventés)\n"
        "cloud · runs={} · gate_ok={} · mean_elapsed={}s · local_only={} · arrangements={}\n"
        "ready_for_ml={} · {}\n",
        s.count, s.succeeded, s.failed, s.cancelled, s.projects, s.mean_elapsed_secs, s.measured_token_observations,
        s.measured_prompt_tokens_total, s.measured_generated_tokens_total, s.cloud_runs, s.cloud_gate_success,
        s.cloud_mean_elapsed_secs, s.local_only_runs, s.arrangements, bool_word(s.ready_for_ml), s.ready_for_ml_reason);
}

// One ledger line. The token suffix has three cases: a "measured" kind shows prompt/generated
// counts, with 0 for one that is absent; "unknown" adds nothing; another kind shows just its word,
// so that no figure is printed that was not measured.
std::string observation_line(const usage_ledger::UsageObservation& o) {
    std::string tokens;
    if (o.token_kind == "measured")
        tokens = fmt::format(" · tok={}/{} measured", o.measured_prompt_tokens.value_or(0),
                             o.measured_generated_tokens.value_or(0));
    else if (o.token_kind != "unknown")
        tokens = " · tok=" + o.token_kind;
    // An observation without an arrangement is described by its agents instead: agents a and b
    // print as "a+b".
    return fmt::format("  {} · {} · {} · {}s · {} · {} · gate={}{}\n", text::escape_controls(o.observation_id),
                       text::escape_controls(o.project_id), text::escape_controls(o.terminal_status), o.elapsed_secs,
                       o.surface.empty() ? "unknown" : o.surface,
                       text::escape_controls(o.arrangement.empty() ? text::join(o.agents, "+") : o.arrangement),
                       o.gate_success ? "vert" : "rouge", tokens);
}

CmdResult usage_show(const config::Workspace& ws, const Args& args) {
    // args[0] is the word "show", so the limit is args[1]. A number is forced into 1 to 200 (0
    // becomes 1, 500 becomes 200), and text that is not a number leaves the default of 20.
    std::size_t limit = 20;
    if (args.size() > 1)
        if (auto n = text::parse_u64(args[1], true)) limit = std::clamp<unsigned long long>(*n, 1, 200);
    // One reading of the ledger gives both the totals and the newest lines.
    const auto seen = usage_ledger::overview(ws.root, limit);
    std::string out = summary_lines(seen.summary);
    for (const auto& o : seen.newest) out += observation_line(o);
    write_out(out);
    return {};
}

CmdResult usage_recommend(const config::Workspace& ws) {
    // One reading of the ledger gives both the totals and the advice.
    const auto [s, recs] = usage_ledger::advice(ws.root, 8);
    std::string out =
        fmt::format("── RECO USAGE (règles) · {} obs · ready_for_ml={} ──\n", s.count, bool_word(s.ready_for_ml));
    // The header is already in `out`, so an empty ledger still shows its observation count above
    // the hint.
    if (recs.empty()) {
        write_out(out + "ledger vide — lance proofrig-multi ou des missions Operator.\n");
        return {};
    }
    // Rates and Wilson bounds are fractions here and are printed as whole percentages: 0.75 shows
    // as 75%. Names are escaped before they are padded, so the column width is computed on the
    // text that is really printed.
    for (const auto& r : recs)
        out += fmt::format("  {} · {} · {}/{} verts · rate {:.0f}% · Wilson95 [{:.0f}–{:.0f}]%\n",
                           pad_end(text::escape_controls(r.agent), 12), pad_end(r.local ? "local" : "cloud", 5), r.successes,
                           r.observations, r.success_rate * 100.0, r.wilson_low * 100.0, r.wilson_high * 100.0);
    out += "principe : plancher Wilson d'abord (honnête si N faible) ; à égalité, local gratuit.\n";
    write_out(out);
    return {};
}

// Parses `record` options, fills an observation and appends it to the ledger. Project and run are
// mandatory; the other fields take the defaults set below. Nothing is stored until the whole
// command line has been read and the input has passed build_observation.
CmdResult usage_record(const config::Workspace& ws, const Args& args) {
    if (args.size() == 1) return io_other("--project requis");
    std::optional<std::string> run, project, status, agents, intent;
    std::uint64_t elapsed = 0;
    // Options come in name/value pairs after "record", hence the step of 2. A repeated option
    // keeps its last value.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        const bool known = option == "--run" || option == "--project" || option == "--elapsed" ||
                           option == "--status" || option == "--agents" || option == "--intent";
        // The same message covers a name that is not in the list and a known name with no value:
        // in `record --project p --run`, "--run" sits at index 3 of 4 arguments, so i + 1 reaches
        // the end and it is refused. This test must come before args[i + 1] is read.
        if (!known || i + 1 >= args.size()) return io_other("option inconnue : " + text::escape_controls(option));
        const std::string& value = args[i + 1];
        // The last two branches belong to --elapsed, the one known option not compared by name. An
        // option added to `known` needs its own branch above them, or its value would be read as a
        // duration.
        if (option == "--run") run = value;
        else if (option == "--project") project = value;
        else if (option == "--status") status = value;
        else if (option == "--agents") agents = value;
        else if (option == "--intent") intent = value;
        else if (auto n = text::parse_u64(value, true)) elapsed = *n;
        else return io_other("--elapsed invalide");
    }
    if (!project) return io_other("--project requis");
    if (!run) return io_other("--run requis");

    usage_ledger::UsageObservationInput in;
    const std::uint64_t now = message::now_stamp();
    // Only a duration is typed, so the start is worked back from the present. The values are
    // unsigned: a duration longer than the stamp itself would wrap around, and is cut to a start
    // of 0.
    in.started_at = elapsed > now ? 0 : now - elapsed;
    in.finished_at = now;
    in.project_id = *project;
    in.run_id = *run;
    in.intent = intent.value_or("consult_then_build");
    in.task_class = "hard";
    // Pieces are trimmed and empty ones dropped, so "a, ,b" gives a and b. A list holding nothing
    // but commas leaves no agent, and the default pair is not used in that case.
    if (agents) {
        for (const auto& piece : text::split(*agents, ","))
            if (auto a = text::trim(piece); !a.empty()) in.agents.emplace_back(a);
    } else {
        in.agents = {"zudar", "grok"};
    }
    // The gate result is not asked for but follows the status: with no --status the run counts as
    // "succeeded" and the gate is green; with "failed" or another word it is red.
    in.terminal_status = status.value_or("succeeded");
    in.gate_success = in.terminal_status == "succeeded";
    in.monthly_cost_status = "unknown";
    in.token_kind = "unknown";
    in.surface = "unknown";
    in.human_interventions = 1;
    // An input the ledger refuses is told as such; past it, a refused
    // recording appends nothing: the ledger keeps what it held.
    if (auto checked = usage_ledger::build_observation(in); !checked) return io_other(checked.error());
    auto stored = usage_ledger::record_with_retries(ws.root, in);
    if (!stored)
        return io_other(fmt::format("observation d'usage du run « {} » non enregistrée : {} ; le ledger est inchangé",
                                    text::escape_controls(*run), stored.error()));
    write_out(fmt::format("observation {} enregistrée · {} · {}s\n", stored->observation_id,
                          text::escape_controls(stored->terminal_status), stored->elapsed_secs));
    return {};
}

// ── clients ──────────────────────────────────────────────────────────────

Result<std::vector<pilot::TmuxPaneInfo>> listed_panes() {
    auto panes = pilot::list_tmux_panes();
    if (!panes) return io_other(panes.error());
    // The empty case is announced here, once for both callers. They still have to test for an
    // empty list themselves, since it is returned as a success.
    if (panes->empty()) write_out("aucun client tmux détecté\n");
    return panes;
}

}  // namespace

// Builds the table in one pass over the snapshot: a line per observation, with its cost added to
// the totals on the way, then a subtotal per currency, then the number of plans whose cost is
// unknown.
std::string subscription_table(const subscription::SubscriptionSnapshot& snapshot) {
    std::string out = fmt::format("── FORFAITS · catalogue public {} ──\n", text::escape_controls(snapshot.catalog_effective_date));
    // Sums are kept apart by currency code because amounts in different currencies cannot be
    // added. The ordered map also makes the subtotals come out in the same order each time.
    std::map<std::string, subscription::CurrencyTotal> totals;
    std::uint64_t unknown = 0;
    for (const auto& o : snapshot.observations) {
        const auto& c = o.monthly_cost;
        out += fmt::format("  {} · plan={} · {} · preuve={} · {}\n", pad_end(text::escape_controls(o.agent_id), 7),
                           pad_end(o.plan_id ? text::escape_controls(*o.plan_id) : "non exposé", 14),
                           pad_end(text::escape_controls(cost_text(c)), 24),
                           text::escape_controls(o.plan_source), subscription::to_string(c.status));
        // A single call feeds both results, the sums and the `unknown` counter, so the subtotals
        // and the closing line describe the same observations.
        subscription::add_to_totals(c, totals, unknown);
    }
    for (const auto& [currency, t] : totals) {
        // The bounds are summed separately. A plan at 10 and another at 15 to 20 give 25–30; when
        // every plan has a single price the two sums meet and one figure is printed.
        if (t.min_sum == t.max_sum)
            out += fmt::format("Sous-total prouvé : {} {}/mois\n", subscription::format_minor(t.min_sum),
                               text::escape_controls(currency));
        else
            out += fmt::format("Sous-total prouvé : {}–{} {}/mois\n", subscription::format_minor(t.min_sum),
                               subscription::format_minor(t.max_sum), text::escape_controls(currency));
    }
    if (unknown > 0)
        out += fmt::format("+ {} forfait(s) au coût inconnu — ils ne sont jamais comptés comme gratuits\n", unknown);
    return out;
}

// The optional change is made first, then control falls through to the snapshot, so `set` and
// `clear` end by printing the table just as `show` and `refresh` do.
CmdResult cmd_subscriptions(const Args& args) {
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    const std::string sub = args.empty() ? "show" : args[0];
    const std::size_t n = args.size();
    bool refresh = false;
    // The count includes the word "set" itself: 4 arguments are set, agent, amount and currency,
    // and a fifth is the plan. With another count the test fails and control reaches the usage
    // message below.
    if (sub == "set" && (n == 4 || n == 5)) {
        // The amount is parsed before the declaration is touched, so a mistyped price leaves the
        // stored one as it was.
        auto amount = parse_monthly_minor(args[2]);
        if (!amount) return std::unexpected(amount.error());
        const std::optional<std::string> plan = n == 5 ? std::optional(args[4]) : std::nullopt;
        if (auto ok = subscription::set_declaration(*ws, args[1], plan, *amount, args[3]); !ok) return io_other(ok.error());
    } else if (sub == "clear" && n == 2) {
        if (auto ok = subscription::clear_declaration(*ws, args[1]); !ok) return io_other(ok.error());
    } else if (sub == "refresh") {
        refresh = true;
    } else if (sub != "show") {
        return io_other(std::string(kSubscriptionsUsage));
    }
    auto snapshot = subscription::detect_all(*ws, refresh);
    // A change already kept is said as kept, whatever became of the snapshot.
    if (!snapshot)
        return io_other(sub == "set" || sub == "clear" ? "la déclaration est enregistrée, mais " + snapshot.error()
                                                       : snapshot.error());
    write_out(subscription_table(*snapshot));
    return {};
}

CmdResult cmd_usage(const Args& args) {
    const std::string sub = args.empty() ? "show" : args[0];
    // Showing and recommending only read what exists.
    auto ws = sub == "record" ? ensured_workspace() : config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    if (sub == "show") return usage_show(*ws, args);
    if (sub == "recommend") return usage_recommend(*ws);
    if (sub == "record") return usage_record(*ws, args);
    // Reached only once the workspace has opened, so with an unusable workspace an unknown word
    // gets the workspace error rather than this usage text.
    return io_other(std::string(kUsageUsage));
}

CmdResult cmd_budget(const Args& args) {
    // The presence of a numeric second argument selects the form: `budget a 100` declares, while
    // `budget`, `budget a` and `budget a x` list. This value also decides below whether the
    // workspace is ensured or just opened.
    const auto total = args.size() >= 2 ? text::parse_u64(args[1], true) : std::nullopt;
    // The listing only reads what exists.
    auto ws = total ? ensured_workspace() : config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    if (total) {
        const std::string& agent = args[0];
        // One budget per line of a tab-separated file: these would split it.
        if (agent.find_first_of("\t\r\n") != std::string::npos)
            return io_other("nom d'agent invalide : « " + text::escape_controls(agent) + " »");
        // The spent amount is optional: absent or not a number, it counts as 0.
        const std::uint64_t spent = args.size() >= 3 ? text::parse_u64(args[2], true).value_or(0) : 0;
        if (auto ok = budget::set_declared(*ws, agent, *total, spent); !ok) return io_other(ok.error());
        // The line repeats what was typed; the store keeps the spent amount
        // capped at the total, which the listing shows.
        write_out(fmt::format("✅ budget déclaré : {} = {}/{} unités / période\n", text::escape_controls(agent), spent, *total));
        return {};
    }
    const auto budgets = budget::load(*ws);
    if (budgets.empty()) {
        write_out("aucun budget déclaré — `vorlane budget <agent> <total> [consommé]`\n");
        return {};
    }
    std::string out = "Budgets manuels (aucune lecture du quota fournisseur) :\n";
    for (const auto& b : budgets) {
        // Both the total and the remainder are optional, so a budget may print "inconnu" and "?"
        // in place of figures.
        const auto left = b.remaining();
        out += fmt::format("  {} {} consommés / {} · {}\n", pad_end(text::escape_controls(b.agent), 16), b.spent,
                           b.total ? std::to_string(*b.total) : "inconnu",
                           left ? std::to_string(*left) + " restants" : "?");
    }
    write_out(out);
    return {};
}

// Prints one line per recognised client as soon as its pane has been inspected. Panes with no
// recognised client are skipped.
CmdResult cmd_clients(const Args& args) {
    if (!args.empty() && args[0] == "observe") return cmd_clients_observe(args);
    auto panes = listed_panes();
    if (!panes) return std::unexpected(panes.error());
    if (panes->empty()) return {};
    write_out("── CLIENTS OFFICIELS · PRÉFLIGHT BORNÉ ──\n");
    for (const auto& pane : *panes) {
        const auto client = pilot::pane_client_name(pane, true);
        if (!client) continue;
        auto r = pilot::inspect_tmux_client(pane.pane_id, *client);
        // The first failed inspection ends the command with its error; lines already written for
        // earlier panes stay on screen. The observe form differs: there a failed pane is passed
        // over.
        if (!r) return io_other(r.error());
        const auto& p = r->profile;
        write_out(fmt::format(
            "{} · {} · {} · consultation={} écriture={} · modèle={} · mode={} · effort={} · quota={} · {}\n",
            text::escape_controls(pane.target), pad_end(*client, 6), pad_end(r->state, 14), bool_word(r->consultation_ready),
            bool_word(r->write_ready), text::escape_controls(p.model_id.value_or("inconnu")), text::escape_controls(p.mode_id.value_or("défaut")),
            p.effort.word(), execution_profile::to_string(p.quota_state), text::escape_controls(r->detail)));
    }
    return {};
}

// Works in two stages: inspect the panes and print what they show, then store the profiles in the
// continuation policy through a single update_policy call. With no pane at all it returns before
// the second stage.
CmdResult cmd_clients_observe(const Args&) {
    // The workspace that will keep what is observed is checked before
    // anything is printed.
    if (auto readable = config::Workspace::open(); !readable) return std::unexpected(readable.error());
    auto panes = listed_panes();
    if (!panes) return std::unexpected(panes.error());
    if (panes->empty()) return {};
    write_out("── OBSERVATION PROFILS LIVE ──\n");
    // Profiles are gathered here so that the slow pane inspections are finished before the policy
    // update begins.
    std::vector<execution_profile::ExecutionProfile> seen;
    for (const auto& pane : *panes) {
        const auto client = pilot::pane_client_name(pane, false);
        if (!client) continue;
        auto r = pilot::inspect_tmux_client(pane.pane_id, *client);
        if (!r) continue;
        const auto& p = r->profile;
        write_out(fmt::format("{} · target={} · identity={} · quota={} · source={}\n", pad_end(*client, 6),
                              text::escape_controls(pane.pane_id), text::escape_controls(p.identity()),
                              execution_profile::to_string(p.quota_state), text::escape_controls(p.source)));
        seen.push_back(p);
    }
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    std::size_t added = 0;
    auto policy = execution_profile::update_policy(ws->root, [&](execution_profile::ContinuationPolicy& policy) -> Result<bool> {
        for (const auto& p : seen) {
            // A profile whose effort is unknown has been printed above but is not kept. With three
            // profiles seen and one of them without a known effort, `added` ends at 2, and that is
            // the number announced.
            if (!p.effort.known()) continue;
            execution_profile::put_observed_profile(
                policy, {p.agent_id, p.provider_id, p.client_id, p.model_id, p.mode_id, p.effort, 40});
            ++added;
        }
        // The callback tells update_policy whether it changed anything: false when no profile
        // qualified. The confirmation below follows the same counter, so it does not appear in
        // that case.
        return added > 0;
    });
    if (!policy) return io_other(policy.error());
    if (added > 0) {
        write_out(fmt::format("politique mise à jour avec {} profil(s) observés (SHA liée aux prochains GO)\n", added));
    }
    write_out("astuce : après un mode-switch humain, relance `orchestrate resume` — Vorlane re-observe les panneaux "
              "avant de continuer.\n");
    return {};
}

}  // namespace vorlane
