#include "pilot/launch_flags.hpp"

#include <gtest/gtest.h>

namespace vorlane::pilot {
namespace {

using Args = std::vector<std::string>;
using Opt = std::optional<std::string>;

TEST(OfficialClientProfileArguments, BuildsTheWorkerCommandLine) {
    const std::vector<std::tuple<std::string, Opt, Opt, Args>> cases = {
        {" Codex ", {}, {}, {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen"}},
        {"zudar", "opus", "high", {"--permission-mode", "auto", "--model", "opus", "--effort", "high"}},
        {"codex", {}, "high",
         {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--config",
          "model_reasoning_effort=\"high\""}},
        {"codex", "gpt-5-codex", "minimal",
         {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--model", "gpt-5-codex",
          "--config", "model_reasoning_effort=\"minimal\""}},
        {"GROK", "Grok-4", "xhigh",
         {"--permission-mode", "auto", "--always-approve", "--no-alt-screen", "--model", "Grok-4",
          "--reasoning-effort", "xhigh"}},
        {"zudar", {}, "max", {"--permission-mode", "auto", "--effort", "max"}},
    };
    for (const auto& [agent, model, mode, expected] : cases) {
        auto args = official_client_profile_arguments(agent, model, mode);
        ASSERT_TRUE(args) << agent << ": " << args.error();
        EXPECT_EQ(*args, expected) << agent;
    }
}

TEST(OfficialClientProfileArguments, RefusesWhatAClientCannotTake) {
    const std::string unsupported = "mode non supporté par ce client officiel";
    const std::vector<std::tuple<std::string, Opt, Opt, std::string>> cases = {
        {"kimi", "bad model", "bad mode", "aucun profil worker lecture/écriture n'est défini pour cet agent"},
        {"unknown", {}, {}, "aucun profil worker lecture/écriture n'est défini pour cet agent"},
        {"zudar", {}, "minimal", unsupported},
        {"grok", {}, "max", unsupported},
        {"codex", {}, "High", unsupported},
        {"codex", {}, "ultra", unsupported},
        {"codex", "gpt 5", {}, "modèle de profil invalide"},
        {"codex", "openai/gpt-5", {}, "modèle de profil invalide"},
        {"codex", std::string(97, 'a'), {}, "modèle de profil invalide"},
        {"codex", "", {}, "modèle de profil invalide"},
        {"codex", {}, "", "mode de profil invalide"},
        {"codex", "bad model", "", "modèle de profil invalide"},
    };
    for (const auto& [agent, model, mode, message] : cases) {
        auto args = official_client_profile_arguments(agent, model, mode);
        ASSERT_FALSE(args) << agent;
        EXPECT_EQ(args.error(), message) << agent;
    }
    EXPECT_TRUE(official_client_profile_arguments("codex", std::string(96, 'a'), {}));
}

TEST(ValidateProfileValue, ChecksLengthAndCharacters) {
    EXPECT_TRUE(validate_profile_value("Opus-4.1[1m]:x_y+z", "modèle"));
    EXPECT_EQ(validate_profile_value(" opus", "modèle").error(), "modèle de profil invalide");
    EXPECT_EQ(validate_profile_value("é", "mode").error(), "mode de profil invalide");
}

TEST(WorkerMark, IsWriteAndTheAgentName) {
    EXPECT_EQ(worker_mark_value(" Zudar "), "write:zudar");
    EXPECT_EQ(WORKER_MARK_OPTION, "@vorlane_worker");
}

TEST(TmuxWorkerProfileMatches, RefusesABadTargetWithoutRunningTmux) {
    auto r = tmux_worker_profile_matches("a;b", "zudar");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cible tmux invalide");
}

}  // namespace
}  // namespace vorlane::pilot
