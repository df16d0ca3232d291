#include "pilot/pane_target.hpp"

#include <algorithm>
#include <vector>

#include "pilot/launch_flags.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

// What a target asks for, read without tmux.
struct TargetForm {
    std::optional<std::string> pane_id;    // "%3"
    std::optional<std::string> window_id;  // "@2", alone or in its session
    std::optional<std::string> session;    // an exact session name
    std::string window;                    // index, exact name, or empty: the current one
    std::string pane;                      // index, or empty: the current one
};

bool digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), text::is_ascii_digit); }

TargetForm form_of(std::string_view target) {
    TargetForm form;
    if (target.starts_with('%')) {
        form.pane_id = std::string(target);
        return form;
    }
    const auto colon = target.find(':');
    if (colon == std::string_view::npos) {
        if (target.starts_with('@') && digits(target.substr(1))) form.window_id = std::string(target);
        else form.session = std::string(target);
        return form;
    }
    form.session = std::string(target.substr(0, colon));
    std::string_view rest = target.substr(colon + 1);
    // A window's name may hold a dot: only digits after the last one are
    // the pane's index.
    if (const auto dot = rest.rfind('.'); dot != std::string_view::npos && digits(rest.substr(dot + 1))) {
        form.pane = std::string(rest.substr(dot + 1));
        rest = rest.substr(0, dot);
    }
    if (rest.starts_with('@') && digits(rest.substr(1))) form.window_id = std::string(rest);
    else form.window = std::string(rest);
    return form;
}

// One pane of the listing, as it stands against a form: tmux compares the
// names itself, byte for byte, so that no name has to travel through a
// line of text.
struct Row {
    std::string pane_id;
    bool session_named = false;
    bool window_named = false;
    std::string window_index;
    std::string window_id;
    bool window_current = false;
    std::string pane_index;
    bool pane_current = false;
    bool dead = false;
};

// "#{==:#{session_name},{name}}": the target's characters (letters, digits
// and "%-.:@_") mean nothing to tmux's formats.
std::string equals(std::string_view variable, std::string_view name) {
    return "#{==:#{" + std::string(variable) + "}," + std::string(name) + "}";
}

Result<std::vector<Row>> list_rows(const TargetForm& form, std::string_view target) {
    const std::string format = "#{pane_id}|" + equals("session_name", form.session.value_or("")) + "|" +
                               equals("window_name", form.window) +
                               "|#{window_index}|#{window_id}|#{window_active}|#{pane_index}|#{pane_active}|#{pane_dead}";
    auto out = tmux_output({"list-panes", "-a", "-F", format}, "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) {
        if (tmux_unreachable(out->err)) return fail(tmux_error_text(*out, target));
        return fail("cible tmux introuvable : " + tmux_error_text(*out, target));
    }
    std::vector<Row> rows;
    const std::string printed = text::decode_lossy(out->out);
    for (const std::string& line : text::split(printed, "\n")) {
        const auto f = text::split(line, "|");
        if (f.size() != 9) continue;
        rows.push_back(Row{f[0], f[1] == "1", f[2] == "1", f[3], f[4], f[5] == "1", f[6], f[7] == "1", f[8] == "1"});
    }
    return rows;
}

std::string not_found(std::string_view target, std::string_view why) {
    return "cible tmux introuvable : tmux ne trouve pas le panneau " + std::string(target) + " : " + std::string(why);
}

// The pane `form` names among `rows`, or why none.
Result<Row> pick(const TargetForm& form, const std::vector<Row>& rows, std::string_view target) {
    if (form.pane_id) {
        for (const Row& row : rows)
            if (row.pane_id == *form.pane_id) return row;
        return fail(not_found(target, "aucun panneau de cet identifiant (fermé)"));
    }
    std::vector<Row> in_session;
    if (form.session) {
        for (const Row& row : rows)
            if (row.session_named) in_session.push_back(row);
        if (in_session.empty())
            return fail(not_found(target, "aucune session ne porte exactement ce nom (une fenêtre de ce nom ailleurs, "
                                          "ou une session au nom voisin, n'en tient pas lieu)"));
    } else {
        in_session = rows;
    }
    // The window: one window, which a linked window or a grouped session
    // may list more than once.
    std::vector<Row> in_window;
    for (const Row& row : in_session) {
        const bool fits = form.window_id      ? row.window_id == *form.window_id
                          : form.window.empty() ? row.window_current
                          : digits(form.window) ? row.window_index == form.window
                                                : row.window_named;
        if (fits) in_window.push_back(row);
    }
    // A window id alone names its window wherever it is linked.
    if (in_window.empty()) return fail(not_found(target, "aucune fenêtre de ce nom ou de ce numéro (renommée, déplacée ou fermée)"));
    const std::string& window = in_window.front().window_id;
    if (std::any_of(in_window.begin(), in_window.end(), [&](const Row& row) { return row.window_id != window; }))
        return fail(not_found(target, "plusieurs fenêtres de la session portent ce nom ; nomme-la par son numéro"));
    for (const Row& row : in_window)
        if (form.pane.empty() ? row.pane_current : row.pane_index == form.pane) return row;
    return fail(not_found(target, "aucun panneau de ce numéro (déplacé ou fermé)"));
}

}  // namespace

Result<std::string> resolve_pane(std::string_view target) {
    if (auto ok = validate_tmux_target(target); !ok) return fail(ok.error());
    const TargetForm form = form_of(target);
    auto rows = list_rows(form, target);
    if (!rows) return fail(rows.error());
    auto row = pick(form, *rows, target);
    if (!row) return fail(row.error());
    if (row->dead) return fail("le panneau tmux cible est mort");
    return row->pane_id;
}

Result<std::string> resolve_agent_pane(std::string_view target, std::string_view agent,
                                       const std::optional<std::filesystem::path>& project) {
    auto pane = resolve_pane(target);
    if (!pane) return pane;
    auto sealed = tmux_worker_mark_agent(*pane);
    if (!sealed) return fail(sealed.error());
    if (*sealed && "write:" + **sealed != worker_mark_value(agent))
        return fail("le panneau " + std::string(target) + " porte le sceau « " + std::string(WORKER_MARK_OPTION) +
                    " write:" + text::escape_controls(**sealed) + " » d'un worker d'un autre agent que " +
                    std::string(agent) + " : rien n'y a été tapé");
    // What runs in the pane: its folder, its program and where it stands.
    const std::string sep(PANE_FIELD_SEPARATOR);
    auto shown = tmux_output({"display-message", "-p", "-t", *pane,
                              "#{pane_current_path}" + sep + "#{pane_current_command}" + sep +
                                  "#{session_name}:#{window_index}.#{pane_index}"},
                             "tmux indisponible");
    if (!shown) return fail(shown.error());
    if (!shown->success()) return fail("cible tmux introuvable : " + tmux_error_text(*shown, target));
    std::string printed = text::decode_lossy(shown->out);
    if (printed.ends_with('\n')) printed.pop_back();
    auto fields = text::split(printed, PANE_FIELD_SEPARATOR);
    fields.resize(3);
    const TmuxPaneInfo info{*pane, fields[2], fields[0], fields[1]};
    // A client that is visibly another agent's (its program, or the script
    // its runtime runs) never stands in for this agent.
    const std::string own = text::ascii_lower(agent);
    if (const auto runs = tmux_pane_agent(info); runs && *runs != own && client_recognisable(own))
        return fail("le panneau " + std::string(target) + " fait tourner le client de " + *runs + ", pas celui de " +
                    std::string(agent) + " : rien n'y a été tapé — désigne le panneau de " + std::string(agent));
    if (project && !project->empty() && !tmux_path_is_within_project(info.current_path, *project))
        return fail("le client du panneau " + std::string(target) + " travaille dans un dossier hors du projet : "
                    "ce qu'il y écrirait échapperait au contrôle du projet ; rien n'y a été tapé — ouvre " +
                    std::string(agent) + " dans le projet ou désigne un autre panneau");
    return pane;
}

}  // namespace vorlane::pilot
