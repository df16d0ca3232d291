/*
 * Runs the measurements, prints their reports and reads back what earlier ones taught. The
 * measuring commands follow one path: check the arguments, ensure the workspace, measure with a
 * progress callback, print the report, then store it under a fixed name in the runs folder. The
 * arena also feeds the skill ledger on disk, from which the leaderboard and the suggestion are
 * later drawn, so these two have nothing to show until it holds entries. The shadow forecast
 * starts no agent and stores no report. Results are printed before they are stored, so a failed
 * write does not cost the user the figures.
 */
#include "cli/measure_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "missions/arena.hpp"
#include "missions/compare.hpp"
#include "missions/proofrig.hpp"
#include "missions/shadow.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "usage/summary.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/mission.hpp"
#include "workspace/roles.hpp"

namespace vorlane {

namespace {

namespace fs = std::filesystem;

// N of the benches and the ladder: a plain unsigned 32-bit number (an optional
// leading "+"), anything else the default.
std::uint32_t count_argument(const Args& args, std::uint32_t fallback) {
    if (args.empty()) return fallback;
    // Only a failed parse yields the fallback: "+7" gives 7, "abc" gives the default, and so does
    // 4294967296, which no longer fits in 32 bits. A typed 0 parses and is passed on as 0.
    return text::parse_u32(args[0], true).value_or(fallback);
}

// Turns a reading or parsing failure into a command error. Completeness is not checked here,
// because compare and arena ask for different things of a mission.
Result<mission::Mission> load_mission(const std::string& path) {
    auto loaded = mission::read_file(path);
    if (!loaded) return io_other(loaded.error());
    return std::move(*loaded);
}

// Writes the report into the runs folder (created when missing) and prints
// its path. A report that cannot be written is named with its cause; the
// one an earlier measurement left at its place is untouched, and is said to
// be that earlier one, so that it is never taken for this measurement's.
CmdResult store_report(const config::Workspace& ws, std::string_view file_name, std::string_view report) {
    const auto folder = proofrig::runs_folder(ws);
    // Reports have fixed names, so the place may already hold the report of an earlier
    // measurement; that is why the failure branch has to look at what lies there.
    auto path = proofrig::write_named_report(folder, file_name, report);
    if (!path) {
        const auto target = folder / file_name;
        std::string error = fmt::format("rapport non écrit ({}) : {}", shown_path(target), files::error_text(path.error()));
        std::error_code ec;
        // Looks at the entry itself without following a symbolic link, so only a regular file is
        // announced as the earlier report. With an error code passed, a missing file or a failed
        // look merely leaves that remark out.
        if (fs::is_regular_file(fs::symlink_status(target, ec)))
            error += fmt::format(" ; le {} présent est celui d'une mesure précédente", file_name);
        return io_other(std::move(error));
    }
    write_out(fmt::format("📁 {}\n", shown_path(*path)));
    return {};
}

// The arrangements of the arguments after the first, or the defaults when there are none.
std::vector<arena::Arrangement> arrangements_of(const Args& args, const std::vector<arena::Arrangement>& defaults) {
    // The first argument is the mission path or the task, hence the count of one and the loop
    // starting at index 1.
    if (args.size() <= 1) return defaults;
    std::vector<arena::Arrangement> out;
    // An argument that does not parse is dropped without a message. If all of them are dropped,
    // the result is empty rather than the defaults; cmd_arena refuses that case.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (auto a = arena::parse_arrangement(args[i])) out.push_back(std::move(*a));
    return out;
}

// One line per judged case as it ends, so a long measurement shows it is alive.
void print_case(std::uint32_t done, std::uint32_t total, const proofrig::Triangle& row) {
    write_out(fmt::format("   … cas {}/{} · {} · {:.0f}% · N={} · succès={}\n", done, total, row.name, row.quality,
                          row.n, row.successes));
}

// A rung pairs a gold answer with a bad one, and the judge does well when it refuses the bad one.
// The warning sign therefore marks a bad answer that was accepted.
void print_rung(std::uint32_t done, std::uint32_t total, const proofrig::LadderStepResult& step) {
    write_out(fmt::format("   … marche {}/{} · {} (d={}) · gold {:.0f}% ({}) · bad {} ({})\n", done, total, step.name,
                          step.difficulty, step.gold_quality, step.gold_kind, step.bad_fails ? "refusé" : "accepté ⚠️",
                          step.bad_kind));
}

// Shared body of the two offline benches. `multi` selects the measurement and adds the table of
// arrangements and the usage totals. Both variants store their report under the same file name, so
// the runs folder has one place for the two of them.
CmdResult run_bench(const Args& args, bool multi) {
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    const std::uint32_t n = count_argument(args, 5);
    const auto folder = proofrig::judge_folder(*ws);
    auto measured = multi ? proofrig::offline_multi_arrangements(*ws, folder, n, print_case)
                          : proofrig::offline_snake_or_add(folder, n, print_case);
    if (!measured) return io_other(measured.error());
    const auto& bench = *measured;
    write_out(bench.report + "\n");
    if (multi) {
        // The table is built as one string and written once, one line per row, in the order in
        // which the bench returned its rows.
        std::string lines = fmt::format("── {} arrangements jugés ──\n", bench.rows.size());
        for (const auto& r : bench.rows)
            lines += fmt::format("  {} · {:.0f}% · N={} · succès={}\n", r.name, r.quality, r.n, r.successes);
        write_out(lines);
    }
    if (auto stored = store_report(*ws, proofrig::PROOFRIG_REPORT, bench.report); !stored) return stored;
    if (multi) {
        // Read after the measurement, so the count can include the observations the bench has just
        // recorded.
        const auto usage = usage_ledger::summary(ws->root);
        write_out(fmt::format("📊 usage ledger : {} obs · ready_for_ml={}\n", usage.count, usage.ready_for_ml));
    }
    // Checked last, when the report is already printed and stored: lost usage observations make
    // the command fail but do not withhold the measurement. The message gives how many were lost
    // and the cause of the first.
    if (!bench.usage_errors.empty())
        return io_other(fmt::format("{} observation(s) d'usage non enregistrée(s) : {}", bench.usage_errors.size(),
                                    bench.usage_errors.front()));
    return {};
}

}  // namespace

// Both missions are loaded and checked before the workspace is ensured, so a mistyped path leaves
// nothing behind. The duel prints its progress through write_out, passed as its last argument.
CmdResult cmd_compare(const Args& args) {
    if (args.size() < 2) return usage_exit("usage : vorlane compare <A.toml> <B.toml>");
    auto a = load_mission(args[0]);
    if (!a) return std::unexpected(a.error());
    auto b = load_mission(args[1]);
    if (!b) return std::unexpected(b.error());
    // Refused as `run` refuses it, before anything is run or written.
    for (const mission::Mission* m : {&*a, &*b})
        if (auto lacking = mission::incomplete(*m)) return usage_exit(*lacking);
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    auto bus = bus::Bus::make(*ws);
    if (!bus) return io_other(files::error_text(bus.error()));
    // The run count is worked out from both missions, since the duel gives each side a common N;
    // the task shown is that of the first one.
    write_out(fmt::format("⚔️  COMPARE N={} — Wilson 95 %\n   « {} »\n\n", proofrig::duel_runs(*a, *b),
                          text::escape_controls(a->task)));
    auto duel = proofrig::compare_missions(*ws, *bus, *a, *b, write_out);
    if (!duel) return io_other(duel.error());
    write_out(duel->report + "\n");
    return store_report(*ws, proofrig::COMPARE_REPORT, duel->report);
}

// Measures each arrangement on the task of one mission file. The arrangements come from the
// command line or the defaults, so the mission needs only a task here and its agents are not
// checked, unlike in cmd_compare.
CmdResult cmd_arena(const Args& args) {
    if (args.empty())
        return usage_exit(
            "usage : vorlane arena <mission.toml> [\"qwen\" \"qwen,phi\" …]  (défaut : solo→duo→trio local)");
    auto m = load_mission(args[0]);
    if (!m) return std::unexpected(m.error());
    if (text::trim(m->task).empty()) return usage_exit("mission invalide : il faut `task = \"...\"`");
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    auto bus = bus::Bus::make(*ws);
    if (!bus) return io_other(files::error_text(bus.error()));
    // Raises the mission's own count to at least three runs per arrangement: 1 becomes 3, while 10
    // stays 10. The type is spelled out because the literal 3 is an int and std::max needs both
    // arguments to have one type.
    const std::uint32_t runs = std::max<std::uint32_t>(m->runs, 3);
    const auto arrangements = arrangements_of(args, arena::default_arrangements());
    if (arrangements.empty()) return usage_exit("aucun arrangement valide");
    write_out(fmt::format("🏟️  ARÈNE — {} arrangements × {} runs (Wilson 95 %)\n   « {} »\n\n", arrangements.size(),
                          runs, text::escape_controls(m->task)));
    // Tests made of blanks alone count as none. The arena then receives an empty optional rather
    // than a string with nothing to run.
    std::optional<std::string> tests;
    if (!text::trim(m->tests).empty()) tests = m->tests;
    // Without a cancel file nothing can cancel it; a run that failed or could
    // not be judged ends it all the same, before any table or advice.
    auto outcome = arena::run_arena_controlled(
        *ws, *bus, m->task, arrangements, runs, tests, std::nullopt,
        [](std::string_view label, std::uint32_t run, std::uint32_t of) {
            write_out(fmt::format("   … {} · run {}/{}\n", text::escape_controls(label), run, of));
        });
    if (!outcome) return io_other(outcome.error());
    write_out(outcome->report + "\n");
    // The report is stored before the ledger's outcome is looked at, so a ledger that could not be
    // updated fails the command without losing the report.
    if (auto stored = store_report(*ws, proofrig::ARENA_REPORT, outcome->report); !stored) return stored;
    if (outcome->ledger_error) return io_other("ledger d'expérience non mis à jour : " + *outcome->ledger_error);
    // Said only when something was recorded; an arena can end without a ledger error and still
    // have added nothing.
    if (outcome->recorded) write_out("🧠 ledger d'expérience mis à jour → `vorlane leaderboard`\n");
    return {};
}

CmdResult cmd_leaderboard(const Args&) {
    const auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    const auto ledger = roles::SkillLedger::load(*ws);
    // An empty ledger is a normal state and returns success with a hint, so the table is never
    // printed with a heading and no rows.
    if (ledger.entries.empty()) {
        write_out("🧠 ledger vide — lance `vorlane arena <mission.toml>` pour l'alimenter.\n");
        return {};
    }
    std::string out = "🏆 Leaderboard — mémoire de compétence (apprise des runs jugés) :\n\n";
    // The widths match the rows below: "{:>6}" for the heading equals "{:>5.0f}" plus the percent
    // sign.
    out += fmt::format("   {} {} {:>6}  essais\n", text::pad_end("agent", 10), text::pad_end("rôle", 9), "taux");
    // Names are escaped before they are padded, because escaping can lengthen them and would push
    // the columns apart afterwards. The rate is a fraction, so 3 successes in 4 attempts are shown
    // as 75%.
    for (const auto& e : ledger.ranked())
        out += fmt::format("   {} {} {:>5.0f}%  {}/{}\n", text::pad_end(text::escape_controls(e.agent), 10),
                           text::pad_end(roles::to_string(e.role), 9), roles::success_rate(e) * 100, e.successes,
                           e.attempts);
    out += "\n   (compter aujourd'hui → prédire l'arrangement suffisant demain — couche apprentissage V2.)\n";
    write_out(out);
    return {};
}

// The task is only echoed in the heading. It is not handed to arena::suggest, so two different
// tasks get the same suggestion from the same ledger.
CmdResult cmd_suggest(const Args& args) {
    const std::string task = text::join(args, " ");
    const auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    if (!text::trim(task).empty())
        write_out(fmt::format("🔮 Prédiction pour « {} » :\n", text::escape_controls(task)));
    else
        write_out("🔮 Prédiction — arrangement suffisant d'après l'expérience mesurée :\n");
    const auto ledger = roles::SkillLedger::load(*ws);
    // An empty ledger has nothing to predict from: the fallback arrangement
    // that the prediction would still name is not shown as one.
    const auto suggestion =
        ledger.entries.empty() ? std::nullopt : arena::suggest(ledger, arena::default_arrangements(), 50);
    if (!suggestion) {
        write_out("  ledger vide — lance `vorlane arena <mission.toml>` d'abord.\n");
        return {};
    }
    // Bold on and off around the arrangement, whose names are escaped first.
    const std::string members = text::escape_controls(arena::label(suggestion->arrangement));
    // Only a suggestion backed by enough data is worded as sufficient and shown with its basis;
    // otherwise the same arrangement is presented as a fallback.
    if (suggestion->enough_data)
        write_out_styled(fmt::format("   → \x1b[1m{}\x1b[0m devrait suffire — {}\n", members, suggestion->basis));
    else
        write_out_styled(fmt::format(
            "   → \x1b[1m{}\x1b[0m (repli, données insuffisantes) — lance quelques arènes pour fiabiliser.\n", members));
    write_out("   ⚠️ v0 rule-based (comptage + Wilson), pas encore task-aware — la couche ML V2 apprendra les features "
              "de tâche.\n");
    return {};
}

// Runs the ladder in the judge's folder with 3 as the default count, reports each rung through
// print_rung as it ends, then prints and stores the whole.
CmdResult cmd_ladder(const Args& args) {
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    const auto run = proofrig::run_ladder_offline(proofrig::judge_folder(*ws), count_argument(args, 3), print_rung);
    if (!run) return io_other(run.error());
    write_out(run->report + "\n");
    return store_report(*ws, proofrig::LADDER_REPORT, run->report);
}

CmdResult cmd_shadow(const Args& args) {
    if (args.empty() || text::trim(args[0]).empty())
        return usage_exit("usage : vorlane shadow \"tâche\" \"qwen\" \"zudar,grok\"");
    const std::string& task = args[0];
    // With no arrangement typed, a local one is set against a pair of cloud agents, so the
    // forecast always has something to compare.
    const auto arrangements = arrangements_of(args, {{"qwen"}, {"zudar", "grok"}});
    const auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    const auto estimates = shadow::estimate(*ws, task, arrangements);
    std::string out = fmt::format("🌘 SHADOW — aucune IA lancée, aucun forfait consommé\n   tâche : {}\n\n",
                                  text::escape_controls(task));
    for (const auto& e : estimates) out += fmt::format("  {}\n", text::escape_controls(shadow::summary(e)));
    // One estimate of unknown risk is enough to withhold the recommendation, which is why this is
    // tested before `local` below. With one unknown and one purely local estimate, the text says
    // that the data is insufficient.
    const bool unknown = std::any_of(estimates.begin(), estimates.end(),
                                     [](const shadow::ShadowEstimate& e) { return e.risk == "inconnue"; });
    // Purely local means a local token figure and no cloud figure. When neither condition holds,
    // the estimates are printed without a recommendation.
    const bool local = std::any_of(estimates.begin(), estimates.end(),
                                   [](const shadow::ShadowEstimate& e) { return e.local_tk && !e.cloud_tk; });
    if (unknown)
        out += "\nRecommandation : données insuffisantes pour trancher honnêtement.\n";
    else if (local)
        out += "\nRecommandation : un arrangement local est mesurable sans forfait.\n";
    write_out(out);
    return {};
}

CmdResult cmd_proofrig_offline(const Args& args) { return run_bench(args, false); }
CmdResult cmd_proofrig_multi(const Args& args) { return run_bench(args, true); }

}  // namespace vorlane
