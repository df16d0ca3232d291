/*
 * Runs the two commands that put local models to work. cmd_cooperate hands a task to the
 * configured local agents, prints their exchange as events arrive, then the synthesis, and records
 * the usage. cmd_local_construct parses its options, checks them, has up to three files built
 * behind a gate, then reports and records each one. Both take a time stamp before and after the
 * model work and pass the pair to the usage record. A record that cannot be written is only a
 * warning on stderr, since the work itself is done.
 */
#include "cli/local_commands.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "missions/cooperate.hpp"
#include "missions/local_construct.hpp"
#include "pilot/git_boundary.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"

namespace vorlane {

namespace {

namespace fs = std::filesystem;

// The limits of 3 files and 1 to 5 turns are written out here and in the error messages, while the
// checks use MAX_FILES and MAX_TURNS: change them together.
constexpr std::string_view kConstructUsage =
    "usage : vorlane local-construct --path <rel> | --paths a,b,c [--gate cmd]... [--model m] [--project dir] "
    "[--max-turns 1-5] [--dry-run] <objectif…>\nmax 3 fichiers ; gate unique ; promotion atomique";

// Callback given to cooperate::run, called with one event at a time. Final prints nothing because
// cmd_cooperate prints the final text itself from the outcome, and it would otherwise appear
// twice.
void print_event(const cooperate::Event& event) {
    std::visit(Overloaded{
                   [](const cooperate::Phase& p) { write_out("… " + p.text + "\n"); },
                   [](const cooperate::Dispatch& d) {
                       std::string out = "🎭 Répartition des rôles :\n";
                       for (const auto& [agent, role] : d.assignments)
                           out += fmt::format("     {} → {}\n", agent, role);
                       write_out(out);
                   },
                   [](const cooperate::Draft& d) {
                       write_out(fmt::format("\n── proposition [{}] ──\n{}\n\n", d.agent, d.text));
                   },
                   [](const cooperate::Critique& c) {
                       write_out(fmt::format(">> concertation [{}] : {}\n\n", c.agent, c.text));
                   },
                   [](const cooperate::Final&) {},
               },
               event);
}

// The defaults hold when an option is absent. An empty gates or an unset project is filled in
// later by cmd_local_construct, not here.
struct ConstructOptions {
    std::vector<std::string> targets;
    std::vector<std::string> gates;
    std::string model = "qwen2.5:latest";
    std::optional<fs::path> project;
    std::uint32_t max_turns = 3;
    bool dry_run = false;
    bool help = false;
    std::vector<std::string> words;
};

// Options and objective words may be mixed: "--path src/a.rs add a parser" gives one target and
// the words add, a, parser. --path, --paths and --gate add up when repeated, while --model,
// --project and --max-turns keep the last value.
Result<ConstructOptions> read_construct_options(const Args& args) {
    ConstructOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--path" || a == "-p") {
            if (has_value) o.targets.push_back(args[++i]);
        } else if (a == "--paths") {
            if (!has_value) continue;
            // Pieces are trimmed and empty ones dropped, so "a, b,,c" gives the three targets a, b
            // and c.
            for (const auto& piece : text::split(args[++i], ",")) {
                const std::string_view trimmed = text::trim(piece);
                if (!trimmed.empty()) o.targets.emplace_back(trimmed);
            }
        } else if (a == "--gate" || a == "-g") {
            if (has_value) o.gates.push_back(args[++i]);
        } else if (a == "--model" || a == "-m") {
            if (has_value) o.model = args[++i];
        } else if (a == "--project") {
            if (has_value) o.project = fs::path(args[++i]);
        } else if (a == "--max-turns") {
            if (!has_value) return fail("--max-turns exige une valeur");
            const auto n = text::parse_u32(args[++i], true);
            if (!n) return fail("--max-turns invalide");
            if (*n < 1 || *n > local_construct::MAX_TURNS) return fail("--max-turns doit être entre 1 et 5");
            o.max_turns = *n;
        } else if (a == "--dry-run") {
            o.dry_run = true;
        } else if (is_help_flag(a)) {
            // Stops at once, so what follows the flag is not checked. run_word passes only the
            // flag itself when help is asked for, so earlier arguments cannot get in the way
            // either.
            o.help = true;
            return o;
        } else if (a.starts_with("-")) {
            return fail("option inconnue : " + text::escape_controls(a));
        } else {
            o.words.push_back(a);
        }
    }
    return o;
}

}  // namespace

// Checks the task, the members and the workspace in that order before any model is asked. The
// workspace is only opened at that point; its folders are made after the answer has been printed,
// so a failure there does not cost the person the text.
CmdResult cmd_cooperate(const Args& args) {
    const std::string task = text::join(args, " ");
    if (task.empty()) return usage_exit("usage : vorlane cooperate <tâche…>");
    const auto members = cooperate::local_members();
    if (members.empty()) return usage_exit("aucun agent local configuré");
    // A workspace that cannot be read is said before the models are asked:
    // the run's record would be lost at its end anyway.
    if (auto readable = config::Workspace::open(); !readable) return std::unexpected(readable.error());
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.agent);
    write_out(fmt::format("🎯 Tâche : {}\n   Équipe : {}\n\n", text::escape_controls(task), text::join(names, ", ")));

    const std::uint64_t started = message::now_stamp();
    // Blocks until the cooperation ends, with print_event showing progress on the way. It starts
    // from an empty SkillLedger, so nothing learned earlier is passed in by this command.
    const auto outcome = cooperate::run(task, members, roles::SkillLedger{}, print_event);
    const std::uint64_t finished = message::now_stamp();

    write_out(fmt::format("\n════════ RÉPONSE FINALE (synthèse par {}) ════════\n{}\n", outcome.synthesizer,
                          outcome.final_text));
    // Token figures are shown only when the outcome says they were measured; a count missing from
    // it then prints as 0.
    if (outcome.token_source == "measured")
        write_out(fmt::format("\n📊 tokens Ollama mesurés · prompt={} · gen={} (jamais inventés)\n",
                              outcome.prompt_tokens.value_or(0), outcome.generated_tokens.value_or(0)));

    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    // The finishing stamp also names the record, as "coop-" followed by its number.
    auto recorded =
        cooperate::record_usage(ws.root, members, outcome, fmt::format("coop-{}", finished), started, finished);
    if (recorded) {
        write_out(fmt::format("📒 ledger · observation {} · tokens={}\n", recorded->observation_id,
                              recorded->token_kind));
    } else {
        // Flushing standard output first keeps the warning after the answer when both streams go
        // to the same terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "ledger non enregistré : %s\n", recorded.error().c_str());
    }
    return {};
}

// Every refusal about options, objective and project comes before the workspace is created. A red
// gate is not an error from construct_many but a report, so it is printed and recorded like a
// green one before the command fails.
CmdResult cmd_local_construct(const Args& args) {
    auto read = read_construct_options(args);
    if (!read) return io_other(read.error());
    ConstructOptions& o = *read;
    // Must come before the checks below, since a call for help has neither a target nor an
    // objective.
    if (o.help) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", std::string(kConstructUsage).c_str());
        return {};
    }
    if (o.targets.empty()) return io_other("--path ou --paths requis (ex. src/hello.rs)");
    // Counts entries from --path and --paths together, so two of one and two of the other make
    // four and are refused.
    if (o.targets.size() > local_construct::MAX_FILES) return io_other("maximum 3 fichiers par local-construct");
    const std::string objective = text::join(o.words, " ");
    // Trimmed for the test only: a quoted argument of spaces is refused, but a real objective
    // keeps its spacing.
    if (text::trim(objective).empty()) return io_other("objectif requis après les options");
    // The default applies only when no gate was given; a single --gate replaces it rather than
    // adding to it.
    if (o.gates.empty()) o.gates = {"cargo test"};
    if (!o.project) {
        std::error_code ec;
        // The error_code form reports a current directory that can no longer be read as an
        // ordinary error instead of an exception.
        o.project = fs::current_path(ec);
        if (ec) return io_other(files::error_text(ec));
    }

    // Refused before the workspace is made: its bus, vault and usage record
    // would land among the person's files.
    if (auto apart = pilot::workspace_apart_from_project(*o.project); !apart) return io_other(apart.error());
    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    const std::uint64_t started = message::now_stamp();

    // Escaped copies for display. write_out keeps line breaks, so one inside a target or a gate
    // would split the summary; the request below gets the raw values.
    std::vector<std::string> shown_targets;
    for (const auto& t : o.targets) shown_targets.push_back(text::escape_controls(t));
    std::vector<std::string> shown_gates;
    for (const auto& g : o.gates) shown_gates.push_back(text::escape_controls(g));
    write_out(fmt::format(
        "── LOCAL CONSTRUCT · Ollama borné ──\ncibles  : {}\nprojet  : {}\nmodèle  : {}\ngate    : {}\n"
        "tours   : {} (correction bornée / fichier)\ndry-run : {}\nobjectif: {}\n",
        text::join(shown_targets, ", "), shown_path(*o.project), text::escape_controls(o.model),
        text::join(shown_gates, " ; "), o.max_turns, o.dry_run, text::escape_controls(objective)));

    local_construct::LocalConstructRequest request;
    request.project_root = *o.project;
    // Holds the first target only; the full list goes to construct_many as its own argument.
    request.relative_path = o.targets.front();
    request.objective = objective;
    request.model = o.model;
    request.gate_commands = o.gates;
    // The prefixes and the gate timeout of three minutes are fixed here: no option of this command
    // changes them.
    request.allowed_prefixes = {"src/", "tests/", "scripts/"};
    request.gate_timeout = std::chrono::seconds(180);
    request.max_turns = o.max_turns;
    request.dry_run = o.dry_run;
    auto reports = local_construct::construct_many(request, o.targets);
    if (!reports) return io_other(reports.error());
    const std::uint64_t finished = message::now_stamp();

    bool any_red = false;
    // Goes through all the reports even after a red one, so each file gets its line and its usage
    // record.
    for (const auto& r : *reports) {
        std::string out = fmt::format("\n· {} · stage={} · bytes={} · tours={} · gate={} · promu={}\n",
                                      shown_path(r.target_path),
                                      shown_path(r.staging_path), r.bytes, r.turns,
                                      r.gate.green ? "VERT" : "ROUGE", r.promoted);
        if (r.token_source == "measured")
            out += fmt::format("  tokens prompt={} gen={}\n", r.prompt_tokens.value_or(0), r.generated_tokens.value_or(0));
        write_out(out);
        // One record per file, but with the same two stamps, so each spans the whole call and the
        // durations must not be added up.
        if (auto recorded = local_construct::record_usage(ws.root, r, "local-construct", started, finished);
            !recorded) {
            std::fflush(stdout);
            std::fprintf(stderr, "observation d'usage non enregistrée : %s\n", recorded.error().c_str());
        }
        any_red = any_red || !r.gate.green;
    }
    // back() needs at least one report. Only the last gate's output is shown, cut to 400
    // characters.
    const std::string& last_output = reports->back().gate.output;
    if (!text::trim(last_output).empty())
        write_out(fmt::format("sortie gate (tronc) : {}\n", text::take_chars(last_output, 400)));
    // A target someone wrote to meanwhile kept their text: said after the
    // gate's verdict, and never told as a project left unchanged.
    const auto kept = local_construct::rollback_notes(*reports);
    // Red comes first and takes the rollback notes along. With green gates, notes alone still end
    // in an error, so the success line below is printed only when there are none.
    if (any_red) {
        std::string red = "gate rouge — fichiers non promus (staging conservé)";
        if (kept) red += " ; " + *kept;
        return io_other(red);
    }
    if (kept) return io_other(*kept);
    if (o.dry_run)
        write_out("dry-run : staging conservé, cibles inchangées\n");
    else
        write_out(fmt::format("✅ {} fichier(s) promu(s)\n", reports->size()));
    return {};
}

}  // namespace vorlane
