/*
 * Builds throwaway surroundings for tests and tears them down through destructors: temporary
 * folders, environment variables, a current folder, Git repositories and a tmux server. ScopedEnv
 * and TempDir are the base, and TempWorkspace and PrivateTmux each hold one of both, with the
 * environment declared last so that it is restored before the folder goes. Programs run through
 * run_program, which turns a failed start or timeout into a RunResult instead of throwing. The
 * environment and current folder belong to the whole process, so fixtures that change the same
 * variable must end in reverse order of their creation. Other helpers snapshot file trees, poll
 * with a deadline and read process states from /proc.
 */
#include "support/fixtures.hpp"

#include <cstdlib>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/digest.hpp"
#include "support/process.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

namespace vorlane::testing {

namespace {

// An empty TMPDIR counts as unset, since it would otherwise give a relative path and put test
// folders in the current folder.
fs::path system_temp() {
    const char* base = std::getenv("TMPDIR");
    return fs::path(base && *base ? base : "/tmp");
}

}  // namespace

TempDir::TempDir() : TempDir(system_temp()) {}

// The random suffix keeps tests that run at the same time under one base from sharing a folder.
TempDir::TempDir(const fs::path& base) : path_(base / ("vorlane-test-" + random::hex(8))) {
    fs::create_directories(path_);
}

// TempDir can't be copied or moved, so each return must build the object directly in the caller's
// storage; returning a named local variable would not compile.
TempDir TempDir::in_memory() {
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    // The error code form makes a missing /dev/shm, as on macOS, fall through to the system folder
    // instead of throwing.
    if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return TempDir(shm);
    return TempDir(system_temp());
}

// Owner rights are put back on the top folder first, because a test may have removed them and the
// entries could then not be listed or deleted. Both calls take an error code so that a failed
// cleanup doesn't throw out of a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Must run before each change. Only the first call for a name stores anything: with PATH at
// "/bin", setting "/a:/bin" and then "/a" still restores "/bin". An unset variable is kept as
// nullopt, distinct from one set to an empty string, so the destructor knows whether to set or
// unset it.
void ScopedEnv::remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// The old folder is read in the initializer, before the body moves away from it. With no folder
// given nothing moves, so a caller can pass a placement's optional cwd as it is.
InFolder::InFolder(const std::optional<fs::path>& dir) : back_(fs::current_path()) {
    if (dir) fs::current_path(*dir);
}

InFolder::~InFolder() { fs::current_path(back_); }

// The path stands in the sentence exactly as given, so a comparison with a program's message needs
// the same spelling, symbolic links resolved or not.
std::string workspace_in_project_refusal(const fs::path& shown) {
    return "l'espace de travail de vorlane (« " + shown.string() +
           " ») est dans le projet : la frontière Git prendrait son journal pour des écritures de l'agent ; donne à "
           "VORLANE_HOME un dossier hors du projet";
}

// The first two placements name their folder in full and need no starting folder. The third has an
// empty home, so its result depends on the current folder, and the path shown is the project
// itself.
std::vector<WorkspacePlacement> workspace_placements_in(const fs::path& project) {
    return {
        {"a folder of the project", (project / "vh").string(), std::nullopt, project / "vh"},
        {"a folder of its Git folder", (project / ".git/vorlane").string(), std::nullopt, project / ".git/vorlane"},
        {"empty, the current folder in the project", "", project, project},
    };
}

// Order matters here: the toolchain folder is looked up under the real HOME, and python3 on the
// untouched PATH, before either variable is replaced. The home folder is created, while the
// workspace folder is only named.
void TempWorkspace::SetUp() {
    // rustup's rustc finds its toolchains under HOME unless told where they
    // are: the judge keeps the user's toolchains, read-only, with a fresh HOME.
    if (const char* real_home = std::getenv("HOME"); real_home && !std::getenv("RUSTUP_HOME")) {
        std::error_code ec;
        const fs::path toolchains = fs::path(real_home) / ".rustup";
        // A RUSTUP_HOME that is already set is left alone, and without a .rustup folder the
        // variable stays unset.
        if (fs::is_directory(toolchains, ec)) env_.set("RUSTUP_HOME", toolchains.string());
    }
    // The judge, gates and fixtures call `python3` by name. A `python3` that is
    // a script (a pyenv shim) starts the interpreter again, at a cost of
    // seconds per start on a busy machine: the binary interpreter comes first.
    if (const std::string& python = python3_path(); fs::path(python).is_absolute()) {
        const fs::path bin = tmp_.path() / "bin";
        std::error_code ec;
        fs::create_directories(bin, ec);
        fs::create_symlink(python, bin / "python3", ec);
        const char* path = std::getenv("PATH");
        // With the PATH at "/usr/bin" the result is the temporary bin folder, a colon, then
        // "/usr/bin". An unset PATH adds no colon, because an empty entry would mean the current
        // folder.
        env_.set("PATH", bin.string() + (path ? ":" + std::string(path) : ""));
    }
    fs::create_directories(home());
    env_.set("HOME", home().string());
    env_.set("VORLANE_HOME", root().string());
    env_.unset("VORLANE_ME");
    env_.unset("VORLANE_PROJECT_ROOTS");
    env_.unset("OLLAMA_HOST");
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::optional<fs::path>& cwd,
                      std::chrono::seconds limit) {
    process::Command c;
    c.program = program;
    c.args = args;
    c.env_set = env;
    c.cwd = cwd;
    auto out = process::run(c, limit);
    RunResult r;
    // When the run itself fails there is no exit code: status keeps its initial -1, err carries
    // the runner's message and out stays empty.
    if (!out) {
        r.err = out.error().message;
        return r;
    }
    r.status = out->exit_code;
    r.out = std::move(out->out);
    r.err = std::move(out->err);
    return r;
}

RunResult run_vorlane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::optional<fs::path>& cwd, std::chrono::seconds limit) {
    return run_program(VORLANE_BIN, args, env, cwd, limit);
}

RunResult run_harness(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    return run_program(VORLANE_DESKTOP_HARNESS, args, env);
}

// An empty optional means the refusal can't be produced on this machine, which is different from a
// program that ran and failed; callers must check for it before reading the result.
std::optional<RunResult> run_refused(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     const std::optional<fs::path>& cwd) {
    if (::geteuid() != 0) return run_program(program, args, env, cwd);
    if (::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
    // Root regains its capabilities at exec only within the bounding set, so removing these two
    // makes file modes count again. The "--" ends setpriv's own options: "git status" becomes
    // "setpriv --bounding-set=... -- git status", and the program's flags stay its own.
    std::vector<std::string> wrapped = {"--bounding-set=-dac_override,-dac_read_search", "--", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_program("/usr/bin/setpriv", wrapped, env, cwd);
}

fs::path refused_tmux_socket(const fs::path& dir) {
    const fs::path folder = dir / ("tmux-" + std::to_string(::getuid()));
    fs::create_directories(folder);
    // tmux turns down a socket folder that other users can enter, so the mode is set to 0700
    // whatever the umask left.
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path socket = folder / "default";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = socket.string();
    // A socket path has a small fixed size, so a long temporary folder name fails here with the
    // path shown. The copy below leaves the last byte of the zeroed array alone, which keeps the
    // name terminated.
    EXPECT_LT(name.size(), sizeof(address.sun_path)) << name;
    name.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // bind creates the socket file, and closing the descriptor doesn't remove it. The mode can
    // therefore only be taken away afterwards, and connecting then fails on permission rather than
    // on a missing file.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << name;
    ::close(fd);
    fs::permissions(socket, fs::perms::none);
    return socket;
}

std::string program_on_path(const std::string& name, const std::function<bool(const fs::path&)>& accept) {
    const char* path = std::getenv("PATH");
    for (const auto& dir : text::split(path ? path : "", ":")) {
        // An empty PATH entry means the current folder to a shell; it is passed over here, so a
        // lookup doesn't depend on where the test stands.
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && accept(candidate)) return candidate.string();
    }
    // The bare name lets a caller still try to start the program and get an ordinary failure, and
    // python3_path's callers can tell it from a find by its not being absolute.
    return name;
}

// The program is resolved first, while the PATH is still the one the test began with. TMUX must go
// because a tmux client started inside a session would otherwise talk to that session's server
// instead of looking under TMUX_TMPDIR.
PrivateTmux::PrivateTmux() : tmux_program_(program_on_path("tmux")) {
    env_.set("TMUX_TMPDIR", dir_.path().string());
    env_.unset("TMUX");
    env_.unset("TMUX_PANE");
}

// The body runs before the members are destroyed, so TMUX_TMPDIR still points to the private
// folder and the kill reaches this server, not the user's. Only then is the environment restored
// and the folder with the socket removed. The result is ignored, as a test may never have started
// a server.
PrivateTmux::~PrivateTmux() {
    // Found when the server was set up: a test that empties or changes the
    // PATH must not leave its server running.
    process::Command c;
    c.program = tmux_program_;
    c.args = {"kill-server"};
    (void)process::run(c, std::chrono::seconds(8));
}

std::string PrivateTmux::tmux(const std::vector<std::string>& args) {
    auto r = run_program("tmux", args);
    // A failed expectation marks the test as failed but doesn't stop it, so the caller still gets
    // whatever was printed.
    EXPECT_EQ(r.status, 0) << "tmux failed: " << r.err;
    return r.out;
}

void PrivateTmux::new_session(const std::string& name, const std::string& shell_command, int width, int height) {
    tmux({"new-session", "-d", "-s", name, "-x", std::to_string(width), "-y", std::to_string(height),
          shell_command});
}

std::string PrivateTmux::capture(const std::string& target) { return tmux({"capture-pane", "-p", "-t", target}); }

// Calls run_program rather than tmux(), so a capture that fails while the pane is not there yet is
// simply tried again and doesn't fail the test. The deadline is checked after the capture, so
// there is at least one even with a limit of zero.
std::string PrivateTmux::wait_for(const std::string& target, const std::string& needle,
                                  std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string screen;
    while (true) {
        auto r = run_program("tmux", {"capture-pane", "-p", "-t", target});
        screen = r.out;
        if (screen.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= end) return screen;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

bool PrivateTmux::wait_for_format(const std::string& target, const std::string& format, const std::string& value,
                                  std::chrono::milliseconds limit) {
    // tmux ends the printed line with a newline, so "1" is compared as "1\n". Polling goes through
    // tmux(), so a target that doesn't exist fails the test.
    return wait_until([&] { return tmux({"display-message", "-p", "-t", target, format}) == value + "\n"; }, limit);
}

std::string PrivateTmux::format(const std::string& target, const std::string& format) {
    const std::string printed = tmux({"display-message", "-p", "-t", target, format});
    return std::string(text::trim(printed));
}

// The identity and the signing switch go into the repository's own config, so commits work on a
// machine with no Git identity and don't ask for a key where the user signs by default. The file
// gives the first commit something to hold.
TempGitRepo::TempGitRepo() {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Vorlane Test"});
    git({"config", "user.email", "test@vorlane.invalid"});
    git({"config", "commit.gpgsign", "false"});
    write("README.md", "projet de test\n");
    commit_all("initial");
}

// Changes the repository as it goes, so call it once for each: the branch and folders it makes
// would collide on a second call. The linked work tree branches off before the submodule is
// committed and so holds neither it nor .gitmodules.
std::vector<RepositoryPlacement> workspace_placements_in_repository(TempGitRepo& repo, const fs::path& elsewhere) {
    // Symbolic links in the temporary path are resolved because the refusals quote this path, and
    // it must match one that has been resolved.
    const fs::path top = fs::canonical(repo.path());
    fs::create_directories(top / "src");
    const fs::path linked = elsewhere / "arbre-lié";
    repo.git({"worktree", "add", "-q", "-b", "arbre-lié", linked.string()});
    for (const std::string folder : {"sous-module", "interne"}) {
        const auto git = [&](std::vector<std::string> args) {
            // A nested repository doesn't read the outer one's config, so identity and signing are
            // passed on each command. {"add", "-A"} for "interne" becomes "git -C interne -c ...
            // add -A", run from the top folder.
            args.insert(args.begin(), {"-C", folder, "-c", "user.name=Vorlane Test", "-c",
                                       "user.email=test@vorlane.invalid", "-c", "commit.gpgsign=false"});
            repo.git(args);
        };
        fs::create_directories(top / folder);
        git({"init", "-q", "-b", "main"});
        repo.write(folder + "/lib.txt", "bibliothèque\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "bibliothèque"});
    }
    // "interne" stays a repository of its own, untracked.
    repo.write(".gitmodules", "[submodule \"sous-module\"]\n\tpath = sous-module\n\turl = ./sous-module\n");
    // The folder has its own .git with a commit, so Git records it as a link to that commit rather
    // than adding its files. This is why the inner commit has to come first.
    repo.git({"add", ".gitmodules", "sous-module"});
    repo.git({"commit", "-q", "-m", "sous-module"});

    const fs::path home = top / "vh";
    const std::string own = "l'espace de travail de vorlane (« " + home.string() + " ») est dans le dépôt Git du projet (« " +
                            top.string() +
                            " ») : son bus, son coffre et son journal se mêleraient aux fichiers de ce dépôt ; donne à "
                            "VORLANE_HOME un dossier hors de ce dépôt";
    const std::string outer = "l'espace de travail de vorlane (« " + home.string() + " ») est dans le dépôt Git (« " +
                              top.string() +
                              " ») qui contient le projet : son bus, son coffre et son journal se mêleraient aux "
                              "fichiers de ce dépôt ; donne à VORLANE_HOME un dossier hors de ce dépôt";
    // The first two projects belong to the same repository as the workspace, the linked work tree
    // included, and get the "own" text. The last two are repositories themselves, merely contained
    // in the outer one, and get the "outer" text.
    return {
        {"a folder of the repository's work tree", top / "src", home, own},
        {"a linked work tree of the repository", fs::canonical(linked), home, own},
        {"a submodule of the repository", top / "sous-module", home, outer},
        {"a repository of its own inside it", top / "interne", home, outer},
    };
}

std::string repository_state(const fs::path& dir) {
    // Asked without refreshing the index, so that asking writes nothing.
    const auto status = run_program("git", {"status", "--porcelain", "--ignored", "--untracked-files=all"},
                                    {{"GIT_OPTIONAL_LOCKS", "0"}}, dir);
    EXPECT_EQ(status.status, 0) << status.err;
    std::string state = "git status :\n" + status.out;
    // Each entry by its digest, so that a difference names its path briefly.
    for (const auto& [path, what] : tree_listing(dir)) state += path + " " + digest::fnv1a64_text(what) + "\n";
    return state;
}

std::string TempGitRepo::git(const std::vector<std::string>& args) {
    auto r = run_program("git", args, {}, path());
    EXPECT_EQ(r.status, 0) << "git failed: " << r.err;
    return r.out;
}

void TempGitRepo::write(const fs::path& relative, const std::string& content) {
    write_file(path() / relative, content);
}

void TempGitRepo::commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
}

std::map<std::string, std::string> tree_listing(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    const auto note = [&](const fs::path& path) {
        struct stat st{};
        // An entry that vanished after it was listed is left out instead of failing the test.
        if (::lstat(path.c_str(), &st) != 0) return;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
        std::error_code link_ec;
        if (S_ISLNK(st.st_mode)) what += "lien " + fs::read_symlink(path, link_ec).string();
        else if (S_ISREG(st.st_mode)) what += "fichier " + read_file(path);
        else if (S_ISDIR(st.st_mode)) what += "dossier";
        else what += "autre";
        // The path relative to itself is ".", so the top folder gets an entry too, and its
        // modification time shows entries added or removed directly in it.
        seen[path.lexically_relative(dir).string()] = what;
    };
    note(dir);
    // A folder that can't be opened or read sets the error code and ends the walk; the expectation
    // after the loop then fails the test, so a partial listing doesn't pass unnoticed.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        note(it->path());
    EXPECT_FALSE(ec) << ec.message();
    return seen;
}

// A missing or unreadable file gives an empty string, not an error. The /proc readers below rely
// on this, so throwing here would break them when a process ends mid-read.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    // A bare file name has an empty parent path, which is not a folder that can be created.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::map<std::string, std::string> project_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().filename();
        if (it->is_directory() && (name == ".git" || name == ".vorlane")) {
            // Without this the next increment would go down into the folder just skipped. The
            // names are matched at any depth, and only for folders: a .git that is a regular file,
            // as in a linked work tree, is listed.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = read_file(it->path());
    }
    return files;
}

fs::path fixture(const std::string& name) { return fs::path(VORLANE_FIXTURES) / name; }

// Nothing is special between single quotes except the quote itself, so each one closes the word,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word becomes '',
// which still counts as an argument.
std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

const std::string& python3_path() {
    // A binary interpreter: a `python3` that is a script (a pyenv shim) starts
    // the interpreter again, which loses the name and costs seconds per start.
    static const std::string python =
        program_on_path("python3", [](const fs::path& candidate) { return !read_file(candidate).starts_with("#!"); });
    return python;
}

std::string agent_client_command(const std::string& agent, const std::vector<std::string>& args,
                                 const std::optional<fs::path>& cwd) {
    const std::string& python = python3_path();
    std::string command = cwd ? "cd " + shell_quote(cwd->string()) + " && " : "";
    // bash takes the agent's name as $0 and the interpreter, script and arguments as "$@", then
    // "exec -a" starts the interpreter under that name. bash is named because plain sh need not
    // know -a. Both execs replace the shell, so no shell process stays between tmux and the
    // client. The inner script is quoted so that the outer shell doesn't expand $0 and $@ too
    // early.
    command += "exec bash -c " + shell_quote("exec -a \"$0\" \"$@\"") + " " + shell_quote(agent) + " " +
               shell_quote(python) + " " + shell_quote(fixture("agent_client.py").string());
    for (const auto& a : args) command += " " + shell_quote(a);
    return command;
}

// The condition is tested before the clock, so it is asked at least once even with a zero limit,
// and one that comes true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stand_in_tool(ScopedEnv& env, const fs::path& bin, const std::string& name, const std::string& script) {
    fs::create_directories(bin);
    write_file(bin / name, script);
    fs::permissions(bin / name, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string rest = path ? std::string(path) : std::string();
    // With bin already first, a second tool doesn't add it again. The colon in the test keeps
    // "/t/bin2" from passing for "/t/bin".
    if (rest != bin.string() && !rest.starts_with(bin.string() + ":")) env.set("PATH", bin.string() + (rest.empty() ? "" : ":" + rest));
}

void search_path_alone(ScopedEnv& env, const fs::path& bin) {
    fs::create_directories(bin);
    // The lookup needs the old PATH, so it comes before the PATH is replaced. Creating the link
    // throws if bin already has a "which", so use a given folder only once.
    const char* path = std::getenv("PATH");
    for (const auto& d : text::split(path ? path : "", ":"))
        if (!d.empty() && fs::exists(fs::path(d) / "which")) {
            fs::create_symlink(fs::canonical(fs::path(d) / "which"), bin / "which");
            break;
        }
    env.set("PATH", bin.string());
}

bool wait_process_gone(int pid, std::chrono::milliseconds limit) {
    return wait_until(
        [pid] {
            // Signal 0 sends nothing and only asks whether the process can be signalled. A zombie
            // still answers, which is why its state is read next.
            if (::kill(pid, 0) != 0) return true;
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The program name stands in parentheses and may itself contain ")" or spaces, so the
            // last one is the end of it. In "812 (a) b) Z 1", two characters further on is the
            // state, Z. An empty read finds no parenthesis and is asked again.
            const auto close = stat.rfind(')');
            return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
        },
        limit);
}

std::vector<int> group_members(int pgid) {
    std::vector<int> members;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have purely numeric names; the others there, such as "self",
        // are skipped, which also keeps stoi below from throwing.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends between the listing and the read leaves its
        // stat file unreadable (ESRCH): read_file gives it back empty.
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        int ppid = 0, pgrp = 0;
        // After the name come state, parent and group: "812 (sh) S 800 812" gives S, 800 and 812,
        // so the process is a member of group 812.
        if (!(fields >> state >> ppid >> pgrp)) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
    }
    return members;
}

}  // namespace vorlane::testing
