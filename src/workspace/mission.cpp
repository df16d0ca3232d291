/*
 * Turns the text of a mission file into a Mission and words the French refusals for one that
 * cannot be used. parse reads the text line by line and lets later lines overwrite earlier ones;
 * load puts the file read and the UTF-8 check in front of it, and read_file turns load's error
 * codes into sentences. None of these judges whether the mission can run: a caller has to ask
 * incomplete separately, after loading.
 */
#include "workspace/mission.hpp"

#include <algorithm>

#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::mission {

namespace {

std::string_view trim_quotes(std::string_view s) {
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return s;
}

// The value without surrounding white space, then without surrounding double quotes.
std::string_view unquote(std::string_view value) { return trim_quotes(text::trim(value)); }

// Brackets are optional and empty pieces fall away: `["a", , b]` loses its brackets, splits at the
// commas and gives a and b; `[]` gives an empty list, which incomplete refuses.
std::vector<std::string> agent_list(std::string_view value) {
    std::string_view v = text::trim(value);
    while (v.starts_with('[')) v.remove_prefix(1);
    while (v.ends_with(']')) v.remove_suffix(1);
    std::vector<std::string> out;
    for (const std::string& piece : text::split(v, ",")) {
        const std::string_view name = unquote(piece);
        if (!name.empty()) out.emplace_back(name);
    }
    return out;
}

}  // namespace

Mission parse(std::string_view text) {
    Mission m;
    for (const std::string_view raw : text::lines(text)) {
        const std::string_view line = text::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        // Only the first "=" splits, so a task may hold others: `task = "set a=b"` gives `set
        // a=b`.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text::trim(line.substr(0, eq));
        const std::string_view value = line.substr(eq + 1);
        // Numbers are unquoted first, so `runs = "5"` gives 5. `runs = 0` is raised to 1, while a
        // wait of 0 is kept.
        if (key == "task") m.task = unquote(value);
        else if (key == "synth") m.synth = unquote(value);
        else if (key == "tests") m.tests = unquote(value);
        else if (key == "agents") m.agents = agent_list(value);
        else if (key == "wait") m.wait = text::parse_u64(unquote(value), true).value_or(90);
        else if (key == "runs") m.runs = std::max(1u, text::parse_u32(unquote(value), true).value_or(3));
    }
    return m;
}

FileResult<Mission> load(const std::filesystem::path& path) {
    auto content = files::read(path);
    if (!content) return std::unexpected(content.error());
    if (!text::is_valid_utf8(*content)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return parse(*content);
}

std::optional<std::string> incomplete(const Mission& mission) {
    if (!text::trim(mission.task).empty() && !mission.agents.empty()) return std::nullopt;
    return "mission invalide : il faut `task = \"...\"` et `agents = [...]`";
}

Result<Mission> read_file(const std::filesystem::path& path) {
    auto loaded = load(path);
    if (loaded) return std::move(*loaded);
    const std::string shown = text::escape_controls(path.native());
    if (loaded.error() == files::not_regular_file())
        return fail("le fichier de mission « " + shown + " » n'est pas un fichier ordinaire");
    if (loaded.error() == std::errc::illegal_byte_sequence)
        return fail("le fichier de mission « " + shown + " » n'est pas un texte UTF-8 valide");
    return fail("lecture de « " + shown + " » impossible : " + files::error_text(loaded.error()));
}

}  // namespace vorlane::mission
