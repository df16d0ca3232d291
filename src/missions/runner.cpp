/*
 * Runs one team mission from dispatch to journals. Each member is reached by one of three routes:
 * a local Ollama call made in place, a tmux pane followed in its own thread, or a bus message
 * whose reply is awaited later. The replies gather in one contribution list, which feeds the
 * synthesis, the judge, the budget charges and the journals. Panes are joined before the bus wait,
 * and the synthesis starts only after both. Progress goes to the observer as events, and run files
 * or messages that could not be written are collected so the result can be told as incomplete.
 */
#include "missions/runner.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/redaction.hpp"
#include "missions/judge.hpp"
#include "missions/synthesis.hpp"
#include "missions/team_checks.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/budget.hpp"
#include "workspace/message.hpp"

namespace vorlane::runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The five headings here are repeated in kSynthesisInstructions, so a change to one text has to be
// made in the other too.
constexpr std::string_view kSynthesisSystem =
    "Tu produis une synthèse de CONSULTATION (cahier des charges), pas un compte-rendu d'exécution.\n"
    "Autorisé uniquement : contraintes, recommandations, risques, critères de validation, inconnues.\n"
    "Interdit formellement : prétendre avoir créé, modifié, testé, validé, compilé, exécuté, commit, déployé ou "
    "livré un fichier/artefact ; affirmer que des gates ou tests ont déjà passé.\n"
    "Structure attendue (Markdown) :\n"
    "## Contraintes\n"
    "## Recommandations\n"
    "## Risques\n"
    "## Critères de validation\n"
    "## Inconnues\n"
    "Français, concis, sans inventer de résultats d'exécution.";

// Appended after the contributions, so the format and the ban are the last thing the model reads,
// however long the replies are.
constexpr std::string_view kSynthesisInstructions =
    "Produis une synthèse de CONSULTATION structurée en sections Markdown :\n## Contraintes\n## Recommandations\n"
    "## Risques\n## Critères de validation\n## Inconnues\nInterdit : prétendre avoir créé, modifié, testé, validé, "
    "compilé, exécuté ou livré un artefact.";

// A sender's name reaches a file name and a budgets.tsv key: only identifier
// characters are kept, so "../x" or a name with a tab or a line break can
// neither leave the run folder nor break a budget line.
constexpr std::size_t kSenderChars = 120;

// Counts one token per four characters, rounded down: 10 characters give 2, and fewer than 4 give
// 0.
std::uint64_t estimate(std::string_view text) { return text::char_count(text) / 4; }

// A count the provider did not give adds 0, and the sum stops at the maximum instead of wrapping
// round.
std::uint64_t sum_counts(const provider::ProviderCollectResult& r) {
    return saturating_add(saturating_add(r.input_tokens.value_or(0), r.output_tokens.value_or(0)),
                          r.estimated_tokens.value_or(0));
}

// Whole seconds, rounded down, so 1.9 s gives 1. The comparison guards against a clock that
// stepped back, where the unsigned subtraction would wrap to a huge delay.
std::uint64_t seconds_since(std::uint64_t start_nanos) {
    const std::uint64_t now = message::now_nanos();
    return now > start_nanos ? (now - start_nanos) / 1'000'000'000 : 0;
}

using PaneOutcome = std::expected<std::pair<std::string, std::uint64_t>, ContributionFailure>;

// One pane contribution running in a thread of its own.
struct PaneRun {
    std::string agent;
    std::thread thread;
    // Both this flag and the outcome are shared with the thread, so they stay valid while the
    // PaneRun is moved about in its vector. The outcome is read only after the flag is true and
    // the thread is joined.
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::optional<PaneOutcome>> outcome;
};

PaneRun start_pane(std::string agent, std::string target, std::string team, std::string task, std::uint64_t wait,
                   std::optional<fs::path> cancel_file, std::optional<std::string> nonce) {
    // The agent's name is copied into the run before the lambda moves it away; the two statements
    // cannot be swapped.
    PaneRun run{agent, {}, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::optional<PaneOutcome>>()};
    run.thread = std::thread([agent = std::move(agent), target = std::move(target), team = std::move(team),
                              task = std::move(task), wait, cancel_file = std::move(cancel_file),
                              nonce = std::move(nonce), done = run.done, outcome = run.outcome]() mutable {
        // An exception leaving a thread's function would end the whole process, so it stops here.
        try {
            outcome->emplace(pane_contribution(std::move(agent), std::move(target), std::move(team), std::move(task),
                                               wait, std::move(cancel_file), std::move(nonce)));
        } catch (...) {
            // Left empty: the mission reports the session as interrupted.
        }
        // Set last, after success and exception alike: the collection loop polls this flag and
        // would wait forever for a thread that never raised it.
        done->store(true);
    });
    return run;
}

}  // namespace

// The id in the proposed reply subject is what the bus wait searches for, so a reply sent under a
// subject without it is not collected.
std::string mission_body(std::string_view id, std::string_view team, std::string_view task, std::string_view to) {
    return fmt::format("[MISSION #{0} — ÉQUIPE : {1}]\n\nTÂCHE :\n{2}\n\nRéponds au chef :\n  VORLANE_ME={3} vorlane "
                       "send chef \"re#{0}\" \"<ta contribution>\"",
                       id, team, task, to);
}

namespace {

// Returns early with an error at several points and leaves the closing event to
// run_mission_with_runtime. Once pane threads are started, no return may come before the
// collection loop has joined them, because destroying a joinable std::thread terminates the
// process.
Result<RunResult> run_mission_body(const config::Workspace& ws, const bus::Bus& bus, const mission::Mission& mission,
                                   const MissionRuntime& runtime, const Observer& observer) {
    // Preparation.
    if (auto ok = preflight_runtime(mission, runtime); !ok) return std::unexpected(ok.error());
    const std::string model = synthesis_model(mission);
    if (runtime.preflight)
        if (auto ok = preflight_local_models(mission, model); !ok) return std::unexpected(ok.error());
    const std::vector<budget::Budget> budgets = budget::load(ws);
    const std::string id = mission_id(mission.task);
    // Start of the mission for bus replies: their delay is the stamp in the message's file name
    // minus this value.
    const std::uint64_t t0 = message::now_nanos();
    const fs::path run_dir = ws.root / "runs" / id;
    // Made after the preflight checks, so a mission they refuse leaves no run folder behind.
    if (auto made = make_run_folder(run_dir); !made) return std::unexpected(made.error());

    // The floor of 30 s applies to local calls, panes and the synthesis. The bus wait uses
    // mission.wait itself: a wait of 10 gives a pane 30 s but the bus about 10, and a wait of 0
    // skips the bus wait.
    const std::uint64_t wait = std::max<std::uint64_t>(mission.wait, 30);
    const std::string team = text::join(mission.agents, ", ");
    const bool controlled = runtime.cancel_file.has_value() || runtime.preflight;
    std::vector<Contribution> contributions;
    std::vector<PaneRun> panes;
    // pending counts the mission messages actually written to the bus; at zero the bus wait is
    // skipped.
    std::uint64_t pending = 0, cloud_tokens = 0, local_tokens = 0;
    // Set only when runtime.preflight is on, where one failed member stops the mission. The first
    // failure is the one kept.
    std::optional<std::string> abort_message;
    std::vector<std::string> unwritten;
    const auto emit = [&](Event e) {
        if (observer) observer(std::move(e));
    };
    // Worked out afresh for each member, since an earlier local call may already have used up much
    // time.
    const auto deadline = [&] { return saturating_add(message::now_stamp(), wait); };
    // A file of the run folder that cannot be written is said at once and
    // kept for the result: the run goes on, but is not told as whole.
    const auto write_file = [&](const fs::path& path, std::string_view content, const std::string& what) {
        auto written = write_run_file(path, content);
        if (written) return;
        std::string note = what + " (" + text::escape_controls(path.filename().native()) + ") : " + written.error();
        emit(Phase{"⚠️ " + note});
        unwritten.push_back(std::move(note));
    };
    // The file is written first because the answer is then moved into the list. A failed write
    // does not lose the contribution: it still counts and reaches the synthesis.
    const auto keep = [&](const std::string& agent, std::string answer, std::uint64_t seconds) {
        write_file(reply_file(run_dir, agent), answer, "réponse de " + text::escape_controls(agent) + " non écrite");
        contributions.push_back({agent, std::move(answer), seconds});
    };
    // A mission message that cannot be written reaches nobody: the agent is
    // told failed, never as sent, and no reply is awaited from it.
    const auto send = [&](const std::string& to) {
        auto sent = bus.send("chef", to, "mission#" + id, mission_body(id, team, mission.task, to));
        if (sent) {
            ++pending;
            return true;
        }
        // The name is the mission's, as written: a line break in it is no line of the note.
        std::string note = "message de mission pour " + text::escape_controls(to) + " non écrit : " +
                           files::error_text(sent.error());
        emit(AgentState{to, note, message::now_stamp(), ContributionState::Failed});
        unwritten.push_back(std::move(note));
        return false;
    };

    // A member reached through tmux while no tmux server answers is said
    // before anyone is waited for.
    for (std::string& notice : tmux_member_notices(mission, budgets, runtime)) emit(Phase{std::move(notice)});

    // Replies to this mission may come back before the bus wait begins (while
    // local models generate or pane threads are joined): only what was in the
    // inbox before the first mission message went out is old.
    std::set<fs::path> seen;
    // If the inbox cannot be read here, the set stays empty and older messages look new; the check
    // for the mission id in the subject still sorts them out.
    if (auto before = bus.inbox("chef")) seen.insert(before->begin(), before->end());

    // Dispatch.
    for (const std::string& name : mission.agents) {
        if (abort_message) break;
        const auto found = agent::find(name);
        const auto selected = found ? select_agent_for_runtime(*found, budgets, runtime) : std::nullopt;
        if (runtime.preflight && found && found->kind == agent::AgentKind::Cloud) {
            for (const auto& b : budgets) {
                if (b.agent != found->name) continue;
                // What is left is clamped at 0 when the spending exceeds the total. A total of
                // 100000 with 96000 spent leaves 4000 and warns; a budget without a total does
                // not. The warning changes nothing in the selection.
                if (b.total && (*b.total > b.spent ? *b.total - b.spent : 0) <= 4999)
                    emit(Phase{"⚠️ " + found->name + " : quota déclaré faible ; sélection explicite conservée"});
                break;
            }
        }
        // Without a usable agent the message goes to the name as written in the mission, so a
        // session unknown here can still answer over the bus.
        if (!selected) {
            if (send(name)) emit(Response{name, "⏳ mission envoyée — agent inconnu ou session absente : " + name});
            continue;
        }
        const std::string& chosen = selected->name;
        // A local generation runs in this thread and holds up the members after it, while panes
        // already started go on in theirs. The chosen agent can differ from the one named, hence
        // the fallback notice.
        if (selected->kind != agent::AgentKind::Cloud && selected->model) {
            const std::string& tag = *selected->model;
            const std::uint64_t due = deadline();
            emit(AgentState{chosen, "requête locale préparée", due, ContributionState::Queued});
            if (chosen != name) emit(Phase{"⚠️ " + name + " proche de la limite → repli local " + chosen});
            emit(Phase{chosen + " (" + tag + ")…"});
            emit(AgentState{chosen, "génération Ollama · " + tag, due, ContributionState::Injected});
            const std::uint64_t t1 = message::now_nanos();
            // The call ends by the deadline just shown, whoever runs the mission.
            auto result = run_ollama_consultation(tag, mission.task, std::string(LOCAL_MEMBER_SYSTEM),
                                                  id + "-" + chosen, clock::deadline_at_stamp(due),
                                                  runtime.cancel_file, controlled);
            if (!result) {
                const auto state = provider_failure_stage(result.error(), runtime.cancel_file);
                emit(AgentState{chosen, result.error().message, due, state});
                // Under preflight the failure cancels the mission and ends the dispatch; panes
                // already running are still joined below. Otherwise the error text becomes the
                // member's contribution, so the member counts as answered.
                if (runtime.preflight) {
                    abort_message = chosen + " : " + result.error().message;
                    request_runtime_cancel(runtime, *abort_message);
                    break;
                }
                // The failure is the member's last state: kept for the
                // synthesis, never told collected nor settled.
                keep(chosen, "(erreur : " + result.error().message + ")", seconds_since(t1));
                continue;
            }
            // Only the text is moved out; the token counts read from the result on the next line
            // are untouched.
            std::string answer = std::move(result->text);
            local_tokens = saturating_add(local_tokens, sum_counts(*result));
            const std::uint64_t seconds = seconds_since(t1);
            // The event copies the answer, so it has to come before keep, which moves it.
            emit(Response{chosen, answer});
            emit(AgentState{chosen, "réponse locale reçue en " + std::to_string(seconds) + "s", due,
                            ContributionState::Settled});
            keep(chosen, std::move(answer), seconds);
            continue;
        }
        if (auto bound = runtime.pane_targets.find(chosen); bound != runtime.pane_targets.end()) {
            const std::uint64_t due = deadline();
            emit(AgentState{chosen, "cible tmux " + bound->second, due, ContributionState::Queued});
            emit(Phase{chosen + " : mission injectée dans la session tmux"});
            emit(AgentState{chosen, "attente bornée à " + std::to_string(wait) + "s", due, ContributionState::Injected});
            std::optional<std::string> nonce;
            if (auto given = runtime.prompt_nonces.find(chosen); given != runtime.prompt_nonces.end())
                nonce = given->second;
            panes.push_back(
                start_pane(chosen, bound->second, team, mission.task, wait, runtime.cancel_file, std::move(nonce)));
            continue;
        }
        // Last route: an agent with neither a local model nor a bound pane is awaited on the bus.
        if (send(chosen))
            emit(Response{chosen, "⏳ mission envoyée — en attente de la session « " + chosen + " » (`vorlane join " +
                                      chosen + "`)"});
    }

    // Collection of the pane threads, the first to finish first.
    while (!panes.empty()) {
        std::size_t i = 0;
        while (i < panes.size() && !panes[i].done->load()) ++i;
        // No pane has finished, so the loop rests briefly instead of spinning.
        if (i == panes.size()) {
            std::this_thread::sleep_for(25ms);
            continue;
        }
        // Moving the run out leaves a slot with no joinable thread. Only then may the last pane be
        // moved into it, as assigning over a joinable std::thread terminates the process. The
        // order of the panes is lost, which does not matter here.
        PaneRun run = std::move(panes[i]);
        if (i + 1 != panes.size()) panes[i] = std::move(panes.back());
        panes.pop_back();
        run.thread.join();
        PaneOutcome outcome = run.outcome->has_value()
                                  ? std::move(**run.outcome)
                                  : PaneOutcome(std::unexpect, ContributionFailure{ContributionState::Failed,
                                                                                   "session tmux " + run.agent +
                                                                                       " interrompue"});
        // A failed pane adds no contribution, unlike a failed local call, so the synthesis does
        // not see it.
        if (!outcome) {
            const ContributionFailure& f = outcome.error();
            emit(AgentState{run.agent, f.message, message::now_stamp(), f.state});
            if (runtime.preflight) {
                if (!abort_message) {
                    abort_message = run.agent + " : " + f.message;
                    request_runtime_cancel(runtime, *abort_message);
                }
            }
            continue;
        }
        auto [answer, seconds] = std::move(*outcome);
        // Tested now because keep moves the answer away before the last event is built.
        const bool blank = text::trim(answer).empty();
        cloud_tokens = saturating_add(cloud_tokens, estimate(answer));
        emit(Response{run.agent, answer});
        keep(run.agent, std::move(answer), seconds);
        // A client that answered nothing has finished too: its empty reply is said, not waited out.
        emit(AgentState{run.agent,
                        "sortie tmux stabilisée en " + std::to_string(seconds) + "s" + (blank ? " : réponse vide" : ""),
                        message::now_stamp(), ContributionState::Settled});
    }
    // Checked after the loop and not inside it, so that every pane thread is joined before the
    // mission returns.
    if (abort_message) return fail(*abort_message);

    // Bounded bus wait.
    if (pending > 0) {
        emit(Phase{"attente de " + std::to_string(pending) + " forfait(s) (max " + std::to_string(mission.wait) +
                   "s)…"});
        // Local and pane replies count too: if they already match the number of members, nothing
        // is awaited.
        if (contributions.size() < mission.agents.size() && mission.wait != 0) {
            std::uint64_t elapsed = 0;
            while (true) {
                auto paths = bus.inbox("chef");
                if (!paths) return fail(files::error_text(paths.error()));
                for (const fs::path& path : *paths) {
                    // Each path is handled once. Messages for other missions are remembered as
                    // well, so later rounds do not read them again.
                    if (!seen.insert(path).second) continue;
                    const message::Parsed msg = message::parse(files::read_text_or_empty(path));
                    if (msg.subject.find(id) == std::string::npos) continue;
                    const std::string sender = diagnostics::clean_id_chars(msg.from, kSenderChars);
                    if (sender.empty()) continue;
                    // The delay comes from the file's own stamp, not from when this loop saw it:
                    // 7.9 s after the start gives 7. A name without a number, or a stamp before
                    // the start, gives 0.
                    const std::uint64_t ts = ts_from_path(path);
                    const std::uint64_t seconds = ts > t0 ? (ts - t0) / 1'000'000'000 : 0;
                    cloud_tokens = saturating_add(cloud_tokens, estimate(msg.body));
                    emit(Response{sender, msg.body});
                    keep(sender, msg.body, seconds);
                }
                // The inbox is read before the first sleep, so replies that came during local
                // calls or pane joins are taken at once. Time advances in steps of 2 s: a wait of
                // 3 reads at 0 and 2 s and stops at 4.
                if (contributions.size() >= mission.agents.size()) break;
                std::this_thread::sleep_for(2s);
                elapsed += 2;
                if (elapsed >= mission.wait) break;
            }
        }
    }

    // Synthesis.
    std::string synthesis;
    // With no contribution the synthesis stays empty and no model is called, yet the mission still
    // completes and writes its journals.
    if (!contributions.empty()) {
        emit(Phase{"synthèse (" + model + ")…"});
        std::string prompt = "TÂCHE (consultation uniquement) :\n" + mission.task + "\n\nCONTRIBUTIONS :\n";
        for (const auto& c : contributions) prompt += "— " + c.agent + " :\n" + c.answer + "\n\n";
        prompt += kSynthesisInstructions;
        // The time limit starts anew here, whatever the members have used. A failure from here to
        // the cleaned text ends the mission with the reply files on disk but no final.md or
        // journals.
        auto result = run_ollama_consultation(model, prompt, std::string(kSynthesisSystem), id + "-synth",
                                              clock::deadline_after(saturating_seconds(wait)), runtime.cancel_file,
                                              controlled);
        if (!result) return fail("synthèse locale indisponible : " + result.error().message);
        local_tokens = saturating_add(local_tokens, sum_counts(*result));
        if (text::trim(result->text).empty()) return fail("la synthèse locale est vide");
        auto [cleaned, neutralised] = sanitize_consultation_synthesis(result->text);
        // Tested again after cleaning, since removing the claims of execution can leave nothing.
        if (text::trim(cleaned).empty())
            return fail("la synthèse de consultation ne contenait que des revendications d'exécution");
        if (neutralised) emit(Phase{"synthèse : revendications d'exécution neutralisées"});
        emit(Final{cleaned});
        synthesis = std::move(cleaned);
    }

    // Completion.
    write_file(run_dir / "final.md", synthesis, "synthèse non écrite");
    std::optional<std::string> tests;
    // Blank tests are passed on as absent, not as an empty test text.
    if (!text::trim(mission.tests).empty()) tests = mission.tests;
    const judge::Verdict verdict = judge::judge_text(run_dir, synthesis, tests);
    // With none of these four fields set, the journal says "unknown" instead of counting the run
    // as a failure.
    const bool judged = verdict.language || verdict.compile || verdict.run || verdict.tests;
    const std::string judge_success = !judged ? "unknown" : verdict.kind == judge::VerdictKind::Ok ? "true" : "false";
    for (const auto& c : contributions) {
        const auto a = agent::find(c.agent);
        // Agents known as local are not charged. Cloud agents are, and so are senders agent::find
        // does not know, each by the estimate of its answer's length.
        if (a && a->kind != agent::AgentKind::Cloud) continue;
        // A charge that could not be stored is said, never dropped unseen.
        if (auto charged = budget::add_spent(ws, c.agent, estimate(c.answer)); !charged)
            emit(Phase{"⚠️ budget de " + c.agent + " non mis à jour : " + charged.error()});
    }
    std::uint64_t total_seconds = 0;
    for (const auto& c : contributions) total_seconds = saturating_add(total_seconds, c.seconds);
    // Rounded down, so delays of 5 and 8 s give 6; the test avoids a division by zero.
    const std::uint64_t mean = contributions.empty() ? 0 : total_seconds / contributions.size();
    // The summary only points to the contributions, so both journals must be written before the
    // return moves the list into the result.
    const RunSummary summary{id, mission.task, mission.agents, &contributions, cloud_tokens, local_tokens, mean,
                             judge_success};
    write_file(run_dir / "journal.md", journal_md(summary), "journal de mission non écrit");
    write_file(run_dir / "journal.tsv", journal_tsv(summary), "journal de mission non écrit");
    return RunResult{id, std::move(contributions), std::move(synthesis), saturating_add(cloud_tokens, local_tokens),
                     mean, verdict, std::move(unwritten)};
}

}  // namespace

Result<RunResult> run_mission_with_runtime(const config::Workspace& ws, const bus::Bus& bus,
                                           const mission::Mission& mission, const MissionRuntime& runtime,
                                           const Observer& observer) {
    // The many returns of the body meet here, so one place decides the closing event: an error
    // gives Ended with true and its text, an empty synthesis gives Ended with false. A mission
    // with a synthesis was already closed by Final.
    auto result = run_mission_body(ws, bus, mission, runtime, observer);
    // Every mission that ends leaves its end: a synthesis closes the others.
    if (observer && !result) observer(Ended{true, result.error()});
    if (observer && result && result->synthesis.empty()) observer(Ended{false, ""});
    return result;
}

// Gives nothing when every file and message was written; otherwise one line joins all the notes,
// though the mission itself returned a result.
std::optional<std::string> incomplete(const RunResult& run) {
    if (run.unwritten.empty()) return std::nullopt;
    return fmt::format("mission #{} incomplète : {}", run.id, text::join(run.unwritten, " ; "));
}

Result<RunResult> run_mission(const config::Workspace& ws, const bus::Bus& bus, const mission::Mission& mission,
                              const Observer& observer) {
    return run_mission_with_runtime(ws, bus, mission, MissionRuntime{}, observer);
}

}  // namespace vorlane::runner
