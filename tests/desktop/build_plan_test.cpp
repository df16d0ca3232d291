// The build's generated Work Plan: who takes each role, the exact text, and
// that the Work Plan reader gives back exactly the gates, paths and mission
// that went in (or that the plan is refused rather than altered).
#include <gtest/gtest.h>

#include "build_plan.hpp"
#include "workplan/format.hpp"
#include "workplan/validate.hpp"

namespace vorlane::desktop {
namespace {

// Every agent gets the same target "%1", because these tests depend on which agents are present
// and never on where their sessions run.
AvailableAgents bound(std::initializer_list<const char*> names) {
    AvailableAgents a;
    for (const char* n : names) a.emplace(n, "%1");
    return a;
}

using Names = std::vector<std::string>;

// Each row runs the choices in the order a build needs them: the implementer first, then a
// reviewer other than the implementer, then a validator other than both. Each choice takes the
// earlier answers as arguments, so the steps cannot be swapped.
TEST(BuildPlanAgents, RolesAndFallbacks) {
    struct Case {
        AvailableAgents available;
        std::string implementer;
        std::optional<std::string> reviewer;
        std::optional<std::string> validator;
        // Both fallback lists hold every other available agent in the order of preference,
        // including agents that already have another role.
        Names implementer_fallbacks;
        Names reviewer_fallbacks;
    };
    // With grok, codex, zudar and kimi present, the first three become implementer, reviewer and
    // validator. Kimi gets no role but still closes both fallback lists. With two agents there is
    // nobody left to validate, hence the nullopt.
    const std::vector<Case> cases = {
        {bound({"codex", "zudar"}), "codex", "zudar", std::nullopt, {"zudar"}, {"codex"}},
        {bound({"grok", "codex", "zudar", "kimi"}), "grok", "codex", "zudar", {"codex", "zudar", "kimi"},
         {"grok", "zudar", "kimi"}},
        {bound({"zudar", "kimi"}), "zudar", "kimi", std::nullopt, {"kimi"}, {"zudar"}},
        {bound({"kimi"}), "kimi", std::nullopt, std::nullopt, {}, {}},
        {bound({"grok", "kimi"}), "grok", "kimi", std::nullopt, {"kimi"}, {"grok"}},
    };
    for (const auto& c : cases) {
        const auto implementer = choose_build_agent(c.available, kBuildPreferred);
        // This stops the test on a mismatch because the value is dereferenced on the next lines.
        // An empty optional never equals a string, so passing here also proves that an implementer
        // was found.
        ASSERT_EQ(implementer, c.implementer);
        const auto reviewer = choose_review_agent(c.available, *implementer);
        EXPECT_EQ(reviewer, c.reviewer) << c.implementer;
        // Kimi alone has no reviewer, so the validator and the reviewer's fallbacks are not asked
        // for in that row.
        if (reviewer) {
            EXPECT_EQ(choose_validation_agent(c.available, *implementer, *reviewer), c.validator);
        }
        EXPECT_EQ(ordered_build_fallbacks(c.available, *implementer), c.implementer_fallbacks);
        if (reviewer) {
            EXPECT_EQ(ordered_build_fallbacks(c.available, *reviewer), c.reviewer_fallbacks);
        }
    }
    // With no agent at all the single choice gives nullopt. Choosing all the roles together
    // instead turns a missing reviewer into an error with a text for the person.
    EXPECT_EQ(choose_build_agent({}, kBuildPreferred), std::nullopt);
    EXPECT_EQ(choose_build_roles(bound({"kimi"})).error(),
              "construction refusée : raccorde une seconde session forfait pour une relecture indépendante");
}

TEST(BuildPlanText, TwoSessionsGiveTheExactTwoTaskPlan) {
    const auto available = bound({"codex", "zudar"});
    const auto roles = choose_build_roles(available);
    ASSERT_TRUE(roles);
    // The mission carries outer blanks, a line break with indentation and double quotes. The plan
    // must show it on one line with single spaces and single quotes: Fais un 'jeu' de balle. The
    // number 42 ends up in the names of the spec and of both reports.
    const auto text = render_build_plan("  Fais un \"jeu\"\n    de balle  ", {"index.html", "assets/"},
                                        {"python3 verify.py"}, available, *roles, BuildArtefacts::numbered(42));
    ASSERT_TRUE(text) << text.error();
    // The comparison is byte for byte: the text starts right after the opening parenthesis, with
    // no blank first line, and ends with one newline. Each task adds its own report to the
    // project's paths and a "test -s" gate for it, so a missing or empty report fails that task.
    const std::string expected =
        R"(version = "0.2"
mission = "Fais un 'jeu' de balle"
cloud_tokens_max = 0
max_duration_min = 60
budget_threshold = 0
allowed_paths = ["index.html", "assets/"]
gate = ["python3 verify.py"]
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "implementation"
role = "implementation"
agent = "codex"
fallback_agents = ["zudar"]
routing = "fixed"
task_class = "hard"
objective = "Travaille dans le dossier projet indiqué par Vorlane. Lis VORLANE-SPEC-42.md, puis implémente réellement et complètement la mission Fais un 'jeu' de balle. Produis les fichiers du projet, exécute les gates, corrige jusqu'au vert, puis écris VORLANE-IMPLEMENTED-42.md avec les fichiers produits et validations réalisées. Une simple proposition textuelle ne satisfait pas la mission."
input = "VORLANE-SPEC-42.md"
output = "artefacts du projet"
depends_on = []
allowed_paths = ["index.html", "assets/", "VORLANE-IMPLEMENTED-42.md"]
gate = ["python3 verify.py", "test -s VORLANE-IMPLEMENTED-42.md"]
max_turns = 6

[[tasks]]
id = "review"
role = "reviewer"
agent = "zudar"
fallback_agents = ["codex"]
routing = "fixed"
task_class = "hard"
objective = "Travaille dans le même dossier projet. Relis l'implémentation de la mission Fais un 'jeu' de balle et VORLANE-IMPLEMENTED-42.md, exécute les gates, corrige les défauts observables dans les chemins autorisés, puis écris VORLANE-REVIEW-42.md avec le verdict factuel."
input = "VORLANE-IMPLEMENTED-42.md"
output = "VORLANE-REVIEW-42.md"
depends_on = ["implementation"]
allowed_paths = ["index.html", "assets/", "VORLANE-REVIEW-42.md"]
gate = ["python3 verify.py", "test -s VORLANE-REVIEW-42.md"]
max_turns = 4
)";
    EXPECT_EQ(*text, expected);
}

// Three agents are bound here, so the plan gets the third task that the two-session plan above
// lacks.
TEST(BuildPlanText, ReadsBackThroughTheWorkPlanReader) {
    const auto available = bound({"grok", "codex", "zudar"});
    const auto roles = choose_build_roles(available);
    ASSERT_TRUE(roles);
    // Single quotes, a single space between them and one backslash (written twice in the C++
    // literal) must all survive writing and reading.
    const Names gates = {"python3 verify.py", "test -f 'a b'", "test -f a\\b"};
    const auto text = render_build_plan("Construis «WRITE index.html <canvas>»", {}, gates, available, *roles,
                                        BuildArtefacts::numbered(7));
    ASSERT_TRUE(text) << text.error();
    const workplan::WorkPlan plan = workplan::parse(*text);
    // The validator returns a list of problems, so an empty list means that the plan is valid.
    EXPECT_EQ(workplan::validate(plan), Names{});
    EXPECT_EQ(plan.mission, "Construis «WRITE index.html <canvas>»");
    EXPECT_EQ(plan.gate, gates);
    EXPECT_TRUE(plan.allowed_paths.empty());
    // The count is asserted first because the third task is then taken by index.
    ASSERT_EQ(plan.tasks.size(), 3u);
    const auto& validation = plan.tasks[2];
    EXPECT_EQ(validation.id, "validation");
    EXPECT_EQ(validation.agent, "zudar");
    EXPECT_EQ(validation.depends_on, Names{"review"});
    // The project gave no paths, so the task's own report is the only entry.
    EXPECT_EQ(validation.allowed_paths, Names{"VORLANE-VALIDATED-7.md"});
    EXPECT_EQ(validation.gate.back(), "test -s VORLANE-VALIDATED-7.md");
    // Three project gates plus the check of the task's report make four.
    EXPECT_EQ(validation.gate.size(), 4u);
    EXPECT_EQ(validation.max_turns, 4u);
    EXPECT_EQ(validation.input, "VORLANE-REVIEW-7.md");
    EXPECT_EQ(plan.tasks[0].fallback_agents, (Names{"codex", "zudar"}));
}

TEST(BuildPlanText, GatesAndPathsThePlanWouldAlterAreRefused) {
    const auto available = bound({"codex", "zudar"});
    const auto roles = *choose_build_roles(available);
    // The helper gives "ok" or the error text, so one comparison covers both outcomes. Mission,
    // agents and number stay fixed, which leaves the gates and paths as the only cause of a
    // refusal.
    const auto render = [&](Names paths, Names gates) {
        auto t = render_build_plan("m", paths, gates, available, roles, BuildArtefacts::numbered(1));
        return t ? std::string("ok") : t.error();
    };
    EXPECT_EQ(render({"src"}, {"test -n \"$X\""}),
              "construction refusée : le gate 1 du projet contient une virgule ou un guillemet que le Work Plan ne "
              "peut pas transcrire tel quel");
    // The number in the message is the position counted from 1: "make" passes, so the second gate
    // is the one named.
    EXPECT_EQ(render({"src"}, {"make", "printf a,b"}),
              "construction refusée : le gate 2 du projet contient une virgule ou un guillemet que le Work Plan ne "
              "peut pas transcrire tel quel");
    EXPECT_EQ(render({"src", "a,b"}, {"make"}),
              "construction refusée : le chemin autorisé 2 du projet contient une virgule ou un guillemet que le "
              "Work Plan ne peut pas transcrire tel quel");
    // The two spaces inside the quotes are part of what the command prints. Merging them, as is
    // done for the mission, would change the gate, so it is refused.
    EXPECT_EQ(render({"src"}, {"printf 'a  b'"}),
              "construction refusée : le gate 1 du projet contient des blancs ou des caractères de contrôle que le "
              "Work Plan ne peut pas transcrire tel quel");
    // The same call with a plain gate succeeds, which shows that the refusals above come from the
    // altered values.
    EXPECT_EQ(render({"src"}, {"make"}), "ok");
}

}  // namespace
}  // namespace vorlane::desktop
