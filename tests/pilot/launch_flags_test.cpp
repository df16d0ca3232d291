/*
 * Checks how an agent name, an optional model and an optional mode become the command line of a
 * worker client, or a refusal in French. Table-driven tests first cover the full argument list for
 * each agent, then the same list cut down to the long options found in an installed client's help
 * text. The shared help constants feed the parser, whose set of options feeds the second builder.
 * Argument order and error texts are compared exactly, so rewording a message or reordering flags
 * fails here.
 */
#include "pilot/launch_flags.hpp"

#include <gtest/gtest.h>

namespace vorlane::pilot {
namespace {

using Args = std::vector<std::string>;
using Opt = std::optional<std::string>;

// The agent name is trimmed and lowercased before lookup: " Codex " and "GROK" both match. The
// model keeps its case, as "Grok-4" shows. Fixed flags come first, then the model, then the mode,
// which each agent spells differently: --effort high, --reasoning-effort xhigh, or --config with
// model_reasoning_effort="high", where the quotes are part of the argument.
TEST(OfficialClientProfileArguments, BuildsTheWorkerCommandLine) {
    const std::vector<std::tuple<std::string, Opt, Opt, Args>> cases = {
        {" Codex ", {}, {}, {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--no-daemon"}},
        {"zudar", "opus", "high", {"--permission-mode", "auto", "--model", "opus", "--effort", "high"}},
        {"codex", {}, "high",
         {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--no-daemon", "--config",
          "model_reasoning_effort=\"high\""}},
        {"codex", "gpt-5-codex", "minimal",
         {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--no-daemon", "--model",
          "gpt-5-codex", "--config", "model_reasoning_effort=\"minimal\""}},
        {"GROK", "Grok-4", "xhigh",
         {"--permission-mode", "auto", "--always-approve", "--no-alt-screen", "--model", "Grok-4",
          "--reasoning-effort", "xhigh"}},
        {"zudar", {}, "max", {"--permission-mode", "auto", "--effort", "max"}},
    };
    for (const auto& [agent, model, mode, expected] : cases) {
        auto args = official_client_profile_arguments(agent, model, mode);
        // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
        // ends the test, so later rows do not run.
        ASSERT_TRUE(args) << agent << ": " << args.error();
        EXPECT_EQ(*args, expected) << agent;
    }
}

// The rows fix the order of the checks: agent, then model, then mode. "kimi" with a bad model and
// a bad mode reports only the agent, and "bad model" with an empty mode reports only the model. An
// empty string is refused, whereas an absent value means nothing was asked for.
TEST(OfficialClientProfileArguments, RefusesWhatAClientCannotTake) {
    // For a well-formed mode that the agent does not take. Modes are case-sensitive ("High" fails
    // where "high" passes) and differ by agent: "minimal" suits codex but not zudar. An empty mode
    // fails earlier, with the "invalide" text.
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
    // The longest model accepted is 96 characters; the table above refuses 97.
    EXPECT_TRUE(official_client_profile_arguments("codex", std::string(96, 'a'), {}));
}

// Help texts as today's clients print them (abridged).
const std::string GROK_HELP = R"(Usage: grok [options] [command] [message...]

Options:
  -V, --version               output the version number
  -d, --directory <dir>       set working directory (default:
                              "/home/ana")
  -k, --api-key <key>         Grok API key (or set GROK_API_KEY env var)
  -m, --model <model>         AI model to use (e.g., grok-code-fast-1,
                              grok-4-latest) (or set GROK_MODEL env var)
  -p, --prompt <prompt>       process a single prompt and exit (headless mode)
  --max-tool-rounds <rounds>  maximum number of tool execution rounds (default:
  -h, --help                  display help for command
)";
// Holds several traps for the parser: a description quoting `-c model="o3"`, a "- never:" line
// that starts with a dash, and options with no short form, indented deeper than the others.
const std::string CODEX_HELP = R"(Options:
  -c, --config <key=value>
          Override a configuration value. Examples: - `-c model="o3"`
  -m, --model <MODEL>
  -s, --sandbox <SANDBOX_MODE>
  -a, --ask-for-approval <APPROVAL_POLICY>
          - never:      Never ask for user approval
      --no-alt-screen
          Runs the TUI in inline mode, preserving terminal scrollback history.
      --no-daemon
          Run without the shared background server, even if it is already running
)";
const std::string CLAUDE_HELP = R"(Options:
  --effort <level>                      Effort level for the current session
  --model <model>                       Model for the current session. Use an
  --permission-mode <mode>              Permission mode to use for the session
)";

TEST(HelpLongOptions, ReadsTheOptionLinesOnly) {
    EXPECT_EQ(help_long_options(GROK_HELP),
              (std::set<std::string>{"--api-key", "--directory", "--help", "--max-tool-rounds", "--model", "--prompt",
                                     "--version"}));
    // Deeper indentation must not hide --no-alt-screen and --no-daemon, and the dashes inside
    // descriptions must add nothing.
    EXPECT_EQ(help_long_options(CODEX_HELP), (std::set<std::string>{"--ask-for-approval", "--config", "--model",
                                                                     "--no-alt-screen", "--no-daemon", "--sandbox"}));
    // An option named in a sentence is not one the client lists.
    EXPECT_EQ(help_long_options("Use --always-approve no more.\n  --model <m>"), std::set<std::string>{"--model"});
    // Empty help gives an empty set, not an error.
    EXPECT_TRUE(help_long_options("").empty());
}

// Fixed options the client does not list are dropped along with their values, and the launch still
// succeeds. A requested model or mode is treated differently: if its option is missing the call
// fails, so the request is not silently lost.
TEST(InstalledClientArguments, PassesOnlyWhatTheClientAccepts) {
    struct Case {
        std::string agent;
        std::string help;
        Opt model, mode;
        Args args;
        // False when the help lists none of the agent's approval options, as in the grok rows. The
        // call succeeds even then, so success alone does not mean the client will run without
        // prompting.
        bool auto_approval;
    };
    const std::vector<Case> cases = {
        // Today's grok takes none of its worker options, only --model.
        {"grok", GROK_HELP, {}, {}, {}, false},
        {"grok", GROK_HELP, "grok-4-latest", {}, {"--model", "grok-4-latest"}, false},
        {"codex", CODEX_HELP, {}, "max",
         {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--no-daemon", "--config",
          "model_reasoning_effort=\"max\""},
         true},
        {"zudar", CLAUDE_HELP, "opus", "high", {"--permission-mode", "auto", "--model", "opus", "--effort", "high"},
         true},
        // A codex without --no-daemon still starts, without it.
        {"codex", "  -a, --ask-for-approval <P>\n  -s, --sandbox <S>\n", {}, {},
         {"--ask-for-approval", "never", "--sandbox", "workspace-write"}, true},
    };
    for (const auto& c : cases) {
        auto launch = installed_client_arguments(c.agent, help_long_options(c.help), c.model, c.mode);
        ASSERT_TRUE(launch) << c.agent << ": " << launch.error();
        EXPECT_EQ(launch->args, c.args) << c.agent;
        EXPECT_EQ(launch->auto_approval, c.auto_approval) << c.agent;
    }

    // Built with no model or mode, so the only thing missing is automatic approval. The message
    // prints "Grok" in lowercase.
    const auto grok = installed_client_arguments("grok", help_long_options(GROK_HELP), {}, {});
    ASSERT_TRUE(grok);
    EXPECT_EQ(no_auto_approval_text("Grok", *grok),
              "grok ne peut pas servir de worker d'écriture : le client installé n'accepte aucune option "
              "d'approbation automatique (--permission-mode, --always-approve) et demanderait l'accord d'une "
              "personne avant chaque commande ; worker non démarré");

    // A model or an effort the client cannot be told is refused, and the
    // checks of the worker table come first.
    const std::vector<std::tuple<std::string, std::string, Opt, Opt, std::string>> refused = {
        {"grok", GROK_HELP, {}, "high",
         "le client installé n'accepte pas l'option --reasoning-effort : le mode high ne peut pas lui être demandé"},
        {"zudar", "  --effort <l>\n", "opus", {},
         "le client installé n'accepte pas l'option --model : le modèle opus ne peut pas lui être demandé"},
        {"grok", GROK_HELP, {}, "max", "mode non supporté par ce client officiel"},
        {"kimi", GROK_HELP, {}, {}, "aucun profil worker lecture/écriture n'est défini pour cet agent"},
    };
    // In the "max" row the help lacks --reasoning-effort too, yet the unsupported mode is what
    // gets reported. The zudar help also lacks --permission-mode, but the error names only
    // --model, since a missing approval option is not an error in itself.
    for (const auto& [agent, help, model, mode, message] : refused) {
        auto launch = installed_client_arguments(agent, help_long_options(help), model, mode);
        ASSERT_FALSE(launch) << agent;
        EXPECT_EQ(launch.error(), message) << agent;
    }
}

// The second argument is only the label that opens the error text. Letters of either case, digits
// and the punctuation in the first value pass; a leading space or a non-ASCII letter does not.
TEST(ValidateProfileValue, ChecksLengthAndCharacters) {
    EXPECT_TRUE(validate_profile_value("Opus-4.1[1m]:x_y+z", "modèle"));
    EXPECT_EQ(validate_profile_value(" opus", "modèle").error(), "modèle de profil invalide");
    EXPECT_EQ(validate_profile_value("é", "mode").error(), "mode de profil invalide");
}

TEST(WorkerMark, IsWriteAndTheAgentName) {
    // The name is normalised as in the builders, so " Zudar " and "zudar" give the same mark.
    EXPECT_EQ(worker_mark_value(" Zudar "), "write:zudar");
    // The leading @ is what tmux requires of user-defined options.
    EXPECT_EQ(WORKER_MARK_OPTION, "@vorlane_worker");
}

// The semicolon is tmux's command separator. The agent name is one the builders accept, so the
// refusal concerns the target alone.
TEST(TmuxWorkerProfileMatches, RefusesABadTargetWithoutRunningTmux) {
    auto r = tmux_worker_profile_matches("a;b", "zudar");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cible tmux invalide");
}

}  // namespace
}  // namespace vorlane::pilot
