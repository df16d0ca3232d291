/*
 * Stores one small key=value text file per agent session and reads them back as a list sorted by
 * name. Registrations and heartbeats both rewrite the whole file with a fresh stamp, and is_live
 * compares that stamp with the time its caller passes in.
 */
#include "workspace/session.hpp"

#include <algorithm>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".session";

}  // namespace

fs::path path(const fs::path& root, std::string_view name) {
    return root / "agents" / (std::string(name) + std::string(kSuffix));
}

// Lines may come in any order, unknown keys are ignored and the last of a repeated key wins. A
// last_seen that is not a number reads as 0.
Session parse(std::string_view name, std::string_view text) {
    Session s;
    s.name = name;
    for (const std::string_view line : text::lines(text)) {
        if (line.starts_with("model=")) s.model = line.substr(6);
        else if (line.starts_with("project=")) s.project = line.substr(8);
        else if (line.starts_with("cwd=")) s.cwd = line.substr(4);
        else if (line.starts_with("last_seen="))
            s.last_seen = text::parse_u64(text::trim(line.substr(10)), true).value_or(0);
    }
    return s;
}

FileResult<void> register_session(const config::Workspace& ws, std::string_view name, std::string_view model,
                                  std::string_view project, std::string_view cwd) {
    // The name becomes part of a file path, so it is checked before any folder is created.
    if (!files::is_safe_name_part(name))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::error_code ec;
    fs::create_directories(ws.root / "agents", ec);
    if (ec) return std::unexpected(ec);
    const std::string content = "model=" + std::string(model) + "\nproject=" + std::string(project) +
                                "\ncwd=" + std::string(cwd) + "\nlast_seen=" + std::to_string(message::now_stamp()) +
                                "\n";
    return files::write_atomic(path(ws.root, name), content);
}

FileResult<void> heartbeat(const config::Workspace& ws, std::string_view name) {
    // A missing file reads as empty text, so a heartbeat then writes a new session file instead of
    // failing.
    const Session s = parse(name, files::read_text_or_empty(path(ws.root, name)));
    return register_session(ws, name, s.model, s.project, s.cwd);
}

std::vector<Session> list(const config::Workspace& ws) {
    std::vector<Session> out;
    std::error_code ec;
    fs::directory_iterator it(ws.root / "agents", ec);
    if (ec) return out;
    // A failed increment moves the iterator to the end, so a read error ends the loop with the
    // sessions found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file = text::decode_lossy(it->path().filename().native());
        if (file.size() < kSuffix.size() || !file.ends_with(kSuffix)) continue;
        const std::string name = file.substr(0, file.size() - kSuffix.size());
        out.push_back(parse(name, files::read_text_or_empty(it->path())));
    }
    std::stable_sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.name < b.name; });
    return out;
}

bool is_live(const Session& session, std::uint64_t now) {
    // A stamp ahead of now counts as age 0, where plain unsigned subtraction would wrap. With now
    // at 100, a stamp of 70 is live (30) and 69 is not (31).
    return (now > session.last_seen ? now - session.last_seen : 0) < 31;
}

}  // namespace vorlane::session
