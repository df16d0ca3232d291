/*
 * Runs the command-line words that pass messages between agents and that list agents, roles and
 * sessions. Words that write or wait first get an ensured workspace, while inbox, role and
 * sessions merely open the one there is. Messages go through a bus built on the workspace root,
 * and what is printed from arguments, sessions or message headers passes through `one_line`, so
 * that each value stays on its line. Joining ties the parts together: it registers a session named
 * model@project, then polls the inbox of that same name, which is also the name that others send
 * to.
 */
#include "cli/bus_commands.hpp"

#include <cstdio>
#include <filesystem>
#include <set>

#include <fmt/core.h>

#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/config.hpp"
#include "workspace/message.hpp"
#include "workspace/roles.hpp"
#include "workspace/session.hpp"

namespace vorlane {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> file_error(const std::error_code& ec) { return io_other(files::error_text(ec)); }

// The workspace error is handed on as it came, without `io_other`; the callers do the same with
// the result.
Result<bus::Bus> open_bus() {
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    return bus::Bus{ws->root};
}

// The bus of a word that only reads it: what exists is read, nothing is made.
Result<bus::Bus> read_bus() {
    auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    return bus::Bus{ws->root};
}

// A one-line value from an argument or a file, its control characters
// escaped (line breaks included).
std::string one_line(std::string_view value) { return text::escape_controls(value); }

// The arguments from `from` on, joined with single spaces.
std::string join_from(const Args& args, std::size_t from) {
    // Keeps `begin() + from` inside the vector. A send with just an agent and a subject asks for
    // index 2 of 2 arguments and gets an empty body.
    if (args.size() <= from) return {};
    return text::join(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()), " ");
}

}  // namespace

// The agent's name and the header are checked before `open_bus`, so a refused message leaves no
// workspace made on its behalf. With the arguments `grok salut a b`, the subject is "salut" and
// the body "a b".
CmdResult cmd_send(const Args& args) {
    if (args.size() < 2) return usage_exit("usage : vorlane send <agent> <sujet> [corps…]");
    const std::string& agent = args[0];
    if (!bus::is_agent_name(agent)) return io_other(bus::invalid_agent_name(agent));
    const std::string from = me();
    if (auto ok = message::check_header(from, args[1], agent); !ok) return io_other(ok.error());
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    auto path = bus->send(from, agent, args[1], join_from(args, 2));
    if (!path) return io_other(bus::write_refusal(*bus, false, path.error()));
    write_out(fmt::format("→ envoyé à {} : {}\n", one_line(agent), shown_path(*path)));
    return {};
}

CmdResult cmd_broadcast(const Args& args) {
    if (args.empty()) return usage_exit("usage : vorlane broadcast <sujet> [corps…]");
    const std::string from = me();
    // No recipient is given to the check here, unlike in `cmd_send`; the flag `true` passed to
    // `write_refusal` below likewise marks the broadcast case.
    if (auto ok = message::check_header(from, args[0]); !ok) return io_other(ok.error());
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    auto path = bus->broadcast(from, args[0], join_from(args, 1));
    if (!path) return io_other(bus::write_refusal(*bus, true, path.error()));
    write_out(fmt::format("📢 chat global : {}\n", shown_path(*path)));
    return {};
}

CmdResult cmd_inbox(const Args& args) {
    const std::string agent = args.empty() ? me() : args[0];
    auto bus = read_bus();
    if (!bus) return std::unexpected(bus.error());
    auto paths = bus->inbox_if_made(agent);
    if (!paths) return file_error(paths.error());
    if (paths->empty()) {
        write_out(fmt::format("inbox {} : vide\n", one_line(agent)));
        return {};
    }
    write_out(fmt::format("inbox {} : {} message(s)\n", one_line(agent), paths->size()));
    for (const auto& p : *paths) write_out(fmt::format("  {}\n", shown_path(p)));
    return {};
}

CmdResult cmd_watch(const Args& args, const WatchTiming& timing) {
    const std::string agent = args.empty() ? me() : args[0];
    // The workspace is checked, and the bus made, before the watch says it
    // starts.
    auto bus = open_bus();
    if (!bus) return std::unexpected(bus.error());
    write_out(fmt::format("veille inbox {} (Ctrl-C pour stopper)…\n", one_line(agent)));
    // The watch may block for long, and a piped stdout is buffered: without the flush the starting
    // line could appear only once the wait is over.
    std::fflush(stdout);
    auto found = bus->watch(agent, timing.poll, timing.limit, timing.sleep);
    if (!found) return file_error(found.error());
    // Two layers are unwrapped: the outer result carries a file error, handled above, and the
    // inner optional is empty when the limit passed with no message, which still counts as
    // success.
    if (*found) write_out(fmt::format("📬 nouveau : {}\n", shown_path(**found)));
    else write_out("(deadline atteinte, rien reçu)\n");
    return {};
}

CmdResult cmd_roster(const Args&) {
    std::string out = "Roster Vorlane :\n";
    for (const auto& a : agent::roster()) {
        const bool cloud = a.kind == agent::AgentKind::Cloud;
        out += fmt::format("  {} {} [{}, {}]{}\n", text::pad_end(a.name, 8), text::pad_end(a.display_name, 16),
                           agent::to_string(a.kind), cloud ? "forfait" : "gratuit",
                           a.model ? " · " + *a.model : std::string());
    }
    write_out(out);
    return {};
}

CmdResult cmd_role(const Args& args) {
    std::optional<roles::Role> role;
    // An absent and an unknown word both leave `role` empty and end in the usage text. The test
    // below compares enum positions, so it relies on the five accepted roles being declared up to
    // and including `Bulk`; reordering the enum would change what is accepted.
    if (!args.empty()) role = roles::parse_role(args[0]);
    // Only the five roles of a single agent are asked for here.
    if (!role || static_cast<int>(*role) > static_cast<int>(roles::Role::Bulk))
        return usage_exit("usage : vorlane role <reasoner|coder|researcher|verifier|bulk>");
    const auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    const auto ledger = roles::SkillLedger::load(*ws);
    const std::string_view shown = roles::display_name(*role);
    if (auto best = ledger.best_for(*role))
        write_out(fmt::format("meilleur agent mesuré pour {} : {}\n", shown, *best));
    else
        write_out(fmt::format("aucune mesure encore pour {} (ledger vide — à peupler)\n", shown));
    return {};
}

CmdResult cmd_sessions(const Args&) {
    const auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    // Read once, so that every session in the list is judged live or not against the same instant.
    const std::uint64_t now = message::now_stamp();
    const auto sessions = session::list(*ws);
    if (sessions.empty()) {
        write_out("aucune session — dans chaque fenêtre : vorlane join <modèle> [--project nom]\n");
        return {};
    }
    std::string out = "Sessions d'IA enregistrées :\n";
    for (const auto& s : sessions)
        out += fmt::format("  {} {} projet={} {}\n", session::is_live(s, now) ? "🟢" : "⚪",
                           text::pad_end(one_line(s.name), 26), text::pad_end(one_line(s.project), 16), one_line(s.cwd));
    write_out(out);
    return {};
}

CmdResult cmd_join(const Args& args, const JoinLoop& loop) {
    std::string model;
    std::string project;
    // The first word that is not an option is the model and later ones are ignored. A repeated
    // `--project` keeps its last value, and one without a value ends the parsing, leaving the
    // project to be taken from the current folder.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--project") {
            if (i + 1 >= args.size()) break;
            project = args[++i];
        } else if (model.empty()) {
            model = args[i];
        }
    }
    if (model.empty()) return usage_exit("usage : vorlane join <modèle> [--project nom]");

    std::error_code ec;
    // When the current folder cannot be read, `cwd` is empty and the project becomes "divers". The
    // root folder gives "divers" too, as its path has no file name.
    const fs::path here = fs::current_path(ec);
    const std::string cwd = ec ? std::string() : text::decode_lossy(here.native());
    if (project.empty()) {
        const std::string last = ec ? std::string() : text::decode_lossy(here.filename().native());
        project = last.empty() ? "divers" : last;
    }
    // For example, `join grok` run in `/home/u/demo` gives "grok@demo".
    const std::string name = model + "@" + project;
    // The name becomes the session's file name and its inbox prefix.
    if (!files::is_safe_name_part(name)) return io_other("nom de session invalide : « " + one_line(name) + " »");

    const auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    if (auto ok = session::register_session(*ws, name, model, project, cwd); !ok) return file_error(ok.error());
    auto bus = bus::Bus::make(*ws);
    if (!bus) return file_error(bus.error());

    write_out(fmt::format("🔌 Session « {} » enregistrée (modèle {}, projet {}).\n", one_line(name), one_line(model), one_line(project)));
    write_out(fmt::format("   Inbox unique : TO-{}\n", one_line(text::upper(name))));
    write_out("   En veille — réponds à une mission via :\n");
    write_out(fmt::format("     VORLANE_ME={} vorlane send chef \"re#<id-mission>\" \"<...>\"\n\n", one_line(name)));
    std::fflush(stdout);

    // Paths already printed by this run, since a message may be listed again at the next pass. The
    // set lives in memory only, so a new join prints again whatever the inbox still lists.
    std::set<fs::path> shown;
    // A failed heartbeat is ignored and the loop goes on, whereas an inbox that cannot be read
    // ends the command with its error.
    while (true) {
        (void)session::heartbeat(*ws, name);
        auto paths = bus->inbox(name);
        if (!paths) return file_error(paths.error());
        for (const auto& p : *paths) {
            if (!shown.insert(p).second) continue;
            const auto msg = message::parse(files::read_text_or_empty(p));
            write_out(fmt::format("📨 MISSION [{}] de {} :\n{}\n\n", one_line(msg.subject), one_line(msg.from), msg.body));
        }
        std::fflush(stdout);
        // Asked after the pass, so the inbox is read at least once even when the loop is told to
        // stop at once, and no pause follows the last pass.
        if (!loop.keep_going()) return {};
        loop.sleep(loop.pause);
    }
}

}  // namespace vorlane
