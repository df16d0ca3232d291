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

const std::string MARKER = "[VORLANE_REPONSE_FIN_n-1]";
// What the run's prompt names of the marker it asks for.
const std::string OPENING = "FIN_n-1]";

// One JSON line as claude records a turn, and a person's prompt that asks
// for the marker in two halves.
std::string claude_line(const std::string& text) {
    return nlohmann::json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
        .dump();
}
const std::string PROMPT_LINE =
    nlohmann::json{{"type", "user"}, {"message", {{"content", "préfixe [VORLANE_REPONSE_ puis FIN_n-1]"}}}}.dump();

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
std::string codex_end(const std::string& text) {
    return nlohmann::json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"last_agent_message", text}}}}
        .dump();
}

TEST_F(RecordedAnswer, IsTheTextBeforeTheMarkerLineOfTheRun) {
    const struct {
        std::string name, file, content;
        std::optional<std::string> answer;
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
        // Without the marker, the turn the run's prompt opened and the client closed.
        {"claude's unmarked answer that ends the prompt's turn", "u.jsonl",
         claude_end("tour d'avant") + "\n" + PROMPT_LINE + "\n" + claude_line("en cours") + "\n" +
             claude_end("Réponse \x1b[1msimple\x1b[0m sans marqueur.") + "\n" + claude_end("tour d'après") + "\n",
         "Réponse simple sans marqueur.", true},
        {"codex's unmarked completed task", "2026/u.jsonl",
         PROMPT_LINE + "\n" + codex_end("Réponse simple sans marqueur.") + "\n", "Réponse simple sans marqueur.",
         true},
        {"the prompt's turn closed on the marker alone: an empty answer", "empty.jsonl",
         PROMPT_LINE + "\n" + claude_end(MARKER) + "\n", "", true},
        {"the prompt's turn not closed yet", "open.jsonl",
         codex_end("tour d'avant") + "\n" + PROMPT_LINE + "\n" + claude_line("en cours") + "\n", std::nullopt},
        {"another run's prompt closed", "other.jsonl",
         text::replace_all(PROMPT_LINE, "n-1", "n-2") + "\n" + claude_end("autre") + "\n", std::nullopt},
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

TEST_F(RecordedAnswer, ReadsTheNewestFilesOnlyAndNeverBlocksOrFollowsALink) {
    const fs::path old_file = dir_ / "a" / "ancien.jsonl";
    const fs::path new_file = dir_ / "b" / "nouveau.jsonl";
    fs::create_directories(old_file.parent_path());
    fs::create_directories(new_file.parent_path());
    write_file(old_file, claude_line("ancienne\n" + MARKER));
    write_file(new_file, claude_line("récente\n" + MARKER));
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(old_file, now - std::chrono::hours(2));
    fs::last_write_time(new_file, now - std::chrono::hours(1));
    // A FIFO nobody writes to, and a link to a file elsewhere that holds
    // another answer: neither is read.
    ASSERT_EQ(::mkfifo((dir_ / "tube.jsonl").c_str(), 0600), 0);
    testing::TempDir elsewhere;
    write_file(elsewhere / "cible.jsonl", claude_line("par le lien\n" + MARKER));
    fs::create_symlink(elsewhere / "cible.jsonl", dir_ / "lien.jsonl");

    EXPECT_EQ(recorded_answer({dir_.path()}, MARKER, OPENING)->text, "récente");
    EXPECT_EQ(recorded_answer({dir_.path()}, MARKER, OPENING, now - std::chrono::minutes(90))->text, "récente");
    // Written before the prompt was sent: not this run's.
    EXPECT_EQ(recorded_answer({dir_.path()}, MARKER, OPENING, now - std::chrono::minutes(30)), std::nullopt);
    EXPECT_EQ(recorded_answer({dir_ / "absent"}, MARKER, OPENING), std::nullopt);
}

}  // namespace
}  // namespace vorlane::pilot
