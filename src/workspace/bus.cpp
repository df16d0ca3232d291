#include "workspace/bus.hpp"
#include "workspace/unread.hpp"

#include <algorithm>
#include <thread>

#include "support/dir_names.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::bus {

namespace {

// The start of the file names of `name`'s direct messages.
std::string inbox_prefix(std::string_view name) { return "TO-" + text::upper(name) + "-"; }

// Whether a listed entry named `file` may be a message of the inbox whose
// names start with `prefix`. Only plain files are messages: never a FIFO, a
// folder, or a link that would show some other file as a message.
bool is_inbox_entry(const fs::directory_entry& entry, std::string_view file, std::string_view prefix) {
    if (!file.starts_with(prefix) || !file.ends_with(".md")) return false;
    std::error_code type_ec;
    return entry.is_regular_file(type_ec) && !entry.is_symlink(type_ec);
}

// File names share their capitals with longer names ("codex" and
// "codex-review") and fold "ß" onto "SS": the recipient in the file decides.
bool is_addressed_to(const fs::path& path, std::string_view name) {
    auto head = files::read_prefix(path, message::kFirstLineBytes);
    return head && message::addressed_to(*head, name);
}

}  // namespace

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
    if (!is_agent_name(to) || !message::check_header(from, subject, to))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto msg = message::Message::make(std::string(from), std::string(to), std::string(subject), std::string(body));
    return write_msg(config::Workspace{root}.bus_dir(), msg);
}

FileResult<fs::path> Bus::broadcast(std::string_view from, std::string_view subject, std::string_view body) const {
    if (!message::check_header(from, subject)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto msg = message::Message::make(std::string(from), std::nullopt, std::string(subject), std::string(body));
    return write_msg(config::Workspace{root}.global_dir(), msg);
}

std::string write_refusal(const Bus& bus, bool broadcast, const std::error_code& ec) {
    const config::Workspace ws{bus.root};
    return files::refusal_text("écriture du message impossible", ec, "dans", broadcast ? ws.global_dir() : ws.bus_dir());
}

FileResult<std::vector<fs::path>> Bus::inbox_if_made(std::string_view name) const {
    std::error_code ec;
    if (!fs::exists(config::Workspace{root}.bus_dir(), ec) && !ec) return std::vector<fs::path>{};
    return inbox(name);
}

FileResult<std::vector<fs::path>> Bus::inbox(std::string_view name) const {
    const std::string prefix = inbox_prefix(name);
    std::vector<fs::path> out;
    auto listed = files::for_each_entry(config::Workspace{root}.bus_dir(), [&](const fs::directory_entry& entry) {
        const fs::path& path = entry.path();
        if (!is_inbox_entry(entry, text::decode_lossy(path.filename().native()), prefix)) return;
        std::error_code marker_ec;
        if (fs::exists(done_marker(path), marker_ec)) return;
        if (!is_addressed_to(path, name)) return;
        out.push_back(path);
    });
    if (!listed) return std::unexpected(listed.error());
    std::sort(out.begin(), out.end());
    return out;
}

UnreadCounter::UnreadCounter(Bus bus, std::vector<std::string> names)
    : bus_(std::move(bus)), names_(std::move(names)), candidates_(names_.size()) {
    for (const auto& name : names_) prefixes_.push_back(inbox_prefix(name));
}

void UnreadCounter::offer(std::string_view name, bool regular) {
    if (name.ends_with(".md.done")) {
        markers_.emplace(name.substr(0, name.size() - 5));
        return;
    }
    // The prefixes are valid UTF-8: a name starts with one as listed exactly
    // when it does once read as UTF-8, so the bytes are compared as they are.
    if (!regular || !name.starts_with("TO-") || !name.ends_with(".md")) return;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (name.starts_with(prefixes_[i])) candidates_[i].emplace_back(name);
}

std::vector<std::size_t> UnreadCounter::counts() const { return counts(is_addressed_to); }

std::vector<std::size_t> UnreadCounter::counts(const AddressedTo& addressed_to) const {
    const fs::path dir = config::Workspace{bus_.root}.bus_dir();
    std::vector<std::size_t> counts(names_.size(), 0);
    for (std::size_t i = 0; i < names_.size(); ++i)
        for (const std::string& file : candidates_[i])
            if (!markers_.contains(file) && addressed_to(dir / file, names_[i])) ++counts[i];
    return counts;
}

FileResult<std::vector<std::size_t>> unread_counts(const Bus& bus, const std::vector<std::string>& names) {
    UnreadCounter counter(bus, names);
    auto listed = files::for_each_name(config::Workspace{bus.root}.bus_dir(),
                                       [&](std::string_view name, bool regular) { counter.offer(name, regular); });
    if (!listed && listed.error() != std::errc::no_such_file_or_directory) return std::unexpected(listed.error());
    return counter.counts();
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
    // A name is one line: every control character of it, line feed and tab
    // included, is shown escaped, so the refusal stays one line too.
    return "nom d'agent invalide : « " + text::escape_controls(name) + " »";
}

fs::path done_marker(const fs::path& message_path) {
    fs::path marker = message_path;
    marker += ".done";
    return marker;
}

}  // namespace vorlane::bus
