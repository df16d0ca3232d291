#include "workspace/execution_profile.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/json.hpp"

namespace vorlane::execution_profile {
namespace {

using testing::fixture;
using testing::read_file;

TEST(EffortLevel, ParsesWordsAndSynonymsLeniently) {
    const std::vector<std::pair<std::string, EffortLevel>> cases = {
        {"minimal", EffortLevel::Minimal}, {"Mini", EffortLevel::Minimal},  {"low", EffortLevel::Low},
        {"LIGHT", EffortLevel::Low},       {"med", EffortLevel::Medium},    {"Standard", EffortLevel::Medium},
        {"high", EffortLevel::High},       {"  XHigh  ", EffortLevel::Ultra}, {"max", EffortLevel::Ultra},
        {"maximum", EffortLevel::Ultra},   {"ultra", EffortLevel::Ultra},   {"unknown", EffortLevel::Unknown},
        {"", EffortLevel::Unknown},        {"highest", EffortLevel::Unknown}, {"hi gh", EffortLevel::Unknown},
    };
    for (const auto& [word, level] : cases) EXPECT_EQ(EffortLevel::parse(word), level) << word;
}

TEST(EffortLevel, StoredFormAcceptsOnlyTheSixLowerCaseWords) {
    for (std::string_view w : {"minimal", "low", "medium", "high", "ultra", "unknown"}) {
        auto level = EffortLevel::from_word(w);
        ASSERT_TRUE(level) << w;
        EXPECT_EQ(level->word(), w);
    }
    for (std::string_view w : {"High", "xhigh", "max", "", " low"}) {
        auto level = EffortLevel::from_word(w);
        ASSERT_FALSE(level) << w;
        EXPECT_NE(level.error().find("minimal, low, medium, high, ultra, unknown"), std::string::npos);
    }
    EXPECT_EQ(*EffortLevel::from_json(json::Json("medium")), EffortLevel::Medium);
    EXPECT_FALSE(EffortLevel::from_json(json::Json(3)));
    EXPECT_FALSE(EffortLevel::from_json(json::OrderedJson(nullptr)));
}

TEST(EffortLevel, OrdersKnownLevelsAndNeverComparesUnknown) {
    EXPECT_TRUE(EffortLevel(EffortLevel::High).at_least(EffortLevel::Medium));
    EXPECT_TRUE(EffortLevel(EffortLevel::High).at_least(EffortLevel::High));
    EXPECT_TRUE(EffortLevel(EffortLevel::Minimal).lower_than(EffortLevel::Low));
    EXPECT_FALSE(EffortLevel(EffortLevel::Ultra).lower_than(EffortLevel::Ultra));
    EXPECT_FALSE(EffortLevel(EffortLevel::Unknown).at_least(EffortLevel::Minimal));
    EXPECT_FALSE(EffortLevel(EffortLevel::Minimal).lower_than(EffortLevel::Unknown));
}

TEST(QuotaState, WordsRoundTrip) {
    for (auto s : {QuotaState::Healthy, QuotaState::Low, QuotaState::Critical, QuotaState::Exhausted,
                   QuotaState::Unlimited, QuotaState::Unknown})
        EXPECT_EQ(parse_quota_state(to_string(s)), s);
    EXPECT_EQ(parse_quota_state("Healthy"), std::nullopt);
}

TEST(CleanValue, KeepsAllowedCharactersLowerCased) {
    EXPECT_EQ(clean_value("  Claude Opus 4.1  "), "claudeopus4.1");
    EXPECT_EQ(clean_value("Opus 4.1 (1M)"), "opus4.11m");
    EXPECT_EQ(clean_value("gpt-5-codex[high]:x_y+z"), "gpt-5-codex[high]:x_y+z");
    EXPECT_EQ(clean_value("modèle/é"), "modle");
    std::string long_id;
    for (int i = 0; i < 200; ++i) long_id += (i % 2 ? "é" : "A");
    EXPECT_EQ(clean_value(long_id), std::string(96, 'a'));
}

TEST(ExecutionProfile, LocalProfileAndIdentity) {
    const auto p = ExecutionProfile::local("qwen", "qwen2.5:latest");
    EXPECT_EQ(p.identity(), "local:ollama:qwen:qwen2.5:latest:default");
    EXPECT_EQ(p.source, "local_runtime");
    EXPECT_EQ(p.quota_state, QuotaState::Unlimited);
    EXPECT_EQ(p.effort, EffortLevel::Unknown);
    EXPECT_TRUE(p.validate());
    // An empty model name is still a present model, and invalid.
    const auto empty = ExecutionProfile::local("qwen", "  ");
    ASSERT_TRUE(empty.model_id);
    EXPECT_EQ(empty.validate().error(), "modèle ou mode d'exécution invalide");
}

TEST(ExecutionProfile, ValidationStopsAtTheFirstProblem) {
    auto valid = ExecutionProfile::observed("codex", "  model: gpt-5-codex high");
    ASSERT_TRUE(valid.validate());
    EXPECT_EQ(valid.identity(), "openai:codex-cli:codex:gpt-5-codex:high");
    const std::string identity = "identité de profil d'exécution invalide";
    const std::string model = "modèle ou mode d'exécution invalide";
    const std::vector<std::pair<std::function<void(ExecutionProfile&)>, std::string>> cases = {
        {[](ExecutionProfile& p) { p.schema = "vorlane.execution-profile.v2"; }, identity},
        {[](ExecutionProfile& p) { p.agent_id = "Codex"; }, identity},
        {[](ExecutionProfile& p) { p.provider_id = ""; }, identity},
        {[](ExecutionProfile& p) { p.client_id = "codex cli"; }, identity},
        {[](ExecutionProfile& p) { p.model_id = ""; }, model},
        {[](ExecutionProfile& p) { p.mode_id = "High"; }, model},
        {[](ExecutionProfile& p) { p.source = "observed"; }, "source de profil d'exécution inconnue"},
        {[](ExecutionProfile& p) { p.agent_id = "Codex", p.source = "x"; }, identity},
    };
    for (const auto& [change, message] : cases) {
        ExecutionProfile p = valid;
        change(p);
        auto r = p.validate();
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error(), message);
    }
    ExecutionProfile no_model = valid;
    no_model.model_id.reset();
    no_model.mode_id.reset();
    EXPECT_TRUE(no_model.validate());
    EXPECT_EQ(no_model.identity(), "openai:codex-cli:codex:unknown:default");
}

struct Observed {
    std::string name;
    std::string agent;
    std::string screen;
    std::optional<std::string> model;
    std::optional<std::string> mode;
    EffortLevel effort;
};

TEST(ExecutionProfile, ObservesModelAndModeFromTheScreen) {
    const std::vector<Observed> cases = {
        {"status line", "codex", "old\n  model: gpt-5-codex high      /model to change\n", "gpt-5-codex", "high",
         EffortLevel::High},
        {"mode from a later word", "codex", "model: gpt-5 fast xhigh", "gpt-5", "xhigh", EffortLevel::Ultra},
        {"status line without effort", "codex", "Model: GPT-5", "gpt-5", std::nullopt, EffortLevel::Unknown},
        {"bottom status line wins", "codex", "model: o3 low\nmodel: gpt-5 medium\n", "gpt-5", "medium",
         EffortLevel::Medium},
        {"no words after the colon", "codex", "model:   / change", std::nullopt, std::nullopt,
         EffortLevel::Unknown},
        {"banner for zudar", "zudar", "❯\n  Opus 4.1 · high effort\n", "opus-4.1", "high", EffortLevel::High},
        {"banner for codex is not read", "codex", "❯\n  Opus 4.1 · high effort\n", std::nullopt, std::nullopt,
         EffortLevel::Unknown},
        {"banner with parentheses", "zudar", "Sonnet 4.5 (1M context) · Max", "sonnet-4.5", "max",
         EffortLevel::Ultra},
        {"loading then banner", "zudar", "claude opus · low\nmodel: Loading\n", "claude-opus", "low",
         EffortLevel::Low},
        {"loading without banner", "codex", "model: loading medium", std::nullopt, std::nullopt,
         EffortLevel::Unknown},
        {"zudar effort phrase completes a status model", "zudar",
         "Réfléchit with high effort\nmodel: opus-4.1\n", "opus-4.1", "high", EffortLevel::High},
        {"effort phrase skips unknown words", "zudar",
         "run with high effort\nrun with fast effort\nmodel: opus\n", "opus", "high", EffortLevel::High},
        {"effort phrase is zudar's only", "codex", "run with high effort\nmodel: gpt-5\n", "gpt-5",
         std::nullopt, EffortLevel::Unknown},
        {"banner replaces the effort phrase", "zudar", "sonnet 4 · fast\nrun with high effort\n", "sonnet-4",
         std::nullopt, EffortLevel::Unknown},
        {"no banner drops the effort phrase", "zudar", "run with high effort\n", std::nullopt, std::nullopt,
         EffortLevel::Unknown},
        {"grok middle-dot banner", "grok", "session · grok 4 fast · medium", "grok-4-fast", "medium",
         EffortLevel::Medium},
        // The claude client draws its logo in front of the banner, and its
        // effort phrase between the model and the next field.
        {"banner after logo glyphs", "zudar", " ▐▛███▛█   Claude Code v2.1.346\n▝▜██████▀  Opus 5.5 · API Usage Billing\n",
         "opus-5.5", std::nullopt, EffortLevel::Unknown},
        {"banner with its effort phrase", "zudar", "▝▜██████▀  Opus 5.5 with high effort · API Usage Billing\n",
         "opus-5.5", "high", EffortLevel::High},
        {"grok footer", "grok", "  ⏸ auto-edit: off (shift + tab)  ≋ grok-code-fast-1\n", "grok-code-fast-1",
         std::nullopt, EffortLevel::Unknown},
        {"kimi banner", "kimi", "  Kimi K2 (standard)", "kimi-k2", "standard", EffortLevel::Medium},
        // Today's codex draws its model and effort under its composer; its
        // footer is what holds now, above an older /status card.
        {"codex footer", "codex", "› Ask Codex to do anything\n\n  stub-model max · /tmp/x\n  ? for shortcuts\n\n\n",
         "stub-model", "max", EffortLevel::Ultra},
        {"codex footer with the default effort", "codex", "  stub-model default · ~ · say hello\n", "stub-model",
         std::nullopt, EffortLevel::Unknown},
        {"codex footer over an older status card", "codex",
         "  Model:   o3 (reasoning none)\n› \n  gpt-5-codex high · /tmp/x\n", "gpt-5-codex", "high",
         EffortLevel::High},
        {"codex prose is no footer", "codex", "  Read this · /tmp/x\n", std::nullopt, std::nullopt,
         EffortLevel::Unknown},
        {"codex footer out of reach", "codex", "  gpt-5 high · ~\n1\n2\n3\n4\n5\n6\n", std::nullopt,
         std::nullopt, EffortLevel::Unknown},
        // claude's effort indicator, whatever its glyph, over its banner.
        {"claude effort indicator", "zudar", "▝▜██████▀  Opus 5.5 · API Usage Billing\n   ◐ medium · /effort\n",
         "opus-5.5", "medium", EffortLevel::Medium},
        {"indicator over the banner's phrase", "zudar",
         "▝▜██████▀  Opus 5.5 with low effort · API\n   ◈ max · /effort\n", "opus-5.5", "max", EffortLevel::Ultra},
        // A sentence or the client's own name is no banner.
        {"folder question prose", "zudar", " Claude Code'll be able to read, edit, and execute files here.\n",
         std::nullopt, std::nullopt, EffortLevel::Unknown},
        {"client name and version", "zudar", " ▐▛███▛█   Claude Code v2.1.346\n", std::nullopt, std::nullopt,
         EffortLevel::Unknown},
        {"banner above the prose", "zudar",
         "▝▜██████▀  Opus 5.5 · API Usage Billing\n Claude will help you with these files here today.\n",
         "opus-5.5", std::nullopt, EffortLevel::Unknown},
        {"unknown agent", "qwen", "model: qwen3 high", "qwen3", "high", EffortLevel::High},
        {"empty screen", "codex", "", std::nullopt, std::nullopt, EffortLevel::Unknown},
    };
    for (const auto& c : cases) {
        const auto p = ExecutionProfile::observed(c.agent, c.screen);
        EXPECT_EQ(p.model_id, c.model) << c.name;
        EXPECT_EQ(p.mode_id, c.mode) << c.name;
        EXPECT_EQ(p.effort, c.effort) << c.name;
        EXPECT_EQ(p.source, "client_ui") << c.name;
    }
}

TEST(ExecutionProfile, ObservedProviderAndClientFollowTheAgent) {
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {" Zudar ", "zudar", "anthropic", "claude-code"}, {"codex", "codex", "openai", "codex-cli"},
        {"GROK", "grok", "xai", "grok-cli"},              {"kimi", "kimi", "moonshot", "kimi-cli"},
        {"qwen", "qwen", "unknown", "unknown"},
    };
    for (const auto& [name, agent, provider, client] : cases) {
        const auto p = ExecutionProfile::observed(name, "");
        EXPECT_EQ(p.agent_id, agent);
        EXPECT_EQ(p.provider_id, provider);
        EXPECT_EQ(p.client_id, client);
        EXPECT_EQ(p.schema, "vorlane.execution-profile.v1");
    }
}

TEST(ExecutionProfile, ReadsTheQuotaState) {
    const std::vector<std::pair<std::string, QuotaState>> cases = {
        {"Weekly limit: 8% left", QuotaState::Critical},
        {"Usage: 0% remaining", QuotaState::Exhausted},
        {"Usage: 0.0% remaining", QuotaState::Exhausted},
        {"usage 45.5% left", QuotaState::Healthy},
        {"usage 10,5% left", QuotaState::Low},
        {"credit 25% left", QuotaState::Low},
        {"quota 26% left", QuotaState::Healthy},
        {"moins de 100% restant", QuotaState::Healthy},
        {"less than 1% left", QuotaState::Critical},
        {"quota 150% used", QuotaState::Unknown},
        {"quota 150% used\nlimit 20% left\nquota 150%", QuotaState::Low},
        {"limit: 5 % left", QuotaState::Unknown},
        {"context 40% left", QuotaState::Unknown},
        {"limit 30% (was 5%)\n", QuotaState::Healthy},
        {"limit 9%\nusage 60%", QuotaState::Healthy},
        {"Approaching rate limits", QuotaState::Low},
        {"RATE LIMIT REMINDER", QuotaState::Low},
        {"usage limit", QuotaState::Low},
        {"weekly limit: 80% left\nUsage limit reached", QuotaState::Exhausted},
        {"Quota reached", QuotaState::Exhausted},
        {"limit exhausted — usage 90% left", QuotaState::Exhausted},
        {"nothing to see", QuotaState::Unknown},
    };
    for (const auto& [screen, state] : cases)
        EXPECT_EQ(ExecutionProfile::observed("codex", screen).quota_state, state) << screen;
}

TEST(ExecutionProfile, ReadsOnlyTheLast120Lines) {
    std::string screen = "model: old-model high\nlimit 5% left\n";
    for (int i = 0; i < 120; ++i) screen += "ligne\n";
    const auto p = ExecutionProfile::observed("codex", screen);
    EXPECT_EQ(p.model_id, std::nullopt);
    EXPECT_EQ(p.quota_state, QuotaState::Unknown);
}

TEST(ExecutionProfile, ReadsTheStandInClientScreens) {
    const auto codex = ExecutionProfile::observed("codex", read_file(fixture("screens/codex_full_auto.txt")));
    EXPECT_EQ(codex.identity(), "openai:codex-cli:codex:gpt-5-codex:medium");
    EXPECT_EQ(codex.quota_state, QuotaState::Critical);
    const auto zudar = ExecutionProfile::observed("zudar", read_file(fixture("screens/zudar_placeholder.txt")));
    EXPECT_EQ(zudar.identity(), "anthropic:claude-code:zudar:sonnet-4.5:medium");
    EXPECT_EQ(zudar.effort, EffortLevel::Medium);
}

}  // namespace
}  // namespace vorlane::execution_profile
