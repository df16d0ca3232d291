// What the arena concludes and predicts without running anything: the
// recommendation of its report, and the arrangement the experience ledger
// says should suffice.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "missions/arena.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "support/wilson.hpp"

namespace vorlane::arena {

std::string label(const Arrangement& arrangement) { return text::join(arrangement, "+"); }

std::vector<Arrangement> default_arrangements() { return {{"qwen"}, {"qwen", "phi"}, {"qwen", "phi", "mistral"}}; }

std::optional<Arrangement> parse_arrangement(std::string_view argument) {
    Arrangement members;
    // Blank pieces are skipped, so " qwen, ,phi" gives qwen and phi; order and duplicates are
    // kept.
    for (const auto& piece : text::split(argument, ",")) {
        const std::string_view name = text::trim(piece);
        if (!name.empty()) members.emplace_back(name);
    }
    if (members.empty()) return std::nullopt;
    return members;
}

Result<void> ensure_not_cancelled(const std::optional<std::filesystem::path>& cancel_file) {
    if (files::stop_requested(cancel_file)) return fail("arène annulée");
    return {};
}

std::string reco(const std::vector<judge::ArrangementScore>& scores) {
    if (scores.empty()) return "";
    double best = 0;
    for (const auto& s : scores) best = std::max(best, s.quality);
    const judge::ArrangementScore* chosen = nullptr;
    for (const auto& s : scores) {
        // Qualities are computed doubles, so ties are judged within 1e-6 instead of by equality.
        // The negated test also skips a NaN quality.
        if (!(std::abs(s.quality - best) < 1e-6)) continue;
        // The strict comparison keeps the earlier score when tokens are equal. With qualities 80,
        // 80 and 60 at 900, 400 and 100 tokens, the one at 400 is chosen: cost only decides among
        // the best.
        if (!chosen || s.mean_tokens < chosen->mean_tokens) chosen = &s;
    }
    std::string out = "\n## Reco Vorlane — « le plus léger qui suffit »\n\n";
    // A best quality of zero means that nothing passed, so the cheapest failure must not be
    // recommended. The pointer is null when no score came within the tolerance.
    if (!chosen || chosen->quality <= 0) {
        out += "⚠️ **Aucun arrangement LOCAL ne réussit** — pour cette tâche, escalade vers un modèle CLOUD "
               "(Claude/Codex) recommandée. Empiler des modèles locaux ne monte pas le plafond.\n";
        return out;
    }
    out += fmt::format(
        "✅ **{}** — {:.0f}% de réussite pour ~{:.0f} tokens (le moins cher à ce niveau de qualité). Empiler plus de "
        "modèles n'apporte rien de mesurable au-delà.\n",
        text::escape_controls(chosen->name), chosen->quality, chosen->mean_tokens);
    return out;
}

std::optional<Suggestion> suggest(const roles::SkillLedger& ledger, const std::vector<Arrangement>& arrangements,
                                  double min_floor_pct) {
    std::vector<const Arrangement*> candidates;
    for (const auto& a : arrangements) candidates.push_back(&a);
    // Smaller teams come first, so the first one to qualify below is the lightest. The stable sort
    // leaves teams of equal size in the caller's order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Arrangement* x, const Arrangement* y) { return x->size() < y->size(); });

    std::optional<Suggestion> fallback;
    for (const Arrangement* candidate : candidates) {
        if (candidate->empty()) continue;
        bool enough = true;
        double all_fail = 1;
        double best_rate = -1;
        std::uint32_t best_attempts = 0;
        std::uint32_t best_successes = 0;
        for (const auto& member : *candidate) {
            roles::SkillEntry entry;  // no attempt when the member has no coder entry
            for (const auto& e : ledger.entries) {
                if (e.agent == member && e.role == roles::Role::Coder) {
                    entry = e;
                    break;
                }
            }
            const std::uint32_t attempts = entry.attempts;
            const std::uint32_t successes = entry.successes;
            const double rate = roles::success_rate(entry);
            // A single member with fewer than three coder attempts marks the whole team as lacking
            // data.
            if (attempts < 3) enough = false;
            // Treats members as independent, with the team succeeding if any one does: rates 0.5
            // and 0.8 leave 0.5 × 0.2 = 0.1, so 90% expected.
            all_fail *= 1 - rate;
            // Among members with the same rate, the later one is kept.
            if (rate >= best_rate) {
                best_rate = rate;
                best_attempts = attempts;
                best_successes = successes;
            }
        }
        Suggestion s;
        s.arrangement = *candidate;
        s.enough_data = enough;
        s.expected_pct = (1 - all_fail) * 100;
        // The floor rests on the best-rated member alone, not on the combined estimate, so adding
        // weaker members does not raise it. Without attempts it is 0, and the interval is not
        // computed.
        s.floor_pct =
            best_attempts == 0 ? 0.0 : std::clamp(stats::wilson_95(best_successes, best_attempts).low * 100, 0.0, 100.0);
        s.basis = fmt::format("P(succès)≈{:.0f}% (agrégé) · plancher Wilson {:.0f}% via l'agent le plus fiable",
                              s.expected_pct, s.floor_pct);
        if (s.enough_data && s.floor_pct >= min_floor_pct) return s;
        // Keeps the smallest non-empty candidate in case none qualifies; the caller can tell from
        // enough_data and floor_pct. The result is none only when every arrangement is empty or
        // none was given.
        if (!fallback) fallback = std::move(s);
    }
    return fallback;
}

}  // namespace vorlane::arena
