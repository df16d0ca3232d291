// Every store that several processes change, changed by many at once, some
// of them killed at random instants: each change whose process exited 0 is
// stored exactly once, a killed one at most once, and the file always reads
// whole. Changes are made by the built `vorlane` where a command makes them,
// else by a forked child calling the core as that program does.
//
// A round starts one process per lane at once; the rounds are few in CI and
// VORLANE_KILL_ROUNDS raises them (within what a store holds).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include "support/fixtures.hpp"
#include "support/kill_at_random.hpp"
#include "support/text.hpp"
#include "usage/subscriptions.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/budget.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/projects.hpp"
#include "workspace/roles.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLanes = 16;
const char* const kPaidAgents[] = {"zudar", "codex", "grok", "kimi"};

// A change made by the built program (its arguments) or by the core in a
// forked child (true when it succeeded).
using Change = std::variant<std::vector<std::string>, std::function<bool(const config::Workspace&)>>;

struct Outcome {
    std::set<int> acked;   // exited 0
    std::set<int> killed;  // killed before it could say
};

struct Store {
    const char* name;
    int max_changes;  // what the store holds
    std::function<void(const config::Workspace&)> prepare;
    std::function<Change(int)> change;
    // The empty text when the store holds what the outcome says, else what is wrong.
    std::function<std::string(const config::Workspace&, const Outcome&)> check;
};

// The lines of a tab-separated store, each split; a line that does not have
// `fields` fields is a torn file.
Result<std::vector<std::vector<std::string>>> tsv(const fs::path& file, std::size_t fields) {
    std::vector<std::vector<std::string>> out;
    const std::string content = testing::read_file(file);
    if (!content.empty() && !content.ends_with('\n')) return fail("fichier coupé : " + file.string());
    for (auto line : text::lines(content)) {
        auto parts = text::split(line, "\t");
        if (parts.size() != fields) return fail("ligne coupée : " + std::string(line));
        out.push_back(std::move(parts));
    }
    return out;
}

// Each number of `seen` (a change found in the store, -1 for a stranger)
// must be a change made, found at most once; each acknowledged one found.
std::string exactly_once(const std::multiset<int>& seen, const Outcome& o) {
    for (int n : seen) {
        if (!o.acked.contains(n) && !o.killed.contains(n)) return "change inattendue " + std::to_string(n);
        if (seen.count(n) > 1) return "change " + std::to_string(n) + " stockée deux fois";
    }
    for (int n : o.acked)
        if (!seen.contains(n)) return "change acquittée perdue : " + std::to_string(n);
    return {};
}

// A counter charged `unit` per change: between the acknowledged charges and
// those plus the killed ones, in whole units.
std::string counted(std::uint64_t total, std::uint64_t unit, const Outcome& o) {
    if (total % unit != 0) return "compte coupé : " + std::to_string(total);
    const std::uint64_t n = total / unit;
    if (n < o.acked.size() || n > o.acked.size() + o.killed.size())
        return "compte " + std::to_string(n) + " hors de [" + std::to_string(o.acked.size()) + ", " +
               std::to_string(o.acked.size() + o.killed.size()) + "]";
    return {};
}

// A store of one line per change, its agent "a<n>": each line must read
// `line(n)` exactly, and each change be found as exactly_once says.
std::string lines_once(const fs::path& file, std::size_t fields, const std::function<std::string(int)>& line,
                       const Outcome& o) {
    auto lines = tsv(file, fields);
    if (!lines) return lines.error();
    std::multiset<int> seen;
    for (const auto& l : *lines) {
        const auto n = text::parse_u32(std::string_view(l[0]).substr(1));
        seen.insert(n && text::join(l, "\t") == line(static_cast<int>(*n)) ? static_cast<int>(*n) : -1);
    }
    return exactly_once(seen, o);
}

std::vector<Store> stores() {
    return {
        {"budgets.tsv: vorlane budget", 1 << 20, nullptr,
         [](int n) -> Change { return std::vector<std::string>{"budget", "a" + std::to_string(n), std::to_string(100 + n)}; },
         [](const config::Workspace& ws, const Outcome& o) {
             return lines_once(ws.root / "budgets.tsv", 3,
                               [](int n) { return "a" + std::to_string(n) + "\t" + std::to_string(100 + n) + "\t0"; }, o);
         }},
        {"budgets.tsv: charges of missions", 1 << 20, nullptr,
         [](int) -> Change {
             return [](const config::Workspace& ws) { return bool(budget::add_spent(ws, "zudar", 5)); };
         },
         [](const config::Workspace& ws, const Outcome& o) -> std::string {
             auto lines = tsv(ws.root / "budgets.tsv", 3);
             if (!lines) return lines.error();
             if (lines->size() > 1) return "plusieurs lignes pour un agent";
             const std::uint64_t spent = lines->empty() ? 0 : text::parse_u64((*lines)[0][2]).value_or(1);
             return counted(spent, 5, o);
         }},
        {"ledger.tsv: skill ledger", 1 << 20, nullptr,
         [](int n) -> Change {
             return [n](const config::Workspace& ws) {
                 return bool(roles::update(ws, [n](roles::SkillLedger& l) {
                     l.record("a" + std::to_string(n), roles::Role::Coder, true);
                 }));
             };
         },
         [](const config::Workspace& ws, const Outcome& o) {
             return lines_once(ws.root / "ledger.tsv", 4, [](int n) { return "a" + std::to_string(n) + "\tcoder\t1\t1"; },
                               o);
         }},
        {"subscription declarations: vorlane subscriptions set", 1 << 20,
         // A fresh snapshot first: each command then reuses it.
         [](const config::Workspace&) { (void)testing::run_vorlane({"subscriptions", "show"}); },
         [](int n) -> Change {
             return std::vector<std::string>{"subscriptions", "set", kPaidAgents[n % 4], std::to_string(100 + n), "eur"};
         },
         [](const config::Workspace& ws, const Outcome& o) -> std::string {
             const fs::path file = ws.root / subscription::kDeclarationsFile;
             if (fs::exists(file) && !subscription::parse_declarations(testing::read_file(file)))
                 return "déclarations illisibles";
             // Each declaration replaces its agent's: the agents declared
             // are all there, once, with one of their own amounts.
             const auto stored = subscription::load_declarations(ws.root);
             std::map<std::string, int> count;
             for (const auto& d : stored.entries) {
                 ++count[d.agent_id];
                 const int n = static_cast<int>(d.monthly_minor) / 100 - 100;
                 if (n < 0 || kPaidAgents[n % 4] != d.agent_id || (!o.acked.contains(n) && !o.killed.contains(n)))
                     return "déclaration inattendue pour " + d.agent_id;
             }
             for (int n : o.acked)
                 if (count[kPaidAgents[n % 4]] != 1) return std::string("déclaration perdue : ") + kPaidAgents[n % 4];
             return {};
         }},
        {"execution-policy.json: vorlane policy profile", static_cast<int>(execution_profile::kMaxPolicyProfiles),
         nullptr,
         [](int n) -> Change {
             return std::vector<std::string>{"policy", "profile", "codex", "openai", "codex",
                                             "m" + std::to_string(n), "-", "high"};
         },
         [](const config::Workspace& ws, const Outcome& o) -> std::string {
             auto policy = execution_profile::load_policy(ws.root);
             if (!policy) return policy.error();
             std::multiset<int> seen;
             for (const auto& p : policy->profiles) {
                 const auto n = p.model_id ? text::parse_u32(std::string_view(*p.model_id).substr(1)) : std::nullopt;
                 seen.insert(n ? static_cast<int>(*n) : -1);
             }
             return exactly_once(seen, o);
         }},
        {"autonomy grant: vorlane autonomy consume", 64,
         [](const config::Workspace& ws) {
             projects::ProjectProfile p;
             p.id = "demo";
             p.name = "Démo";
             p.local_path = ws.root.string();
             ASSERT_TRUE(projects::save(ws, p));
             const auto r = testing::run_vorlane({"autonomy", "issue", "demo", "--max-transitions", "64"});
             ASSERT_EQ(r.status, 0) << r.err;
         },
         [](int) -> Change { return std::vector<std::string>{"autonomy", "consume", "demo", "retry"}; },
         [](const config::Workspace& ws, const Outcome& o) -> std::string {
             const auto grant = autonomy::load(ws.root, "demo");
             if (!grant) return "grant illisible";
             return counted(grant->transitions_used, 1, o);
         }},
    };
}

// Starts one change; its standard error goes to `err`.
pid_t start(const Change& change, const config::Workspace& ws, const fs::path& err) {
    std::vector<std::string> argv{VORLANE_BIN};
    if (const auto* args = std::get_if<std::vector<std::string>>(&change)) argv.insert(argv.end(), args->begin(), args->end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(e, 2);
    if (const auto* run = std::get_if<std::function<bool(const config::Workspace&)>>(&change))
        ::_exit((*run)(ws) ? 0 : 1);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
}

using SharedStores = testing::TempWorkspace;

TEST_F(SharedStores, EveryAcknowledgedChangeIsStoredOnceThroughConcurrentProcessesAndKills) {
    const int rounds = testing::kill_rounds(3);
    std::mt19937 random(std::random_device{}());
    for (const Store& store : stores()) {
        SCOPED_TRACE(store.name);
        // In memory: what is checked is that no change is lost or torn, not
        // how fast a busy disk syncs sixteen writers queued on one lease.
        testing::TempDir dir = testing::TempDir::in_memory();
        const config::Workspace ws{dir / "workspace"};
        ASSERT_TRUE(ws.ensure());
        env_.set("VORLANE_HOME", ws.root.string());  // this process's and its children's
        if (store.prepare) store.prepare(ws);
        if (HasFatalFailure()) return;
        Outcome outcome;
        const int changes = std::min(rounds * kLanes, store.max_changes);
        // While they run, the store is read again and again: it must always
        // read whole, holding only changes made, each at most once.
        std::string torn;
        Outcome started;
        for (int first = 0; first < changes; first += kLanes) {
            std::map<pid_t, int> running;
            for (int n = first; n < std::min(first + kLanes, changes); ++n) {
                running[start(store.change(n), ws, dir / ("err" + std::to_string(n)))] = n;
                started.killed.insert(n);
            }
            // About one in four is killed, anywhere from its start to its end.
            std::vector<pid_t> doomed;
            for (const auto& [pid, n] : running)
                if (random() % 4 == 0) doomed.push_back(pid);
            const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 15000);
            while (!running.empty()) {
                if (!doomed.empty() && std::chrono::steady_clock::now() >= kill_at) {
                    for (pid_t pid : doomed) ::kill(pid, SIGKILL);
                    doomed.clear();
                }
                if (torn.empty()) torn = store.check(ws, started);
                for (auto it = running.begin(); it != running.end();) {
                    int status = 0;
                    if (::waitpid(it->first, &status, WNOHANG) != it->first) {
                        ++it;
                        continue;
                    }
                    const int n = it->second;
                    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                        outcome.acked.insert(n);
                    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                        outcome.killed.insert(n);
                    else
                        ADD_FAILURE() << "change " << n << " failed: " << testing::read_file(dir / ("err" + std::to_string(n)));
                    it = running.erase(it);
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_EQ(torn, "") << "read while the writers ran";
        EXPECT_EQ(store.check(ws, outcome), "") << outcome.acked.size() << " acknowledged, " << outcome.killed.size()
                                                << " killed";
    }
}

}  // namespace
}  // namespace vorlane
