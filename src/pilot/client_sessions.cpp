#include "pilot/client_sessions.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pilot/tmux_pane.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;

namespace {

// A session record is read from its end, where a turn just over stands.
constexpr std::size_t TAIL_BYTES = 16 * 1024 * 1024;
// The most recently written files read, and the entries a folder walk visits.
constexpr std::size_t MAX_FILES = 8;
constexpr std::size_t MAX_ENTRIES = 20000;
constexpr int MAX_DEPTH = 6;

fs::path folder_of(const char* variable, const fs::path& home, std::string_view below_home) {
    const char* set = std::getenv(variable);
    if (set != nullptr && *set != '\0' && fs::path(set).is_absolute()) return fs::path(set);
    return home / below_home;
}

// A recorded text as vorlane keeps it: its escape sequences removed whole,
// its other control characters dropped, trimmed.
std::string cleaned(std::string_view recorded) {
    const std::string printable = printable_text(text::without_escape_sequences(recorded));
    return std::string(text::trim(printable));
}

// Where the last line of `recorded` that is `marker` alone begins.
std::optional<std::size_t> last_marker_line(std::string_view recorded, std::string_view marker) {
    std::optional<std::size_t> end;
    for (std::string_view line : text::lines(recorded))
        if (text::trim(line) == marker) end = static_cast<std::size_t>(line.data() - recorded.data());
    return end;
}

// The text of `recorded` before its last line that is `marker` alone: an
// answer may write the marker's line before its end, and what follows is
// still the answer's. An answer made of escape sequences alone is an empty
// answer, not none: the client's drawing of it (the debris of the
// sequences) is never taken for words. Nothing at all before the marker is
// no answer.
std::optional<std::string> answer_before_marker(std::string_view recorded, std::string_view marker) {
    const auto end = last_marker_line(recorded, marker);
    if (!end) return std::nullopt;
    const std::string_view before = recorded.substr(0, *end);
    if (text::trim(before).empty()) return std::nullopt;
    return cleaned(before);
}

// Whether a recorded object tells that its turn is over: a message that
// stopped at the end of its turn, or the event that closes a task.
bool ends_turn(const nlohmann::json& object) {
    if (!object.is_object()) return false;
    const auto stop = object.find("stop_reason");
    if (stop != object.end() && *stop == "end_turn") return true;
    const auto type = object.find("type");
    return type != object.end() && *type == "task_complete";
}

// The last answer with `marker` in `value`, `over` when an object around it
// ends its turn; one whose turn is over is kept before a later one that
// says nothing of its turn (a copy of the same message).
void find_in(const nlohmann::json& value, std::string_view marker, bool over,
             std::optional<RecordedAnswer>& found) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (text::contains(s, marker))
            if (auto answer = answer_before_marker(s, marker); answer && (over || !found || !found->turn_over))
                found = RecordedAnswer{std::move(*answer), over};
    } else if (value.is_structured()) {
        over = over || ends_turn(value);
        for (const auto& item : value) find_in(item, marker, over, found);
    }
}

// The last 16 MiB of a regular file, read without following a link or
// blocking on anything else; whether that is the whole file.
std::optional<std::pair<std::string, bool>> read_tail(const fs::path& path) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t from = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
    auto out = files::read_from(fd.fd, from, size - from);
    if (!out) return std::nullopt;
    return std::pair{std::move(*out), from == 0};
}

// A string member of a JSON object, or none.
std::optional<std::string> string_at(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A member of a JSON object, or null.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// The text of a message's content: the content itself when it is a
// string, else its text blocks, one a line ("text" claude, "input_text"
// and "output_text" codex). A block of another kind (a tool's result) is
// no text.
std::string content_text(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string words;
    if (!content.is_array()) return words;
    for (const auto& block : content) {
        const auto kind = string_at(block, "type");
        const auto text = string_at(block, "text");
        if (!text || (kind != "text" && kind != "input_text" && kind != "output_text")) continue;
        if (!words.empty()) words += '\n';
        words += *text;
    }
    return words;
}

// Whether a message's content holds a tool's result: what claude records as
// a user's message in the middle of a turn.
bool holds_tool_result(const nlohmann::json& content) {
    if (!content.is_array()) return false;
    for (const auto& block : content)
        if (string_at(block, "type") == "tool_result") return true;
    return false;
}

constexpr std::size_t MAX_CAUSE_CHARS = 300;

// A client's own words on why it ended a turn, as vorlane tells them: one
// line, without control characters, bounded.
std::string cause_text(std::string_view words) {
    std::string one_line = text::replace_all(text::replace_all(words, "\r", " "), "\n", " ");
    std::string cause = cleaned(one_line);
    if (text::char_count(cause) > MAX_CAUSE_CHARS) cause = text::take_chars(cause, MAX_CAUSE_CHARS) + "…";
    return cause;
}

std::string interrupted_turn(std::string_view why) {
    const std::string cause = cause_text(why);
    return cause.empty() ? std::string("son tour a été interrompu dans le client")
                         : "son tour a été interrompu dans le client (« " + cause + " »)";
}

constexpr std::string_view REPLACED_TURN = "son tour a été interrompu dans le client, et une autre demande a suivi";

// The turn vorlane's prompt opened, followed in a client's JSON lines by
// the identity the client gives it: codex's turn id, which every event of
// the turn carries; claude's chain of entries, each naming the one before
// it (its "parentUuid"), from the person's message that holds the prompt,
// its "promptId" shared by the tool results that come back within the
// turn. Only that turn's own end is its end: another turn's answer, before
// or after it (a person's question once vorlane's turn was interrupted),
// is never vorlane's.
class OwnTurn {
public:
    explicit OwnTurn(std::string_view opening) : opening_(opening) {}

    // Reads one line of the record, in the file's order.
    void read(const nlohmann::json& entry) {
        if (opens(entry)) return;
        if (!open_ || end_) return;
        if (codex_) {
            codex_event(entry);
        } else {
            claude_entry(entry);
        }
    }

    // How the turn ended, when the record says so.
    const std::optional<RecordedAnswer>& end() const { return end_; }

private:
    // Whether `entry` is a person's message that holds the prompt: it
    // (re)opens the turn. The last such message is the prompt's turn (a
    // prompt given back to the composer and sent again opens a new one).
    bool opens(const nlohmann::json& entry) {
        const auto kind = string_at(entry, "type");
        if (kind == "response_item" || kind == "event_msg") {
            // codex: the person's message, and the event that it was taken.
            const auto& payload = member(entry, "payload");
            const bool message = kind == "response_item" && string_at(payload, "type") == "message" &&
                                 string_at(payload, "role") == "user";
            const bool taken = kind == "event_msg" && string_at(payload, "type") == "item_completed" &&
                               string_at(member(payload, "item"), "type") == "UserMessage";
            if (!message && !taken) return false;
            const auto& content = message ? member(payload, "content") : member(member(payload, "item"), "content");
            if (!text::contains(content_text(content), opening_)) return false;
            const auto turn = message
                                  ? string_at(member(payload, "internal_chat_message_metadata_passthrough"), "turn_id")
                                  : string_at(payload, "turn_id");
            if (!turn) return false;
            // The same turn named again (its message, then the event that it
            // was taken) goes on as it was.
            if (!(open_ && codex_ && id_ == *turn)) start(true, *turn, {});
            return true;
        }
        if (kind == "user") {
            const auto& message = member(entry, "message");
            const auto& content = member(message, "content");
            const auto uuid = string_at(entry, "uuid");
            if (!uuid || holds_tool_result(content) || !text::contains(content_text(content), opening_)) return false;
            start(false, *uuid, string_at(entry, "promptId").value_or(""));
            return true;
        }
        return false;
    }

    void start(bool codex, std::string id, std::string prompt_id) {
        open_ = true;
        codex_ = codex;
        id_ = std::move(id);
        prompt_id_ = std::move(prompt_id);
        chain_ = {id_};
        end_.reset();
    }

    void finish(std::string text) { end_ = RecordedAnswer{std::move(text), true, std::nullopt}; }
    void fail(std::string cause) { end_ = RecordedAnswer{"", true, std::move(cause)}; }

    // codex: the event that closes the turn of its id ("task_complete",
    // holding its last message or its error; "turn_aborted"), or an error
    // event of that turn.
    void codex_event(const nlohmann::json& entry) {
        if (string_at(entry, "type") != "event_msg") return;
        const auto& payload = member(entry, "payload");
        const auto kind = string_at(payload, "type");
        const auto turn = string_at(payload, "turn_id");
        if (turn && *turn != id_) return;
        if (kind == "task_complete" && turn) {
            if (const auto& error = member(payload, "error"); error.is_object())
                return fail(failed_turn(string_at(error, "message").value_or("")));
            return finish(string_at(payload, "last_agent_message").value_or(""));
        }
        if (kind == "turn_aborted" && turn) return fail(interrupted_turn(string_at(payload, "reason").value_or("")));
        if (kind == "error") return fail(failed_turn(string_at(payload, "message").value_or("")));
    }

    // claude: the entries that follow from the prompt's message; the
    // assistant's message that stopped at the end of its turn, its API
    // error, or the person's interruption close the turn. A person's next
    // prompt, wherever claude hangs it (after an interrupted turn it goes
    // back to the entry before the prompt's), ends a turn left open.
    void claude_entry(const nlohmann::json& entry) {
        const auto uuid = string_at(entry, "uuid");
        if (!uuid) return;
        const auto kind = string_at(entry, "type");
        const auto& message = member(entry, "message");
        const auto& content = member(message, "content");
        const auto prompt_id = string_at(entry, "promptId");
        if (kind == "user" && !holds_tool_result(content) && prompt_id && *prompt_id != prompt_id_) {
            if (!text::contains(content_text(content), INTERRUPTED)) return fail(std::string(REPLACED_TURN));
        }
        const auto parent = string_at(entry, "parentUuid");
        if (!parent || !chain_.contains(*parent)) return;
        chain_.insert(*uuid);
        const std::string words = content_text(content);
        if (member(entry, "isApiErrorMessage") == true) return fail(failed_turn(words));
        if (kind == "user" && text::trim(words).starts_with(INTERRUPTED)) return fail(interrupted_turn(""));
        if (kind == "assistant" && string_at(message, "stop_reason") == "end_turn") return finish(words);
    }

    // What claude records when a person interrupts its turn.
    static constexpr std::string_view INTERRUPTED = "[Request interrupted by user";

    std::string_view opening_;
    bool open_ = false, codex_ = false;
    std::string id_, prompt_id_;
    std::unordered_set<std::string> chain_;
    std::optional<RecordedAnswer> end_;
};

std::optional<RecordedAnswer> answer_in_file(const fs::path& path, std::string_view marker, std::string_view opening) {
    const auto tail = read_tail(path);
    if (!tail || !text::contains(tail->first, opening)) return std::nullopt;
    std::optional<RecordedAnswer> found;
    // One JSON document (read whole), else one JSON value a line.
    if (tail->second) {
        const auto whole = nlohmann::json::parse(tail->first, nullptr, false);
        if (!whole.is_discarded()) {
            find_in(whole, marker, false, found);
            return found;
        }
    }
    // The answer that wrote the run's marker, wherever it stands; else the
    // end of the turn the run's prompt opened, as its identity in the
    // record tells it: its words up to the marker's line when they hold
    // one (the marker alone: an empty answer), or why it ended without an
    // answer.
    OwnTurn turn(opening);
    for (std::string_view line : text::lines(tail->first)) {
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        if (text::contains(line, marker)) find_in(value, marker, false, found);
        turn.read(value);
    }
    std::optional<RecordedAnswer> closed = turn.end();
    if (closed && !closed->failure)
        closed->text = cleaned(std::string_view(closed->text).substr(
            0, last_marker_line(closed->text, marker).value_or(std::string_view::npos)));
    // The marked answer stands, whatever came after it; a copy of it that
    // says nothing of its turn gives way to the turn's own closing words.
    if (closed && closed->failure) return found ? found : closed;
    return closed && (!found || !found->turn_over) ? closed : found;
}

}  // namespace

std::string failed_turn(std::string_view words) {
    const std::string cause = cause_text(words);
    return cause.empty() ? std::string("le client a signalé une erreur sans la décrire")
                         : "le client a signalé une erreur : " + cause;
}

std::vector<fs::path> client_session_folders(std::string_view agent) {
    const auto home = platform::user_home_runtime();
    if (!home) return {};
    if (agent == "zudar") return {folder_of("CLAUDE_CONFIG_DIR", *home, ".claude") / "projects"};
    if (agent == "codex") return {folder_of("CODEX_HOME", *home, ".codex") / "sessions"};
    return {};
}

std::optional<RecordedAnswer> recorded_answer(const std::vector<fs::path>& folders, std::string_view marker,
                                              std::string_view opening, std::optional<fs::file_time_type> since) {
    // A little slack for file systems whose times are coarse.
    if (since) *since -= std::chrono::seconds(2);
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::size_t visited = 0;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator() && visited < MAX_ENTRIES; it.increment(ec)) {
            ++visited;
            if (it.depth() >= MAX_DEPTH) it.disable_recursion_pending();
            std::error_code kind;
            if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
            const std::string ext = it->path().extension().string();
            if (ext != ".jsonl" && ext != ".json") continue;
            const auto written = it->last_write_time(kind);
            if (!kind && (!since || written >= *since)) found.emplace_back(written, it->path());
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (found.size() > MAX_FILES) found.resize(MAX_FILES);
    for (const auto& [written, path] : found)
        if (auto answer = answer_in_file(path, marker, opening)) return answer;
    return std::nullopt;
}

}  // namespace vorlane::pilot
