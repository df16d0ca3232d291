/*
 * Runs the plan subcommands of vorlane on small TOML plans in a temporary folder and compares exit
 * status, standard output and standard error, often byte for byte. A test typically writes its
 * plan with write_plan, hands the returned path to run_vorlane and checks the RunResult. The
 * content digest links the subcommands: validate prints it in its report, digest prints it alone,
 * and export-canonical emits the bytes it is computed from. Expected digests come from a run or
 * from hashing those bytes, so none is hard-coded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/digest.hpp"
#include "support/fixtures.hpp"

namespace vorlane::testing {
namespace {

// Compared whole, final newline included. The canonical alias accepted further down is absent from
// this text.
constexpr const char* kUsage = "usage : vorlane plan <validate|digest|export-canonical> <vorlane-work.toml>\n";

// review comes first but depends on two later tasks, so declared and execution order differ. The
// id design-document overflows its column, é is one character in two bytes, and design has no
// role.
const std::string kValidPlan =
    "version = \"2\"\n"
    "mission = \"Ajouter une fonction\"\n"
    "gate = [\"cargo test\"]\n"
    "allowed_paths = [\"src\"]\n"
    "cloud_tokens_max = 5000\n"
    "max_duration_min = 60\n"
    "require_human_approval = [\"write_files\", \"execute_commands\"]\n"
    "[[tasks]]\n"
    "id = \"review\"\n"
    "role = \"reviewer\"\n"
    "agent = \"zudar\"\n"
    "routing = \"budget\"\n"
    "fallback_agents = [\"grok\", \"kimi\"]\n"
    "depends_on = [\"impl\", \"design\"]\n"
    "[[tasks]]\n"
    "id = \"impl\"\n"
    "role = \"implementation\"\n"
    "agent = \"codex\"\n"
    "output = \"le code\"\n"
    "fallback_agents = [\"grok\"]\n"
    "[[tasks]]\n"
    "id = \"design-document\"\n"
    "role = \"architecte\"\n"
    "agent = \"é\"\n"
    "[[tasks]]\n"
    "id = \"design\"\n"
    "agent = \"grok\"\n";

class PlanCommand : public TempWorkspace {
protected:
    std::string write_plan(const std::string& name, const std::string& content) {
        const fs::path p = tmp_.path() / name;
        write_file(p, content);
        return p.string();
    }
};

TEST_F(PlanCommand, UsageGoesToStandardError) {
    const std::string file = write_plan("w.toml", kValidPlan);
    // Covers a missing subcommand, a missing file, an unknown name, a wrong case and a file in the
    // subcommand's place. The file itself is valid, so only the arguments can cause the refusal.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"plan"}, {"plan", "validate"}, {"plan", "check", file}, {"plan", "Validate", file}, {"plan", file}}) {
        const RunResult r = run_vorlane(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
    }
}

TEST_F(PlanCommand, ValidPlan) {
    // The surplus last argument must be ignored.
    const RunResult r = run_vorlane({"plan", "validate", write_plan("w.toml", kValidPlan), "ignoré"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // This output keeps its newline, which is why the expected text below adds none after the
    // digest.
    const std::string digest = run_vorlane({"plan", "digest", write_plan("w.toml", kValidPlan)}).out;
    // review waits for impl and design; the other three keep their declared order. Ids are padded
    // to 14 columns and agents to 6, counted in characters: é gets five spaces. impl has a
    // fallback agent but no routing, and its line shows no secours part.
    EXPECT_EQ(r.out,
              "📋 Work Plan « Ajouter une fonction » (v2) — 4 tâche(s), budget 5000 tk / 60 min\n"
              "🔏 content_sha256=" + digest +
              "✅ VALIDE. Ordre d'exécution : impl → design-document → design → review\n"
              "   • review         [zudar ] reviewer → —  ⟵ impl, design · secours grok,kimi\n"
              "   • impl           [codex ] implementation → le code\n"
              "   • design-document [é     ] architecte → —\n"
              "   • design         [grok  ]  → —\n"
              "   🔒 validation humaine requise : write_files, execute_commands\n");
}

TEST_F(PlanCommand, InvalidPlanListsItsProblems) {
    // One short plan breaks five rules at once, so the report must collect every problem instead
    // of stopping at the first. max_turns is 21, one above the limit of 20.
    const std::string file = write_plan("w.toml", "version = \"1\"\n[[tasks]]\nid = \"a\"\nagent = \"codex\"\n"
                                                  "depends_on = [\"b\"]\nmax_turns = 21\n");
    const RunResult r = run_vorlane({"plan", "validate", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string digest = run_vorlane({"plan", "digest", file}).out;
    EXPECT_EQ(r.out,
              "📋 Work Plan «  » (v1) — 1 tâche(s), budget 0 tk / 0 min\n"
              "🔏 content_sha256=" + digest +
              "❌ 5 problème(s) :\n"
              "   • mission manquante\n"
              "   • tâche « a » sans commande de vérification (gate)\n"
              "   • tâche « a » sans chemin autorisé\n"
              "   • tâche « a » dépasse la limite de 20 tours\n"
              "   • tâche « a » dépend d'un id inconnu « b »\n");
    // The digest does not validate.
    const RunResult d = run_vorlane({"plan", "digest", file});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
}

TEST_F(PlanCommand, DigestIsTheSha256OfTheExportedBytes) {
    // Besides the full plan, tries an empty one and a mission holding a non-ASCII letter, an
    // escaped quote, an escaped backslash and a raw tab, where canonical escaping matters.
    for (const std::string& content : {kValidPlan, std::string(), std::string("mission = \"é\\\"\\\\\t\"\n")}) {
        const std::string file = write_plan("w.toml", content);
        const RunResult digest = run_vorlane({"plan", "digest", file});
        const RunResult exported = run_vorlane({"plan", "export-canonical", file});
        const RunResult alias = run_vorlane({"plan", "canonical", file});
        ASSERT_EQ(exported.status, 0);
        // Must stop the test here: back() on an empty string is undefined.
        ASSERT_FALSE(exported.out.empty());
        ASSERT_EQ(exported.out.back(), '\n');
        // The final newline belongs to the output, not to the hashed bytes.
        const std::string canonical = exported.out.substr(0, exported.out.size() - 1);
        EXPECT_EQ(digest.out, digest::sha256_hex(canonical) + "\n");
        EXPECT_EQ(exported.err, "content_sha256=" + digest::sha256_hex(canonical) + "\n");
        EXPECT_EQ(alias.status, exported.status);
        EXPECT_EQ(alias.out, exported.out);
        EXPECT_EQ(alias.err, exported.err);
    }
}

TEST_F(PlanCommand, UnreadableFiles) {
    const RunResult missing = run_vorlane({"plan", "digest", (tmp_.path() / "absent.toml").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("erreur : ")) << missing.err;

    // The byte 0xff can't occur in UTF-8, so the file exists but its text can't be accepted.
    const RunResult binary = run_vorlane({"plan", "validate", write_plan("b.toml", "mission = \"\xff\"\n")});
    EXPECT_EQ(binary.status, 1);
    EXPECT_EQ(binary.out, "");
    EXPECT_TRUE(binary.err.starts_with("erreur : ")) << binary.err;
}

TEST_F(PlanCommand, ControlCharactersOfThePlanAreShownEscaped) {
    // A mission that would set the window title and clear the screen, an id
    // that would move the cursor.
    const std::string file = write_plan("w.toml", "version = \"1\"\nmission = \"x\x1b]0;pwned\x07\x1b[2J\"\n"
                                                  "gate = [\"cargo test\"]\nallowed_paths = [\"src\"]\n"
                                                  "[[tasks]]\nid = \"t\x1b[H\"\nagent = \"codex\"\n");
    const RunResult r = run_vorlane({"plan", "validate", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("📋 Work Plan « x\\u001b]0;pwned\\u0007\\u001b[2J » (v1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   • id de tâche non portable : t\\u001b[H\n"), std::string::npos) << r.out;
}

TEST_F(PlanCommand, WhatIsNotAPlainPlanFileIsRefusedWithoutWaiting) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    const std::string fifo = (tmp_.path() / "plan.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A single TOML comment of 4194304 + 3 bytes, just over 4 MiB: its syntax is fine, so size is
    // the only ground for refusal.
    const std::string big = write_plan("big.toml", "# " + std::string(4 * 1024 * 1024, 'x') + "\n");
    const struct {
        std::string path, err;
    } cases[] = {
        {fifo, "erreur : le Work Plan « " + fifo + " » n'est pas un fichier ordinaire\n"},
        {"/dev/zero", "erreur : le Work Plan « /dev/zero » n'est pas un fichier ordinaire\n"},
        {tmp_.path().string(), "erreur : le Work Plan « " + tmp_.path().string() + " » n'est pas un fichier ordinaire\n"},
        {big, "erreur : le Work Plan « " + big + " » dépasse la taille maximale de 4 Mio\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_vorlane({"plan", "validate", c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(PlanCommand, WritesNothingToTheWorkspace) {
    const std::string file = write_plan("w.toml", kValidPlan);
    for (const char* sub : {"validate", "digest", "export-canonical"}) run_vorlane({"plan", sub, file});
    // The plans sit beside root(), not in it, so the folder would exist only if a command had
    // created it.
    EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace vorlane::testing
