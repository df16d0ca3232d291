/*
 * Sends a common task to a team of agents over the message bus and gathers what they answer, or
 * runs a whole mission from a file. Dispatch sends the letters and returns, leaving collect to
 * show the chief's inbox later; conduct does both in one go and has a local model assemble the
 * answers. The mission id derived from the task ties these steps together: it goes out in the
 * letter and must come back in the reply's subject for conduct to count it. Running a mission file
 * takes another path, where the runner does the work and this code shows its events, its judged
 * result and anything it failed to write.
 */
#include "cli/mission_commands.hpp"

#include <array>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "local/ollama.hpp"
#include "missions/judge.hpp"
#include "missions/mission_journal.hpp"
#include "missions/run_folder.hpp"
#include "missions/runner.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"
#include "workspace/message.hpp"
#include "workspace/mission.hpp"

namespace vorlane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The views point to string literals in the table below, which live as long as the program; a
// TeamRole must not be built from temporary strings.
struct TeamRole {
    std::string_view agent, role, text;
};

// Letters go out in this order. The default target of cmd_collect and the early end of cmd_conduct
// both use the literal 3, so changing the size of the team means changing these as well.
constexpr std::array<TeamRole, 3> kTeam = {{
    {"zudar", "ARCHITECTE", "découpe le problème, définis l'interface, les types et les cas limites."},
    {"codex", "IMPLÉMENTEUR", "écris le code concret, complet et prêt à compiler."},
    {"grok", "RELECTEUR", "critique le design, repère bugs et edge cases, propose des tests."},
}};

constexpr std::string_view kAssemblyModel = "qwen2.5:latest";
constexpr std::string_view kAssemblySystem =
    "Tu es le chef d'orchestre. Assemble les contributions des agents en un résultat final propre, sans te répéter.";

// Builds the letter for one agent: its role, the common task, then the exact command to answer
// with. The "re#" subject carries the mission id, and cmd_conduct skips any reply whose subject
// lacks it, so the two must change together. VORLANE_ME is set to the agent's name so that the
// reply is sent under it.
std::string task_body(const TeamRole& r, std::string_view task, std::string_view id) {
    return fmt::format("[TON RÔLE : {}] {}\n\nTÂCHE COMMUNE :\n{}\n\nRéponds au chef :\n  VORLANE_ME={} vorlane send chef "
                       "\"re#{}\" \"<ta contribution>\"",
                       r.role, r.text, task, r.agent, id);
}

// The bus of a word that writes to it: a folder that cannot be made is named,
// with the refused permission, as every writing word names it.
Result<bus::Bus> open_bus() {
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    return bus::Bus{ws->root};
}

// Sends the task to the three agents of the team; `line` prints what each send shows.
Result<void> send_team(const bus::Bus& bus, std::string_view task, const std::string& id,
                       const std::function<std::string(const TeamRole&, const fs::path&)>& line) {
    // Stops at the first letter that cannot be sent. Those before it are already in their inboxes
    // and are not taken back, so a failure for the second agent leaves the first with a task.
    for (const auto& r : kTeam) {
        auto path = bus.send("chef", r.agent, "mission#" + id, task_body(r, task, id));
        if (!path) return io_other(bus::write_refusal(bus, false, path.error()));
        write_out(line(r, *path));
    }
    return {};
}

// Six columns hold the longest team name, so the role brackets line up in the lists.
std::string pad6(std::string_view agent) { return text::pad_end(agent, 6); }

}  // namespace

// Sends the letters and returns without waiting. The path printed for each agent is the message
// file itself, which lets the user check what was delivered.
CmdResult cmd_dispatch(const Args& args) {
    const std::string task = text::join(args, " ");
    if (text::trim(task).empty()) return usage_exit("usage : vorlane dispatch <tâche…>");
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    const std::string id = runner::mission_id(task);
    write_out("🎼 Dispatch — mission #" + id + " :\n   « " + text::escape_controls(task) + " »\n\n");
    auto sent = send_team(*bus, task, id, [](const TeamRole& r, const fs::path& p) {
        return fmt::format("   → {} [{}] : {}\n", pad6(r.agent), r.role, shown_path(p));
    });
    if (!sent) return sent;
    write_out(
        "\nPour que chacun réponde, sa SESSION doit veiller (comme le loop Grok d'aujourd'hui) :\n"
        "   session Grok   →  vorlane watch grok\n"
        "   session Codex  →  vorlane watch codex\n"
        "   (Zudar répond en direct)\n\n"
        "Puis, pour rassembler :  vorlane collect\n");
    return {};
}

// Polls the chief's inbox until the target is reached or the time is up; both ends are a success,
// and the last line tells how many came. Messages are not filtered by mission, so those already
// waiting in the inbox are shown and counted too.
CmdResult cmd_collect(const Args& args, const InboxPolling& polling) {
    std::uint64_t target = 3;
    // An argument that is not a number is ignored and the target stays 3. A target of 0 ends after
    // the first look, still showing what is there.
    if (!args.empty())
        if (auto n = text::parse_u64(args[0], true)) target = *n;
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    write_out(fmt::format("📥 Collecte des réponses au chef (cible {})…\n\n", target));
    // Each poll lists the whole inbox again, so the paths already shown are remembered and a
    // message is printed and counted once.
    std::set<fs::path> shown;
    for (std::uint32_t poll = 0;; ++poll) {
        auto paths = bus->inbox("chef");
        if (!paths) return io_other(files::error_text(paths.error()));
        for (const auto& path : *paths) {
            if (!shown.insert(path).second) continue;
            const message::Parsed msg = message::parse(files::read_text_or_empty(path));
            write_out("── " + msg.from + " ──\n" + msg.body + "\n\n");
        }
        // Tested after the messages are printed, so the last look is never wasted. The limit
        // allows polls 0 to 150, with 150 pauses of 2 seconds between them, about 300 seconds in
        // all.
        if (shown.size() >= target || poll > 149) {
            write_out(fmt::format("{}/{} réponse(s) collectée(s).\n", shown.size(), target));
            return {};
        }
        polling.sleep(2s);
    }
}

// Sends the task, watches the inbox for replies to this very mission, then has the local model
// merge them. Having no reply in time is reported but is not an error. The pause goes through
// `polling`, so the caller decides how time passes.
CmdResult cmd_conduct(const Args& args, const InboxPolling& polling) {
    std::uint64_t wait = 120;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--wait") {
            // A trailing --wait without a value is dropped and the default of 120 seconds stays;
            // since it was the last argument, no word of the task is lost.
            if (i + 1 >= args.size()) break;
            wait = text::parse_u64(args[++i], true).value_or(120);
            continue;
        }
        words.push_back(args[i]);
    }
    const std::string task = text::join(words, " ");
    if (text::trim(task).empty()) return usage_exit("usage : vorlane conduct <tâche…> [--wait secondes]");
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    const std::string id = runner::mission_id(task);
    // Taken before the letters go out, so that each reply's delay is measured from the start of
    // the mission and includes the time spent sending.
    const std::uint64_t start = message::now_nanos();
    write_out("🎼 qwen (chef) — mission #" + id + " :\n   « " + text::escape_controls(task) + " »\n\n");
    auto sent = send_team(*bus, task, id, [](const TeamRole& r, const fs::path&) {
        return fmt::format("   → {} [{}]\n", pad6(r.agent), r.role);
    });
    if (!sent) return sent;
    write_out("\n   (chaque fenêtre veille : `vorlane join <modèle>` puis répond)\n\n");
    write_out(fmt::format("⏳ qwen veille les réponses (mission #{}, max {}s)…\n", id, wait));

    std::vector<runner::Contribution> got;
    std::uint64_t tokens = 0;
    // A wait of 0 sends the letters and skips the watch altogether; the command then ends through
    // the "no reply" branch below.
    if (wait > 0) {
        std::set<fs::path> seen;
        // Time is counted in pauses of 3 seconds, not read from a clock: a wait of 120 gives at
        // most 40 polls, from elapsed 0 to 117. Time spent reading messages comes on top.
        for (std::uint64_t elapsed = 0; elapsed < wait; elapsed += 3) {
            auto paths = bus->inbox("chef");
            if (!paths) return io_other(files::error_text(paths.error()));
            for (const auto& path : *paths) {
                // Marked as seen before the subject is checked, so a message from another mission
                // is read and parsed once rather than at each poll.
                if (!seen.insert(path).second) continue;
                const message::Parsed msg = message::parse(files::read_text_or_empty(path));
                // The inbox may still hold replies to earlier missions. Only a subject containing
                // this id counts, as in the "re#" form that task_body dictates.
                if (msg.subject.find(id) == std::string::npos) continue;
                const std::uint64_t ts = runner::ts_from_path(path);
                // Both times are unsigned nanoseconds, so a message stamped before the start would
                // wrap to a huge delay; it counts as 0 instead. The division drops fractions: 2.9
                // seconds are shown as 2.
                const std::uint64_t delay = ts > start ? (ts - start) / 1'000'000'000 : 0;
                // A rough estimate of four characters per token, so 1000 characters count as 250.
                // It is based on the reply's text alone and leaves out the prompt.
                const std::uint64_t estimate = text::char_count(msg.body) / 4;
                tokens += estimate;
                write_out(fmt::format("   📩 {} · {}s · ~{} tk\n", msg.from, delay, estimate));
                got.push_back({msg.from, msg.body, delay});
            }
            // Ends the watch early once three matching replies are in. Messages are counted, not
            // distinct senders, so two replies from one agent count as two.
            if (got.size() >= 3) break;
            polling.sleep(3s);
        }
    }
    // Besides telling the user that nobody answered, this return guards the mean further down,
    // which divides by the number of replies.
    if (got.empty()) {
        write_out("\n(aucune réponse pour #" + id + " — sessions en ligne ? `vorlane sessions`)\n");
        return {};
    }
    write_out(fmt::format("\n🧠 qwen assemble {} contribution(s)…\n\n", got.size()));
    std::string prompt = "TÂCHE :\n" + task + "\n\nCONTRIBUTIONS DE L'ÉQUIPE :\n";
    std::uint64_t delays = 0;
    for (const auto& c : got) {
        prompt += "— " + c.agent + " :\n" + c.answer + "\n\n";
        delays += c.seconds;
    }
    prompt += "Assemble une réponse finale cohérente et complète (code + brèves notes).";
    auto answer = ollama::Ollama::make(std::string(kAssemblyModel)).generate(prompt, kAssemblySystem);
    // A failed assembly does not fail the command: the text naming the cause takes the place of
    // the result, and is broadcast and printed like one. The individual replies remain in the
    // chief's inbox.
    const std::string result =
        answer ? std::string(text::trim(*answer)) : "(assemblage indisponible : " + answer.error() + ")";
    (void)bus->broadcast("chef", "résultat#" + id, result);
    // The mean is an integer division: delays of 10, 20 and 25 seconds add up to 55 and are shown
    // as 18.
    write_out(fmt::format("📊 mission #{} : {} réponse(s) · ~{} tk (forfait) · délai moyen {}s\n", id, got.size(),
                          tokens, delays / got.size()));
    write_out("════════ RÉSULTAT FINAL (assemblé par qwen) ════════\n" + result + "\n");
    return {};
}

// Loads and checks the mission before anything is created, then lets the runner work while the
// observer prints and journals its events. The result is printed before the final completeness
// check, so the user sees the answer even when the command then fails.
CmdResult cmd_run(const Args& args) {
    if (args.empty()) return usage_exit("usage : vorlane run <mission.toml>");
    auto loaded = mission::read_file(args[0]);
    if (!loaded) return io_other(loaded.error());
    const mission::Mission& m = *loaded;
    if (auto lacking = mission::incomplete(m)) return usage_exit(*lacking);
    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    auto bus = bus::Bus::make(ws);
    if (!bus) return io_other(files::error_text(bus.error()));
    write_out("🎼 RUN mission — « " + text::escape_controls(m.task) +
              " »\n   équipe : " + text::escape_controls(text::join(m.agents, ", ")) + "\n\n");
    // This id groups the journal entries of the run. It is distinct from result->id, which names
    // the artefacts folder printed at the end.
    const std::string run_id = "cli" + std::to_string(message::unique_id());
    (void)diagnostics::record(ws, diagnostics::DiagnosticEvent::make("mission", "info", "mission_started",
                                                                     "mission CLI démarrée ; tâche non journalisée")
                                      .with_run(run_id)
                                      .with_state("running"));
    // Each event is journaled first and then shown; a failed journal write is ignored and does not
    // stop the mission. The visitor has no catch-all, so a new event kind will not compile until
    // it is handled here. The final event prints nothing because the synthesis is printed from the
    // result below.
    const auto observer = [&](runner::Event event) {
        (void)diagnostics::record_runner_event(ws, run_id, std::nullopt, event);
        std::visit(Overloaded{
                       [](const runner::Phase& e) { write_out("   … " + e.text + "\n"); },
                       [](const runner::AgentState& e) {
                           write_out(fmt::format("   [{}] {} · échéance {} · {}\n", e.agent,
                                                 runner::to_string(e.state), e.deadline_at, e.detail));
                       },
                       [](const runner::Response& e) {
                           write_out(fmt::format("   📩 {} · ~{} tk\n", e.agent, text::char_count(e.text) / 4));
                       },
                       [](const runner::Final&) {},
                       [](const runner::Ended&) {},  // the run's error is printed when it returns
                   },
                   event);
    };
    auto result = runner::run_mission(ws, *bus, m, observer);
    if (!result) return io_other(result.error());
    // The judge's verdict is shown for information and does not change the exit status: a
    // synthesis it refuses still ends in success if nothing was lost.
    const auto [line, detail] = judge::judge_code_legacy(ws.root / "judge", result->synthesis);
    write_out("════════ RÉSULTAT FINAL ════════\n" + result->synthesis + "\n\n");
    write_out(fmt::format("📊 #{} : {} réponse(s) · ~{} tk estimés · délai moyen {}s · juge : {} ({})\n", result->id,
                          result->contributions.size(), result->tokens, result->mean_delay_s, line, detail));
    write_out("📁 artefacts : " + shown_path(ws.root / "runs" / result->id) + "\n");
    // A run that could not write all it had to is not a success: what is
    // missing is named.
    if (auto lost = runner::incomplete(*result)) return io_other(*lost);
    return {};
}

}  // namespace vorlane
