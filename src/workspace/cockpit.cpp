#include "workspace/cockpit.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "support/dir_names.hpp"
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

// A message file's text, read up to kMaxMessageBytes: a longer file is cut
// at the edge of a character, never inside one.
struct MessageText {
    std::string text;
    bool cut = false;
};

MessageText message_text(const fs::path& path) {
    // One byte past the bound tells a longer file from one that fills it.
    auto bytes = files::read_prefix(path, kMaxMessageBytes + 1);
    if (!bytes) return {};
    const bool cut = bytes->size() > kMaxMessageBytes;
    return {text::decode_lossy(text::cut_bytes(*bytes, kMaxMessageBytes)), cut};
}

// The newest message files of a folder, offered one name at a time as the
// folder is listed: the oldest of those kept is on top of a heap, so what is
// kept never exceeds the bound, whatever the folder holds.
class Newest {
public:
    Newest(bool global, std::size_t bound) : global_(global), prefix_(global ? "GLOBAL-" : "TO-"), bound_(bound) {}

    void offer(std::string_view file, bool regular) {
        if (bound_ == 0 || !regular || !file.starts_with(prefix_) || !file.ends_with(".md")) return;
        const std::string_view stem = file.substr(0, file.size() - 3);
        const std::string_view date = stem.substr(stem.rfind('-') + 1);
        // Older than every file kept: nothing more to look at.
        if (kept_.size() == bound_ && std::tie(date, file) <= std::tie(kept_.front().date, kept_.front().name)) return;
        Found found{std::string(date), std::string(file)};
        if (kept_.size() == bound_) {
            std::pop_heap(kept_.begin(), kept_.end(), newer);
            kept_.back() = std::move(found);
        } else {
            kept_.push_back(std::move(found));
        }
        std::push_heap(kept_.begin(), kept_.end(), newer);
    }

    // Reads the files kept, in no particular order.
    void read(const fs::path& dir, std::vector<Msg>& out) const {
        for (const Found& f : kept_) out.push_back(read_msg(dir, f.name, f.date));
    }

    // One kept file as a message.
    Msg read_msg(const fs::path& dir, const std::string& name, const std::string& date) const {
        const MessageText read = message_text(dir / name);
        const auto parsed = message::parse(read.text);
        Msg msg{parsed.from, std::string(kGlobal), parsed.subject, parsed.body, text::decode_lossy(date)};
        // What was left unread is the end of the file, its body's end.
        if (read.cut) msg.body += kCutMark;
        if (!global_) {
            const std::string decoded = text::decode_lossy(name);
            const std::string_view rest = std::string_view(decoded).substr(prefix_.size());
            msg.channel = text::lower(rest.substr(0, rest.find('-')));
        }
        return msg;
    }

    // The files kept as (date, name) pairs, oldest first.
    std::vector<std::pair<std::string, std::string>> oldest_first() const {
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(kept_.size());
        for (const Found& f : kept_) out.emplace_back(f.date, f.name);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    struct Found {
        std::string date, name;  // as listed, bytes unchanged
    };
    static bool newer(const Found& a, const Found& b) { return std::tie(a.date, a.name) > std::tie(b.date, b.name); }

    bool global_;
    std::string_view prefix_;
    std::size_t bound_;
    std::vector<Found> kept_;
};

// A folder's listing; a missing folder lists nothing.
FileResult<void> list(const fs::path& dir, const std::function<void(std::string_view, bool)>& visit) {
    auto listed = files::for_each_name(dir, visit);
    if (!listed && listed.error() != std::errc::no_such_file_or_directory) return listed;
    return {};
}

}  // namespace

FileResult<void> collect(const fs::path& dir, std::vector<Msg>& out, bool global, std::size_t newest) {
    Newest kept(global, newest);
    if (auto ok = list(dir, [&](std::string_view file, bool regular) { kept.offer(file, regular); }); !ok) return ok;
    kept.read(dir, out);
    return {};
}

std::string msg_json(const Msg& msg) {
    return fmt::format(R"({{"from":{},"subject":{},"body":{},"date":{}}})", jstr(msg.from), jstr(msg.subject),
                       jstr(msg.body), jstr(msg.date));
}

std::string state_entry(const Msg& msg) {
    return fmt::format(R"({{"from":{},"subject":{},"body":{},"date":{}}})",
                       jstr_cut(msg.from, kStateFieldBytes, kCutMark), jstr_cut(msg.subject, kStateFieldBytes, kCutMark),
                       jstr_cut(msg.body, kStateBodyBytes, kCutMark), jstr_cut(msg.date, kStateFieldBytes, kCutMark));
}

Result<std::string> state_json(const config::Workspace& ws) {
    const auto file_error = [](const std::error_code& ec) { return fail(files::error_text(ec)); };
    const auto roster = agent::roster();
    std::vector<std::string> names;
    for (const auto& a : roster) names.push_back(a.name);

    // Each folder is listed once; only the messages shown, and the first line
    // of each unread message, are read.
    Newest newest_global(true, kStateGlobalMessages), newest_direct(false, kStateDirectMessages);
    bus::UnreadCounter unread(bus::Bus{ws.root}, names);
    if (auto ok = list(ws.global_dir(), [&](std::string_view f, bool regular) { newest_global.offer(f, regular); }); !ok)
        return file_error(ok.error());
    auto listed = list(ws.bus_dir(), [&](std::string_view f, bool regular) {
        newest_direct.offer(f, regular);
        unread.offer(f, regular);
    });
    if (!listed) return file_error(listed.error());
    const std::vector<std::size_t> counts = unread.counts();

    std::vector<std::string> agents;
    for (std::size_t i = 0; i < roster.size(); ++i) {
        const auto& a = roster[i];
        const bool free = a.kind != agent::AgentKind::Cloud;
        agents.push_back(fmt::format(R"({{"id":{},"display":{},"kind":{},"free":{},"model":{},"inbox":{}}})",
                                     jstr(a.name), jstr(a.display_name), jstr(agent::to_string(a.kind)),
                                     free ? "true" : "false", a.model ? jstr(*a.model) : "null", counts[i]));
    }

    // Every message kept, by date (global ones first on the same date), as
    // (date, name, global).
    struct Listed {
        std::string date, name;
        bool global;
    };
    std::vector<Listed> kept;
    for (auto& [date, name] : newest_global.oldest_first()) kept.push_back({std::move(date), std::move(name), true});
    for (auto& [date, name] : newest_direct.oldest_first()) kept.push_back({std::move(date), std::move(name), false});
    std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) { return a.date < b.date; });

    // What the answer holds besides the messages, and so what is left for
    // them within kStateMaxBytes: each message shown costs its entry and a
    // comma in each list it is shown in.
    constexpr std::string_view kOpen = R"({"agents":[)", kGlobalKey = R"(],"global":[)", kDirectKey = R"(],"direct":{)",
                               kClose = "}}";
    std::vector<std::string> direct_keys;
    std::size_t fixed = kOpen.size() + kGlobalKey.size() + kDirectKey.size() + kClose.size();
    for (const std::string& a : agents) fixed += a.size() + 1;
    for (const auto& a : roster) {
        direct_keys.push_back(jstr(a.name) + ":[");
        fixed += direct_keys.back().size() + 2;
    }

    // The newest messages first, each one's entry written once, until the
    // next one no longer fits: files older than that are not even read.
    // lists[0] is the global chat, lists[1 + i] the roster's agent i; each
    // holds indices into `entries`, newest first.
    std::vector<std::string> entries;
    std::vector<std::vector<std::size_t>> lists(1 + roster.size());
    std::size_t used = fixed;
    std::vector<std::size_t> shown_in;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const Msg m = (it->global ? newest_global : newest_direct)
                          .read_msg(it->global ? ws.global_dir() : ws.bus_dir(), it->name, it->date);
        shown_in.clear();
        if (m.channel == kGlobal) {
            shown_in.push_back(0);
        } else {
            for (std::size_t i = 0; i < roster.size(); ++i) {
                const bool to_agent = m.channel == roster[i].name;
                const bool from_agent = text::ascii_lower(m.from) == text::ascii_lower(roster[i].name);
                if (to_agent || from_agent) shown_in.push_back(1 + i);
            }
        }
        if (shown_in.empty()) continue;  // between agents the cockpit does not list
        std::string entry = state_entry(m);
        const std::size_t cost = (entry.size() + 1) * shown_in.size();
        if (used + cost > kStateMaxBytes) break;
        used += cost;
        for (const std::size_t list_index : shown_in) lists[list_index].push_back(entries.size());
        entries.push_back(std::move(entry));
    }

    // Written once into a text of its final size, each list oldest first.
    std::string out;
    out.reserve(used);
    const auto append_list = [&](const std::vector<std::size_t>& list) {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it != list.rbegin()) out += ',';
            out += entries[*it];
        }
    };
    out += kOpen;
    out += join(agents);
    out += kGlobalKey;
    append_list(lists[0]);
    out += kDirectKey;
    for (std::size_t i = 0; i < roster.size(); ++i) {
        if (i > 0) out += ',';
        out += direct_keys[i];
        append_list(lists[1 + i]);
        out += ']';
    }
    out += kClose;
    return out;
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
    const bool global = to.empty() || to == kGlobal;
    if (global) {
        written = bus.broadcast(from, subject, body);
    } else {
        if (!bus::is_agent_name(to)) return std::unexpected(PostError{true, bus::invalid_agent_name(to)});
        // The recipient is part of the file's name, which the system bounds:
        // a name too long for it is the form's fault, not the bus's.
        if (text::upper(to).size() > kMaxRecipientBytes) {
            std::string shown = text::take_chars(to, 40);
            if (shown.size() < to.size()) shown += "…";
            return std::unexpected(PostError{
                true, fmt::format("nom d'agent trop long : « {} » (au plus {} octets)", shown, kMaxRecipientBytes)});
        }
        written = bus.send(from, to, subject, body);
    }
    if (!written)
        return std::unexpected(PostError{false, bus::write_refusal(bus, global, written.error())});
    return *written;
}

}  // namespace vorlane::server
