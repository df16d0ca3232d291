#include "pilot/pane_client.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "pilot/pane_listing.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

constexpr std::size_t PROC_STAT_LIMIT = 4096;
constexpr std::size_t PROC_CMDLINE_LIMIT = 64 * 1024;
// How many parents are climbed from the foreground process towards the
// pinned client: a client's tool runs a few levels under it at most.
constexpr int MAX_CLIMB = 16;

constexpr std::string_view UNREADABLE = "le processus du panneau ";
constexpr std::string_view CHANGED_HEAD = "le client du panneau ";
constexpr std::string_view CHANGED_MIDDLE = " n'est plus celui que vorlane a vérifié avant d'y taper";

std::optional<process::ProcStat> stat_of(std::uint32_t pid, std::string& kept) {
    if (pid == 0) return std::nullopt;
    auto read = files::read_prefix("/proc/" + std::to_string(pid) + "/stat", PROC_STAT_LIMIT);
    if (!read) return std::nullopt;
    kept = std::move(*read);
    auto st = process::parse_proc_stat(kept);
    if (!st || st->ended() || !st->start_ticks) return std::nullopt;
    return st;
}

// A process as it runs now, with its group and its terminal's foreground group.
struct Running {
    PinnedProcess process;
    int group = 0;
    int foreground = 0;
};

// The process `pid` as it runs now, when it does.
std::optional<Running> running(std::uint32_t pid) {
    std::string kept;
    auto st = stat_of(pid, kept);
    if (!st) return std::nullopt;
    Running now{{pid, *st->start_ticks, {}, {}, st->start_stack}, st->pgrp, st->tpgid};
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    now.process.executable = std::filesystem::read_symlink(dir + "/exe", ec).string();
    // A program replaced on disk while it runs (an update) runs on: only an
    // exec makes it run another.
    constexpr std::string_view deleted = " (deleted)";
    if (now.process.executable.ends_with(deleted))
        now.process.executable.resize(now.process.executable.size() - deleted.size());
    now.process.arguments = files::read_prefix(dir + "/cmdline", PROC_CMDLINE_LIMIT).value_or(std::string());
    // Still the process of the first look, and still running the same
    // program: not one given its pid, nor one that executed meanwhile.
    auto again = stat_of(pid, kept);
    if (!again || again->start_ticks != st->start_ticks || again->start_stack != st->start_stack) return std::nullopt;
    return now;
}

// Whether `process` is `ancestor` or was started by it, a few levels down.
bool under(std::uint32_t process, const PinnedProcess& ancestor) {
    std::uint32_t pid = process;
    for (int climb = 0; climb < MAX_CLIMB && pid > 1; ++climb) {
        std::string kept;
        auto st = stat_of(pid, kept);
        if (!st) return false;
        if (pid == ancestor.pid) return *st->start_ticks == ancestor.start;
        pid = st->ppid > 0 ? static_cast<std::uint32_t>(st->ppid) : 0;
    }
    return false;
}

// What a look at a pane sees of it now.
struct PaneNow {
    std::string pane_id;
    Running pane;
};

Result<PaneNow> pane_as_seen(std::string_view pane_id, std::string_view pane_pid, bool dead) {
    if (dead) return fail("le panneau tmux cible est mort");
    const auto pid = text::parse_u32(pane_pid);
    auto pane = pid ? running(*pid) : std::nullopt;
    if (!pane) return fail(std::string(UNREADABLE) + std::string(pane_id) + " ne se laisse pas lire");
    return PaneNow{std::string(pane_id), std::move(*pane)};
}

Result<PaneNow> pane_now(std::string_view pane_id) {
    auto out = tmux_output({"display-message", "-p", "-t", std::string(pane_id), "#{pane_id}|#{pane_pid}|#{pane_dead}"},
                           "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("cible tmux introuvable : " + tmux_error_text(*out, pane_id));
    const std::string printed = text::decode_lossy(out->out);
    const auto fields = text::split(text::trim(printed), "|");
    if (fields.size() != 3) return fail("tmux ne dit pas quel processus tourne dans le panneau " + std::string(pane_id));
    return pane_as_seen(fields[0], fields[1], fields[2] == "1");
}

// The client of `agent` in the pane seen as `now`: the process of the
// terminal's foreground group that runs the agent's program, the earliest
// started when several do (a runtime and the program it starts), so that
// the shell or wrapper that started it is never taken for it; the group's
// leader when none does, the pane's process when that cannot be read.
PinnedProcess client_in(const PaneNow& now, std::string_view agent) {
    const int group = now.pane.foreground > 0 ? now.pane.foreground : now.pane.group;
    std::vector<std::uint32_t> members;
    if (client_recognisable(agent))
        process::scan_live_processes([&](std::uint32_t pid, const process::ProcStat& st) {
            if (st.pgrp == group) members.push_back(pid);
            return false;
        });
    std::optional<PinnedProcess> found;
    for (std::uint32_t pid : members) {
        auto member = running(pid);
        if (!member || member->group != group) continue;
        auto args = text::split(member->process.arguments, std::string_view("\0", 1));
        while (!args.empty() && args.back().empty()) args.pop_back();
        if (agent_of_arguments(args) != std::optional<std::string>(agent)) continue;
        if (!found || member->process.start < found->start ||
            (member->process.start == found->start && pid < found->pid))
            found = std::move(member->process);
    }
    if (found) return *found;
    if (group > 0)
        if (auto leader = running(static_cast<std::uint32_t>(group))) return leader->process;
    return now.pane.process;
}

// Whether the pane seen as `now` still has the client `pinned`.
bool same_client(const PaneClient& pinned, const PaneNow& now) {
    if (pinned.pane_id != now.pane_id || pinned.pane != now.pane.process) return false;
    const auto client = running(pinned.client.pid);
    if (!client || client->process != pinned.client) return false;
    // The client holds the terminal's foreground, or a process it started
    // does (a tool it runs in the foreground, in a group of its own).
    const int foreground = now.pane.foreground;
    if (foreground <= 0 || client->group == foreground) return true;
    return under(static_cast<std::uint32_t>(foreground), pinned.client);
}

struct Pinned {
    int depth = 0;
    PaneClient client;
};
std::mutex pins_lock;
std::map<std::string, Pinned> pins;

}  // namespace

std::string client_changed_text(std::string_view agent) {
    return std::string(CHANGED_HEAD) + "de " + std::string(agent) + std::string(CHANGED_MIDDLE) +
           " (relancé, remplacé ou quitté) : rien de plus n'y a été tapé ; ce que le nouveau programme y fait "
           "n'est pas le travail du run — relance le run pour que vorlane vérifie le panneau de nouveau";
}

bool client_changed(std::string_view error) {
    return error.starts_with(CHANGED_HEAD) && error.find(CHANGED_MIDDLE) != std::string_view::npos;
}

Result<ClientPin> ClientPin::take(std::string_view pane_id, std::string_view agent) {
    auto now = pane_now(pane_id);
    if (!now) return fail(now.error());
    const std::string name = text::ascii_lower(text::trim(agent));
    // Looked for before the pins are locked: a look through every process.
    std::optional<PinnedProcess> client;
    if (!pinned_client(now->pane_id)) client = client_in(*now, name);
    std::lock_guard guard(pins_lock);
    auto it = pins.find(now->pane_id);
    if (it == pins.end()) {
        // Pinned and let go by another road meanwhile.
        if (!client) client = client_in(*now, name);
        it = pins.emplace(now->pane_id, Pinned{0, {now->pane_id, name, now->pane.process, std::move(*client)}}).first;
    } else if (!same_client(it->second.client, *now)) {
        return fail(client_changed_text(it->second.client.agent));
    }
    ++it->second.depth;
    return ClientPin(now->pane_id);
}

ClientPin::ClientPin(ClientPin&& other) noexcept : pane_id_(std::exchange(other.pane_id_, std::string())) {}

ClientPin& ClientPin::operator=(ClientPin&& other) noexcept {
    if (this != &other) {
        release();
        pane_id_ = std::exchange(other.pane_id_, std::string());
    }
    return *this;
}

ClientPin::~ClientPin() { release(); }

void ClientPin::release() {
    if (pane_id_.empty()) return;
    std::lock_guard guard(pins_lock);
    if (auto it = pins.find(pane_id_); it != pins.end() && --it->second.depth <= 0) pins.erase(it);
    pane_id_.clear();
}

std::optional<PaneClient> pinned_client(std::string_view pane_id) {
    std::lock_guard guard(pins_lock);
    if (auto it = pins.find(std::string(pane_id)); it != pins.end()) return it->second.client;
    return std::nullopt;
}

namespace {

// Whether `now` (or why it cannot be told) is the client `pinned`.
Result<void> still_pinned(const PaneClient& pinned, const Result<PaneNow>& now) {
    // A pane tmux no longer shows, or shows dead, is refused by tmux at the
    // key itself, in its own words.
    if (!now && !now.error().starts_with(UNREADABLE)) return fail(now.error());
    if (!now || !same_client(pinned, *now)) return fail(client_changed_text(pinned.agent));
    return {};
}

}  // namespace

Result<void> check_pinned_client(std::string_view pane_id) {
    auto pinned = pinned_client(pane_id);
    if (!pinned) return {};
    return still_pinned(*pinned, pane_now(pane_id));
}

Result<std::optional<PaneClient>> check_pinned_client_as_seen(std::string_view pane_id, std::string_view pane_pid,
                                                              bool dead) {
    auto pinned = pinned_client(pane_id);
    if (!pinned) return std::nullopt;
    if (auto same = still_pinned(*pinned, pane_as_seen(pane_id, pane_pid, dead)); !same) return fail(same.error());
    return pinned;
}

}  // namespace vorlane::pilot
