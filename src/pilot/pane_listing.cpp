#include "pilot/pane_listing.hpp"

#include <algorithm>

#include "pilot/launch_flags.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

constexpr unsigned PROBE_HISTORY = 90;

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

std::string listing_format() {
    const std::string s(PANE_FIELD_SEPARATOR);
    return "#{pane_id}" + s + "#{session_name}:#{window_index}.#{pane_index}" + s + "#{pane_current_path}" + s +
           "#{pane_current_command}" + s + "#{pane_dead}";
}

}  // namespace

std::vector<TmuxPaneInfo> parse_tmux_pane_listing(std::string_view output) {
    std::vector<TmuxPaneInfo> panes;
    for (std::string_view line : text::lines(output)) {
        auto fields = text::split(line, PANE_FIELD_SEPARATOR);
        if (fields.size() != 5 || fields[4] == "1") continue;
        // A session name tmux accepts but a target may not carry (a space, a
        // quote…) only hides that one pane from the listing.
        if (!validate_tmux_target(fields[1])) continue;
        panes.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])});
    }
    std::stable_sort(panes.begin(), panes.end(),
                     [](const TmuxPaneInfo& a, const TmuxPaneInfo& b) { return a.target < b.target; });
    return panes;
}

Result<std::vector<TmuxPaneInfo>> list_tmux_panes() {
    auto out = tmux_output({"list-panes", "-a", "-F", listing_format()}, "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) {
        const std::string err = text::decode_lossy(out->err);
        // "error connecting to" is what tmux says when its socket folder does
        // not exist yet (no server was ever started since boot): no panes either.
        if (text::contains(err, "no server running") || text::contains(err, "failed to connect") ||
            text::contains(err, "error connecting to"))
            return std::vector<TmuxPaneInfo>{};
        return fail(std::string(text::trim(err)));
    }
    return parse_tmux_pane_listing(text::decode_lossy(out->out));
}

std::optional<std::string> tmux_pane_agent(const TmuxPaneInfo& pane) {
    const auto command = ascii_words(pane.current_command);
    if (has_word(command, "zudar") || has_word(command, "claude")) return "zudar";
    for (std::string_view agent : {"grok", "kimi", "codex"})
        if (has_word(command, agent)) return std::string(agent);
    if (has_word(command, "node")) {
        const auto target = ascii_words(pane.target);
        if (!target.empty() && target.front() == "vorlane" && has_word(target, "codex")) return "codex";
    }
    return std::nullopt;
}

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

Result<TmuxClientReadiness> inspect_tmux_client(std::string_view target, std::string_view agent) {
    if (auto ok = validate_tmux_target(target); !ok) return fail(ok.error());
    auto screen = capture_tmux_screen(target, PROBE_HISTORY, "préflight tmux impossible");
    if (!screen) return fail(screen.error());
    TmuxClientReadiness readiness = classify_tmux_client(agent, *screen);
    auto marked = tmux_worker_profile_matches(target, agent);
    if (!marked) return fail(marked.error());
    if (!*marked) return readiness;
    constexpr std::string_view WORKER_READY = "worker Vorlane prêt pour consultation et construction";
    readiness.managed_worker = true;
    if (readiness.state == "ready" && readiness.consultation_ready) {
        readiness.write_ready = true;
        readiness.detail = WORKER_READY;
    } else if (readiness.state == "unknown" && official_worker_idle_screen(agent, *screen)) {
        readiness.state = "ready";
        readiness.consultation_ready = true;
        readiness.write_ready = true;
        readiness.detail = WORKER_READY;
    }
    return readiness;
}

}  // namespace vorlane::pilot
