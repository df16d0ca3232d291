// The answer a client recorded under its home, found by the run's reply
// marker: what a pane contribution reads when the pane lost the reply's start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "pilot/client_sessions.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The line that closes this run's answer. The prompt spells it in two halves, so MARKER does not
// occur in the prompt's own record, while OPENING, its last eight characters, does.
const std::string MARKER = "[VORLANE_REPONSE_FIN_n-1]";
// What the run's prompt names of the marker it asks for.
const std::string OPENING = "FIN_n-1]";

// One JSON line as claude records a turn, and a person's prompt that asks
// for the marker in two halves.
std::string claude_line(const std::string& text) {
    // The extra braces round the text block make content an array of one object. dump() without an
    // indent writes newlines and control characters as escapes, so an answer of several lines
    // stays on one line of the file.
    return nlohmann::json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
        .dump();
}
const std::string PROMPT_LINE =
    nlohmann::json{{"type", "user"}, {"message", {{"content", "préfixe [VORLANE_REPONSE_ puis FIN_n-1]"}}}}.dump();

// gtest builds a new fixture for each test, so dir_ starts empty. The two table tests make a
// folder for each row instead, since a file left by one row could answer for the next.
class RecordedAnswer : public ::testing::Test {
protected:
    testing::TempDir dir_;
};

// One JSON line as claude records the message that ends its turn, and as
// codex records the task it completed.
std::string claude_end(const std::string& text) {
    return nlohmann::json{{"type", "assistant"},
                          {"message",
                           {{"role", "assistant"},
                            {"content", {{{"type", "text"}, {"text", text}}}},
                            {"stop_reason", "end_turn"}}}}
        .dump();
}
// The answer sits under last_agent_message, not in a content array. The type matters: the row
// whose payload has last_agent_message but no type expects turn_over to stay false.
std::string codex_end(const std::string& text) {
    return nlohmann::json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"last_agent_message", text}}}}
        .dump();
}

TEST_F(RecordedAnswer, IsTheTextBeforeTheMarkerLineOfTheRun) {
    // Some literals are split after a hex escape because the next character, such as the f of
    // "fin", would be read as one more hex digit. The bytes c2 9b are one character, U+009B, which
    // opens a sequence as ESC [ does: "ok", U+009B, "2Kz" becomes "okz". No answer is nullopt,
    // unlike the empty answer left when only escape sequences stand before the marker.
    const struct {
        std::string name, file, content;
        std::optional<std::string> answer;
        // Rows that leave it out expect false: the marker ends the answer but does not by itself
        // show that the client closed its turn.
        bool turn_over = false;
    } cases[] = {
        {"claude's JSON lines", "p/s.jsonl",
         PROMPT_LINE + "\n" + claude_line("Avis : élève 🚀\n\n    code()\n" + MARKER) + "\n", "Avis : élève 🚀\n\n    code()"},
        {"codex's repeated entries, the last of the file",
         "2026/12/15/rollout.jsonl",
         claude_line("ancien\n" + MARKER) + "\n" +
             nlohmann::json{{"payload", {{"last_agent_message", "nouveau\n" + MARKER + "\n"}}}}.dump() + "\n",
         "nouveau"},
        {"one JSON document over several lines", "x.json",
         nlohmann::json{{"messages", {{{"content", "document\n" + MARKER}}}}}.dump(2), "document"},
        {"control characters dropped", "c.jsonl", claude_line("ro\x07u\x01ge ok\n" + MARKER), "rouge ok"},
        {"escape sequences removed whole", "esc.jsonl",
         claude_line("\x1b[31mrouge\x1b[0m, \x1b[1;38;5;208mgras\x1b[m \x1b]0;titre\x07" "fin \x1b]8;;http://x\x1b\\lien"
                     "\x1b]8;;\x1b\\ \x1b(B\x1b" "7ok\xc2\x9b" "2Kz\n" + MARKER),
         "rouge, gras fin lien okz"},
        {"a title never closed loses only the rest of its line", "osc.jsonl",
         claude_line("avant \x1b]0;titre\naprès\n" + MARKER), "avant \naprès"},
        {"claude's message that ends its turn", "p/t.jsonl",
         PROMPT_LINE + "\n" + claude_line("brouillon\n" + MARKER) + "\n" + claude_end("fini\n" + MARKER) + "\n",
         "fini", true},
        {"codex's completed task, then a copy of its message", "2026/t.jsonl",
         codex_end("fini\n" + MARKER) + "\n" + claude_line("fini\n" + MARKER) + "\n", "fini", true},
        {"the marker inside a line is no end", "m.jsonl", claude_line("voir " + MARKER + " plus haut"),
         std::nullopt},
        {"another run's marker", "o.jsonl", claude_line("autre\n[VORLANE_REPONSE_FIN_n-2]"), std::nullopt},
        {"only the prompt's halves", "q.jsonl", PROMPT_LINE, std::nullopt},
        {"nothing before the marker", "e.jsonl", claude_line(MARKER), std::nullopt},
        {"the marker's line written before the end: all of it up to the last", "twice.jsonl",
         claude_line("début\n" + MARKER + "\nsuite\n" + MARKER), "début\n" + MARKER + "\nsuite"},
        {"escape sequences alone: an empty answer", "only-esc.jsonl", claude_line("\x1b[31m\x1b[0m\n" + MARKER), ""},
        {"another kind of file", "notes.txt", claude_line("texte\n" + MARKER), std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        fs::create_directories((folder.path() / c.file).parent_path());
        write_file(folder.path() / c.file, c.content);
        const auto got = recorded_answer({folder.path()}, MARKER, OPENING);
        EXPECT_EQ(got ? std::optional(got->text) : std::nullopt, c.answer) << c.name;
        if (got) {
            EXPECT_EQ(got->turn_over, c.turn_over) << c.name;
        }
    }
}

// The records as today's clients write them: codex gives each turn an id
// that the person's message and every event of the turn carry; claude
// chains its entries, each naming the one before it, and gives the
// person's prompt and the tool results of its turn one prompt id.
std::string codex_prompt(const std::string& turn, const std::string& text) {
    // The turn id lies in the message's metadata object here, while codex_event puts it directly
    // in the payload. The helpers from here to claude_entry end their line with a newline, so rows
    // can join records with +.
    return nlohmann::json{{"type", "response_item"},
                          {"payload",
                           {{"type", "message"},
                            {"role", "user"},
                            {"content", {{{"type", "input_text"}, {"text", text}}}},
                            {"internal_chat_message_metadata_passthrough", {{"turn_id", turn}}}}}}
               .dump() +
           "\n";
}
std::string codex_event(const std::string& turn, const std::string& type, nlohmann::json fields = nlohmann::json::object()) {
    fields["type"] = type;
    // An event may name no turn: the quota row passes an empty one and still expects the error to
    // be the run's failure.
    if (!turn.empty()) fields["turn_id"] = turn;
    return nlohmann::json{{"type", "event_msg"}, {"payload", fields}}.dump() + "\n";
}
// An empty parent becomes JSON null, the start of a chain. The parent also tells a prompt that
// follows another turn from one put in a prompt's place: u1 and u2 both naming a0 means that u1
// was replaced.
std::string claude_prompt(const std::string& uuid, const std::string& parent, const std::string& prompt_id,
                          const std::string& text) {
    return nlohmann::json{{"type", "user"},
                          {"uuid", uuid},
                          {"parentUuid", parent.empty() ? nlohmann::json() : nlohmann::json(parent)},
                          {"promptId", prompt_id},
                          {"message", {{"role", "user"}, {"content", text}}}}
               .dump() +
           "\n";
}
// A null message leaves the key out, as for the attachments, which still hold a place in the
// chain. Unlike in claude_prompt, an empty parent is written as an empty string.
std::string claude_entry(const std::string& uuid, const std::string& parent, const std::string& type,
                         const nlohmann::json& message, nlohmann::json fields = nlohmann::json::object()) {
    fields["type"] = type;
    fields["uuid"] = uuid;
    fields["parentUuid"] = parent;
    if (!message.is_null()) fields["message"] = message;
    return fields.dump() + "\n";
}
// A null stop gives a null stop_reason, a message whose turn is still under way; "end_turn" closes
// it. The error rows use "stop_sequence" and mark the entry with isApiErrorMessage.
nlohmann::json claude_text(const std::string& text, const char* stop) {
    return {{"role", "assistant"},
            {"content", {{{"type", "text"}, {"text", text}}}},
            {"stop_reason", stop ? nlohmann::json(stop) : nlohmann::json()}};
}

// Without the marker, the answer is the end of the turn the run's prompt
// opened, known by its identity in the record: another turn's words,
// before or after it, never; a turn the client failed or that was
// interrupted is over, with its cause.
TEST_F(RecordedAnswer, WithoutTheMarkerIsTheEndOfTheTurnThePromptOpened) {
    // It holds OPENING but not MARKER, so these rows can tie an answer to the run only through the
    // prompt. With n-1 replaced by n-2 it is another run's, and its completed turn gives nothing.
    const std::string prompt = "préfixe [VORLANE_REPONSE_ puis FIN_n-1]";
    const std::string interrupted = "son tour a été interrompu dans le client";
    const std::string replaced = "son tour a été interrompu dans le client, et une autre demande a suivi";
    // A tool's result is recorded with the user's role, yet it must not be taken for a new prompt
    // that ends the turn: its entry carries the promptId p1 of the run's own prompt.
    const std::string tool_result =
        nlohmann::json{{"role", "user"}, {"content", {{{"type", "tool_result"}, {"content", "ok"}}}}}.dump();
    // The longest claude row chains a0, u1, a1, r1, x1, a2, u2, a3. The run's prompt is u1; a1 has
    // no stop reason, r1 is a tool's result and x1 has no message, so the turn ends at a2, whose
    // text is the answer, not a0's or a3's. When the same prompt stands twice, the second turn
    // counts: the first failed, the second says "enfin".
    const struct {
        std::string name, content;
        // At most one of the two is set in a row. With neither, the turn is still open or belongs
        // to another run, and no result at all is expected.
        std::optional<std::string> answer, failure;
    } cases[] = {
        {"codex's completed task", codex_prompt("t1", prompt) + codex_event("t1", "task_complete", {{"last_agent_message", "Réponse \x1b[1msimple\x1b[0m."}}),
         "Réponse simple."},
        {"codex: an earlier turn closed after the prompt is not its turn",
         codex_prompt("t2", prompt) + codex_event("t1", "task_complete", {{"last_agent_message", "tour d'avant"}}) +
             codex_event("t2", "task_complete", {{"last_agent_message", "la nôtre"}}),
         "la nôtre"},
        {"codex: the person's Escape, then their own question answered",
         codex_prompt("t1", prompt) + codex_event("t1", "turn_aborted", {{"reason", "interrupted"}}) +
             codex_prompt("t2", "ma propre question") +
             codex_event("t2", "task_complete", {{"last_agent_message", "réponse à la personne"}}),
         std::nullopt, interrupted + " (« interrupted »)"},
        {"codex: the turn completed with the service's error",
         codex_prompt("t1", prompt) +
             codex_event("t1", "task_complete",
                         {{"last_agent_message", nullptr}, {"error", {{"message", "400 stand-in\nfailure"}}}}),
         std::nullopt, "le client a signalé une erreur : 400 stand-in failure"},
        {"codex: an error event", codex_prompt("t1", prompt) + codex_event("", "error", {{"message", "quota"}}),
         std::nullopt, "le client a signalé une erreur : quota"},
        {"codex: the event that the message was taken names the turn too",
         codex_event("t1", "item_completed",
                     {{"item", {{"type", "UserMessage"}, {"content", {{{"type", "text"}, {"text", prompt}}}}}}}) +
             codex_event("t0", "task_complete", {{"last_agent_message", "tour d'avant"}}) +
             codex_event("t1", "task_complete", {{"last_agent_message", "la nôtre"}}),
         "la nôtre"},
        {"codex: closed on the marker alone, an empty answer",
         codex_prompt("t1", prompt) + codex_event("t1", "task_complete", {{"last_agent_message", MARKER}}), ""},
        {"codex: not closed yet", codex_prompt("t1", prompt) + codex_event("t1", "task_started"), std::nullopt},
        {"codex: another run's prompt closed",
         codex_prompt("t1", text::replace_all(prompt, "n-1", "n-2")) +
             codex_event("t1", "task_complete", {{"last_agent_message", "autre"}}),
         std::nullopt},
        {"claude: the end of its chain, a tool's result and an attachment on the way",
         claude_entry("a0", "", "assistant", claude_text("tour d'avant", "end_turn")) +
             claude_prompt("u1", "a0", "p1", prompt) + claude_entry("a1", "u1", "assistant", claude_text("en cours", nullptr)) +
             claude_entry("r1", "a1", "user", nlohmann::json::parse(tool_result), {{"promptId", "p1"}}) +
             claude_entry("x1", "r1", "attachment", nullptr) +
             claude_entry("a2", "x1", "assistant", claude_text("Réponse finale.", "end_turn")) +
             claude_prompt("u2", "a2", "p2", "question suivante") +
             claude_entry("a3", "u2", "assistant", claude_text("tour d'après", "end_turn")),
         "Réponse finale."},
        {"claude: the service's 400",
         claude_prompt("u1", "", "p1", prompt) + claude_entry("x1", "u1", "attachment", nullptr) +
             claude_entry("a1", "x1", "assistant", claude_text("API Error: 400 stand-in failure", "stop_sequence"),
                          {{"isApiErrorMessage", true}}),
         std::nullopt, "le client a signalé une erreur : API Error: 400 stand-in failure"},
        {"claude: the prompt taken back after an Escape, the person's question answered in its place",
         claude_entry("a0", "", "assistant", claude_text("tour d'avant", "end_turn")) +
             claude_prompt("u1", "a0", "p1", prompt) + claude_prompt("u2", "a0", "p2", "ma propre question") +
             claude_entry("a2", "u2", "assistant", claude_text("réponse à la personne", "end_turn")),
         std::nullopt, replaced},
        {"claude: the person's interruption in the turn",
         claude_prompt("u1", "", "p1", prompt) + claude_entry("a1", "u1", "assistant", claude_text("début", nullptr)) +
             claude_entry("i1", "a1", "user",
                          {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "[Request interrupted by user]"}}}}}),
         std::nullopt, interrupted},
        {"claude: still streaming", claude_prompt("u1", "", "p1", prompt) + claude_entry("a1", "u1", "assistant", claude_text("en cours", nullptr)),
         std::nullopt},
        {"claude: the prompt sent again after its turn failed is answered",
         claude_prompt("u1", "", "p1", prompt) +
             claude_entry("a1", "u1", "assistant", claude_text("API Error: 500", "stop_sequence"), {{"isApiErrorMessage", true}}) +
             claude_prompt("u2", "a1", "p2", prompt) + claude_entry("a2", "u2", "assistant", claude_text("enfin", "end_turn")),
         "enfin"},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        write_file(folder.path() / "s.jsonl", c.content);
        const auto got = recorded_answer({folder.path()}, MARKER, OPENING);
        const bool over = c.answer || c.failure;
        ASSERT_EQ(got.has_value(), over) << c.name;
        if (!got) continue;
        EXPECT_TRUE(got->turn_over) << c.name;
        EXPECT_EQ(got->failure, c.failure) << c.name;
        // A failure comes with empty text: what the client had written before the interruption,
        // "début" in one row, must not come out as an answer.
        EXPECT_EQ(got->text, c.answer.value_or("")) << c.name;
    }
}

// A plain blocking open of the FIFO would hang this test rather than fail it, since nothing opens
// its other end.
TEST_F(RecordedAnswer, ReadsTheNewestFilesOnlyAndNeverBlocksOrFollowsALink) {
    const fs::path old_file = dir_ / "a" / "ancien.jsonl";
    const fs::path new_file = dir_ / "b" / "nouveau.jsonl";
    fs::create_directories(old_file.parent_path());
    fs::create_directories(new_file.parent_path());
    write_file(old_file, claude_line("ancienne\n" + MARKER));
    write_file(new_file, claude_line("récente\n" + MARKER));
    const auto now = fs::file_time_type::clock::now();
    // The times are set by hand because two files written one after the other may get stamps too
    // close to order.
    fs::last_write_time(old_file, now - std::chrono::hours(2));
    fs::last_write_time(new_file, now - std::chrono::hours(1));
    // A FIFO nobody writes to, and a link to a file elsewhere that holds
    // another answer: neither is read.
    ASSERT_EQ(::mkfifo((dir_ / "tube.jsonl").c_str(), 0600), 0);
    testing::TempDir elsewhere;
    // Written just now, this file is newer than both regular ones, so following the link would
    // make its text the answer.
    write_file(elsewhere / "cible.jsonl", claude_line("par le lien\n" + MARKER));
    fs::create_symlink(elsewhere / "cible.jsonl", dir_ / "lien.jsonl");

    EXPECT_EQ(recorded_answer({dir_.path()}, MARKER, OPENING)->text, "récente");
    // The limit falls between the two files: 90 minutes back leaves out the one from 120 minutes
    // ago and keeps the one from 60. At 30 minutes back both are too old.
    EXPECT_EQ(recorded_answer({dir_.path()}, MARKER, OPENING, now - std::chrono::minutes(90))->text, "récente");
    // Written before the prompt was sent: not this run's.
    EXPECT_EQ(recorded_answer({dir_.path()}, MARKER, OPENING, now - std::chrono::minutes(30)), std::nullopt);
    // A folder that does not exist gives no answer, not an exception.
    EXPECT_EQ(recorded_answer({dir_ / "absent"}, MARKER, OPENING), std::nullopt);
}

}  // namespace
}  // namespace vorlane::pilot
