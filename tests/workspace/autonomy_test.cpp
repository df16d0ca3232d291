/*
 * Exercises autonomy grants, the sealed consents that bound what may happen without asking, first
 * in memory and then as files under a temporary workspace. Issue builds a grant from sound
 * defaults, and each case changes one argument or field so that a refusal has a single cause. A
 * grant edited by hand must be resealed with compute_sha256, or the stale digest hides the
 * condition being tested. The file tests save a grant first, then go through load,
 * consume_transition or revoke, and reread the disk to check what was kept. The last three cover
 * failed writes, competing processes and interrupted writers.
 */
#include "workspace/autonomy.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/fixtures.hpp"
#include "support/outcome.hpp"
#include "workspace/writer_faults.hpp"
#include "support/json.hpp"

namespace vorlane::autonomy {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::outcome;
using vorlane::testing::read_file;
using vorlane::testing::write_file;

// Sixty-four lower-case hex digits, the form a policy digest must have. Grants are issued with it
// and checked against it, so a test that wants a policy mismatch passes another letter, such as 64
// times 'b'.
const std::string kSeal(64, 'a');
constexpr std::uint64_t kNow = 1'700'000'000;

// Sets one flag and leaves the others at their defaults, which the compact record below shows to
// be false. The switch has no default branch, so a new kind needs its own case here or it would
// yield no permission.
AutonomyPermissions only(AutonomyTransition kind) {
    AutonomyPermissions p;
    switch (kind) {
        case AutonomyTransition::Resume: p.auto_resume = true; break;
        case AutonomyTransition::Retry: p.auto_retry = true; break;
        case AutonomyTransition::AgentFailover: p.auto_agent_failover = true; break;
        case AutonomyTransition::LocalFallback: p.auto_local_fallback = true; break;
        case AutonomyTransition::ModelSwitch: p.auto_model_switch = true; break;
        case AutonomyTransition::ModeSwitch: p.auto_mode_switch = true; break;
    }
    return p;
}

// The arguments of `issue`, with sound defaults each case changes.
struct Issue {
    std::string project = "demo";
    std::optional<std::string> run;
    std::string seal = kSeal;
    std::vector<std::string> agents{"codex", "zudar"};
    // Added to kNow this gives an expiry of 1700003600, the number written out in the compact
    // record and used as kNow + 3600 elsewhere.
    std::uint64_t duration = 3600;
    std::uint16_t retries = 2;
    std::uint16_t transitions = 4;
    // Failover is also the default kind of GrantFile::consume, so a plain consume() is permitted
    // while Retry falls outside the consent.
    AutonomyPermissions permissions = only(AutonomyTransition::AgentFailover);

    // Each call issues a new grant from the current fields, so a test can change a field and call
    // again. The run is passed as a view into the member, which stays valid because the Issue
    // lives until the call returns.
    Result<AutonomyGrant> operator()() const {
        return AutonomyGrant::issue(project, run ? std::optional<std::string_view>(*run) : std::nullopt, seal, agents,
                                    kNow, duration, retries, transitions, permissions);
    }
};

TEST(AutonomyGrant, IssueCleansAndBoundsItsArguments) {
    struct Case {
        std::string name;
        std::function<void(Issue&)> change;
        std::string error;  // empty: issued
    };
    // Nine and eight names sit on either side of the largest agent count accepted.
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) nine.push_back("agent" + std::to_string(i));
    std::vector<std::string> eight(nine.begin(), nine.begin() + 8);
    // Limits are tested in pairs: 604800 seconds pass and 604801 do not, 64 transitions pass and
    // 65 do not. Counts are taken after cleaning, so the two names " " and "!!" amount to no agent
    // at all. The arguments out of bounds share one message, whichever of them is at fault.
    const Case cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"eight agents", [&](auto& a) { a.agents = eight; }, ""},
        {"nine agents", [&](auto& a) { a.agents = nine; }, "consentement autonome hors bornes"},
        {"no agent", [](auto& a) { a.agents = {" ", "!!"}; }, "consentement autonome hors bornes"},
        {"a week", [](auto& a) { a.duration = 604800; }, ""},
        {"a week and a second", [](auto& a) { a.duration = 604801; }, "consentement autonome hors bornes"},
        {"no duration", [](auto& a) { a.duration = 0; }, "consentement autonome hors bornes"},
        {"64 transitions", [](auto& a) { a.transitions = 64; }, ""},
        {"65 transitions", [](auto& a) { a.transitions = 65; }, "consentement autonome hors bornes"},
        {"no transition", [](auto& a) { a.transitions = 0; }, "consentement autonome hors bornes"},
        {"no retry", [](auto& a) { a.retries = 0; }, "consentement autonome hors bornes"},
        {"short seal", [](auto& a) { a.seal = std::string(63, 'A'); }, "consentement autonome hors bornes"},
        {"non hex seal", [](auto& a) { a.seal = std::string(63, 'a') + "g"; }, "consentement autonome hors bornes"},
        {"project cleaning to nothing", [](auto& a) { a.project = "::"; }, "consentement autonome hors bornes"},
    };
    for (const auto& c : cases) {
        // A new Issue for each case keeps one change from leaking into the next.
        Issue args;
        c.change(args);
        EXPECT_EQ(outcome(args()), c.error) << c.name;
    }

    Issue args;
    // Four names become three: " Codex " and "codex" clean to the same word and are merged, "grök"
    // loses its non-ASCII letter and becomes "grk", and the result comes out sorted.
    args.agents = {" Codex ", "codex", "ZUDAR", "grök"};
    // Cleaning lowers the capitals and drops the spaces, the colon and the "é" but keeps the
    // hyphen, hence "monprojet-" with its trailing hyphen.
    args.project = " Mon:Projet-é ";
    args.run = "Run 7";
    // The policy digest is trimmed and lowered when issued, so 64 times 'F' between blanks is
    // stored as 64 times 'f'.
    args.seal = "  " + std::string(64, 'F') + "\n";
    auto g = args();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->allowed_agents, (std::vector<std::string>{"codex", "grk", "zudar"}));
    EXPECT_EQ(g->project_id, "monprojet-");
    EXPECT_EQ(g->run_id, "run7");
    EXPECT_EQ(g->policy_sha256, std::string(64, 'f'));
    EXPECT_EQ(g->expires_at, kNow + 3600);
    EXPECT_EQ(g->transitions_used, 0);
    EXPECT_FALSE(g->revoked_at);
    // The project and run are cleaned again at the check, so callers may pass the raw spelling.
    // The digest is given in its stored lower-case form, since it is compared as it stands.
    EXPECT_TRUE(g->active_for(" Mon:Projet-é ", "run 7", std::string(64, 'f'), kNow));

    // A run that cleans to nothing becomes no run, and the grant is still issued, without being
    // tied to one run. A project that cleans to nothing is refused instead.
    args.run = "%%";
    EXPECT_FALSE(args()->run_id);
}

// Shape checking has two stages with their own messages: numbers and formats first, then whether
// the project, run and agents are in clean form. It does not look at the grant's own seal, so the
// cases need no resealing.
TEST(AutonomyGrant, ShapeChecksTheBoundsBeforeThePerimeter) {
    auto g = *Issue{}();
    struct Case {
        std::string name;
        std::function<void(AutonomyGrant&)> change;
        std::string error;
    };
    // The default maximum is 4 transitions, so 5 used is out of bounds, and an expiry equal to the
    // issue time is refused as well. The last case breaks both stages, with nine agents and "a"
    // twice, and must report the bounds.
    const Case cases[] = {
        {"schema", [](auto& x) { x.schema = "v2"; }, "consentement autonome hors bornes"},
        {"empty grant id", [](auto& x) { x.grant_id.clear(); }, "consentement autonome hors bornes"},
        {"upper-case seal passes", [](auto& x) { x.policy_sha256 = std::string(64, 'B'); }, ""},
        {"used above max", [](auto& x) { x.transitions_used = 5; }, "consentement autonome hors bornes"},
        {"expiry before issue", [](auto& x) { x.expires_at = x.issued_at; }, "consentement autonome hors bornes"},
        {"duplicate agents", [](auto& x) { x.allowed_agents = {"codex", "codex"}; }, "périmètre autonome invalide"},
        {"unclean agent", [](auto& x) { x.allowed_agents = {"Codex"}; }, "périmètre autonome invalide"},
        {"empty agent", [](auto& x) { x.allowed_agents = {""}; }, "périmètre autonome invalide"},
        {"unclean project", [](auto& x) { x.project_id = "Demo"; }, "périmètre autonome invalide"},
        {"empty run", [](auto& x) { x.run_id = ""; }, "périmètre autonome invalide"},
        {"bounds first", [](auto& x) { x.allowed_agents = {"a", "a", "b", "c", "d", "e", "f", "g", "h"}; },
         "consentement autonome hors bornes"},
    };
    for (const auto& c : cases) {
        // Changes go to a copy, so each case starts from the same valid grant.
        AutonomyGrant x = g;
        c.change(x);
        EXPECT_EQ(outcome(x.validate_shape()), c.error) << c.name;
    }
}

TEST(AutonomyGrant, TheSealIsTheDigestOfTheCompactRecordWithAnEmptySeal) {
    Issue args;
    args.run = "r1";
    auto g = *args();
    AutonomyGrant unsealed = g;
    // A digest cannot cover itself, so the field is emptied before hashing. It stays in the record
    // as an empty string; leaving the key out would give another digest.
    unsealed.grant_sha256.clear();
    // Key order, the lack of spaces and the explicit null all feed the digest. Changing any of
    // them in grant_to_json or dump_compact would make grants already saved fail their seal, which
    // is why the text is spelled out here.
    const std::string compact =
        "{\"schema\":\"vorlane.autonomy-grant.v1\",\"grant_id\":\"" + g.grant_id +
        "\",\"project_id\":\"demo\",\"run_id\":\"r1\",\"policy_sha256\":\"" + kSeal +
        "\",\"allowed_agents\":[\"codex\",\"zudar\"],\"permissions\":{\"auto_resume\":false,\"auto_retry\":false,"
        "\"auto_agent_failover\":true,\"auto_local_fallback\":false,\"auto_model_switch\":false,"
        "\"auto_mode_switch\":false},\"issued_at\":1700000000,\"expires_at\":1700003600,\"max_retries\":2,"
        "\"max_transitions\":4,\"transitions_used\":0,\"revoked_at\":null,\"grant_sha256\":\"\"}";
    EXPECT_EQ(json::dump_compact(grant_to_json(unsealed)), compact);
    EXPECT_EQ(g.grant_sha256, digest::sha256_hex(compact));

    AutonomyGrant edited = g;
    // Five transitions are still within bounds, so the shape is valid and only the seal can reveal
    // the edit.
    edited.max_transitions = 5;
    EXPECT_EQ(edited.validate().error(), "empreinte du consentement autonome incohérente");
}

// Runs active_for over grants that are unbound, tied to a run, revoked, exhausted or altered,
// changing one condition at a time.
TEST(AutonomyGrant, ActiveForTable) {
    Issue bound;
    bound.run = "r1";
    const auto run_grant = *bound();
    const auto any_run = *Issue{}();
    auto revoked = any_run;
    revoked.revoked_at = kNow;
    // Resealed after the edit, so that the refusal comes from the revocation and not from a broken
    // seal. The exhausted grant below is resealed for the same reason.
    revoked.grant_sha256 = *revoked.compute_sha256();
    auto exhausted = any_run;
    exhausted.transitions_used = exhausted.max_transitions;
    exhausted.grant_sha256 = *exhausted.compute_sha256();
    auto broken = any_run;
    // Left without a new seal on purpose: three retries would be a valid value, and the mismatch
    // alone must make the grant inactive.
    broken.max_retries = 3;

    struct Case {
        std::string name;
        // Points at the grants declared above, which outlive the table.
        const AutonomyGrant* grant;
        std::string project;
        std::optional<std::string> run;
        std::string seal;
        std::uint64_t now;
        bool active;
    };
    // Expiry is exclusive: kNow + 3599 is active, kNow + 3600 is not. There is no lower bound, so
    // even a clock at 5 passes. A grant without a run covers whichever run is asked for, while one
    // tied to "r1" needs that run named and refuses a call that gives none.
    const Case cases[] = {
        {"plain", &any_run, "demo", std::nullopt, kSeal, kNow, true},
        {"any run", &any_run, "demo", "r9", kSeal, kNow, true},
        {"uncleaned project", &any_run, " DEMO ", std::nullopt, kSeal, kNow, true},
        {"one second before expiry", &any_run, "demo", std::nullopt, kSeal, kNow + 3599, true},
        {"at expiry", &any_run, "demo", std::nullopt, kSeal, kNow + 3600, false},
        {"before issue is not checked", &any_run, "demo", std::nullopt, kSeal, 5, true},
        {"other project", &any_run, "autre", std::nullopt, kSeal, kNow, false},
        {"other policy", &any_run, "demo", std::nullopt, std::string(64, 'b'), kNow, false},
        {"upper-case policy", &any_run, "demo", std::nullopt, std::string(64, 'A'), kNow, false},
        {"its run", &run_grant, "demo", "R1", kSeal, kNow, true},
        {"another run", &run_grant, "demo", "r2", kSeal, kNow, false},
        {"no run given", &run_grant, "demo", std::nullopt, kSeal, kNow, false},
        {"revoked", &revoked, "demo", std::nullopt, kSeal, kNow, false},
        {"exhausted", &exhausted, "demo", std::nullopt, kSeal, kNow, false},
        {"seal broken", &broken, "demo", std::nullopt, kSeal, kNow, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.grant->active_for(c.project, c.run ? std::optional<std::string_view>(*c.run) : std::nullopt,
                                      c.seal, c.now),
                  c.active)
            << c.name;
}

// Gives each test a workspace directory that exists but holds no grant, plus shortcuts for the
// project "demo".
class GrantFile : public vorlane::testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        fs::create_directories(root());
    }
    // Fixes the project, the absent run and the policy digest, so a test varies only the kind, the
    // agent or the clock. The grant must have been saved beforehand, otherwise the result is an
    // error.
    Result<AutonomyGrant> consume(AutonomyTransition kind = AutonomyTransition::AgentFailover,
                                  std::optional<std::string_view> agent = std::nullopt,
                                  std::uint64_t now = kNow) const {
        return consume_transition(root(), "demo", std::nullopt, kSeal, now, kind, agent);
    }
    // Reads the file again rather than trusting a returned grant, which proves that the count was
    // written. It dereferences the load directly, so call it only when a valid grant is on disk.
    std::uint16_t used_on_disk() const { return load(root(), "demo")->transitions_used; }
};

TEST_F(GrantFile, SaveWritesAPrettyRecordThatLoadsBack) {
    auto g = *Issue{}();
    auto path = save(root(), g);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, root() / "autonomy" / "demo.json");
    // The file holds the indented form while the seal covers the compact one, so the layout of the
    // file plays no part in the digest.
    EXPECT_EQ(read_file(*path), json::dump_pretty(grant_to_json(g)));
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Only the owner may read or write the grant. The mask drops the file type bits that st_mode
    // also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // load cleans the project name before building the path, so "DEMO" finds demo.json. By the
    // same cleaning " Dé:mo " gives dmo.json below.
    auto back = load(root(), "DEMO");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->grant_sha256, g.grant_sha256);
    EXPECT_EQ(grant_path(root(), " Dé:mo "), root() / "autonomy" / "dmo.json");
}

TEST_F(GrantFile, LoadTreatsAnyFlawAsNoGrant) {
    auto g = *Issue{}();
    ASSERT_TRUE(save(root(), g));
    const std::string text = read_file(grant_path(root(), "demo"));
    // Replaces the first occurrence in the saved text. The searched text must be there exactly,
    // indentation included: if find failed, replace would throw out_of_range, so a change to the
    // pretty layout breaks these cases loudly.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = text;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // A raised bound of 8 is valid in itself and falls to the seal. A repeated key is refused even
    // though both values agree, and 70000 does not fit the 16 bits used for retries.
    const std::pair<std::string, std::string> flawed[] = {
        {"hand-raised bound", with("\"max_transitions\": 4", "\"max_transitions\": 8")},
        {"missing field", with("  \"max_retries\": 2,\n", "")},
        {"missing permission", with("    \"auto_resume\": false,\n", "")},
        {"duplicate field", with("\"max_retries\": 2,", "\"max_retries\": 2, \"max_retries\": 2,")},
        {"out of range", with("\"max_retries\": 2", "\"max_retries\": 70000")},
        {"truncated", text.substr(0, text.size() / 2)},
        {"not json", "grant"},
    };
    for (const auto& [name, content] : flawed) {
        write_file(grant_path(root(), "demo"), content);
        EXPECT_FALSE(load(root(), "demo")) << name;
    }
    // The seal is computed from the known fields and not from the file's text, so an extra key
    // neither breaks it nor is rejected.
    write_file(grant_path(root(), "demo"), with("\"max_retries\": 2,", "\"max_retries\": 2, \"extra\": {\"x\": 1},"));
    EXPECT_TRUE(load(root(), "demo")) << "an unknown key is ignored";
    // Leaving the key out reads the same as null, so the recomputed digest still matches. Other
    // fields, such as max_retries, have no such leniency.
    write_file(grant_path(root(), "demo"), with("  \"run_id\": null,\n", ""));
    EXPECT_TRUE(load(root(), "demo")) << "an absent run id is none";
}

TEST_F(GrantFile, ConsumeCountsTransitionsWithinTheConsent) {
    Issue args;
    args.transitions = 2;
    ASSERT_TRUE(save(root(), *args()));

    // The grant is active here, so the message is the one for a transition outside the consent:
    // first a kind that is not permitted, then an agent that is not listed. Neither refusal may
    // use up a transition, as the count of 0 below confirms.
    EXPECT_EQ(consume(AutonomyTransition::Retry).error(), "transition hors consentement autonome");
    EXPECT_EQ(consume(AutonomyTransition::AgentFailover, "grok").error(), "transition hors consentement autonome");
    EXPECT_EQ(used_on_disk(), 0);
    // An expired grant and a different policy digest share one message, distinct from that of a
    // project with no grant at the end of the test.
    EXPECT_EQ(consume(AutonomyTransition::AgentFailover, std::nullopt, kNow + 3600).error(),
              "consentement autonome absent, expiré ou périmé");
    EXPECT_EQ(consume_transition(root(), "demo", std::nullopt, std::string(64, 'b'), kNow,
                                 AutonomyTransition::AgentFailover, std::nullopt)
                  .error(),
              "consentement autonome absent, expiré ou périmé");

    // The agent is cleaned before it is looked up, so " ZUDAR " matches "zudar".
    auto first = consume(AutonomyTransition::AgentFailover, " ZUDAR ");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->transitions_used, 1);
    EXPECT_EQ(used_on_disk(), 1);
    // This takes the second of two transitions. The next call finds the count at its maximum, so
    // the grant is no longer active, and the count on disk stays at 2.
    ASSERT_TRUE(consume());
    EXPECT_EQ(consume().error(), "consentement autonome absent, expiré ou périmé");
    EXPECT_EQ(used_on_disk(), 2);
    EXPECT_EQ(consume_transition(root(), "autre", std::nullopt, kSeal, kNow, AutonomyTransition::AgentFailover,
                                 std::nullopt)
                  .error(),
              "consentement autonome introuvable");
}

TEST_F(GrantFile, RevokeKeepsTheLatestTimeAndNeedsAGrant) {
    EXPECT_EQ(revoke(root(), "demo", kNow).error(), "consentement autonome introuvable");
    Issue args;
    args.transitions = 1;
    ASSERT_TRUE(save(root(), *args()));
    ASSERT_TRUE(consume());  // exhausted grants can still be revoked
    ASSERT_TRUE(revoke(root(), "demo", kNow + 10));
    // Revoking again is not an error: the time on disk moves from kNow + 10 to kNow + 20, and the
    // grant stays revoked.
    auto again = revoke(root(), "demo", kNow + 20);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(load(root(), "demo")->revoked_at, kNow + 20);
    EXPECT_FALSE(load(root(), "demo")->active_for("demo", std::nullopt, kSeal, kNow));
}

TEST_F(GrantFile, AFailedWriteKeepsTheGrantInForce) {
    const auto g = *Issue{}();
    ASSERT_TRUE(save(root(), g));
    Issue other;
    other.transitions = 9;
    const auto replacement = *other();
    // The policy digest alone takes 64 characters, so the record cannot fit under a 64-byte limit
    // and the write fails partway. Writing straight into demo.json would have destroyed the old
    // grant.
    EXPECT_FALSE(vorlane::testing::write_with_file_size_limit(64, [&] { return bool(save(root(), replacement)); }));
    auto kept = load(root(), "demo");
    ASSERT_TRUE(kept) << "le consentement a disparu";
    EXPECT_EQ(kept->grant_id, g.grant_id);
    // The failed attempt must also clean up after itself: demo.json is the only entry left in the
    // folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "autonomy")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"demo.json"}));
}

// Six processes compete for 40 transitions. If two could read the same count before either wrote
// it back, more than 40 calls would succeed in total.
TEST_F(GrantFile, ConcurrentProcessesNeverExceedTheBound) {
    Issue args;
    args.transitions = 40;
    ASSERT_TRUE(save(root(), *args()));
    constexpr int kProcesses = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit on each path, so it never runs the fixture's teardown or
        // the rest of the test program. Its exit status carries the number of successes, at most
        // 40 and so well under 250, the first of the two values kept for failures.
        if (pid == 0) {
            // Consume until the grant is worn out; report the count of successes.
            int successes = 0;
            // An error that mentions the lock only means another process holds it, so the loop
            // tries again. Any other unexpected error ends with 250, and running out of the 1000
            // attempts ends with 251.
            for (int attempts = 0; attempts < 1000; ++attempts) {
                auto r = consume();
                if (r) {
                    ++successes;
                } else if (r.error() == "consentement autonome absent, expiré ou périmé") {
                    ::_exit(successes);
                } else if (r.error().find("verrou") == std::string::npos) {
                    ::_exit(250);
                }
            }
            ::_exit(251);
        }
        children.push_back(pid);
    }
    int total = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_LT(WEXITSTATUS(status), 250) << "échec inattendu dans un processus";
        total += WEXITSTATUS(status);
    }
    // Both sums are needed: the total shows that no transition was granted twice, and the file
    // shows that no success went unrecorded.
    EXPECT_EQ(total, 40);
    EXPECT_EQ(used_on_disk(), 40);
}

TEST_F(GrantFile, AKilledWriterNeverLeavesTheProjectWithoutItsGrant) {
    Issue args;
    args.transitions = 64;
    ASSERT_TRUE(save(root(), *args()));
    // A temporary file abandoned by an earlier crash is ignored.
    write_file(root() / "autonomy" / ".demo.json.1.2.tmp", "{\"schema\": \"vorlane.autono");
    // A second valid grant for the same project, so that whole replacements are interrupted as
    // well as count updates.
    Issue revocable;
    revocable.transitions = 64;
    const auto spare = *revocable();
    vorlane::testing::interrupt_writer(
        12,
        [&](unsigned i) {
            // One step in three saves the spare grant, which puts the count back to 0. Only two
            // consumes come between saves, so the 64 transitions are not worn out and the writer
            // keeps writing. Results are dropped because only the state of the file matters.
            if (i % 3 == 2)
                (void)save(root(), spare);
            else
                (void)consume();
        },
        [&] {
            // Whatever moment the writer was stopped at, the file must hold one whole grant, old
            // or new, with its seal intact.
            auto g = load(root(), "demo");
            ASSERT_TRUE(g) << "consentement introuvable pendant l'écriture";
            EXPECT_TRUE(g->validate());
        });
}

}  // namespace
}  // namespace vorlane::autonomy
