#include "workspace/cockpit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/jstr.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/message.hpp"

namespace vorlane::server {

namespace {

constexpr std::string_view kGlobal = "GLOBAL";

std::string join(const std::vector<std::string>& items) { return text::join(items, ","); }

std::string message_text(const fs::path& path) {
    auto bytes = files::read_prefix(path, kMaxMessageBytes);
    if (!bytes) return {};
    return text::decode_lossy(text::cut_bytes(*bytes, kMaxMessageBytes));
}

}  // namespace

FileResult<void> collect(const fs::path& dir, std::vector<Msg>& out, bool global) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected(ec);
    const std::string_view prefix = global ? "GLOBAL-" : "TO-";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = text::decode_lossy(it->path().filename().native());
        if (!name.starts_with(prefix) || !name.ends_with(".md")) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const auto parsed = message::parse(message_text(it->path()));
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
        Msg msg{parsed.from, std::string(kGlobal), parsed.subject, parsed.body,
                std::string(stem.substr(stem.rfind('-') + 1))};
        if (!global) {
            const std::string_view rest = stem.substr(prefix.size());
            msg.channel = text::lower(rest.substr(0, rest.find('-')));
        }
        out.push_back(std::move(msg));
    }
    if (ec) return std::unexpected(ec);
    return {};
}

std::string msg_json(const Msg& msg) {
    return fmt::format(R"({{"from":{},"subject":{},"body":{},"date":{}}})", jstr(msg.from), jstr(msg.subject),
                       jstr(msg.body), jstr(msg.date));
}

Result<std::string> state_json(const config::Workspace& ws) {
    const auto file_error = [](const std::error_code& ec) { return fail(files::error_text(ec)); };
    std::vector<Msg> all;
    if (auto ok = collect(ws.global_dir(), all, true); !ok) return file_error(ok.error());
    if (auto ok = collect(ws.bus_dir(), all, false); !ok) return file_error(ok.error());
    std::stable_sort(all.begin(), all.end(), [](const Msg& a, const Msg& b) { return a.date < b.date; });

    const bus::Bus bus{ws.root};
    const auto roster = agent::roster();
    std::vector<std::string> agents, global, direct;
    for (const auto& a : roster) {
        auto unread = bus.inbox(a.name);
        // Without a bus folder nobody has mail yet.
        if (!unread && unread.error() != std::errc::no_such_file_or_directory) return file_error(unread.error());
        const bool free = a.kind != agent::AgentKind::Cloud;
        agents.push_back(fmt::format(R"({{"id":{},"display":{},"kind":{},"free":{},"model":{},"inbox":{}}})",
                                     jstr(a.name), jstr(a.display_name), jstr(agent::to_string(a.kind)),
                                     free ? "true" : "false", a.model ? jstr(*a.model) : "null",
                                     unread ? unread->size() : 0));
    }
    for (const Msg& m : all)
        if (m.channel == kGlobal) global.push_back(msg_json(m));
    for (const auto& a : roster) {
        std::vector<std::string> mine;
        for (const Msg& m : all) {
            const bool to_agent = m.channel == a.name;
            const bool from_agent = m.channel != kGlobal && text::ascii_lower(m.from) == text::ascii_lower(a.name);
            if (to_agent || from_agent) mine.push_back(msg_json(m));
        }
        direct.push_back(fmt::format("{}:[{}]", jstr(a.name), join(mine)));
    }
    return fmt::format(R"({{"agents":[{}],"global":[{}],"direct":{{{}}}}})", join(agents), join(global),
                       join(direct));
}

std::expected<fs::path, PostError> post_form(const bus::Bus& bus, std::string_view form) {
    const auto fields = parse_form(form);
    // A field left empty counts as missing.
    const auto field = [&](const char* key, std::string fallback) {
        const auto it = fields.find(key);
        return it == fields.end() || it->second.empty() ? fallback : it->second;
    };
    const std::string from = field("from", "zudar");
    const std::string to = field("to", "");
    const std::string subject = field("subject", "message");
    const std::string body = field("body", "");

    FileResult<fs::path> written;
    if (to.empty() || to == kGlobal) {
        written = bus.broadcast(from, subject, body);
    } else {
        if (!bus::is_agent_name(to)) return std::unexpected(PostError{true, bus::invalid_agent_name(to)});
        written = bus.send(from, to, subject, body);
    }
    if (!written) return std::unexpected(PostError{false, files::error_text(written.error())});
    return *written;
}

}  // namespace vorlane::server
