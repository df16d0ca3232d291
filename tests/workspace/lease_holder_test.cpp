// Who holds a lease, told exactly: a reused pid, a holder of an earlier boot,
// a wall-clock step, and a holder in a pid namespace of its own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using interprocess_lock::InterprocessLock;
using interprocess_lock::lease_is_stale;
using testing::TempDir;

// A pid that names no process any more: a child that has ended and been reaped.
std::uint32_t dead_pid() {
    const pid_t kid = ::fork();
    if (kid == 0) ::_exit(0);
    ::waitpid(kid, nullptr, 0);
    return static_cast<std::uint32_t>(kid);
}

// An owner text as this version writes it, for the holder given.
std::string owner(const stale_files::ProcessMark& m, const std::string& boot, std::uint64_t taken = 1) {
    return std::to_string(taken) + ":" + std::to_string(m.pid) + ":7:" + std::to_string(m.start_ticks) + ":" + boot +
           ":" + std::to_string(m.pid_namespace);
}

fs::path plant(const fs::path& dir, const std::string& name, const std::string& text) {
    const fs::path lease = dir / ("." + name + ".lease");
    fs::create_directories(lease);
    testing::write_file(lease / "owner", text);
    return lease;
}

TEST(LeaseHolder, IsJudgedByItsExactIdentity) {
    TempDir dir;
    const auto me = stale_files::self_mark();
    const std::string boot = stale_files::boot_id();
    ASSERT_NE(me.start_ticks, 0u);
    ASSERT_NE(me.pid_namespace, 0u);
    ASSERT_FALSE(boot.empty());
    const std::uint32_t dead = dead_pid();
    const std::uint64_t now = message::now_stamp();
    struct Case {
        const char* what;
        std::string owner;
        bool stale;
    } cases[] = {
        {"this live process", owner(me, boot, now), false},
        // Taken this very second by a process whose pid this one now bears:
        // whole seconds could not tell them apart, the ticks do.
        {"pid reused within the second", owner({me.pid, me.start_ticks + 1, me.pid_namespace}, boot, now), true},
        {"pid reused, earlier start", owner({me.pid, me.start_ticks - 1, me.pid_namespace}, boot, now), true},
        {"holder ended", owner({dead, me.start_ticks, me.pid_namespace}, boot, now), true},
        {"holder of an earlier boot", owner(me, "00000000-0000-4000-8000-000000000000", now), true},
        // Cannot be looked at from here: taken as alive, even under a pid
        // that names nothing (or something else) in this namespace.
        {"other pid namespace, pid unknown here", owner({dead, 5, me.pid_namespace + 1}, boot, now), false},
        {"other pid namespace, pid alive here", owner({me.pid, 5, me.pid_namespace + 1}, boot, now), false},
        // Pieces an earlier version never wrote, half there: read as its
        // three-piece owner (this process, taken before it started).
        {"extra pieces unreadable", "1:" + std::to_string(me.pid) + ":7:x:" + boot, true},
    };
    for (const auto& c : cases) {
        const std::string name = "h" + std::to_string(&c - cases);
        const fs::path lease = plant(dir.path(), name, c.owner);
        EXPECT_EQ(lease_is_stale(lease), c.stale) << c.what;
        // Taken without any patience: cleared at the first look, not after a wait.
        if (c.stale) {
            EXPECT_TRUE(InterprocessLock::try_acquire(dir.path(), name)) << c.what;
        }
    }
}

TEST(LeaseHolder, AWallClockStepNeverMakesALiveHolderStale) {
    // The holder takes its lease while the wall clock reads long before its
    // own start (the clock stepped forward since, as after a sync), then the
    // clock steps far forward and back: the holder is judged by the kernel's
    // ticks, which no step moves.
    TempDir dir;
    clock::Override clock(1000);
    auto held = InterprocessLock::acquire(dir.path(), "c");
    ASSERT_TRUE(held) << held.error();
    for (std::uint64_t at : {std::uint64_t{1000}, message::now_stamp() + 86400 * 365, std::uint64_t{5}}) {
        clock.set_seconds(at);
        EXPECT_FALSE(lease_is_stale(held->lease_dir())) << "clock at " << at;
    }
}

// Reads one line from `fd`; none at its end or after the hang limit.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::kHangLimit).count())) <= 0)
            return std::nullopt;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

TEST(LeaseHolder, AHolderInAPrivatePidNamespaceIsTakenAsAlive) {
    // A container or a toolbox sharing the workspace holds a lease, and is
    // paused in a write. Its pid means nothing here: neither its lease nor
    // its temporary file may be taken for a dead writer's.
    TempDir dir;
    TempDir scratch;
    const std::string unshare = "/usr/bin/unshare";
    if (!fs::exists(unshare)) GTEST_SKIP() << "unshare is not installed";
    // Inside, the holder gets a pid that names no process here.
    const std::uint32_t dead = dead_pid();
    const std::string script =
        "echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid 2>/dev/null; \"$2\" \"$3\" \"$4\" \"$5\"; :";
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const fs::path err = scratch / "err";
    const pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
        const std::string last = std::to_string(dead);
        ::execl(unshare.c_str(), "unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "sh",
                "-c", script.c_str(), "sh", last.c_str(), VORLANE_LEASE_HOLDER, dir.path().c_str(), "grants",
                "demo.json", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const auto owner_text = read_line(out[0]);
    const auto temp = read_line(out[0]);
    auto finish = [&] {
        ::close(in[1]);
        ::close(out[0]);
        int status = 0;
        ::waitpid(kid, &status, 0);
    };
    if (!owner_text || !temp) {
        finish();
        GTEST_SKIP() << "this machine refuses a private pid namespace: "
                     << text::escape_controls(testing::read_file(err));
    }
    ASSERT_FALSE(owner_text->starts_with("!")) << *owner_text;
    const auto holder = interprocess_lock::parse_owner(*owner_text);
    ASSERT_TRUE(holder.pid && holder.pid_namespace) << *owner_text;
    EXPECT_NE(*holder.pid_namespace, stale_files::self_mark().pid_namespace) << "the namespace is not private";

    const fs::path lease = dir / ".grants.lease";
    EXPECT_FALSE(lease_is_stale(lease));
    // A write beside it sweeps the folder: the paused write's file stays.
    ASSERT_TRUE(files::write_atomic(dir / "other.json", "{}"));
    EXPECT_TRUE(fs::exists(*temp)) << *temp;
    // Its lease is waited for, and the message names the holder and how to
    // clear its lease should it be gone.
    auto second = InterprocessLock::acquire(dir.path(), "grants");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with(interprocess_lock::busy_message("grants"))) << second.error();
    EXPECT_NE(second.error().find("processus " + std::to_string(*holder.pid) + " d'un autre espace de processus"),
              std::string::npos)
        << second.error();
    EXPECT_NE(second.error().find("supprime le dossier " + lease.string()), std::string::npos) << second.error();

    finish();
    EXPECT_FALSE(fs::exists(lease));
    EXPECT_TRUE(InterprocessLock::acquire(dir.path(), "grants"));
}

}  // namespace
}  // namespace vorlane
