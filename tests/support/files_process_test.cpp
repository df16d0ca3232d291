#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <thread>

#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/stale_files.hpp"
#include "support/syscall_faults.hpp"
#include "support/system_error.hpp"
#include "support/text.hpp"

namespace vorlane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AtomicFiles, WriteReplacesWholeWithModeAndLeavesNoTemp) {
    TempDir dir;
    const auto p = dir / "record.json";
    ASSERT_TRUE(files::write_atomic(p, "un"));
    ASSERT_TRUE(files::write_atomic(p, "deux", 0640));
    EXPECT_EQ(*files::read(p), "deux");
    EXPECT_EQ(mode_of(p), 0640u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(files::read(dir / "absent").error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(AtomicFiles, KeepBakNeverLeavesTheFileMissing) {
    TempDir dir;
    const auto p = dir / "state.json";
    ASSERT_TRUE(files::write_atomic_keep_bak(p, "v0"));
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.bak"));
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        while (!stop) {
            if (!files::read(p)) ++missing;
        }
    });
    for (int i = 1; i <= 300; ++i) ASSERT_TRUE(files::write_atomic_keep_bak(p, "v" + std::to_string(i)));
    stop = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(*files::read(p), "v300");
    EXPECT_EQ(*files::read(dir / "state.json.bak"), "v299");
}

TEST(AtomicFiles, ExclusiveCreationAndPublication) {
    TempDir dir;
    const auto p = dir / "m.md";
    ASSERT_TRUE(files::create_exclusive(p, "a"));
    EXPECT_EQ(files::create_exclusive(p, "b").error(), std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(*files::read(p), "a");
    const auto q = dir / "n.md";
    ASSERT_TRUE(files::publish_new(q, "x"));
    EXPECT_EQ(files::publish_new(q, "y").error(), std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(*files::read(q), "x");
}

// A writer killed in the middle of an append can leave a torn last line; the
// next line never merges with it.
TEST(AtomicFiles, AnAppendedLineStandsOnItsOwnAfterATornOne) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"no file yet", std::nullopt, "l2\n"},
        {"empty file", "", "l2\n"},
        {"whole lines", "l1\n", "l1\nl2\n"},
        {"a torn last line", "l1\n{\"run\":\"k", "l1\n{\"run\":\"k\nl2\n"},
    };
    for (const auto& c : cases) {
        const auto file = dir / (std::string("log-") + c.name);
        if (c.before) {
            ASSERT_TRUE(files::write_atomic(file, *c.before, 0644)) << c.name;
        }
        ASSERT_TRUE(files::append_line(file, "l2")) << c.name;
        EXPECT_EQ(*files::read(file), c.after) << c.name;
    }
}

TEST(AtomicFiles, AWriteSweepsOnlyTheTemporaryFilesVorlaneLeftBehindDeadWriters) {
    namespace fs = std::filesystem;
    // A killed writer leaves its temporary file behind; the next write in
    // that folder removes it: in a folder of records, every temporary file a
    // dead vorlane writer left (its name carries the writer's mark); in a
    // person's folder (a file of the person's own mode), only those of the
    // file written. Never a live writer's, one of a writer this process
    // cannot see (another pid namespace), nor anything vorlane did not write
    // however alike its name: an editor's, a person's draft.
    const pid_t kid = ::fork();
    if (kid == 0) ::_exit(0);
    ::waitpid(kid, nullptr, 0);  // its pid now names no process
    const auto me = stale_files::self_mark();
    const auto dead = stale_files::mark_text({static_cast<std::uint32_t>(kid), me.start_ticks, me.pid_namespace});
    const auto alive = stale_files::mark_text(me);
    const auto reused = stale_files::mark_text({me.pid, me.start_ticks + 1, me.pid_namespace});
    const auto elsewhere = stale_files::mark_text({static_cast<std::uint32_t>(kid), 9, me.pid_namespace + 1});
    const std::string old = std::to_string(kid);  // an earlier version's names: the pid alone
    struct Case {
        std::string name;
        bool kept_by_record;  // after a write of "op3.request"
        bool kept_by_person;  // after a write of "index.html" in the person's mode
    } cases[] = {
        {".op1.request." + dead + ".17.tmp", false, true},
        {".op2.request.bak." + dead + ".18.tmp", false, true},
        {".op1.request." + reused + ".19.tmp", false, true},
        {".op1.request." + alive + ".20.tmp", true, true},      // a writer at work
        {".op1.request." + elsewhere + ".21.tmp", true, true},  // a writer we cannot see
        {".op3.request." + old + ".22.tmp", false, true},       // the record written, by an earlier version
        {".op1.request." + old + ".23.tmp", true, true},        // not the record written: anyone's
        {".index.html." + dead + ".1.tmp", false, false},
        {".index.html.bak." + dead + ".2.tmp", false, false},
        {".index.html." + old + ".1.tmp", true, true},
        {".game.js." + old + ".1700000000.tmp", true, true},
        {".notes.txt." + old + ".3.tmp", true, true},
        {".my-draft." + old + ".20240101.tmp", true, true},
        {".journey-1.tmp", true, true},
        {"op1." + dead + ".24.tmp", true, true},  // not hidden: not one of ours
        {".op1.request." + dead + ".x.tmp", true, true},
        {".op1.request." + dead + ".25.tmp.bak", true, true},
    };
    for (const bool person : {false, true}) {
        TempDir dir;
        for (const auto& c : cases) testing::write_file(dir / c.name, "moitié");
        fs::create_directories(dir / (".folder." + dead + ".26.tmp"));  // only files are swept
        if (person)
            ASSERT_TRUE(files::write_atomic(dir / "index.html", "<p>", files::kUmaskMode));
        else
            ASSERT_TRUE(files::write_atomic(dir / "op3.request", "{}"));
        for (const auto& c : cases)
            EXPECT_EQ(fs::exists(dir / c.name), person ? c.kept_by_person : c.kept_by_record)
                << c.name << (person ? " (person's folder)" : " (records)");
        EXPECT_TRUE(fs::exists(dir / (".folder." + dead + ".26.tmp")));
    }
}

TEST(AtomicFiles, ErrorKindNames) {
    EXPECT_EQ(files::error_kind_name(std::make_error_code(std::errc::no_such_file_or_directory)), "NotFound");
    EXPECT_EQ(files::error_kind_name(std::make_error_code(std::errc::permission_denied)), "PermissionDenied");
    EXPECT_EQ(files::error_kind_name(std::make_error_code(std::errc::file_exists)), "AlreadyExists");
    EXPECT_EQ(files::error_kind_name(std::make_error_code(std::errc::no_space_on_device)), "StorageFull");
}

process::Command sh(const std::string& script) {
    process::Command c;
    c.program = "sh";
    c.args = {"-c", script};
    return c;
}

// A pseudo-terminal's unread input, as a pane's client would leave it:
// counted without being taken from its reader; anything but a terminal device
// is refused.
// The system's error causes are told in French, whatever road shows them:
// an errno value, an error code, a file error's text.
TEST(SystemErrors, EveryCauseIsToldInFrench) {
    const struct {
        int value;
        const char* french;
    } cases[] = {
        {ENOENT, "fichier ou dossier introuvable"},
        {EACCES, "permission refusée"},
        {EPERM, "permission refusée"},
        {ELOOP, "trop de niveaux de liens symboliques"},
        {ENAMETOOLONG, "nom de fichier trop long"},
        {EPIPE, "tube fermé"},
        {EADDRINUSE, "adresse déjà utilisée"},
        {ENOSPC, "espace disque épuisé"},
        {EDQUOT, "espace disque épuisé"},
        {EROFS, "système de fichiers en lecture seule"},
        {EISDIR, "est un dossier"},
        {ENOTDIR, "n'est pas un dossier"},
        {ECONNREFUSED, "connexion refusée"},
        {ETIMEDOUT, "délai dépassé"},
        {EHWPOISON, "erreur système 133"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(syserr::text(c.value), c.french) << c.value;
        EXPECT_EQ(files::error_text(std::error_code(c.value, std::generic_category())), c.french) << c.value;
        EXPECT_EQ(files::error_text(std::error_code(c.value, std::system_category())), c.french) << c.value;
    }
    // A cause another program passed on in the C library's words.
    EXPECT_EQ(syserr::from_c_library_text("Permission denied"), "permission refusée");
    EXPECT_EQ(syserr::from_c_library_text("Too many levels of symbolic links"), "trop de niveaux de liens symboliques");
    EXPECT_EQ(syserr::from_c_library_text("server exited unexpectedly"), "server exited unexpectedly");
    // Where the platform's text used to pass: a file that cannot be opened.
    TempDir dir;
    const auto missing = files::read(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(files::error_text(missing.error()), "fichier ou dossier introuvable");
}

// Only a regular file takes an appended line: a FIFO (which would block the
// writer or feed a stranger), a socket, a device or a folder is refused, and
// so is a link, whether it names a file or nothing yet (an append through a
// dangling link would create its target wherever it points).
TEST(AtomicFiles, AnAppendGoesOnlyIntoARegularFile) {
    TempDir dir, outside;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    fs::create_symlink("/dev/null", dir / "device");
    ASSERT_TRUE(files::append_line(dir / "lignes", "une"));
    ASSERT_TRUE(files::append_line(dir / "lignes", "deux"));
    EXPECT_EQ(testing::read_file(dir / "lignes"), "une\ndeux\n");
    fs::create_symlink(dir / "lignes", dir / "lien");
    fs::create_symlink(outside / "cree-dehors", dir / "pendant");
    for (const char* name : {"fifo", "folder", "device", "lien", "pendant"}) {
        const auto r = files::append_line(dir / name, "ligne");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), files::not_regular_file()) << name;
        EXPECT_EQ(files::error_text(r.error()), "n'est pas un fichier ordinaire") << name;
        EXPECT_EQ(files::failure_text(dir / name, r.error()),
                  "« " + std::string(name) + " » n'est pas un fichier ordinaire (" + (dir / name).string() + ")");
    }
    EXPECT_EQ(testing::read_file(dir / "lignes"), "une\ndeux\n");
    EXPECT_FALSE(fs::exists(outside / "cree-dehors"));
}

// A record written whole replaces what stood at its path, never writes
// through it (a FIFO is replaced without a reader being waited for); a
// folder there is refused, named, and stays as it was.
TEST(AtomicFiles, AWholeWriteReplacesOnlyAFile) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    using Write = FileResult<void> (*)(const fs::path&, std::string_view);
    const std::pair<const char*, Write> writers[] = {
        {"write_atomic", [](const fs::path& p, std::string_view d) { return files::write_atomic(p, d); }},
        {"replace_atomic", [](const fs::path& p, std::string_view d) { return files::replace_atomic(p, d); }},
        {"write_atomic_keep_bak",
         [](const fs::path& p, std::string_view d) { return files::write_atomic_keep_bak(p, d); }},
    };
    for (const auto& [what, write] : writers) {
        SCOPED_TRACE(what);
        const auto r = write(dir / "folder", "contenu");
        ASSERT_FALSE(r);
        EXPECT_EQ(files::failure_text(dir / "folder", r.error()),
                  "« folder » n'est pas un fichier ordinaire (" + (dir / "folder").string() + ")");
        EXPECT_TRUE(fs::is_directory(dir / "folder"));
        fs::remove(dir / "fifo");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        ASSERT_TRUE(write(dir / "fifo", "contenu"));
        EXPECT_EQ(testing::read_file(dir / "fifo"), "contenu");
        fs::remove(dir / "fifo.bak");
    }
    // Any other cause keeps its own words.
    const auto under_file = files::write_atomic(dir / "absent" / "x", "x");
    EXPECT_EQ(files::failure_text(dir / "absent" / "x", under_file.error()), "fichier ou dossier introuvable");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fifo", "folder"}));
}

TEST(TerminalUnreadBytes, CountsWhatTheReaderHasNotReadAndTakesNothing) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const int reader = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(reader, 0);
    struct termios raw{};
    ASSERT_EQ(::tcgetattr(reader, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(reader, TCSANOW, &raw), 0);

    EXPECT_EQ(files::terminal_unread_bytes(slave).value(), 0u);
    ASSERT_EQ(::write(master, "bonjour", 7), 7);
    // The terminal's line discipline takes the bytes in shortly after the write.
    std::size_t unread = 0;
    const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
    while ((unread = files::terminal_unread_bytes(slave).value()) < 7 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(unread, 7u);
    char got[16] = {};
    ASSERT_EQ(::read(reader, got, sizeof got), 7);
    EXPECT_EQ(std::string(got, 7), "bonjour");
    EXPECT_EQ(files::terminal_unread_bytes(slave).value(), 0u);
    ::close(reader);
    ::close(master);

    testing::TempDir dir;
    testing::write_file(dir / "f", "x");
    EXPECT_EQ(files::terminal_unread_bytes(dir / "f").error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(files::terminal_unread_bytes(dir / "absent"));
}

TEST(ChildProcess, OutputsStatusWorkingFolderAndEnvironment) {
    TempDir dir;
    auto c = sh("printf out; printf err >&2; pwd >&2; printf \"$VORLANE_X\"; read line; exit 3");
    c.cwd = dir.path();
    c.env_set["VORLANE_X"] = "x-";
    auto r = process::run(c, 5s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "outx-");
    EXPECT_EQ(r->err, "err" + dir.path().string() + "\n");
    EXPECT_EQ(r->exit_code, 3);  // stdin is the null device: `read` ends at once
    EXPECT_FALSE(r->success());
}

TEST(ChildProcess, LargeOutputOnBothPipesDoesNotBlock) {
    auto r = process::run(sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"), 20s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out.size(), 3000000u);
    EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(ChildProcess, CaptureBoundKeepsTheStartAndStillDrainsTheRest) {
    process::Options o;
    o.limit = 20s;
    o.max_capture = 1000;
    auto r = process::run(sh("head -c 3000000 /dev/zero; printf fin; head -c 2000 /dev/zero >&2"), o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, std::string(1000, '\0'));
    EXPECT_EQ(r->err.size(), 1000u);
}

TEST(ChildProcess, StartFailureIsReported) {
    process::Command c;
    c.program = "vorlane-no-such-program";
    auto r = process::run(c, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, process::Error::Kind::Start);
}

TEST(ChildProcess, TimeLimitKillsTheWholeGroupPromptly) {
    TempDir dir;
    const auto pidfile = dir / "grandchild.pid";
    // The grandchild keeps the output pipe open and would outlive a plain
    // kill. It writes its pid first: when the limit came before that, it is
    // run again with a longer limit.
    // Both would outlive any wait of the test but a hang's.
    auto c = sh("sh -c 'echo $$ > \"" + pidfile.string() + "\"; exec sleep 900' & sleep 600");
    for (auto limit = 2500ms; limit <= 20s; limit *= 2) {
        const auto start = std::chrono::steady_clock::now();
        process::Options o;
        o.limit = limit;
        auto r = process::run(c, o);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, process::Error::Kind::TimedOut);
        // Not before the limit; and the shell alone would run 600 s: the kill
        // comes at the limit, plus what a busy machine takes to kill and reap.
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + testing::kHangLimit);
        const std::string pid = testing::read_file(pidfile);
        if (pid.empty()) continue;
        if (limit == 2500ms) {
            EXPECT_EQ(r.error().message, "commande expiree apres 2 s");
        }
        EXPECT_TRUE(testing::wait_process_gone(std::stoi(pid))) << "the grandchild survived the kill";
        return;
    }
    FAIL() << "the grandchild never started";
}

TEST(ChildProcess, EscapedDescendantHoldingThePipeCannotHangTheCaller) {
    // setsid moves the descendant out of the process group: it survives the
    // kill and holds stdout open; the caller still returns near its limit.
    TempDir dir;
    const auto pidfile = dir / "escaped.pid";
    auto c = sh("setsid sh -c 'echo $$ > \"" + pidfile.string() + "\"; exec sleep 600' & sleep 600");
    process::Options o;
    o.limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto r = process::run(c, o);
    EXPECT_FALSE(r);
    // The descendant holds the pipe for 600 s: the caller does not wait for
    // it, whatever the machine's load (only a hang reaches the bound).
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangLimit);
    // The escaped descendant is ended here: once it has started, it writes its pid.
    (void)testing::wait_until([&] { return !testing::read_file(pidfile).empty(); }, 10s);
    const std::string pid = testing::read_file(pidfile);
    if (!pid.empty()) (void)process::run(sh("kill " + pid), 5s);
}

TEST(ChildProcess, ZeroLimitAndCancellation) {
    process::Options zero;
    zero.limit = 0s;
    auto r = process::run(sh("sleep 5"), zero);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "commande expiree apres 0 s");

    process::Options cancel;
    cancel.limit = 600s;
    int asked = 0;
    cancel.cancel = [&] { return ++asked >= 3; };
    const auto start = std::chrono::steady_clock::now();
    r = process::run(sh("sleep 600"), cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, process::Error::Kind::Cancelled);
    // Long before the limit and the child's own end, which only a hang reaches.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangLimit);
}

// A caller stopped (Ctrl-Z) or starved past its limit while its child
// ended learns the child's own end, never a time-out. The pause is made
// where the run asks its cancel, between two looks at the child.
TEST(ChildProcess, AChildThatEndedWhileTheCallerWasPausedPastTheLimitIsTakenAsEnded) {
    TempDir dir;
    const std::filesystem::path go = dir / "go";
    static std::atomic<pid_t> started{0};
    process::watch_starts([](pid_t pid, const std::vector<std::string>&) { started = pid; });
    process::Options o;
    o.limit = 300ms;
    bool paused = false;
    o.cancel = [&] {
        if (std::exchange(paused, true)) return false;
        const auto since = std::chrono::steady_clock::now();
        testing::write_file(go, "");
        EXPECT_TRUE(testing::wait_until([&] {
            const auto stat = process::parse_proc_stat(
                testing::read_file("/proc/" + std::to_string(started.load()) + "/stat"));
            return stat && stat->ended();
        })) << "the child never ended";
        while (std::chrono::steady_clock::now() - since <= o.limit) std::this_thread::sleep_for(10ms);
        return false;
    };
    const auto r = process::run(sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 3"), o);
    process::watch_starts(nullptr);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 3);
}

// The two ways a keeper starts: the keeper program, or, when it is missing,
// a copy of this process. Both lead the child's group the same way.
enum class KeeperRoad { Program, Copy };

class KeeperRoads : public ::testing::TestWithParam<KeeperRoad> {
protected:
    void SetUp() override {
        process::use_keeper_program(GetParam() == KeeperRoad::Program
                                        ? std::nullopt
                                        : std::optional<std::filesystem::path>("/nonexistent/vorlane-keeper"));
    }
    void TearDown() override { process::use_keeper_program(std::nullopt); }

    // The program a keeper runs: the keeper program, or this test's own.
    static std::string expected_keeper_name() {
        return GetParam() == KeeperRoad::Program ? "vorlane-keeper"
                                                 : std::filesystem::read_symlink("/proc/self/exe").filename().string();
    }
};

INSTANTIATE_TEST_SUITE_P(Both, KeeperRoads, ::testing::Values(KeeperRoad::Program, KeeperRoad::Copy),
                         [](const auto& info) { return info.param == KeeperRoad::Program ? "Program" : "Copy"; });

// The child runs under a keeper that leads its group: what the caller
// learns is still the child's own end, a status or a signal.
TEST_P(KeeperRoads, TheChildsOwnEndIsReported) {
    const struct {
        const char* script;
        int exit_code;
        int signal;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 42", 42, 0},
        {"kill -TERM $$", -1, SIGTERM},
        {"kill -KILL $$", -1, SIGKILL},
        {"kill -SEGV $$", -1, SIGSEGV},
    };
    for (const auto& c : cases) {
        auto r = process::run(sh(c.script), 10s);
        ASSERT_TRUE(r) << c.script << ": " << r.error().message;
        EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r->signal, c.signal) << c.script;
    }
    // A program missing on the search path or not executable cannot start.
    TempDir dir;
    testing::write_file(dir / "plain", "#!/bin/sh\n");
    process::Command plain;
    plain.program = (dir / "plain").string();
    auto r = process::run(plain, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, process::Error::Kind::Start);
    EXPECT_EQ(r.error().message, "permission refusée");
    process::Command nowhere = sh("exit 0");
    nowhere.cwd = dir / "absent";
    r = process::run(nowhere, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "fichier ou dossier introuvable");
}

// Outputs handed as descriptors reach the very files the caller holds, even
// once no path names them any more, and stay the caller's to read and close.
TEST_P(KeeperRoads, OutputsToDescriptorsTheCallerKeeps) {
    TempDir dir;
    files::Fd out{::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    files::Fd err{::open((dir / "err").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    ASSERT_GE(out.fd, 0);
    ASSERT_GE(err.fd, 0);
    std::filesystem::remove(dir / "out");
    std::filesystem::remove(dir / "err");
    auto c = sh("echo dehors; echo erreur >&2");
    c.stdout_fd = out.fd;
    c.stderr_fd = err.fd;
    auto r = process::run(c, 10s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(files::read_prefix(out.fd, 100).value(), "dehors\n");
    EXPECT_EQ(files::read_prefix(err.fd, 100).value(), "erreur\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Killed however it is (SIGKILL here), the process that started a child
// leaves nothing of the child's group behind: the keeper ends it.
TEST_P(KeeperRoads, AChildGroupEndsWithTheProcessThatStartedIt) {
    TempDir dir;
    const auto pids = dir / "pids";
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        (void)process::run(sh("sleep 600 & echo $! > \"" + pids.string() + ".tmp\"; echo $$ >> \"" +
                              pids.string() + ".tmp\"; mv \"" + pids.string() + ".tmp\" \"" + pids.string() +
                              "\"; wait"),
                           600s);
        ::_exit(0);
    }
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(pids); }));
    std::vector<int> started;
    const std::string listed = testing::read_file(pids);
    for (auto line : text::lines(listed))
        if (!line.empty()) started.push_back(std::stoi(std::string(line)));
    ASSERT_EQ(started.size(), 2u);
    const pid_t keeper = ::getpgid(started[1]);
    ASSERT_GT(keeper, 0);
    ASSERT_NE(keeper, started[1]);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/exe", ec).filename().string(),
              expected_keeper_name());
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    for (const int pid : started) EXPECT_TRUE(testing::wait_process_gone(pid)) << pid << " outlived its starter";
    EXPECT_TRUE(testing::wait_process_gone(keeper));
}

// A run that ends its descendants leaves none behind, whatever session or
// group they moved to, whether the program ends by itself or is stopped;
// the caller still learns the program's own end and output, though the
// descendants held its output pipe.
TEST_P(KeeperRoads, ARunThatEndsItsDescendantsLeavesNoneBehind) {
    // One descendant in a session of its own, one double-forked into
    // another; each writes its pid once it runs, and the program waits for both.
    const std::string leave = R"(
setsid sh -c 'echo $$ > a.tmp; mv a.tmp a; exec sleep 600' &
sh -c 'setsid sh -c "echo \$\$ > b.tmp; mv b.tmp b; exec sleep 600" & exit 0'
while [ ! -e a ] || [ ! -e b ]; do sleep 0.01; done
echo fini
)";
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "ended by itself");
        TempDir dir;
        auto c = sh(leave + (stopped ? "sleep 600\n" : "exit 3\n"));
        c.cwd = dir.path();
        process::Options o;
        o.limit = 600s;
        o.end_descendants = true;
        if (stopped) o.cancel = [&] { return std::filesystem::exists(dir / "a") && std::filesystem::exists(dir / "b"); };
        auto r = process::run(c, o);
        if (stopped) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, process::Error::Kind::Cancelled);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->exit_code, 3);
            EXPECT_EQ(r->out, "fini\n");
        }
        // Reaped by the keeper before `run` returned: gone, not on their way out.
        for (const char* name : {"a", "b"}) {
            const std::string written = testing::read_file(dir / name);
            const std::string pid(text::trim(written));
            ASSERT_FALSE(pid.empty()) << name;
            const bool alive = ::kill(std::stoi(pid), 0) == 0;
            EXPECT_FALSE(alive) << name << " (" << pid << ") outlived the run";
            if (alive) ::kill(std::stoi(pid), SIGKILL);
        }
    }
}

// The stat line of /proc/<pid>/stat: a name may hold spaces and
// parentheses (the last ')' ends it), a kernel thread sits in group 0, a
// line cut short has no start, and one that goes on to the 28th field gives
// the bottom of the stack.
TEST(ChildProcess, AProcStatLineIsReadByItsLastParenthesis) {
    const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 987654\n";
    const struct {
        std::string line;
        bool read;
        std::string_view name;
        char state;
        int ppid;
        int pgrp;
        std::optional<std::uint64_t> start;
        std::uint64_t stack = 0;
    } cases[] = {
        {"42 (sh) S 1 42" + tail, true, "sh", 'S', 1, 42, 987654},
        {"43 (a) (b c) Z 1 7" + tail, true, "a) (b c", 'Z', 1, 7, 987654},
        {"2 (kthreadd) S 0 0" + tail, true, "kthreadd", 'S', 0, 0, 987654},
        {"44 (vk:12) S 12 44 44", true, "vk:12", 'S', 12, 44, std::nullopt},
        {"45 (sh) S 1", false, "", 0, 0, 0, std::nullopt},
        {"46 sh S 1 46", false, "", 0, 0, 0, std::nullopt},
        {"47 (sh) S 1 47" + tail.substr(0, tail.size() - 1) + " 5 6 7 8 9 140737488347136 11\n", true, "sh", 'S', 1,
         47, 987654, 140737488347136},
    };
    for (const auto& c : cases) {
        const auto st = process::parse_proc_stat(c.line);
        ASSERT_EQ(st.has_value(), c.read) << c.line;
        if (!st) continue;
        EXPECT_EQ(st->name, c.name) << c.line;
        EXPECT_EQ(st->state, c.state) << c.line;
        EXPECT_EQ(st->ppid, c.ppid) << c.line;
        EXPECT_EQ(st->pgrp, c.pgrp) << c.line;
        EXPECT_EQ(st->start_ticks, c.start) << c.line;
        EXPECT_EQ(st->start_stack, c.stack) << c.line;
    }
    EXPECT_TRUE(process::parse_proc_stat("43 (a) Z 1 7" + tail)->ended());
    const auto self = process::parse_proc_stat(testing::read_file("/proc/self/stat"));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->pgrp, ::getpgrp());
    EXPECT_TRUE(self->start_ticks);
}

// A starter (a forked process) and a stand-in keeper named after it, as a
// keeper of a child group it started: without `linger`, one that has not
// acted yet and stays until killed; with it, one that ends `linger` after
// its starter's death, as a keeper ends its group.
struct StarterAndKeeper {
    pid_t starter = -1;
    pid_t keeper = -1;
    stale_files::ProcessMark mark;
};

std::optional<StarterAndKeeper> start_with_keeper(std::optional<std::chrono::milliseconds> linger) {
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    const pid_t starter = ::fork();
    if (starter < 0) return std::nullopt;
    if (starter == 0) {
        const pid_t parent = ::getpid();
        const std::string name = "vk:" + std::to_string(parent);
        if (::fork() == 0) {
            ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            const pid_t self = ::getpid();
            (void)!::write(ready[1], &self, sizeof self);
            if (!linger) ::pause();
            while (::getppid() == parent) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(*linger);
            ::_exit(0);
        }
        ::pause();
        ::_exit(0);
    }
    StarterAndKeeper out;
    out.starter = starter;
    const bool told = ::read(ready[0], &out.keeper, sizeof out.keeper) == static_cast<ssize_t>(sizeof out.keeper);
    ::close(ready[0]);
    ::close(ready[1]);
    const auto mark = stale_files::mark_of(static_cast<std::uint32_t>(starter));
    if (!told || !mark) {
        ::kill(starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
        return std::nullopt;
    }
    out.mark = *mark;
    return out;
}

// A process that died is not taken for gone while a keeper it left lives
// (one named after it, started after it): its leases stay its own until the
// children it left are ended.
TEST(ChildProcess, ADeadStarterCountsAsAliveWhileItsKeeperLives) {
    const auto started = start_with_keeper(std::nullopt);
    ASSERT_TRUE(started);
    ::kill(started->starter, SIGKILL);
    ::waitpid(started->starter, nullptr, 0);
    EXPECT_FALSE(stale_files::mark_gone(started->mark)) << "its keeper still runs";
    ::kill(started->keeper, SIGKILL);
    EXPECT_TRUE(testing::wait_until([&] { return stale_files::mark_gone(started->mark); }));
}

// Asked right after a starter's death, while its keeper is still ending its
// group (a moment's work, 50 ms here, far within the wait even on a busy
// machine), the answer is that it is gone: a resume that follows a kill at
// once takes the work up, never finding it still carried.
TEST(ChildProcess, AStarterWhoseKeeperIsEndingItsGroupIsGoneOnceItHas) {
    const auto started = start_with_keeper(50ms);
    ASSERT_TRUE(started);
    ::kill(started->starter, SIGKILL);
    ::waitpid(started->starter, nullptr, 0);
    EXPECT_TRUE(stale_files::mark_gone(started->mark));
}

TEST(ChildProcess, OutputToFiles) {
    TempDir dir;
    auto c = sh("echo dehors; echo erreur >&2");
    c.stdout_file = dir / "out.txt";
    c.stderr_file = dir / "err.txt";
    auto r = process::run(c, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(testing::read_file(dir / "out.txt"), "dehors\n");
    EXPECT_EQ(testing::read_file(dir / "err.txt"), "erreur\n");
}


TEST(FilesReadTextOrEmpty, EmptyForMissingOrNonUtf8Files) {
    TempDir dir;
    testing::write_file(dir / "ok.txt", "texte é\n");
    testing::write_file(dir / "bad.txt", "a\xff");
    EXPECT_EQ(files::read_text_or_empty(dir / "ok.txt"), "texte é\n");
    EXPECT_EQ(files::read_text_or_empty(dir / "bad.txt"), "");
    EXPECT_EQ(files::read_text_or_empty(dir / "missing.txt"), "");
    EXPECT_EQ(files::read_text_or_empty(dir.path()), "");  // a folder
}

TEST(FilesReadPrefix, ReadsAtMostTheBound) {
    TempDir dir;
    testing::write_file(dir / "f", std::string(70000, 'x') + "fin");
    EXPECT_EQ(files::read_prefix(dir / "f", 5).value(), "xxxxx");
    EXPECT_EQ(files::read_prefix(dir / "f", 100000).value().size(), 70003u);
    EXPECT_EQ(files::read_prefix(dir / "f", 0).value(), "");
    EXPECT_EQ(files::read_prefix(dir / "absent", 5).error(), std::errc::no_such_file_or_directory);
}

TEST(FilesSafeNamePart, RefusesWhatCouldLeaveTheFolder) {
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"codex", true},           {"qwen2.5:latest@proj", true}, {"élève", true}, {"..x", true},
        {"", false},               {".", false},                  {"..", false},   {"../x", false},
        {"a/b", false},            {"/abs", false},               {"a\nb", false}, {"a\tb", false},
        {std::string("a\0b", 3), false}, {"a\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::is_safe_name_part(c.name), c.safe) << c.name;
}

TEST(EntriesWithExtension, KeepsOnlyTheExactExtension) {
    testing::TempDir dir;
    for (const char* name : {"a.state", "b.state.bak", ".state", ".a.state.1.2.tmp", "c.STATE", "d.state"})
        testing::write_file(dir / name, "x");
    std::filesystem::create_directories(dir / "e.state");
    auto found = files::entries_with_extension(dir.path(), ".state");
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& p : *found) names.push_back(p.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.state", "d.state", "e.state"}));
    EXPECT_FALSE(files::entries_with_extension(dir / "missing", ".state"));
}

}  // namespace
}  // namespace vorlane

namespace vorlane {
namespace {

using testing::TempDir;

TEST(BoundedReads, OnlyRegularFilesAreReadAndNoneBlocks) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder");
    testing::write_file(dir / "plain", "contenu");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    const auto not_regular = files::not_regular_file();
    for (const auto& p : {fifo, dir / "folder", std::filesystem::path("/dev/zero")}) {
        EXPECT_EQ(files::read(p).error(), not_regular) << p;
        EXPECT_EQ(files::read_prefix(p, 10).error(), not_regular) << p;
        EXPECT_EQ(files::for_each_line(p, 100, [](std::string_view) {}).error(), not_regular) << p;
    }
    EXPECT_EQ(*files::read(dir / "link"), "contenu");
    EXPECT_EQ(files::read(dir / "absent").error(), std::make_error_code(std::errc::no_such_file_or_directory));
    // /proc files tell no size: they are read to their end all the same.
    EXPECT_TRUE(files::read("/proc/self/stat")->starts_with(std::to_string(::getpid()) + " ("));
}

TEST(BoundedReads, AFileOverTheBoundIsRefused) {
    TempDir dir;
    const std::string big(200'000, 'x');
    testing::write_file(dir / "big", big);
    EXPECT_EQ(*files::read(dir / "big", big.size()), big);
    EXPECT_EQ(files::read(dir / "big", big.size() - 1).error(), std::make_error_code(std::errc::file_too_large));
    EXPECT_EQ(files::read(dir / "big", 10).error(), std::make_error_code(std::errc::file_too_large));
    testing::write_file(dir / "empty", "");
    EXPECT_EQ(*files::read(dir / "empty", 0), "");
}

TEST(BoundedReads, LinesOverTheBoundAreSkippedWhereverTheReadsEnd) {
    // Lines of many lengths, some far longer than one read, some just at or
    // over the bound: the lines handed on are exactly the short ones.
    TempDir dir;
    constexpr std::size_t kMax = 1000;
    std::vector<std::size_t> lengths = {0, 1, kMax, kMax + 1, 5, 700'000, 3, kMax - 1, 300'000, 0, 2 * kMax, 7};
    for (std::size_t i = 0; i < 400; ++i) lengths.push_back((i * 7919) % (kMax + 200));
    std::string content;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string line(lengths[i], static_cast<char>('a' + i % 26));
        if (i % 5 == 1 && !line.empty()) line.back() = '\r';  // a CRLF line: the "\r" is dropped
        content += line + "\n";
        if (line.size() <= kMax) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            expected.push_back(line);
        }
    }
    for (const std::string& tail : {std::string("fin sans saut"), std::string(kMax + 1, 'z')}) {
        testing::write_file(dir / "lines", content + tail);
        std::vector<std::string> got;
        ASSERT_TRUE(files::for_each_line(dir / "lines", kMax, [&](std::string_view l) { got.emplace_back(l); }));
        auto want = expected;
        if (tail.size() <= kMax) want.push_back(tail);
        EXPECT_EQ(got, want);
    }
}

TEST(FolderListing, AListingThatFailsHalfWayIsAnError) {
    // Enough entries for several reads of the folder; once the first entry
    // is seen, every further read of the folder fails.
    TempDir dir;
    for (int i = 0; i < 3000; ++i)
        testing::write_file(dir / ("entree-au-nom-assez-long-pour-remplir-vite-" + std::to_string(i) + ".state"), "");
    std::size_t seen = 0;
    ASSERT_TRUE(files::for_each_entry(dir.path(), [&](const std::filesystem::directory_entry&) { ++seen; }));
    EXPECT_EQ(seen, 3000u);

    const pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        bool armed = false;
        auto listed = files::for_each_entry(dir.path(), [&](const std::filesystem::directory_entry&) {
            if (!armed) armed = testing::fail_syscalls({SYS_getdents64}, EIO);
        });
        ::_exit(armed && !listed && listed.error() == std::make_error_code(std::errc::io_error) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(kid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a partial listing was taken for the whole";
}

}  // namespace
}  // namespace vorlane
