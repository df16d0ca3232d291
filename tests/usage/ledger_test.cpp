#include "usage/ledger.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"
#include "workspace/writer_faults.hpp"
#include "support/clock.hpp"

namespace vorlane::usage_ledger {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A valid, sealed observation of a given time, told apart by `n`.
UsageObservation sealed(std::uint64_t recorded_at, std::uint64_t n) {
    UsageObservation o;
    o.schema = std::string(kObservationSchema);
    o.observation_id = "uo" + std::to_string(n);
    o.recorded_at = recorded_at;
    o.project_id = "demo";
    o.run_id = "r" + std::to_string(n);
    o.intent = "workplan";
    o.task_class = "simple";
    o.agents = {"codex"};
    o.terminal_status = "succeeded";
    o.gate_success = true;
    o.monthly_cost_status = "known";
    o.token_kind = "unknown";
    o.surface = "workplan";
    o.arrangement = "codex";
    o.observation_sha256 = *o.compute_sha256();
    return o;
}

std::string line_of(const UsageObservation& o) { return *o.to_line() + "\n"; }

std::vector<std::string> ids_of(const std::vector<UsageObservation>& list) {
    std::vector<std::string> ids;
    for (const auto& o : list) ids.push_back(o.observation_id);
    return ids;
}

class UsageLedger : public testing::TempWorkspace {
protected:
    fs::path file() const { return ledger_file(root()); }

    static UsageObservationInput input() {
        UsageObservationInput in;
        in.project_id = "demo";
        in.run_id = "plan-7";
        in.intent = "workplan";
        in.task_class = "hard";
        in.agents = {"codex", "zudar"};
        in.terminal_status = "succeeded";
        in.monthly_cost_status = "known";
        in.surface = "workplan";
        in.turns_total = 3;
        in.gate_runs = 2;
        in.retries = 1;
        in.gate_success = true;
        return in;
    }

    void plant(const std::string& content) {
        fs::create_directories(ledger_dir(root()));
        write_file(file(), content);
    }

    // Observations of recorded_at first, first + 1, ... in file order.
    static std::string lines(std::uint64_t first, std::uint64_t count, std::uint64_t id_base = 0) {
        std::string out;
        for (std::uint64_t i = 0; i < count; ++i) out += line_of(sealed(first + i, id_base + i));
        return out;
    }

    std::vector<std::string> file_lines() const {
        const std::string content = read_file(file());
        std::vector<std::string> out;
        for (auto l : text::lines(content)) out.emplace_back(l);
        if (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
};

TEST_F(UsageLedger, FirstRecordCreatesTheLedgerWithOneLine) {
    ASSERT_FALSE(fs::exists(ledger_dir(root())));
    const std::uint64_t before = message::now_stamp();
    auto o = record(root(), input());
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(read_file(file()), line_of(*o));
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(ledger_dir(root()) / ".usage-ledger.lease"));

    EXPECT_EQ(o->schema, kObservationSchema);
    ASSERT_TRUE(o->observation_id.starts_with("uo"));
    EXPECT_TRUE(text::parse_u64(o->observation_id.substr(2)));
    EXPECT_GE(o->recorded_at, before);
    EXPECT_LE(o->recorded_at, message::now_stamp());
    EXPECT_FALSE(o->raw_content_stored || o->personal_paths_stored);
    EXPECT_TRUE(o->validate());

    auto listed = list(root(), 20);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].to_line(), o->to_line());
}

TEST_F(UsageLedger, RecordCleansTheCallersDescription) {
    struct Case {
        const char* name;
        std::function<void(UsageObservationInput&)> change;
        std::function<void(const UsageObservation&)> check;
    };
    const std::vector<Case> cases = {
        {"agents cleaned, sorted, deduplicated; arrangement derived",
         [](auto& in) { in.agents = {" Zudar", "zudar", "codex"}; },
         [](const auto& o) {
             EXPECT_EQ(o.agents, (std::vector<std::string>{"codex", "zudar"}));
             EXPECT_EQ(o.arrangement, "codex+zudar");
         }},
        {"given arrangement filtered", [](auto& in) { in.arrangement = " Codex + Zudar "; },
         [](const auto& o) { EXPECT_EQ(o.arrangement, "codex+zudar"); }},
        {"arrangement of asterisks", [](auto& in) { in.arrangement = "****"; },
         [](const auto& o) { EXPECT_EQ(o.arrangement, ""); }},
        {"given arrangement cut to 200", [](auto& in) { in.arrangement = std::string(250, 'A'); },
         [](const auto& o) { EXPECT_EQ(o.arrangement, std::string(200, 'a')); }},
        {"surface with a capital", [](auto& in) { in.surface = "Orch"; },
         [](const auto& o) { EXPECT_EQ(o.surface, "unknown"); }},
        {"known surface kept", [](auto& in) { in.surface = "local_construct"; },
         [](const auto& o) { EXPECT_EQ(o.surface, "local_construct"); }},
        {"token kind with a capital, counts kept",
         [](auto& in) {
             in.token_kind = "Measured";
             in.measured_prompt_tokens = 120;
             in.measured_generated_tokens = 30;
         },
         [](const auto& o) {
             EXPECT_EQ(o.token_kind, "unknown");
             EXPECT_EQ(o.measured_prompt_tokens, 120u);
             EXPECT_EQ(o.measured_generated_tokens, 30u);
         }},
        {"empty token kind", [](auto& in) { in.token_kind = ""; },
         [](const auto& o) { EXPECT_EQ(o.token_kind, "unknown"); }},
        {"estimated token kind", [](auto& in) { in.token_kind = "estimated"; },
         [](const auto& o) { EXPECT_EQ(o.token_kind, "estimated"); }},
        {"quotas cleaned",
         [](auto& in) {
             in.quota_before = " Healthy ";
             in.quota_after = "full";
         },
         [](const auto& o) {
             EXPECT_EQ(o.quota_before, "healthy");
             EXPECT_FALSE(o.quota_after);
         }},
        {"elapsed from the two times",
         [](auto& in) {
             in.started_at = 100;
             in.finished_at = 142;
         },
         [](const auto& o) { EXPECT_EQ(o.elapsed_secs, 42u); }},
        {"start after the end",
         [](auto& in) {
             in.started_at = 200;
             in.finished_at = 142;
         },
         [](const auto& o) { EXPECT_EQ(o.elapsed_secs, 0u); }},
        {"no start", [](auto& in) { in.finished_at = 142; },
         [](const auto& o) { EXPECT_EQ(o.elapsed_secs, 0u); }},
        {"ids cleaned",
         [](auto& in) {
             in.project_id = " Projet Démo! ";
             in.run_id = "Plan:7";
             in.execution_id = "EX-1";
         },
         [](const auto& o) {
             EXPECT_EQ(o.project_id, "projetdmo");
             EXPECT_EQ(o.run_id, "plan7");
             EXPECT_EQ(o.execution_id, "ex-1");
         }},
        {"counts copied",
         [](auto& in) {
             in.failovers = 4;
             in.human_interventions = 5;
             in.gate_success = false;
             in.terminal_status = "paused";
         },
         [](const auto& o) {
             EXPECT_EQ(o.turns_total, 3u);
             EXPECT_EQ(o.gate_runs, 2u);
             EXPECT_EQ(o.retries, 1u);
             EXPECT_EQ(o.failovers, 4u);
             EXPECT_EQ(o.human_interventions, 5u);
             EXPECT_FALSE(o.gate_success);
             EXPECT_EQ(o.terminal_status, "paused");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageObservationInput in = input();
        c.change(in);
        auto o = record(root(), in);
        ASSERT_TRUE(o) << o.error();
        c.check(*o);
        // What was returned is what was stored.
        EXPECT_EQ(file_lines().back() + "\n", line_of(*o));
    }
    EXPECT_EQ(list(root(), 200).size(), cases.size());
}

TEST_F(UsageLedger, RefusedRecordingsWriteNothing) {
    const std::string existing = lines(1, 1);
    plant(existing);
    const std::vector<std::string> nine = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    std::vector<std::string> eight_long;
    for (char c = 'a'; c < 'i'; ++c) eight_long.push_back(std::string(30, c));
    struct Case {
        const char* name;
        std::function<void(UsageObservationInput&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"unknown intent", [](auto& in) { in.intent = "deploy"; }, "intention d'observation inconnue"},
        {"unknown task class", [](auto& in) { in.task_class = "Hard"; }, "classe de tâche d'observation inconnue"},
        {"unknown terminal status", [](auto& in) { in.terminal_status = "done"; },
         "statut terminal d'observation inconnu"},
        {"unknown monthly cost", [](auto& in) { in.monthly_cost_status = ""; }, "statut de coût mensuel inconnu"},
        {"nine agents", [&](auto& in) { in.agents = nine; }, "agents d'observation hors bornes"},
        {"no agent", [](auto& in) { in.agents.clear(); }, "agents d'observation hors bornes"},
        {"an empty agent", [](auto& in) { in.agents = {"codex", " ** "}; }, "agent d'observation vide"},
        {"agent checked before project", [](auto& in) {
             in.agents = {"*"};
             in.project_id = "*";
         },
         "agent d'observation vide"},
        {"derived arrangement too long", [&](auto& in) { in.agents = eight_long; },
         "arrangement d'observation trop long"},
        {"empty project", [](auto& in) { in.project_id = "***"; }, "projet d'observation vide"},
        {"empty run", [](auto& in) { in.run_id = ""; }, "run d'observation vide"},
        {"empty execution", [](auto& in) { in.execution_id = "  "; }, "execution d'observation vide"},
    };
    for (const auto& c : cases) {
        UsageObservationInput in = input();
        c.change(in);
        auto o = record(root(), in);
        ASSERT_FALSE(o) << c.name;
        EXPECT_EQ(o.error(), c.expected) << c.name;
    }
    EXPECT_EQ(read_file(file()), existing);
    // The lock was given back on every refusal.
    EXPECT_FALSE(fs::exists(ledger_dir(root()) / ".usage-ledger.lease"));
    EXPECT_TRUE(record(root(), input()));
}

// Only a regular file holds observations: whatever else stands at the
// ledger's path is refused at once, and the observation is not told stored.
TEST_F(UsageLedger, SomethingOtherThanAFileAtTheLedgerIsRefusedWithoutBlocking) {
    testing::TempDir outside;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
        // A dangling link out of the workspace: the append would create its target there.
        {"dangling link", [&outside](const fs::path& p) { fs::create_symlink(outside / "observations.jsonl", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ledger_dir(root()));
        fs::create_directories(ledger_dir(root()));
        c.plant(file());
        auto o = record(root(), input());
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), "« observations.jsonl » n'est pas un fichier ordinaire (" + file().string() + ")");
        EXPECT_TRUE(list(root(), 10).empty());
        EXPECT_FALSE(fs::exists(outside / "observations.jsonl"));
        EXPECT_FALSE(fs::exists(ledger_dir(root()) / ".usage-ledger.lease"));
    }
}

TEST_F(UsageLedger, ListSkipsUnreadableLinesAndOrdersNewestFirst) {
    auto broken = sealed(50, 90);
    broken.retries = 9;  // changed after sealing
    std::string dup = line_of(sealed(60, 91));
    dup.insert(1, R"("observation_id":"uo99",)");
    std::string crlf = line_of(sealed(4, 5));
    crlf.insert(crlf.size() - 1, "\r");
    std::string last = line_of(sealed(2, 6));
    last.pop_back();  // no line feed at the end
    plant(line_of(sealed(5, 1)) + "not json\n" + line_of(sealed(7, 2)) + "\n" + line_of(broken) + dup +
          line_of(sealed(7, 3)) + R"({"schema":"vorlane.usage-observation.v1"})" "\n" + line_of(sealed(3, 4)) +
          crlf + last);

    EXPECT_EQ(ids_of(list(root(), 20)), (std::vector<std::string>{"uo2", "uo3", "uo1", "uo5", "uo4", "uo6"}));
    EXPECT_EQ(ids_of(list(root(), 0)), (std::vector<std::string>{"uo2"}));
    EXPECT_EQ(ids_of(list(root(), 3)), (std::vector<std::string>{"uo2", "uo3", "uo1"}));

    // A line that is not UTF-8, first or in the middle, is skipped alone; a
    // line over the bound too. A missing ledger reads as empty.
    std::string bad_first = line_of(sealed(1, 1));
    bad_first.insert(20, "\xFF");
    std::string too_long = line_of(sealed(9, 9));
    too_long.insert(1, R"("pad":")" + std::string(files::kMaxLineBytes, 'x') + R"(",)");
    plant(bad_first + line_of(sealed(1, 3)) + "\xFF\n" + too_long + line_of(sealed(2, 2)));
    EXPECT_EQ(ids_of(list(root(), 20)), (std::vector<std::string>{"uo2", "uo3"}));
    fs::remove(file());
    EXPECT_TRUE(list(root(), 20).empty());
}

TEST_F(UsageLedger, ListWindowIsCappedAtTenThousand) {
    plant(lines(1, 10001));
    const auto all = list(root(), 20000);
    ASSERT_EQ(all.size(), 10000u);
    EXPECT_EQ(all.front().recorded_at, 10001u);
    EXPECT_EQ(all.back().recorded_at, 2u);
}

// Past its bound the ledger is cut well below it, so that the recordings
// that follow append alone: at the bound a recording costs what it costs below.
TEST_F(UsageLedger, RecordPrunesWellBelowTheBoundThroughARename) {
    auto broken = sealed(9000, 9000);
    broken.gate_success = false;
    // 5000 valid observations in descending time, with two lines that do not count.
    std::string content = "garbage\n" + line_of(broken);
    for (std::uint64_t t = 5000; t >= 1; --t) content += line_of(sealed(t, t));
    plant(content);
    struct stat before{};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);

    auto o = record(root(), input());
    ASSERT_TRUE(o) << o.error();
    const auto kept = file_lines();
    ASSERT_EQ(kept.size(), kPrunedObservations);
    std::uint64_t previous = 0;
    for (const auto& l : kept) {
        auto read = UsageObservation::from_line(l);
        ASSERT_TRUE(read && read->validate()) << l;
        EXPECT_GE(read->recorded_at, previous);
        previous = read->recorded_at;
    }
    EXPECT_EQ(UsageObservation::from_line(kept.front())->observation_id, "uo502");  // the 501 oldest went
    EXPECT_EQ(kept.back() + "\n", line_of(*o));

    // A new file took the ledger's place; nothing else is left in the folder.
    struct stat after{};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ledger_dir(root()))) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"observations.jsonl"}));

    // Up to the bound again, the recordings only append.
    const std::string pruned = read_file(file());
    std::string appended;
    for (std::size_t n = kPrunedObservations; n < kKeptObservations; ++n) {
        auto next = record(root(), input());
        ASSERT_TRUE(next) << next.error();
        appended += line_of(*next);
    }
    EXPECT_TRUE(read_file(file()) == pruned + appended) << "rewritten below the bound";
    struct stat last{};
    ASSERT_EQ(::stat(file().c_str(), &last), 0);
    EXPECT_EQ(last.st_ino, after.st_ino);
}

TEST_F(UsageLedger, ALedgerReachingExactlyFiveThousandIsNotRewritten) {
    const std::string content = lines(1, 4999) + "garbage\n";
    plant(content);
    auto o = record(root(), input());
    ASSERT_TRUE(o) << o.error();
    EXPECT_TRUE(read_file(file()) == content + line_of(*o)) << "the ledger was rewritten";
}

TEST_F(UsageLedger, PruneKeepsTheLaterOfEqualTimesAndPassesOverANonUtf8Line) {
    // 5001 observations of one time: the first ones in the file are dropped.
    std::string content;
    for (std::uint64_t n = 0; n <= 5000; ++n) content += line_of(sealed(10, n));
    plant(content);
    ASSERT_TRUE(prune(root()));
    const auto kept = file_lines();
    ASSERT_EQ(kept.size(), kPrunedObservations);
    EXPECT_EQ(UsageObservation::from_line(kept.front())->observation_id, "uo501");
    EXPECT_EQ(UsageObservation::from_line(kept.back())->observation_id, "uo5000");

    // A line that does not read no longer hides the whole ledger from the
    // prune: the valid lines are counted and the oldest dropped.
    plant("\xFE\n" + lines(1, 5001));
    auto o = record(root(), input());
    ASSERT_TRUE(o) << o.error();
    const auto pruned = file_lines();
    ASSERT_EQ(pruned.size(), kPrunedObservations);
    EXPECT_EQ(UsageObservation::from_line(pruned.front())->recorded_at, 503u);
}

TEST_F(UsageLedger, AnAppendAfterACutShortLineStartsOnItsOwnLine) {
    plant(line_of(sealed(1, 1)) + R"({"schema":"vorlane.usage-obs)");
    auto o = record(root(), input());
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(ids_of(list(root(), 20)), (std::vector<std::string>{o->observation_id, "uo1"}));
    EXPECT_TRUE(text::ends_with(read_file(file()), "usage-obs\n" + line_of(*o)));

    // The public append goes through the same locks and repair.
    ASSERT_TRUE(append_observation(root(), sealed(2, 2)));
    EXPECT_EQ(list(root(), 20).size(), 3u);
}

// A file that cannot grow by a whole line (a file-size limit; a full disk
// acts the same) refuses the line whole, whether part of it could be written
// or none: the ledger and the journal keep the lines they had, a torn last
// one included, and the error names the system's own cause.
TEST_F(UsageLedger, AnAppendThatDoesNotFitLeavesTheLinesAsTheyWere) {
    const config::Workspace ws{root()};
    const auto recorded = [&]() -> Result<void> {
        if (auto o = record(root(), input()); !o) return fail(o.error());
        return {};
    };
    const auto journalled = [&] {
        return diagnostics::record(ws, diagnostics::DiagnosticEvent::make("plan", "info", "plan_started", "démarré"));
    };
    const struct {
        const char* name;
        fs::path file;
        std::string before;
        std::function<Result<void>()> append;
        rlim_t room;  // bytes the file may still grow by
    } cases[] = {
        {"ledger, room for part of a line", file(), line_of(sealed(1, 1)), recorded, 100},
        {"ledger, no room", file(), line_of(sealed(1, 1)), recorded, 0},
        {"ledger after a torn line", file(), line_of(sealed(1, 1)) + R"({"schema":"vorlane.usage-obs)",
         [&] { return append_observation(root(), sealed(2, 2)); }, 100},
        {"journal, room for part of a line", diagnostics::current_log(ws), "{\"code\":\"avant\"}\n", journalled, 100},
        {"journal, no room", diagnostics::current_log(ws), "{\"code\":\"avant\"}\n", journalled, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.file.parent_path());
        write_file(c.file, c.before);
        const std::string said = testing::said_with_file_size_limit(c.before.size() + c.room, [&] {
            auto appended = c.append();
            return appended ? std::string() : appended.error();
        });
        EXPECT_NE(said.find("limite de taille de fichier du processus atteinte"), std::string::npos) << said;
        EXPECT_EQ(read_file(c.file), c.before);
    }
}

TEST_F(UsageLedger, PruneOfAWorkspaceWithoutLedgerCreatesNothing) {
    EXPECT_TRUE(prune(root()));
    EXPECT_FALSE(fs::exists(ledger_dir(root())));
    EXPECT_TRUE(list(root(), 20).empty());
}

// While another holder keeps the lease, every writer waits its time and then
// gives up with the lease's message, writing nothing: the prune too, so a
// rewrite can never overlap an append. Each writer runs in a process of its
// own so that their waits overlap.
TEST_F(UsageLedger, ALeaseHeldElsewhereRefusesEveryWriter) {
    auto over_bound = lines(1, kKeptObservations + 1);
    plant(over_bound);
    auto held = interprocess_lock::InterprocessLock::acquire(ledger_dir(root()), "usage-ledger");
    ASSERT_TRUE(held);
    const std::string busy = "verrou inter-processus usage-ledger occupe; reessaie dans quelques secondes";
    const fs::path ws = root();
    const std::vector<std::pair<const char*, std::function<Result<void>()>>> writers = {
        {"record",
         [ws] {
             auto o = record(ws, input());
             return o ? Result<void>{} : fail(o.error());
         }},
        {"prune", [ws] { return prune(ws); }},
        {"append_observation", [ws] { return append_observation(ws, sealed(2, 2)); }},
    };
    std::vector<pid_t> kids;
    for (const auto& [name, call] : writers) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto r = call();
            ::_exit(!r && r.error() == busy ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (std::size_t i = 0; i < kids.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(kids[i], &status, 0), kids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << writers[i].first;
    }
    EXPECT_TRUE(read_file(file()) == over_bound) << "the ledger changed under another holder's lease";
}

// Writers working at once, as forked processes or as threads of this
// process, while this thread keeps reading the ledger: recorders (append then
// prune), bare appenders that take the ledger above its bound, and a pruner.
// No line may be lost to a rewrite, and a reader never finds the ledger
// shorter than a prune leaves it.
void writers_race_pruner(const fs::path& root, bool processes) {
    constexpr int kRecorders = 2, kRecords = 3, kAppenders = 2, kAppends = 15, kPrunes = 6;
    constexpr int kWorkers = kRecorders + kAppenders + 1;
    constexpr std::uint64_t kPlanted = kKeptObservations;  // the first append passes the bound
    std::string planted;
    for (std::uint64_t t = 1; t <= kPlanted; ++t) planted += line_of(sealed(t, t));
    fs::create_directories(ledger_dir(root));
    write_file(ledger_file(root), planted);

    // A busy ledger is no loss: the caller is told to try again, as these
    // workers do on a slow machine. Any other failure counts.
    auto patiently = [](const std::function<Result<void>()>& call) {
        const std::string busy = interprocess_lock::busy_message(kLedgerLock);
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto r = call();
            if (r || r.error() != busy) return r.has_value();
        }
        return false;
    };
    // Each worker returns 0 when every call succeeded, else 1.
    auto work = [&root, &patiently](int k) {
        if (k == kWorkers - 1) {
            for (int i = 0; i < kPrunes; ++i)
                if (!patiently([&] { return prune(root); })) return 1;
            return 0;
        }
        if (k >= kRecorders) {
            for (int i = 0; i < kAppends; ++i) {
                // Newer than every planted line, so a prune keeps it.
                const auto o = sealed(1'000'000'000, 100'000 + 100 * k + i);
                if (!patiently([&] { return append_observation(root, o); })) return 1;
                // Spread over the pruner's work, so that appends land while it reads.
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            return 0;
        }
        for (int i = 0; i < kRecords; ++i) {
            UsageObservationInput in;
            in.project_id = "race";
            in.run_id = "w" + std::to_string(k) + "-" + std::to_string(i);
            in.intent = "pilot";
            in.task_class = "simple";
            in.agents = {"codex"};
            in.terminal_status = "succeeded";
            in.monthly_cost_status = "unknown";
            auto recorded = [&]() -> Result<void> {
                if (auto o = record(root, in); !o) return fail(o.error());
                return {};
            };
            if (!patiently(recorded)) return 1;
        }
        return 0;
    };

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<pid_t> kids;
    std::vector<std::thread> threads;
    for (int k = 0; k < kWorkers; ++k) {
        if (processes) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) ::_exit(work(k));
            kids.push_back(pid);
        } else {
            threads.emplace_back([&, k] { failures += work(k); });
        }
    }
    std::size_t reads = 0, shortest = kMaxWindow;
    std::thread reader([&] {
        while (!done) {
            shortest = std::min(shortest, list(root, kMaxWindow).size());
            ++reads;
        }
    });
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFEXITED(status));
        failures += WEXITSTATUS(status);
    }
    for (auto& t : threads) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads, 0u);
    EXPECT_GE(shortest, kPrunedObservations);  // never less than a prune keeps
    ASSERT_TRUE(prune(root));
    const auto all = list(root, kMaxWindow);
    EXPECT_GE(all.size(), kPrunedObservations);
    EXPECT_LE(all.size(), kKeptObservations);
    std::set<std::string> written;
    for (const auto& o : all)
        if (o.project_id == "race" || o.recorded_at == 1'000'000'000) written.insert(o.run_id);
    EXPECT_EQ(written.size(), static_cast<std::size_t>(kRecorders * kRecords + kAppenders * kAppends));
}

TEST_F(UsageLedger, WritersInSeveralProcessesRacingAPrunerLoseNothing) { writers_race_pruner(root(), true); }

TEST_F(UsageLedger, WritersInSeveralThreadsRacingAPrunerLoseNothing) { writers_race_pruner(root(), false); }

// Twenty processes recording fifty observations each, at once, as the
// callers record (tried again while the ledger is busy): every one of the
// thousand is in the ledger, once, on a line of its own.
TEST_F(UsageLedger, TwentyProcessesRecordingFiftyEachLoseNothing) {
    constexpr int kProcesses = 20, kRecords = 50;
    const fs::path ws = root();
    std::vector<pid_t> kids;
    for (int k = 0; k < kProcesses; ++k) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kRecords; ++i) {
                UsageObservationInput in = input();
                in.run_id = "w" + std::to_string(k) + "-" + std::to_string(i);
                // Still busy after the callers' tries (twenty writers queued
                // on one lease, a slow machine) is asked again: what is
                // checked is that nothing is lost.
                auto stored = record_with_retries(ws, in);
                const std::string busy = interprocess_lock::busy_message(kLedgerLock);
                const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
                while (!stored && stored.error() == busy && std::chrono::steady_clock::now() < until)
                    stored = record_with_retries(ws, in);
                if (!stored) ++failed;
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    int failures = 0;
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    EXPECT_EQ(failures, 0);
    const auto lines = file_lines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kRecords));
    std::set<std::string> runs;
    for (const auto& o : list(root(), kMaxWindow)) runs.insert(o.run_id);
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kProcesses * kRecords));
    EXPECT_FALSE(fs::exists(ledger_dir(root()) / ".usage-ledger.lease"));
}

// A recording below the bound reads nothing of the ledger under the lease
// and rewrites nothing; one that takes the valid observations over the bound
// prunes; lines that do not validate alone never make it rewrite.
TEST_F(UsageLedger, OnlyARecordingOverTheBoundRewritesTheLedger) {
    const std::string invalid_lines = "garbage\n" + std::string("{}\n");
    std::string content = invalid_lines + lines(1, kKeptObservations - 1);
    plant(content);
    auto o = record(root(), input());
    ASSERT_TRUE(o) << o.error();
    content += line_of(*o);
    EXPECT_TRUE(read_file(file()) == content) << "rewritten at exactly the bound";
    const auto last = last_of_run(root(), " PLAN-7 ");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->observation_id, o->observation_id);
    EXPECT_FALSE(last_of_run(root(), "plan-8"));

    auto over = record(root(), input());
    ASSERT_TRUE(over) << over.error();
    const auto kept = file_lines();
    EXPECT_EQ(kept.size(), kPrunedObservations);
    EXPECT_EQ(kept.back() + "\n", line_of(*over));
    // After the rewrite too, the run's last observation is the one recorded last.
    EXPECT_EQ(last_of_run(root(), "plan-7")->observation_id, over->observation_id);
}

}  // namespace
}  // namespace vorlane::usage_ledger
