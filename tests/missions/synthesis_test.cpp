/*
 * Checks how a mission's synthesis gets its model and how its text is kept from claiming work that
 * a consultation did not do. The model comes from the mission's synth, or from its agents when
 * that is empty. Claims are found by matching phrases in the text, and sanitising returns the text
 * with a flag telling whether anything was neutralised. Text without claims is only trimmed;
 * otherwise the claiming passages are cut, a skeleton of sections may be put around what is left,
 * and a fixed note closes the result.
 */
#include <gtest/gtest.h>

#include "missions/synthesis.hpp"

namespace vorlane::runner {
namespace {

mission::Mission with(std::string synth, std::vector<std::string> agents) {
    mission::Mission m;
    m.synth = std::move(synth);
    m.agents = std::move(agents);
    return m;
}

TEST(SynthesisModel, FromTheSynthThenTheFirstMember) {
    EXPECT_EQ(synthesis_model(with("phi", {"zudar"})), "phi4:14b");
    EXPECT_EQ(synthesis_model(with("llama3:8b", {"qwen"})), "llama3:8b");
    EXPECT_EQ(synthesis_model(with("zudar", {"qwen"})), "zudar");  // a cloud synth is taken as a tag
    EXPECT_EQ(synthesis_model(with("", {"mistral", "qwen"})), "mistral-nemo:12b");
    // Unlike a cloud synth, a cloud first member is not taken as a tag: the result is a local
    // model, the same as with no agents at all.
    EXPECT_EQ(synthesis_model(with("", {"zudar", "qwen"})), "qwen2.5:latest");
    EXPECT_EQ(synthesis_model(with("", {})), "qwen2.5:latest");
}

TEST(ExecutionClaims, OnlyAsciiCapitalsAreLowered) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"J'AI CREE le fichier", true},
        {"J'AI CRÉÉ le fichier", false},  // accented capitals stay as they are
        {"j’ai créé", false},              // a typographic apostrophe never matches
        {"Les tests passent déjà", true},
        {"I have created it", true},
        {"already validated upstream", true},
        {"Il faut créer un fichier", false},
    };
    for (const auto& [text, claims] : cases) EXPECT_EQ(consultation_claims_execution(text), claims) << text;
}

constexpr std::string_view kNote =
    "\n\n> Note Vorlane : des revendications d'exécution ont été neutralisées. Cette synthèse reste une "
    "consultation, pas une preuve de livraison.";

TEST(ClaimNeutralisation, CleanTextComesBackTrimmedAndUnchanged) {
    // Clean text is not split and rebuilt: its "!" and "?" survive, and no period is added at line
    // ends as in the rebuilt texts below.
    const auto [text, flag] = sanitize_consultation_synthesis("  \n## Risques\n- A ! B ? C.\n\n");
    EXPECT_EQ(text, "## Risques\n- A ! B ? C.");
    EXPECT_FALSE(flag);
    EXPECT_EQ(sanitize_consultation_synthesis(" \n\t "), std::pair(std::string(), false));
}

TEST(ClaimNeutralisation, ClaimsAreCutHeadingsKeptAndTheNoteAdded) {
    // Counted in bytes, so an accented letter weighs two. The length is taken off the total
    // further down.
    EXPECT_EQ(kNote.size(), 144u);
    {
        const auto [text, flag] =
            sanitize_consultation_synthesis("## Contraintes\n- A\n## Risques\n- j'ai testé X.");
        EXPECT_TRUE(flag);
        // The claiming bullet goes but its heading stays, now empty. Rejoining ends each kept line
        // with a period, except the last.
        EXPECT_EQ(text, "## Contraintes.\n- A.\n## Risques" + std::string(kNote));
    }
    {
        // A heading is kept even when it holds a claim. With none of the expected sections in the
        // text, what remains is placed under "Recommandations" and the other sections are filled
        // with stock lines.
        const auto [text, flag] = sanitize_consultation_synthesis("# Titre avec j'ai testé\nGarder ceci. J'ai créé x.");
        EXPECT_TRUE(flag);
        EXPECT_EQ(text,
                  "## Contraintes\n- Voir synthèse filtrée ci-dessous.\n\n## Recommandations\n# Titre avec j'ai "
                  "testé.\nGarder ceci\n\n## Risques\n- Passages d'exécution revendiqués neutralisés.\n\n## Critères "
                  "de validation\n- À établir lors de la construction après GO.\n\n## Inconnues\n- Vérifier les "
                  "points non prouvés avant d'implémenter." +
                      std::string(kNote));
    }
    {
        // Both sentences are claims, so nothing remains to keep and a stock text stands in for the
        // whole synthesis.
        const auto [text, flag] = sanitize_consultation_synthesis("J'ai compilé. Les tests passent !");
        EXPECT_TRUE(flag);
        // Stops the test before the unsigned subtraction below could wrap around on a shorter
        // text.
        ASSERT_GE(text.size(), kNote.size());
        EXPECT_EQ(text.size() - kNote.size(), 404u);
        EXPECT_TRUE(text.starts_with("## Contraintes\n- (synthèse d'origine neutralisée"));
        EXPECT_TRUE(text.ends_with(kNote));
    }
}

}  // namespace
}  // namespace vorlane::runner
