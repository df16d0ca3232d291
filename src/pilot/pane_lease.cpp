#include "pilot/pane_lease.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "pilot/channel.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::pilot {

namespace {

constexpr std::chrono::milliseconds LEASE_POLL{100};
constexpr std::chrono::milliseconds MODE_POLL{200};
// Printed by the command list that types, to tell what it did.
constexpr std::string_view RAN = "vorlane-ran";
constexpr std::string_view IN_MODE = "vorlane-mode ";

// The panes this process holds: how many times, under which owner text.
// A road holds its pane from its first look to its end, and the steps it
// calls (a send, a clearing) take it again, on whatever thread they run.
struct Held {
    int depth = 0;
    std::string owner;
};
std::mutex held_lock;
std::map<std::string, Held> held;

std::string first_line(const platform::Output& out) {
    const std::string text = text::decode_lossy(out.out);
    return std::string(text::trim(std::string_view(text).substr(0, text.find('\n'))));
}

// Sets the lease to `owner` when it reads `expected` now (empty: no lease),
// in one tmux call, and gives back what it reads after.
Result<std::string> swap_lease(const std::string& pane, std::string_view expected, const std::string& owner) {
    const std::string option(LEASE_OPTION);
    // tmux runs the set only when its test holds: no lease at all, or the
    // very one expected.
    const std::string test = expected.empty() ? "#{?#{" + option + "},0,1}"
                                              : "#{==:#{" + option + "}," + std::string(expected) + "}";
    auto out = tmux_output({"if-shell", "-F", "-t", pane, test, tmux_command_list({{"set-option", "-p", "-t", pane, option, owner}}),
                            ";", "display-message", "-p", "-t", pane, "#{" + option + "}"},
                           "bail tmux du panneau");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("bail tmux du panneau " + pane + " : " + tmux_error_text(*out));
    return first_line(*out);
}

void give_back(const std::string& pane, const std::string& owner) {
    const std::string option(LEASE_OPTION);
    (void)tmux_output({"if-shell", "-F", "-t", pane, "#{==:#{" + option + "}," + owner + "}",
                       tmux_command_list({{"set-option", "-p", "-u", "-t", pane, option}})},
                      "bail tmux du panneau");
}

// Whether a lease's owner text names a holder that is gone: a process that
// ended, this very process while it holds no such lease (one it failed to
// give back), or a text no vorlane process writes.
bool holder_gone(std::string_view owner) {
    const auto holder = interprocess_lock::parse_owner(owner);
    if (!holder.pid || !holder.start_ticks || !holder.pid_namespace) return true;
    if (*holder.pid == static_cast<std::uint32_t>(::getpid())) {
        std::lock_guard guard(held_lock);
        for (const auto& [pane, entry] : held)
            if (entry.owner == owner) return false;
        return true;
    }
    return interprocess_lock::exact_holder_gone(holder);
}

// An owner text that can stand in a tmux format as it is: one vorlane wrote.
bool plain_owner(std::string_view owner) {
    if (owner.empty()) return false;
    for (char c : owner)
        if (!text::is_ascii_alnum(c) && c != ':' && c != '-') return false;
    return true;
}

std::string holder_words(std::string_view owner) {
    const auto holder = interprocess_lock::parse_owner(owner);
    if (!holder.pid) return "détenteur inconnu";
    return "pid " + std::to_string(*holder.pid);
}

// One argument of a tmux command string, quoted so that tmux's parser gives
// it back as it is (no comment, no variable, no escape inside single quotes).
std::string tmux_quoted(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace

std::string tmux_command_list(const std::vector<TmuxCommand>& commands) {
    std::string out;
    for (const TmuxCommand& command : commands) {
        if (!out.empty()) out += " ; ";
        for (std::size_t i = 0; i < command.size(); ++i) {
            if (i) out += ' ';
            out += tmux_quoted(command[i]);
        }
    }
    return out;
}

namespace {

// A character of a tmux target (validate_tmux_target's set).
bool target_char(char c) {
    return text::is_ascii_alnum(c) || c == '%' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
}

// The channel's errors that name their pane right after their kind:
// "agent_error:{kind}:{pane}:…", and "agent_error:busy:{pane} — …".
constexpr std::string_view PANE_KINDS[] = {"capture_before_send", "capture_wait", "set_buffer", "paste_mark",
                                           "paste",               "enter",        "clear_draft", "busy"};
constexpr std::string_view ERROR_HEAD = "agent_error:";

// Whether `at` in `text` is the pane's place of such an error.
bool after_pane_kind(std::string_view text, std::size_t at) {
    if (at == 0 || text[at - 1] != ':') return false;
    const std::string_view before = text.substr(0, at - 1);
    for (std::string_view kind : PANE_KINDS)
        if (before.ends_with(kind) && before.substr(0, before.size() - kind.size()).ends_with(ERROR_HEAD)) return true;
    return false;
}

// Whether `name` at `at` in `text` names the pane where vorlane names one.
bool names_pane_at(std::string_view text, std::size_t at, std::string_view name) {
    const std::size_t end = at + name.size();
    if (name.starts_with('%')) return end == text.size() || !text::is_ascii_digit(text[end]);
    const bool pane_kind = after_pane_kind(text, at);
    if (!pane_kind && !text.substr(0, at).ends_with("panneau ") && !text.substr(0, at).ends_with("introuvable : "))
        return false;
    // What follows ends the name: the error's own ":" after its pane, or
    // anything no target holds.
    return end == text.size() || !target_char(text[end]) || (pane_kind && text[end] == ':');
}

}  // namespace

std::string by_role(std::string text, const std::vector<std::string>& names, std::string_view agent) {
    std::vector<std::string> longest_first;
    for (const std::string& name : names)
        if (!name.empty() && name != agent) longest_first.push_back(name);
    // "codex:main" is told before "codex" could take its beginning.
    std::sort(longest_first.begin(), longest_first.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& name : longest_first) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
            if (!names_pane_at(text, at, name)) continue;
            out.append(text, from, at - from).append(agent);
            from = at + name.size();
            at = from - 1;
        }
        text = out.append(text, from);
    }
    return text;
}

std::string journal_by_role(std::string text, std::optional<std::string_view> agent) {
    const std::string role(agent && !agent->empty() ? *agent : std::string_view("agent"));
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t end = at;
        if (text[at] == '%' && (at == 0 || !target_char(text[at - 1]) || text[at - 1] == ':')) {
            // A pane id.
            while (end + 1 < text.size() && text::is_ascii_digit(text[end + 1])) ++end;
            if (end == at) continue;
            ++end;
        } else if (after_pane_kind(text, at) && target_char(text[at])) {
            // The run of target characters, up to its last ":" when it holds
            // one (the error's own ":" before its words).
            while (end < text.size() && target_char(text[end])) ++end;
            const std::size_t colon = text.rfind(':', end - 1);
            if (colon != std::string::npos && colon >= at) end = colon;
            if (end == at) continue;
        } else {
            continue;
        }
        out.append(text, from, at - from).append(role);
        from = end;
        at = end - 1;
    }
    return out.append(text, from);
}

std::string held_pane(std::string_view target, std::string_view holder) {
    return "le panneau " + std::string(target) + " est tenu par un autre processus vorlane (" + std::string(holder) +
           ") qui y écrit ou attend la fin de son tour ; relance une fois ce processus terminé";
}

namespace {

// "le panneau {target} est en mode {mode} de tmux : {what} ; quitte ce mode
// (touche q, ou Échap){then}".
std::string in_mode_saying(std::string_view target, std::string_view mode, std::string_view what,
                           std::string_view then) {
    return "le panneau " + std::string(target) + " est en mode " + std::string(mode) + " de tmux : " +
           std::string(what) + " ; quitte ce mode (touche q, ou Échap)" + std::string(then);
}

}  // namespace

std::string pane_in_mode(std::string_view target, std::string_view mode) {
    return in_mode_saying(target, mode, "rien n'y a été tapé", " pour que vorlane puisse y écrire, puis relance");
}

std::string pane_in_mode_after_paste(std::string_view target, std::string_view mode) {
    return in_mode_saying(target, mode, "la consigne de vorlane est restée dans le compositeur, non envoyée",
                          ", puis relance : elle sera effacée avant le prochain envoi");
}

std::string pane_in_mode_while_clearing(std::string_view target, std::string_view mode) {
    return in_mode_saying(target, mode,
                          "la consigne de vorlane restée non envoyée n'a été effacée qu'en partie, le reste est resté "
                          "dans le compositeur",
                          ", puis relance : il sera effacé avant le prochain envoi");
}

bool pane_refused(std::string_view error) {
    if (is_stopped_waiting(error)) return true;
    if (!error.starts_with("le panneau ")) return false;
    return error.find(" est tenu par un autre processus vorlane ") != std::string_view::npos ||
           (error.find(" est en mode ") != std::string_view::npos &&
            error.find(" de tmux : ") != std::string_view::npos);
}

Result<std::string> pane_id_of(std::string_view target) {
    // display-message falls back on some other pane when tmux cannot resolve
    // its target (a window renamed since the person named it): list-panes
    // resolves the same target strictly first, and the list stops there.
    const std::string t(target);
    auto out = tmux_output({"list-panes", "-t", t, "-F", "", ";", "display-message", "-p", "-t", t, "#{pane_id}"},
                           "tmux indisponible");
    if (!out) return fail(out.error());
    // No server at all, or one that refuses, is said as such.
    if (!out->success() && tmux_unreachable(out->err)) return fail(tmux_error_text(*out, target));
    if (!out->success()) return fail("cible tmux introuvable : " + tmux_error_text(*out, target));
    const std::string printed = text::decode_lossy(out->out);
    std::string id(text::trim(printed));
    if (const auto last = id.rfind('\n'); last != std::string::npos) {
        const std::string tail = id.substr(last + 1);
        id = std::string(text::trim(tail));
    }
    if (!id.starts_with("%")) return fail("cible tmux introuvable : " + std::string(target));
    return id;
}

Result<PaneLease> PaneLease::take(std::string_view target, std::chrono::nanoseconds patience,
                                  const std::optional<std::filesystem::path>& stop_file) {
    auto pane = pane_id_of(target);
    if (!pane) return fail(pane.error());
    const auto deadline = clock::steady_now() + patience;
    const std::string owner =
        interprocess_lock::owner_text_of_this_process(message::now_stamp(), message::unique_id());
    bool waited = false;
    while (true) {
        std::string holder;
        {
            std::lock_guard guard(held_lock);
            auto it = held.find(*pane);
            if (it != held.end()) {
                ++it->second.depth;
                return PaneLease(*pane, waited);
            }
            {
                auto now = swap_lease(*pane, "", owner);
                if (!now) return fail(now.error());
                if (*now == owner) {
                    held[*pane] = Held{1, owner};
                    return PaneLease(*pane, waited);
                }
                holder = *now;
            }
        }
        if (plain_owner(holder) && holder_gone(holder)) {
            std::lock_guard guard(held_lock);
            if (!held.contains(*pane)) {
                auto now = swap_lease(*pane, holder, owner);
                if (!now) return fail(now.error());
                if (*now == owner) {
                    held[*pane] = Held{1, owner};
                    return PaneLease(*pane, waited);
                }
            }
            continue;
        }
        // A stop asked while another process holds the pane ends the wait:
        // nothing is typed after it.
        if (cancelled(stop_file)) return fail(stopped_waiting(target));
        if (clock::steady_now() >= deadline) {
            // A text no vorlane process wrote cannot be compared inside a
            // tmux format, so it is never replaced: a person clears it.
            if (!plain_owner(holder))
                return fail(held_pane(target, holder_words(holder)) +
                            " ; si aucun processus vorlane ne tourne, efface ce bail avec « tmux set-option -p -u -t " +
                            std::string(target) + " " + std::string(LEASE_OPTION) + " »");
            return fail(held_pane(target, holder_words(holder)));
        }
        waited = true;
        std::this_thread::sleep_for(LEASE_POLL);
    }
}

PaneLease::PaneLease(PaneLease&& other) noexcept
    : pane_id_(std::exchange(other.pane_id_, {})), waited_(other.waited_) {}

PaneLease& PaneLease::operator=(PaneLease&& other) noexcept {
    if (this != &other) {
        release();
        pane_id_ = std::exchange(other.pane_id_, {});
        waited_ = other.waited_;
    }
    return *this;
}

PaneLease::~PaneLease() { release(); }

void PaneLease::release() {
    if (pane_id_.empty()) return;
    std::string owner;
    {
        std::lock_guard guard(held_lock);
        auto it = held.find(pane_id_);
        if (it != held.end() && --it->second.depth <= 0) {
            owner = it->second.owner;
            // Given back in tmux before the entry goes, so that no thread of
            // this process takes the pane while tmux still names this one.
            give_back(pane_id_, owner);
            held.erase(it);
        }
    }
    pane_id_.clear();
}

Result<std::string> run_unless_in_mode(std::string_view pane, const std::vector<TmuxCommand>& commands) {
    std::vector<TmuxCommand> then = commands;
    then.push_back({"display-message", "-p", std::string(RAN)});
    auto out = tmux_output({"if-shell", "-F", "-t", std::string(pane), "#{pane_in_mode}",
                            tmux_command_list({{"display-message", "-p", "-t", std::string(pane),
                                           std::string(IN_MODE) + "#{pane_mode}"}}),
                            tmux_command_list(then)},
                           "tmux send-keys");
    if (!out) return fail(out.error());
    if (!out->success()) return fail(tmux_error_text(*out));
    const std::string printed = text::decode_lossy(out->out);
    if (printed.ends_with(std::string(RAN) + "\n")) return std::string();
    const auto at = printed.find(IN_MODE);
    if (at == std::string::npos) return fail("tmux n'a pas dit s'il a tapé dans le panneau " + std::string(pane));
    std::string mode(text::trim(std::string_view(printed).substr(at + IN_MODE.size())));
    return mode.empty() ? std::string("inconnu") : mode;
}

Result<void> run_out_of_mode(std::string_view target, std::string_view pane, const std::vector<TmuxCommand>& commands,
                             std::chrono::nanoseconds patience, const std::optional<std::filesystem::path>& stop_file,
                             InModeText in_mode) {
    const auto deadline = clock::steady_now() + patience;
    while (true) {
        auto mode = run_unless_in_mode(pane, commands);
        if (!mode) return fail(mode.error());
        if (mode->empty()) return {};
        if (cancelled(stop_file)) return fail(stopped_waiting(target));
        if (clock::steady_now() >= deadline) return fail(in_mode(target, *mode));
        std::this_thread::sleep_for(MODE_POLL);
    }
}

Result<bool> wait_out_of_mode(std::string_view target, std::chrono::nanoseconds patience,
                              const std::optional<std::filesystem::path>& stop_file, InModeText in_mode) {
    const auto deadline = clock::steady_now() + patience;
    for (bool waited = false;; waited = true) {
        auto out = tmux_output({"display-message", "-p", "-t", std::string(target), "#{pane_in_mode} #{pane_mode}"},
                               "tmux indisponible");
        if (!out || !out->success()) return waited;
        const std::string seen = first_line(*out);
        if (!seen.starts_with("1")) return waited;
        if (cancelled(stop_file)) return fail(stopped_waiting(target));
        if (clock::steady_now() >= deadline) {
            std::string mode(text::trim(std::string_view(seen).substr(1)));
            return fail(in_mode(target, mode.empty() ? "inconnu" : mode));
        }
        std::this_thread::sleep_for(MODE_POLL);
    }
}

}  // namespace vorlane::pilot
