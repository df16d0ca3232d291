// The Dozezariz view's state file: normalisation, the interrupted run after a
// restart, and whole private writes.
#include "orch_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "diagnostics/journey.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/syscall_faults.hpp"

namespace vorlane::desktop::orch_state {
namespace {

namespace fs = std::filesystem;

// Puts OrchUiState values through normalize, save and load in a temporary workspace, then checks
// the returned fields as well as the bytes, mode and names on disk. state() fills a valid value
// whose status the caller picks, so a test changes just the fields it is about. The file tests
// save under root() and read back through orch_ui_state_load(), which takes no path and so relies
// on the fixture having set up the workspace. Where timestamps matter, a clock::Override is in
// place before the load. The journey cases also depend on order: consultation, saved state, later
// journey steps, then the load.
OrchUiState state(std::string status) {
    OrchUiState s;
    s.schema = std::string(kSchema);
    s.project_id = "atelier-vorlane";
    s.task = "Écrire la page";
    s.selected_agents = {"codex", "qwen"};
    s.status = std::move(status);
    s.updated_at = 42;
    return s;
}

// A failed stat is reported and leaves the zeroed struct, so the result is 0 and a comparison with
// 0600 fails as well. The mask drops the file type bits and keeps the permissions.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(OrchUiStateNormalize, CleansEachFieldAsStored) {
    OrchUiState s = state("Running");
    s.schema = "autre";
    s.project_id = std::string(200, 'a');
    // " codex " is trimmed first, which makes the later "codex" a duplicate; "cuda" and "hal" are
    // dropped. What remains keeps its first-seen order: codex, zudar.
    s.selected_agents = {" codex ", "zudar", "codex", "cuda", "hal"};
    // The explicit length 3 carries the NUL into the string; a bare literal would stop at "a". The
    // NUL is removed before the cut to 12000: "ab" plus 11998 'e'. Cutting first would leave one
    // character fewer.
    s.task = std::string("a\0b", 3) + std::string(12000, 'e');
    s.last_event = OrchUiEvent{7, "ERROR", "code interdit/ok:1", "voir http://x.test"};
    const OrchUiState n = normalize(s);
    EXPECT_EQ(n.schema, "vorlane-orch-ui-state-v1");
    EXPECT_EQ(n.project_id, std::string(120, 'a'));
    EXPECT_EQ(n.selected_agents, (std::vector<std::string>{"codex", "zudar"}));
    EXPECT_EQ(n.task, "ab" + std::string(11998, 'e'));
    // Status names match by exact case: "Running" is not "running", so it falls back to idle.
    EXPECT_EQ(n.status, "idle");
    EXPECT_EQ(n.updated_at, 42u);
    ASSERT_TRUE(n.last_event);
    EXPECT_EQ(n.last_event->level, "info");
    // The space and the slash are dropped from the code while the colon stays.
    EXPECT_EQ(n.last_event->code, "codeinterditok:1");
    EXPECT_EQ(n.last_event->timestamp, 7u);
    EXPECT_EQ(n.last_event->message.find("http"), std::string::npos);

    OrchUiState wide = state("draft");
    wide.task.clear();
    // "é" takes two bytes in UTF-8, so 12001 of them make 24002 bytes. The limit counts
    // characters, not bytes: 12000 remain, which is 24000 bytes, and no character is split.
    for (int i = 0; i < 12001; ++i) wide.task += "é";
    const OrchUiState cut = normalize(wide);
    EXPECT_EQ(cut.task.size(), 12000u * 2);
    EXPECT_EQ(cut.status, "draft");
}

class OrchUiStateFile : public testing::TempWorkspace {
protected:
    fs::path file() const { return file_path(root()); }
};

TEST_F(OrchUiStateFile, SavesWholePrivateIndentedAndWithoutBackup) {
    // The workspace folder does not exist yet, so the first save has to create the directories
    // too.
    ASSERT_FALSE(fs::exists(root()));
    auto saved = save(root(), state("draft"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode_of(file()), 0600u);
    // The comparison is byte for byte: key order, two-space indent, accents written unescaped,
    // null for a missing event and no final newline.
    EXPECT_EQ(testing::read_file(file()),
              "{\n  \"schema\": \"vorlane-orch-ui-state-v1\",\n  \"projectId\": \"atelier-vorlane\",\n"
              "  \"task\": \"Écrire la page\",\n  \"selectedAgents\": [\n    \"codex\",\n    \"qwen\"\n  ],\n"
              "  \"status\": \"draft\",\n  \"updatedAt\": 42,\n  \"lastEvent\": null\n}");
    // This second save replaces an existing file, which is when a backup could appear; the
    // directory listing below therefore covers an overwrite too.
    OrchUiState empty = state("idle");
    empty.selected_agents.clear();
    ASSERT_TRUE(save(root(), empty));
    EXPECT_NE(testing::read_file(file()).find("\"selectedAgents\": [],"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"ui-state.json"}));
}

TEST_F(OrchUiStateFile, ARunningStateLoadsInterruptedOnceAndIsSavedSo) {
    for (std::string status : {"queued", "running", "cancelling"}) {
        ASSERT_TRUE(save(root(), state(status)));
        // The clock is moved an hour ahead and stays fixed, so the restart event's timestamp can
        // be compared exactly with now.
        clock::Override at(message::now_stamp() + 3600);
        const std::uint64_t now = message::now_stamp();
        const OrchUiState loaded = orch_ui_state_load();
        EXPECT_EQ(loaded.status, "interrupted");
        ASSERT_TRUE(loaded.last_event);
        EXPECT_EQ(loaded.last_event->level, "warning");
        EXPECT_EQ(loaded.last_event->code, "interrupted_on_restart");
        EXPECT_EQ(loaded.last_event->message,
                  "Mission interrompue par la fermeture de Vorlane ; aucune relance automatique.");
        EXPECT_EQ(loaded.last_event->timestamp, now);
        // The restart changes the status and the event but leaves updated_at at its saved 42.
        EXPECT_EQ(loaded.updated_at, 42u);
        // Reading the file again shows that the interrupted status was written back, not just
        // returned.
        EXPECT_EQ(load(root()).status, "interrupted");
        EXPECT_EQ(mode_of(file()), 0600u);
        // A later load keeps the first restart event.
        at.advance(std::chrono::seconds(10));
        // The status on disk is now "interrupted", no longer one of the three running ones, so a
        // load ten seconds later must not stamp a new event.
        EXPECT_EQ(orch_ui_state_load().last_event->timestamp, now);
    }
}

TEST_F(OrchUiStateFile, OtherStatesLoadAsTheyAreAndUnreadableFilesAsTheDefault) {
    ASSERT_TRUE(save(root(), state("preflight")));
    EXPECT_EQ(orch_ui_state_load().status, "preflight");

    // The complete JSON texts here say "running", so a file that was wrongly accepted would load
    // as interrupted instead of idle. They fail on another schema, a missing task and a negative
    // updatedAt; the last text is cut-off JSON.
    const std::string foreign = R"({"schema":"autre","projectId":"","task":"","selectedAgents":[],"status":"running","updatedAt":0})";
    for (const std::string& text :
         {foreign, std::string(R"({"schema":"vorlane-orch-ui-state-v1","projectId":"","selectedAgents":[],"status":"running","updatedAt":0})"),
          std::string(R"({"schema":"vorlane-orch-ui-state-v1","projectId":"","task":"","selectedAgents":[],"status":"running","updatedAt":-1})"),
          std::string("{")}) {
        testing::write_file(file(), text);
        const OrchUiState loaded = orch_ui_state_load();
        EXPECT_EQ(loaded.status, "idle") << text;
        EXPECT_EQ(loaded.task, "");
        EXPECT_FALSE(loaded.last_event);
        EXPECT_EQ(testing::read_file(file()), text) << "a default load writes nothing";
    }
    fs::remove(file());
    EXPECT_EQ(orch_ui_state_load().schema, "vorlane-orch-ui-state-v1");
    EXPECT_FALSE(fs::exists(file()));
}

// The page saved its state when the consultation ended; what came after (a
// GO, a build, its end, a kill during it) is told by the build's journey.
TEST_F(OrchUiStateFile, TheRestoredStateSaysWhatTheBuildJourneyRecordsSince) {
    namespace j = journey;
    using Steps = void (*)(const fs::path&);
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers. A failed ASSERT
        // inside one returns from that lambda alone; the checks after it in the loop still run.
        Steps steps;
        const char* status;
        const char* level;
        const char* code;
        const char* message;
    } cases[] = {
        {"GO given", [](const fs::path& r) { ASSERT_TRUE(j::authorize(r, "c1", "m1")); },
         "interrupted", "warning", "ORCH-GO-GIVEN", "GO donné ; la construction m1 n'a pas démarré."},
        {"build started",
         [](const fs::path& r) {
             ASSERT_TRUE(j::authorize(r, "c1", "m1"));
             ASSERT_TRUE(j::mark_building(r, "c1", "m1"));
         },
         "running", "info", "ORCH-BUILD-STARTED", "GO donné ; construction m1 démarrée · 0/0 tâche(s)."},
        {"killed during the build, paused at the next start",
         [](const fs::path& r) {
             ASSERT_TRUE(j::authorize(r, "c1", "m1"));
             ASSERT_TRUE(j::mark_building(r, "c1", "m1"));
             // The 1 and 2 come back in the expected message as "1/2 tâche(s)", and the reason
             // text is quoted there too.
             ASSERT_TRUE(j::reconcile_interrupted(r, "c1", "m1", 1, 2, 1, std::nullopt, "process_interrupted"));
         },
         "interrupted", "warning", "ORCH-BUILD-INTERRUPTED",
         "Construction m1 interrompue · 1/2 tâche(s) : process_interrupted ; reprise possible."},
        {"green",
         [](const fs::path& r) {
             ASSERT_TRUE(j::authorize(r, "c1", "m1"));
             ASSERT_TRUE(j::mark_building(r, "c1", "m1"));
             ASSERT_TRUE(j::finish(r, "c1", "m1", true, 2, 2, 2, std::nullopt, std::nullopt));
         },
         "succeeded", "success", "ORCH-BUILD-GREEN", "Construction m1 verte · 2/2 tâche(s)."},
        {"cancelled",
         [](const fs::path& r) {
             ASSERT_TRUE(j::authorize(r, "c1", "m1"));
             ASSERT_TRUE(j::mark_building(r, "c1", "m1"));
             ASSERT_TRUE(j::cancel_build(r, "c1", "m1", 1, 2, 1, std::nullopt));
         },
         "cancelled", "warning", "ORCH-CANCELLED", "Construction m1 annulée · 1/2 tâche(s)."},
        // A GO that did not happen gives the consultation back: its event stays.
        {"GO released",
         [](const fs::path& r) {
             ASSERT_TRUE(j::authorize(r, "c1", "m1"));
             ASSERT_TRUE(j::release_authorization(r, "c1", "m1"));
         },
         "succeeded", "success", "ORCH-CONSULTED", "Consultation terminée et synthèse scellée ; GO non exécuté."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wiping the workspace keeps the previous case's journey and state out of this one.
        fs::remove_all(root());
        clock::Override at(1'800'000'000);
        auto consulted = j::JourneyState::consulted("c1", "atelier-vorlane", "o1", std::string(64, 'a'),
                                                    std::string(64, 'b'), std::string(64, 'c'), 1'800'000'000,
                                                    1'800'000'900);
        ASSERT_TRUE(consulted);
        ASSERT_TRUE(j::persist_consulted(root(), *consulted));
        OrchUiState saved = state("succeeded");
        saved.last_event = OrchUiEvent{1'800'000'000, "success", "ORCH-CONSULTED",
                                       "Consultation terminée et synthèse scellée ; GO non exécuté."};
        ASSERT_TRUE(save(root(), saved));
        // The steps must be later than the saved event: they are recorded at 1'800'000'005 against
        // its 1'800'000'000. An older journey would be ignored, as the second loop shows.
        at.advance(std::chrono::seconds(5));
        c.steps(root());
        at.advance(std::chrono::seconds(60));  // the window starts again
        const OrchUiState loaded = orch_ui_state_load();
        EXPECT_EQ(loaded.status, c.status);
        ASSERT_TRUE(loaded.last_event);
        EXPECT_EQ(loaded.last_event->level, c.level);
        EXPECT_EQ(loaded.last_event->code, c.code);
        EXPECT_EQ(loaded.last_event->message, c.message);
        // The journey replaces the status and the last event; the task still comes from the saved
        // state.
        EXPECT_EQ(loaded.task, "Écrire la page");
    }

    // A journey older than the state's last event (a consultation since), or
    // of another project, tells nothing.
    for (const char* project : {"atelier-vorlane", "autre-projet"}) {
        SCOPED_TRACE(project);
        fs::remove_all(root());
        clock::Override at(1'800'000'000);
        auto consulted = j::JourneyState::consulted("c1", project, "o1", std::string(64, 'a'), std::string(64, 'b'),
                                                    std::string(64, 'c'), 1'800'000'000, 1'800'000'900);
        ASSERT_TRUE(j::persist_consulted(root(), *consulted));
        ASSERT_TRUE(j::authorize(root(), "c1", "m1"));
        OrchUiState saved = state("failed");
        // Each project isolates one reason to ignore the journey, recorded at 1'800'000'000. For
        // the same project the saved event is ten seconds newer. For the other project the event
        // is far older, so the project mismatch alone must keep it.
        const std::uint64_t later = std::string_view(project) == "autre-projet" ? 1'700'000'000 : 1'800'000'010;
        saved.last_event = OrchUiEvent{later, "error", "ORCH-FAILED", "échec"};
        ASSERT_TRUE(save(root(), saved));
        EXPECT_EQ(orch_ui_state_load().last_event->code, "ORCH-FAILED");
    }
}

TEST_F(OrchUiStateFile, TheTaskIsNeverReadableByOthersEvenBeforeTheSwap) {
    // The task text is the user's: the new content must be private while it
    // still waits under its temporary name. Renames and removals are made to
    // fail in a child so that the temporary file stays to be looked at.
    ASSERT_TRUE(save(root(), state("draft")));
    const int code = testing::exit_code_with_failing(
        {SYS_rename, SYS_renameat, SYS_renameat2, SYS_unlink, SYS_unlinkat}, EIO, [&] {
            ::umask(022);
            // Under umask 022 a file created with the usual 0666 would end up 0644, so the 0600
            // checked below must come from save itself.
            OrchUiState secret = state("draft");
            secret.task = "Tâche confidentielle";
            return save(root(), secret) ? 1 : 0;
        });
    ASSERT_EQ(code, 0) << "1 saved despite the failed renames, 3 no fault, -1 no exit";
    EXPECT_NE(testing::read_file(file()).find("Écrire la page"), std::string::npos) << "the previous file is kept";
    int waiting = 0;
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
        if (e.path() == file()) continue;
        // Matching on the secret text picks out the new content whatever its temporary name is.
        if (testing::read_file(e.path()).find("Tâche confidentielle") == std::string::npos) continue;
        ++waiting;
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    // Without this count the mode check above could pass by never meeting a temporary file.
    EXPECT_EQ(waiting, 1);
}

}  // namespace
}  // namespace vorlane::desktop::orch_state
