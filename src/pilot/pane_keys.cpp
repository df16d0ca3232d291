#include "pilot/pane_keys.hpp"

#include <ctime>
#include <thread>
#include <utility>

#include "pilot/channel.hpp"
#include "pilot/pilot_config.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

using Clock = std::chrono::steady_clock;

// Printed by the tmux command that types, to tell whether it did.
constexpr std::string_view TYPED = "vorlane-typed";
constexpr std::string_view HELD = "vorlane-held";

// How often a pane is looked at again while a key waits.
constexpr std::chrono::milliseconds KEY_POLL{50};
constexpr std::chrono::milliseconds MODE_POLL{150};

// A person's key pressed this many seconds ago or less (tmux tells whole
// seconds) may not be drawn yet: vorlane's keys wait for it. Past it, any
// key pressed after a look changes what tmux tells, and holds the next key
// back.
constexpr long long PERSON_QUIET_SECONDS = 2;

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if (text::is_ascii_digit(c)) out += c;
    return out;
}

}  // namespace

std::string person_typing_text(std::string_view target) {
    return "une personne tape dans le panneau " + std::string(target) +
           " (tmux a vu ses touches) : rien n'y a été tapé par vorlane ; relance une fois le panneau libre";
}

namespace {

std::string pane_changed_text(std::string_view target) {
    return "le panneau " + std::string(target) +
           " a changé entre chaque regard de vorlane et sa touche : rien n'y a été tapé ; relance";
}

}  // namespace

bool key_given_up(std::string_view error) {
    return error.starts_with("une personne tape dans le panneau ") ||
           (error.starts_with("le panneau ") &&
            error.find(" a changé entre chaque regard de vorlane et sa touche") != std::string_view::npos);
}

Result<KeyLook> look_before_key(std::string_view target) {
    // What the key's condition compares is read first: whatever changes
    // after it, before the screen is captured, holds the key back.
    auto out = tmux_output({"display-message", "-p", "-t", std::string(target),
                            "#{pane_in_mode}|#{pane_mode}|#{cursor_x}|#{cursor_y}|#{session_activity}|#{session_created}|#{" +
                                std::string(OWN_KEY_OPTION) + "}|#{window_activity}"},
                           "regard tmux avant une touche");
    if (!out) return fail(out.error());
    if (!out->success()) return fail(tmux_error_text(*out, target));
    const std::string printed = text::decode_lossy(out->out);
    const auto fields = text::split(text::trim(printed), "|");
    if (fields.size() != 8) return fail("regard tmux avant une touche : réponse illisible du panneau");
    KeyLook look;
    // Taken before the screen: a pause while it is captured counts too.
    look.taken = Clock::now();
    if (fields[0] == "1") look.mode = fields[1].empty() ? std::string("inconnu") : fields[1];
    look.cursor_x = text::parse_u32(fields[2]).value_or(0);
    look.cursor_y = text::parse_u32(fields[3]).value_or(0);
    look.person_keys_at = digits_only(fields[4]);
    // Compared with tmux's own clock, the system's, not the test seam.
    // A session's activity starts at its creation: only a later one is a
    // client's keys (or a client attaching).
    if (auto at = text::parse_u64(look.person_keys_at); at && look.person_keys_at != digits_only(fields[5])) {
        look.person_keys_age = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(*at);
        look.person_typing = *look.person_keys_age < PERSON_QUIET_SECONDS;
        look.person_key_second = static_cast<long long>(*at);
    }
    look.person_since_own = person_key_since(fields[4], fields[5], fields[6]);
    if (auto out_at = text::parse_u64(digits_only(fields[7]))) look.output_second = static_cast<long long>(*out_at);
    auto view = TmuxPane::capture_view(target);
    if (!view) return fail(view.error());
    look.view = std::move(*view);
    return look;
}

bool drawn_since_person(const KeyLook& look) {
    if (!look.person_key_second) return true;
    if (look.output_second && *look.output_second > *look.person_key_second) return true;
    return look.person_keys_age && *look.person_keys_age >= PERSON_KEYS_DRAWN.count();
}

Result<Keyed> key_as_seen(std::string_view target, const KeyLook& look, const TmuxCommand& command) {
    if (!look.mode.empty() || look.person_typing || Clock::now() - look.taken > LOOK_FRESH) return Keyed::HeldBack;
    const std::string pane(target);
    // tmux tests whether the pane changed and, in the same call, types only
    // when it did not: the typing commands come last. The time of the key,
    // taken before the call, is noted with it: a person's key in that
    // second or later is told after it.
    const TmuxCommand noted{"set-option", "-p", "-t", pane, std::string(OWN_KEY_OPTION),
                            std::to_string(static_cast<long long>(std::time(nullptr)))};
    const std::string changed = "#{||:#{pane_in_mode},#{||:#{!=:#{cursor_x}," + std::to_string(look.cursor_x) +
                                "},#{||:#{!=:#{cursor_y}," + std::to_string(look.cursor_y) +
                                "},#{!=:#{session_activity}," + look.person_keys_at + "}}}}";
    auto out = tmux_output({"if-shell", "-F", "-t", pane, changed,
                            tmux_command_list({{"display-message", "-p", std::string(HELD)}}),
                            tmux_command_list({command, noted, {"display-message", "-p", std::string(TYPED)}})},
                           "touche tmux");
    if (!out) return fail(out.error());
    // What tmux printed tells first: a command of the person's that failed
    // after the key (a hook on the paste, say) makes tmux end in failure, yet
    // the key was typed, and a key typed is never told as one held back. A
    // failing typing command stops the list before the word is printed.
    const std::string printed = text::decode_lossy(out->out);
    if (printed.ends_with(std::string(TYPED) + "\n")) return Keyed::Typed;
    if (!out->success()) return fail(tmux_error_text(*out, target));
    if (printed.ends_with(std::string(HELD) + "\n")) return Keyed::HeldBack;
    return fail("tmux n'a pas dit s'il a tapé dans le panneau " + pane);
}

Result<KeyLook> type_when(std::string_view target, const TmuxCommand& command, const KeyWaits& waits,
                          const KeyJudge& judge) {
    const auto given_up = Clock::now() + waits.patience;
    bool waited = false;
    while (true) {
        if (cancelled(waits.stop_file)) return fail(stopped_waiting(target));
        auto look = look_before_key(target);
        if (!look) return fail(look.error());
        // Only the first look after a wait is told so: its judge starts
        // over from there.
        look->after_wait = std::exchange(waited, false);
        const bool late = Clock::now() >= given_up;
        if (!look->mode.empty()) {
            if (late) return fail(waits.in_mode(target, look->mode));
            std::this_thread::sleep_for(MODE_POLL);
        } else if (look->person_typing) {
            if (late) return fail(person_typing_text(target));
            std::this_thread::sleep_for(MODE_POLL);
        } else {
            auto verdict = judge(*look);
            if (!verdict) return fail(verdict.error());
            if (!*verdict) {
                std::this_thread::sleep_for(KEY_POLL);
                continue;
            }
            if (cancelled(waits.stop_file)) return fail(stopped_waiting(target));
            auto keyed = key_as_seen(target, *look, command);
            if (!keyed) return fail(keyed.error());
            if (*keyed == Keyed::Typed) return look;
            if (late) return fail(pane_changed_text(target));
            std::this_thread::sleep_for(KEY_POLL);
        }
        waited = true;
    }
}

}  // namespace vorlane::pilot
