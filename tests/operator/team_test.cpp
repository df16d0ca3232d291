/*
 * Checks the three steps that turn an availability snapshot into a working team: which agents to
 * recommend, which names a request may select, and which tmux session each agent is bound to. Each
 * test walks one table, and where a call can fail, the exact refusal text shares a column with the
 * successful result. The snapshots tell manual panes, workers and local models apart, and the
 * intent decides which of them count.
 */
#include "operator/team.hpp"

#include <gtest/gtest.h>

#include "operator/operator_fixtures.hpp"
#include "support/outcome.hpp"
#include "support/text.hpp"

namespace vorlane::operator_ {
namespace {

using namespace testing;
using vorlane::testing::outcome;
using Names = std::vector<std::string>;

// The id matches the project named in the snapshots, so their sessions count for this profile.
projects::ProjectProfile prefers(Names preferred) {
    projects::ProjectProfile p;
    p.id = "demo";
    p.preferred_agents = std::move(preferred);
    return p;
}

// Every cloud agent on exactly one ready manual session of the project, and
// the three local models ready.
OperatorAvailabilitySnapshot all_manual() {
    return snapshot({pane("codex", "demo", "c:0.0"), pane("zudar", "demo", "z:0.0"), pane("grok", "demo", "g:0.0"),
                     pane("kimi", "demo", "k:0.0"), local("qwen"), local("phi"), local("mistral")});
}

// Preferences are matched exactly and go first, then the free places are filled: "Codex" is
// dropped and kimi takes the third place, although codex has a ready session. In the consult_only
// rows a team stops at three. For consult_then_build the workers come first and one local model
// may join them, but not beside a single worker.
TEST(TeamRecommendation, ByCase) {
    struct Case {
        const char* name;
        Names preferred;
        std::string intent;
        OperatorAvailabilitySnapshot snap;
        Names expected;
    } cases[] = {
        // Taken in preference order (codex first), returned sorted.
        {"preference decides who is taken", {"codex"}, "consult_only", all_manual(), {"codex", "grok", "zudar"}},
        {"a doubled session is not recommended", {"codex"}, "consult_only",
         snapshot({pane("codex", "demo", "c:0.0"), pane("codex", "demo", "c:1.0"), pane("grok", "demo", "g:0.0"),
                   local("phi")}),
         {"grok", "phi"}},
        {"three workers then the first ready local", {}, "consult_then_build",
         snapshot({worker("zudar", "demo", "z:0.0"), worker("codex", "demo", "c:0.0"), worker("grok", "demo", "g:0.0"),
                   local("qwen"), local("phi")}),
         {"codex", "grok", "qwen", "zudar"}},
        {"one worker alone gets no local agent", {}, "consult_then_build",
         snapshot({worker("zudar", "demo", "z:0.0"), local("qwen")}), {"zudar"}},
        {"manual sessions are no workers", {}, "consult_then_build", all_manual(), {}},
        {"a capitalised preference is no roster name", {"Codex"}, "consult_only", all_manual(),
         {"grok", "kimi", "zudar"}},
        {"a preference outside the roster is skipped", {"nobody", "qwen"}, "consult_only", all_manual(),
         {"grok", "qwen", "zudar"}},
        {"nothing reachable", {}, "consult_only", snapshot({}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(recommended_agents(prefers(c.preferred), c.intent, c.snap), c.expected) << c.name;
}

// Names are trimmed and lower-cased before they are compared, so "zudar" and "ZUDAR" are one agent
// named twice. Of the seven names in the third row the first six are kept and "personne" raises no
// error, though alone it is refused as unknown. With nothing requested, the defaults codex, qwen
// and zudar are joined by the preferences, which pass the same checks: "Cuda" is refused even as a
// preference.
TEST(TeamSelection, ByCase) {
    struct Case {
        Names preferred, requested;
        std::string intent;
        std::string expected;  // the team joined by ",", or the refusal
    } cases[] = {
        {{}, {" Zudar ", "codex"}, "consult_only", "codex,zudar"},
        {{}, {"zudar", "ZUDAR"}, "consult_only", "un agent Operator ne peut apparaitre qu'une fois"},
        {{}, {"zudar", "grok", "codex", "kimi", "qwen", "phi", "personne"}, "consult_only",
         "codex,grok,kimi,phi,qwen,zudar"},
        {{}, {}, "consult_only", "codex,qwen,zudar"},
        {{"grok", "Codex"}, {}, "consult_only", "codex,grok,qwen,zudar"},
        {{"Cuda"}, {}, "consult_only", "un worker GPU n'est pas un participant de consultation"},
        {{}, {"a b"}, "consult_only", "identifiant agent invalide"},
        {{}, {"personne"}, "consult_only", "agent Operator inconnu: personne"},
        {{}, {"zudar", "qwen"}, "consult_then_build",
         "consult_then_build exige deux agents cloud pour implementation et revue"},
        {{}, {"qwen"}, "intention inconnue", "qwen"},
    };
    for (const auto& c : cases) {
        auto team = select_agents(c.preferred, c.requested, c.intent);
        EXPECT_EQ(team ? text::join(*team, ",") : team.error(), c.expected) << text::join(c.requested, ",");
    }
}

// Names must already be in the form select_agents returns: "Codex" is unknown to this call. A
// local model such as qwen needs no session and gets no binding.
TEST(TeamBindings, ByCase) {
    // Both snapshots give codex and zudar the same targets and differ for them only in the kind of
    // session, so a refusal under consult_then_build is due to the kind.
    const auto manual = snapshot({pane("codex", "demo", "c:0.0"), pane("zudar", "demo", "z:0.0"), local("qwen")});
    const auto workers = snapshot({worker("codex", "demo", "c:0.0"), worker("zudar", "demo", "z:0.0")});
    struct Case {
        Names team;
        std::string intent;
        OperatorAvailabilitySnapshot snap;
        std::string expected;  // "agent=target" joined by ",", or the refusal
    } cases[] = {
        {{"codex", "qwen"}, "consult_only", manual, "codex=c:0.0"},
        {{"zudar", "codex"}, "consult_only", manual, "codex=c:0.0,zudar=z:0.0"},
        {{"codex", "zudar"}, "consult_then_build", workers, "codex=c:0.0,zudar=z:0.0"},
        {{"codex"}, "consult_then_build", manual, "aucune session exacte eligible pour codex"},
        {{"codex"}, "build", manual, "aucune session exacte eligible pour codex"},
        {{"Codex"}, "consult_only", manual, "agent inconnu: Codex"},
        {{"cuda"}, "consult_only", manual, "worker non disponible dans Operator: cuda"},
        {{"codex"}, "consult_only", snapshot({pane("codex", "demo", "c:0.0"), pane("codex", "demo", "c:1.0")}),
         "plusieurs sessions manuelles eligibles pour codex; conserve une session unique"},
        {{"codex"}, "consult_then_build",
         snapshot({worker("codex", "demo", "c:0.0"), worker("codex", "demo", "c:1.0")}),
         "plusieurs workers Vorlane eligibles pour codex; conserve une session unique"},
        {{"codex", "zudar"}, "consult_only", snapshot({pane("codex", "demo", "x:0.0"), pane("zudar", "demo", "x:0.0")}),
         "une session tmux ne peut pas etre liee a deux agents"},
    };
    for (const auto& c : cases) {
        auto b = target_bindings("demo", c.team, c.intent, c.snap);
        std::string got;
        if (!b) {
            got = b.error();
        } else {
            // Joined in the order returned, so the row that asks for zudar before codex shows that
            // the bindings come back sorted by agent.
            Names parts;
            for (const auto& x : *b) parts.push_back(x.agent + "=" + x.target);
            got = text::join(parts, ",");
        }
        EXPECT_EQ(got, c.expected) << text::join(c.team, ",") << " " << c.intent;
    }
}

}  // namespace
}  // namespace vorlane::operator_
