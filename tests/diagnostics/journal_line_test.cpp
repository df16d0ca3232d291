// The reading of one journal line: the fast readers must decide every line
// exactly as the strict JSON reader and the field rules do.
#include "diagnostics/journal.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace vorlane::diagnostics {
namespace {

// The reference: the strict JSON tree, then the field rules.
std::optional<DiagnosticEvent> reference(std::string_view line) {
    // Two stages can refuse a line: the parser, when the text is not strict JSON, and from_json,
    // when the tree breaks a field rule. Both end as an empty optional, so the tests compare the
    // decision and not the stage that made it.
    auto parsed = json::parse_strict(line);
    if (!parsed) return std::nullopt;
    return DiagnosticEvent::from_json(*parsed);
}

std::string shown(const std::optional<DiagnosticEvent>& e) { return e ? json::dump_compact(e->to_json()) : "<none>"; }

// The keys that follow the message. There is no comma in front and no brace behind, so whatever is
// put before it must end with a comma, and the caller closes the object.
const std::string kTail =
    R"("component":"plan","level":"info","code":"c","run_id":null,"project_id":"p","task_id":null,)"
    R"("agent":null,"state":null,"deadline_at":null,"terminal":false,"retryable":true,)"
    R"("raw_content_stored":false,"personal_paths_stored":false)";

// The head is pasted in as it stands, without escaping, which is how broken escapes, duplicate
// keys and raw bytes get into a line. It must bring its own trailing comma.
std::string event(const std::string& head) {
    return R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":5,)" + head + kTail + "}";
}

TEST(JournalLine, EveryReaderDecidesLikeTheStrictReader) {
    const std::vector<std::string> lines = {
        event(R"("message":"plain",)"),
        event(R"("message":"échappés \" \\ \/ \b \f \n \r \t fin",)"),
        event(R"("message":"\u00e9 et \ud83d\ude00",)"),
        event(R"("message":"\u0000",)"),
        // Escaped code units at the edges of what JSON takes.
        event(R"("message":"\u00E9 \uD83D\uDE00 \uFFFF",)"),
        event(R"("message":"\udc00",)"),
        event(R"("message":"\ud83d",)"),
        event(R"("message":"\ud83dx",)"),
        event(R"("message":"\ud83d\u0041",)"),
        event(R"("message":"\ud83d\ue000",)"),
        event(R"("message":"\ud83d\udbff",)"),
        event(R"("message":"\u00g9",)"),
        event(R"("message":"\u12",)"),
        event(R"("mess\u0061ge":"clé échappée",)"),
        event(R"("message":"\x",)"),
        event("\"message\":\"tab\tbrut\","),
        event("\"message\":\"\xC3\","),
        event("\"message\":\"\\n puis, loin de l'échappement, \xC3\","),
        event("\"message\":\"\\n puis, loin de l'échappement, \xC3\xA9\","),
        event("\"message\":\"\xF0\x9F\x98\x80 \x7F\","),
        event(R"("message":"m","extra":1,"autre":[1,{"a":2}],)"),
        event(R"("message":"m","extra":{"x":1,"x":2},)"),
        event(R"("message":"m","extra":1,"extra":2,)"),
        event(R"("message":"m","message":"n",)"),
        event(R"("message":5,)"),
        event(R"("message":null,)"),
        event(R"("message":"m","":"vide",)"),
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":5,)" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":-5,"message":"m",)" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":-0,"message":"m",)" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":5.0,"message":"m",)" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":5e2,"message":"m",)" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":05,"message":"m",)" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":0,"message":"m",)" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":18446744073709551615,"message":"m",)" +
            kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":18446744073709551616,"message":"m",)" +
            kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":"5","message":"m",)" + kTail + "}",
        " \t" + event(R"("message":"m",)") + " \r",
        event(R"("message":"m",)") + " x",
        event(R"("message":"m",)") + "{}",
        "\xEF\xBB\xBF" + event(R"("message":"m",)"),
        "{ \"schema\" : \"vorlane-diagnostic-event-v1\" , \"event_id\" : \"e1\" , \"timestamp\" : 5 , \"message\" : "
        "\"m\" , " +
            kTail + " }",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":5,"message":"m",)" + kTail + ",}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":5,"message":"m" )" + kTail + "}",
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":5,"message":"m","terminal":tru,)" +
            kTail + "}",
        "[" + event(R"("message":"m",)") + "]",
        "{}",
        "",
        "null",
    };
    for (const auto& line : lines) EXPECT_EQ(shown(DiagnosticEvent::from_line(line)), shown(reference(line))) << line;
    // Integers of every length up to past 64 bits, each read to its value.
    for (const std::string digits : {"98765432109876543210987", "10000000000000000000000", "99999999999999999999999"}) {
        // Takes each prefix of the digits. The largest unsigned 64-bit value,
        // 18446744073709551615, has 20 digits, so the 20-digit prefix 10000000000000000000 still
        // fits, while the 20-digit prefixes of the other two numbers do not. Length alone
        // therefore cannot settle whether a number overflows.
        for (std::size_t n = 1; n <= digits.size(); ++n) {
            // Built by hand because event() fixes the timestamp at 5.
            const std::string line = R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e1","timestamp":)" +
                                     digits.substr(0, n) + R"(,"message":"m",)" + kTail + "}";
            EXPECT_EQ(shown(DiagnosticEvent::from_line(line)), shown(reference(line))) << line;
        }
    }
    // The plain line is read, and its text fields as written.
    auto e = DiagnosticEvent::from_line(lines[1]);
    // The loops above would also pass if both readers refused every line; this asks for a line
    // that is really read.
    ASSERT_TRUE(e);
    // The expected text holds the decoded characters: \/ has become a plain slash and \n a real
    // line feed.
    EXPECT_EQ(e->message, "échappés \" \\ / \b \f \n \r \t fin");
}

// Lines one to three byte edits away from the ones the writer puts down,
// where the flat reader and the full parser meet: every one is decided as
// the strict reader decides it.
TEST(JournalLine, LinesNearTheWritersShapeAreDecidedLikeTheStrictReader) {
    auto written = DiagnosticEvent::make("plan", "error", "gate_red", "tâche t1 : gate rouge, 2 essais")
                       .with_run("plan-7")
                       .with_task("t1")
                       .with_agent("codex");
    // Gives this line a number where the kTail lines have null, so edits also strike the digits of
    // a deadline.
    written.deadline_at = 1'800'000'000;
    // The first base is what the writer really produces; the others add a short message, an
    // unknown key with a nested value, and escapes inside a longer text.
    std::vector<std::string> bases = {json::dump_compact(written.to_json()), event(R"("message":"m",)"),
                                      event(R"("message":"m","extra":[1,{"a":null}],)"),
                                      event(R"("message":"dit \"oui\" puis s'en va, très loin \u00e9 d'ici",)")};
    // Holds JSON punctuation, characters of numbers, the letters of true, false and null, control
    // bytes and pieces of UTF-8 sequences. The NUL is added as a char because a string built from
    // a literal would end at it.
    const std::string bytes = std::string("\"\\,:{}[] 0159-.eEntfulrsa") + '\0' + "\x1F\x7F\x80\xC3\xA9\xFF";
    // A fixed start gives the same sequence of draws on each run. It must not be zero, since the
    // shifts and exclusive ors below would then yield zero for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    // Steps the generator and returns a value from 0 to n - 1; n must not be zero.
    auto draw = [&](std::size_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % n);
    };
    int read = 0;
    for (int round = 0; round < 30'000; ++round) {
        std::string line = bases[draw(bases.size())];
        for (std::size_t edits = 1 + draw(3); edits > 0; --edits) {
            // The bases are far longer than three bytes, so the line cannot become empty and the
            // position is valid. An insertion goes in front of an existing byte, so nothing is
            // added after the last one here.
            const std::size_t at = draw(line.size());
            switch (draw(3)) {
                case 0: line[at] = bytes[draw(bytes.size())]; break;
                case 1: line.erase(at, 1); break;
                default: line.insert(at, 1, bytes[draw(bytes.size())]); break;
            }
        }
        const auto mine = DiagnosticEvent::from_line(line);
        // Counts the lines accepted, for the check after the loop.
        read += mine.has_value();
        // Stops at the first disagreement and prints the line that caused it, instead of going on
        // through the remaining rounds.
        ASSERT_EQ(shown(mine), shown(reference(line))) << line;
    }
    // Enough of them still read for both sides of each decision to count.
    EXPECT_GT(read, 1'000);
}

}  // namespace
}  // namespace vorlane::diagnostics
