#include "workspace/bus.hpp"

#include <algorithm>
#include <thread>

#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::bus {

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

FileResult<Bus> Bus::make(const config::Workspace& ws) {
    if (auto ok = ws.ensure(); !ok) return std::unexpected(ok.error());
    return Bus{ws.root};
}

FileResult<fs::path> Bus::write_msg(const fs::path& dir, const message::Message& msg) const {
    const fs::path path = dir / msg.filename();
    // Written beside its final name and renamed into place, never over an
    // existing message.
    if (auto ok = files::publish_new(path, msg.render()); !ok) return std::unexpected(ok.error());
    return path;
}

FileResult<fs::path> Bus::send(std::string_view from, std::string_view to, std::string_view subject,
                               std::string_view body) const {
    if (!is_agent_name(to)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto msg = message::Message::make(std::string(from), std::string(to), std::string(subject), std::string(body));
    return write_msg(config::Workspace{root}.bus_dir(), msg);
}

FileResult<fs::path> Bus::broadcast(std::string_view from, std::string_view subject, std::string_view body) const {
    const auto msg = message::Message::make(std::string(from), std::nullopt, std::string(subject), std::string(body));
    return write_msg(config::Workspace{root}.global_dir(), msg);
}

FileResult<std::vector<fs::path>> Bus::inbox(std::string_view name) const {
    const std::string prefix = "TO-" + text::upper(name) + "-";
    std::error_code ec;
    fs::directory_iterator it(config::Workspace{root}.bus_dir(), ec);
    if (ec) return std::unexpected(ec);
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string file = text::decode_lossy(path.filename().native());
        if (!file.starts_with(prefix) || !file.ends_with(".md")) continue;
        std::error_code marker_ec;
        if (fs::exists(done_marker(path), marker_ec)) continue;
        out.push_back(path);
    }
    if (ec) return std::unexpected(ec);
    std::sort(out.begin(), out.end());
    return out;
}

FileResult<std::optional<fs::path>> Bus::watch(std::string_view name, std::chrono::milliseconds poll,
                                               std::chrono::milliseconds limit, const Sleeper& sleep) const {
    auto before = inbox(name);
    if (!before) return std::unexpected(before.error());
    // The inbox comes sorted, so membership is a binary search.
    std::chrono::milliseconds waited{0};
    while (true) {
        auto now = inbox(name);
        if (!now) return std::unexpected(now.error());
        for (const fs::path& p : *now)
            if (!std::binary_search(before->begin(), before->end(), p)) return std::optional<fs::path>(p);
        if (waited >= limit) return std::optional<fs::path>();
        sleep(poll);
        waited += poll;
    }
}

bool is_agent_name(std::string_view name) { return files::is_safe_name_part(name); }

std::string invalid_agent_name(std::string_view name) {
    return "nom d'agent invalide : « " + std::string(name) + " »";
}

fs::path done_marker(const fs::path& message_path) {
    fs::path marker = message_path;
    marker += ".done";
    return marker;
}

}  // namespace vorlane::bus
