/*
 * Forecasts the cost, delay and risk of candidate teams by averaging the journals that earlier
 * runs left on disk. Budgets and history are loaded once per call, then every arrangement is
 * estimated against that same data. Samples are taken from the closest match available: same team
 * and task, same team, all tabular rows, and last the legacy journals. The averages are then set
 * against what remains of the members' budgets to choose the risk and the reason. A missing
 * measure stays an empty optional all the way to the summary, so that unknown is not mistaken for
 * zero.
 */
#include "missions/shadow.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "missions/proofrig.hpp"
#include "missions/run_folder.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/budget.hpp"

namespace vorlane::shadow {

namespace fs = std::filesystem;

namespace {

// A journal is a few lines; anything larger is not one of ours and is skipped.
constexpr std::size_t kMaxJournalBytes = 1 << 20;

// The text of a journal file, or none when it is missing, not a regular
// file, too large or not UTF-8.
std::optional<std::string> read_journal(const fs::path& path) {
    auto content = files::read(path, kMaxJournalBytes);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return std::move(*content);
}

// A decimal floating-point number written whole: an optional sign, digits
// with an optional fraction and exponent, or "inf", "infinity", "nan".
std::optional<double> parse_float(std::string_view s) {
    // std::from_chars rejects a leading plus, so one is dropped here. The check on the next
    // character keeps "+-5" and "++5" invalid instead of turning the first into -5.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Requiring the parse to end at the last character refuses partial numbers: "12abc" gives
    // none, not 12.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// A measure of a journal.tsv row: empty, "unknown" and "inconnu" are absent.
std::optional<double> tsv_measure(std::string_view field) {
    const std::string_view value = text::trim(field);
    if (value.empty() || value == "unknown" || value == "inconnu") return std::nullopt;
    return parse_float(value);
}

// Appends one sample per usable row. The columns are read by position: arrangement, task key,
// cloud tokens, local tokens, delay, and a sixth that must exist but is not used here.
void read_tsv(const fs::path& file, std::vector<Sample>& rows) {
    const auto content = read_journal(file);
    if (!content) return;
    bool header = true;
    for (const std::string_view line : text::lines(*content)) {
        if (header) {
            header = false;
            continue;
        }
        if (text::trim(line).empty()) continue;
        const auto fields = text::split(line, "\t");
        // A short row is dropped whole, which also keeps the indexing below within bounds.
        if (fields.size() < 6) continue;
        rows.push_back(Sample{tsv_measure(fields[2]), tsv_measure(fields[3]), tsv_measure(fields[4]), std::nullopt,
                              fields[0], fields[1]});
    }
}

// The number in the text after the first `marker` of the line, up to its
// next occurrence or the end of the line.
std::optional<double> number_after(std::string_view line, std::string_view marker) {
    // The marker must occur in the line, as read_md checks before calling: with npos the sum would
    // wrap round to a wrong offset. Cutting at the next occurrence makes "tokens 1200 tokens 900"
    // give 1200, and "tokens : tokens 900" give none.
    std::string_view rest = line.substr(line.find(marker) + marker.size());
    if (const auto next = rest.find(marker); next != std::string_view::npos) rest = rest.substr(0, next);
    return parse_number(rest);
}

// Gathers at most one sample per file. When several lines carry the same marker the last one wins,
// even if it holds no number and so clears the earlier value.
void read_md(const fs::path& file, std::vector<Sample>& legacy) {
    const auto content = read_journal(file);
    if (!content) return;
    std::optional<double> tokens;
    std::optional<double> delay;
    for (const std::string_view line : text::lines(*content)) {
        if (text::contains(line, "tokens")) tokens = number_after(line, "tokens");
        if (text::contains(line, "délai moyen")) delay = number_after(line, "délai moyen");
    }
    if (tokens || delay) legacy.push_back(Sample{std::nullopt, std::nullopt, delay, tokens, std::nullopt, std::nullopt});
}

// Nearest whole number, halves away from zero, into 0..2^64-1 (NaN gives 0).
std::uint64_t to_u64(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    const double rounded = std::round(value);
    // As a double this limit is 2^64 exactly, the first value that does not fit. Converting it or
    // anything larger to an integer would be undefined behaviour, so it saturates.
    if (rounded >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(rounded);
}

std::optional<std::uint64_t> rounded(std::optional<double> value) {
    if (!value) return std::nullopt;
    return to_u64(*value);
}

std::optional<double> value_of(const Sample& s, Measure measure) {
    switch (measure) {
        case Measure::CloudTk: return s.cloud_tk;
        case Measure::LocalTk: return s.local_tk;
        case Measure::DelayS: return s.delay_s;
        case Measure::TotalTk: return s.total_tk;
    }
    return std::nullopt;
}

// Works in three stages: choose samples and average them, add up the remaining budget, then derive
// the risk and the reason from both.
ShadowEstimate estimate_one(const History& history, const std::vector<budget::Budget>& budgets, std::string_view key,
                            const std::vector<std::string>& members) {
    ShadowEstimate e;
    e.arrangement = members;
    // This must equal the arrangement text of a journal row exactly, so member order counts:
    // "qwen+phi" does not match "phi+qwen".
    const std::string name = text::join(members, "+");
    std::size_t n_agents = 0;
    std::size_t n_cloud = 0;
    for (const auto& member : members) {
        const auto agent = agent::find(member);
        // An unknown member stays in the name but is left out of the counts that share the legacy
        // totals.
        if (!agent) continue;
        ++n_agents;
        if (agent->kind == agent::AgentKind::Cloud) ++n_cloud;
    }
    const std::size_t n_local = n_agents - n_cloud;

    auto selection = selected_samples(history.rows, name, key);
    // selected_samples does not tell which of its two passes matched, so this looks again for a
    // row with both the team and the task; it only affects the wording of the reason.
    const bool exact = std::any_of(history.rows.begin(), history.rows.end(), [&](const Sample& s) {
        return s.arrangement == name && s.task_key == std::optional<std::string>(std::string(key));
    });
    bool global = false;
    // With rows present but none for this team, all of them are averaged, and the flag makes the
    // reason say so.
    if (selection.empty() && !history.rows.empty()) {
        for (const auto& s : history.rows) selection.push_back(&s);
        global = true;
    }
    if (!selection.empty()) {
        e.cloud_tk = rounded(average(selection, Measure::CloudTk));
        e.local_tk = rounded(average(selection, Measure::LocalTk));
        e.delay_s = average(selection, Measure::DelayS);
    } else {
        // Legacy samples name no team, so they serve only when there are no tabular rows at all.
        // Their mean total is shared by head count: 900 tokens for one cloud and two local agents
        // gives 300 cloud and 600 local. A mean delay of 10 s becomes 30 s for those three.
        std::vector<const Sample*> legacy;
        for (const auto& s : history.legacy) legacy.push_back(&s);
        // At least 1, so that a team of unknown agents does not divide by zero.
        const double m = static_cast<double>(std::max<std::size_t>(n_agents, 1));
        const auto total = average(legacy, Measure::TotalTk);
        const auto delay = average(legacy, Measure::DelayS);
        if (total) {
            e.cloud_tk = to_u64(static_cast<double>(n_cloud) * *total / m);
            e.local_tk = to_u64(static_cast<double>(n_local) * *total / m);
        }
        if (delay) e.delay_s = *delay * m;
    }

    std::uint64_t margin = 0;
    bool budget_known = false;
    if (!members.empty() && !budgets.empty()) {
        for (const auto& member : members) {
            const auto line = std::find_if(budgets.begin(), budgets.end(),
                                           [&](const budget::Budget& b) { return b.agent == member; });
            if (line == budgets.end() || !line->total) continue;
            // An overspent budget adds 0: the amounts are compared before subtracting, which would
            // otherwise wrap if they are unsigned. With 1000 total and 400 spent, the member adds
            // 600.
            margin = saturating_add(margin, *line->total > line->spent ? *line->total - line->spent : 0);
            budget_known = true;
        }
    }

    // The figures already computed are kept, but a team without one known agent is rated high risk
    // whatever they say.
    if (n_agents == 0) {
        e.risk = "élevée";
        e.reason = "agent inconnu";
        return e;
    }
    // A missing cloud estimate does not count as a short margin; there is nothing to compare.
    const bool short_margin = budget_known && e.cloud_tk && margin < *e.cloud_tk;
    if (n_cloud > 0 && !budget_known)
        e.risk = "inconnue";
    else if (n_cloud > 0 && short_margin)
        e.risk = "élevée";
    else
        e.risk = e.cloud_tk || e.local_tk || e.delay_s ? "faible" : "inconnue";

    // The order matters: a fallback to less specific history is reported before anything about
    // budgets, since it qualifies the figures themselves.
    if (global)
        e.reason = "repli sur l'historique global : tâche/arrangement non observé";
    else if (!exact && !selection.empty())
        e.reason = "repli sur l'historique arrangement (autre tâche) : tâche non observée";
    else if (n_cloud == 0)
        e.reason = "arrangement local : aucune consommation de forfait";
    else if (budget_known && e.cloud_tk && margin >= *e.cloud_tk)
        e.reason = "marge de forfait suffisante selon l'historique";
    else if (!e.cloud_tk && !e.local_tk)
        e.reason = "données insuffisantes : coût inconnu";
    else
        e.reason = "consommation cloud à confirmer";
    return e;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    const auto start = std::find_if(text.begin(), text.end(), [](char c) { return text::is_ascii_digit(c); });
    if (start == text.end()) return std::nullopt;
    // The run stops at the first other character, so "12.5s" gives 12.5, while "1.2.3" is taken
    // whole and fails to parse. A minus sign before the digits is ignored.
    const auto end = std::find_if(start, text.end(), [](char c) { return !text::is_ascii_digit(c) && c != '.'; });
    return parse_float(std::string_view(&*start, static_cast<std::size_t>(end - start)));
}

History read_history(const config::Workspace& ws) {
    History history;
    std::error_code ec;
    fs::directory_iterator it(proofrig::runs_folder(ws), ec);
    // A runs folder that is missing or cannot be opened yields an empty history, not an error.
    if (ec) return history;
    std::vector<fs::path> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        folders.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the sample order, and so the floating-point
    // sums, the same from one call to the next.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        read_tsv(folder / "journal.tsv", history.rows);
        read_md(folder / "journal.md", history.legacy);
    }
    return history;
}

// The returned pointers refer into the samples argument, which must outlive them and must not be
// resized meanwhile.
std::vector<const Sample*> selected_samples(const std::vector<Sample>& samples, std::string_view arrangement,
                                            std::string_view task_key) {
    std::vector<const Sample*> out;
    for (const auto& s : samples)
        if (s.arrangement && *s.arrangement == arrangement && s.task_key && *s.task_key == task_key) out.push_back(&s);
    if (!out.empty()) return out;
    for (const auto& s : samples)
        if (s.arrangement && *s.arrangement == arrangement) out.push_back(&s);
    return out;
}

// Each measure has its own divisor: values 100, none and 300 average to 200, not 133.
std::optional<double> average(const std::vector<const Sample*>& samples, Measure measure) {
    double sum = 0;
    std::size_t count = 0;
    for (const Sample* s : samples) {
        if (const auto v = value_of(*s, measure)) {
            sum += *v;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

std::vector<ShadowEstimate> estimate(const config::Workspace& ws, std::string_view task,
                                     const std::vector<std::vector<std::string>>& arrangements) {
    const auto budgets = budget::load(ws);
    const History history = read_history(ws);
    // Rows are matched on this derived key, not on the task text.
    const std::string key = runner::task_key(task);
    std::vector<ShadowEstimate> out;
    out.reserve(arrangements.size());
    for (const auto& members : arrangements) out.push_back(estimate_one(history, budgets, key, members));
    return out;
}

std::string summary(const ShadowEstimate& e) {
    auto tokens = [](const std::optional<std::uint64_t>& v) { return v ? fmt::format("~{}", *v) : "inconnu"; };
    return fmt::format("{} · cloud {} tk · local {} tk · délai {} · risque {} · {}", text::join(e.arrangement, "+"),
                       tokens(e.cloud_tk), tokens(e.local_tk),
                       e.delay_s ? fmt::format("{:.1f}s", *e.delay_s) : "inconnu", e.risk, e.reason);
}

}  // namespace vorlane::shadow
