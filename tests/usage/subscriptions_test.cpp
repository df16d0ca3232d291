/*
 * Exercises subscription detection, the snapshot it stores and the user's cost declarations, on
 * real files in a temporary workspace with stubbed clients. A detection either probes the clients
 * or reuses the stored snapshot, and the tests tell the two apart by counting the logged claude
 * calls. Declarations live in a second file and are laid over the observations that detection
 * returns, while the snapshot file keeps the detected values. Tests that depend on age or on
 * today's date hold the clock still first.
 */
#include "usage/subscriptions.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/client_stubs.hpp"
#include "support/fixtures.hpp"
#include "support/outcome.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace vorlane::subscription {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;
using testing::write_file;

class Subscriptions : public testing::TempWorkspace {
protected:
    // Only claude and codex get a stub here. The first test relies on grok having none, which
    // makes its probe fail.
    void SetUp() override {
        TempWorkspace::SetUp();
        stubs_.json("claude", R"({"subscriptionType":"pro"})");
        stubs_.codex(R"({"account":{"plan_type":"Plus"}})", "");
    }
    config::Workspace ws() const { return config::Workspace{root()}; }
    fs::path snapshot_file() const { return root() / "subscription-snapshot.json"; }
    fs::path declarations_file() const { return root() / "subscription-declarations.json"; }
    // The number of detection passes so far (each probes claude once).
    std::size_t passes() const {
        // Adds one for each logged call that begins with the name and a space. The total runs from
        // the start of the test, so callers compare it with a running count, not with the passes
        // since their last check.
        std::size_t n = 0;
        for (const auto& call : stubs_.calls()) n += call.starts_with("claude ");
        return n;
    }
    // Returns a reference into the snapshot, which must outlive its use; a temporary snapshot is
    // fine only within one full expression. Throwing on an unknown agent fails the test instead of
    // reading a missing element.
    const SubscriptionObservation& of(const SubscriptionSnapshot& s, std::string_view agent) {
        for (const auto& o : s.observations)
            if (o.agent_id == agent) return o;
        throw std::runtime_error("absent");
    }
    testing::PrivateTmux tmux_;
    testing::ClientStubs stubs_;
};

TEST_F(Subscriptions, ADetectionPassProbesTheFourAgentsAndStoresIt) {
    // Even under a permissive umask the personal snapshot is never readable by others.
    const mode_t previous = ::umask(0);
    // With umask 0 the system removes no permission bits, so the 0600 checked below must come from
    // the writer itself. The mask belongs to the whole process, so it is put back before the first
    // ASSERT, which could leave the test early and let later tests inherit it.
    auto s = detect_all(ws(), false);
    ::umask(previous);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->schema, "vorlane.subscription-snapshot.v1");
    EXPECT_EQ(s->catalog_effective_date, "2026-08-03");
    ASSERT_EQ(s->observations.size(), 4u);
    const char* order[] = {"zudar", "codex", "grok", "kimi"};
    // The order of the agents is fixed, and one time stamp is shared by the snapshot and its four
    // observations.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s->observations[i].agent_id, order[i]);
        EXPECT_EQ(s->observations[i].observed_at, s->observed_at);
    }
    EXPECT_EQ(of(*s, "zudar").monthly_cost.min_minor, 2000u);
    EXPECT_EQ(of(*s, "codex").plan_id, "plus");
    EXPECT_EQ(of(*s, "grok").plan_source, "probe_failed");  // no grok on PATH
    // Equality holds only because nothing is declared in this test: a declaration would change the
    // returned copy but not the stored one.
    EXPECT_EQ(load_snapshot(root()), s);

    struct stat st{};
    ASSERT_EQ(::stat(snapshot_file().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& e : fs::directory_iterator(root()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Subscriptions, AFreshSnapshotIsReusedAndDeclarationsShowWithoutAProbe) {
    ASSERT_TRUE(detect_all(ws(), false));
    ASSERT_EQ(passes(), 1u);
    // Declared after the snapshot was stored, so it can only show up if reuse also lays
    // declarations over the stored observations.
    ASSERT_TRUE(set_declaration(ws(), "kimi", std::nullopt, 1900, "eur"));
    auto again = detect_all(ws(), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(passes(), 1u);
    EXPECT_EQ(of(*again, "kimi").monthly_cost.status, CostStatus::UserDeclared);
    // The stored file keeps the detected cost.
    EXPECT_EQ(of(*load_snapshot(root()), "kimi").monthly_cost.status, CostStatus::Unknown);

    // Passing true forces a new pass although the stored snapshot is still fresh.
    ASSERT_TRUE(detect_all(ws(), true));
    EXPECT_EQ(passes(), 2u);
}

TEST_F(Subscriptions, ReuseEndsAtNineHundredSeconds) {
    clock::Override clock(1'800'000'000);
    ASSERT_TRUE(detect_all(ws(), false));
    // An age of 899 seconds is still reusable and 900 is not. The reused snapshot keeps its first
    // time stamp, so reading it does not extend its life.
    clock.advance(std::chrono::seconds(899));
    auto reused = detect_all(ws(), false);
    ASSERT_TRUE(reused);
    EXPECT_EQ(passes(), 1u);
    EXPECT_EQ(reused->observed_at, 1'800'000'000u);
    clock.advance(std::chrono::seconds(1));
    auto fresh = detect_all(ws(), false);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(passes(), 2u);
    EXPECT_EQ(fresh->observed_at, 1'800'000'900u);
    EXPECT_EQ(load_snapshot(root())->observed_at, 1'800'000'900u);
}

TEST_F(Subscriptions, AClockBefore1970DatesEverythingAtZero) {
    clock::Override clock(0);
    ASSERT_TRUE(set_declaration(ws(), "codex", std::nullopt, 2000, "USD"));
    // Zero is an ordinary time here: it gives a real date, and detection succeeds with it.
    EXPECT_EQ(load_declarations(root()).entries[0].confirmed_on, "1970-01-01");
    auto s = detect_all(ws(), true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->observed_at, 0u);
}

TEST_F(Subscriptions, StoredSnapshotsThatAreNotReusable) {
    ASSERT_TRUE(detect_all(ws(), false));
    const std::string good = read_file(snapshot_file());
    // One text has an unknown schema tag, the other stops halfway and is no longer complete JSON.
    const std::string bad[] = {
        text::replace_all(good, "vorlane.subscription-snapshot.v1", "vorlane.subscription-snapshot.v2"),
        good.substr(0, good.size() / 2),
    };
    // Starts at 1 for the pass that produced the good text. Each bad file must cost exactly one
    // more, which leaves 3 after the loop.
    std::size_t expected = 1;
    for (const auto& text : bad) {
        write_file(snapshot_file(), text);
        ASSERT_TRUE(detect_all(ws(), false));
        EXPECT_EQ(passes(), ++expected);
        // The pass has replaced the bad file with one that loads again.
        EXPECT_TRUE(load_snapshot(root()));
    }
    // A snapshot from the future is reused until a refresh.
    auto future = *load_snapshot(root());
    // The stamp lies 100000 seconds ahead, so the age would be negative; the count staying at 3
    // shows that this does not trigger a probe.
    future.observed_at = message::now_stamp() + 100000;
    write_file(snapshot_file(), file_text(future));
    ASSERT_TRUE(detect_all(ws(), false));
    EXPECT_EQ(passes(), expected);
}

TEST_F(Subscriptions, AFailedSnapshotWriteLeavesTheOldFileAndReturnsTheMessage) {
    // Neither opening for writing nor renaming a file onto a folder can succeed on POSIX, so this
    // makes the write fail without touching permissions, which would not stop a test run as root.
    fs::create_directories(snapshot_file());  // a folder where the file should go
    auto s = detect_all(ws(), true);
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().empty());
    EXPECT_TRUE(fs::is_directory(snapshot_file()));
    // A bare file name has no parent folder, and that is refused with its own message.
    EXPECT_EQ(outcome(atomic_json("sans-dossier.json", json::OrderedJson::object())), "dossier de persistance invalide");
}

TEST_F(Subscriptions, DeclarationChecks) {
    // The declaration's date is compared with today's: no midnight between.
    clock::Override still(message::now_stamp());
    // Amounts run from 1 to 10'000'000 inclusive: 0 and 10'000'001 are refused here, and both ends
    // are accepted further down. The first row also has a bad amount yet reports the agent, so the
    // agent is checked first. "ÉUR" has three characters but is refused, as É is not an ASCII
    // letter.
    struct Case {
        const char* agent;
        std::uint64_t amount;
        const char* currency;
        const char* message;
    } cases[] = {
        {"claude", 0, "USD", "agent de forfait inconnu"},
        {"zudar", 0, "USD", "coût mensuel hors bornes"},
        {"zudar", 10'000'001, "USD", "coût mensuel hors bornes"},
        {"zudar", 100, "EURO", "devise ISO à trois lettres requise"},
        {"zudar", 100, "E1R", "devise ISO à trois lettres requise"},
        {"zudar", 100, "", "devise ISO à trois lettres requise"},
        {"zudar", 100, "ÉUR", "devise ISO à trois lettres requise"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(set_declaration(ws(), c.agent, std::nullopt, c.amount, c.currency)), c.message) << c.agent;
    EXPECT_FALSE(fs::exists(declarations_file()));  // a refusal writes nothing

    // Input is cleaned before it is stored: " Zudar " becomes "zudar", "Max 5x!" becomes "max5x"
    // and " eur " becomes "EUR".
    ASSERT_TRUE(set_declaration(ws(), " Zudar ", std::string("Max 5x!"), 1, " eur "));
    ASSERT_TRUE(set_declaration(ws(), "codex", std::string("!!!"), 10'000'000, "usd"));
    const auto d = load_declarations(root());
    ASSERT_EQ(d.entries.size(), 2u);
    EXPECT_EQ(d.entries[0], (SubscriptionDeclaration{"zudar", "max5x", 1, "EUR", utc_date(message::now_stamp())}));
    // Nothing of "!!!" survives the cleaning, and the plan is then stored as absent, not as an
    // empty text.
    EXPECT_EQ(d.entries[1].plan_id, std::nullopt);
    EXPECT_EQ(d.entries[1].currency, "USD");

    // Declaring zudar again leaves one entry for it, now at the end.
    ASSERT_TRUE(set_declaration(ws(), "zudar", std::nullopt, 500, "USD"));
    const auto after = load_declarations(root());
    ASSERT_EQ(after.entries.size(), 2u);
    EXPECT_EQ(after.entries[0].agent_id, "codex");
    EXPECT_EQ(after.entries[1].agent_id, "zudar");
    EXPECT_EQ(after.entries[1].monthly_minor, 500u);
}

TEST_F(Subscriptions, ClearingAndUnreadableFiles) {
    // Clearing with no file present succeeds and writes an empty list. The comparison below is
    // exact to the byte: two-space indent and no final newline.
    ASSERT_TRUE(clear_declaration(ws(), "grok"));
    EXPECT_EQ(read_file(declarations_file()),
              "{\n  \"schema\": \"vorlane.subscription-declarations.v1\",\n  \"entries\": []\n}");
    ASSERT_TRUE(set_declaration(ws(), "grok", std::nullopt, 3000, "USD"));
    // Unlike set_declaration, clearing accepts an unknown agent; it simply matches no entry and
    // grok's stays.
    ASSERT_TRUE(clear_declaration(ws(), "claude"));
    EXPECT_EQ(load_declarations(root()).entries.size(), 1u);
    ASSERT_TRUE(clear_declaration(ws(), " GROK "));
    EXPECT_TRUE(load_declarations(root()).entries.empty());

    // An unreadable file counts as an empty list, so the next declaration replaces it and ends up
    // as the only entry.
    write_file(declarations_file(), "{pas du json");
    ASSERT_TRUE(set_declaration(ws(), "kimi", std::nullopt, 1900, "EUR"));
    EXPECT_EQ(load_declarations(root()).entries.size(), 1u);

    struct stat st{};
    ASSERT_EQ(::stat(declarations_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Subscriptions, DeclarationsLaidOverObservations) {
    SubscriptionSnapshot s;
    s.observed_at = 5;
    s.catalog_effective_date = "2026-08-03";
    SubscriptionObservation kimi{"kimi", "moonshot", "kimi-cli", std::nullopt, "not_exposed", 5, {}, "d"};
    SubscriptionObservation codex{"codex", "openai", "codex-cli", "plus", "client_ui", 5, {}, "d"};
    SubscriptionObservation grok{"grok", "xai", "grok-cli", std::nullopt, "probe_failed", 5, {}, "d"};
    s.observations = {kimi, codex, grok};
    SubscriptionDeclarations d;
    d.entries = {{"kimi", "moderato", 1900, "EUR", "2026-01-02"},
                 {"codex", "pro", 2500, "USD", "2026-01-03"},
                 {"codex", std::nullopt, 2600, "USD", "2026-01-04"},  // a hand-edited second entry wins
                 {"cuda", std::nullopt, 1, "USD", "2026-01-05"}};
    // Saving takes the list as it stands, with codex twice and a name that none of the
    // observations has.
    ASSERT_TRUE(save_declarations(ws(), d));

    const auto applied = apply_declarations(root(), s);
    // A declared amount is exact, so it fills both the minimum and the maximum, and the cost is
    // dated by the day of confirmation.
    const MonthlyCost declared_kimi{CostStatus::UserDeclared, 1900, 1900, "EUR", "user_declared", "2026-01-02", {}};
    EXPECT_EQ(applied.observations[0].monthly_cost, declared_kimi);
    // Detection found no plan for kimi, so the declared one fills the gap and the source changes
    // with it. Codex below keeps its detected plan and source and takes only the cost, 2600 from
    // its last entry instead of 2500.
    EXPECT_EQ(applied.observations[0].plan_id, "moderato");
    EXPECT_EQ(applied.observations[0].plan_source, "user_declared");
    EXPECT_EQ(applied.observations[0].detail, "montant mensuel confirmé localement ; aucun accès à une facture");
    EXPECT_EQ(applied.observations[1].plan_id, "plus");
    EXPECT_EQ(applied.observations[1].plan_source, "client_ui");
    EXPECT_EQ(applied.observations[1].monthly_cost.min_minor, 2600u);
    // No entry names grok, so its observation must come through unchanged in every field.
    EXPECT_EQ(applied.observations[2], grok);
    EXPECT_EQ(applied.observed_at, 5u);
}

TEST(SubscriptionDates, UtcCalendarDays) {
    EXPECT_EQ(utc_date(0), "1970-01-01");
    // 1785715200 is 20668 whole days of 86400 seconds, hence exactly midnight. The next value is
    // one second before 1 March 2000, and checks the leap day of a year divisible by 400.
    EXPECT_EQ(utc_date(1785715200), "2026-08-03");
    EXPECT_EQ(utc_date(951868799), "2000-02-29");
}

}  // namespace
}  // namespace vorlane::subscription
