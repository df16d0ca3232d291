#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/fixtures.hpp"
#include "support/kill_at_random.hpp"
#include "support/syscall_faults.hpp"
#include "workspace/config.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"
#include "workspace/platform.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(WorkspaceRoot, ResolutionOrder) {
    ScopedEnv env;
    env.set("VORLANE_HOME", "/tmp/ws");
    env.set("HOME", "/home/u");
    EXPECT_EQ(config::Workspace::resolve().root, "/tmp/ws");
    env.set("VORLANE_HOME", "");
    EXPECT_EQ(config::Workspace::resolve().root, "");
    env.set("VORLANE_HOME", "/tmp/\xFF");
    EXPECT_EQ(config::Workspace::resolve().root, "/home/u/.vorlane");
    env.unset("VORLANE_HOME");
    EXPECT_EQ(config::Workspace::resolve().root, "/home/u/.vorlane");
    env.unset("HOME");
    EXPECT_EQ(config::Workspace::resolve().root, "./.vorlane");
    // An empty or relative HOME is none.
    for (const char* home : {"", "maison", "./maison"}) {
        env.set("HOME", home);
        EXPECT_EQ(config::Workspace::resolve().root, "./.vorlane") << home;
    }
    EXPECT_FALSE(fs::exists("./.vorlane"));
}

TEST(WorkspaceRoot, EnsureCreatesTheThreeFoldersOrStopsAtTheFirstError) {
    TempDir dir;
    config::Workspace ws{dir / "deep" / "ws"};
    ASSERT_TRUE(ws.ensure());
    EXPECT_TRUE(fs::is_directory(ws.global_dir()));
    EXPECT_TRUE(fs::is_directory(ws.vault_dir()));

    config::Workspace blocked{dir / "blocked"};
    testing::write_file(blocked.root / "bus", "un fichier");
    EXPECT_FALSE(blocked.ensure());
    EXPECT_FALSE(fs::exists(blocked.vault_dir()));
}

TEST(UniqueIds, StrictlyIncreasingAcrossThreads) {
    std::vector<std::vector<std::uint64_t>> per(4);
    std::vector<std::thread> threads;
    for (auto& v : per)
        threads.emplace_back([&v] {
            for (int i = 0; i < 5000; ++i) v.push_back(message::unique_id());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (auto& v : per) {
        for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), 20000u);
    // A clock behind the counter still yields the previous id plus one.
    const auto far = message::now_nanos() + 1'000'000'000'000ull;
    message::SEQ = far;
    EXPECT_EQ(message::unique_id(), far + 1);
    EXPECT_EQ(message::unique_id(), far + 2);
}

TEST(Platform, FindExecutableAndPaths) {
    EXPECT_TRUE(platform::find_executable("sh"));
    for (const char* name : {"", "a b", "/bin/sh", "../sh", "é"}) EXPECT_FALSE(platform::find_executable(name)) << name;
    EXPECT_FALSE(platform::find_executable("vorlane-no-such-program"));
    EXPECT_EQ(*platform::linux_path("/a\\b"), "/a/b");
    EXPECT_EQ(platform::linux_path("C:\\Users\\x").error(), "chemin WSL non traduisible : C:\\Users\\x");
    EXPECT_FALSE(platform::linux_path(""));
}

TEST(Platform, UserHomeIsAnAbsoluteHome) {
    ScopedEnv env;
    const std::pair<std::optional<std::string>, std::optional<fs::path>> cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},         {"maison", std::nullopt},
        {".", std::nullopt},          {"./maison", std::nullopt}, {"/home/u", fs::path("/home/u")},
    };
    for (const auto& [value, home] : cases) {
        if (value) env.set("HOME", *value);
        else env.unset("HOME");
        EXPECT_EQ(platform::user_home_runtime(), home) << value.value_or("(absent)");
    }
}

// A folder is a Git project of its own only at the top of its own work
// tree: a folder below it belongs to another's repository.
TEST(Platform, WorkTreeTopIsTheTopOfItsOwnWorkTree) {
    testing::TempGitRepo repo;
    TempDir scratch;
    fs::create_directories(repo.path() / "sous-dossier");
    fs::create_directories(repo.path() / "imbrique");
    ASSERT_EQ(testing::run_program("git", {"init", "-q", (repo.path() / "imbrique").string()}).status, 0);
    ASSERT_EQ(testing::run_program("git", {"init", "-q", "--bare", (scratch / "nu").string()}).status, 0);
    fs::create_directory_symlink(repo.path(), scratch / "lien");
    fs::create_directories(scratch / "simple");
    repo.git({"worktree", "add", "-q", (scratch / "lie").string()});
    const std::pair<fs::path, bool> cases[] = {
        {repo.path(), true},
        {repo.path() / "sous-dossier", false},
        {repo.path() / ".git", false},
        {repo.path() / "imbrique", true},
        {scratch / "lien", true},
        {scratch / "lie", true},
        {scratch / "nu", false},
        {scratch / "simple", false},
        {scratch / "absent", false},
    };
    for (const auto& [dir, top] : cases) EXPECT_EQ(platform::work_tree_top(dir, 20s), top) << dir;
}

TEST(Platform, TimeoutMessageShowsWholeSeconds) {
    platform::Command c;
    c.program = "sleep";
    c.args = {"10"};
    auto r = platform::output_with_timeout(c, 2500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "commande expiree apres 2 s");
}

using interprocess_lock::InterprocessLock;

TEST(LeaseLock, RefusesBadNamesBeforeCreatingAnything) {
    TempDir dir;
    for (std::string name : {std::string(41, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                             std::string("é")}) {
        auto l = InterprocessLock::acquire(dir / "locks", name);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error(), "nom de verrou inter-processus invalide");
    }
    EXPECT_FALSE(fs::exists(dir / "locks"));
    EXPECT_TRUE(InterprocessLock::acquire(dir / "locks", std::string(40, 'a')));
}

TEST(LeaseLock, HoldsReleasesAndSetsModes) {
    TempDir dir;
    {
        auto l = InterprocessLock::acquire(dir.path(), "events");
        ASSERT_TRUE(l) << l.error();
        struct stat st{};
        ::stat((dir / ".events.lease").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ::stat((dir / ".events.lease" / "owner").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string owner = testing::read_file(dir / ".events.lease" / "owner");
        EXPECT_EQ(owner, l->owner_text());
        // "<second>:<pid>:<id>" as earlier versions read it, then the holder
        // exactly: its start in ticks, the boot and its pid namespace.
        const auto pieces = text::split(owner, ":");
        ASSERT_EQ(pieces.size(), 6u) << owner;
        EXPECT_EQ(pieces[1], std::to_string(::getpid()));
        const std::string stat = testing::read_file("/proc/self/stat");
        EXPECT_EQ(pieces[3], text::split_whitespace(std::string_view(stat).substr(stat.rfind(')') + 1))[19]);
        const std::string boot_id = testing::read_file("/proc/sys/kernel/random/boot_id");
        EXPECT_EQ(pieces[4], text::trim_ascii(boot_id));
        struct stat ns{};
        ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
        EXPECT_EQ(pieces[5], std::to_string(ns.st_ino));
    }
    EXPECT_FALSE(fs::exists(dir / ".events.lease"));
}

// A lease folder as another process (or an earlier version) left it: with
// the owner text given, or none, and modified `age` seconds before `now`.
void plant_lease(const fs::path& dir, const std::string& name, const std::optional<std::string>& owner,
                 std::optional<std::uint64_t> now = std::nullopt, std::uint64_t age = 0) {
    const fs::path lease = dir / ("." + name + ".lease");
    fs::create_directories(lease);
    if (owner) testing::write_file(lease / "owner", *owner);
    if (now) {
        const auto at = static_cast<time_t>(*now - age);
        const timespec times[2] = {{at, 0}, {at, 0}};
        ::utimensat(AT_FDCWD, lease.c_str(), times, 0);
    }
}

// A pid that names no process any more: a child that has ended and been reaped.
pid_t dead_pid() {
    const pid_t kid = ::fork();
    if (kid == 0) ::_exit(0);
    ::waitpid(kid, nullptr, 0);
    return kid;
}

TEST(LeaseLock, StaleLeasesAreClearedAtOnce) {
    TempDir dir;
    const auto now = message::now_stamp();
    clock::Override clock(now);
    struct Case {
        const char* what;
        std::optional<std::string> owner;
        std::uint64_t age = 0;
    } cases[] = {
        {"owner process gone", std::to_string(now) + ":999999999:1"},
        {"no pid, taken 301 s ago", std::to_string(now - 301) + "::1"},
        {"the taking second alone, 301 s ago", std::to_string(now - 301)},
        // Our own pid, but this process started after the lease was taken:
        // the pid was reused, the holder is gone.
        {"pid reused", std::to_string(now - 100000) + ":" + std::to_string(::getpid()) + ":1"},
        // Left by a crash (or an earlier version) between making the folder
        // and writing its owner: cleared after a short grace, not 300 s.
        {"no owner file, 4 s old", std::nullopt, 4},
        {"unreadable owner, 4 s old", "", 4},
    };
    // try_acquire waits for nothing: its taking each lease shows the lease
    // cleared at the first look.
    for (const auto take : {&InterprocessLock::acquire, &InterprocessLock::try_acquire}) {
        for (const auto& c : cases) {
            plant_lease(dir.path(), "x", c.owner, now, c.age);
            auto l = take(dir.path(), "x");
            ASSERT_TRUE(l) << c.what << ": " << l.error();
            // The guard its clearers queued on goes with the clearing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / ".x.lease.guard"))) << c.what;
        }
    }
    // A guard a clearer killed while holding it left (or an earlier version
    // kept) goes with the next holder of the lease.
    testing::write_file(dir.path() / ".x.lease.guard", "");
    ASSERT_TRUE(InterprocessLock::acquire(dir.path(), "x"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / ".x.lease.guard")));
}

// How long acquire waits for a lease held by another before it gives up.
constexpr auto kPatience = 5s;

TEST(LeaseLock, LiveOrFreshLeasesAreWaitedFor) {
    TempDir dir;
    // A live holder that started before its lease was taken: a helper
    // process, whatever the machine's uptime.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto taken = message::now_stamp();
    // The clock stands 301 s after the taking for the whole 5 s wait.
    clock::Override clock(taken + 301);
    const auto now = message::now_stamp();
    struct Case {
        const char* what;
        std::optional<std::string> owner;
        std::uint64_t age = 0;  // of the folder, by the clock the lock reads
    } cases[] = {
        {"live holder, 301 s old", std::to_string(taken) + ":" + std::to_string(holder) + ":1"},
        {"no pid, 294 s old", std::to_string(now - 294) + "::1"},
        {"unreadable owner, fresh folder", ""},
        // Another version may still be writing its owner file: a short grace.
        {"no owner file, 3 s old", std::nullopt, 3},
    };
    std::vector<std::thread> threads;
    for (const auto& c : cases) {
        const std::string name = "w" + std::to_string(&c - cases);
        plant_lease(dir.path(), name, c.owner, now, c.age);
        // Without patience the same lease is refused at once, with the same
        // words: before the wait of a patient taker could have ended.
        const auto start = std::chrono::steady_clock::now();
        auto at_once = InterprocessLock::try_acquire(dir.path(), name);
        ASSERT_FALSE(at_once) << c.what;
        EXPECT_EQ(at_once.error(), "verrou inter-processus " + name + " occupe; reessaie dans quelques secondes");
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience) << c.what;
        threads.emplace_back([&dir, name, what = c.what] {
            const auto start = std::chrono::steady_clock::now();
            auto l = InterprocessLock::acquire(dir.path(), name);
            ASSERT_FALSE(l) << what;
            EXPECT_EQ(l.error(), "verrou inter-processus " + name + " occupe; reessaie dans quelques secondes");
            // Refused only once its patience is spent.
            EXPECT_GE(std::chrono::steady_clock::now() - start, kPatience) << what;
        });
    }
    for (auto& t : threads) t.join();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST(LeaseLock, LeftoversOfKilledTakersAndReleasersAreSwept) {
    // A take is prepared, and a release put aside, in private folders named
    // after their process; a kill leaves them there, and the next holder
    // sweeps those whose process has ended, never a live one's.
    TempDir dir;
    const fs::path staging = dir / ".s.lease.d";
    const std::string dead = std::to_string(dead_pid());
    const std::string alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool owner;
        bool kept;
    } cases[] = {
        {"take." + dead + ".1", true, false},  {"take." + dead + ".2", false, false},
        {"drop." + dead + ".3", true, false},  {"take." + alive + ".4", true, true},
        {"drop." + alive + ".5", true, true},  {"other." + dead + ".6", false, true},
    };
    for (const auto& c : cases) {
        fs::create_directories(staging / c.name);
        if (c.owner) testing::write_file(staging / c.name / "owner", "1:" + dead + ":1");
    }
    { ASSERT_TRUE(InterprocessLock::acquire(dir.path(), "s")); }
    for (const auto& c : cases) EXPECT_EQ(fs::exists(staging / c.name), c.kept) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".s.lease"));
}

TEST(LeaseLock, AKillAtAnyInstantOfTakingOrReleasingNeverBlocks) {
    // A process that takes and releases the lease in a loop is killed at
    // random instants; after each kill the next taker gets it at its first
    // try, and the records it wrote under the lease are all there.
    TempDir dir;
    const fs::path log = dir / "log";
    testing::KillProbe probe;
    probe.rounds = testing::kill_rounds(60);
    probe.spread = std::chrono::microseconds(600);
    probe.write = [&](std::uint64_t n) {
        auto l = InterprocessLock::acquire(dir.path(), "k");
        if (!l) return l.error();
        auto w = files::append_line(log, std::to_string(n));
        return w ? std::string() : files::error_text(w.error());
    };
    probe.read_back = [&] {
        std::set<std::uint64_t> held;
        std::istringstream in(testing::read_file(log));
        for (std::string line; std::getline(in, line);) held.insert(std::stoull(line));
        return held;
    };
    ASSERT_EQ(testing::kill_writers_at_random(probe), "");
    // Whatever the kills left aside, the next holder sweeps: once it has
    // released, nothing of the lease is left.
    { ASSERT_TRUE(InterprocessLock::acquire(dir.path(), "k")); }
    EXPECT_FALSE(fs::exists(dir / ".k.lease.d"));
    EXPECT_FALSE(fs::exists(dir / ".k.lease"));
}

TEST(LeaseLock, ReleaseLeavesAnotherHoldersLease) {
    TempDir dir;
    auto l = InterprocessLock::acquire(dir.path(), "r");
    ASSERT_TRUE(l);
    testing::write_file(dir / ".r.lease" / "owner", "1:1:someone-else");
    { auto moved = std::move(*l); }
    EXPECT_EQ(testing::read_file(dir / ".r.lease" / "owner"), "1:1:someone-else");
}

// A link where a lease keeps one of its own entries, to a folder that looks
// like a lease whose holder is long gone (an owner file naming a dead
// process, and more): a lease that followed it would clear that folder's
// owner, take it for its own or make its private folders in it. The lease
// is refused, naming the link; the link and everything it names stay as
// they were, and so does the rest of the lock folder.
TEST(LeaseLock, ALinkWhereALeaseKeepsItsEntriesIsRefusedAndNeverFollowed) {
    const std::string dead_owner = std::to_string(message::now_stamp()) + ":999999999:1";
    struct Case {
        const char* what;
        std::string link;    // in the lock folder
        std::string target;  // in the outside folder ("" for the folder itself)
        bool stale_lease;    // a real lease folder of a dead holder is there too
        std::string named;   // the path the message names, in the lock folder
    } cases[] = {
        {"the lease folder", ".x.lease", "", false, ".x.lease"},
        {"the staging folder", ".x.lease.d", "", false, ".x.lease.d"},
        {"the owner file of a lease", ".x.lease/owner", "owner", false, ".x.lease/owner"},
        {"the guard of a stale lease", ".x.lease.guard", "owner", true, ".x.lease.guard"},
    };
    for (const auto take : {&InterprocessLock::acquire, &InterprocessLock::try_acquire}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            TempDir base;
            const fs::path lock = base / "verrous";
            const fs::path outside = base / "ailleurs";
            testing::write_file(outside / "owner", dead_owner);
            testing::write_file(outside / "notes.txt", "à garder\n");
            testing::write_file(outside / "sous" / "fichier", "aussi\n");
            fs::create_directories(lock);
            if (c.stale_lease) plant_lease(lock, "x", dead_owner);
            fs::create_directories((lock / c.link).parent_path());
            fs::create_symlink(outside / c.target, lock / c.link);
            auto lock_before = testing::tree_listing(lock);
            const auto outside_before = testing::tree_listing(outside);

            auto l = take(lock, "x");
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error(), "verrou inter-processus x indisponible : un lien symbolique occupe « " +
                                     (lock / c.named).string() + " » ; vorlane ne le suit pas");
            EXPECT_EQ(testing::tree_listing(outside), outside_before);
            // The link is still there, naming the same place; nothing of the
            // lease is left beside it (the lock folder's own time aside).
            auto lock_after = testing::tree_listing(lock);
            lock_before.erase(".");
            lock_after.erase(".");
            EXPECT_EQ(lock_after, lock_before);
        }
    }
}

// Anything but a folder where a lease belongs (a file, a FIFO) is none of
// vorlane's and never goes away by itself: a patient taker refuses it as an
// impatient one does, naming it, and neither opens nor removes it.
TEST(LeaseLock, AFileWhereTheLeaseBelongsIsRefusedAndLeftAsItIs) {
    const struct {
        const char* kind;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"un fichier", [](const fs::path& at) { testing::write_file(at, "x"); }},
        {"un tube nommé (FIFO)", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto take : {&InterprocessLock::acquire, &InterprocessLock::try_acquire}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.kind);
            TempDir base;
            const fs::path lock = base / "verrous";
            fs::create_directories(lock);
            c.plant(lock / ".x.lease");
            auto before = testing::tree_listing(lock);
            auto l = take(lock, "x");
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error(), "verrou inter-processus x indisponible : " + std::string(c.kind) +
                                     " qui n'est pas un verrou de vorlane occupe « " + (lock / ".x.lease").string() +
                                     " » ; vorlane n'y touche pas");
            auto after = testing::tree_listing(lock);
            before.erase(".");
            after.erase(".");
            EXPECT_EQ(after, before);
        }
    }
}

// Runs `rounds` times, in `procs` forked processes at once: take the lease,
// create a marker that must not exist (someone else inside means two holders),
// stay a moment, remove it. Each child exits 0, 1 on overlap, 2 when the
// lease could not be had.
void contend(const TempDir& dir, const std::string& name, int procs, int rounds, useconds_t hold) {
    const auto inside = dir / "inside";
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            for (int i = 0; i < rounds && code == 0; ++i) {
                // Released at the end of the round. Busy past its wait (others
                // took it again and again on a slow machine) is asked again:
                // what is checked is that two never hold it together.
                auto l = InterprocessLock::acquire(dir.path(), name);
                const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
                while (!l && l.error() == interprocess_lock::busy_message(name) &&
                       std::chrono::steady_clock::now() < until)
                    l = InterprocessLock::acquire(dir.path(), name);
                if (!l) {
                    code = 2;
                    break;
                }
                const int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (fd < 0) {
                    code = 1;
                    break;
                }
                ::close(fd);
                ::usleep(hold);
                ::unlink(inside.c_str());
            }
            ::_exit(code);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1 = two holders at once, 2 = lock not obtained";
    }
}

TEST(LeaseLock, ConcurrentProcessesNeverHoldItTogether) {
    TempDir dir;
    contend(dir, "shared", 6, 40, 200);
}

TEST(LeaseLock, StaleLeaseTakeoverHasOneWinner) {
    // Many processes find the same dead holder's lease at once; only one of
    // them may come out holding it at any time.
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        plant_lease(dir.path(), "t", std::to_string(message::now_stamp()) + ":999999999:1");
        contend(dir, "t", 6, 1, 2000);
    }
}

}  // namespace
}  // namespace vorlane

namespace vorlane {
namespace {

TEST(LeaseLock, AHolderThatDiedUnreapedIsStale) {
    TempDir dir;
    const pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        auto l = interprocess_lock::InterprocessLock::acquire(dir.path(), "z");
        ::_exit(l ? 0 : 1);  // no release: the lease stays behind a zombie
    }
    // Wait for the child to end, leaving it unreaped (a zombie).
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(kid), &info, WEXITED | WNOWAIT), 0);
    // Taken without any patience: the zombie's lease is cleared at the first look.
    auto l = interprocess_lock::InterprocessLock::try_acquire(dir.path(), "z");
    EXPECT_TRUE(l) << l.error();
    int status = 0;
    ::waitpid(kid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorlane

namespace vorlane {
namespace {

TEST(LeaseLock, AModeThatCannotBeSetLeavesNoLeaseBehind) {
    // Root may always change modes: the failure is forced in a child.
    TempDir dir;
    const int code = testing::exit_code_with_failing({SYS_chmod, SYS_fchmod, SYS_fchmodat, 452 /* fchmodat2 */}, EPERM, [&] {
        auto l = interprocess_lock::InterprocessLock::acquire(dir.path(), "m");
        if (l) return 1;
        if (l.error() != "permissions du verrou invalides (PermissionDenied)") return 2;
        return std::filesystem::exists(dir / ".m.lease") ? 4 : 0;
    });
    EXPECT_EQ(code, 0) << "1 taken, 2 other message, 3 no fault, 4 lease left behind, -1 no exit";
    // Nothing to wait for, nothing to clear: taken without any patience.
    EXPECT_TRUE(interprocess_lock::InterprocessLock::try_acquire(dir.path(), "m"));
}

}  // namespace
}  // namespace vorlane

namespace vorlane {
namespace {

// A folder this user may not write (another user's, or read-only): the
// lease cannot be prepared, and the message says why and where, not that
// some file is missing.
TEST(LeaseLock, AFolderThatRefusesWritingNamesTheRefusal) {
    TempDir dir;
    struct Case {
        fs::path folder;
        int error;
        std::string message;
    };
    const std::string in = " dans « " + dir.path().string() + " »";
    const Case cases[] = {
        {dir.path(), EACCES, "proprietaire du verrou indisponible (PermissionDenied) : permission refusée" + in},
        {dir.path(), EROFS,
         "proprietaire du verrou indisponible (ReadOnlyFilesystem) : système de fichiers en lecture seule" + in},
        {dir / "absent", EACCES,
         "repertoire de verrou indisponible (PermissionDenied) : permission refusée pour « " + (dir / "absent").string() +
             " »"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Root may write anywhere: the refusal is forced in a child.
        const int code = testing::exit_code_with_failing({SYS_mkdir, SYS_mkdirat}, c.error, [&] {
            auto l = interprocess_lock::InterprocessLock::acquire(c.folder, "w");
            if (l) return 1;
            if (l.error() == c.message) return 0;
            std::fprintf(stderr, "%s\n", l.error().c_str());
            return 2;
        });
        EXPECT_EQ(code, 0) << "1 taken, 2 other message, 3 no fault, -1 no exit";
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

}  // namespace
}  // namespace vorlane
