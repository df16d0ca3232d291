/*
 * Checks the validation of a plan, the order its tasks run in, and the rules for portable paths
 * and names. Most cases edit a small valid plan and compare the whole list of problems, so the
 * wording, the order and the number of messages are all part of what is tested. Validation gathers
 * every problem these cases plant, whereas ordering gives either a full order or a single error.
 * Validation also reports a plan that cannot be ordered, which is why some duplicate or
 * self-dependent ids bring a cycle message.
 */
#include <gtest/gtest.h>

#include "workplan/validate.hpp"

namespace vorlane::workplan {
namespace {

using Strings = std::vector<std::string>;

// A valid plan of one task t1 handled by codex, edited by each case.
WorkPlan valid_plan() {
    WorkPlan plan;
    plan.version = "1";
    plan.mission = "m";
    // The gate and the paths are set on the plan and not on t1, which falls back to them: a case
    // that clears them leaves the task with none.
    plan.gate = {"cargo test"};
    plan.allowed_paths = {"src"};
    PlanTask task;
    task.id = "t1";
    task.agent = "codex";
    plan.tasks.push_back(task);
    return plan;
}

TEST(WorkPlanValidate, EmptyPlan) {
    // A missing gate or path is reported for a task, so a plan without tasks has neither message.
    // Ordering no tasks succeeds with an empty list.
    EXPECT_EQ(validate(WorkPlan{}),
              (Strings{"version manquante", "mission manquante", "aucune tâche"}));
    EXPECT_EQ(topo_order(WorkPlan{}).value(), Strings{});
}

TEST(WorkPlanValidate, ValidPlanHasNoProblem) {
    EXPECT_EQ(validate(valid_plan()), Strings{});
    WorkPlan blank = valid_plan();
    blank.version = " \t";
    // A no-break space counts as blank just as the space and tab above do.
    blank.mission = "\u00A0";
    EXPECT_EQ(validate(blank), (Strings{"version manquante", "mission manquante"}));
}

TEST(WorkPlanValidate, OneTaskProblems) {
    struct Case {
        const char* name;
        std::function<void(WorkPlan&, PlanTask&)> edit;
        Strings problems;
    };
    // A task's own list replaces the plan's, so a bad plan-wide gate or path is reported only when
    // some task falls back to it. Among the fallbacks, codex repeats the task's own agent and the
    // second grok repeats the first, while "a b" is called non-portable both times and never a
    // duplicate. An empty id is reported as missing and not also as non-portable. A task that
    // depends on itself names a known id, so the cycle is its one problem.
    const Case cases[] = {
        {"no id and no agent",
         [](WorkPlan&, PlanTask& t) { t.id = ""; t.agent = " "; },
         {"tâche sans id", "tâche «  » sans agent responsable"}},
        {"non-portable id", [](WorkPlan&, PlanTask& t) { t.id = "tâche 1"; },
         {"id de tâche non portable : tâche 1"}},
        {"routing with a capital", [](WorkPlan&, PlanTask& t) { t.routing = "Budget"; },
         {"tâche « t1 » : routing doit valoir fixed ou budget"}},
        {"budget routing without fallback", [](WorkPlan&, PlanTask& t) { t.routing = "budget"; },
         {"tâche « t1 » : routing budget sans agent de secours"}},
        {"fixed routing and simple class", [](WorkPlan&, PlanTask& t) { t.routing = "fixed"; t.task_class = "simple"; },
         {}},
        {"unknown task class", [](WorkPlan&, PlanTask& t) { t.task_class = "easy"; },
         {"tâche « t1 » : task_class doit valoir simple ou hard"}},
        {"fallback agents",
         [](WorkPlan&, PlanTask& t) { t.fallback_agents = {"codex", "grok", "a b", "grok", "a b", "kimi"}; },
         {"tâche « t1 » : agent de secours dupliqué « codex »",
          "tâche « t1 » : agent de secours non portable « a b »",
          "tâche « t1 » : agent de secours dupliqué « grok »",
          "tâche « t1 » : agent de secours non portable « a b »"}},
        {"no gate and no path anywhere",
         [](WorkPlan& p, PlanTask&) { p.gate.clear(); p.allowed_paths.clear(); },
         {"tâche « t1 » sans commande de vérification (gate)", "tâche « t1 » sans chemin autorisé"}},
        {"task lists replace empty plan lists",
         [](WorkPlan& p, PlanTask& t) { p.gate.clear(); p.allowed_paths.clear(); t.gate = {"make check"}; t.allowed_paths = {"a"}; },
         {}},
        {"20 turns pass", [](WorkPlan&, PlanTask& t) { t.max_turns = 20; }, {}},
        {"21 turns fail", [](WorkPlan&, PlanTask& t) { t.max_turns = 21; },
         {"tâche « t1 » dépasse la limite de 20 tours"}},
        {"bad target", [](WorkPlan&, PlanTask& t) { t.target = "work 1"; },
         {"tâche « t1 » : cible tmux invalide"}},
        {"plan-wide gate tested for the task",
         [](WorkPlan& p, PlanTask&) { p.gate = {"make check", "ls -la", "sudo make install"}; },
         {"plan : gate invalide (exécutable de gate non autorisé)",
          "plan : gate invalide (gate refusé par le pare-feu : commande shell)"}},
        {"own gate hides the plan's",
         [](WorkPlan& p, PlanTask& t) { p.gate = {"ls"}; p.allowed_paths = {"/etc"}; t.gate = {"make check"}; t.allowed_paths = {"src"}; },
         {}},
        {"unknown dependency", [](WorkPlan&, PlanTask& t) { t.depends_on = {"t0"}; },
         {"tâche « t1 » dépend d'un id inconnu « t0 »"}},
        {"self dependency", [](WorkPlan&, PlanTask& t) { t.depends_on = {"t1"}; },
         {"cycle de dépendances détecté"}},
    };
    for (const auto& c : cases) {
        WorkPlan plan = valid_plan();
        // The edit gets a reference into plan.tasks, so it must not add tasks: the vector could
        // move and leave the reference dangling.
        c.edit(plan, plan.tasks[0]);
        EXPECT_EQ(validate(plan), c.problems) << c.name;
    }
}

TEST(WorkPlanValidate, PortablePaths) {
    // The path is judged part by part: ".." is refused only as a whole part, so "..a" and "a.."
    // pass, and empty or "." parts do no harm. Accented letters pass here, though not in names.
    for (const char* ok : {"src", "./src", "a//b", "src/", ".", "a/./b", "..a", "a..", "é"}) {
        EXPECT_TRUE(is_portable_path(ok)) << ok;
    }
    // "a/../b" is refused although it stays inside the folder: no ".." part is resolved. A colon
    // or a backslash is refused wherever it stands.
    for (const char* bad : {"", "/etc", "a/../b", "..", "../x", "x/..", "a:b", "a\\b", "C:\\x"}) {
        EXPECT_FALSE(is_portable_path(bad)) << bad;
    }
    WorkPlan plan = valid_plan();
    plan.allowed_paths = {"src", "/etc", "a/../b"};
    EXPECT_EQ(validate(plan),
              (Strings{"plan : chemin non portable « /etc »", "plan : chemin non portable « a/../b »"}));
}

TEST(WorkPlanValidate, PlanWideListsAreReportedOnceAtTheirFirstUser) {
    // t1 has its own lists, t2 and t3 use the plan's: the plan's problems
    // come once, where t2 is checked; t1's own problems stay its own.
    WorkPlan plan = valid_plan();
    plan.allowed_paths = {"/etc"};
    plan.gate = {"ls -la"};
    plan.tasks[0].allowed_paths = {"../x"};
    plan.tasks[0].gate = {"cargo test"};
    // 21 turns give t2 and t3 a problem of their own, which shows where the plan's problems fall
    // among those of the tasks.
    for (const char* id : {"t2", "t3"}) {
        PlanTask t;
        t.id = id;
        t.agent = "codex";
        t.max_turns = 21;
        plan.tasks.push_back(t);
    }
    EXPECT_EQ(validate(plan), (Strings{"tâche « t1 » : chemin non portable « ../x »",
                                       "tâche « t2 » dépasse la limite de 20 tours",
                                       "plan : chemin non portable « /etc »",
                                       "plan : gate invalide (exécutable de gate non autorisé)",
                                       "tâche « t3 » dépasse la limite de 20 tours"}));

    // Thousands of tasks under thousands of bad plan-wide paths: each path
    // is reported once, not once per task.
    plan.tasks.resize(1);
    // Without paths of its own, t1 now falls back to the plan's like the tasks copied from it
    // below. Its gate stays valid, so only the paths can add problems.
    plan.tasks[0].allowed_paths.clear();
    plan.tasks[0].max_turns = 0;
    plan.gate = {"cargo test"};
    plan.allowed_paths.clear();
    for (int i = 0; i < 8000; ++i) plan.allowed_paths.push_back("/abs/" + std::to_string(i));
    for (int i = 2; i <= 4000; ++i) {
        PlanTask t = plan.tasks[0];
        t.id = "t" + std::to_string(i);
        plan.tasks.push_back(t);
    }
    // 4000 tasks share 8000 bad paths: one report per task and path would make 32 million
    // messages.
    EXPECT_EQ(validate(plan).size(), 8000u);
}

TEST(WorkPlanValidate, PortableNames) {
    // Names take ASCII letters, digits, dot, dash and underscore. ".." passes as a name though it
    // is refused as a path.
    for (const char* ok : {"a", "A-b_c.9", "..", "-"}) EXPECT_TRUE(is_portable_name(ok)) << ok;
    for (const char* bad : {"", "a b", "é", "a/b", "a:b", "a\tb"}) EXPECT_FALSE(is_portable_name(bad)) << bad;
}

TEST(WorkPlanValidate, ProblemsOfSeveralTasksInOrder) {
    WorkPlan plan = valid_plan();
    plan.version = "";
    // Shares its id with t1, yet its own fields are still checked: its 30 turns are reported after
    // the duplicate.
    PlanTask dup;
    dup.id = "t1";
    dup.agent = "grok";
    dup.max_turns = 30;
    PlanTask third;
    third.id = "bad id";
    third.agent = "kimi";
    third.depends_on = {"t1", "nulle-part"};
    // A second "bad id" is reported as a duplicate only, not as non-portable again.
    PlanTask dup_of_bad = third;
    dup_of_bad.depends_on.clear();
    plan.tasks.push_back(dup);
    plan.tasks.push_back(third);
    plan.tasks.push_back(dup_of_bad);
    // Dependencies are checked after all the tasks have been through their own checks, so the
    // unknown id of the third task comes after the duplicate found on the fourth. With an id
    // missing, no cycle is reported.
    EXPECT_EQ(validate(plan),
              (Strings{"version manquante", "id dupliqué : t1", "tâche « t1 » dépasse la limite de 20 tours",
                       "id de tâche non portable : bad id", "id dupliqué : bad id",
                       "tâche « bad id » dépend d'un id inconnu « nulle-part »"}));
}

// Each task's records (its state line, its attempts' receipts) are named
// after its id: an id they cannot hold whole, or that names another task's
// records once made a file name, is refused.
TEST(WorkPlanValidate, TaskIdsNameTheirOwnRecords) {
    // The limit is 120 characters: one id right at it, one just over, and a dotted one of 118 + 2
    // = 120.
    const std::string longest(120, 'x');
    const std::string longer = longest + "y";
    const std::string longest_dotted = std::string(118, 'x') + ".y";
    struct Case {
        Strings ids;
        Strings problems;
    };
    // Ids clash when they become equal once dots are turned into underscores: "a_b.c" and "a_b_c"
    // both meet "a.b.c", and each is reported against that first task. A dash or a capital keeps
    // ids apart, and an exact repeat is told as a duplicate, not as a clash.
    const Case cases[] = {
        {{"a.b", "a_b"}, {"tâche « a_b » : id confondu avec celui de la tâche « a.b » dans les noms de fichiers"}},
        {{"a_b", "a.b"}, {"tâche « a.b » : id confondu avec celui de la tâche « a_b » dans les noms de fichiers"}},
        {{"a.b.c", "a_b.c", "a_b_c"},
         {"tâche « a_b.c » : id confondu avec celui de la tâche « a.b.c » dans les noms de fichiers",
          "tâche « a_b_c » : id confondu avec celui de la tâche « a.b.c » dans les noms de fichiers"}},
        {{"a.b", "a-b", "A_b", "ab"}, {}},
        {{"a.b", "a.b"}, {"id dupliqué : a.b"}},
        {{longest, longest_dotted}, {}},
        {{longer}, {"tâche « " + longer + " » : id de plus de 120 caractères"}},
        {{std::string(225, 'z')}, {"tâche « " + std::string(225, 'z') + " » : id de plus de 120 caractères"}},
    };
    for (const Case& c : cases) {
        WorkPlan plan = valid_plan();
        // Only the tasks go: the plan's gate and paths stay to serve the new ones, so the ids
        // alone can cause problems.
        plan.tasks.clear();
        for (const std::string& id : c.ids) {
            PlanTask t;
            t.id = id;
            t.agent = "codex";
            plan.tasks.push_back(t);
        }
        EXPECT_EQ(validate(plan), c.problems) << c.ids.front();
    }
}

TEST(WorkPlanValidate, DuplicateIdAlsoBreaksTheOrder) {
    // A depends on B, then A, then B: only two of the three can be ordered.
    WorkPlan plan = valid_plan();
    plan.tasks.clear();
    for (const auto& [id, deps] : std::vector<std::pair<std::string, Strings>>{{"A", {"B"}}, {"A", {}}, {"B", {}}}) {
        PlanTask t;
        t.id = id;
        t.agent = "codex";
        t.depends_on = deps;
        plan.tasks.push_back(t);
    }
    // No dependency loops here: the cycle message also covers a task left without a place in the
    // order.
    EXPECT_EQ(validate(plan), (Strings{"id dupliqué : A", "cycle de dépendances détecté"}));
}

TEST(WorkPlanOrder, Cases) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Strings>> tasks;  // id, depends_on
        Result<Strings> expected;
    };
    // Tasks run in the order they become ready, ties following the file: A and C are ready at
    // once, finishing A adds B behind C, and B then adds D. In the diamond, c comes before b
    // because it is declared first. A dependency listed twice is counted twice and released twice,
    // so b still runs. Missing ids are looked for before cycles, and only the first in file order
    // is told: "x", not "y".
    const Case cases[] = {
        {"ready tasks in file order", {{"B", {}}, {"A", {}}}, Strings{"B", "A"}},
        {"first ready runs first", {{"A", {}}, {"B", {"A"}}, {"C", {}}, {"D", {"B"}}}, Strings{"A", "C", "B", "D"}},
        {"dependency declared later", {{"late", {"early"}}, {"early", {}}}, Strings{"early", "late"}},
        {"diamond", {{"d", {"b", "c"}}, {"c", {"a"}}, {"b", {"a"}}, {"a", {}}}, Strings{"a", "c", "b", "d"}},
        {"repeated entry counts twice", {{"a", {}}, {"b", {"a", "a"}}}, Strings{"a", "b"}},
        {"two tasks depend on each other", {{"a", {"b"}}, {"b", {"a"}}}, fail("cycle de dépendances détecté")},
        {"self", {{"a", {"a"}}}, fail("cycle de dépendances détecté")},
        {"missing id wins over a cycle", {{"a", {"b"}}, {"b", {"a", "x"}}, {"c", {"y"}}},
         fail("tâche « b » dépend d'un id inconnu « x »")},
    };
    for (const auto& c : cases) {
        // The tasks have no agent, gate or path: ordering looks at ids and dependencies only, and
        // leaves the rest to validation.
        WorkPlan plan;
        for (const auto& [id, deps] : c.tasks) {
            PlanTask t;
            t.id = id;
            t.depends_on = deps;
            plan.tasks.push_back(t);
        }
        EXPECT_EQ(topo_order(plan), c.expected) << c.name;
    }
}

TEST(WorkPlanValidate, PilotRefusalsAreEmbedded) {
    WorkPlan plan = valid_plan();
    plan.gate = {"cargo test", "make && rm -rf /"};
    // A session with its window and pane is a valid target, so the gate with a shell operator is
    // the only problem expected.
    plan.tasks[0].target = "work:1.0";
    EXPECT_EQ(validate(plan),
              Strings{"plan : gate invalide (le gate doit être une commande unique, sans opérateur shell)"});
    // With a gate of its own, t1 no longer uses the plan's, whose bad command is still there but
    // goes unreported.
    plan.tasks[0].gate = {"cargo test"};
    // Plain letters throughout, so it is the length of 121 that gets the target refused.
    plan.tasks[0].target = std::string(121, 'a');
    EXPECT_EQ(validate(plan), Strings{"tâche « t1 » : cible tmux invalide"});
}

}  // namespace
}  // namespace vorlane::workplan
