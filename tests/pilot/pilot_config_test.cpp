/*
 * Checks the configuration rules, the stop files that cancel a run, and the name derived from a
 * project path. Validation is driven by a table of single edits to a valid configuration. A run id
 * links the first two parts: validate and stop_file refuse a malformed one with the same message,
 * and request_stop writes the path that cancelled later looks for.
 */
#include "pilot/pilot_config.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "pilot/pilot_fixtures.hpp"
#include "support/fixtures.hpp"

namespace vorlane::pilot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vorlane::testing::read_file;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

TEST(PilotConfig, ValidateReturnsTheFirstProblem) {
    TempDir project;
    const std::string durations = "les durées doivent être strictement positives";
    // Each edit breaks at most one rule, and an empty message means the result is valid. Limits
    // are tried on both sides: 20 turns pass and 21 fail. Against a contract of 900 seconds,
    // 900500ms passes and 901s fails, so half a second over is tolerated. settle_for equal to
    // turn_timeout is already too long.
    const std::vector<std::pair<std::function<void(PilotConfig&)>, std::string>> cases = {
        {[](PilotConfig&) {}, ""},
        {[](PilotConfig& c) { c.run_id = ""; }, "identifiant de run invalide"},
        {[](PilotConfig& c) { c.run_id = "p 1"; }, "identifiant de run invalide"},
        {[](PilotConfig& c) { c.run_id = "pé"; }, "identifiant de run invalide"},
        {[&](PilotConfig& c) { c.project_dir = project.path() / "absent"; },
         "dossier projet introuvable : " + (project.path() / "absent").string()},
        {[](PilotConfig& c) { c.contract.objective = " \n\t"; }, "objectif vide"},
        {[](PilotConfig& c) { c.contract.allowed_paths = {}; }, "aucun chemin autorisé"},
        {[](PilotConfig& c) { c.contract.allowed_paths = {"src/", "../x"}; },
         "un chemin autorisé ne peut pas remonter avec .."},
        {[](PilotConfig& c) { c.max_turns = 0; }, "max_turns doit être compris entre 1 et 20"},
        {[](PilotConfig& c) { c.max_turns = 21; }, "max_turns doit être compris entre 1 et 20"},
        {[](PilotConfig& c) { c.max_turns = 20; }, ""},
        {[](PilotConfig& c) { c.total_timeout = 0s; }, durations},
        {[](PilotConfig& c) { c.turn_timeout = 0s; }, durations},
        {[](PilotConfig& c) { c.gate_timeout = 0s; }, durations},
        {[](PilotConfig& c) { c.poll_interval = 0s; }, durations},
        {[](PilotConfig& c) { c.settle_for = 0s; }, durations},
        {[](PilotConfig& c) { c.settle_for = c.turn_timeout; }, "settle_for doit être inférieur au timeout d'un tour"},
        {[](PilotConfig& c) { c.total_timeout = 900500ms; }, ""},
        {[](PilotConfig& c) { c.total_timeout = 901s; }, "la durée du pilote dépasse le contrat"},
        {[](PilotConfig& c) { c.contract.max_duration_secs = 0; }, "la durée du pilote dépasse le contrat"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Rebuilt for each case so that no edit leaks into the next one.
        PilotConfig c = testing::valid_config(project.path());
        cases[i].first(c);
        auto r = c.validate();
        EXPECT_EQ(r ? "" : r.error(), cases[i].second) << "case " << i;
    }
}

TEST(StopFiles, StopFileNamesTheRunInThePilotFolder) {
    EXPECT_EQ(*stop_file("/ws", "p-1_a"), fs::path("/ws/pilot/p-1_a.stop"));
    // The id becomes part of a file name, so "../x" has to be refused or the path would leave the
    // pilot folder.
    for (const char* bad : {"", "p 1", "pé", "../x"})
        EXPECT_EQ(stop_file("/ws", bad).error(), "identifiant de run invalide") << bad;
}

TEST(StopFiles, RequestStopWritesTheFileThatCancels) {
    TempDir ws;
    // The test creates no pilot folder, so request_stop has to make it.
    auto path = request_stop(ws.path(), "p7");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, ws.path() / "pilot" / "p7.stop");
    EXPECT_EQ(read_file(*path), "stop\n");
    EXPECT_TRUE(cancelled(*path));
    EXPECT_EQ(request_stop(ws.path(), "p 7").error(), "identifiant de run invalide");

    // A regular file stands where the workspace folder should be, so no pilot folder can be
    // created under it, and the failure comes back as an error value.
    write_file(ws.path() / "fichier", "x");
    auto blocked = request_stop(ws.path() / "fichier", "p7");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("création arrêt : ")) << blocked.error();
}

TEST(StopFiles, CancelledFollowsLinksAndTreatsTheUnreachableAsAbsent) {
    TempDir d;
    EXPECT_FALSE(cancelled(std::nullopt));
    EXPECT_FALSE(cancelled(d.path() / "absent"));
    fs::create_directory(d.path() / "dossier");
    // Existence alone decides: a directory cancels as well as a file, whatever it holds.
    EXPECT_TRUE(cancelled(d.path() / "dossier"));
    // The link exists but its target does not, and the target is what counts.
    fs::create_symlink(d.path() / "absent", d.path() / "pendant");
    EXPECT_FALSE(cancelled(d.path() / "pendant"));
    fs::create_symlink(d.path() / "dossier", d.path() / "lien");
    EXPECT_TRUE(cancelled(d.path() / "lien"));
}

TEST(ProjectName, IsTheLastComponentOrProject) {
    EXPECT_EQ(project_name("/home/u/demo"), "demo");
    EXPECT_EQ(project_name("/home/u/demo/"), "demo");
    EXPECT_EQ(project_name("/home/u/demo/."), "demo");
    EXPECT_EQ(project_name("/"), "project");
    // Neither the root nor a path that climbs back to it leaves a last component, hence the
    // fallback name.
    EXPECT_EQ(project_name("/home/.."), "project");
    // The byte 0xFF is never valid in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF
    // BD.
    EXPECT_EQ(project_name(fs::path("/tmp/d\xff")), "d\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorlane::pilot
