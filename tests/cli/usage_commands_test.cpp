// The subscription, usage and budget commands run in-process on a temporary
// workspace, with stand-in clients on PATH and a private tmux server.
#include "cli/usage_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "support/client_stubs.hpp"
#include "support/clock.hpp"
#include "support/command_capture.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "usage/subscriptions.hpp"
#include "workspace/budget.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
namespace sub = subscription;

// Amounts are in minor units, so 2000 prints as 20.00. The status starts as a catalogue range and
// no plan is set; a test overwrites either one on the returned object where a row needs something
// else.
sub::SubscriptionObservation priced(std::string agent, std::optional<std::uint64_t> min,
                                    std::optional<std::uint64_t> max, std::optional<std::string> currency) {
    sub::SubscriptionObservation o;
    o.agent_id = std::move(agent);
    o.plan_source = "cli_structured";
    o.monthly_cost.status = sub::CostStatus::RangeCatalog;
    o.monthly_cost.min_minor = min;
    o.monthly_cost.max_minor = max;
    o.monthly_cost.currency = std::move(currency);
    return o;
}

// Each currency has its own subtotal. In USD the lows 2000 + 2000 give 40.00 and the highs 20000 +
// 2000 give 220.00, while the EUR line comes first although kimi is last in the input. The grok
// row carries amounts but no currency, so it is counted as unknown and enters no subtotal.
TEST(SubscriptionTable, CostsSubtotalsAndUnknowns) {
    sub::SubscriptionSnapshot s;
    s.catalog_effective_date = "2026-08-03";
    s.observations = {priced("zudar", 2000, 20000, "USD"), priced("codex", 2000, 2000, "USD"),
                      priced("grok", 3000, 3000, std::nullopt), priced("kimi", 5, 5, "EUR")};
    s.observations[1].plan_id = "plus";
    s.observations[1].monthly_cost.status = sub::CostStatus::ExactCatalog;
    // A plan name wider than its column is printed whole and pushes the rest of its line to the
    // right; it is not cut.
    s.observations[3].plan_id = "un-plan-au-nom-bien-trop-long";
    EXPECT_EQ(subscription_table(s),
              "── FORFAITS · catalogue public 2026-08-03 ──\n"
              "  zudar   · plan=non exposé     · 20.00–200.00 USD/mois    · preuve=cli_structured · range_catalog\n"
              "  codex   · plan=plus           · 20.00 USD/mois           · preuve=cli_structured · exact_catalog\n"
              "  grok    · plan=non exposé     · coût inconnu             · preuve=cli_structured · range_catalog\n"
              "  kimi    · plan=un-plan-au-nom-bien-trop-long · 0.05 EUR/mois            · preuve=cli_structured · "
              "range_catalog\n"
              "Sous-total prouvé : 0.05 EUR/mois\n"
              "Sous-total prouvé : 40.00–220.00 USD/mois\n"
              "+ 1 forfait(s) au coût inconnu — ils ne sont jamais comptés comme gratuits\n");
}

class UsageCommands : public testing::TempWorkspace {
protected:
    // Runs a command in-process; returns its output, or "erreur : …".
    std::string run(CmdResult (*command)(const Args&), const Args& args) {
        return testing::run_captured(command, args);
    }
    config::Workspace ws() const { return config::Workspace{root()}; }
};

// The cases also pin the order of the checks. An unknown option is reported even when --run is
// missing too, and a missing project is reported before a missing run. An option at the end with
// no value after it is answered as an unknown option.
TEST_F(UsageCommands, RecordRefusals) {
    struct Case {
        Args args;
        const char* message;
    } cases[] = {
        {{"record"}, "erreur : --project requis"},
        {{"record", "--project", "demo"}, "erreur : --run requis"},
        {{"record", "--run", "r1"}, "erreur : --project requis"},
        {{"record", "--project", "demo", "--run", "r", "--elapsed", "-5"}, "erreur : --elapsed invalide"},
        {{"record", "--project", "demo", "--run", "r", "--elapsed", ""}, "erreur : --elapsed invalide"},
        {{"record", "--project", "demo", "--color", "x"}, "erreur : option inconnue : --color"},
        {{"record", "--project", "demo", "--run"}, "erreur : option inconnue : --run"},
        {{"record", "--project", "demo", "--run", "r", "--status", "réussi"},
         "erreur : statut terminal d'observation inconnu"},
        {{"bogus"}, "erreur : usage : vorlane usage [show [limit]|recommend|record --project <id> --run <id> ...]"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(cmd_usage, c.args), c.message) << text::join(c.args, " ");
    // One look at the ledger after the loop covers every case, since a line stored by any of them
    // would still be there.
    EXPECT_TRUE(usage_ledger::list(root(), 10).empty());
}

// A FIFO, or a dangling link pointing out of the workspace, at the ledger:
// the observation is refused and said so, naming the file; nothing is
// written there nor where the link points.
TEST_F(UsageCommands, RecordIntoAnythingButAFileIsRefusedAndNotToldStored) {
    // The link's target lies in this separate folder and is never created, so a write that
    // followed the link would leave a file for the last check to find.
    testing::TempDir outside;
    const fs::path ledger = usage_ledger::ledger_file(root());
    // The FIFO is there because a plain blocking open of one waits for its other end: a command
    // that opened the ledger before looking at its kind could hang instead of answering.
    const std::pair<const char*, std::function<void()>> plants[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0); }},
        {"lien pendant", [&] { fs::create_symlink(outside / "observations.jsonl", ledger); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        // The folder is emptied and made again for each plant, because mkfifo and create_symlink
        // both fail on a name that exists and neither creates the parent folder.
        fs::remove_all(usage_ledger::ledger_dir(root()));
        fs::create_directories(usage_ledger::ledger_dir(root()));
        plant();
        const std::string said = run(cmd_usage, {"record", "--project", "p", "--run", "r1", "--elapsed", "3"});
        EXPECT_EQ(said, "erreur : observation d'usage du run « r1 » non enregistrée : « observations.jsonl » n'est "
                        "pas un fichier ordinaire (" + ledger.string() + ") ; le ledger est inchangé");
        // The list is read with the plant still in place, so reading must come back empty as well,
        // without waiting on the FIFO.
        EXPECT_TRUE(usage_ledger::list(root(), 10).empty());
        EXPECT_FALSE(fs::exists(outside / "observations.jsonl"));
    }
}

TEST_F(UsageCommands, RecordShowAndRecommend) {
    // With the clock held, the two observations are exactly ten seconds apart, which fixes their
    // order: the listings below put the newer one first.
    clock::Override clock(1'800'000'000);
    const std::string line =
        run(cmd_usage, {"record", "--project", "demo", "--run", "r1", "--status", "failed", "--run", "r2"});
    ASSERT_TRUE(line.starts_with("observation uo")) << line;
    EXPECT_TRUE(line.ends_with(" enregistrée · failed · 0s\n")) << line;
    auto stored = usage_ledger::list(root(), 10);
    // The repeated --run yields one observation, not two, and its last value wins.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].run_id, "r2");
    EXPECT_FALSE(stored[0].gate_success);
    // Neither interventions, agents, intent nor task class was given on the command line, so these
    // four checks pin what a bare record stores.
    EXPECT_EQ(stored[0].human_interventions, 1u);
    EXPECT_EQ(stored[0].agents, (std::vector<std::string>{"grok", "zudar"}));
    EXPECT_EQ(stored[0].intent, "consult_then_build");
    EXPECT_EQ(stored[0].task_class, "hard");

    clock.advance(std::chrono::seconds(10));
    // The agent list is split on commas, names are trimmed and the empty item is dropped; the
    // listing below shows the pair as phi+qwen. A leading plus sign is accepted in --elapsed.
    ASSERT_FALSE(run(cmd_usage, {"record", "--project", "autre", "--run", "r3", "--agents", " qwen ,,phi",
                                 "--elapsed", "+42", "--intent", "pilot"})
                     .starts_with("erreur"));
    EXPECT_EQ(usage_ledger::list(root(), 1)[0].elapsed_secs, 42u);

    const std::string shown = run(cmd_usage, {});
    // A limit that is not a number is no error: the output is the same as with no limit at all.
    EXPECT_EQ(shown, run(cmd_usage, {"show", "abc"}));
    const auto lines = text::lines(shown);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "── LEDGER D'USAGE · 2 obs ──");
    // The mean covers both observations, failed one included: (0 + 42) / 2 = 21.
    EXPECT_EQ(lines[1], "succeeded=1 failed=1 cancelled=0 projets=2 mean_elapsed=21s");
    EXPECT_EQ(lines[2], "tokens mesurés · obs=0 · prompt_total=0 · gen_total=0 (jamais inventés)");
    // A run counts as cloud or as local only by its agents: grok+zudar is the one cloud run, with
    // its gate red, and phi+qwen the one local run.
    EXPECT_EQ(lines[3], "cloud · runs=1 · gate_ok=0 · mean_elapsed=0s · local_only=1 · arrangements=2");
    EXPECT_EQ(lines[4], "ready_for_ml=false · besoin d'au moins 30 observations sur 2 projets (actuel: 2 obs / 2 projets)");
    EXPECT_TRUE(std::string(lines[5]).ends_with(" · autre · succeeded · 42s · unknown · phi+qwen · gate=vert"));
    EXPECT_TRUE(std::string(lines[6]).ends_with(" · demo · failed · 0s · unknown · grok+zudar · gate=rouge"));
    const std::string none = run(cmd_usage, {"show", "0"});
    // A limit of zero still lists one observation: five heading lines plus one.
    EXPECT_EQ(text::lines(none).size(), 6u);

    // Each agent of a shared run is credited with its result. With z = 1.96, so z² ≈ 3.84, one
    // success in one run gives a lower bound of 1 / 4.84 ≈ 21%, and none in one gives an upper
    // bound of 3.84 / 4.84 ≈ 79%. Rows are ranked by the lower bound.
    EXPECT_EQ(run(cmd_usage, {"recommend"}),
              "── RECO USAGE (règles) · 2 obs · ready_for_ml=false ──\n"
              "  phi          · local · 1/1 verts · rate 100% · Wilson95 [21–100]%\n"
              "  qwen         · local · 1/1 verts · rate 100% · Wilson95 [21–100]%\n"
              "  grok         · cloud · 0/1 verts · rate 0% · Wilson95 [0–79]%\n"
              "  zudar        · cloud · 0/1 verts · rate 0% · Wilson95 [0–79]%\n"
              "principe : plancher Wilson d'abord (honnête si N faible) ; à égalité, local gratuit.\n");
}

TEST_F(UsageCommands, ShowLimitsItsList) {
    usage_ledger::UsageObservationInput in;
    in.project_id = "demo";
    in.intent = "pilot";
    in.task_class = "simple";
    in.agents = {"qwen"};
    in.terminal_status = "succeeded";
    in.monthly_cost_status = "unknown";
    in.token_kind = "measured";
    in.measured_prompt_tokens = 7;
    // One observation more than the 200 that a listing shows at most, so asking for 999 must drop
    // exactly one.
    for (int i = 0; i < 201; ++i) {
        in.run_id = "r" + std::to_string(i);
        ASSERT_TRUE(usage_ledger::record(root(), in));
    }
    const std::string all = run(cmd_usage, {"show", "999"});
    EXPECT_EQ(text::lines(all).size(), 5u + 200u);
    EXPECT_NE(all.find(" · tok=7/0 measured\n"), std::string::npos);
    const std::string three = run(cmd_usage, {"show", "+3"});
    EXPECT_EQ(text::lines(three).size(), 8u);
}

TEST_F(UsageCommands, Budgets) {
    EXPECT_EQ(run(cmd_budget, {}), "aucun budget déclaré — `vorlane budget <agent> <total> [consommé]`\n");
    // The line repeats the spent amount as typed; the store caps it at the
    // total, as the listing shows.
    EXPECT_EQ(run(cmd_budget, {"zudar", "100", "150"}), "✅ budget déclaré : zudar = 150/100 unités / période\n");
    // A spent amount that is not a number is read as 0 and the budget is still declared, unlike a
    // bad total, which declares nothing.
    EXPECT_EQ(run(cmd_budget, {"codex", "+50", "x"}), "✅ budget déclaré : codex = 0/50 unités / période\n");
    // Spending by an agent with no declared budget creates an entry whose total is unknown, so the
    // listing has no remainder to compute for it.
    ASSERT_TRUE(budget::add_spent(ws(), "grok", 7));
    const std::string listing =
        "Budgets manuels (aucune lecture du quota fournisseur) :\n"
        "  zudar            100 consommés / 100 · 0 restants\n"
        "  codex            0 consommés / 50 · 50 restants\n"
        "  grok             7 consommés / inconnu · ?\n";
    // Without a usable total the command falls back to the listing and changes nothing, so zudar
    // keeps its 100.
    EXPECT_EQ(run(cmd_budget, {"zudar", "abc"}), listing);
    EXPECT_EQ(run(cmd_budget, {"zudar"}), listing);
    EXPECT_EQ(run(cmd_budget, {"a\tb", "5"}), "erreur : nom d'agent invalide : « a\\tb »");
}

// The stubs answer for the real clients, so the plans in the tables come from the JSON scripted
// here: the `claude` answer feeds the zudar row, where "Max" is shown as max.
class SubscriptionCommands : public UsageCommands {
protected:
    void SetUp() override {
        UsageCommands::SetUp();
        stubs_.json("claude", R"({"subscriptionType":"Max"})");
        stubs_.json("codex", R"({"plan_name":"plus"})");
    }
    // Counts the client calls the stubs recorded. Comparing two readings tells whether a command
    // asked the clients again or answered from what was stored.
    std::size_t probes() const { return stubs_.calls().size(); }
    testing::PrivateTmux tmux_;
    testing::ClientStubs stubs_;
};

TEST_F(SubscriptionCommands, SetStoresTheDeclarationAndShowsItWithoutAFreshProbe) {
    const std::string shown = run(cmd_subscriptions, {});
    EXPECT_EQ(shown,
              "── FORFAITS · catalogue public 2026-08-03 ──\n"
              "  zudar   · plan=max            · 100.00–200.00 USD/mois   · preuve=cli_structured · range_catalog\n"
              "  codex   · plan=plus           · 20.00 USD/mois           · preuve=cli_structured · exact_catalog\n"
              "  grok    · plan=non exposé     · coût inconnu             · preuve=probe_failed · unknown\n"
              "  kimi    · plan=non exposé     · coût inconnu             · preuve=not_exposed · unknown\n"
              "Sous-total prouvé : 120.00–220.00 USD/mois\n"
              "+ 2 forfait(s) au coût inconnu — ils ne sont jamais comptés comme gratuits\n");
    // Taken after the first listing, which had to ask the clients; the second listing and the
    // declaration below must leave it unchanged.
    const std::size_t after_first = probes();
    EXPECT_EQ(run(cmd_subscriptions, {"show", "ignored"}), shown);

    // The declared price replaces the catalogue range while the plan and its evidence stay those
    // of the probe. The amount "20" is stored as 2000 minor units and "usd" in capitals.
    const std::string declared = run(cmd_subscriptions, {"set", "zudar", "20", "usd"});
    EXPECT_NE(declared.find("  zudar   · plan=max            · 20.00 USD/mois           · preuve=cli_structured · "
                            "user_declared\n"),
              std::string::npos)
        << declared;
    EXPECT_EQ(probes(), after_first);
    const auto d = sub::load_declarations(root());
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].monthly_minor, 2000u);
    EXPECT_EQ(d.entries[0].currency, "USD");

    // Clearing the declaration brings back the catalogue range, 100.00–200.00, and with it the
    // first table to the letter.
    EXPECT_EQ(run(cmd_subscriptions, {"clear", "zudar"}), shown);
    (void)run(cmd_subscriptions, {"refresh"});
    EXPECT_GT(probes(), after_first);
}

TEST_F(SubscriptionCommands, Refusals) {
    const std::string usage =
        "erreur : usage : vorlane subscriptions [show|refresh|set <agent> <montant-mensuel> <devise> [plan]|clear "
        "<agent>]";
    // A wrong number of arguments, or a word in the wrong case, gets the usage line; a well-formed
    // call gets the message of the value that failed. Zero is a valid amount but out of bounds,
    // hence its different text, and "claude" names a client, not an agent of this table.
    struct Case {
        Args args;
        std::string message;
    } cases[] = {
        {{"set", "zudar", "20"}, usage},
        {{"set", "zudar", "20", "usd", "max", "x"}, usage},
        {{"clear"}, usage},
        {{"Show"}, usage},
        {{"set", "zudar", "19.999", "usd"}, "erreur : montant mensuel invalide"},
        {{"set", "zudar", "1 000", "usd"}, "erreur : montant mensuel invalide"},
        {{"set", "zudar", "0", "usd"}, "erreur : coût mensuel hors bornes"},
        {{"set", "claude", "20", "usd"}, "erreur : agent de forfait inconnu"},
        {{"set", "zudar", "20", "euro"}, "erreur : devise ISO à trois lettres requise"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(cmd_subscriptions, c.args), c.message) << text::join(c.args, " ");
    // Refusals come before any effect: no declarations file is created and no client is asked.
    EXPECT_FALSE(fs::exists(root() / "subscription-declarations.json"));
    EXPECT_EQ(probes(), 0u);
}

}  // namespace
}  // namespace vorlane
