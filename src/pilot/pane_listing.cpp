#include "pilot/pane_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "pilot/launch_flags.hpp"
#include "pilot/pane_keys.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vorlane::pilot {

namespace {

constexpr unsigned PROBE_HISTORY = 90;
constexpr std::size_t PROC_STAT_LIMIT = 4096;
constexpr std::size_t PROC_CMDLINE_LIMIT = 64 * 1024;

// Maximal runs of ASCII letters and digits, lower-cased.
std::vector<std::string> ascii_words(std::string_view s) {
    std::vector<std::string> words;
    std::string current;
    for (char c : s) {
        if (text::is_ascii_alnum(c)) {
            current.push_back(c);
        } else if (!current.empty()) {
            words.push_back(text::ascii_lower(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(text::ascii_lower(current));
    return words;
}

bool has_word(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// "zudar", "grok", "kimi" or "codex" named by one of the words, in that order
// of precedence (grok is tested before kimi and codex).
std::optional<std::string> agent_of_words(const std::vector<std::string>& words) {
    if (has_word(words, "zudar") || has_word(words, "claude")) return "zudar";
    for (std::string_view agent : {"grok", "kimi", "codex"})
        if (has_word(words, agent)) return std::string(agent);
    return std::nullopt;
}

// The client a runtime runs, from its script: the script's file name, else
// the npm package it lies in (the path after the last "node_modules"). The
// folders above the package are never read: a project folder named after a
// client says nothing of what runs.
std::optional<std::string> agent_of_script(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].starts_with("-")) continue;  // the runtime's own options
        const std::filesystem::path script(args[i]);
        if (auto agent = agent_of_words(ascii_words(script.filename().string()))) return agent;
        // The package folder: one name after the last "node_modules", two for a scoped "@scope/name".
        std::vector<std::string> package;
        bool in_package = false;
        for (const auto& part : script.parent_path()) {
            if (part == "node_modules") {
                in_package = true;
                package.clear();
            } else if (in_package) {
                package.push_back(part.string());
            }
        }
        const std::size_t keep = !package.empty() && package.front().starts_with("@") ? 2 : 1;
        std::vector<std::string> words;
        for (std::size_t k = 0; k < package.size() && k < keep; ++k)
            for (auto& w : ascii_words(package[k])) words.push_back(std::move(w));
        if (auto agent = agent_of_words(words)) return agent;
        return std::nullopt;
    }
    return std::nullopt;
}

// Whether tmux would only answer that there is no server: tmux is on the PATH
// and the socket it would reach (the one $TMUX names inside tmux, else the
// default one in the folder "tmux-{uid}" under $TMUX_TMPDIR or /tmp) does not
// exist. Starting tmux costs far more than a look at the socket, and the
// desktop lists panes every few seconds even when no agent session exists.
// Only the plain case is answered here; tmux itself is asked whenever its own
// rules would decide: a $TMUX_TMPDIR that names no folder (tmux then looks
// elsewhere), a socket folder it would refuse (not a folder, not this user's,
// open to others) or could not create, a socket that exists, or a tmux that
// cannot be found.
bool tmux_socket_absent() {
    const char* search = std::getenv("PATH");
    if (search == nullptr) return false;
    bool found = false;
    for (const auto& dir : text::split(search, ":")) {
        if (dir.empty()) continue;
        if (::access((std::filesystem::path(dir) / "tmux").c_str(), X_OK) == 0) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    std::filesystem::path socket;
    struct stat st {};
    const char* inside = std::getenv("TMUX");
    if (inside != nullptr && *inside != '\0' && *inside != ',') {
        const std::string value(inside);
        socket = value.substr(0, value.find(','));
    } else {
        const char* tmpdir = std::getenv("TMUX_TMPDIR");
        const std::filesystem::path base(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
        if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        const std::filesystem::path folder = base / ("tmux-" + std::to_string(::getuid()));
        if (::lstat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & S_IRWXO) != 0) return false;
        } else if (errno != ENOENT || ::access(base.c_str(), W_OK | X_OK) != 0) {
            return false;
        }
        socket = folder / "default";
    }
    return ::stat(socket.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<std::string> foreground_arguments_of(std::uint32_t pane_pid);

std::string listing_format() {
    const std::string s(PANE_FIELD_SEPARATOR);
    return "#{pane_id}" + s + "#{session_name}:#{window_index}.#{pane_index}" + s + "#{pane_current_path}" + s +
           "#{pane_current_command}" + s + "#{pane_dead}";
}

}  // namespace

bool is_pane_id(std::string_view id) {
    return id.size() >= 2 && id.size() <= 21 && id.front() == '%' &&
           std::all_of(id.begin() + 1, id.end(), text::is_ascii_digit);
}

std::string pane_address(const TmuxPaneInfo& pane) {
    return validate_tmux_target(pane.target) ? pane.target : pane.pane_id;
}

std::vector<TmuxPaneInfo> parse_tmux_pane_listing(std::string_view output) {
    std::vector<TmuxPaneInfo> panes;
    for (std::string_view line : text::lines(output)) {
        auto fields = text::split(line, PANE_FIELD_SEPARATOR);
        if (fields.size() != 5 || fields[4] == "1") continue;
        // Every pane is reached by its id; its session's name, whatever it
        // holds (a blank, an accent, a quote, markup), is only shown.
        if (!is_pane_id(fields[0])) continue;
        panes.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])});
    }
    std::stable_sort(panes.begin(), panes.end(),
                     [](const TmuxPaneInfo& a, const TmuxPaneInfo& b) { return a.target < b.target; });
    return panes;
}

Result<std::vector<TmuxPaneInfo>> list_tmux_panes() {
    if (tmux_socket_absent()) return std::vector<TmuxPaneInfo>{};
    auto out = tmux_output({"list-panes", "-a", "-F", listing_format()}, "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) {
        if (tmux_no_server(out->err)) return std::vector<TmuxPaneInfo>{};
        return fail(tmux_error_text(*out));
    }
    return parse_tmux_pane_listing(text::decode_lossy(out->out));
}

std::vector<std::string> tmux_server_unreachable(const std::vector<std::string>& sessions) {
    std::vector<std::string> why;
    if (sessions.empty()) return why;
    auto out = tmux_output({"list-sessions", "-F", "#{session_name}"}, "tmux indisponible");
    if (out && (out->success() || !tmux_unreachable(out->err))) return why;
    for (const std::string& session : sessions) why.push_back(out ? tmux_error_text(*out, session) : out.error());
    return why;
}

bool client_recognisable(std::string_view agent) {
    return agent_of_words({std::string(agent)}) == std::optional<std::string>(agent);
}

std::optional<std::string> tmux_pane_agent(const TmuxPaneInfo& pane) {
    if (auto agent = agent_of_pane(pane, {})) return agent;
    if (!has_word(ascii_words(pane.current_command), "node")) return std::nullopt;
    return agent_of_pane(pane, pane_foreground_arguments(pane.pane_id));
}

std::optional<std::string> pane_client_name(const TmuxPaneInfo& pane, bool with_kimi) {
    const std::string named = text::ascii_lower(pane.target + " " + pane.current_command);
    if (text::contains(named, "grok")) return "grok";
    if (text::contains(named, "codex")) return "codex";
    if (text::contains(named, "zudar") || text::contains(named, "claude")) return "zudar";
    if (with_kimi && text::contains(named, "kimi")) return "kimi";
    auto agent = tmux_pane_agent(pane);
    if (agent && *agent == "kimi" && !with_kimi) return std::nullopt;
    return agent;
}

std::optional<std::string> agent_of_pane(const TmuxPaneInfo& pane, const std::vector<std::string>& foreground) {
    const auto command = ascii_words(pane.current_command);
    if (auto agent = agent_of_words(command)) return agent;
    if (!has_word(command, "node")) return std::nullopt;
    const auto target = ascii_words(pane.target);
    if (!target.empty() && target.front() == "vorlane" && has_word(target, "codex")) return "codex";
    return agent_of_script(foreground);
}

std::optional<std::string> agent_of_arguments(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const auto program = ascii_words(std::filesystem::path(args.front()).filename().string());
    if (auto agent = agent_of_words(program)) return agent;
    if (!has_word(program, "node")) return std::nullopt;
    return agent_of_script(args);
}

std::vector<std::string> pane_foreground_arguments(std::string_view target) {
    if (!validate_tmux_target(target)) return {};
    auto out = tmux_output({"display-message", "-p", "-t", std::string(target), "#{pane_pid}"}, "tmux indisponible");
    if (!out || !out->success()) return {};
    const std::string printed = text::decode_lossy(out->out);
    const auto pane_pid = text::parse_u32(text::trim(printed));
    if (!pane_pid) return {};
    return foreground_arguments_of(*pane_pid);
}

namespace {

std::vector<std::string> foreground_arguments_of(std::uint32_t pane_pid) {
    if (pane_pid == 0) return {};
    // The eighth field of /proc/PID/stat, counted after the command name in
    // parentheses (which may itself hold spaces and parentheses), is the
    // foreground process group of the process's terminal.
    auto stat = files::read_prefix("/proc/" + std::to_string(pane_pid) + "/stat", PROC_STAT_LIMIT);
    if (!stat) return {};
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return {};
    const auto fields = text::split_whitespace(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 6) return {};
    const auto group = text::parse_u32(fields[5]);
    if (!group || *group == 0) return {};
    auto cmdline = files::read_prefix("/proc/" + std::to_string(*group) + "/cmdline", PROC_CMDLINE_LIMIT);
    if (!cmdline) return {};
    std::vector<std::string> args = text::split(*cmdline, std::string_view("\0", 1));
    while (!args.empty() && args.back().empty()) args.pop_back();
    return args;
}

}  // namespace

bool tmux_path_is_within_project(const std::filesystem::path& pane_path, const std::filesystem::path& project) {
    std::error_code ec;
    const auto pane = std::filesystem::canonical(pane_path, ec);
    if (ec) return false;
    const auto root = std::filesystem::canonical(project, ec);
    if (ec) return false;
    auto p = pane.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == pane.end() || *p != *r) return false;
    return true;
}

std::optional<std::string> tmux_project_id(const std::filesystem::path& pane_path,
                                           const std::vector<projects::ProjectProfile>& profiles) {
    const projects::ProjectProfile* best = nullptr;
    for (const auto& p : profiles) {
        if (!p.configured || !tmux_path_is_within_project(pane_path, p.local_path)) continue;
        if (!best || p.local_path.size() >= best->local_path.size()) best = &p;
    }
    if (!best) return std::nullopt;
    return best->id;
}

std::string alternate_screen_note(std::string_view agent) {
    std::string note = " — écran alternatif de tmux, sans historique : une réponse plus haute que le panneau y perd son début ; ";
    if (agent == "codex") return note + "relance codex avec --no-alt-screen";
    if (agent == "zudar") return note + "vorlane la lit alors dans la session que claude garde sous ~/.claude/projects";
    return note + "relance le client hors de l'écran alternatif";
}

namespace {

TmuxClientReadiness readiness_of(std::string_view agent, const PaneView& screen, bool marked) {
    TmuxClientReadiness readiness = classify_view(agent, screen);
    if (marked) readiness = as_marked_worker(std::move(readiness), agent, screen.visible);
    if (screen.alternate_screen) readiness.detail += alternate_screen_note(agent);
    return readiness;
}

// The separate sections of one tmux call's output, per agent pane: the line
// "{mark} {pane id} {height}|{paste mark}|{record of the prompt typed}|{alternate screen}|{time of
// vorlane's last own key}|{cursor shown}|{cursor x}|{cursor y}|{width}", a line "{mark} client|…" per client of
// the server (`clients_command`), the pane's worker mark (a line, or nothing
// when unset), the line "{mark}", then the pane's capture, the line
// "{mark} drawn", then its visible rows with their attributes. The mark is random, so
// no screen can hold its lines. False when the output is not that, pane for
// pane.
bool read_agent_screens(std::string_view output, const std::string& mark, std::vector<AgentPane>& panes) {
    std::size_t pos = 0, start = 0;
    const auto next_line = [&](std::string_view& line) {
        start = pos;
        if (pos >= output.size()) return false;
        const std::size_t nl = output.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? output.size() : nl;
        line = output.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        return true;
    };
    std::string_view line;
    bool have = next_line(line);
    for (AgentPane& p : panes) {
        const std::string head = mark + " " + p.pane.pane_id + " ";
        if (!have || !line.starts_with(head)) return false;
        const auto fields = text::split(line.substr(head.size()), "|");
        const auto height = fields.size() == 9 ? text::parse_u32(fields[0]) : std::nullopt;
        if (!height) return false;
        std::vector<ClientKeys> clients;
        const std::string client_prefix = mark + " client";
        while ((have = next_line(line)))
            if (auto client = client_line(line, client_prefix, p.pane.pane_id))
                clients.push_back(std::move(*client));
            else
                break;
        std::string worker;
        if (have && line != mark) {
            worker = std::string(text::trim(line));
            have = next_line(line);
        }
        if (!have || line != mark) return false;
        const std::size_t from = pos;
        while ((have = next_line(line)) && !line.starts_with(mark + " ")) {
        }
        const std::size_t to = have ? start : output.size();
        // Then the visible rows as drawn, with their attributes.
        if (!have || line != mark + " drawn") return false;
        const std::size_t drawn_from = pos;
        while ((have = next_line(line)) && !line.starts_with(mark + " ")) {
        }
        const std::size_t drawn_to = have ? start : output.size();
        constexpr std::string_view PREFIX = "write:";
        const bool marked = worker.starts_with(PREFIX) && worker == worker_mark_value(p.agent);
        PaneView view = pane_view(std::string(output.substr(from, to - from)), *height);
        view.paste_mark = fields[1] == "1";
        view.typed_digest = std::string(text::trim(fields[2]));
        view.alternate_screen = text::trim(fields[3]) == "1";
        const PersonKeys keys = person_keys_into(p.pane.pane_id, clients);
        view.person_keys_since_own = person_key_since(keys, fields[4]);
        view.person_key_seen = person_key_since(keys, own_key_second(fields[4]));
        view.person_keys_unsure = keys.unsure;
        view.prompt_taken = own_prompt_taken(fields[4]);
        view.pane_id = p.pane.pane_id;
        view.cursor_shown = text::trim(fields[5]) == "1";
        view.cursor_x = text::parse_u32(text::trim(fields[6])).value_or(0);
        view.cursor_y = text::parse_u32(text::trim(fields[7])).value_or(0);
        view.width = text::parse_u32(text::trim(fields[8])).value_or(0);
        load_typed_whole(view);
        drop_drawn_hint(view, output.substr(drawn_from, drawn_to - drawn_from));
        p.readiness = readiness_of(p.agent, view, marked);
    }
    return !have;
}

}  // namespace

Result<TmuxClientReadiness> inspect_tmux_client(std::string_view target, std::string_view agent) {
    if (auto ok = validate_tmux_target(target); !ok) return fail(ok.error());
    auto screen = capture_tmux_view(target, PROBE_HISTORY, "préflight tmux impossible");
    if (!screen) return fail(screen.error());
    auto marked = tmux_worker_profile_matches(target, agent);
    if (!marked) return fail(marked.error());
    return readiness_of(agent, *screen, *marked);
}

namespace {

// The agent panes of the previous snapshot, in order: the next one reads
// their screens in its listing's call, and needs no second call while they
// stay the same.
std::mutex known_lock;
std::vector<std::string> known_agent_panes;

// Appends to a tmux command sequence the reads of each pane's height, worker
// mark and screen, in the sections that read_agent_screens reads.
void append_screen_reads(std::vector<std::string>& args, const std::vector<std::string>& ids, const std::string& mark) {
    for (const std::string& id : ids) {
        if (!args.empty()) args.emplace_back(";");
        for (std::string a : {std::string("display-message"), std::string("-p"), std::string("-t"), id,
                              mark + " #{pane_id} #{pane_height}|#{" + std::string(PASTE_MARK_OPTION) + "}|#{" +
                                  std::string(TYPED_OPTION) + "}|#{alternate_on}|#{" + std::string(OWN_KEY_OPTION) +
                                  "}|#{cursor_flag}|#{cursor_x}|#{cursor_y}|#{pane_width}",
                              std::string(";")})
            args.push_back(std::move(a));
        for (std::string& a : clients_command(mark + " client")) args.push_back(std::move(a));
        for (std::string a : {std::string(";"), std::string("show-options"),
                              std::string("-q"), std::string("-p"), std::string("-v"), std::string("-t"), id,
                              std::string(WORKER_MARK_OPTION), std::string(";"), std::string("display-message"),
                              std::string("-p"), mark, std::string(";"), std::string("capture-pane"),
                              std::string("-p"), std::string("-S"), "-" + std::to_string(PROBE_HISTORY),
                              std::string("-t"), id, std::string(";"), std::string("display-message"),
                              std::string("-p"), mark + " drawn", std::string(";"), std::string("capture-pane"),
                              std::string("-p"), std::string("-e"), std::string("-t"), id})
            args.push_back(std::move(a));
    }
}

std::vector<std::string> pane_ids(const std::vector<AgentPane>& panes) {
    std::vector<std::string> ids;
    for (const AgentPane& p : panes) ids.push_back(p.pane.pane_id);
    return ids;
}

}  // namespace

Result<std::vector<AgentPane>> inspect_agent_panes() {
    const std::string separator(PANE_FIELD_SEPARATOR);
    const std::string mark = "VORLANE-" + random::hex(12);
    std::vector<std::string> known;
    {
        std::lock_guard guard(known_lock);
        if (tmux_socket_absent()) {
            known_agent_panes.clear();
            return std::vector<AgentPane>{};
        }
        known = known_agent_panes;
    }
    // The listing, then the screens of the panes the previous snapshot found;
    // a call that printed no listing at all is made again with the listing
    // alone, so that a read that tmux refused never hides the panes.
    std::optional<platform::Output> out;
    for (;;) {
        std::vector<std::string> args = {"list-panes", "-a", "-F", listing_format() + separator + "#{pane_pid}"};
        append_screen_reads(args, known, mark);
        auto called = tmux_output(std::move(args), "tmux indisponible");
        if (!called) return fail(called.error());
        out = std::move(*called);
        if (out->success() || !out->out.empty() || known.empty()) break;
        known.clear();
    }
    const std::string printed = text::decode_lossy(out->out);
    const std::string first_section = mark + " ";
    std::size_t sections = printed.starts_with(first_section) ? 0 : printed.find("\n" + first_section);
    if (sections != 0) sections = sections == std::string::npos ? printed.size() : sections + 1;
    const std::string_view listed = std::string_view(printed).substr(0, sections);
    if (!out->success() && listed.empty()) {
        {
            std::lock_guard guard(known_lock);
            known_agent_panes.clear();
        }
        if (tmux_no_server(out->err)) return std::vector<AgentPane>{};
        return fail(tmux_error_text(*out));
    }
    // Each line is a listing line followed by the pane's process id.
    std::string listing;
    std::vector<std::pair<std::string, std::uint32_t>> pids;
    for (std::string_view line : text::lines(listed)) {
        const auto last = line.rfind(separator);
        if (last == std::string_view::npos) continue;
        const std::string_view head = line.substr(0, last);
        const auto id_end = head.find(separator);
        if (const auto pid = text::parse_u32(line.substr(last + separator.size())); pid && id_end != std::string_view::npos)
            pids.emplace_back(std::string(head.substr(0, id_end)), *pid);
        listing.append(head);
        listing += '\n';
    }
    std::vector<AgentPane> found;
    for (TmuxPaneInfo& pane : parse_tmux_pane_listing(listing)) {
        auto agent = agent_of_pane(pane, {});
        if (!agent && has_word(ascii_words(pane.current_command), "node")) {
            const auto it = std::find_if(pids.begin(), pids.end(), [&](const auto& p) { return p.first == pane.pane_id; });
            if (it != pids.end()) agent = agent_of_pane(pane, foreground_arguments_of(it->second));
        }
        if (agent) found.push_back({std::move(pane), std::move(*agent), TmuxClientReadiness{}});
    }
    const std::vector<std::string> ids = pane_ids(found);
    {
        std::lock_guard guard(known_lock);
        known_agent_panes = ids;
    }
    if (found.empty()) return found;
    // The same agent panes as before: their screens came with the listing.
    if (out->success() && ids == known &&
        read_agent_screens(std::string_view(printed).substr(sections), mark, found))
        return found;

    std::vector<std::string> reads;
    append_screen_reads(reads, ids, mark);
    auto screens = tmux_output(std::move(reads), "préflight tmux impossible");
    if (!screens || !screens->success() ||
        !read_agent_screens(text::decode_lossy(screens->out), mark, found)) {
        for (AgentPane& p : found) p.readiness = inspect_tmux_client(p.pane.pane_id, p.agent);
    }
    return found;
}

}  // namespace vorlane::pilot
