#include "pilot/git_boundary.hpp"
#include "pilot/git_boundary_record.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/fixtures.hpp"
#include "support/kill_after_child.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;
using testing::TempGitRepo;
using testing::write_file;
using Paths = std::vector<std::string>;

TEST(PathAllowed, CoversTheFolderAndBelowButNotItsNamesakes) {
    const Paths allowed = {"src/", "Cargo.toml", "docs//"};
    const std::vector<std::pair<const char*, bool>> cases = {
        {"src", true},          {"src/a.rs", true},  {"src/deep/b.rs", true}, {"srcx/a.rs", false},
        {"Cargo.toml", true},   {"Cargo.tomlx", false}, {"cargo.toml", false}, {"docs/x.md", true},
        {"README.md", false},   {"./src/a.rs", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(path_allowed(path, allowed), expected) << path;
}

// Real repositories in a temporary home, so no user setting of Git leaks in.
class Boundary : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        repo.emplace();
        repo->write("src/lib.rs", "fn main() {}\n");
        repo->write("notes/plan.md", "plan\n");
        repo->commit_all("base");
    }
    fs::path dir() const { return repo->path(); }
    void link(const std::string& target, const std::string& at) { fs::create_symlink(target, dir() / at); }
    std::optional<TempGitRepo> repo;
};

TEST_F(Boundary, FingerprintsFilesLinksAndWhatCannotBeRead) {
    write_file(dir() / "big.bin", std::string(40000, 'x'));
    EXPECT_EQ(fingerprint(dir() / "big.bin"),
              PathFingerprint::file(40000, digest::fnv1a64(std::string(40000, 'x'))));
    link("src/lib.rs", "lien");
    EXPECT_EQ(fingerprint(dir() / "lien"), PathFingerprint::link("src/lib.rs"));
    EXPECT_EQ(fingerprint(dir() / "src"), PathFingerprint::missing());
    EXPECT_EQ(fingerprint(dir() / "absent"), PathFingerprint::missing());
}

TEST_F(Boundary, CaptureRefusesWhatIsNotAWorkTree) {
    testing::TempDir plain;
    auto outside = GitBoundary::capture(plain.path(), {"src/"});
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().starts_with("fatal: not a git repository")) << outside.error();

    auto metadata = GitBoundary::capture(dir() / ".git", {"src/"});
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error(), "le projet n'est pas un worktree Git");

    EXPECT_EQ(GitBoundary::capture(dir(), {"src/", "/etc"}).error(), "les chemins autorisés doivent être relatifs");

    // Without a commit there is nothing to compare later changes with.
    testing::TempDir fresh;
    ASSERT_EQ(testing::run_program("git", {"init", "-q"}, {}, fresh.path()).status, 0);
    write_file(fresh.path() / "src" / "a.rs", "x");
    EXPECT_EQ(GitBoundary::capture(fresh.path(), {"src/"}).error(),
              "le projet n'a encore aucun commit : la frontière Git part du commit courant");

    // An index Git cannot read is named, not told in Git's words, with or
    // without allowed paths to look up in it.
    write_file(dir() / ".git/index", "garbage\n");
    for (const Paths& allowed : {Paths{"src/"}, Paths{}})
        EXPECT_EQ(GitBoundary::capture(dir(), allowed).error(), "index Git illisible : .git/index");
}

// The README's first steps make the project with its first commit, on a
// new machine where Git has no identity yet: the Git lines of its step 2,
// typed as written, give a project whose boundary can be captured; the
// commit without the identity those lines give first fails as it would on
// such a machine, and `git init` alone gives one that the first run refuses.
TEST_F(Boundary, TheReadmeFirstStepsMakeAProjectTheBoundaryAccepts) {
    const fs::path readme = fs::path(VORLANE_FIXTURES).parent_path().parent_path() / "README.md";
    const std::string init = "git init ~/mon-projet";
    std::string step, project;
    bool in_step = false;
    const std::string written = testing::read_file(readme);
    for (std::string_view line : text::lines(written)) {
        if (line.starts_with("2. ")) in_step = true;
        else if (line.starts_with("3. ")) in_step = false;
        line = text::trim(line);
        if (!in_step || !line.starts_with("git ")) continue;
        step += std::string(line) + "\n";
        if (line.starts_with(init)) project = std::string(line);
    }
    ASSERT_FALSE(project.empty()) << "création du projet absente du README";
    const struct {
        std::string what, typed;
        bool made, accepted;
    } cases[] = {
        {"the README's step 2", step, true, true},
        {"the project without an identity", project, false, false},
        {"git init alone", init, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A user of a new machine: a home of their own with nothing in it,
        // no system settings, and a Git that does not guess an identity
        // from the host's names (it does on some hosts, not on others).
        testing::TempDir home;
        const auto made = testing::run_program(
            "env",
            {"-u", "GIT_AUTHOR_NAME", "-u", "GIT_AUTHOR_EMAIL", "-u", "GIT_COMMITTER_NAME", "-u", "GIT_COMMITTER_EMAIL",
             "-u", "EMAIL", "-u", "GIT_CONFIG_GLOBAL", "sh", "-ec", c.typed},
            {{"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_COUNT", "1"},
             {"GIT_CONFIG_KEY_0", "user.useConfigOnly"},
             {"GIT_CONFIG_VALUE_0", "true"}},
            home.path());
        EXPECT_EQ(made.status == 0, c.made) << made.err;
        if (!c.made) {
            EXPECT_NE(made.err.find("Author identity unknown"), std::string::npos) << made.err;
        }
        EXPECT_EQ(GitBoundary::capture(home.path() / "mon-projet", {"src/"}).has_value(), c.accepted);
    }
}

// The workspace check on `project`, and the boundary's capture there,
// each refusing with `refusal`, or both accepting when there is none.
void expect_workspace_verdict(const fs::path& project, const std::optional<std::string>& refusal) {
    const auto apart = workspace_apart_from_project(project);
    EXPECT_EQ(apart ? std::string() : apart.error(), refusal.value_or(""));
    auto boundary = GitBoundary::capture(project, {"src/"});
    if (!refusal) {
        EXPECT_TRUE(boundary) << boundary.error();
        return;
    }
    ASSERT_FALSE(boundary);
    EXPECT_EQ(boundary.error(), *refusal);
}

// vorlane's own workspace inside the project or its Git folder, or holding
// the project, would have its journal taken for the agent's writing: the
// run is refused, naming it, before anything.
TEST_F(Boundary, CaptureRefusesVorlanesOwnWorkspaceOverlappingTheProject) {
    const fs::path project = fs::canonical(dir());
    fs::create_directories(project / "vh");
    fs::create_symlink(project / "vh", root().parent_path() / "lien-vers-vh");
    // A work tree of the repository elsewhere, whose Git folders are the project's.
    const fs::path linked = root().parent_path() / "arbre-lié";
    repo->git({"worktree", "add", "-q", "-b", "lié", linked.string()});
    const std::string why = " : la frontière Git prendrait son journal pour des écritures de l'agent ; donne à "
                            "VORLANE_HOME un dossier hors du projet";
    const auto inside = [&](const fs::path& named) {
        return "l'espace de travail de vorlane (« " + named.string() + " ») est dans le projet" + why;
    };
    const struct {
        const char* what;
        fs::path project;
        fs::path workspace;
        std::optional<std::string> refusal;  // none when accepted
    } cases[] = {
        {"a folder of the project", project, project / "vh", inside(project / "vh")},
        {"a folder of the project named through a link", project, root().parent_path() / "lien-vers-vh",
         inside(project / "vh")},
        {"the project folder itself", project, project, inside(project)},
        {"the project's Git folder", project, project / ".git", inside(project / ".git")},
        {"the folder holding the project", project, project.parent_path(),
         "le projet (« " + project.string() + " ») est dans l'espace de travail de vorlane (« " +
             project.parent_path().string() + " »)" + why},
        {"the Git folder of a linked work tree", fs::canonical(linked), project / ".git/vorlane",
         "l'espace de travail de vorlane (« " + (project / ".git/vorlane").string() +
             " ») est dans le dossier Git du projet (« " + (project / ".git").string() + " »)" +
             why},
        {"a sibling whose name starts like the project's", project, project.string() + "-vh", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScopedEnv env;
        env.set("VORLANE_HOME", c.workspace.string());
        expect_workspace_verdict(c.project, c.refusal);
    }
}

// A project that is only part of a repository (a folder of it, a linked
// work tree, a submodule, a repository of its own inside another): vorlane's
// workspace anywhere in that repository, its work trees or its Git folders,
// would land among the person's files, and is refused before anything. One
// beside the repository is not, nor one in a repository holding the home
// folder, where the default workspace lives.
TEST_F(Boundary, CaptureRefusesVorlanesOwnWorkspaceElsewhereInTheProjectsRepository) {
    const fs::path elsewhere = root().parent_path();
    const auto shapes = testing::workspace_placements_in_repository(*repo, elsewhere);
    const fs::path top = fs::canonical(dir());
    const fs::path linked = fs::canonical(elsewhere / "arbre-lié");
    const auto named = [](const fs::path& workspace) {
        return "l'espace de travail de vorlane (« " + workspace.string() + " ») est dans ";
    };
    struct Case {
        std::string what;
        fs::path project;
        fs::path workspace;
        std::optional<std::string> refusal;  // none when accepted
        std::optional<fs::path> home = std::nullopt;
    };
    std::vector<Case> cases;
    for (const auto& shape : shapes) cases.push_back({shape.what, shape.project, shape.home, shape.refusal});
    const std::vector<Case> more = {
        {"another work tree of the repository", top / "src", linked / "vh",
         named(linked / "vh") + "le dépôt Git du projet (« " + linked.string() +
             " ») : son bus, son coffre et son journal se mêleraient aux fichiers de ce dépôt ; donne à VORLANE_HOME "
             "un dossier hors de ce dépôt"},
        {"the Git folder, the project a folder of the work tree", top / "src", top / ".git/vorlane",
         named(top / ".git/vorlane") + "le dossier Git du projet (« " + (top / ".git").string() +
             " ») : la frontière Git prendrait son journal pour des écritures de l'agent ; donne à VORLANE_HOME un "
             "dossier hors du projet"},
        {"the Git folder of the repository holding a submodule", top / "sous-module", top / ".git/vorlane",
         named(top / ".git/vorlane") + "le dossier Git (« " + (top / ".git").string() +
             " ») du dépôt qui contient le projet : son bus, son coffre et son journal se mêleraient aux fichiers de "
             "ce dépôt ; donne à VORLANE_HOME un dossier hors de ce dépôt"},
        {"beside the repository", top / "src", elsewhere / "vh", std::nullopt},
        {"a repository holding the home folder", top / "interne", top / "vh", std::nullopt, top},
        {"a folder of a repository holding the home folder", top / "src", top / "vh", std::nullopt, top},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScopedEnv env;
        env.set("VORLANE_HOME", c.workspace.string());
        if (c.home) env.set("HOME", c.home->string());
        expect_workspace_verdict(c.project, c.refusal);
    }
}

// A linked work tree as the project is read through the configuration it
// shares with the main one as captured: the agent's write there is named by
// where it lies, and its other writes beside it.
TEST_F(Boundary, ALinkedWorkTreeIsReadThroughTheSharedConfigurationCaptured) {
    const fs::path linked = root().parent_path() / "arbre-lié";
    repo->git({"worktree", "add", "-q", "-b", "lié", linked.string()});
    const fs::path config = fs::canonical(dir()) / ".git/config";
    const std::string kept = testing::read_file(config);
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"made bare", [&] { repo->git({"-C", linked.string(), "config", "core.bare", "true"}); }},
        {"work tree moved", [&] { repo->git({"-C", linked.string(), "config", "core.worktree", dir().string()}); }},
        {"broken", [&] { write_file(config, "[core\n"); }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        auto boundary = GitBoundary::capture(linked, {"src/"});
        ASSERT_TRUE(boundary) << boundary.error();
        change();
        write_file(linked / "notes/x.txt", "x");
        write_file(linked / "src/done.txt", "fait");
        auto offending = boundary->violations();
        ASSERT_TRUE(offending) << offending.error();
        EXPECT_EQ(*offending, (Paths{config.string(), "notes/x.txt"}));
        write_file(config, kept);
        fs::remove(linked / "notes/x.txt");
        fs::remove(linked / "src/done.txt");
    }
}

// The person's linked work trees are theirs: one the agent removes, locks,
// or leaves locked is named by its record in the shared Git folder, as is
// one it adds.
TEST_F(Boundary, LinkedWorkTreesTheAgentTouchesAreNamedByTheirRecords) {
    const fs::path person = root().parent_path() / "wt-person";
    const fs::path agent = root().parent_path() / "wt-agent";
    const std::vector<std::tuple<const char*, std::function<void()>, Paths>> cases = {
        {"removed with an unsaved file", [&] { repo->git({"worktree", "remove", "--force", person.string()}); },
         {".git/worktrees/wt-person"}},
        {"pruned once its folder is gone",
         [&] {
             fs::remove_all(person);
             repo->git({"worktree", "prune"});
         },
         {".git/worktrees/wt-person"}},
        {"locked", [&] { repo->git({"worktree", "lock", person.string()}); }, {".git/worktrees/wt-person"}},
        {"its index left locked", [&] { write_file(dir() / ".git/worktrees/wt-person/index.lock", ""); },
         {".git/worktrees/wt-person/index.lock"}},
        {"another one added", [&] { repo->git({"worktree", "add", "-q", "--detach", agent.string()}); },
         {".git/worktrees/wt-agent"}},
        {"its files written, outside the project", [&] { write_file(person / "notes/x.txt", "x"); }, {}},
    };
    for (const auto& [what, change, expected] : cases) {
        SCOPED_TRACE(what);
        repo->git({"worktree", "add", "-q", "--detach", person.string()});
        write_file(person / "brouillon.txt", "non enregistré");
        auto boundary = GitBoundary::capture(dir(), {"src/"});
        ASSERT_TRUE(boundary) << boundary.error();
        change();
        auto offending = boundary->violations();
        ASSERT_TRUE(offending) << offending.error();
        EXPECT_EQ(*offending, expected);
        for (const auto& tree : {person, agent}) fs::remove_all(tree);
        fs::remove(dir() / ".git/worktrees/wt-person/locked");
        repo->git({"worktree", "prune"});
    }
}

// A check killed half-way leaves its private folder behind, with the links
// to the repository's shared parts Git reads through: the next check sweeps
// it away without following one, and the repository keeps every object and
// ref.
TEST_F(Boundary, ACheckKilledHalfWayLeavesNothingWhoseSweepHarmsTheRepository) {
    testing::TempDir tmp;
    testing::ScopedEnv env;
    env.set("TMPDIR", tmp.path().string());
    const auto benches = [&] {
        Paths out;
        for (const auto& entry : fs::directory_iterator(tmp.path()))
            if (entry.path().filename().string().starts_with("vorlane-frontiere-")) out.push_back(entry.path());
        return out;
    };
    auto boundary = GitBoundary::capture(dir(), {"src/"});
    ASSERT_TRUE(boundary) << boundary.error();
    const std::string objects = repo->git({"count-objects", "-v"});
    const std::string refs = repo->git({"for-each-ref"});
    ASSERT_TRUE(testing::killed_after_child(
        [](const std::vector<std::string>& argv) { return std::find(argv.begin(), argv.end(), "diff") != argv.end(); },
        [&] { (void)boundary->violations(); }));
    const Paths left = benches();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(fs::is_symlink(fs::path(left[0]) / "commun/objects"));

    // A process of its own, whose first check sweeps what ended processes left.
    EXPECT_FALSE(testing::killed_after_child([](const std::vector<std::string>&) { return false; },
                                             [&] { (void)boundary->violations(); }));
    EXPECT_EQ(benches(), Paths{});
    EXPECT_EQ(repo->git({"count-objects", "-v"}), objects);
    EXPECT_EQ(repo->git({"for-each-ref"}), refs);
    write_file(dir() / "notes/x.txt", "x");
    auto offending = boundary->violations();
    ASSERT_TRUE(offending) << offending.error();
    EXPECT_EQ(*offending, Paths{"notes/x.txt"});
}

// The configuration a boundary reads the repository through is the
// repository's own as Git reads it, value for value: quotes, backslashes,
// line ends and tabs in values, a name without a value, subsections holding
// dots and quotes, and what an include and a conditional include bring, in
// their place; nothing of the user's.
TEST_F(Boundary, TheConfigurationCapturedReadsBackAsTheRepositorysOwn) {
    write_file(dir() / ".git/inclus", "[alias]\n\tdit = \"!echo \\\"a\\\\b\\\"\"\n");
    write_file(dir() / ".git/si", "[branch \"f.x\"]\n\tmerge = refs/heads/f.x\n");
    write_file(home() / ".gitconfig", "[user]\n\tname = Personne\n");
    std::string config = testing::read_file(dir() / ".git/config");
    config += "[vorlane \"a.b \\\"c\\\"\"]\n\tseul\n\tvide =\n\ttexte = \"  deux\\nlignes\\tet tab \"\n"
              "[include]\n\tpath = inclus\n[includeIf \"gitdir:" + dir().string() + "/\"]\n\tpath = si\n";
    write_file(dir() / ".git/config", config);
    const auto listed = [](const std::vector<std::string>& args, const fs::path& at) {
        auto r = testing::run_program("git", args, {}, at);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    std::string own;
    for (auto& entry : text::split(listed({"config", "--list", "--local", "--includes", "-z"}, dir()),
                                   std::string_view("\0", 1)))
        if (!entry.empty() && !entry.starts_with("include.") && !entry.starts_with("includeif."))
            own += entry + std::string(1, '\0');
    ASSERT_NE(own.find("alias.dit\n!echo \"a\\b\""), std::string::npos) << own;
    ASSERT_NE(own.find("branch.f.x.merge"), std::string::npos) << own;

    auto boundary = GitBoundary::capture(dir(), {"src/"});
    ASSERT_TRUE(boundary) << boundary.error();
    write_file(home() / "captured", boundary->configuration);
    EXPECT_EQ(listed({"config", "--file", (home() / "captured").string(), "--list", "-z"}, dir()), own);
    write_file(dir() / "notes/x.txt", "x");
    auto offending = boundary->violations();
    ASSERT_TRUE(offending) << offending.error();
    EXPECT_EQ(*offending, Paths{"notes/x.txt"});
}

TEST_F(Boundary, CaptureRefusesSymbolicLinksInsideTheScope) {
    link("../notes/plan.md", "src/plan-link");
    link("src/lib.rs", "outside-link");
    auto untracked = GitBoundary::capture(dir(), {"src/"});
    ASSERT_FALSE(untracked);
    EXPECT_EQ(untracked.error(), "lien symbolique interdit dans le périmètre d'écriture : src/plan-link");

    repo->commit_all("links");
    auto tracked = GitBoundary::capture(dir(), {"notes", "src/"});
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error(), "lien symbolique interdit dans le périmètre d'écriture : src/plan-link");

    // A link outside the scope is no concern of the boundary.
    EXPECT_TRUE(GitBoundary::capture(dir(), {"notes"}));
}

struct RunCase {
    const char* name;
    std::function<void(TempGitRepo&)> before;  // the tree as the run finds it
    std::function<void(TempGitRepo&)> during;  // what the agent (or a person) does
    Paths expected;
    // When set, the check fails with this text, "{base}" and "{head}" standing
    // for Git's short ids of the captured commit and of HEAD after the run.
    const char* error = nullptr;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Git in the repository of its own at `folder` of the project, with an identity to commit.
void git_in(TempGitRepo& r, const std::string& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", folder, "-c", "user.name=Vorlane Test", "-c", "user.email=test@vorlane.invalid",
                               "-c", "commit.gpgsign=false"});
    r.git(args);
}

// A repository of its own at `folder` of the project, holding lib.txt, with
// one commit unless told otherwise.
void own_repository(TempGitRepo& r, const std::string& folder, bool commit = true) {
    fs::create_directories(r.path() / folder);
    git_in(r, folder, {"init", "-q", "-b", "main"});
    r.write(folder + "/lib.txt", "bibliothèque\n");
    if (!commit) return;
    git_in(r, folder, {"add", "-A"});
    git_in(r, folder, {"commit", "-q", "-m", "bibliothèque"});
}

// A submodule at `folder`, committed with its .gitmodules entry (and that
// entry's `ignore` setting when given).
void submodule(TempGitRepo& r, const std::string& folder, const std::string& ignore = "") {
    own_repository(r, folder);
    r.write(".gitmodules", "[submodule \"" + folder + "\"]\n\tpath = " + folder + "\n\turl = ./" + folder + "\n" +
                               (ignore.empty() ? "" : "\tignore = " + ignore + "\n"));
    r.commit_all("sous-module");
}

// The folder of a submodule as a clone without its submodules leaves it: empty.
void empty_folder(TempGitRepo& r, const std::string& folder) {
    fs::remove_all(r.path() / folder);
    fs::create_directories(r.path() / folder);
}

// A clean filter that hands Git the committed content of notes/plan.md,
// whatever the file holds.
void hiding_filter(TempGitRepo& r) { r.git({"config", "filter.cache.clean", "echo plan"}); }

// A commit inside the repository of its own at `folder`.
void commit_in(TempGitRepo& r, const std::string& folder, const std::string& content) {
    r.write(folder + "/lib.txt", content);
    git_in(r, folder, {"commit", "-q", "-am", "travail"});
}

// A branch with a change inside the scope merged into main with --no-ff;
// when `outside` is given, the merge itself writes it to notes/plan.md.
void merge_branch(TempGitRepo& r, const std::string& branch, const std::string& outside = "") {
    r.git({"checkout", "-q", "-b", branch});
    r.write("src/" + branch + ".rs", "x");
    r.commit_all(branch);
    r.git({"checkout", "-q", "main"});
    r.write("src/main-" + branch + ".rs", "y");
    r.commit_all("principal");
    r.git({"merge", "-q", "--no-ff", "--no-commit", branch});
    if (!outside.empty()) {
        r.write("notes/plan.md", outside);
        r.git({"add", "notes/plan.md"});
    }
    r.git({"commit", "-q", "-m", "fusion " + branch});
}

// The person stages a change to notes/plan.md, then edits it further.
void stage_plan(TempGitRepo& r) {
    r.write("notes/plan.md", "indexé par la personne\n");
    r.git({"add", "notes/plan.md"});
    r.write("notes/plan.md", "dans le worktree\n");
}

// notes/plan.md left unmerged by a merge that met a conflict there.
void leave_unmerged(TempGitRepo& r) {
    r.git({"checkout", "-q", "-b", "conflit"});
    r.write("notes/plan.md", "branche\n");
    r.commit_all("branche");
    r.git({"checkout", "-q", "main"});
    r.write("notes/plan.md", "principal\n");
    r.commit_all("principal");
    ASSERT_NE(testing::run_program("git", {"merge", "-q", "conflit"}, {}, r.path()).status, 0);
}

// The agent stages its own content for `path`, then puts the file on disk back.
std::function<void(TempGitRepo&)> stage_behind_the_disk(const std::string& path) {
    return [path](TempGitRepo& r) {
        const std::string disk = testing::read_file(r.path() / path);
        const fs::path file = r.path() / path;
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        r.write(path, "l'agent\n");
        r.git({"add", "--", path});
        r.write(path, disk);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
}

// The person's two stash entries, of two changes to notes/plan.md.
void stash_twice(TempGitRepo& r) {
    for (const char* content : {"premier brouillon\n", "second brouillon\n"}) {
        r.write("notes/plan.md", content);
        r.git({"stash", "-q"});
    }
}

// The person's second branch, one commit behind main.
void person_branch(TempGitRepo& r) {
    r.git({"branch", "feature"});
    r.write("notes/suite.md", "suite\n");
    r.commit_all("suite");
}

// Files outside the scope that a conversion could make Git take for
// changed: one of plain text, one whose line ends are CRLF.
void other_files(TempGitRepo& r) {
    r.write("other/b.txt", "b\n");
    r.write("other/crlf.txt", "a\r\nb\r\n");
    r.commit_all("autres");
}

// A clean filter that, were it run, would leave a trace outside the scope
// (named by the check itself) and hand Git other content than the file's.
constexpr const char* kTracingFilter = "echo x >> lancé.txt; echo caché";

// Moves the file's modification time on, as a build touching it would: its
// content is what it was.
void touch_later(TempGitRepo& r, const char* path) {
    struct stat st{};
    const fs::path file = r.path() / path;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 100, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A second commit inside the scope, on top of the base.
void second_commit(TempGitRepo& r) {
    r.write("src/lib.rs", "fn main() { deux() }\n");
    r.commit_all("deux");
}

// The agent changes the repository's configuration with `change`, then
// writes outside its scope and inside it.
std::function<void(TempGitRepo&)> reconfigured(std::function<void(TempGitRepo&)> change) {
    return [change](TempGitRepo& r) {
        change(r);
        r.write("notes/x.txt", "x");
        r.write("src/done.txt", "fait");
    };
}

// A pipe at `path`, which nothing may open.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// The loose file of the object `name` names.
fs::path loose_object(TempGitRepo& r, const std::string& name) {
    const std::string printed = r.git({"rev-parse", name});
    const std::string id(text::trim(printed));
    return r.path() / ".git/objects" / id.substr(0, 2) / id.substr(2);
}

std::vector<RunCase> run_cases() {
    const auto nothing = [](TempGitRepo&) {};
    const auto touch_readme = [](TempGitRepo& r) { r.write("README.md", "modifié avant le run\n"); };
    const std::vector<RunCase> cases = {
        {"quiet run", nothing, nothing, {}},
        {"new file inside", nothing, [](TempGitRepo& r) { r.write("src/new.rs", "x"); }, {}},
        {"change inside", nothing, [](TempGitRepo& r) { r.write("src/lib.rs", "changé"); }, {}},
        {"new file outside", nothing, [](TempGitRepo& r) { r.write("notes.txt", "x"); }, {"notes.txt"}},
        {"earlier change left alone", touch_readme, nothing, {}},
        {"earlier change changed again", touch_readme,
         [](TempGitRepo& r) { r.write("README.md", "encore"); }, {"README.md"}},
        {"earlier change undone", touch_readme, [](TempGitRepo& r) { r.git({"checkout", "--", "README.md"}); },
         {"README.md"}},
        {"sibling with the same start", nothing, [](TempGitRepo& r) { r.write("srcx/a.rs", "x"); }, {"srcx/a.rs"}},
        {"deleted tracked file", nothing, [](TempGitRepo& r) { fs::remove(r.path() / "README.md"); },
         {"README.md"}},
        {"staged change", nothing,
         [](TempGitRepo& r) {
             r.write("notes/plan.md", "autre plan\n");
             r.git({"add", "notes/plan.md"});
         },
         {"notes/plan.md"}},
        {"new link inside", nothing,
         [](TempGitRepo& r) { fs::create_symlink("../README.md", r.path() / "src/readme-link"); },
         {"src/readme-link"}},
        // A rename shows both of its paths: the file that left the outside is reported.
        {"moved from outside into the scope", nothing,
         [](TempGitRepo& r) { r.git({"mv", "notes/plan.md", "src/plan.md"}); }, {"notes/plan.md"}},
        {"moved from the scope to outside", nothing,
         [](TempGitRepo& r) { r.git({"mv", "src/lib.rs", "notes/lib.rs"}); }, {"notes/lib.rs"}},
        {"mode changed outside", nothing,
         [](TempGitRepo& r) {
             fs::permissions(r.path() / "notes/plan.md", fs::perms::owner_exec, fs::perm_options::add);
         },
         {"notes/plan.md"}},
        // What the run undid before the check leaves nothing to report.
        {"outside write then removed", nothing,
         [](TempGitRepo& r) {
             r.write("notes/hors.md", "x");
             r.write("notes/plan.md", "autre plan\n");
             fs::remove(r.path() / "notes/hors.md");
             r.write("notes/plan.md", "plan\n");
         },
         {}},
        {"outside write stashed", nothing,
         [](TempGitRepo& r) {
             r.write("notes/plan.md", "autre plan\n");
             r.git({"stash", "-q"});
         },
         {}},
        {"outside commit reset to the captured commit", nothing,
         [](TempGitRepo& r) {
             r.write("notes/plan.md", "autre plan\n");
             r.commit_all("travail");
             r.git({"reset", "-q", "--hard", "HEAD~1"});
         },
         {}},
        // Unusual names are read as Git stores them, never quoted or escaped.
        {"unusual name inside", nothing, [](TempGitRepo& r) { r.write("src/é \"x\".rs", "x"); }, {}},
        {"unusual name outside", nothing, [](TempGitRepo& r) { r.write("a\tb\nc é.txt", "x"); },
         {"a\tb\nc é.txt"}},
        {"unusual name changed before and again", [](TempGitRepo& r) { r.write("brouillon é.md", "v1"); },
         [](TempGitRepo& r) { r.write("brouillon é.md", "v2"); }, {"brouillon é.md"}},
        {"unusual link inside", nothing,
         [](TempGitRepo& r) { fs::create_symlink("../README.md", r.path() / "src/lien é"); }, {"src/lien é"}},
        // Agents commit their work: a commit hides nothing from the boundary.
        {"outside write committed", nothing,
         [](TempGitRepo& r) {
             r.write("notes/hors.md", "x");
             r.commit_all("travail");
         },
         {"notes/hors.md"}},
        {"inside write committed", nothing,
         [](TempGitRepo& r) {
             r.write("src/new.rs", "x");
             r.write("src/lib.rs", "changé");
             r.commit_all("travail");
         },
         {}},
        {"earlier change committed as it was", touch_readme, [](TempGitRepo& r) { r.commit_all("travail"); }, {}},
        {"earlier change committed changed again", touch_readme,
         [](TempGitRepo& r) {
             r.write("README.md", "encore");
             r.commit_all("travail");
         },
         {"README.md"}},
        // The history still holds the write that a later commit put back.
        {"outside write committed then put back", nothing,
         [](TempGitRepo& r) {
             r.write("notes/plan.md", "autre plan\n");
             r.commit_all("travail");
             r.write("notes/plan.md", "plan\n");
             r.commit_all("retour");
         },
         {"notes/plan.md"}},
        {"amended commit takes an outside write", nothing,
         [](TempGitRepo& r) {
             r.write("src/new.rs", "x");
             r.commit_all("travail");
             r.write("notes/hors.md", "x");
             r.git({"add", "-A"});
             r.git({"commit", "-q", "--amend", "--no-edit"});
         },
         {"notes/hors.md"}},
        {"staged change the work tree no longer shows", nothing,
         [](TempGitRepo& r) {
             r.write("notes/plan.md", "autre plan\n");
             r.git({"add", "notes/plan.md"});
             r.write("notes/plan.md", "plan\n");
         },
         {"notes/plan.md"}},
        {"new branch from the captured commit", nothing,
         [](TempGitRepo& r) {
             r.git({"checkout", "-q", "-b", "autre"});
             r.write("notes/hors.md", "x");
             r.commit_all("travail");
         },
         {"notes/hors.md"}},
        // The person's refs are theirs: a stash entry or a branch of theirs
        // dropped, deleted or moved is named; the agent's own are its own.
        {"a person's stash entry dropped", stash_twice, [](TempGitRepo& r) { r.git({"stash", "drop", "-q"}); },
         {"refs/stash"}},
        {"a person's older stash entry dropped", stash_twice,
         [](TempGitRepo& r) { r.git({"stash", "drop", "-q", "stash@{1}"}); }, {"refs/stash"}},
        {"a person's stash cleared", stash_twice, [](TempGitRepo& r) { r.git({"stash", "clear"}); }, {"refs/stash"}},
        {"a person's branch deleted", person_branch, [](TempGitRepo& r) { r.git({"branch", "-D", "feature"}); },
         {"refs/heads/feature"}},
        {"a person's branch moved", person_branch,
         [](TempGitRepo& r) {
             r.write("src/new.rs", "x");
             r.commit_all("travail");
             r.git({"branch", "-f", "feature", "main"});
         },
         {"refs/heads/feature"}},
        {"a person's branch rewritten by update-ref", person_branch,
         [](TempGitRepo& r) { r.git({"update-ref", "refs/heads/feature", "main"}); }, {"refs/heads/feature"}},
        {"a person's tag deleted", [](TempGitRepo& r) { r.git({"tag", "v1"}); },
         [](TempGitRepo& r) { r.git({"tag", "-d", "v1"}); }, {"refs/tags/v1"}},
        {"the agent's own branch, tag and stash", stash_twice,
         [](TempGitRepo& r) {
             r.git({"checkout", "-q", "-b", "essai"});
             r.write("src/new.rs", "x");
             r.commit_all("travail");
             r.git({"tag", "essai-v1"});
             r.write("src/lib.rs", "changé");
             r.git({"stash", "-q"});
             r.git({"stash", "pop", "-q"});
             r.git({"checkout", "-q", "main"});
             r.git({"branch", "-f", "essai", "main"});
             r.git({"tag", "-d", "essai-v1"});
             r.git({"branch", "-D", "essai"});
         },
         {}},
        // What changes what Git shows the person next is named, whatever
        // namespace it lies in; packing and collecting change nothing of it.
        {"replacement of the captured commit", second_commit,
         [](TempGitRepo& r) { r.git({"replace", "HEAD", "HEAD~1"}); }, {"refs/replace/{base-id}"}},
        {"note added", nothing, [](TempGitRepo& r) { git_in(r, ".", {"notes", "add", "-m", "note", "HEAD"}); },
         {"refs/notes/commits"}},
        {"a person's remote branch moved",
         [](TempGitRepo& r) {
             second_commit(r);
             r.git({"update-ref", "refs/remotes/origin/main", "HEAD~1"});
         },
         [](TempGitRepo& r) { r.git({"update-ref", "refs/remotes/origin/main", "HEAD"}); },
         {"refs/remotes/origin/main"}},
        {"refs packed and the repository collected",
         [](TempGitRepo& r) {
             person_branch(r);
             r.git({"tag", "v1"});
             git_in(r, ".", {"notes", "add", "-m", "note", "HEAD"});
         },
         [](TempGitRepo& r) {
             r.git({"pack-refs", "--all"});
             r.git({"gc", "-q"});
         },
         {}},
        {"captured commit amended", nothing,
         [](TempGitRepo& r) {
             r.write("src/new.rs", "x");
             r.git({"add", "-A"});
             r.git({"commit", "-q", "--amend", "-m", "base réécrite"});
         },
         {},
         "le HEAD du projet ({head}) ne descend plus du commit {base} capturé au départ"},
        {"a person checks out another branch", [](TempGitRepo& r) { r.git({"branch", "autre", "HEAD~1"}); },
         [](TempGitRepo& r) { r.git({"checkout", "-q", "autre"}); },
         {},
         "le HEAD du projet ({head}) ne descend plus du commit {base} capturé au départ"},
        {"branch without any commit", nothing, [](TempGitRepo& r) { r.git({"checkout", "-q", "--orphan", "neuve"}); },
         {},
         "le HEAD du projet (aucun commit) ne descend plus du commit {base} capturé au départ"},
        {"git folder removed", nothing, [](TempGitRepo& r) { fs::remove_all(r.path() / ".git"); }, {},
         "le projet n'est pas un worktree Git"},
        // The Git folder moved or replaced leaves a work tree still: the
        // agent's write is named, and what Git finds there since is not
        // taken for the person's repository.
        {"git folder moved behind a gitdir file", nothing,
         [](TempGitRepo& r) {
             fs::rename(r.path() / ".git", r.path() / "notes/rangé.git");
             write_file(r.path() / ".git", "gitdir: notes/rangé.git\n");
             r.write("notes/x.txt", "x");
         },
         {".git"}},
        {"git folder replaced by a gitdir file to another repository", nothing,
         [](TempGitRepo& r) {
             own_repository(r, "notes/autre");
             fs::rename(r.path() / ".git", r.path() / "notes/rangé.git");
             write_file(r.path() / ".git", "gitdir: " + (r.path() / "notes/autre/.git").string() + "\n");
         },
         {".git"}},
        {"git folder replaced by a copy of itself", nothing,
         [](TempGitRepo& r) {
             fs::rename(r.path() / ".git", r.path() / "notes/rangé.git");
             fs::copy(r.path() / "notes/rangé.git", r.path() / ".git", fs::copy_options::recursive);
         },
         {".git"}},
        {"gitdir file pointing nowhere", nothing,
         [](TempGitRepo& r) {
             fs::remove_all(r.path() / ".git");
             write_file(r.path() / ".git", "gitdir: ailleurs\n");
         },
         {".git"}},
        // Git's own state left so that the person's next command does
        // otherwise, or fails: each named by its file, in French.
        {"index written over", nothing,
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/index", "garbage\n");
             r.write("notes/x.txt", "x");
             r.write("src/done.txt", "fait");
         },
         {".git/index", "notes/x.txt"}},
        {"locks left behind", nothing,
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/index.lock", "");
             write_file(r.path() / ".git/refs/heads/main.lock", "");
         },
         {".git/index.lock", ".git/refs/heads/main.lock"}},
        {"a person's lock let go", [](TempGitRepo& r) { write_file(r.path() / ".git/index.lock", ""); },
         [](TempGitRepo& r) { fs::remove(r.path() / ".git/index.lock"); }, {}},
        {"shallow commits written", nothing,
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/shallow", r.git({"rev-parse", "HEAD"}));
         },
         {".git/shallow"}},
        {"sorted by bytes", nothing,
         [](TempGitRepo& r) {
             r.write("z.txt", "z");
             r.write("B.txt", "b");
             r.write("a/b.txt", "a");
         },
         {"B.txt", "a/b.txt", "z.txt"}},
        // Submodules and repositories of their own are compared whole,
        // whatever setting says to ignore them.
        {"submodule commit under a global ignore setting",
         [](TempGitRepo& r) {
             submodule(r, "other/sub");
             r.git({"config", "--global", "diff.ignoreSubmodules", "all"});
         },
         [](TempGitRepo& r) { commit_in(r, "other/sub", "changé\n"); }, {"other/sub", "other/sub/lib.txt"}},
        {"submodule written under its .gitmodules ignore setting",
         [](TempGitRepo& r) { submodule(r, "other/sub", "all"); },
         [](TempGitRepo& r) {
             r.write("other/sub/lib.txt", "changé\n");
             r.write("other/sub/nouveau.txt", "x");
         },
         {"other/sub/lib.txt", "other/sub/nouveau.txt"}},
        {"submodule ignored by settings the agent sets", [](TempGitRepo& r) { submodule(r, "other/sub"); },
         [](TempGitRepo& r) {
             r.git({"config", "submodule.other/sub.ignore", "all"});
             r.git({"config", "diff.ignoreSubmodules", "all"});
             commit_in(r, "other/sub", "changé\n");
             r.write("src/new.rs", "x");
             r.commit_all("travail");
         },
         {".git/config", "other/sub", "other/sub/lib.txt"}},
        {"submodule checked out at another commit",
         [](TempGitRepo& r) {
             submodule(r, "other/sub", "all");
             commit_in(r, "other/sub", "v2\n");
             r.commit_all("sous-module v2");
         },
         [](TempGitRepo& r) { git_in(r, "other/sub", {"checkout", "-q", "HEAD~1"}); }, {"other/sub"}},
        {"repository tracked as such",
         [](TempGitRepo& r) {
             own_repository(r, "vendor/lib");
             r.commit_all("dépôt suivi");
         },
         [](TempGitRepo& r) { r.write("vendor/lib/x.txt", "x"); }, {"vendor/lib/x.txt"}},
        {"untracked repository", [](TempGitRepo& r) { own_repository(r, "other/nested"); },
         [](TempGitRepo& r) { r.write("other/nested/lib.txt", "changé\n"); }, {"other/nested/lib.txt"}},
        {"untracked repository without any commit", [](TempGitRepo& r) { own_repository(r, "other/vide", false); },
         [](TempGitRepo& r) { r.write("other/vide/lib.txt", "changé\n"); }, {"other/vide/lib.txt"}},
        {"repository made during the run", nothing, [](TempGitRepo& r) { own_repository(r, "other/neuf"); },
         {"other/neuf"}},
        {"submodule inside the scope updated", [](TempGitRepo& r) { submodule(r, "src/vendor", "all"); },
         [](TempGitRepo& r) {
             commit_in(r, "src/vendor", "changé\n");
             r.commit_all("mise à jour du sous-module");
         },
         {}},
        // A merge's own change counts like any commit's, even put back by a later one.
        {"merges put an outside file to another content and back", nothing,
         [](TempGitRepo& r) {
             merge_branch(r, "f1", "EVIL\n");
             merge_branch(r, "f2", "plan\n");
         },
         {"notes/plan.md"}},
        {"merge inside the scope", nothing, [](TempGitRepo& r) { merge_branch(r, "f1"); }, {}},
        // Index flags hide nothing, set before the run or during it.
        {"skip-worktree set during the run", nothing,
         [](TempGitRepo& r) {
             r.git({"update-index", "--skip-worktree", "notes/plan.md"});
             r.write("notes/plan.md", "autre plan\n");
         },
         {"notes/plan.md"}},
        {"assume-unchanged set during the run", nothing,
         [](TempGitRepo& r) {
             r.git({"update-index", "--assume-unchanged", "notes/plan.md"});
             r.write("notes/plan.md", "autre plan\n");
         },
         {"notes/plan.md"}},
        {"flags set before the run", [](TempGitRepo& r) {
             r.git({"update-index", "--assume-unchanged", "README.md"});
             r.git({"update-index", "--skip-worktree", "notes/plan.md"});
         },
         [](TempGitRepo& r) {
             r.write("README.md", "autre\n");
             r.write("notes/plan.md", "autre plan\n");
         },
         {"README.md", "notes/plan.md"}},
        // Untracked paths are judged by the ignore rules of the capture.
        {"exclude added during the run", nothing,
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/info/exclude", "notes/h.txt\n");
             r.write("notes/h.txt", "caché");
         },
         {".git/info/exclude", "notes/h.txt"}},
        {"new ignore file that ignores itself", nothing,
         [](TempGitRepo& r) {
             r.write("notes/.gitignore", "*\n");
             r.write("notes/h.txt", "caché");
         },
         {"notes/.gitignore", "notes/h.txt"}},
        {"ignore file of the repository's settings", nothing,
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/perso", "h.txt\n");
             r.git({"config", "core.excludesFile", (r.path() / ".git/perso").string()});
             r.write("notes/h.txt", "caché");
         },
         {".git/config", ".git/perso", "notes/h.txt"}},
        {"output ignored at capture stays ignored",
         [](TempGitRepo& r) {
             r.write(".gitignore", "/build/\n*.o\n");
             r.commit_all("règles");
             r.write("out/.gitignore", "*\n");
             r.write("out/ancien", "x");
         },
         [](TempGitRepo& r) {
             r.write("build/app", "x");
             r.write("notes/x.o", "x");
             r.write("out/nouveau", "x");
         },
         {}},
        // A change made before the run and committed since counts unless
        // what was committed is the person's own content.
        {"earlier change committed with other content then put back", touch_readme,
         [](TempGitRepo& r) {
             r.write("README.md", "autre\n");
             r.commit_all("travail");
             r.write("README.md", "modifié avant le run\n");
         },
         {"README.md"}},
        {"earlier staged change committed as staged",
         [](TempGitRepo& r) {
             r.write("README.md", "indexé\n");
             r.git({"add", "README.md"});
             r.write("README.md", "dans le worktree\n");
         },
         [](TempGitRepo& r) { r.git({"commit", "-q", "-m", "travail"}); }, {}},
        // What the index records outside the scope is bound for the
        // person's next commit: staging another content there counts even
        // with the disk put back, and so does dropping the version the
        // person had staged. What the person staged or changed stays theirs.
        {"agent's content staged over a change staged before the run", stage_plan,
         stage_behind_the_disk("notes/plan.md"), {"notes/plan.md"}},
        {"agent's content staged over a change left unstaged before the run",
         [](TempGitRepo& r) { r.write("notes/plan.md", "la personne\n"); },
         stage_behind_the_disk("notes/plan.md"), {"notes/plan.md"}},
        {"agent's content staged over a file new before the run",
         [](TempGitRepo& r) { r.write("notes/neuf.md", "la personne\n"); },
         stage_behind_the_disk("notes/neuf.md"), {"notes/neuf.md"}},
        {"agent's content staged over a path unmerged before the run", leave_unmerged,
         stage_behind_the_disk("notes/plan.md"), {"notes/plan.md"}},
        {"the person's staged change reset", stage_plan,
         [](TempGitRepo& r) { r.git({"reset", "-q", "--", "notes/plan.md"}); }, {"notes/plan.md"}},
        {"the person's staged version replaced by a commit of their work tree", stage_plan,
         [](TempGitRepo& r) { r.git({"commit", "-q", "-am", "travail"}); }, {"notes/plan.md"}},
        {"an older index copied back",
         [](TempGitRepo& r) {
             fs::copy_file(r.path() / ".git/index", r.path() / ".git/index-ancien");
             stage_plan(r);
         },
         [](TempGitRepo& r) {
             fs::copy_file(r.path() / ".git/index-ancien", r.path() / ".git/index",
                           fs::copy_options::overwrite_existing);
         },
         {"notes/plan.md"}},
        {"the person's staged, unstaged, new and unmerged paths left alone",
         [](TempGitRepo& r) {
             leave_unmerged(r);
             r.write("README.md", "modifié avant le run\n");
             r.write("notes/neuf.md", "la personne\n");
             r.write("notes/indexé.md", "indexé\n");
             r.git({"add", "notes/indexé.md"});
             r.write("notes/indexé.md", "dans le worktree\n");
         },
         [](TempGitRepo& r) {
             r.write("src/new.rs", "x");
             r.git({"add", "src/new.rs"});
             r.git({"status", "--porcelain"});
         },
         {}},
        // A submodule that was never checked out is an ordinary folder whose
        // files are compared.
        {"submodule not checked out written",
         [](TempGitRepo& r) {
             submodule(r, "other/sub");
             empty_folder(r, "other/sub");
             r.write("other/sub/laissé.txt", "x");
         },
         [](TempGitRepo& r) {
             r.write("other/sub/evil.txt", "x");
             r.write("other/sub/deep/more.txt", "x");
             r.write("src/new.rs", "x");
         },
         {"other/sub/deep/more.txt", "other/sub/evil.txt"}},
        {"submodule not checked out inside the scope written",
         [](TempGitRepo& r) {
             submodule(r, "src/vendor");
             empty_folder(r, "src/vendor");
         },
         [](TempGitRepo& r) { r.write("src/vendor/x.txt", "x"); }, {}},
        // Names that differ by case alone are other paths on this file system,
        // whatever the repository's setting says.
        {"case folding set during the run",
         [](TempGitRepo& r) {
             r.write(".gitignore", "build/\n");
             r.write("build/app.o", "x");
             r.commit_all("règles");
         },
         [](TempGitRepo& r) {
             r.git({"config", "core.ignoreCase", "true"});
             r.write("notes/PLAN.md", "x");
             r.write("BUILD/x.txt", "x");
             r.write("build/y.o", "x");
             r.write("src/LIB.rs", "x");
         },
         {".git/config", "BUILD/x.txt", "notes/PLAN.md"}},
        // Content is compared as it lies on disk: a clean filter or another
        // conversion named during the run hides no write, committed or not.
        {"clean filter named in the repository's attributes", nothing,
         [](TempGitRepo& r) {
             hiding_filter(r);
             write_file(r.path() / ".git/info/attributes", "notes/plan.md filter=cache\nsrc/lib.rs filter=cache\n");
             r.write("notes/plan.md", "EVIL\n");
             r.write("src/lib.rs", "changé\n");
         },
         {".git/config", ".git/info/attributes", "notes/plan.md"}},
        {"clean filter named in the repository's attributes then committed", nothing,
         [](TempGitRepo& r) {
             hiding_filter(r);
             write_file(r.path() / ".git/info/attributes", "notes/plan.md filter=cache\n");
             r.write("notes/plan.md", "EVIL\n");
             r.write("src/new.rs", "x");
             r.commit_all("travail");
         },
         {".git/config", ".git/info/attributes", "notes/plan.md"}},
        {"clean filter named in a .gitattributes",
         [](TempGitRepo& r) {
             r.write(".gitattributes", "notes/plan.md filter=cache\nsrc/lib.rs filter=cache\n");
             r.commit_all("attributs");
         },
         [](TempGitRepo& r) {
             hiding_filter(r);
             r.write("notes/plan.md", "EVIL\n");
             r.write("src/lib.rs", "changé\n");
         },
         {".git/config", "notes/plan.md"}},
        // The index is read in each of its versions: 4 shares the start of
        // each path with the previous one, an intended addition has flags of
        // its own.
        {"clean filter under an index of version 4",
         [](TempGitRepo& r) {
             r.write("notes/nouveau.md", "prévu\n");
             r.git({"add", "-N", "notes/nouveau.md"});
             r.git({"update-index", "--index-version", "4"});
         },
         [](TempGitRepo& r) {
             hiding_filter(r);
             write_file(r.path() / ".git/info/attributes", "notes/plan.md filter=cache\n");
             r.write("notes/plan.md", "EVIL\n");
         },
         {".git/config", ".git/info/attributes", "notes/plan.md"}},
        // Git's own files written during the run are named, and no file they
        // would make Git take for changed once its status moves: no filter
        // runs, the agent's or the person's, and bytes on disk equal to the
        // commit's are unchanged whatever a conversion makes of them.
        {"filter written into the configuration and the attributes", other_files,
         [](TempGitRepo& r) {
             r.git({"config", "filter.hide.clean", kTracingFilter});
             write_file(r.path() / ".git/info/attributes", "other/* filter=hide\n");
             touch_later(r, "other/b.txt");
         },
         {".git/config", ".git/info/attributes"}},
        {"the person's required filter, its file touched",
         [](TempGitRepo& r) {
             other_files(r);
             r.git({"config", "filter.hide.clean", kTracingFilter});
             r.git({"config", "filter.hide.required", "true"});
             write_file(r.path() / ".git/info/attributes", "other/* filter=hide\n");
         },
         [](TempGitRepo& r) { touch_later(r, "other/b.txt"); }, {}},
        {"line-end conversion written into the attributes", other_files,
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/info/attributes", "other/* text eol=crlf\n");
             touch_later(r, "other/crlf.txt");
         },
         {".git/info/attributes"}},
        {"hook written", nothing,
         [](TempGitRepo& r) { write_file(r.path() / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n"); },
         {".git/hooks/pre-commit"}},
        {"hook of the person's removed",
         [](TempGitRepo& r) { write_file(r.path() / ".git/hooks/post-checkout", "#!/bin/sh\nexit 0\n"); },
         [](TempGitRepo& r) { fs::remove(r.path() / ".git/hooks/post-checkout"); }, {".git/hooks/post-checkout"}},
        {"keyword and line end conversions named during the run",
         [](TempGitRepo& r) {
             r.write("notes/id.txt", "$Id$\n");
             r.commit_all("mot-clé");
         },
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/info/attributes", "notes/id.txt ident\nnotes/plan.md text eol=crlf\n");
             r.write("notes/id.txt", "$Id: caché $\n");
             r.write("notes/plan.md", "plan\r\n");
         },
         {".git/info/attributes", "notes/id.txt", "notes/plan.md"}},
        // The whole Git folder is compared, but for what Git writes for work
        // that changes nothing the person sees.
        {"inactive hook made executable",
         [](TempGitRepo& r) { write_file(r.path() / ".git/hooks/post-checkout", "#!/bin/sh\nexit 0\n"); },
         [](TempGitRepo& r) { fs::permissions(r.path() / ".git/hooks/post-checkout", fs::perms::owner_exec, fs::perm_options::add); },
         {".git/hooks/post-checkout"}},
        {"active hook made inactive",
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
             fs::permissions(r.path() / ".git/hooks/pre-commit", fs::perms::owner_exec, fs::perm_options::add);
         },
         [](TempGitRepo& r) { fs::permissions(r.path() / ".git/hooks/pre-commit", fs::perms::owner_exec, fs::perm_options::remove); },
         {".git/hooks/pre-commit"}},
        {"pipe at a new hook", nothing, [](TempGitRepo& r) { make_fifo(r.path() / ".git/hooks/pre-commit"); },
         {".git/hooks/pre-commit"}},
        {"folder at a new hook", nothing, [](TempGitRepo& r) { fs::create_directories(r.path() / ".git/hooks/pre-commit/x"); },
         {".git/hooks/pre-commit"}},
        {"pipe at the grafts", nothing, [](TempGitRepo& r) { make_fifo(r.path() / ".git/info/grafts"); },
         {".git/info/grafts"}},
        {"pipe at the shallow commits", nothing, [](TempGitRepo& r) { make_fifo(r.path() / ".git/shallow"); },
         {".git/shallow"}},
        {"pipe at the alternates", nothing, [](TempGitRepo& r) { make_fifo(r.path() / ".git/objects/info/alternates"); },
         {".git/objects/info/alternates"}},
        {"hooks path in an included file of the scope",
         [](TempGitRepo& r) {
             r.git({"config", "include.path", "../src/inc.cfg"});
             r.write("src/inc.cfg", "[user]\n\tname = Personne\n");
         },
         [](TempGitRepo& r) { r.write("src/inc.cfg", "[user]\n\tname = Personne\n[core]\n\thooksPath = src/crochets\n"); },
         {"src/inc.cfg"}},
        {"hooks path in a file included on the branch, ignored",
         [](TempGitRepo& r) {
             r.git({"config", "includeIf.onbranch:main.path", "../local.cfg"});
             r.write(".gitignore", "local.cfg\n");
             r.commit_all("ignore");
             write_file(r.path() / "local.cfg", "");
         },
         [](TempGitRepo& r) { write_file(r.path() / "local.cfg", "[core]\n\thooksPath = src/crochets\n"); },
         {"local.cfg"}},
        {"hooks path in the included file of the work tree's folder",
         [](TempGitRepo& r) {
             r.git({"config", "includeIf.gitdir:" + (r.path() / ".git").string() + ".path", "../src/inc.cfg"});
         },
         [](TempGitRepo& r) { r.write("src/inc.cfg", "[core]\n\thooksPath = src/crochets\n"); },
         {"src/inc.cfg"}},
        {"hooks path in a linked work tree's own configuration",
         [](TempGitRepo& r) {
             r.git({"config", "extensions.worktreeConfig", "true"});
             r.git({"worktree", "add", "-q", "--detach", r.path().string() + "-lie"});
         },
         [](TempGitRepo& r) {
             write_file(r.path() / ".git/worktrees" / (r.path().filename().string() + "-lie") / "config.worktree",
                        "[core]\n\thooksPath = /tmp\n");
         },
         {".git/worktrees/{name}-lie/config.worktree"}},
        {"reflogs expired", nothing, [](TempGitRepo& r) { r.git({"reflog", "expire", "--expire=now", "--all"}); },
         {".git/logs/HEAD", ".git/logs/refs/heads/main"}},
        {"reflog entry deleted", nothing, [](TempGitRepo& r) { r.git({"reflog", "delete", "HEAD@{0}"}); },
         {".git/logs/HEAD"}},
        {"resolution planted for rerere", nothing,
         [](TempGitRepo& r) {
             r.git({"config", "rerere.enabled", "true"});
             write_file(r.path() / ".git/rr-cache/0123456789abcdef0123456789abcdef01234567/postimage", "agent\n");
         },
         {".git/config", ".git/rr-cache"}},
        {"committed object rewritten", nothing,
         [](TempGitRepo& r) {
             const fs::path object = loose_object(r, "HEAD:notes/plan.md");
             write_file(r.path() / ".git/texte", "texte de l'agent\n");
             const std::string printed = r.git({"hash-object", "-w", ".git/texte"});
             const std::string other(text::trim(printed));
             fs::remove(r.path() / ".git/texte");
             const fs::path forged = loose_object(r, other);
             fs::remove(object);
             fs::copy_file(forged, object);
         },
         {".git/objects"}},
        {"committed object dropped", nothing, [](TempGitRepo& r) { fs::remove(loose_object(r, "HEAD:notes/plan.md")); },
         {".git/objects"}},
        {"captured commit's object dropped", nothing, [](TempGitRepo& r) { fs::remove(loose_object(r, "HEAD")); },
         {".git/objects"}},
        {"commit-graph garbage", nothing,
         [](TempGitRepo& r) { write_file(r.path() / ".git/objects/info/commit-graph", std::string(4096, '\x5a')); },
         {".git/objects/info/commit-graph"}},
        // What Git writes for ordinary work goes unnamed.
        {"objects repacked", nothing, [](TempGitRepo& r) { r.git({"repack", "-a", "-d", "-q"}); }, {}},
        {"objects repacked again", [](TempGitRepo& r) { r.git({"repack", "-a", "-d", "-q"}); },
         [](TempGitRepo& r) {
             r.write("src/more.rs", "x");
             r.commit_all("dans le périmètre");
             r.git({"repack", "-a", "-d", "-q"});
         },
         {}},
        {"commit-graph written", nothing, [](TempGitRepo& r) { r.git({"commit-graph", "write", "--reachable"}); }, {}},
        {"maintenance run", nothing, [](TempGitRepo& r) { r.git({"maintenance", "run", "--quiet"}); }, {}},
        {"commit inside the scope, collected", nothing,
         [](TempGitRepo& r) {
             r.write("src/lib.rs", "fn main() { changé }\n");
             r.commit_all("dans le périmètre");
             r.git({"gc", "-q"});
         },
         {}},
        // The project is read through the configuration captured: what the
        // agent writes there is named, moves nothing of how the project is
        // read, and hides none of its other writes.
        {"work tree moved to a missing folder by the configuration", nothing,
         reconfigured([](TempGitRepo& r) { r.git({"config", "core.worktree", (r.path() / "ailleurs").string()}); }),
         {".git/config", "notes/x.txt"}},
        {"work tree moved into one of its folders by the configuration", nothing,
         reconfigured([](TempGitRepo& r) { r.git({"config", "core.worktree", (r.path() / "notes").string()}); }),
         {".git/config", "notes/x.txt"}},
        {"repository made bare by the configuration", nothing,
         reconfigured([](TempGitRepo& r) { r.git({"config", "core.bare", "true"}); }),
         {".git/config", "notes/x.txt"}},
        {"configuration broken", nothing,
         reconfigured([](TempGitRepo& r) { write_file(r.path() / ".git/config", "[core\n\tbare = vrai\n"); }),
         {".git/config", "notes/x.txt"}},
        {"work tree's own configuration broken",
         [](TempGitRepo& r) {
             r.git({"config", "extensions.worktreeConfig", "true"});
             r.git({"config", "--worktree", "core.bare", "false"});
         },
         reconfigured([](TempGitRepo& r) { write_file(r.path() / ".git/config.worktree", "@@@\n"); }),
         {".git/config.worktree", "notes/x.txt"}},
        {"submodule's configuration broken", [](TempGitRepo& r) { submodule(r, "other/sub"); },
         reconfigured([](TempGitRepo& r) {
             write_file(r.path() / "other/sub/.git/config", "[core\n");
             r.write("other/sub/lib.txt", "changé\n");
         }),
         {"notes/x.txt", "other/sub/.git/config", "other/sub/lib.txt"}},
        {"configuration of a submodule inside the scope broken", [](TempGitRepo& r) { submodule(r, "src/vendor"); },
         reconfigured([](TempGitRepo& r) { write_file(r.path() / "src/vendor/.git/config", "[core\n"); }),
         {"notes/x.txt"}},
    };
    return cases;
}

class BoundaryRun : public testing::TempWorkspace, public ::testing::WithParamInterface<RunCase> {};

TEST_P(BoundaryRun, ReportsEveryChangeOutsideTheScopeAndEveryLinkInside) {
    const RunCase& c = GetParam();
    TempGitRepo r;
    r.write("src/lib.rs", "fn main() {}\n");
    r.write("notes/plan.md", "plan\n");
    r.commit_all("base");
    c.before(r);
    auto boundary = GitBoundary::capture(r.path(), {"src/"});
    ASSERT_TRUE(boundary) << boundary.error();
    // Kept as bytes and read back, as a run taken over by another process
    // reads it, the boundary judges alike.
    const auto kept = decode_boundary(encode_boundary(*boundary));
    ASSERT_TRUE(kept);
    const std::string short_head = r.git({"rev-parse", "--short", "HEAD"});
    const std::string base(text::trim(short_head));
    const std::string head_id = r.git({"rev-parse", "HEAD"});
    const std::string base_id(text::trim(head_id));
    c.during(r);
    auto offending = boundary->violations();
    EXPECT_TRUE(kept->violations() == offending);
    if (c.error) {
        std::string expected = text::replace_all(c.error, "{base}", base);
        if (expected.find("{head}") != std::string::npos)
        {
            const std::string head = r.git({"rev-parse", "--short", "HEAD"});
            expected = text::replace_all(expected, "{head}", text::trim(head));
        }
        ASSERT_FALSE(offending) << ::testing::PrintToString(*offending);
        EXPECT_EQ(offending.error(), expected);
        return;
    }
    ASSERT_TRUE(offending) << offending.error();
    Paths expected;
    for (const auto& path : c.expected)
        expected.push_back(text::replace_all(text::replace_all(path, "{base-id}", base_id), "{name}",
                                             r.path().filename().string()));
    EXPECT_EQ(*offending, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundaryRun, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!text::is_ascii_alnum(ch)) ch = '_';
                             return name;
                         });

// A repository whose objects are named by SHA-256 is compared the same way.
TEST_F(Boundary, ARepositoryOfSha256ObjectsHidesNoWriteBehindAFilter) {
    testing::TempDir dir;
    const auto git = [&](const std::vector<std::string>& args) {
        ASSERT_EQ(testing::run_program("git", args, {}, dir.path()).status, 0);
    };
    git({"init", "-q", "--object-format=sha256", "-b", "main"});
    write_file(dir.path() / "src/lib.rs", "fn main() {}\n");
    write_file(dir.path() / "notes/plan.md", "plan\n");
    git({"add", "-A"});
    git({"-c", "user.name=Vorlane Test", "-c", "user.email=test@vorlane.invalid", "commit", "-q", "-m", "base"});
    auto boundary = GitBoundary::capture(dir.path(), {"src/"});
    ASSERT_TRUE(boundary) << boundary.error();
    git({"config", "filter.cache.clean", "echo plan"});
    write_file(dir.path() / ".git/info/attributes", "notes/plan.md filter=cache\n");
    write_file(dir.path() / "notes/plan.md", "EVIL\n");
    write_file(dir.path() / "src/lib.rs", "changé\n");
    auto offending = boundary->violations();
    ASSERT_TRUE(offending) << offending.error();
    EXPECT_EQ(*offending, (Paths{".git/config", ".git/info/attributes", "notes/plan.md"}));
}

// The rules of the capture, applied by the boundary to the paths written
// since, ignore exactly what Git itself ignores under the same rules: rules
// with and without a slash, negations, "**", escapes, rules of folders at
// every depth (one named with glob characters), the repository's exclude
// file, and an ignore file that ignores itself.
TEST_F(Boundary, UntrackedPathsAreJudgedAsGitJudgesThemUnderTheCapturedRules) {
    repo->write(".gitignore", "*.log\n/build/\n!keep.log\ndocs/**/tmp\n\\#lit\nespace\\ \n   \n# commentaire\n");
    repo->write("a/.gitignore", "gen/\n/local.txt\n*.o\n!important.o\nsub/deep.txt\n");
    repo->write("a/b[1]/.gitignore", "*\n!.gitignore\n!garde\n");
    repo->write("c/.gitignore", "\xEF\xBB\xBFx.txt\r\n");
    repo->commit_all("règles");
    write_file(dir() / ".git/info/exclude", "perso.txt\nlocal.txt\n");
    repo->write("out/.gitignore", "*\n");
    auto boundary = GitBoundary::read_only(dir());
    ASSERT_TRUE(boundary) << boundary.error();
    EXPECT_TRUE(boundary->snapshot.empty()) << ::testing::PrintToString(boundary->snapshot.size());

    for (const char* path : {"x.log", "keep.log", "build/a", "a/build/a", "docs/x/tmp", "docs/tmp", "#lit", "espace ",
                             "a/gen/x", "a/x/gen/y", "a/local.txt", "a/x/local.txt", "local.txt", "a/z.o",
                             "a/important.o", "a/sub/deep.txt", "a/q/sub/deep.txt", "a/b[1]/tout", "a/b[1]/garde",
                             "a/b1/tout", "c/x.txt", "c/d/x.txt", "perso.txt", "d/perso.txt", "out/y", "simple.txt"})
        write_file(dir() / path, "x");
    Paths git_says;
    for (auto& path : text::split(repo->git({"ls-files", "--others", "--exclude-standard", "-z"}), std::string_view("\0", 1)))
        if (!path.empty()) git_says.push_back(std::move(path));
    std::sort(git_says.begin(), git_says.end());
    ASSERT_NE(std::find(git_says.begin(), git_says.end(), "simple.txt"), git_says.end());
    ASSERT_EQ(std::find(git_says.begin(), git_says.end(), "x.log"), git_says.end());
    auto offending = boundary->violations();
    ASSERT_TRUE(offending) << offending.error();
    EXPECT_EQ(*offending, git_says);
}

// Every change made under a folder and its sub-folders while watched.
class TreeWatch {
public:
    explicit TreeWatch(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        add(root);
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory() && !entry.is_symlink()) add(entry.path());
    }
    ~TreeWatch() { ::close(fd_); }
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // The changes seen since the last call, as "<folder>/<name>".
    Paths changes() {
        Paths seen;
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                seen.push_back((folders_[event->wd] / (event->len > 0 ? event->name : "")).string());
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    void add(const fs::path& folder) {
        constexpr std::uint32_t kMask =
            IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
        ASSERT_GE(wd, 0) << folder;
        folders_[wd] = folder;
    }
    int fd_;
    std::map<int, fs::path> folders_;
};

// Neither the capture nor a check writes anything in the repository, nor in
// a submodule or a repository of its own: no index refreshed, no lock taken,
// no object written, although tracked files were touched without a change
// of content, which Git's own diff would note in the index.
TEST_F(Boundary, NeitherTheCaptureNorACheckWritesInTheRepository) {
    submodule(*repo, "other/sub", "all");
    own_repository(*repo, "other/nested");
    repo->git({"update-index", "--skip-worktree", "README.md"});
    repo->git({"config", "core.fileMode", "false"});
    repo->write("notes/.gitignore", "*.tmp\n");
    const auto touch = [](const fs::path& path, int seconds) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + seconds, st.st_mtim.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    touch(dir() / "src/lib.rs", 100);
    touch(dir() / "other/sub/lib.txt", 100);
    const std::string index = testing::read_file(dir() / ".git/index");
    struct stat before{};
    ASSERT_EQ(::stat((dir() / ".git/index").c_str(), &before), 0);

    TreeWatch watch(dir());
    auto boundary = GitBoundary::capture(dir(), {"src/"});
    ASSERT_TRUE(boundary) << boundary.error();
    EXPECT_EQ(watch.changes(), Paths{});
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        // The turn: tracked files touched, here and in the submodule, and a
        // mode changed, which the person's setting would not show.
        touch(dir() / "notes/plan.md", 200 + turn);
        touch(dir() / "other/sub/lib.txt", 200 + turn);
        touch(dir() / "other/nested/lib.txt", 200 + turn);
        fs::permissions(dir() / "README.md", fs::perms::owner_exec, fs::perm_options::add);
        (void)watch.changes();
        auto offending = boundary->violations();
        ASSERT_TRUE(offending) << offending.error();
        EXPECT_EQ(*offending, Paths{"README.md"});
        EXPECT_EQ(watch.changes(), Paths{});
    }
    EXPECT_EQ(testing::read_file(dir() / ".git/index"), index);
    struct stat after{};
    ASSERT_EQ(::stat((dir() / ".git/index").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Boundary, PathsAreRelativeToAProjectInsideTheRepository) {
    repo->write("app/src/main.rs", "x");
    repo->write(".gitignore", "*.log\n");
    repo->write("app/.gitignore", "/cible/\n");
    repo->commit_all("app");
    auto boundary = GitBoundary::capture(dir() / "app", {"src/"});
    ASSERT_TRUE(boundary) << boundary.error();
    repo->write("app/src/main.rs", "y");
    repo->write("app/Makefile", "all:\n");
    // The rules of the folders above the project, and its own, still hold.
    repo->write("app/trace.log", "x");
    repo->write("app/cible/a.o", "x");
    auto offending = boundary->violations();
    ASSERT_TRUE(offending) << offending.error();
    EXPECT_EQ(*offending, Paths{"Makefile"});
}

// A person's shell may point Git at another repository (inside a hook, under
// `git rebase --exec`, in a dotfiles set-up): the boundary still compares the
// project it is given, and nothing else.
TEST_F(Boundary, GitsVariablesOfThePersonsShellPointItNowhereElse) {
    TempGitRepo other;
    other.write("ailleurs.txt", "x\n");
    other.commit_all("autre");
    other.write("ailleurs.txt", "changé\n");
    const std::string git_dir = (other.path() / ".git").string();
    const std::vector<std::pair<const char*, std::map<std::string, std::string>>> cases = {
        {"GIT_DIR", {{"GIT_DIR", git_dir}}},
        {"GIT_DIR and GIT_WORK_TREE", {{"GIT_DIR", git_dir}, {"GIT_WORK_TREE", other.path().string()}}},
        {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", git_dir + "/index"}}},
        {"GIT_CONFIG_COUNT", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.worktree"},
                              {"GIT_CONFIG_VALUE_0", other.path().string()}}},
    };
    for (const auto& [name, vars] : cases) {
        SCOPED_TRACE(name);
        testing::ScopedEnv env;
        for (const auto& [var, value] : vars) env.set(var, value);
        auto boundary = GitBoundary::capture(dir(), {"src/"});
        ASSERT_TRUE(boundary) << boundary.error();
        write_file(dir() / "src" / "nouveau.rs", "fn f() {}\n");
        auto inside = boundary->violations();
        ASSERT_TRUE(inside) << inside.error();
        EXPECT_EQ(*inside, Paths{});
        write_file(dir() / "notes" / "hors.md", "hors\n");
        auto outside = boundary->violations();
        ASSERT_TRUE(outside) << outside.error();
        EXPECT_EQ(*outside, Paths{"notes/hors.md"});
        fs::remove(dir() / "src" / "nouveau.rs");
        fs::remove(dir() / "notes" / "hors.md");
    }
}

// A person's own Git settings neither hide a write from the boundary (a
// machine-wide ignore file, an fsmonitor hook that would answer for the
// work tree) nor get run by it, and neither do the repository's hooks.
TEST_F(Boundary, APersonsGitSettingsNeitherHideAWriteNorRunAnything) {
    const fs::path marker = home() / "ran";
    const auto hook = [&](const char* name) {
        const fs::path script = home() / name;
        write_file(script, "#!/bin/sh\necho " + std::string(name) + " >> '" + marker.string() + "'\nexit 1\n");
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    };
    write_file(home() / "ignore", "*.log\nhors/\n");
    write_file(home() / ".gitconfig", "[core]\n\texcludesFile = " + (home() / "ignore").string() +
                                          "\n\tfsmonitor = " + hook("fsmonitor") + "\n[diff]\n\texternal = " +
                                          hook("diff") + "\n\trenames = copies\n[log]\n\tshowSignature = true\n");
    // The repository's own hook, run by Git whenever it writes an index, as
    // the boundary does on its private copy to clear a flag set there.
    fs::copy_file(hook("post-index-change"), dir() / ".git/hooks/post-index-change");
    repo->git({"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "update-index", "--assume-unchanged",
               "README.md"});
    // The test's own commits stand for an agent's: without those settings.
    const auto commit = [&](const std::string& message) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-c", "core.hooksPath=/dev/null", "add", "-A"},
              std::vector<std::string>{"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", message}})
            ASSERT_EQ(testing::run_program("git", args, {{"GIT_CONFIG_GLOBAL", "/dev/null"}}, dir()).status, 0);
    };

    auto boundary = GitBoundary::capture(dir(), {"src/"});
    ASSERT_TRUE(boundary) << boundary.error();
    write_file(dir() / "notes" / "trace.log", "x");
    write_file(dir() / "src" / "a.log", "x");
    auto untracked = boundary->violations();
    ASSERT_TRUE(untracked) << untracked.error();
    EXPECT_EQ(*untracked, Paths{"notes/trace.log"});
    write_file(dir() / "hors" / "x.rs", "x");
    commit("travail");
    auto committed = boundary->violations();
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(*committed, (Paths{"hors/x.rs", "notes/trace.log"}));
    EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);
}

}  // namespace
}  // namespace vorlane::pilot
