/*
 * Checks the two fingerprints of a work plan: the SHA-256 that goes with its canonical JSON, and
 * the shorter FNV-1a plan digest over its raw field bytes. The canonical form sorts and
 * deduplicates lists whose order has no meaning, fills in defaults and leaves some fields out,
 * while the plan digest follows the texts as given. A change can therefore move one fingerprint
 * and not the other, and a table of edits to one base plan records which. Fixed expected values
 * guard the exact bytes, since any change to them alters the fingerprints of existing plans.
 */
#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "workplan/canonical.hpp"
#include "support/json.hpp"

namespace vorlane::workplan {
namespace {

using orchestrator::plan_digest;

// The keys stand in alphabetical order with no white space, and empty lists and texts are written
// out, not skipped.
constexpr const char* kEmptyCanonical =
    R"({"allowed_paths":[],"budget_threshold":0,"cloud_tokens_max":0,"gate":[],"max_duration_min":0,)"
    R"("mission":"","require_human_approval":[],"schema":"vorlane.workplan.canonical.v1","tasks":[],"version":""})";

TEST(WorkPlanCanonical, EmptyPlanGoldenValues) {
    const std::string text = canonical_json(WorkPlan{}).value();
    EXPECT_EQ(text, kEmptyCanonical);
    EXPECT_EQ(text.size(), 199u);
    EXPECT_EQ(content_sha256(WorkPlan{}).value(),
              "2dce4ba8f7412ce2170ca25b20933ef2b33660dcc6894282c260f8cc3e28b660");
    // Two empty texts, then three "0" texts, each followed by 0xFF.
    EXPECT_EQ(plan_digest(WorkPlan{}), "fnv1a64:799d2032d6816d9a");
    // The literals are split because a hex escape takes in every hex digit that follows: "\xFF0"
    // would be read as one escape that is too large for a char.
    EXPECT_EQ(plan_digest(WorkPlan{}), digest::fnv1a64_text("\xFF\xFF" "0\xFF" "0\xFF" "0\xFF"));
}

TEST(WorkPlanCanonical, TaskObjectDefaultsAndSorting) {
    WorkPlan plan;
    // Paths, approvals and fallback agents come out sorted with repeats removed. The gate and
    // depends_on keep their order and their repeats, as the expected text shows.
    plan.allowed_paths = {"tests", "src", "tests"};
    plan.gate = {"make b", "make a", "make b"};
    plan.require_human_approval = {"write_files", "execute_commands", "write_files"};
    PlanTask task;
    task.id = "t1";
    task.agent = "codex";
    task.input = "";  // set by a program, not the reader
    task.output = "out";
    // The target does not appear in the canonical text at all.
    task.target = "w:1";
    task.fallback_agents = {"kimi", "grok", "kimi"};
    task.depends_on = {"z", "a", "z"};
    task.allowed_paths = {"b", "a"};
    task.max_turns = 4;
    task.require_agent_run = true;
    plan.tasks = {task, PlanTask{}};
    // Tasks keep their place in the plan: t1 stays before t0, even though t0 sorts first. The
    // first task sets neither routing nor class and is written with "fixed" and "hard".
    plan.tasks[1].id = "t0";
    plan.tasks[1].routing = "budget";
    plan.tasks[1].task_class = "simple";
    EXPECT_EQ(canonical_json(plan).value(),
              R"({"allowed_paths":["src","tests"],"budget_threshold":0,"cloud_tokens_max":0,)"
              R"("gate":["make b","make a","make b"],"max_duration_min":0,"mission":"",)"
              R"("require_human_approval":["execute_commands","write_files"],)"
              R"("schema":"vorlane.workplan.canonical.v1","tasks":[)"
              R"({"agent":"codex","allowed_paths":["a","b"],"depends_on":["z","a","z"],)"
              R"("fallback_agents":["grok","kimi"],"gate":[],"id":"t1","input":null,"max_turns":4,)"
              R"("objective":null,"output":"out","require_agent_run":true,"role":"","routing":"fixed","task_class":"hard"},)"
              R"({"agent":"","allowed_paths":[],"depends_on":[],"fallback_agents":[],"gate":[],"id":"t0",)"
              R"("input":null,"max_turns":0,"objective":null,"output":null,"require_agent_run":false,)"
              R"("role":"","routing":"budget","task_class":"simple"}],"version":""})");
}

TEST(WorkPlanCanonical, StringEscapes) {
    WorkPlan plan;
    plan.mission = "a\"b\\c\nd\re\tf\bg\fh\x01i\x1fj/k\x7fl é ✓";
    const std::string text = canonical_json(plan).value();
    EXPECT_NE(text.find(R"("mission":"a\"b\\c\nd\re\tf\bg\fh\u0001i\u001fj/k)" "\x7f" "l é ✓\""), std::string::npos)
        << text;
}

TEST(WorkPlanCanonical, SortedStrings) {
    // The order is by bytes, not by language: capitals come before small letters, and é, which
    // starts with byte C3, comes after z.
    EXPECT_EQ(sorted_strings({"b", "B", "a", "b", "é", "z"}), (std::vector<std::string>{"B", "a", "b", "z", "é"}));
    EXPECT_TRUE(sorted_strings({}).empty());
}

struct Fingerprints {
    std::string canonical;
    std::string content;
    std::string plan;
};

// Goes through the parser, so the tests below also cover how the written form is read, unlike
// those above that fill in a WorkPlan directly.
Fingerprints of(const std::string& text) {
    const WorkPlan plan = parse(text);
    return {canonical_json(plan).value(), content_sha256(plan).value(), plan_digest(plan)};
}

// The lists hold two items where a case below reorders them. The task's paths differ from the
// plan-wide ones, so a replacement finds the right line. No task is called "tx", and the plan is
// still parsed and fingerprinted.
const std::string kBase =
    "version = \"1\"\n"
    "mission = \"Ajouter une fonction\"\n"
    "gate = [\"cargo test\", \"make check\"]\n"
    "allowed_paths = [\"src\", \"tests\"]\n"
    "require_human_approval = [\"write_files\"]\n"
    "[[tasks]]\n"
    "id = \"t1\"\n"
    "agent = \"codex\"\n"
    "routing = \"fixed\"\n"
    "target = \"w:1\"\n"
    "fallback_agents = [\"grok\", \"kimi\"]\n"
    "allowed_paths = [\"src\", \"docs\"]\n"
    "depends_on = [\"t0\", \"tx\"]\n"
    "gate = [\"make a\", \"make b\"]\n"
    "[[tasks]]\n"
    "id = \"t0\"\n"
    "agent = \"grok\"\n";

// Changes the first occurrence only. If the text is missing, the check names it and replace() then
// throws std::out_of_range, so a case cannot pass by comparing an unchanged plan.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(WorkPlanCanonical, SameContentWrittenDifferently) {
    const Fingerprints base = of(kBase);
    // Key order, quoting, spacing, comments, line endings and an unknown key may differ. The items
    // within each list and the two tasks keep their order, because the plan digest depends on it.
    const std::string rewritten =
        "# le même plan, écrit autrement\r\n"
        "  allowed_paths=[ src ,\"tests\" ]\r\n"
        "mission   =   \"\"Ajouter une fonction\"\r\n"
        "require_human_approval = write_files\r\n"
        "\r\n"
        "gate = [\"cargo test\",make check]\r\n"
        "version = 1\r\n"
        "inconnu = ignoré\r\n"
        "[[tasks]]\r\n"
        "   # commentaire\r\n"
        "gate = [\"make a\", \"make b\"]\r\n"
        "depends_on = [t0, tx]\r\n"
        "allowed_paths = [\"src\", \"docs\"]\r\n"
        "fallback_agents = [\"grok\", \"kimi\"]\r\n"
        "target = w:1\r\n"
        "routing = fixed\r\n"
        "agent=codex\r\n"
        "id = \"t1\"\r\n"
        "[[tasks]]\r\n"
        "agent = \"grok\"\r\n"
        "id = t0";
    const Fingerprints other = of(rewritten);
    EXPECT_EQ(other.canonical, base.canonical);
    EXPECT_EQ(other.content, base.content);
    EXPECT_EQ(other.plan, base.plan);
}

TEST(WorkPlanCanonical, WhichChangesMoveWhichFingerprint) {
    struct Case {
        const char* name;
        std::string from, to;
        bool canonical_changes, plan_digest_changes;
    };
    // The two flags say whether the canonical text and the plan digest should change. Dropping
    // routing leaves the canonical text alone, as absent is written as "fixed", but the digest
    // sees an empty text. Human approval is the reverse: it is in the canonical text and not in
    // the digest.
    const Case cases[] = {
        {"fallback order", R"(["grok", "kimi"])", R"(["kimi", "grok"])", false, true},
        {"repeated fallback", R"(["grok", "kimi"])", R"(["grok", "kimi", "grok"])", false, true},
        {"task path order", R"(["src", "docs"])", R"(["docs", "src"])", false, true},
        {"depends_on order", R"(["t0", "tx"])", R"(["tx", "t0"])", true, true},
        {"gate order", R"(["make a", "make b"])", R"(["make b", "make a"])", true, true},
        {"routing fixed vs none", "routing = \"fixed\"\n", "", false, true},
        {"target", "target = \"w:1\"", "target = \"w:2\"", false, true},
        {"human approval", "require_human_approval = [\"write_files\"]", "require_human_approval = []", true, false},
        {"mission", "Ajouter une fonction", "Ajouter deux fonctions", true, true},
    };
    const Fingerprints base = of(kBase);
    for (const auto& c : cases) {
        const Fingerprints changed = of(replaced(kBase, c.from, c.to));
        EXPECT_EQ(changed.canonical != base.canonical, c.canonical_changes) << c.name;
        EXPECT_EQ(changed.content != base.content, c.canonical_changes) << c.name;
        EXPECT_EQ(changed.plan != base.plan, c.plan_digest_changes) << c.name;
    }
}

TEST(WorkPlanCanonical, ListsCarryNoCountInThePlanDigest) {
    // Moving the last plan-wide path to the front of the plan-wide gate keeps the bytes.
    WorkPlan a;
    // Both plans feed the digest src, tests and make, each ended by 0xFF, so nothing marks where
    // one list stops. The JSON brackets keep them apart in the content hash.
    a.allowed_paths = {"src", "tests"};
    a.gate = {"make"};
    WorkPlan b;
    b.allowed_paths = {"src"};
    b.gate = {"tests", "make"};
    EXPECT_EQ(plan_digest(a), plan_digest(b));
    EXPECT_NE(content_sha256(a).value(), content_sha256(b).value());
}

TEST(WorkPlanCanonical, EmptyOptionalTextsWriteNull) {
    WorkPlan absent;
    absent.tasks.emplace_back();
    WorkPlan empty = absent;
    // Set but empty must read the same as never set for these three fields, whereas an empty role
    // is written as an empty text.
    empty.tasks[0].input = "";
    empty.tasks[0].objective = "";
    empty.tasks[0].output = "";
    EXPECT_EQ(canonical_json(empty).value(), canonical_json(absent).value());
}

TEST(WorkPlanCanonical, PlanDigestBytesOfOneTask) {
    WorkPlan plan;
    plan.tasks.emplace_back();
    const std::string header = "\xFF\xFF" "0\xFF" "0\xFF" "0\xFF";
    // id, role, agent, routing, task_class, objective, target, input, output, then max_turns.
    const std::string task = std::string(9, '\xFF') + "0\xFF";
    EXPECT_EQ(plan_digest(plan), digest::fnv1a64_text(header + task));
    // The flag is hashed only when true, so a task that does not set it has the same digest bytes
    // as one without the field.
    plan.tasks[0].require_agent_run = true;
    EXPECT_EQ(plan_digest(plan), digest::fnv1a64_text(header + task + "require_agent_run=true\xFF"));
}

}  // namespace
}  // namespace vorlane::workplan
