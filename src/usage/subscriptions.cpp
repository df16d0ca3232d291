/*
 * Keeps the detected plans and the declared costs as JSON files, and lays the declarations over
 * the detections. detect_all either takes a recent stored snapshot or probes each agent and writes
 * the result; in both cases apply_declarations runs last, so declared costs do not enter the
 * snapshot file. Each change to the declarations goes through update_declarations, which takes the
 * locks, loads the list, lets a callback edit it and replaces the file. Loaders treat text that
 * does not parse or has another schema as absent.
 */
#include "usage/subscriptions.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "support/files.hpp"
#include "support/text.hpp"
#include "usage/catalog.hpp"
#include "usage/probes.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::subscription {

namespace fs = std::filesystem;

namespace {

// Both files hold a handful of entries; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The text of a regular file of at most 1 MiB that is valid UTF-8, else none.
std::optional<std::string> read_small_file(const fs::path& path) {
    auto text = files::read(path, kMaxFileBytes);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool is_probed_agent(std::string_view agent) {
    return std::find(std::begin(kProbedAgents), std::end(kProbedAgents), agent) != std::end(kProbedAgents);
}

void remove_entries_of(SubscriptionDeclarations& declarations, std::string_view agent) {
    std::erase_if(declarations.entries, [&](const SubscriptionDeclaration& d) { return d.agent_id == agent; });
}

}  // namespace

std::string utc_date(std::uint64_t unix_seconds) {
    using namespace std::chrono;
    // Integer division drops the time of day: 1700000000 / 86400 gives day 19675, which the
    // calendar type turns into 2023-11-14.
    const year_month_day day{sys_days{days{static_cast<days::rep>(unix_seconds / 86400)}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

Result<void> atomic_json(const fs::path& target, const json::OrderedJson& record) {
    const fs::path folder = target.parent_path();
    if (folder.empty()) return fail("dossier de persistance invalide");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(files::error_text(ec));
    if (auto w = files::write_atomic(target, json::dump_pretty(record), files::kRecordMode); !w)
        return fail(files::failure_text(target, w.error()));
    return {};
}

std::optional<SubscriptionSnapshot> load_snapshot(const fs::path& root) {
    auto text = read_small_file(root / kSnapshotFile);
    if (!text) return std::nullopt;
    auto snapshot = parse_snapshot(*text);
    if (!snapshot || snapshot->schema != kSnapshotSchema) return std::nullopt;
    return snapshot;
}

SubscriptionDeclarations load_declarations(const fs::path& root) {
    if (auto text = read_small_file(root / kDeclarationsFile)) {
        auto declarations = parse_declarations(*text);
        if (declarations && declarations->schema == kDeclarationsSchema) return std::move(*declarations);
    }
    return SubscriptionDeclarations{};
}

SubscriptionSnapshot apply_declarations(const fs::path& root, SubscriptionSnapshot snapshot) {
    // by_agent points into this list, so it has to stay alive and unchanged until the loop ends.
    const SubscriptionDeclarations declarations = load_declarations(root);
    // A hand-edited file may name an agent twice: the later entry wins.
    std::map<std::string, const SubscriptionDeclaration*> by_agent;
    for (const auto& d : declarations.entries) by_agent[d.agent_id] = &d;
    for (auto& o : snapshot.observations) {
        auto it = by_agent.find(o.agent_id);
        if (it == by_agent.end()) continue;
        const SubscriptionDeclaration& d = *it->second;
        // Both bounds get the declared amount, so 2000 becomes the range 2000 to 2000 and priced()
        // holds. The confirmation day takes the place of the catalog date, and the link is cleared
        // because it would belong to the price just replaced.
        o.monthly_cost = MonthlyCost{CostStatus::UserDeclared, d.monthly_minor, d.monthly_minor, d.currency,
                                     "user_declared", d.confirmed_on, std::nullopt};
        // A detected plan is kept even when the declaration names another; only its cost and
        // detail are overridden.
        if (!o.plan_id) {
            o.plan_id = d.plan_id;
            o.plan_source = "user_declared";
        }
        o.detail = std::string(kDeclaredDetail);
    }
    return snapshot;
}

Result<SubscriptionSnapshot> detect_all(const config::Workspace& workspace, bool refresh) {
    if (!refresh) {
        if (auto stored = load_snapshot(workspace.root)) {
            const std::uint64_t now = message::now_stamp();
            // Unsigned subtraction would wrap if the stored stamp were ahead of the clock, so such
            // a stamp counts as age 0. An age of 899 is reused, 900 is probed again.
            const std::uint64_t age = now > stored->observed_at ? now - stored->observed_at : 0;
            if (age < kSnapshotReuseSeconds) return apply_declarations(workspace.root, std::move(*stored));
        }
    }
    if (auto ok = workspace.ensure(); !ok) return fail(files::error_text(ok.error()));
    SubscriptionSnapshot snapshot;
    snapshot.observed_at = message::now_stamp();
    snapshot.catalog_effective_date = std::string(kCatalogEffectiveDate);
    for (std::string_view agent : kProbedAgents)
        snapshot.observations.push_back(detect_agent(agent, snapshot.observed_at));
    // Written before the declarations are applied, so the file holds only what was detected. A
    // failed write fails the whole call and the probed result is dropped.
    if (auto w = atomic_json(workspace.folder() / kSnapshotFile, to_json(snapshot)); !w)
        return fail("instantané des forfaits non enregistré : " + w.error());
    return apply_declarations(workspace.root, std::move(snapshot));
}

namespace {

std::mutex DECLARATIONS_LOCK;

// The declarations read, changed and replaced under the process mutex and
// the lease "subscriptions" of the workspace root: two declarations made at
// once (the desktop and a command) are both kept.
// `what` names the change, for a refusal that says what was not recorded:
// the declarations in place then stay as they were.
Result<void> update_declarations(const config::Workspace& workspace, std::string_view what,
                                 const std::function<void(SubscriptionDeclarations&)>& change) {
    const auto not_recorded = [&](std::string_view cause) {
        return fail(std::string(what) + " non enregistrée : " + std::string(cause) +
                    " ; les déclarations de forfaits en place sont inchangées");
    };
    if (auto ok = workspace.ensure(); !ok) return not_recorded(files::error_text(ok.error()));
    // Held in `locks` until the function returns. The load has to come after it: reading earlier
    // could miss another writer's entry, and the write below would then erase it.
    auto locks = interprocess_lock::lock_writer(DECLARATIONS_LOCK, workspace.root, kDeclarationsLock);
    if (!locks) return not_recorded(locks.error());
    SubscriptionDeclarations declarations = load_declarations(workspace.root);
    // Runs once, with the lock held, so a callback must not call another function that updates the
    // declarations.
    change(declarations);
    if (auto written = atomic_json(workspace.folder() / kDeclarationsFile, to_json(declarations)); !written)
        return not_recorded(written.error());
    return {};
}

}  // namespace

// Discards the list that was loaded and writes the caller's as given, without the agent, amount
// and currency checks of set_declaration.
Result<void> save_declarations(const config::Workspace& workspace, const SubscriptionDeclarations& declarations) {
    return update_declarations(workspace, "déclaration des forfaits",
                               [&](SubscriptionDeclarations& stored) { stored = declarations; });
}

Result<void> set_declaration(const config::Workspace& workspace, std::string_view agent,
                             const std::optional<std::string>& plan, std::uint64_t monthly_minor,
                             std::string_view currency) {
    const std::string agent_id = clean_id(agent);
    if (!is_probed_agent(agent_id)) return fail("agent de forfait inconnu");
    // Zero is refused, so a free plan cannot be declared; the upper bound itself, 100000.00 as
    // format_minor shows it, is accepted.
    if (monthly_minor < 1 || monthly_minor > kMaxDeclaredMinor) return fail("coût mensuel hors bornes");
    const std::string code = text::ascii_upper(text::trim(currency));
    // Only the form is checked: " eur " becomes EUR and passes, EURO fails on length, and no list
    // of real currencies is consulted.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), text::is_ascii_alpha))
        return fail("devise ISO à trois lettres requise");
    std::optional<std::string> plan_id;
    if (plan) {
        std::string cleaned = clean_id(*plan);
        // A plan that cleans to nothing is stored as absent, so apply_declarations will not put an
        // empty plan name in an observation.
        if (!cleaned.empty()) plan_id = std::move(cleaned);
    }
    return update_declarations(workspace, "déclaration du forfait de « " + agent_id + " »",
                               [&](SubscriptionDeclarations& declarations) {
        // Old entries go first, which leaves one per agent. Moving plan_id out works because
        // update_declarations calls the callback once.
        remove_entries_of(declarations, agent_id);
        declarations.entries.push_back(
            {agent_id, std::move(plan_id), monthly_minor, code, utc_date(message::now_stamp())});
    });
}

// An agent with no entry is no error: the file is rewritten and the call succeeds.
Result<void> clear_declaration(const config::Workspace& workspace, std::string_view agent) {
    const std::string agent_id = clean_id(agent);
    return update_declarations(workspace, "suppression de la déclaration du forfait de « " + agent_id + " »",
                               [&](SubscriptionDeclarations& declarations) { remove_entries_of(declarations, agent_id); });
}

}  // namespace vorlane::subscription
