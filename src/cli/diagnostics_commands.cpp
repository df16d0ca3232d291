/*
 * Turns the arguments of one diagnostics call into checked options, then does one thing with them:
 * print the health score, close stale runs, archive open incidents, or print incidents or events
 * as a JSON array. Parsing comes first and touches nothing, so a refused option leaves the
 * workspace as it was. The two actions that change something read the incidents again afterwards,
 * so the figures they print describe the state they leave behind.
 */
#include "cli/diagnostics_commands.hpp"

#include <cstdio>

#include "diagnostics/health.hpp"
#include "diagnostics/incidents.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics/runs.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"

namespace vorlane {

namespace {

// The counts printed after an action come from a fresh, short read.
constexpr std::size_t kAfterActionIncidents = 20;


// Follows the healthy flag alone; the numeric score printed beside it is not compared with a
// threshold here.
const char* verdict(const diagnostics::DiagnosticHealth& h) { return h.healthy ? "OK" : "À CORRIGER"; }

// Works for any item type with a to_json(). The array is built and dumped in full before write_out
// is called, so an item that fails to convert gives an error and no half-printed JSON.
template <class T>
CmdResult print_json_list(const std::vector<T>& items) {
    try {
        json::OrderedJson list = json::OrderedJson::array();
        for (const T& item : items) list.push_back(item.to_json());
        write_out(json::dump_pretty(list) + "\n");
    } catch (const std::exception& e) {
        return io_other(e.what());
    }
    return {};
}

// Asks with a limit of kAfterActionIncidents and without resolved incidents, so a count taken from
// this list is not meant as a full total.
std::vector<diagnostics::DiagnosticIncident> open_incidents(const config::Workspace& ws) {
    return diagnostics::incidents(ws, kAfterActionIncidents, false);
}

}  // namespace

// Reads left to right, a repeated --run or --limit keeping its last value. Rules about
// combinations wait until the loop is over, so the order in which options are typed does not
// matter.
Result<DiagnosticsOptions> parse_diagnostics_options(const Args& args) {
    DiagnosticsOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--run") {
            // The next argument is taken as the value whatever it looks like: "--run --errors"
            // asks for a run named "--errors".
            if (++i == args.size()) return io_other("--run exige un identifiant");
            o.run = args[i];
        } else if (a == "--limit") {
            if (++i == args.size()) return io_other("--limit exige une valeur");
            auto v = text::parse_u64(args[i], true);
            if (!v) return io_other("--limit invalide");
            if (*v < 1 || *v > 200) return io_other("--limit doit être compris entre 1 et 200");
            o.limit = *v;
        } else if (a == "--errors") {
            o.errors = true;
        } else if (a == "--incidents") {
            o.incidents = true;
        } else if (a == "--include-resolved") {
            o.include_resolved = true;
        } else if (a == "--health") {
            o.health = true;
        } else if (a == "--prune-stale") {
            o.prune_stale = true;
        } else if (a == "--archive-incidents") {
            o.archive_incidents = true;
        } else {
            return io_other("option diagnostics inconnue : " + text::escape_controls(a));
        }
    }
    // Adding the flags counts the actions asked for: --health with --prune-stale gives 2 and is
    // refused, while 0 means a plain read.
    const int actions = int(o.health) + int(o.prune_stale) + int(o.archive_incidents);
    if (actions > 1) return io_other("--prune-stale, --archive-incidents et --health sont mutuellement exclusifs");
    if (actions == 1 && (o.incidents || o.errors || o.include_resolved || o.run))
        return io_other("les actions diagnostics ne se combinent pas avec les options de lecture");
    if (actions == 0 && o.incidents) {
        if (o.run || o.errors) return io_other("--incidents ne se combine pas avec --errors ou --run");
        // The loop has already accepted up to 200, the bound for events; incidents have their own,
        // lower one, which can be tested only once --incidents is known.
        if (o.limit > diagnostics::kIncidentsLimit)
            return io_other("--limit doit être compris entre 1 et 100 pour les incidents");
    }
    if (actions == 0 && !o.incidents && o.include_resolved) return io_other("--include-resolved exige --incidents");
    return o;
}

CmdResult cmd_diagnostics(const Args& args) {
    auto parsed = parse_diagnostics_options(args);
    if (!parsed) return io_other(parsed.error());
    const DiagnosticsOptions& o = *parsed;

    // Opened after the options are accepted, because this call creates the workspace's folders.
    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;

    if (o.health) {
        const auto h = diagnostics::health_score(ws);
        std::string out = "── SANTÉ DIAGNOSTIC · score " + std::to_string(h.score) + "/100 · " + verdict(h) + " ──\n";
        out += "open_incidents=" + std::to_string(h.open_incidents) + " · stale_runs=" + std::to_string(h.stale_runs) +
               " · recent_errors=" + std::to_string(h.recent_errors) + "\n";
        for (const auto& reason : h.reasons) out += "  · " + reason + "\n";
        if (h.stale_runs != 0) out += "astuce : vorlane diagnostics --prune-stale\n";
        write_out(out);
        return {};
    }
    if (o.prune_stale) {
        auto closed = diagnostics::resolve_stale_runs(ws);
        if (!closed) return io_other(closed.error());
        write_out("diagnostics prune-stale · " + std::to_string(*closed) + " run(s) clôturé(s)\n");
        // Counts just the incidents carrying the stale code, so other open incidents do not make
        // the pruning look incomplete.
        std::size_t still = 0;
        for (const auto& i : open_incidents(ws))
            if (i.code == diagnostics::kStaleIncidentCode) ++still;
        write_out("incidents deadline encore ouverts : " + std::to_string(still) + "\n");
        return {};
    }
    if (o.archive_incidents) {
        auto archived = diagnostics::archive_open_incidents(ws);
        if (!archived) return io_other(archived.error());
        write_out("diagnostics archive-incidents · " + std::to_string(*archived) + " run(s) archivé(s)\n");
        write_out("incidents encore ouverts : " + std::to_string(open_incidents(ws).size()) + "\n");
        // Scored after the archiving, so the line shows its effect.
        const auto h = diagnostics::health_score(ws);
        write_out("santé · " + std::to_string(h.score) + "/100 · " + verdict(h) + "\n");
        return {};
    }
    if (o.incidents) return print_json_list(diagnostics::incidents(ws, o.limit, o.include_resolved));

    // Reached when neither an action nor --incidents was given. --run and --errors may both be
    // set, and then both go into the same filter.
    diagnostics::EventFilter filter;
    filter.run_id = o.run;
    if (o.errors) filter.level = "error";
    return print_json_list(diagnostics::recent(ws, o.limit, filter));
}

}  // namespace vorlane
