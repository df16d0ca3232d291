#include "pilot/client_sessions.hpp"

#include <algorithm>
#include <cstdlib>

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

// The words of the object that closes a turn: codex's "task_complete"
// holds its last message, claude's message that stopped at "end_turn" its
// text blocks. None when `value` holds no such object.
std::optional<std::string> closing_words(const nlohmann::json& value) {
    if (!value.is_structured()) return std::nullopt;
    if (ends_turn(value)) {
        std::string words;
        if (const auto last = value.find("last_agent_message"); last != value.end() && last->is_string())
            words = last->get<std::string>();
        if (const auto content = value.find("content"); content != value.end()) {
            if (content->is_string()) words = content->get<std::string>();
            if (content->is_array())
                for (const auto& block : *content)
                    if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
                        block["text"].is_string()) {
                        if (!words.empty()) words += '\n';
                        words += block["text"].get<std::string>();
                    }
        }
        return words;
    }
    for (const auto& item : value)
        if (auto words = closing_words(item)) return words;
    return std::nullopt;
}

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
    // Without the marker, the turn the run's prompt opened (the first line
    // that names it) is over at the first line after it that closes a
    // turn: the answer is that line's words, up to the marker's line when
    // they hold one (the marker alone: an empty answer).
    bool opened = false;
    std::optional<RecordedAnswer> closed;
    for (std::string_view line : text::lines(tail->first)) {
        const bool names_run = text::contains(line, opening);
        if (!names_run && (!opened || closed)) continue;
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        if (text::contains(line, marker)) find_in(value, marker, false, found);
        if (opened && !closed)
            if (auto words = closing_words(value))
                closed = RecordedAnswer{cleaned(std::string_view(*words).substr(
                                            0, last_marker_line(*words, marker).value_or(std::string_view::npos))),
                                        true};
        opened = opened || names_run;
    }
    // A copy of the marked answer that says nothing of its turn gives way to
    // the turn's closing words.
    return closed && (!found || !found->turn_over) ? closed : found;
}

}  // namespace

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
