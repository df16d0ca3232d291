#include "workspace/cockpit.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/jstr.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/message.hpp"
#include "workspace/unread.hpp"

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

FileResult<void> collect(const fs::path& dir, std::vector<Msg>& out, bool global, std::size_t newest) {
    if (newest == 0) return {};
    const std::string_view prefix = global ? "GLOBAL-" : "TO-";
    // The newest files seen so far, the oldest of them on top of the heap:
    // what is kept never exceeds `newest`, whatever the folder holds.
    struct Found {
        std::string date, name;
        fs::path path;
    };
    const auto newer = [](const Found& a, const Found& b) { return std::tie(a.date, a.name) > std::tie(b.date, b.name); };
    std::vector<Found> kept;
    auto listed = files::for_each_entry(dir, [&](const fs::directory_entry& entry) {
        std::string name = text::decode_lossy(entry.path().filename().native());
        if (!name.starts_with(prefix) || !name.ends_with(".md")) return;
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) return;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
        Found found{std::string(stem.substr(stem.rfind('-') + 1)), std::move(name), entry.path()};
        if (kept.size() == newest) {
            if (!newer(found, kept.front())) return;
            std::pop_heap(kept.begin(), kept.end(), newer);
            kept.back() = std::move(found);
        } else {
            kept.push_back(std::move(found));
        }
        std::push_heap(kept.begin(), kept.end(), newer);
    });
    if (!listed) {
        if (listed.error() == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(listed.error());
    }
    for (const Found& f : kept) {
        const auto parsed = message::parse(message_text(f.path));
        Msg msg{parsed.from, std::string(kGlobal), parsed.subject, parsed.body, f.date};
        if (!global) {
            const std::string_view rest = std::string_view(f.name).substr(prefix.size());
            msg.channel = text::lower(rest.substr(0, rest.find('-')));
        }
        out.push_back(std::move(msg));
    }
    return {};
}

std::string msg_json(const Msg& msg) {
    return fmt::format(R"({{"from":{},"subject":{},"body":{},"date":{}}})", jstr(msg.from), jstr(msg.subject),
                       jstr(msg.body), jstr(msg.date));
}

Result<std::string> state_json(const config::Workspace& ws) {
    const auto file_error = [](const std::error_code& ec) { return fail(files::error_text(ec)); };
    std::vector<Msg> all;
    if (auto ok = collect(ws.global_dir(), all, true, kStateGlobalMessages); !ok) return file_error(ok.error());
    if (auto ok = collect(ws.bus_dir(), all, false, kStateDirectMessages); !ok) return file_error(ok.error());
    std::stable_sort(all.begin(), all.end(), [](const Msg& a, const Msg& b) { return a.date < b.date; });

    const bus::Bus bus{ws.root};
    const auto roster = agent::roster();
    std::vector<std::string> names;
    for (const auto& a : roster) names.push_back(a.name);
    auto unread = bus::unread_counts(bus, names);
    if (!unread) return file_error(unread.error());
    std::vector<std::string> agents, global, direct;
    for (std::size_t i = 0; i < roster.size(); ++i) {
        const auto& a = roster[i];
        const bool free = a.kind != agent::AgentKind::Cloud;
        agents.push_back(fmt::format(R"({{"id":{},"display":{},"kind":{},"free":{},"model":{},"inbox":{}}})",
                                     jstr(a.name), jstr(a.display_name), jstr(agent::to_string(a.kind)),
                                     free ? "true" : "false", a.model ? jstr(*a.model) : "null", (*unread)[i]));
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

    // A sender or subject with a line break would write header lines of its
    // own; a message without text says nothing. Both are refused before any
    // file is written, in words the page's user can read.
    if (auto header = message::check_header(from, subject); !header)
        return std::unexpected(PostError{true, header.error()});
    if (text::trim(body).empty()) return std::unexpected(PostError{true, std::string(kEmptyMessage)});

    FileResult<fs::path> written;
    if (to.empty() || to == kGlobal) {
        written = bus.broadcast(from, subject, body);
    } else {
        if (!bus::is_agent_name(to)) return std::unexpected(PostError{true, bus::invalid_agent_name(to)});
        written = bus.send(from, to, subject, body);
    }
    if (!written)
        return std::unexpected(PostError{false, "écriture du message impossible : " + files::error_text(written.error())});
    return *written;
}

}  // namespace vorlane::server
