#include "workspace/cockpit.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <tuple>

#include <fmt/format.h>

#include <sys/stat.h>

#include "support/dir_names.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/json.hpp"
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

// The channel of a direct message's file name ("TO-{recipient}-…"): the
// recipient in lower case. Most names are ASCII, lowered without decoding.
std::string direct_channel(std::string_view file) {
    const std::string_view rest = file.substr(3);
    const std::string_view recipient = rest.substr(0, rest.find('-'));
    if (std::all_of(recipient.begin(), recipient.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return text::ascii_lower(recipient);
    return text::lower(text::decode_lossy(recipient));
}

bool is_message_file(std::string_view file, bool regular, std::string_view prefix) {
    return regular && file.starts_with(prefix) && file.ends_with(".md");
}

// A message file's date: its name without ".md", after its last "-".
std::string_view file_date(std::string_view file) {
    const std::string_view stem = file.substr(0, file.size() - 3);
    return stem.substr(stem.rfind('-') + 1);
}

// A message file's place in its list's order: its date, then its name.
using Key = std::pair<std::string, std::string>;

// How many of a list's messages sort before each of the files a page asked
// about, in the list's order (by date, then by name: no two files share a
// name, so two messages of one date each have a place of their own): each
// message is counted once, as the folders are listed.
class Below {
public:
    explicit Below(const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            // A name that is no message file's still has its date's place.
            const std::string_view stem = std::string_view(n).substr(0, n.ends_with(".md") ? n.size() - 3 : n.size());
            asked_.push_back({std::string(stem.substr(stem.rfind('-') + 1)), n});
        }
        std::sort(asked_.begin(), asked_.end());
        asked_.erase(std::unique(asked_.begin(), asked_.end()), asked_.end());
        // at_[k]: the messages before asked_[k] but not before asked_[k - 1].
        at_.assign(asked_.size() + 1, 0);
    }

    void count(std::string_view file) {
        const auto key = std::pair{file_date(file), file};
        const auto after = std::upper_bound(asked_.begin(), asked_.end(), key, [](const auto& k, const Key& a) {
            return k < std::pair<std::string_view, std::string_view>{a.first, a.second};
        });
        ++at_[static_cast<std::size_t>(after - asked_.begin())];
    }

    // {N:C,…}, the names in their order.
    std::string json() const {
        std::string out = "{";
        std::size_t before = 0;
        for (std::size_t k = 0; k < asked_.size(); ++k) {
            before += at_[k];
            if (k > 0) out += ',';
            out += jstr(asked_[k].second);
            out += ':';
            out += std::to_string(before);
        }
        return out + "}";
    }

private:
    std::vector<Key> asked_;  // (date, name)
    std::vector<std::size_t> at_;
};

// One message file of the global folder or of the bus folder as a message.
Msg read_message(const fs::path& dir, const std::string& name, const std::string& date, bool global) {
    const MessageText read = message_text(dir / name);
    const auto parsed = message::parse(read.text);
    Msg msg{parsed.from, std::string(kGlobal), parsed.subject, parsed.body, text::decode_lossy(date)};
    // What was left unread is the end of the file, its body's end.
    if (read.cut) msg.body += kCutMark;
    if (!global) msg.channel = direct_channel(name);
    return msg;
}

// The newest message files of a folder, offered one name at a time as the
// folder is listed: the oldest of those kept is on top of a heap, so what is
// kept never exceeds the bound, whatever the folder holds.
class Newest {
public:
    Newest(bool global, std::size_t bound) : global_(global), prefix_(global ? "GLOBAL-" : "TO-"), bound_(bound) {}

    void offer(std::string_view file, bool regular) {
        if (!is_message_file(file, regular, prefix_)) return;
        ++seen_;
        if (bound_ == 0) return;
        const std::string_view date = file_date(file);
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

    // How many message files were offered, kept or not.
    std::size_t seen() const { return seen_; }

    // Reads the files kept, in no particular order.
    void read(const fs::path& dir, std::vector<Msg>& out) const {
        for (const Found& f : kept_) out.push_back(read_message(dir, f.name, f.date, global_));
    }

    // The files kept as (date, name) pairs, newest first.
    std::vector<std::pair<std::string, std::string>> newest_first() const {
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(kept_.size());
        for (const Found& f : kept_) out.emplace_back(f.date, f.name);
        std::sort(out.begin(), out.end(), std::greater<>());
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
    std::size_t seen_ = 0;
    std::vector<Found> kept_;
};

// The sender of a message file, as its reader shows it: most headers end
// within the file's first kilobyte, and only the header is decoded; a longer
// one is read as the message is shown.
std::string sender_of(const fs::path& path) {
    constexpr std::size_t kHead = 1024;
    constexpr std::string_view kSeparator = "\n---\n";
    auto head = files::read_prefix(path, kHead);
    if (!head) return {};
    const std::size_t end = head->find(kSeparator);
    if (end != std::string::npos) return message::parse(text::decode_lossy(head->substr(0, end + kSeparator.size()))).from;
    if (head->size() < kHead) return {};  // no header: the whole text is body
    return message::parse(message_text(path).text).from;
}

// How many of each list's candidates (ids, newest first) are shown: the
// lists take their next one in turn while its cost keeps `used` within
// kStateMaxBytes, and a list whose next one does not fit is closed.
std::vector<std::size_t> take_in_turn(const std::vector<std::vector<std::size_t>>& candidates, std::size_t& used,
                                      const std::function<std::size_t(std::size_t)>& cost_of) {
    std::vector<std::size_t> shown(candidates.size(), 0);
    std::vector<bool> closed(candidates.size(), false);
    for (bool taken = true; taken;) {
        taken = false;
        for (std::size_t l = 0; l < candidates.size(); ++l) {
            if (closed[l] || shown[l] == candidates[l].size()) continue;
            const std::size_t cost = cost_of(candidates[l][shown[l]]);
            if (used + cost > kStateMaxBytes) {
                closed[l] = true;
                continue;
            }
            used += cost;
            ++shown[l];
            taken = true;
        }
    }
    return shown;
}

// A folder's listing; a missing folder lists nothing.
FileResult<void> list(const fs::path& dir, const std::function<void(std::string_view, bool)>& visit) {
    auto listed = files::for_each_name(dir, visit);
    if (!listed && listed.error() != std::errc::no_such_file_or_directory) return listed;
    return {};
}

// One read of a state: what it needs of a file is taken from the cache
// while the file is as it was when learned (same size, time and inode),
// and read from the file, then kept, when it is new or changed.
class CacheReader {
public:
    explicit CacheReader(StateCache::Impl& cache);

    // Whether the first line of the bus file `path` names `name` as its recipient.
    bool addressed_to(const fs::path& path, std::string_view name);
    // The sender of the direct message `path`, in ASCII lower case.
    std::string sender(const fs::path& path);
    // The state's entry of the message file `name` of `dir`.
    std::string entry(const fs::path& dir, const std::string& name, bool global);

private:
    template <class T, class Find, class Keep, class Read>
    T learned(const fs::path& path, Find find, Keep keep, Read read);

    StateCache::Impl& cache_;
    std::uint64_t generation_;
};

}  // namespace

struct StateCache::Impl {
    struct Stamp {
        std::int64_t size = -1, mtime_ns = 0;
        std::uint64_t inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Learned {
        Stamp stamp;
        std::vector<std::pair<std::string, bool>> addressed;  // (name asked, whether the file names it)
        std::optional<std::string> sender;
        std::optional<std::string> entry;
        std::uint64_t used = 0;  // the generation of the latest state that used it
    };
    // The bytes of text a file's record holds.
    static std::size_t weight(const Learned& l) {
        return (l.sender ? l.sender->size() : 0) + (l.entry ? l.entry->size() : 0);
    }

    std::mutex mutex;
    std::unordered_map<std::string, Learned> files;  // by path
    std::size_t entry_bytes = 0;
    std::uint64_t generation = 0, swept = 0;
    bool note_opened = false;
    std::vector<fs::path> opened;

    // Room for one more file and `bytes` of entry: what the latest states
    // did not use goes, once per state.
    bool room(std::uint64_t current, std::size_t bytes, bool new_file) {
        const auto fits = [&] {
            return (!new_file || files.size() < kCacheFiles) && entry_bytes + bytes <= kCacheEntryBytes;
        };
        if (fits()) return true;
        if (swept == current) return false;
        swept = current;
        for (auto it = files.begin(); it != files.end();) {
            if (it->second.used < current) {
                entry_bytes -= weight(it->second);
                it = files.erase(it);
            } else {
                ++it;
            }
        }
        return fits();
    }
};

StateCache::StateCache(bool note_opened) : impl_(std::make_unique<Impl>()) { impl_->note_opened = note_opened; }
StateCache::~StateCache() = default;

std::vector<fs::path> StateCache::take_opened() {
    const std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->opened, {});
}

namespace {

// What a file is now, read without opening it; none for what is not a
// regular file (a link is not followed) or cannot be looked at.
std::optional<StateCache::Impl::Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return StateCache::Impl::Stamp{static_cast<std::int64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                   static_cast<std::uint64_t>(st.st_ino)};
}

CacheReader::CacheReader(StateCache::Impl& cache) : cache_(cache) {
    const std::lock_guard lock(cache_.mutex);
    generation_ = ++cache_.generation;
}

template <class T, class Find, class Keep, class Read>
T CacheReader::learned(const fs::path& path, Find find, Keep keep, Read read) {
    const auto stamp = stamp_of(path);
    const std::string key = path.native();
    if (stamp) {
        const std::lock_guard lock(cache_.mutex);
        if (auto it = cache_.files.find(key); it != cache_.files.end() && it->second.stamp == *stamp) {
            if (std::optional<T> known = find(it->second)) {
                it->second.used = generation_;
                return *std::move(known);
            }
        }
    }
    T value = read();
    using Learned = StateCache::Impl::Learned;
    const std::lock_guard lock(cache_.mutex);
    if (cache_.note_opened) cache_.opened.push_back(path);
    // Only what was read from a regular file as it still is is kept.
    if (!stamp || stamp_of(path) != stamp) return value;
    Learned alone;
    keep(alone, value);
    if (!cache_.room(generation_, StateCache::Impl::weight(alone), !cache_.files.contains(key))) return value;
    auto [it, made] = cache_.files.try_emplace(key);
    Learned& l = it->second;
    cache_.entry_bytes -= StateCache::Impl::weight(l);
    if (made || !(l.stamp == *stamp)) l = Learned{*stamp, {}, {}, {}, 0};
    keep(l, value);
    l.used = generation_;
    cache_.entry_bytes += StateCache::Impl::weight(l);
    return value;
}

bool CacheReader::addressed_to(const fs::path& path, std::string_view name) {
    using Learned = StateCache::Impl::Learned;
    return learned<bool>(
        path,
        [&](const Learned& l) -> std::optional<bool> {
            for (const auto& [asked, yes] : l.addressed)
                if (asked == name) return yes;
            return std::nullopt;
        },
        [&](Learned& l, bool yes) {
            if (std::none_of(l.addressed.begin(), l.addressed.end(), [&](const auto& a) { return a.first == name; }))
                l.addressed.emplace_back(name, yes);
        },
        [&] {
            auto head = files::read_prefix(path, message::kFirstLineBytes);
            return head && message::addressed_to(*head, name);
        });
}

std::string CacheReader::sender(const fs::path& path) {
    using Learned = StateCache::Impl::Learned;
    return learned<std::string>(
        path, [](const Learned& l) { return l.sender; },
        [](Learned& l, const std::string& from) { l.sender = from; },
        [&] { return text::ascii_lower(sender_of(path)); });
}

std::string CacheReader::entry(const fs::path& dir, const std::string& name, bool global) {
    using Learned = StateCache::Impl::Learned;
    return learned<std::string>(
        dir / name, [](const Learned& l) { return l.entry; },
        [](Learned& l, const std::string& e) { l.entry = e; },
        [&] { return state_entry(read_message(dir, name, std::string(file_date(name)), global)); });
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

namespace {

// The state, and when a page asks where its cards stand, the answer to it.
Result<std::string> state_text(const config::Workspace& ws, const PlacesAsked* asked, StateCache& cache) {
    CacheReader reader(cache.impl());
    const auto file_error = [](const std::error_code& ec) { return fail(files::error_text(ec)); };
    const auto roster = agent::roster();
    const std::size_t agents_count = roster.size();
    std::vector<std::string> names;
    for (const auto& a : roster) names.push_back(a.name);
    const auto agent_index = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };

    // Each folder is listed once. The names alone tell each message's list
    // in the global chat and who a direct message is for: each recipient
    // has its own window, the roster's agents one each and every other name
    // one together; the first line of each unread message is read to count
    // it. Past each window, the next kSenderScan names are kept: the senders
    // of what the windows leave out are looked for among them.
    Newest newest_global(true, kStateGlobalMessages);
    std::vector<Newest> to_agent(agents_count + 1, Newest(false, kStateDirectMessages + kSenderScan));  // last: other names
    bus::UnreadCounter unread(bus::Bus{ws.root}, names);
    // The list a page asks about: 0 for the global chat, 1 + its index for
    // a roster agent, none else.
    std::optional<std::size_t> asked_list;
    std::optional<Below> below;
    if (asked) {
        below.emplace(asked->names);
        if (asked->list == kGlobal)
            asked_list = 0;
        else if (const std::size_t i = agent_index(asked->list); i < agents_count)
            asked_list = 1 + i;
    }
    const auto counted = [&](std::size_t l) { return asked_list == l; };
    if (auto ok = list(ws.global_dir(),
                       [&](std::string_view f, bool regular) {
                           newest_global.offer(f, regular);
                           if (counted(0) && is_message_file(f, regular, "GLOBAL-")) below->count(f);
                       });
        !ok)
        return file_error(ok.error());
    auto listed = list(ws.bus_dir(), [&](std::string_view f, bool regular) {
        unread.offer(f, regular);
        if (!is_message_file(f, regular, "TO-")) return;
        const std::size_t channel = agent_index(direct_channel(f));
        to_agent[channel].offer(f, regular);
        if (channel < agents_count && counted(1 + channel)) below->count(f);
    });
    if (!listed) return file_error(listed.error());
    const std::vector<std::size_t> counts =
        unread.counts([&](const fs::path& file, std::string_view name) { return reader.addressed_to(file, name); });

    std::vector<std::string> agents;
    for (std::size_t i = 0; i < agents_count; ++i) {
        const auto& a = roster[i];
        const bool free = a.kind != agent::AgentKind::Cloud;
        agents.push_back(fmt::format(R"({{"id":{},"display":{},"kind":{},"free":{},"model":{},"inbox":{}}})",
                                     jstr(a.name), jstr(a.display_name), jstr(agent::to_string(a.kind)),
                                     free ? "true" : "false", a.model ? jstr(*a.model) : "null", counts[i]));
    }

    // The files a list may show: `files[id]`, global or direct. Each list is
    // a sequence of ids, newest first: the global chat's window; an agent's
    // window merged with the newest messages it sent to others, ties of date
    // in the order of the names.
    struct File {
        std::string date, name;
        bool global;
    };
    std::vector<File> files;
    const std::size_t lists_count = 1 + agents_count;
    std::vector<std::vector<std::size_t>> candidates(lists_count);
    for (auto& [date, name] : newest_global.newest_first()) {
        candidates[0].push_back(files.size());
        files.push_back({std::move(date), std::move(name), true});
    }
    const auto key_of = [&](std::size_t id) { return Key{files[id].date, files[id].name}; };
    // An agent's list is whole from its horizon on: below it, messages of
    // the list may be missing, so none is shown there and they all count as
    // older. It is the oldest message of the agent's window when the window
    // is full, and the oldest of the sent messages when more are found than
    // a list shows. And when the senders of some message files left out of
    // the windows are not known (past the scan), any agent's sent messages
    // may be among them: the horizon of every list is then no lower than
    // the oldest file whose sender is known, and its count is a floor.
    std::vector<std::optional<Key>> horizon(agents_count);
    const auto raise = [](std::optional<Key>& h, const Key& k) {
        if (!h || *h < k) h = k;
    };
    std::vector<std::vector<std::size_t>> sent(agents_count);
    struct Hidden {
        Key key;
        std::size_t channel;
    };
    std::vector<Hidden> hidden;  // past a window, within its scan
    std::optional<Key> unknown;  // the senders below it are not all known
    const auto add_sent = [&](std::size_t channel, std::string date, std::string name) {
        const std::size_t sender = agent_index(reader.sender(ws.bus_dir() / name));
        const std::size_t id = files.size();
        files.push_back({std::move(date), std::move(name), false});
        if (sender < agents_count && sender != channel) sent[sender].push_back(id);
        return id;
    };
    for (std::size_t channel = 0; channel < to_agent.size(); ++channel) {
        auto names_newest_first = to_agent[channel].newest_first();
        const std::size_t in_window = std::min(names_newest_first.size(), kStateDirectMessages);
        for (std::size_t k = 0; k < in_window; ++k) {
            auto& [date, name] = names_newest_first[k];
            const std::size_t id = add_sent(channel, std::move(date), std::move(name));
            if (channel < agents_count) candidates[1 + channel].push_back(id);
        }
        if (channel < agents_count && to_agent[channel].seen() > kStateDirectMessages)
            raise(horizon[channel], key_of(candidates[1 + channel].back()));
        // Names past the scan of this window are older than its last one.
        if (to_agent[channel].seen() > names_newest_first.size()) raise(unknown, names_newest_first.back());
        for (std::size_t k = in_window; k < names_newest_first.size(); ++k)
            hidden.push_back({std::move(names_newest_first[k]), channel});
    }
    // The newest kSenderScan of all that the windows leave out are read.
    std::sort(hidden.begin(), hidden.end(), [](const Hidden& a, const Hidden& b) { return a.key > b.key; });
    if (hidden.size() > kSenderScan) {
        raise(unknown, hidden[kSenderScan - 1].key);
        hidden.resize(kSenderScan);
    }
    for (Hidden& h : hidden) add_sent(h.channel, std::move(h.key.first), std::move(h.key.second));

    const auto newer = [&](std::size_t a, std::size_t b) {
        return std::tie(files[a].date, files[a].name) > std::tie(files[b].date, files[b].name);
    };
    std::vector<std::size_t> known(lists_count);  // the messages each list knows of
    known[0] = newest_global.seen();
    for (std::size_t i = 0; i < agents_count; ++i) {
        std::vector<std::size_t>& own = sent[i];
        known[1 + i] = to_agent[i].seen() + own.size();
        if (counted(1 + i))
            for (const std::size_t id : own) below->count(files[id].name);
        std::sort(own.begin(), own.end(), newer);
        if (own.size() > kStateDirectMessages) {
            own.resize(kStateDirectMessages);
            raise(horizon[i], key_of(own.back()));
        }
        if (unknown) raise(horizon[i], *unknown);
        std::vector<std::size_t> merged;
        std::merge(candidates[1 + i].begin(), candidates[1 + i].end(), own.begin(), own.end(),
                   std::back_inserter(merged), newer);
        if (const auto& h = horizon[i]) {
            const auto below = [&](std::size_t id) {
                return std::tie(files[id].date, files[id].name) < std::tie(h->first, h->second);
            };
            merged.erase(std::find_if(merged.begin(), merged.end(), below), merged.end());
        }
        candidates[1 + i] = std::move(merged);
    }

    // What the answer holds besides the messages, and so what is left for
    // them within kStateMaxBytes: each message shown costs its entry and a
    // comma in each list it is shown in; a count is given its widest room.
    constexpr std::string_view kOpen = R"({"agents":[)", kGlobalKey = R"(],"global":[)", kDirectKey = R"(],"direct":{)",
                               kOlderKey = R"(},"older":{"global":)", kOlderDirectKey = R"(,"direct":{)",
                               kAtLeastKey = R"(},"at_least":[)", kClose = "]}}";
    constexpr std::size_t kCountRoom = 20;  // the digits of the largest count
    std::vector<std::string> direct_keys;
    std::size_t fixed = kOpen.size() + kGlobalKey.size() + kDirectKey.size() + kOlderKey.size() + kCountRoom +
                        kOlderDirectKey.size() + kAtLeastKey.size() + kClose.size();
    for (const std::string& a : agents) fixed += a.size() + 1;
    for (const auto& a : roster) {
        direct_keys.push_back(jstr(a.name) + ":");
        // Its list, its count, and its name among the floors.
        fixed += 2 * (direct_keys.back().size() + 1) + 2 + kCountRoom + direct_keys.back().size();
    }

    // Taken in turn, every list shows its newest messages, whatever
    // another's weigh. Each message's entry is written once, however many
    // lists show it; files past what fits are not even read.
    std::vector<std::optional<std::string>> entries(files.size());
    const auto entry = [&](std::size_t id) -> const std::string& {
        if (!entries[id]) {
            const File& f = files[id];
            entries[id] = reader.entry(f.global ? ws.global_dir() : ws.bus_dir(), f.name, f.global);
        }
        return *entries[id];
    };
    std::size_t used = fixed;
    const std::vector<std::size_t> shown = take_in_turn(candidates, used, [&](std::size_t id) {
        return entry(id).size() + 1;
    });

    // Written once into a text of its final size, each list oldest first.
    std::string out;
    out.reserve(used);
    const auto append_list = [&](std::size_t l) {
        for (std::size_t k = shown[l]; k-- > 0;) {
            out += *entries[candidates[l][k]];
            if (k > 0) out += ',';
        }
    };
    const auto older = [&](std::size_t l) { return std::to_string(known[l] - shown[l]); };
    out += kOpen;
    out += join(agents);
    out += kGlobalKey;
    append_list(0);
    out += kDirectKey;
    for (std::size_t i = 0; i < agents_count; ++i) {
        if (i > 0) out += ',';
        out += direct_keys[i];
        out += '[';
        append_list(1 + i);
        out += ']';
    }
    out += kOlderKey;
    out += older(0);
    out += kOlderDirectKey;
    for (std::size_t i = 0; i < agents_count; ++i) {
        if (i > 0) out += ',';
        out += direct_keys[i];
        out += older(1 + i);
    }
    out += kAtLeastKey;
    std::vector<std::string> floors;
    if (unknown)
        for (std::size_t i = 0; i < agents_count; ++i) floors.push_back(jstr(names[i]));
    out += join(floors);
    out += kClose;
    if (asked) {
        out.pop_back();
        // The file names of each list's messages, in the order shown.
        const auto names_of = [&](std::size_t l) {
            std::vector<std::string> listed;
            for (std::size_t k = shown[l]; k-- > 0;) listed.push_back(jstr(text::decode_lossy(files[candidates[l][k]].name)));
            return "[" + join(listed) + "]";
        };
        out += R"(,"names":{"global":)";
        out += names_of(0);
        out += R"(,"direct":{)";
        for (std::size_t i = 0; i < agents_count; ++i) {
            if (i > 0) out += ',';
            out += direct_keys[i];
            out += names_of(1 + i);
        }
        out += "}}";
        const bool floor = unknown && asked_list && *asked_list > 0;
        out += fmt::format(R"(,"places":{{"list":{},"below":{},"floor_from":{}}}}})", jstr(asked->list),
                           asked_list ? below->json() : "{}",
                           floor ? jstr(text::decode_lossy(unknown->second)) : "null");
    }
    return out;
}

}  // namespace

Result<std::string> state_json(const config::Workspace& ws) {
    StateCache once;
    return state_text(ws, nullptr, once);
}

Result<std::string> state_json(const config::Workspace& ws, StateCache& cache) { return state_text(ws, nullptr, cache); }

Result<std::string> state_json(const config::Workspace& ws, const PlacesAsked& asked) {
    StateCache once;
    return state_text(ws, &asked, once);
}

Result<std::string> state_json(const config::Workspace& ws, const PlacesAsked& asked, StateCache& cache) {
    return state_text(ws, &asked, cache);
}

Result<PlacesAsked> parse_places_asked(std::string_view body) {
    const auto unreadable = [] {
        return fail(R"(demande d'état illisible : un objet {"list":…,"names":[…]} est attendu)");
    };
    // Checked before anything is built: a body nested deeper than the
    // request's own two levels is not one, and one of more values than its
    // bound is too large, whatever memory their values would take.
    if (json::check_bounds(body, {.max_nesting = 2, .max_values = static_cast<std::size_t>(-1)}) ==
        json::BoundsCheck::Exceeded)
        return unreadable();
    // The object, its two keys, the list and the array: five values besides the names.
    if (json::check_bounds(body, {.max_nesting = 2, .max_values = kMaxAskedNames + 5}) == json::BoundsCheck::Exceeded)
        return fail(fmt::format("demande d'état trop grande : au plus {} noms", kMaxAskedNames));
    const auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object() || parsed->size() != 2 || !parsed->contains("list") ||
        !parsed->contains("names"))
        return unreadable();
    const auto& list = parsed->at("list");
    const auto& names = parsed->at("names");
    if (!list.is_string() || !names.is_array()) return unreadable();
    PlacesAsked asked{list.get<std::string>(), {}};
    asked.names.reserve(names.size());
    for (const auto& n : names) {
        if (!n.is_string()) return unreadable();
        asked.names.push_back(n.get<std::string>());
    }
    return asked;
}

std::expected<fs::path, PostError> post_form(const bus::Bus& bus, std::string_view form) {
    static constexpr std::string_view kFields[] = {"from", "to", "subject", "body"};
    const auto fields = parse_form(form, kFields);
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
