/*
 * Checks how a build's team is picked from the bound workers, and how the plan text for that team
 * is written, shortened, refused and stored. The data takes one path: bound workers give a team,
 * the team with a mission, a synthesis and a project profile gives a text, and workplan::parse
 * reads that text back for comparison with what went in. The tests share only two small builders
 * and no mutable state, so their order does not matter. Refusals are compared as whole messages,
 * so rewording one in the code breaks a test here.
 */
#include "operator/build_plan.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workplan/format.hpp"
#include "workplan/validate.hpp"

namespace vorlane::operator_execution {
namespace {

namespace fs = std::filesystem;

// Gives each agent a target made from its own name, such as codex to "codex:0.0". emplace keeps
// the first entry, so a repeated name adds nothing.
BoundTargets targets(std::initializer_list<std::string> agents) {
    BoundTargets t;
    for (const auto& a : agents) t.emplace(a, a + ":0.0");
    return t;
}

// Sets only the id and the two lists; every other field keeps its default, so a plan that starts
// to depend on another field needs it set here.
projects::ProjectProfile profile(std::vector<std::string> allowed, std::vector<std::string> gates) {
    projects::ProjectProfile p;
    p.id = "demo";
    p.allowed_paths = std::move(allowed);
    p.gates = std::move(gates);
    return p;
}

TEST(BuildTeam, ImplementerReviewerValidatorAndFallbacksFromTheBoundWorkers) {
    struct Case {
        std::vector<std::string> bound;
        std::string implementer, reviewer, validator;  // "" for none
        // Holds two lists when the team has no validator, so index 2 may be read only once a
        // validator is known to exist.
        std::vector<std::vector<std::string>> fallbacks;  // implementer, reviewer, validator
    };
    // Two workers fill implementer and reviewer and leave no validator. With four, kimi gets no
    // role yet still appears in each fallback list; without zudar, kimi becomes the validator.
    const std::vector<Case> cases = {
        {{"codex", "zudar"}, "codex", "zudar", "", {{"zudar"}, {"codex"}}},
        {{"zudar", "grok"}, "grok", "zudar", "", {{"zudar"}, {"grok"}}},
        {{"codex", "kimi"}, "codex", "kimi", "", {{"kimi"}, {"codex"}}},
        {{"grok", "codex", "zudar", "kimi"},
         "grok",
         "codex",
         "zudar",
         {{"codex", "zudar", "kimi"}, {"grok", "zudar", "kimi"}, {"grok", "codex", "kimi"}}},
        {{"grok", "codex", "kimi"}, "grok", "codex", "kimi", {{"codex", "kimi"}, {"grok", "kimi"}, {"grok", "codex"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::join(c.bound, ","));
        BoundTargets t;
        for (const auto& a : c.bound) t.emplace(a, a + ":0.0");
        auto team = build_team(t);
        ASSERT_TRUE(team) << team.error();
        EXPECT_EQ(team->implementer, c.implementer);
        EXPECT_EQ(team->reviewer, c.reviewer);
        EXPECT_EQ(team->validator.value_or(""), c.validator);
        // The fallbacks leave out the agent itself but keep those holding other roles: with codex
        // and zudar bound, codex falls back to the reviewer zudar.
        EXPECT_EQ(fallback_agents(t, team->implementer), c.fallbacks[0]);
        EXPECT_EQ(fallback_agents(t, team->reviewer), c.fallbacks[1]);
        if (team->validator) {
            EXPECT_EQ(fallback_agents(t, *team->validator), c.fallbacks[2]);
        }
    }
    // One worker and none at all are refused with the same message.
    EXPECT_EQ(build_team(targets({"codex"})).error(), "construction exige deux workers cloud exacts");
    EXPECT_EQ(build_team({}).error(), "construction exige deux workers cloud exacts");
}

TEST(BuildTeam, ChooseAgentFallsBackToTheBoundWorkersWhenNoneIsPreferred) {
    const BoundTargets other = targets({"qwen", "mistral"});
    // mistral wins although qwen is given first, so the choice does not follow the order of the
    // list above.
    EXPECT_EQ(choose_agent(other, kImplementerOrder), "mistral");
    // The third argument is an agent to leave out. Without mistral the choice moves to qwen; when
    // the only bound worker is left out, there is no choice.
    EXPECT_EQ(choose_agent(other, kReviewerOrder, std::string_view("mistral")), "qwen");
    EXPECT_EQ(choose_agent(targets({"codex"}), kReviewerOrder, std::string_view("codex")), std::nullopt);
    EXPECT_EQ(choose_agent({}, kImplementerOrder), std::nullopt);
    // Names compare byte for byte.
    EXPECT_EQ(choose_agent(targets({"Codex", "zudar"}), kReviewerOrder), "zudar");
}

TEST(PlanText, FreeTextIsWrittenOnOneLineWithoutDoubleQuotes) {
    // Runs of blanks become one space and the ends are trimmed, while a backslash stays as it is.
    // The case with a NUL passes its length of 3, since a string built from the bare literal would
    // stop after "a".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a\tb\n\nc\r\nd  ", "a b c d"},
        {"dit \"oui\"", "dit 'oui'"},
        {std::string("a\0b", 3), "a b"},
        {"chemin\\windows", "chemin\\windows"},
        {"a\u00a0\u2003b", "a b"},  // Unicode white space too
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(plan_string(in), out) << text::escape_controls(in);
    EXPECT_EQ(plan_array({"src", "docs"}), "[\"src\", \"docs\"]");
    EXPECT_EQ(plan_array({}), "[]");
    // Each element gets the same cleaning as free text: the outer blanks go and the inner double
    // quotes become single ones.
    EXPECT_EQ(plan_array({" a \"b\" "}), "[\"a 'b'\"]");
}

// The plan text, compared line by line with its golden file, then read back
// by the Work Plan reader: valid, and carrying the project's lists unchanged.
TEST(PlanText, MatchesTheGoldenPlansLineByLineAndReadsBack) {
    struct Case {
        std::string golden;
        BoundTargets bound;
        std::string mission, synthesis;
        projects::ProjectProfile project;
        std::vector<std::string> agents;
    };
    const std::vector<Case> cases = {
        {"build_plan_two_tasks.toml", targets({"codex", "zudar"}), "Ajoute un module de salutation",
         "## Contraintes\n- Ecrire \"bonjour\" dans src/hello.txt", profile({"src", "docs"}, {"make test", "test -f src/hello.txt"}),
         {"codex", "zudar"}},
        {"build_plan_three_tasks.toml", targets({"grok", "codex", "zudar", "kimi"}),
         "Ajoute\tle \"module\"\nde salutation \\ ici", "", profile({}, {}), {"grok", "codex", "zudar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        auto team = build_team(c.bound);
        ASSERT_TRUE(team);
        const std::string text = build_plan_text(c.bound, *team, c.mission, c.synthesis, c.project);
        const std::string golden = testing::read_file(testing::fixture("operator/" + c.golden));
        ASSERT_TRUE(text.ends_with("require_agent_run = true\n"));
        // The local string named text does not hide the namespace here, because a name before ::
        // is looked up among namespaces and types only.
        const auto got = text::lines(text);
        const auto want = text::lines(golden);
        // Runs to the longer of the two, so an extra or a lacking line shows up as "<absent>"
        // instead of being skipped or read out of bounds.
        for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
            const std::string_view g = i < got.size() ? got[i] : "<absent>";
            const std::string_view w = i < want.size() ? want[i] : "<absent>";
            EXPECT_EQ(g, w) << "ligne " << i + 1;
        }
        EXPECT_EQ(text, golden);

        const workplan::WorkPlan plan = workplan::parse(text);
        ASSERT_EQ(plan.tasks.size(), c.agents.size());
        for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
            EXPECT_EQ(plan.tasks[i].agent, c.agents[i]);
            // Each task carries the project's full lists, not a share of them, and the plan
            // repeats them at its top level.
            EXPECT_EQ(plan.tasks[i].gate, c.project.gates);
            EXPECT_EQ(plan.tasks[i].allowed_paths, c.project.allowed_paths);
            EXPECT_TRUE(plan.tasks[i].require_agent_run);
        }
        EXPECT_EQ(plan.gate, c.project.gates);
        EXPECT_EQ(plan.allowed_paths, c.project.allowed_paths);
        EXPECT_EQ(plan.max_duration_min, 60u);
        EXPECT_EQ(plan.require_human_approval, (std::vector<std::string>{"write_files", "execute_commands"}));
        // The second case has no gates, so only the first goes through validate, where an empty
        // list means no objection.
        if (!c.project.gates.empty()) {
            EXPECT_EQ(workplan::validate(plan), std::vector<std::string>{});
        }
    }
}

TEST(PlanText, TheConsultationContextIsCutToItsFirst3000Characters) {
    std::string synthesis;
    // Alternates one-byte and two-byte UTF-8 characters to tell characters from bytes: 3000
    // characters take 4500 bytes, while a cut at 3000 bytes would keep only 2000 characters.
    for (int i = 0; i < 5000; ++i) synthesis += (i % 2 ? "é" : "a");
    const BoundTargets bound = targets({"codex", "zudar"});
    const std::string text =
        build_plan_text(bound, *build_team(bound), "mission test", synthesis, profile({"src"}, {"true"}));
    const std::string expected_context = text::take_chars(synthesis, 3000);
    // The text on both sides pins the start and the end of the context. Character 3000 is an "é"
    // and the next would be an "a", which the following check rules out.
    EXPECT_TRUE(text::contains(text, ") : " + expected_context + ". Execute les gates"));
    EXPECT_FALSE(text::contains(text, expected_context + "a"));
}

TEST(PlanText, GatesAndPathsThatWouldNotReadBackAreRefused) {
    struct Case {
        std::vector<std::string> allowed, gates;
        std::string error;  // "" when accepted
    };
    // Positions in the messages count from 1: "test -f a,b" is gate 2. Single quotes and brackets
    // pass. Two blanks in a row are refused because the plan's writing would reduce them to one,
    // changing the command.
    const std::vector<Case> cases = {
        {{"src", "docs/guide"}, {"make test", "test -f 'a b'", "[ -f x ]"}, ""},
        {{"src"}, {"make test", "test -f a,b"},
         "plan de construction refuse: le gate 2 du projet contient une virgule ou un guillemet que le Work Plan ne "
         "transcrit pas tels quels"},
        {{"src"}, {"grep \"x\" f"},
         "plan de construction refuse: le gate 1 du projet contient une virgule ou un guillemet que le Work Plan ne "
         "transcrit pas tels quels"},
        {{"src", "a,b"}, {"true"},
         "plan de construction refuse: le chemin autorise 2 du projet contient une virgule ou un guillemet que le "
         "Work Plan ne transcrit pas tels quels"},
        {{"src"}, {"printf 'a  b'"},
         "plan de construction refuse: le gate 1 du projet contient des blancs ou des caracteres de controle que le "
         "Work Plan ne transcrit pas tels quels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::join(c.gates, " | "));
        auto ok = check_transcribable(profile(c.allowed, c.gates));
        EXPECT_EQ(ok ? "" : ok.error(), c.error);
        if (!ok) continue;
        // What is accepted reads back exactly.
        const BoundTargets bound = targets({"codex", "zudar"});
        const auto plan =
            workplan::parse(build_plan_text(bound, *build_team(bound), "m", "", profile(c.allowed, c.gates)));
        EXPECT_EQ(plan.gate, c.gates);
        EXPECT_EQ(plan.allowed_paths, c.allowed);
    }
}

TEST(PlanFile, IsWrittenOnceAndNeverReplaced) {
    testing::TempDir root;
    const std::string relative = plan_relative_path("ox42");
    EXPECT_EQ(relative, "operator/executions/plans/ox42.toml");
    ASSERT_TRUE(store_plan_file(root.path(), relative, "premier\n"));
    // The second store fails and leaves the first content in place, so a caller must treat an
    // existing plan as an error and not as an update.
    auto again = store_plan_file(root.path(), relative, "second\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "destination deja presente");
    EXPECT_EQ(testing::read_file(root / relative), "premier\n");
    std::vector<std::string> names;
    // Lists the whole directory to show that neither the write nor the refused one leaves a
    // temporary file beside the plan.
    for (const auto& e : fs::directory_iterator(root / "operator/executions/plans")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"ox42.toml"});
}

}  // namespace
}  // namespace vorlane::operator_execution
