/*
 * Keeps the registry of projects: one escaped key=value file for each configured project, joined
 * with the Git work trees found by walking a few root folders. save_unless checks a profile, takes
 * the registry's locks and writes what render produces; parse reverses render and runs the same
 * validate, so a file that no longer passes drops out of list. list merges both sources by local
 * path, with the configured profile winning, and find searches that merged list. save_unless calls
 * find while it holds the locks, so neither find nor list may take them.
 */
#include "workspace/projects.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/gate_command.hpp"
#include "workspace/interprocess_lock.hpp"
#include "workspace/platform.hpp"
#include "workspace/secrets.hpp"

namespace vorlane::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdBytes = 80;
// Roots are depth 0, and depth 3 is not looked at: under a root, `a` and `a/b` can be found,
// `a/b/c` cannot.
constexpr unsigned kDiscoveryDepth = 3;
constexpr std::size_t kMaxDiscovered = 120;

constexpr std::array<std::string_view, 5> kKinds{"app", "site", "rust", "other", "research"};
constexpr std::array<std::string_view, 4> kNeverWalked{"target", "vendor", "Downloads", "node_modules"};
constexpr std::array<std::string_view, 5> kSecretMarkers{"api_key", "apikey", "bearer ", "private key",
                                                         "password="};

bool in(std::string_view v, const auto& list) { return std::find(list.begin(), list.end(), v) != list.end(); }

bool is_id_char(char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// An error, such as a parent folder that may not be entered, reads as no; is_file and entry_exists
// do the same.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// IPv4 in dotted decimal, or IPv6 in any of its written forms.
bool reads_as_ip_address(const std::string& s) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A path that names a credential file or folder: only a leading ".env"
// counts, the other forms anywhere.
bool is_secret_path(std::string_view path) {
    const std::string p = text::ascii_lower(path);
    return p == ".env" || p.starts_with(".env.") || p.find("credentials") != std::string::npos ||
           p.find("secrets") != std::string::npos || p.ends_with(".pem") || p.ends_with(".key");
}

std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> out;
    for (auto& item : text::split(value, std::string_view(&kListSeparator, 1)))
        if (!item.empty()) out.push_back(std::move(item));
    return out;
}

std::string join_list(const std::vector<std::string>& items) {
    return text::join(items, std::string_view(&kListSeparator, 1));
}

// Hands each project file of the workspace, in the order the folder yields
// them, to `on_file` as its parsed profile (a failure when the file cannot be
// read as UTF-8 text). An unreadable folder has no project file.
template <class OnFile>
void for_each_project_file(const config::Workspace& workspace, OnFile on_file) {
    auto entries = files::entries_with_extension(workspace.root / "projects", kProjectExtension);
    if (!entries) return;
    for (const fs::path& p : *entries) {
        auto bytes = files::read(p);
        const bool readable = bytes && text::is_valid_utf8(*bytes);
        // The failure carries no text because the callers only test whether there is a profile. A
        // file that reads well may still fail in parse, and arrives as a failure just the same.
        on_file(readable ? parse(*bytes) : Result<ProjectProfile>(fail("")));
    }
}

std::vector<fs::path> discovery_roots() {
    std::vector<fs::path> roots;
    if (const char* value = std::getenv("VORLANE_PROJECT_ROOTS"); value && text::is_valid_utf8(value)) {
        for (auto& piece : text::split(value, ":")) roots.emplace_back(piece);
        return roots;
    }
    if (auto home = platform::user_home_runtime()) {
        // The subfolder is a root of its own although it lies under the home: counted from the
        // home, `projects/a/b` is at depth 3 and out of reach; counted from here it is at depth 2.
        // The home is moved from last, once the subfolder's path is built.
        roots.push_back(*home / "projects");
        roots.push_back(std::move(*home));
    }
    return roots;
}

// Lower-case words and digits joined by single "-", at most 80 characters.
std::string slug(std::string_view name) {
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = text::next_char(name, pos);
        if (c < 0x80 && text::is_ascii_alnum(static_cast<char>(c))) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        } else if (!out.empty() && out.back() != '-') {
            // A run of other characters gives one dash, and none at the start: `Été 3 App` drops
            // the É, then gives `t-3-app`. A name without any ASCII letter or digit gives an empty
            // slug, which validate_id would refuse as an id.
            out.push_back('-');
        }
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    if (out.size() > kMaxIdBytes) out.resize(kMaxIdBytes);
    return out;
}

// Stable sort by the full Unicode lower-case of the name, compared byte by byte.
void sort_by_name(std::vector<ProjectProfile>& profiles, bool configured_first) {
    std::vector<std::pair<std::string, ProjectProfile>> keyed;
    keyed.reserve(profiles.size());
    for (auto& p : profiles) {
        std::string key = text::lower(p.name);
        keyed.emplace_back(std::move(key), std::move(p));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (configured_first && a.second.configured != b.second.configured) return a.second.configured;
        return a.first < b.first;
    });
    profiles.clear();
    for (auto& [key, p] : keyed) profiles.push_back(std::move(p));
}

}  // namespace

// Keeps a value on one line and free of "=", the character parse splits a line on. The backslash
// is doubled so that unescape can tell a written one from an escape: `a=b\c` becomes `a\eb\\c`.
std::string escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '=')
            out += "\\e";
        else
            out.push_back(c);
    }
    return out;
}

std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    // One pass from left to right, taking two characters at each escape. For `\\n`, the text
    // escape makes of a backslash followed by n, the first two give a backslash and the n stays a
    // letter; replacing one kind of escape after another could make a line feed of it.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\' || i + 1 == raw.size()) {
            out.push_back(c);
            continue;
        }
        const char next = raw[++i];
        if (next == '\\')
            out.push_back('\\');
        else if (next == 'e')
            out.push_back('=');
        else if (next == 'n')
            out.push_back('\n');
        else {
            out.push_back('\\');
            out.push_back(next);
        }
    }
    return out;
}

// save_locked builds the file name from the id; with no slash among the characters accepted, the
// file stays directly in the projects folder.
Result<void> validate_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes || !std::all_of(id.begin(), id.end(), is_id_char))
        return fail("identifiant invalide : " + std::string(id));
    return {};
}

Result<void> validate_relative(std::string_view path) {
    bool climbs = false;
    // Whole parts are compared: `a/../b` is refused, `a..b/c` is not.
    for (const auto& part : text::split(path, "/"))
        if (part == "..") climbs = true;
    if (path.empty() || path.front() == '/' || climbs) return fail("chemin autorisé invalide : " + std::string(path));
    return {};
}

bool contains_secret_marker(std::string_view value) {
    if (control::holds_key_prefix(value)) return true;
    const std::string lowered = text::ascii_lower(value);
    return std::any_of(kSecretMarkers.begin(), kSecretMarkers.end(),
                       [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

// Runs on reading as well as on writing. The local folder must exist each time, so a project file
// whose folder was moved fails in parse: list leaves it out, and configured_file_health counts it
// as found but not readable.
Result<void> ProjectProfile::validate() const {
    if (auto v = validate_id(id); !v) return v;
    if (text::trim(name).empty()) return fail("nom de projet vide");
    if (!in(kind, kKinds)) return fail("type de projet invalide");
    if (!local_path.starts_with('/') || !is_folder(local_path))
        return fail("le chemin local doit désigner un dossier absolu existant");
    if (remote_alias.find_first_of("/:@\\") != std::string::npos)
        return fail("l'alias distant ne doit contenir ni hôte, ni chemin, ni identifiant");
    // A dotted IPv4 address holds none of the characters refused above, so it needs this test. An
    // empty alias passes both, for a project with no remote.
    if (reads_as_ip_address(remote_alias)) return fail("une fiche stocke un alias SSH logique, jamais une adresse IP");
    if (remote_path.find('\n') != std::string::npos || remote_path.find('\0') != std::string::npos ||
        (!remote_path.empty() && !remote_path.starts_with('/')))
        return fail("chemin distant invalide");
    for (const auto& path : allowed_paths) {
        if (auto v = validate_relative(path); !v) return v;
        if (is_secret_path(path)) return fail("chemin secret interdit dans le périmètre : " + path);
    }
    for (const auto& gate : gates)
        if (auto v = pilot::validate_gate_command(gate); !v) return v;
    for (const auto& agent : preferred_agents)
        if (auto v = validate_id(agent); !v) return v;
    const bool secret = std::any_of(allowed_paths.begin(), allowed_paths.end(), contains_secret_marker) ||
                        std::any_of(gates.begin(), gates.end(), contains_secret_marker) ||
                        contains_secret_marker(name) || contains_secret_marker(repository) ||
                        contains_secret_marker(remote_alias) || contains_secret_marker(remote_path) ||
                        contains_secret_marker(notes);
    if (secret) return fail("une fiche projet ne peut pas contenir de secret ou de jeton");
    return {};
}

Result<std::filesystem::path> project_folder(const std::filesystem::path& given) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(given, ec);
    std::string why;
    // The call to is_directory reuses ec, hence the last `!ec`: if that call fails, its error goes
    // to the branch below instead of being told as "not a folder". A missing path gets no reason
    // in brackets, as the sentence says it already.
    if (ec == std::errc::not_a_directory || (!ec && !std::filesystem::is_directory(folder, ec) && !ec))
        why = " (ce n'est pas un dossier)";
    else if (ec && ec != std::errc::no_such_file_or_directory)
        why = " (" + files::error_text(ec) + ")";
    if (!ec && why.empty()) return folder;
    return fail("dossier projet introuvable : " + text::escape_controls(text::decode_lossy(given.native())) + why);
}

Result<ProjectProfile> parse(std::string_view text) {
    std::unordered_map<std::string, std::string> values;
    for (std::string_view line : text::lines(text)) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // A later line with the same key replaces the earlier one. Keys are not trimmed, so `name
        // = x` sets `name ` and not `name`; render writes no spaces.
        values[std::string(line.substr(0, eq))] = unescape(line.substr(eq + 1));
    }
    auto get = [&](const char* key) -> std::string {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    if (auto it = values.find("schema"); it == values.end() || it->second != kProjectSchema)
        return fail("schéma de fiche projet incompatible");
    ProjectProfile p;
    p.id = get("id");
    p.name = get("name");
    // Without a kind line the default of ProjectProfile stays; for the other fields a missing line
    // gives an empty value.
    if (auto it = values.find("kind"); it != values.end()) p.kind = it->second;
    p.local_path = get("local_path");
    p.repository = get("repository");
    p.remote_alias = get("remote_alias");
    p.remote_path = get("remote_path");
    p.allowed_paths = split_list(get("allowed_paths"));
    p.gates = split_list(get("gates"));
    p.preferred_agents = split_list(get("preferred_agents"));
    p.notes = get("notes");
    p.configured = true;
    if (auto v = p.validate(); !v) return fail(v.error());
    return p;
}

std::string render(const ProjectProfile& p) {
    const std::array<std::pair<std::string_view, std::string>, 12> lines{{
        {"schema", std::string(kProjectSchema)},
        {"id", p.id},
        {"name", p.name},
        {"kind", p.kind},
        {"local_path", p.local_path},
        {"repository", p.repository},
        {"remote_alias", p.remote_alias},
        {"remote_path", p.remote_path},
        {"allowed_paths", join_list(p.allowed_paths)},
        {"gates", join_list(p.gates)},
        {"preferred_agents", join_list(p.preferred_agents)},
        {"notes", p.notes},
    }};
    std::string out;
    // Lists are joined before they are escaped, and parse unescapes before it splits; the two
    // orders have to mirror each other.
    for (const auto& [key, value] : lines) out.append(key).append("=").append(escape(value)).append("\n");
    return out;
}

namespace {

std::mutex REGISTRY_LOCK;

// Writes the validated profile whole; the caller holds the registry's locks.
Result<fs::path> save_locked(const fs::path& dir, const ProjectProfile& profile) {
    const fs::path path = dir / (profile.id + std::string(kProjectExtension));
    if (auto w = files::write_atomic(path, render(profile), files::kRecordMode); !w)
        return fail(files::failure_text(path, w.error()));
    return path;
}

}  // namespace

Result<std::optional<fs::path>> save_unless(const config::Workspace& workspace, ProjectProfile profile,
                                            const std::function<bool(const ProjectProfile&)>& keep) {
    profile.configured = true;
    if (auto v = profile.validate(); !v) return fail(v.error());
    const fs::path dir = workspace.root / "projects";
    // Taken before find, so that what keep decides on cannot be changed by another writer before
    // the write. keep must not save a profile itself: REGISTRY_LOCK is not recursive.
    auto locks = interprocess_lock::lock_writer(REGISTRY_LOCK, dir, kRegistryLock);
    if (!locks) return fail(locks.error());
    // find also returns projects that were only discovered, so keep may be handed a profile whose
    // configured is false. An empty optional tells the caller that nothing was written.
    if (keep)
        if (const auto registered = find(workspace, profile.id); registered && keep(*registered))
            return std::optional<fs::path>();
    auto path = save_locked(dir, profile);
    if (!path) return fail(path.error());
    return std::optional<fs::path>(std::move(*path));
}

Result<fs::path> save(const config::Workspace& workspace, ProjectProfile profile) {
    auto saved = save_unless(workspace, std::move(profile), nullptr);
    if (!saved) return fail(saved.error());
    // With no keep given, save_unless never returns the empty optional, so the second dereference
    // holds.
    return std::move(**saved);
}

void discover_under(const fs::path& folder, unsigned depth, std::set<std::string>& found) {
    if (depth >= kDiscoveryDepth || !is_folder(folder)) return;
    // A root is not itself a result, so a home that is a work tree does not hide the projects
    // under it. Below it the walk stops at the first `.git`, folder or file, and repositories
    // nested deeper are not listed.
    if (depth != 0 && entry_exists(folder / ".git")) {
        found.insert(folder.string());
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        // is_folder follows symbolic links, so a link to a folder above is walked again; the depth
        // limit ends that.
        if (name.starts_with('.') || in(name, kNeverWalked) || !is_folder(p)) continue;
        discover_under(p, depth + 1, found);
    }
}

ProjectProfile discovered_profile(const fs::path& folder) {
    ProjectProfile p;
    fs::path last = folder.filename();
    // A path ending in a slash has an empty last part: `/srv/app/` takes `app` from its parent
    // path. `/` has no name to take and becomes `projet`.
    if (last.empty() && folder.has_relative_path()) last = folder.parent_path().filename();
    p.name = last.empty() || last == ".." ? std::string("projet") : text::decode_lossy(last.string());
    if (is_file(folder / "Cargo.toml"))
        p.kind = "rust";
    else if (is_folder(folder / "server-work") || is_folder(folder / "public") || is_folder(folder / "templates"))
        p.kind = "site";
    else
        p.kind = "app";
    for (const char* dir : {"src", "tests", "desktop", "scripts", "templates", "static", "public"})
        if (entry_exists(folder / dir)) p.allowed_paths.push_back(std::string(dir) + "/");
    for (const char* file : {"Cargo.toml", "Cargo.lock", "package.json", "README.md"})
        if (is_file(folder / file)) p.allowed_paths.emplace_back(file);
    p.id = slug(p.name);
    p.local_path = text::decode_lossy(folder.string());
    if (is_file(folder / "Cargo.toml")) p.gates.emplace_back("cargo test");
    p.preferred_agents = {"zudar", "codex"};
    p.configured = false;
    return p;
}

std::vector<ProjectProfile> list(const config::Workspace& workspace) {
    // Profiles by local path, in insertion order; a later configured profile
    // with the same path replaces the earlier one in place.
    std::vector<ProjectProfile> merged;
    // The map holds positions in merged, which stay right while merged only grows; the sort at the
    // end comes after their last use.
    std::map<std::string, std::size_t> by_path;
    for_each_project_file(workspace, [&](Result<ProjectProfile> profile) {
        if (!profile) return;
        if (auto it = by_path.find(profile->local_path); it != by_path.end()) {
            merged[it->second] = std::move(*profile);
        } else {
            by_path.emplace(profile->local_path, merged.size());
            merged.push_back(std::move(*profile));
        }
    });

    std::set<std::string> found;
    for (const auto& root : discovery_roots()) discover_under(root, 0, found);
    std::vector<ProjectProfile> discovered;
    for (const auto& folder : found) {
        // found is ordered by path, so past the limit the folders kept are the first 120 by path,
        // not by name.
        if (discovered.size() == kMaxDiscovered) break;
        discovered.push_back(discovered_profile(folder));
    }
    sort_by_name(discovered, false);
    for (auto& p : discovered) {
        if (by_path.contains(p.local_path)) continue;
        by_path.emplace(p.local_path, merged.size());
        merged.push_back(std::move(p));
    }
    sort_by_name(merged, true);
    return merged;
}

// Walks the discovery roots on each call. Two folders of the same name share an id; the first in
// list's order is returned, so a configured project comes before a discovered one.
std::optional<ProjectProfile> find(const config::Workspace& workspace, std::string_view id) {
    for (auto& p : list(workspace))
        if (p.id == id) return std::move(p);
    return std::nullopt;
}

std::pair<std::size_t, std::size_t> configured_file_health(const config::Workspace& workspace) {
    std::size_t found = 0;
    std::size_t readable = 0;
    for_each_project_file(workspace, [&](const Result<ProjectProfile>& profile) {
        ++found;
        if (profile) ++readable;
    });
    return {found, readable};
}

}  // namespace vorlane::projects
