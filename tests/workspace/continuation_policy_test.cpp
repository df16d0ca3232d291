/*
 * Takes the execution policy from JSON text to disk: strict parsing, validation, the seal over its
 * content, then load and save in a workspace. One literal serves as the base for most of the
 * parsing cases, and swapping one piece of it ties a refusal to that piece. Policies are mostly
 * compared by their seal, and failures mostly by their exact French message. The disk tests share
 * a fixture whose workspace directory does not exist until the test or the save creates it.
 */
#include "workspace/continuation_policy.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/fixtures.hpp"
#include "support/outcome.hpp"
#include "workspace/writer_faults.hpp"
#include "support/json.hpp"

namespace vorlane::execution_profile {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::outcome;
using vorlane::testing::read_file;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

// Effort is fixed at High, and provider and client never vary, so two calls with the same agent
// and model differ at most in priority. The duplicate cases below rely on this.
ProfilePreference preference(const std::string& agent, std::optional<std::string> model, std::uint16_t priority = 0) {
    ProfilePreference p;
    p.agent_id = agent;
    p.provider_id = "openai";
    p.client_id = "codex-cli";
    p.model_id = std::move(model);
    p.effort = EffortLevel::High;
    p.priority = priority;
    return p;
}

// Must keep the exact layout that json::dump_pretty produces, including key order, indentation and
// no newline after the last brace, because tests compare it byte for byte.
const char* kFile = R"({
  "schema": "vorlane.execution-policy.v1",
  "mode_change": "adapter_confirmed",
  "simple_minimum_effort": "low",
  "hard_minimum_effort": "high",
  "review_minimum_effort": "unknown",
  "allow_lower_effort": true,
  "allow_model_switch": false,
  "allow_agent_switch": true,
  "allow_local": true,
  "profiles": [
    {
      "agent_id": "codex",
      "provider_id": "openai",
      "client_id": "codex-cli",
      "model_id": "gpt-5-codex",
      "mode_id": null,
      "effort": "medium",
      "priority": 3
    }
  ]
})";

// The file with one text replaced.
std::string edited(const std::string& from, const std::string& to) {
    std::string s = kFile;
    // Replaces the first occurrence only. If the text is not found, find gives npos and replace
    // throws std::out_of_range, so a stale pattern fails the test instead of passing the literal
    // through unchanged.
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST(ContinuationPolicy, TheWrittenFormIsTheStoredFormByteForByte) {
    auto p = parse_policy(kFile);
    ASSERT_TRUE(p) << p.error();
    // The null mode_id has to be written back as null; leaving the key out would break the
    // comparison.
    EXPECT_EQ(json::dump_pretty(policy_to_json(*p)), kFile);
    EXPECT_EQ(p->review_minimum_effort, EffortLevel::Unknown);
    EXPECT_FALSE(p->profiles[0].mode_id);
}

TEST(ContinuationPolicy, ReaderRefusesEveryDepartureFromTheStoredForm) {
    const std::string unreadable = "politique d'exécution illisible";
    // Each entry changes one thing. 65536 is one more than a uint16_t can hold, and 3.0 is refused
    // although it equals 3, so a priority has to be written as an integer. Effort names match
    // exactly: neither a capital letter nor a synonym is accepted.
    const std::pair<std::string, std::string> refused[] = {
        {"missing allow_local", edited("  \"allow_local\": true,\n", "")},
        {"duplicate key", edited("\"allow_local\": true,", "\"allow_local\": true, \"allow_local\": true,")},
        {"effort in capitals", edited("\"simple_minimum_effort\": \"low\"", "\"simple_minimum_effort\": \"High\"")},
        {"effort synonym", edited("\"effort\": \"medium\"", "\"effort\": \"xhigh\"")},
        {"priority too large", edited("\"priority\": 3", "\"priority\": 65536")},
        {"negative priority", edited("\"priority\": 3", "\"priority\": -1")},
        {"fractional priority", edited("\"priority\": 3", "\"priority\": 3.0")},
        {"flag as text", edited("\"allow_local\": true", "\"allow_local\": \"true\"")},
        {"profile without effort", edited("      \"effort\": \"medium\",\n", "")},
        {"model as number", edited("\"model_id\": \"gpt-5-codex\"", "\"model_id\": 5")},
        {"trailing content", std::string(kFile) + "{}"},
        {"not an object", "[]"},
    };
    for (const auto& [name, text] : refused) EXPECT_EQ(outcome(parse_policy(text)), unreadable) << name;

    // An absent model_id is read like null, unlike an absent effort or flag, which is an error.
    auto without_model = parse_policy(edited("      \"model_id\": \"gpt-5-codex\",\n", ""));
    ASSERT_TRUE(without_model) << without_model.error();
    EXPECT_FALSE(without_model->profiles[0].model_id);
    // An unknown key is tolerated but not kept: the policy is written back without the note, so
    // loading and saving a file drops it.
    auto extra = parse_policy(edited("\"allow_local\": true,", "\"allow_local\": true, \"note\": [1],"));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(json::dump_pretty(policy_to_json(*extra)), kFile);
}

// Each case makes one change to a fresh default policy, and an empty error string means that the
// result is valid.
TEST(ContinuationPolicy, ValidationStopsAtTheFirstProblem) {
    struct Case {
        std::string name;
        std::function<void(ContinuationPolicy&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"default", [](auto&) {}, ""},
        {"schema", [](auto& p) { p.schema = "vorlane.execution-policy.v2"; },
         "schema de politique d'exécution inconnu"},
        {"mode change in capitals", [](auto& p) { p.mode_change = "RECOMMEND_ONLY"; },
         "politique de changement de mode invalide"},
        {"64 profiles",
         [](auto& p) {
             // Agents are numbered a0 to a63 because repeated ones would be reported as
             // duplicates, hiding what the limit does.
             for (int i = 0; i < 64; ++i) p.profiles.push_back(preference("a" + std::to_string(i), std::nullopt));
         },
         ""},
        {"65 profiles",
         [](auto& p) {
             for (int i = 0; i < 65; ++i) p.profiles.push_back(preference("a" + std::to_string(i), std::nullopt));
         },
         "trop de profils dans la politique d'exécution"},
        {"empty model", [](auto& p) { p.profiles = {preference("codex", std::string())}; },
         "préférence de profil invalide"},
        {"agent in capitals", [](auto& p) { p.profiles = {preference("Codex", std::nullopt)}; },
         "préférence de profil invalide"},
        {"empty provider",
         [](auto& p) {
             // The helper always fills in the provider, so it has to be cleared afterwards.
             p.profiles = {preference("codex", std::nullopt)};
             p.profiles[0].provider_id.clear();
         },
         "préférence de profil invalide"},
        {"differ only in effort and priority",
         [](auto& p) {
             // Priorities 1 and 2 with efforts High and Low still count as one preference, since
             // neither field is part of what makes it unique.
             p.profiles = {preference("codex", "m", 1), preference("codex", "m", 2)};
             p.profiles[1].effort = EffortLevel::Low;
         },
         "préférence de profil dupliquée"},
        {"null model equals unknown model",
         [](auto& p) { p.profiles = {preference("codex", std::nullopt), preference("codex", "unknown")}; },
         "préférence de profil dupliquée"},
        {"duplicate reported before a later bad profile",
         [](auto& p) { p.profiles = {preference("codex", "m"), preference("codex", "m"), preference("X", "m")}; },
         "préférence de profil dupliquée"},
    };
    // The last case fixes the order: the repeat at index 1 is reported although index 2 has an
    // invalid agent, so preferences are checked one by one in list order.
    for (const auto& c : cases) {
        ContinuationPolicy p = ContinuationPolicy::make_default();
        c.change(p);
        EXPECT_EQ(outcome(p.validate()), c.error) << c.name;
    }
}

TEST(ContinuationPolicy, TheSealCoversContentNotLayout) {
    auto p = parse_policy(kFile);
    ASSERT_TRUE(p);
    const auto seal = policy_sha256(*p);
    ASSERT_TRUE(seal);
    // The seal is the SHA-256 of the compact JSON form, so a change to how that form is written
    // changes the seal of every policy.
    EXPECT_EQ(*seal, digest::sha256_hex(json::dump_compact(policy_to_json(*p))));
    EXPECT_EQ(seal->size(), 64u);

    // Same values with the keys in another order, different spacing and no mode_id. Parsing brings
    // all of this back to one form before the digest is taken.
    std::string reordered = R"({"profiles":[{"priority":3,"effort":"medium","agent_id":"codex","provider_id":"openai",
        "client_id":"codex-cli","model_id":"gpt-5-codex"}],"allow_local":true,"allow_agent_switch":true,
        "allow_model_switch":false,"allow_lower_effort":true,"review_minimum_effort":"unknown",
        "hard_minimum_effort":"high","simple_minimum_effort":"low","mode_change":"adapter_confirmed",
        "schema":"vorlane.execution-policy.v1"})";
    EXPECT_EQ(policy_sha256(*parse_policy(reordered)), seal);
    EXPECT_NE(policy_sha256(*parse_policy(edited("\"priority\": 3", "\"priority\": 4"))), seal);

    // Sealing validates first, so an invalid policy yields the validation message and no digest.
    ContinuationPolicy bad = *p;
    bad.mode_change = "always";
    EXPECT_EQ(policy_sha256(bad).error(), "politique de changement de mode invalide");
}

class PolicyFile : public ::testing::Test {
protected:
    TempDir dir_;
    fs::path ws() const { return dir_ / "ws"; }
};

TEST_F(PolicyFile, AWorkspaceWithoutAFileHasTheDefaultPolicy) {
    auto p = load_policy(ws());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(policy_sha256(*p), policy_sha256(ContinuationPolicy::make_default()));
    // Loading is read-only: falling back to the default must not create the workspace.
    EXPECT_FALSE(fs::exists(ws()));
}

TEST_F(PolicyFile, LoadReportsUnreadableAndInvalidFiles) {
    fs::create_directories(ws());
    write_file(policy_path(ws()), edited("  \"allow_local\": true,\n", ""));
    EXPECT_EQ(load_policy(ws()).error(), "politique d'exécution illisible");
    // This text parses, since the value is still a string, and is refused only by validation,
    // hence the different message.
    write_file(policy_path(ws()), edited("adapter_confirmed", "Adapter_Confirmed"));
    EXPECT_EQ(load_policy(ws()).error(), "politique de changement de mode invalide");
    fs::remove(policy_path(ws()));
    // A directory in place of the file must be an error. Treating it like a missing file would
    // silently put the default policy in force.
    fs::create_directories(policy_path(ws()));
    EXPECT_FALSE(load_policy(ws()));
}

TEST_F(PolicyFile, SaveReplacesTheFileWholeAndLeavesNothingBehind) {
    auto first = parse_policy(kFile);
    ASSERT_TRUE(first);
    // The workspace does not exist yet, so saving has to create it.
    auto path = save_policy(ws(), *first);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, ws() / "execution-policy.json");
    EXPECT_EQ(read_file(*path), kFile);

    const ContinuationPolicy second = ContinuationPolicy::make_default();
    ASSERT_TRUE(save_policy(ws(), second));
    EXPECT_EQ(policy_sha256(*load_policy(ws())), policy_sha256(second));
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ws())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"execution-policy.json"}));

    // Validation comes before any write, so a refused policy leaves the stored one as it was.
    ContinuationPolicy invalid = second;
    invalid.schema = "autre";
    EXPECT_EQ(save_policy(ws(), invalid).error(), "schema de politique d'exécution inconnu");
    EXPECT_EQ(policy_sha256(*load_policy(ws())), policy_sha256(second));

    // A write that fails (the disk is full) leaves the previous file in force.
    EXPECT_FALSE(vorlane::testing::write_with_file_size_limit(32, [&] { return bool(save_policy(ws(), *first)); }));
    // The text of the first policy is far longer than the limit of 32, so its write cannot
    // complete.
    EXPECT_EQ(policy_sha256(*load_policy(ws())), policy_sha256(second));
}

TEST_F(PolicyFile, ReadersNeverFallBackToTheDefaultWhileAWriterIsKilled) {
    // Two strict policies, neither of them the default, so that a reader that
    // found no file would be seen at once.
    ContinuationPolicy a = ContinuationPolicy::make_default();
    a.allow_local = false;
    // Differs from the first policy by one profile, which is enough to give each its own seal.
    ContinuationPolicy b = a;
    b.profiles = {preference("codex", "gpt-5-codex", 2)};
    ASSERT_TRUE(save_policy(ws(), a));
    const auto seal_a = *policy_sha256(a);
    const auto seal_b = *policy_sha256(b);
    // A temporary file abandoned by an earlier crash changes nothing.
    write_file(ws() / ".execution-policy.json.1.2.tmp", "{\"schema\":");
    // Odd rounds write a and even rounds write b, so the content keeps changing. A reader may see
    // either one, depending on which save last completed, but never an error or a mixture.
    vorlane::testing::interrupt_writer(
        15, [&](unsigned i) { (void)save_policy(ws(), i % 2 ? a : b); },
        [&] {
            auto p = load_policy(ws());
            // A failed ASSERT leaves only this lambda, not the whole test, but it does prevent the
            // dereference below.
            ASSERT_TRUE(p) << p.error();
            const auto seal = *policy_sha256(*p);
            EXPECT_TRUE(seal == seal_a || seal == seal_b) << "politique inattendue";
        });
}

}  // namespace
}  // namespace vorlane::execution_profile
