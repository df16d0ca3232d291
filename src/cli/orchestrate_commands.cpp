/*
 * Turns the words after `orchestrate` into a Work Plan run, a stop request or a listing of saved
 * runs. cmd_orchestrate picks the path; starting and resuming share run_or_resume, which reads the
 * options, checks the plan and the folders, fills one PlanConfig and hands it to
 * o::execute_plan_with. Events come back through an observer that journals each one and prints the
 * line plan_event_line makes of it. The order of the checks matters: those on the words, the plan
 * and the project folder come before ensured_workspace, so a refusal there leaves no workspace
 * behind.
 */
#include "cli/orchestrate_commands.hpp"

#include <cstdio>
#include <filesystem>
#include <map>

#include <fmt/core.h>

#include "cli/entry.hpp"
#include "pilot/git_boundary.hpp"
#include "workplan/plan_journal.hpp"
#include "support/overloaded.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_file.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"
#include "workplan/validate.hpp"
#include "workspace/config.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/projects.hpp"
#include "support/clock.hpp"

namespace vorlane {

namespace {

namespace fs = std::filesystem;
namespace o = orchestrator;


// The options of `run` and `resume`, with their defaults.
struct RunOptions {
    // Unset means the current folder, which run_or_resume fills in.
    std::optional<fs::path> project;
    // Keyed by the trimmed, lower-case agent name, so two spellings of one agent share an entry.
    std::map<std::string, std::string> targets;
    std::uint32_t max_turns = 5;
    // Unset is not the same as 0: total_seconds returns a given 0 as it stands, and turns to the
    // plan's own limit only when no value was given.
    std::optional<std::uint64_t> timeout;
    // In seconds, like the other limits here; run_or_resume converts them with saturating_seconds,
    // so a huge number cannot overflow the duration.
    std::uint64_t turn_timeout = 240;
    std::uint64_t gate_timeout = 120;
    std::uint64_t settle = 8;
    std::uint64_t poll = 2;
    // Once set, the options after the help word have not been read, so the caller must test this
    // before using any other field.
    bool help = false;
};

// Cuts at the first '=' only, so a target may hold one itself: " Zudar = a=b" gives agent "zudar"
// and target "a=b". The agent is lower-cased, the target keeps its case. Either side being blank
// is refused, and a second target for the same agent replaces the first.
Result<void> add_target(RunOptions& o, const std::string& value) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) return fail("--target attend agent=cible-tmux");
    const std::string agent = text::ascii_lower(text::trim(std::string_view(value).substr(0, eq)));
    const std::string target(text::trim(std::string_view(value).substr(eq + 1)));
    if (agent.empty() || target.empty()) return fail("--target attend agent=cible-tmux");
    o.targets.insert_or_assign(agent, target);
    return {};
}

// Walks the words from `from` on as option and value pairs and stops at the first error. `from`
// may equal the number of words, which leaves every default in place. A repeated option keeps its
// last value, except `--target`, which adds up over different agents.
Result<RunOptions> read_options(const Args& args, std::size_t from) {
    RunOptions o;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Tested before the option names because a help word takes no value. The options before it
        // have already been checked, so an error in one of them is reported instead of the help.
        if (is_help_flag(a)) {
            o.help = true;
            return o;
        }
        // The name is checked before its value is fetched, so an unknown last word is told as
        // unknown rather than as lacking a value. It also lets the last branch below stand for
        // `--poll` alone.
        const bool known = a == "--project" || a == "--target" || a == "--max-turns" || a == "--timeout" ||
                           a == "--turn-timeout" || a == "--gate-timeout" || a == "--settle" || a == "--poll";
        if (!known) return fail("option orchestrate inconnue : " + text::escape_controls(a));
        if (i + 1 >= args.size()) return fail("valeur manquante après " + a);
        // Moves `i` onto the value; the loop's own increment then lands on the next option.
        const std::string& v = args[++i];
        // Writes into the field only after a successful parse; the option name `a` goes along to
        // parse_num.
        auto number = [&](std::uint64_t& into) -> Result<void> {
            auto n = parse_num(v, a);
            if (!n) return std::unexpected(n.error());
            into = *n;
            return {};
        };
        // Stays a success for the branches that cannot fail or that return by themselves, so one
        // test after the chain serves the others.
        Result<void> ok;
        if (a == "--project") {
            o.project = fs::path(v);
        } else if (a == "--target") {
            ok = add_target(o, v);
        } else if (a == "--max-turns") {
            // max_turns is 32 bits wide, so it has its own parser instead of the 64-bit `number`.
            auto n = parse_num_u32(v);
            if (!n) return std::unexpected(n.error());
            o.max_turns = *n;
        } else if (a == "--timeout") {
            // A plain integer is needed because `number` cannot write into an optional. If it
            // fails, the 0 stored below is never used: the error is returned right after the
            // chain.
            std::uint64_t t = 0;
            ok = number(t);
            o.timeout = t;
        } else if (a == "--turn-timeout") {
            ok = number(o.turn_timeout);
        } else if (a == "--gate-timeout") {
            ok = number(o.gate_timeout);
        } else if (a == "--settle") {
            ok = number(o.settle);
        } else {
            ok = number(o.poll);
        }
        if (!ok) return std::unexpected(ok.error());
    }
    return o;
}

// The overall limit in seconds: the option first, then the plan's minutes, then one hour when the
// plan gives 0. A plan of 90 minutes yields 5400, but `--timeout 600` yields 600 whatever the plan
// says. A product too large for 64 bits stays at the maximum instead of wrapping to a short limit.
std::uint64_t total_seconds(const RunOptions& o, const workplan::WorkPlan& plan) {
    if (o.timeout) return *o.timeout;
    if (plan.max_duration_min == 0) return 3600;
    return saturating_mul<std::uint64_t>(plan.max_duration_min, 60);
}


// Words an event of the pilot, indented under its task's line. Started and Stopped give an empty
// string, so the observer prints nothing for them. There is no catch-all case: a new kind of event
// does not compile here until it is given its wording.
std::string pilot_line(const std::string& task, const pilot::Event& event) {
    return std::visit(Overloaded{
                          [&](const pilot::Event::Gate& g) {
                              return fmt::format("      {} gate #{}: {}\n", task, g.turn,
                                                 g.report.green ? "VERT" : "ROUGE");
                          },
                          [&](const pilot::Event::PromptSent& e) {
                              return fmt::format("      {} tour {}: consigne injectée\n", task, e.turn);
                          },
                          [&](const pilot::Event::AgentSettled& e) {
                              return fmt::format("      {} tour {}: panneau stabilisé\n", task, e.turn);
                          },
                          [&](const pilot::Event::AgentTimeout& e) {
                              return fmt::format("      {} tour {}: attente expirée\n", task, e.turn);
                          },
                          [](const pilot::Event::Started&) { return std::string(); },
                          [](const pilot::Event::Stopped&) { return std::string(); },
                      },
                      event.value);
}

// Goes through the words, the plan, the project, the workspace and the config in that order, and
// runs the plan only once all have passed. Success is returned for help or for a plan that
// succeeded with its usage recorded; everything else comes back as an error.
CmdResult run_or_resume(const Args& args, bool resume) {
    // Where the plan file stands: `run plan.toml` has it at 1 and its options from 2, `resume m12
    // plan.toml --poll 5` has the id at 1, the file at 2 and its options from 3.
    const std::size_t file_at = resume ? 2 : 1;
    // "-h" or "--help" where the run id or the plan file is expected asks
    // for the help, as it does among the options.
    for (std::size_t i = 1; i <= file_at && i < args.size(); ++i) {
        if (is_help_flag(args[i])) {
            print_orchestrate_help();
            return {};
        }
    }
    // Tested apart from the missing file so that the message names the right word: `resume` alone
    // lacks its id, while `resume m12` passes here and is refused just below for its plan.
    if (resume && args.size() < 2) {
        print_orchestrate_help();
        return io_other("identifiant de reprise manquant");
    }
    if (args.size() <= file_at) {
        print_orchestrate_help();
        return io_other("fichier Work Plan manquant");
    }
    // The error_code form reports a current folder that cannot be read, such as a deleted one, as
    // a plain result instead of an exception.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return io_other(files::error_text(ec));
    auto options = read_options(args, file_at + 1);
    if (!options) return io_other(options.error());
    if (options->help) {
        print_orchestrate_help();
        return {};
    }
    if (resume) {
        // A run this workspace never saw is refused by its id, before
        // anything is announced, taken or written.
        const auto known = config::Workspace::open();
        if (!known) return std::unexpected(known.error());
        if (auto state = o::check_resumable(known->root, args[1]); !state) return io_other(state.error());
    }
    auto plan = workplan::read_file(args[file_at]);
    if (!plan) return io_other(plan.error());
    // All the problems found are joined into one message, so a person can correct them in one
    // pass.
    if (auto problems = workplan::validate(*plan); !problems.empty())
        return io_other("Work Plan invalide : " + text::join(problems, "; "));
    // From here on the folder that project_folder returns is used, not the path as typed.
    // `project` below refers into `found`, which therefore has to live as long as the run.
    auto found = projects::project_folder(options->project.value_or(cwd));
    if (!found) return io_other(found.error());
    const fs::path& project = *found;
    // Refused before the workspace is made: nothing of vorlane's may land in the project.
    if (auto apart = pilot::workspace_apart_from_project(project); !apart) return io_other(apart.error());

    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    // A new run gets a fresh id behind an "m"; a resumed one keeps the id it was given, the one
    // check_resumable accepted above.
    const std::string run_id = resume ? args[1] : "m" + std::to_string(message::unique_id());
    const std::uint64_t total = total_seconds(*options, *plan);
    // A stop request left from an earlier run of this id is removed by the
    // run itself once it holds the run id (and again at its end): removed
    // here, it could be the pending request of a live run of the same id.
    if (auto stop_path = o::stop_file(ws.root, run_id); !stop_path) return io_other(stop_path.error());
    const std::optional<std::string> project_name = o::project_name_of(project);
    auto policy = execution_profile::load_policy(ws.root);
    if (!policy) return io_other(policy.error());

    o::PlanConfig cfg;
    cfg.run_id = run_id;
    cfg.project = project;
    cfg.home = ws.root;
    // Copied, since the contract printed below still reads the plan. The policy is not read again
    // in this function, so it can be moved.
    cfg.plan = *plan;
    cfg.policy = std::move(*policy);
    cfg.project_name = project_name;
    cfg.total_timeout = saturating_seconds(total);
    cfg.turn_timeout = saturating_seconds(options->turn_timeout);
    cfg.gate_timeout = saturating_seconds(options->gate_timeout);
    cfg.settle_for = saturating_seconds(options->settle);
    cfg.poll_every = saturating_seconds(options->poll);
    cfg.targets = options->targets;
    cfg.default_max_turns = options->max_turns;
    cfg.resume = resume;
    cfg.git_boundary = true;
    cfg.refresh_observed_profiles = true;
    cfg.clear_stop_request = true;
    // The last check before the contract is printed, so a refused config announces nothing.
    if (auto ok = cfg.validate(); !ok) return io_other(ok.error());

    // Shows the values as they will apply, after defaults: the duration is the same `total` that
    // went into the config. The stop command carries the run id so that it can be copied as it is.
    write_out(fmt::format("── VORLANE ORCHESTRATE · CONTRAT EFFECTIF ──\n"
                      "run       : {}\n"
                      "mission   : {}\n"
                      "projet    : {}\n"
                      "tâches    : {}\n"
                      "durée max : {}s\n"
                      "arrêt     : vorlane orchestrate stop {}\n"
                      "▶ plan autorisé par l'utilisateur\n\n",
                      run_id, text::escape_controls(plan->mission), shown_path(project), plan->tasks.size(), total,
                      run_id));

    // The journal never stops a plan, but a plan whose journal lost events
    // does not end on its verdict alone: it says how many were lost.
    std::size_t lost_events = 0;
    // Journals first, then prints; a failed record only raises the counter, and the line is shown
    // all the same. It captures locals by reference, so it must not outlive this function.
    const o::PlanObserver observer = [&](o::PlanEvent event) {
        if (!diagnostics::record_plan_event(ws, run_id, project_name, event)) ++lost_events;
        write_out(plan_event_line(event));
    };
    const o::PlanReport report = o::execute_plan_with(cfg, o::TmuxTaskExecutor{}, observer);
    // A refused run ran nothing and may have written no state: it is told as
    // not started, never as suspended, and names no state file.
    if (!report.started)
        return io_other(fmt::format("plan {} non {} : {}", run_id, resume ? "repris" : "démarré",
                                    report.reason.value_or("refusé")));
    // Printed whether the plan succeeded or not, since a suspended plan is the one whose state a
    // person will look for.
    write_out(fmt::format("état local : {}\n", shown_path(report.state_file)));
    if (lost_events > 0)
        std::fprintf(stderr, "journal diagnostic incomplet : %zu événement(s) du plan perdu(s)\n", lost_events);
    // A run whose observation could not be recorded does not end as a plain success.
    if (report.success && report.usage_error) return io_other(*report.usage_error);
    if (report.success) return {};
    // The reason may name what a person gave (a pane's target): it is told
    // on its one line.
    return io_other(fmt::format("plan suspendu{}{}", report.failed_task ? " sur " + *report.failed_task : "",
                                report.reason ? " : " + text::escape_controls(*report.reason) : ""));
}

// Leaves a request for the run and returns without waiting for it to end, so success means the
// request was made, not that the plan has stopped.
CmdResult stop(const Args& args) {
    if (args.size() < 2) return usage_exit("usage : vorlane orchestrate stop <run-id>");
    // A help word asks for the help: it is no run to stop.
    if (is_help_flag(args[1])) {
        print_orchestrate_help();
        return {};
    }
    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    auto path = o::request_stop(ws.root, args[1]);
    if (!path) return io_other(path.error());
    write_out(fmt::format("⏹️  arrêt du plan demandé pour {} : {}\n", text::escape_controls(args[1]), shown_path(*path)));
    return {};
}

// Prints one line per saved state: with 3 of 5 tasks succeeded and the plan not completed, it
// reads "3/5" and "reprendre". The workspace is only opened, never made, for a listing.
CmdResult history() {
    const auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    const auto states = o::list_states(ws->root, 20);
    if (states.empty()) {
        write_out("Aucun plan orchestré enregistré localement.\n");
        return {};
    }
    std::string out = "🎼 Historique local des plans :\n";
    for (const o::PlanState& s : states) {
        // Only Succeeded counts; a task in any other status shows in the total alone.
        const auto green = std::count_if(s.tasks.begin(), s.tasks.end(),
                                         [](const o::TaskState& t) { return t.status == o::TaskStatus::Succeeded; });
        out += fmt::format("   {} {}/{}  {}  {}\n", text::escape_controls(s.run_id), green, s.tasks.size(),
                           s.completed ? "vert" : "reprendre", text::escape_controls(s.project));
    }
    write_out(out);
    return {};
}

}  // namespace

// One case per kind of plan event, with the pilot's own events passed on to pilot_line. Reasons,
// details and targets are free text, so they are escaped to keep each on its line. As in
// pilot_line, a new kind of event fails to compile until it has a case here.
std::string plan_event_line(const o::PlanEvent& event) {
    return std::visit(
        Overloaded{
            [](const o::PlanStarted& e) {
                return fmt::format("   {}\n", e.resumed ? "reprise de l'état local" : "nouveau plan persistant");
            },
            [](const o::TaskSkipped& e) {
                return fmt::format("   ↷ {} : {}\n", e.task, text::escape_controls(e.detail));
            },
            [](const o::TaskStarted& e) {
                return fmt::format("   ▶ {} · {} sur {} · tentative {}\n", e.task, e.agent,
                                   text::escape_controls(e.target), e.attempt);
            },
            [](const o::TaskRouted& e) {
                return fmt::format("   ⇄ {} · {} → {} · {}\n", e.task, e.declared_agent, e.agent,
                                   text::escape_controls(e.reason));
            },
            [](const o::TaskFailover& e) {
                return fmt::format("   ↻ {} · {} → {} · relève {} · {}\n", e.task, e.from_agent, e.to_agent,
                                   e.attempt, text::escape_controls(e.reason));
            },
            [](const o::Pilot& e) { return pilot_line(e.task, e.event); },
            [](const o::TaskFinished& e) {
                return fmt::format("   {} {} · {} · {} tour(s)\n", e.success ? "✓" : "✗", e.task,
                                   text::escape_controls(e.reason), e.turns);
            },
            [](const o::PlanFinished& e) {
                return fmt::format("\n■ {} · {}/{} tâche(s) vertes\n", e.success ? "PLAN VERT" : "PLAN SUSPENDU",
                                   e.completed_tasks, e.total_tasks);
            },
        },
        event);
}

// The helpers receive all the words, so args[0] is still the sub-command for them and their own
// arguments start at 1. Any other word, or none at all, prints the help and returns an error.
CmdResult cmd_orchestrate(const Args& args) {
    const std::string sub = args.empty() ? std::string() : args[0];
    if (sub == "run") return run_or_resume(args, false);
    if (sub == "resume") return run_or_resume(args, true);
    if (sub == "stop") return stop(args);
    if (sub == "history") return history();
    print_orchestrate_help();
    return io_other("sous-commande orchestrate inconnue");
}

}  // namespace vorlane
