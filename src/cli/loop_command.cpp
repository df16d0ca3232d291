// `vorlane loop`: drives one agent in one tmux pane through the bounded pilot
// loop until its gate is green, and `vorlane loop stop <run-id>`.
#include "cli/loop_command.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/entry.hpp"
#include "pilot/pilot_journal.hpp"
#include "pilot/gate.hpp"
#include "pilot/git_boundary.hpp"
#include "pilot/loop.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/receipts.hpp"
#include "pilot/tmux_provider.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workplan/plan_file.hpp"
#include "workspace/config.hpp"
#include "workspace/projects.hpp"
#include "support/clock.hpp"

namespace vorlane {

namespace fs = std::filesystem;

namespace {


// Holds the options of one loop run as typed, before a Work Plan or the built-in defaults fill the
// gaps. Empty strings and lists mean "not given"; apply_plan and cmd_loop test for exactly that,
// so giving one of them a default here would hide the plan's value. The time fields are whole
// seconds and become durations in cmd_loop.
struct LoopOptions {
    std::string agent;
    std::string target;
    std::optional<std::string> project;
    std::vector<std::string> gates;
    std::vector<std::string> allowed;
    std::uint32_t max_turns = 5;
    std::uint64_t total = 900;
    // Tells a typed --timeout 900 from the untouched default of 900. With a plan that sets 600
    // seconds, the typed 900 stays while the untouched 900 gives way to 600.
    bool total_given = false;
    std::uint64_t turn = 240;
    std::uint64_t gate = 120;
    std::uint64_t settle = 8;
    std::uint64_t poll = 2;
    std::optional<std::string> plan;
    std::optional<std::string> task;
    std::vector<std::string> words;
    bool help = false;
};

// Walks the arguments once from left to right. Words without a leading dash gather into the
// objective, and every option but help takes the next argument as its value. The first fault ends
// the walk with an error, while help ends it with success, so what follows a help flag is not
// examined.
Result<LoopOptions> parse_options(const Args& args) {
    LoopOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
        // Options and objective words may be mixed in any order, as the words keep their own
        // order. A lone "-" starts with a dash, so it is treated as an option and refused as
        // unknown.
        if (!a.starts_with("-")) {
            o.words.push_back(a);
            continue;
        }
        // Every name listed here needs a branch in the chain below: a name added only here would
        // be accepted and its value dropped. The list is checked first, so that an unknown option
        // is reported as unknown rather than as lacking a value.
        static const std::vector<std::string_view> value_options = {
            "--agent", "--target", "--project", "--gate", "--allow", "--max-turns", "--timeout",
            "--turn-timeout", "--gate-timeout", "--settle", "--poll", "--plan", "--task"};
        if (std::find(value_options.begin(), value_options.end(), a) == value_options.end())
            return io_other("option loop inconnue : " + text::escape_controls(a));
        if (i + 1 >= args.size()) return io_other("valeur manquante après " + a);
        // Steps onto the value, so that the loop's own increment moves on to the next option. The
        // bound check just above keeps this index valid.
        const std::string& v = args[++i];
        auto number = [&](std::uint64_t& out) -> Result<void> {
            auto n = parse_num(v, a);
            if (!n) return std::unexpected(n.error());
            out = *n;
            return {};
        };
        // Starts as success, so the branches that merely copy a string pass the shared check after
        // the chain; the numeric ones put their parse result here.
        Result<void> ok;
        if (a == "--agent") o.agent = v;
        else if (a == "--target") o.target = v;
        else if (a == "--project") o.project = v;
        else if (a == "--gate") o.gates.push_back(v);
        else if (a == "--allow") o.allowed.push_back(v);
        else if (a == "--plan") o.plan = v;
        else if (a == "--task") o.task = v;
        else if (a == "--max-turns") {
            // Parsed apart from the other numbers because max_turns has 32 bits, while the
            // `number` helper writes to a 64-bit field.
            auto n = parse_num_u32(v);
            if (!n) return std::unexpected(n.error());
            o.max_turns = *n;
        } else if (a == "--timeout") {
            ok = number(o.total);
            o.total_given = true;
        } else if (a == "--turn-timeout") ok = number(o.turn);
        else if (a == "--gate-timeout") ok = number(o.gate);
        else if (a == "--settle") ok = number(o.settle);
        else if (a == "--poll") ok = number(o.poll);
        if (!ok) return std::unexpected(ok.error());
    }
    return o;
}

// Takes the task, the agent check and the defaults from a Work Plan; what
// the options give explicitly stays.
Result<void> apply_plan(LoopOptions& o, std::string& objective, std::uint64_t& cloud_tokens_max) {
    // Receives the agent as typed, possibly empty, before the plan's own agent is filled in on the
    // next lines. Any refusal by the plan ends here, with the options still unchanged.
    auto terms = workplan::loop_terms(*o.plan, o.task, o.agent);
    if (!terms) return io_other(terms.error());
    if (o.agent.empty()) o.agent = terms->agent;
    if (text::trim(objective).empty()) objective = terms->objective;
    if (o.gates.empty()) o.gates = terms->gate;
    if (o.allowed.empty()) o.allowed = terms->allowed_paths;
    if (!o.total_given && terms->total_secs) o.total = *terms->total_secs;
    // Has no matching option, so the plan's value is taken without a test; without a plan the
    // caller's 0 stands.
    cloud_tokens_max = terms->cloud_tokens_max;
    return {};
}

// Expects "stop" still in args[0] and the run id in args[1], since cmd_loop passes its arguments
// on whole. The id is the one printed in the contract, such as "p" followed by a number. The
// command records the request and prints where it lies; the run itself belongs to another process.
CmdResult stop_loop(const Args& args) {
    if (args.size() < 2) return usage_exit("usage : vorlane loop stop <run-id>");
    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    auto path = pilot::request_stop(ws.root, args[1]);
    if (!path) return io_other(path.error());
    write_out("⏹️  arrêt demandé pour " + args[1] + " : " + shown_path(*path) + "\n");
    return {};
}

// Prints one line for each event kind that has a branch; an event of another kind prints nothing,
// though the observer in cmd_loop still hands it to the journal. The bound max_turns comes from
// the options, so that a prompt for the second of five turns reads "2/5".
void print_progress(const pilot::Event& event, std::uint32_t max_turns) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, pilot::Event::Started>) {
                write_out("   démarrage " + e.run_id + "\n");
            } else if constexpr (std::is_same_v<T, pilot::Event::Gate>) {
                write_out("   gate #" + std::to_string(e.turn) + ": " + (e.report.green ? "VERT" : "ROUGE") +
                    (e.report.timed_out ? " (timeout)" : "") + "\n");
            } else if constexpr (std::is_same_v<T, pilot::Event::PromptSent>) {
                write_out("   tour " + std::to_string(e.turn) + "/" + std::to_string(max_turns) + ": consigne injectée\n");
            } else if constexpr (std::is_same_v<T, pilot::Event::AgentSettled>) {
                write_out("   tour " + std::to_string(e.turn) + ": panneau stabilisé\n");
            } else if constexpr (std::is_same_v<T, pilot::Event::AgentTimeout>) {
                write_out("   tour " + std::to_string(e.turn) + ": attente expirée, aucune réinjection\n");
            }
        },
        event.value);
}

}  // namespace

// Settles the options first, then the project, then the workspace, and prints the effective
// contract before the pane is driven. A refusal on the way returns before the agent has been
// prompted. The command succeeds only when the report's stop reason counts as success, so a script
// can rely on its exit status.
CmdResult cmd_loop(const Args& args) {
    // Tested before option parsing, so a first word "stop" always selects the stop command and
    // cannot begin an objective.
    if (!args.empty() && args[0] == "stop") return stop_loop(args);

    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return io_other(files::error_text(ec));

    auto parsed = parse_options(args);
    if (!parsed) return std::unexpected(parsed.error());
    LoopOptions o = std::move(*parsed);
    if (o.help) {
        print_loop_help();
        return {};
    }
    std::string objective = text::join(o.words, " ");
    std::uint64_t cloud_tokens_max = 0;
    // The plan has to be applied before the mandatory check and the defaults below: it may supply
    // the agent and the objective, and it fills the gate and path lists only while they are still
    // empty.
    if (o.plan) {
        if (auto r = apply_plan(o, objective, cloud_tokens_max); !r) return r;
    }
    if (text::trim(o.agent).empty() || text::trim(objective).empty()) {
        print_loop_help();
        return io_other("--agent et un objectif sont obligatoires");
    }
    // Comes after the plan, since the agent's name may have come from there; the tmux target then
    // falls back to that same name.
    if (o.target.empty()) o.target = o.agent;
    // These fallbacks suit a Cargo project and apply only when neither the options nor the plan
    // named a gate or a path. Giving one --allow replaces the whole default path list instead of
    // adding to it.
    if (o.gates.empty()) o.gates = {"cargo test"};
    if (o.allowed.empty()) o.allowed = {"src/", "tests/", "Cargo.toml", "Cargo.lock"};

    // Without --project, the search for the project folder starts from the current directory.
    auto found = projects::project_folder(o.project ? fs::path(*o.project) : cwd);
    if (!found) return io_other(found.error());
    const fs::path& project = *found;
    // Refused before the workspace is made: nothing of vorlane's may land in the project.
    if (auto apart = pilot::workspace_apart_from_project(project); !apart) return io_other(apart.error());
    const std::string run_id = "p" + std::to_string(message::unique_id());
    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    // Derived from the same workspace root and run id that `loop stop` uses, which is how another
    // process reaches this run.
    auto stop = pilot::stop_file(ws.root, run_id);
    if (!stop) return io_other(stop.error());

    pilot::PilotConfig config;
    config.run_id = run_id;
    config.project_dir = project;
    pilot::authorize(config, {objective, o.agent, "pilot", o.allowed, o.gates, cloud_tokens_max, o.total, o.total});
    config.stop_file = *stop;
    // The seconds come straight from the command line and may be as large as 64 bits allow; the
    // saturating conversion caps them where a plain one could overflow the duration.
    config.total_timeout = saturating_seconds(o.total);
    config.turn_timeout = saturating_seconds(o.turn);
    config.gate_timeout = saturating_seconds(o.gate);
    config.settle_for = saturating_seconds(o.settle);
    config.poll_interval = saturating_seconds(o.poll);
    config.max_turns = o.max_turns;
    config.require_agent_run = false;
    config.git_boundary = true;
    // Runs once every field is set, so that the bounds are judged together, and ahead of the gate
    // and the printed contract, so that a refused configuration is never shown as the effective
    // one.
    if (auto v = config.validate(); !v) return io_other(v.error());
    auto gate = pilot::CommandGate::make(project, o.gates);
    if (!gate) return io_other(gate.error());

    write_out("── VORLANE LOOP · CONTRAT EFFECTIF ──\n");
    write_out("run          : " + run_id + "\n");
    // Each value is one line of the contract, whatever a person typed in it.
    const auto one_line = [](std::string_view value) { return text::escape_controls(value); };
    write_out("agent/cible  : " + one_line(o.agent) + " / tmux " + one_line(o.target) + "\n");
    write_out("projet       : " + shown_path(project) + "\n");
    write_out("objectif     : " + one_line(objective) + "\n");
    write_out("chemins      : " + one_line(text::join(o.allowed, ", ")) + "\n");
    write_out("gate         : " + one_line(config.contract.gate) + "\n");
    write_out("bornes       : " + std::to_string(o.max_turns) + " tours · " + std::to_string(o.total) + "s total · " +
        std::to_string(o.turn) + "s/tour\n");
    write_out("arrêt externe: vorlane loop stop " + run_id + "\n");

    // The journal takes the folder's own name; a folder without one (the
    // root) has no project id rather than a made-up one.
    std::optional<std::string> journal_project;
    if (!project.filename().empty()) journal_project = text::decode_lossy(project.filename().native());
    // Captures by reference, so the workspace, the run id and the options must outlive the run;
    // they do, as the call below returns before this function ends. A journal entry that cannot be
    // written is ignored and the progress line still appears.
    const auto observer = [&](const pilot::Event& event) {
        (void)diagnostics::record_pilot_event(ws, run_id, journal_project, o.agent, event);
        print_progress(event, o.max_turns);
    };
    // The pane is this run's alone, from the first look at it to the end:
    // another vorlane process typing there would join its prompt to ours.
    // What an earlier run left in the pane (a prompt pasted and never sent,
    // keys its client has not read) is cleared before the client is judged.
    auto report = provider::run_pilot_in_pane(config, o.target, o.agent, *gate, observer,
                                              [] { write_out("\n▶ boucle autorisée par l'utilisateur\n"); });
    // An error here means there is no report at all, hence no receipt and no summary line. A loop
    // that ended without a green gate still has a report and goes on below.
    if (!report) return io_other(report.error());
    // The receipt is a record and not a condition: failing to write it gives a warning on stderr,
    // and the exit status still follows the stop reason.
    if (auto receipt = pilot::persist_receipt(ws.root, config, *report))
        write_out("   reçu local : " + shown_path(*receipt) + "\n");
    else
        std::fprintf(stderr, "   reçu local indisponible : %s\n", text::escape_controls(receipt.error()).c_str());
    // The run is over, so its stop request no longer has a reader. The overload with an error code
    // keeps a failed removal from throwing and hiding the outcome.
    fs::remove(*stop, ec);
    write_out("■ arrêt " + report->reason.debug() + " · " + std::to_string(report->turns) + " tour(s) · " +
        std::to_string(report->gate_runs) + " gate(s)\n");
    if (report->reason.success()) return {};
    return io_other("boucle arrêtée : " + report->reason.debug());
}

}  // namespace vorlane
