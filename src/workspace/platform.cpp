/*
 * Builds the outside commands the program runs and answers small questions about the host.
 * Commands are made in layers, each adding to the one below: command sets the program,
 * command_in_dir the folder, git_command clears the inherited Git variables,
 * own_repository_git_command puts fixed settings in front. They are only descriptions until
 * output_with_timeout runs them; find_executable and work_tree_top go through it and turn a failed
 * run into "none" or false. The remaining functions start no process.
 */
#include "workspace/platform.hpp"

#include <unistd.h>

#include <cstdlib>

#include "support/text.hpp"

namespace vorlane::platform {

std::expected<Output, Error> output_with_timeout(Command command, std::chrono::nanoseconds limit) {
    // Redirections set by the caller, as files or as descriptors, are dropped from this copy of
    // the command; left in place, they would take the outputs away from the result that callers
    // read.
    command.stdout_file.reset();
    command.stderr_file.reset();
    command.stdout_fd.reset();
    command.stderr_fd.reset();
    return process::run(command, limit);
}

std::optional<std::string> find_executable(std::string_view name) {
    // The loop below lets an empty name through, so it is refused here.
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.')) return std::nullopt;
    Command which;
    which.program = "which";
    which.args = {std::string(name)};
    auto out = output_with_timeout(std::move(which), std::chrono::seconds(8));
    if (!out || !out->success()) return std::nullopt;
    const std::string decoded = text::decode_lossy(out->out);
    const std::string path(text::trim(decoded));
    if (path.empty()) return std::nullopt;
    return path;
}

Command command(std::string program) {
    Command c;
    c.program = std::move(program);
    return c;
}

Command command_in_dir(std::string program, const std::filesystem::path& dir) {
    Command c = command(std::move(program));
    c.cwd = dir;
    return c;
}

Command git_command(const std::filesystem::path& dir) {
    Command c = command_in_dir("git", dir);
    c.env_unset = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                   "GIT_CONFIG",
                   "GIT_CONFIG_PARAMETERS",
                   "GIT_CONFIG_COUNT",
                   "GIT_OBJECT_DIRECTORY",
                   "GIT_DIR",
                   "GIT_WORK_TREE",
                   "GIT_IMPLICIT_WORK_TREE",
                   "GIT_GRAFT_FILE",
                   "GIT_INDEX_FILE",
                   "GIT_NO_REPLACE_OBJECTS",
                   "GIT_REPLACE_REF_BASE",
                   "GIT_PREFIX",
                   "GIT_INTERNAL_SUPER_PREFIX",
                   "GIT_SHALLOW_FILE",
                   "GIT_COMMON_DIR",
                   // These change what every path given to Git means.
                   "GIT_LITERAL_PATHSPECS",
                   "GIT_GLOB_PATHSPECS",
                   "GIT_NOGLOB_PATHSPECS",
                   "GIT_ICASE_PATHSPECS"};
    // The pairs are numbered without a fixed bound, so their names are picked out of this
    // process's environment: `GIT_CONFIG_KEY_0=user.name` adds `GIT_CONFIG_KEY_0`. environ may be
    // null, hence the first test.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_"))
            c.env_unset.emplace_back(name);
    }
    return c;
}

Command own_repository_git_command(const std::filesystem::path& dir) {
    Command c = git_command(dir);
    // The dates of their environment would stand for the commit's own.
    for (const char* var : {"GIT_TEMPLATE_DIR", "GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE"}) c.env_unset.emplace_back(var);
    // Git reads these `-c` settings only ahead of the subcommand, so they go in first and a caller
    // appends `commit` and the rest. Assigning args afterwards, as work_tree_top does on a plain
    // git_command, would discard them.
    for (const char* setting : {"commit.gpgSign=false", "core.hooksPath=/dev/null", "core.fsmonitor=false",
                                "core.attributesFile=/dev/null", "core.excludesFile=/dev/null", "core.autocrlf=false",
                                "core.safecrlf=false", "i18n.commitEncoding=UTF-8", "commit.cleanup=verbatim"}) {
        c.args.emplace_back("-c");
        c.args.emplace_back(setting);
    }
    return c;
}

bool work_tree_top(const std::filesystem::path& dir, std::chrono::nanoseconds limit) {
    Command git = git_command(dir);
    git.args = {"rev-parse", "--show-toplevel"};
    auto ran = output_with_timeout(std::move(git), limit);
    if (!ran || ran->signal != 0 || ran->exit_code != 0) return false;
    // The path as Git prints it, its one line ending taken off: a folder's
    // name may end with a space.
    std::string_view top(ran->out);
    if (!top.ends_with('\n')) return false;
    top.remove_suffix(1);
    if (top.empty()) return false;
    std::error_code ec;
    // Git prints the resolved path while dir may run through a symbolic link, so the raw texts
    // could differ for one same folder.
    const std::filesystem::path resolved_top = std::filesystem::canonical(std::filesystem::path(top), ec);
    if (ec) return false;
    const std::filesystem::path resolved_dir = std::filesystem::canonical(dir, ec);
    return !ec && resolved_top == resolved_dir;
}

Result<std::string> linux_path(const std::filesystem::path& path) {
    std::string s = text::decode_lossy(path.native());
    // The test for an absolute path comes after the slashes are turned, so `\srv\app` passes as
    // `/srv/app`, while `srv/app` is refused.
    for (char& c : s)
        if (c == '\\') c = '/';
    if (!s.empty() && s.front() == '/') return s;
    return fail("chemin WSL non traduisible : " + text::decode_lossy(path.native()));
}

std::string_view transport_label() { return "Execution directe"; }

std::optional<std::filesystem::path> user_home_runtime() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    std::filesystem::path path(home);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::filesystem::path host_path(const std::filesystem::path& path) { return path; }

}  // namespace vorlane::platform
