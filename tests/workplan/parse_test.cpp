/*
 * Feeds short plan texts to parse and compares the WorkPlan it returns, field by field, with fixed
 * expectations. Text without a task header checks the plan's own fields; a "[[tasks]]" line in
 * front sends the keys below it to a task. Most tests walk a table of cases and print the failing
 * input, while the others parse one longer text and look at where each key landed. None of them
 * expects an error: odd input shows up as an empty, zero or false field. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include "workplan/format.hpp"

namespace vorlane::workplan {
namespace {

using Strings = std::vector<std::string>;

// White space around the value goes first, then the double quotes at either end, however many
// there are. Nothing is trimmed after that, which is why spaces inside the quotes survive.
TEST(WorkPlanParse, TextValues) {
    struct Case {
        std::string line;
        std::string mission;
    };
    const Case cases[] = {
        {R"(mission = "Ajouter x")", "Ajouter x"},
        {"mission = Ajouter x", "Ajouter x"},
        {R"(mission = """trois""")", "trois"},
        {R"(mission = "  espaces gardés  ")", "  espaces gardés  "},
        {"mission = 'simples'", "'simples'"},
        {R"(mission = "a\nb")", R"(a\nb)"},                       // no escapes: backslash stays
        {R"(mission = "texte" # note)", R"(texte" # note)"},      // only the leading quote goes
        {"mission = a # b", "a # b"},
        {"mission = x = y", "x = y"},                             // split at the first "="
        {"mission =", ""},
        {"mission = \"\"", ""},
        {"  mission\t=\t\"tab\"  ", "tab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.line).mission, c.mission) << c.line;
    }
}

// Emptiness is judged on what remains once the quotes are gone: four quotes leave nothing and give
// nullopt, while a quoted space leaves one character and is kept.
TEST(WorkPlanParse, OptionalTexts) {
    struct Case {
        std::string line;
        std::optional<std::string> input;
    };
    const Case cases[] = {
        {R"(input = "notes.md")", "notes.md"},
        {R"(input = "")", std::nullopt},
        {"input =", std::nullopt},
        {R"(input = """")", std::nullopt},
        {R"(input = " ")", " "},
    };
    for (const auto& c : cases) {
        // The header opens the task that receives the key. The size is asserted before tasks[0] is
        // read, since indexing an empty vector would be undefined.
        const WorkPlan plan = parse("[[tasks]]\n" + c.line);
        ASSERT_EQ(plan.tasks.size(), 1u);
        EXPECT_EQ(plan.tasks[0].input, c.input) << c.line;
    }
    const WorkPlan plan = parse("[[tasks]]\nobjective =\noutput = \"\"\"\"\ntarget = \"work:1.0\"\n");
    EXPECT_EQ(plan.tasks[0].objective, std::nullopt);
    EXPECT_EQ(plan.tasks[0].output, std::nullopt);
    EXPECT_EQ(plan.tasks[0].target, "work:1.0");
}

// Outer brackets go, the rest is cut at commas, then each piece is trimmed, unquoted and dropped
// if empty. For [ " a " , b ] the pieces trim to " a " in quotes and b, giving a padded a and a
// plain b. Order and duplicates are kept.
TEST(WorkPlanParse, Lists) {
    struct Case {
        std::string value;
        Strings gate;
    };
    const Case cases[] = {
        {R"(["cargo test", "make check"])", {"cargo test", "make check"}},
        {"cargo test", {"cargo test"}},
        {R"(["cargo test"])", {"cargo test"}},
        {R"(["a,b"])", {"a", "b"}},                   // a comma splits even inside quotes
        {R"(["", "x", ""])", {"x"}},
        {"[]", {}},
        {"", {}},
        {"[[a]]", {"a"}},
        {R"([ " a " , b ])", {" a ", "b"}},
        {R"(["x", "x"])", {"x", "x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse("gate = " + c.value).gate, c.gate) << c.value;
    }
}

// The whole text must be a decimal number that fits the field, otherwise the field is 0: "7 tours"
// does not give 7. The same text is tried at two widths, so 4294967296, one above the 32-bit
// maximum, gives 0 for max_turns but is kept by the 64-bit fields.
TEST(WorkPlanParse, Numbers) {
    struct Case {
        std::string value;
        std::uint32_t max_turns;
        std::uint64_t tokens;
    };
    const Case cases[] = {
        {"7", 7, 7},
        {R"("+7")", 7, 7},
        {"+7", 7, 7},
        {"-1", 0, 0},
        {"1.5", 0, 0},
        {"", 0, 0},
        {"+", 0, 0},
        {"7 tours", 0, 0},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 0, 4294967296u},
        {"18446744073709551615", 0, 18446744073709551615u},
        {"18446744073709551616", 0, 0},
        {"0x10", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse("[[tasks]]\nmax_turns = " + c.value).tasks[0].max_turns, c.max_turns) << c.value;
        // With an empty value each key is followed directly by a line feed, so this also checks
        // that a value never runs on into the next line.
        const WorkPlan plan = parse("cloud_tokens_max = " + c.value + "\nmax_duration_min = " + c.value +
                                    "\nbudget_threshold = " + c.value);
        EXPECT_EQ(plan.cloud_tokens_max, c.tokens) << c.value;
        EXPECT_EQ(plan.max_duration_min, c.tokens) << c.value;
        EXPECT_EQ(plan.budget_threshold, c.tokens) << c.value;
    }
}

// Just the exact lower-case word, quoted or not, turns the flag on; the other spellings read as
// false.
TEST(WorkPlanParse, Flag) {
    const std::pair<std::string, bool> cases[] = {
        {"true", true}, {R"("true")", true}, {"false", false}, {"True", false},
        {"yes", false}, {"1", false},        {"", false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse("[[tasks]]\nrequire_agent_run = " + value).tasks[0].require_agent_run, expected) << value;
    }
}

TEST(WorkPlanParse, EmptyAndCommentOnlyTexts) {
    for (const char* text : {"", "\n\n", "# un commentaire\n   # un autre\n", "[plan]\nnimporte quoi\n"}) {
        const WorkPlan plan = parse(text);
        EXPECT_EQ(plan.version, "") << text;
        EXPECT_EQ(plan.mission, "") << text;
        EXPECT_TRUE(plan.tasks.empty()) << text;
    }
}

// Keys go to the task opened last. Two headers in a row leave the first task untouched, so it
// shows the defaults.
TEST(WorkPlanParse, TaskBlocksAndKeyScopes) {
    const WorkPlan plan = parse(
        "version = \"1\"\n"
        "gate = [\"make test\"]\n"
        "[[tasks]]\n"
        "[[tasks]]\n"
        "id = \"b\"\n"
        "version = \"2\"\n"            // a plan key after the first header is lost
        "mission = \"perdue\"\n"
        "gate = [\"cargo test\"]\n"     // sets the task's own gate
        "allowed_paths = [\"src\"]\n"
        "Agent = \"codex\"\n"           // keys are compared with their case
        "agent = \"codex\"\n"
        "agent = \"zudar\"\n"           // the last value wins
        "[[tasks]] # commentaire\n"     // not a header
        "[tasks]\n"
        "depends_on = [\"a\", \"a\"]\n");
    EXPECT_EQ(plan.version, "1");
    EXPECT_EQ(plan.mission, "");
    EXPECT_EQ(plan.gate, Strings{"make test"});
    EXPECT_TRUE(plan.allowed_paths.empty());
    ASSERT_EQ(plan.tasks.size(), 2u);
    const PlanTask& first = plan.tasks[0];
    EXPECT_EQ(first.id, "");
    EXPECT_EQ(first.agent, "");
    EXPECT_EQ(first.input, std::nullopt);
    EXPECT_EQ(first.max_turns, 0u);
    EXPECT_TRUE(first.gate.empty());
    EXPECT_FALSE(first.require_agent_run);
    const PlanTask& second = plan.tasks[1];
    EXPECT_EQ(second.id, "b");
    EXPECT_EQ(second.agent, "zudar");
    EXPECT_EQ(second.gate, Strings{"cargo test"});
    EXPECT_EQ(second.allowed_paths, Strings{"src"});
    // Landing here shows that the two header-like lines neither opened a task nor closed this one.
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(second.depends_on, (Strings{"a", "a"}));
}

// The non-empty values all differ, so a key stored in the wrong field is noticed.
TEST(WorkPlanParse, AllTaskKeys) {
    const WorkPlan plan = parse(
        "[[tasks]]\n"
        "id = \"t1\"\nrole = \"implementation\"\nagent = \"codex\"\ninput = \"in\"\noutput = \"out\"\n"
        "target = \"w:1\"\nrouting = \"budget\"\nobjective = \"faire\"\nmax_turns = 3\ntask_class = \"simple\"\n"
        "depends_on = []\nallowed_paths = [\"src\"]\nfallback_agents = [\"grok\", \"kimi\"]\n"
        "gate = [\"make\"]\nrequire_agent_run = true\n");
    ASSERT_EQ(plan.tasks.size(), 1u);
    const PlanTask& t = plan.tasks[0];
    EXPECT_EQ(t.id, "t1");
    EXPECT_EQ(t.role, "implementation");
    EXPECT_EQ(t.agent, "codex");
    EXPECT_EQ(t.input, "in");
    EXPECT_EQ(t.output, "out");
    EXPECT_EQ(t.target, "w:1");
    EXPECT_EQ(t.routing, "budget");
    EXPECT_EQ(t.objective, "faire");
    EXPECT_EQ(t.max_turns, 3u);
    EXPECT_EQ(t.task_class, "simple");
    EXPECT_TRUE(t.depends_on.empty());
    EXPECT_EQ(t.allowed_paths, Strings{"src"});
    EXPECT_EQ(t.fallback_agents, (Strings{"grok", "kimi"}));
    EXPECT_EQ(t.gate, Strings{"make"});
    EXPECT_TRUE(t.require_agent_run);
}

TEST(WorkPlanParse, LineEnds) {
    const std::string lf = "version = \"1\"\nmission = \"m\"\n[[tasks]]\nid = \"a\"\n";
    std::string crlf;
    // Both branches are strings because the conditional needs one common type. A carriage return
    // left on the line would hide the closing quote from the unquoting and stop "[[tasks]]" from
    // matching.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const WorkPlan a = parse(lf);
    const WorkPlan b = parse(crlf);
    EXPECT_EQ(b.version, "1");
    EXPECT_EQ(b.mission, "m");
    ASSERT_EQ(b.tasks.size(), 1u);
    EXPECT_EQ(b.tasks[0].id, "a");
    EXPECT_EQ(a.tasks[0].id, b.tasks[0].id);
    // A last line without a line feed is read.
    EXPECT_EQ(parse("version = \"1\"\nmission = \"fin\"").mission, "fin");
}

TEST(WorkPlanParse, ByteOrderMarkIsNotWhiteSpace) {
    // The three mark bytes stay part of the first key, which then no longer equals version; the
    // next line is unaffected. The last hex escape ends at the v because that is not a hex digit;
    // a key starting with a to f would be swallowed by it.
    const WorkPlan plan = parse("\xEF\xBB\xBFversion = \"1\"\nmission = \"m\"\n");
    EXPECT_EQ(plan.version, "");
    EXPECT_EQ(plan.mission, "m");
}

// The quotes need not balance: two in front and one behind still leave 60. Single quotes are
// ordinary characters.
TEST(WorkPlanParse, Unq) {
    EXPECT_EQ(unq("  \"\"60\"  "), "60");
    EXPECT_EQ(unq("\" a \""), " a ");
    EXPECT_EQ(unq("'x'"), "'x'");
}

}  // namespace
}  // namespace vorlane::workplan
