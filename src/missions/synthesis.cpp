/*
 * Picks the model that writes a mission's synthesis, and strips from a synthesis the sentences
 * claiming that work was carried out. The text is cut into pieces, each piece that is not a
 * heading is matched against a fixed phrase list, and the survivors are joined again. After a
 * removal, the result is framed with the standard headings if it has none, or replaced by a fixed
 * text if nothing survives, and a note closes it.
 */
#include "missions/synthesis.hpp"

#include <array>
#include <vector>

#include "support/text.hpp"
#include "workspace/agent.hpp"

namespace vorlane::runner {

namespace {

// Matched as plain substrings of text in which A-Z alone was lowered, so entries must be lowercase
// and accented and unaccented spellings need separate entries.
constexpr std::array<std::string_view, 41> kClaims = {
    "j'ai créé",       "j'ai cree",       "j'ai modifié",    "j'ai modifie",     "j'ai testé",
    "j'ai teste",      "j'ai validé",     "j'ai valide",     "j'ai compilé",     "j'ai compile",
    "j'ai exécuté",    "j'ai execute",    "j'ai produit",    "nous avons créé",  "nous avons cree",
    "nous avons testé", "nous avons teste", "déjà été créé", "deja ete cree",    "déjà été testé",
    "deja ete teste",  "déjà été validé", "deja ete valide", "le jeu a déjà",    "le jeu a deja",
    "artefact créé",   "artefact cree",   "fichier créé",    "fichier cree",     "gates verts",
    "tests passent",   "tests ont passé", "tests ont passe", "i have created",   "i created",
    "i implemented",   "i tested",        "i validated",     "already created",  "already tested",
    "already validated"};

// Ends right after the Recommandations heading, so the kept text becomes the body of that section.
constexpr std::string_view kFrameHead = "## Contraintes\n- Voir synthèse filtrée ci-dessous.\n\n## Recommandations\n";
constexpr std::string_view kFrameTail =
    "\n\n## Risques\n- Passages d'exécution revendiqués neutralisés.\n\n## Critères de validation\n- À établir lors "
    "de la construction après GO.\n\n## Inconnues\n- Vérifier les points non prouvés avant d'implémenter.";

constexpr std::string_view kAllClaims =
    "## Contraintes\n- (synthèse d'origine neutralisée : revendications d'exécution)\n\n## Recommandations\n- "
    "Reprendre la consultation sans prétendre d'avoir livré d'artefacts.\n\n## Risques\n- Contamination de preuve "
    "dans la synthèse d'origine.\n\n## Critères de validation\n- Aucun critère d'exécution inventé.\n\n## "
    "Inconnues\n- Contenu utile de la synthèse d'origine non récupérable sans re-consultation.";

constexpr std::string_view kNote =
    "\n\n> Note Vorlane : des revendications d'exécution ont été neutralisées. Cette synthèse reste une "
    "consultation, pas une preuve de livraison.";

std::optional<std::string> model_of(std::string_view name) {
    if (auto a = agent::find(name); a && a->model) return a->model;
    return std::nullopt;
}

}  // namespace

std::string synthesis_model(const mission::Mission& mission) {
    if (!mission.synth.empty()) return model_of(mission.synth).value_or(mission.synth);
    // The first member alone is asked: if it has no tag, the default applies even when the second
    // has one.
    if (!mission.agents.empty())
        if (auto tag = model_of(mission.agents.front())) return *tag;
    return std::string(DEFAULT_SYNTHESIS_MODEL);
}

bool consultation_claims_execution(std::string_view text) {
    const std::string lowered = text::ascii_lower(text);
    for (auto claim : kClaims)
        if (lowered.find(claim) != std::string::npos) return true;
    return false;
}

std::pair<std::string, bool> sanitize_consultation_synthesis(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return {std::string(), false};
    std::vector<std::string> kept;
    bool removed = false;
    std::size_t start = 0;
    // Runs one step past the last character so that a final piece without a terminator is still
    // examined: "Plan A. J'ai testé B" gives "Plan A", kept, and "J'ai testé B", removed.
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        if (i < trimmed.size() && trimmed[i] != '\n' && trimmed[i] != '.' && trimmed[i] != '!' && trimmed[i] != '?')
            continue;
        const std::string_view piece = text::trim(trimmed.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        if (piece.front() != '#' && consultation_claims_execution(piece)) {
            removed = true;
            continue;
        }
        kept.emplace_back(piece);
    }
    // Answers with the trimmed input rather than the joined pieces, because joining would turn
    // "!", "?" and line feeds into ".\n".
    if (!removed) return {std::string(trimmed), false};
    const std::string joined = text::join(kept, ".\n");
    std::string out;
    // No empty piece enters kept, so this holds just when every piece was a removed claim.
    if (text::trim(joined).empty()) out = kAllClaims;
    else if (joined.find("## ") != std::string::npos) out = joined;
    else out = std::string(kFrameHead) + joined + std::string(kFrameTail);
    out += kNote;
    return {std::move(out), true};
}

}  // namespace vorlane::runner
