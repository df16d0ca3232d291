#pragma once
// Short-lived outside programs under a time limit, the absolute
// slash-separated path text handed to them, and the few host facts the
// programs report (transport, the user's home).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/result.hpp"

namespace vorlane::platform {

using Command = process::Command;
using Output = process::Output;
using Error = process::Error;

// Runs the command with standard input from the null device and both outputs
// captured; at the limit its process group is killed and reaped, and the call
// fails with "commande expiree apres {} s".
std::expected<Output, Error> output_with_timeout(Command command, std::chrono::nanoseconds limit);

// The path printed by `which NAME`, or none (a name with any character but
// ASCII letters, digits, "-", "_", "." runs nothing).
std::optional<std::string> find_executable(std::string_view name);

// A command for `program` (looked up on the search path when it holds no
// slash), with no arguments, run in the current folder.
Command command(std::string program);

// A command for `program` run in `dir`, with no arguments yet.
Command command_in_dir(std::string program, const std::filesystem::path& dir);

// A command for Git run in `dir` for vorlane's own needs: without the
// variables by which a person's shell (a hook, `git rebase --exec`, a
// dotfiles set-up) points Git at another repository, work tree, index or
// configuration (those `git rev-parse --local-env-vars` lists, and the
// GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n pairs), or changes what a path
// given to it means (GIT_*_PATHSPECS), so that it sees only the folder and
// the paths it is given.
Command git_command(const std::filesystem::path& dir);

// `git_command` for a repository vorlane makes and commits to for itself
// (the workshop): whatever a person's Git configuration says, nothing is
// signed, none of their hooks runs (nor the file-system monitor they name),
// no attributes file of theirs applies (its filters are their programs), no
// ignore file of theirs hides vorlane's files, no line ending is converted or
// refused, commit messages are kept as written (no comment stripped) and as
// the UTF-8 they are, and the dates of their environment (GIT_AUTHOR_DATE,
// GIT_COMMITTER_DATE) are not taken: a commit has the time it is made. Its
// arguments come after these settings: append to them.
// `git init` on such a folder is given "--template=" too, so that no
// template folder of theirs (`init.templateDir`, GIT_TEMPLATE_DIR) is copied.
Command own_repository_git_command(const std::filesystem::path& dir);

// Whether `dir` is the top of its own Git work tree: `git rev-parse
// --show-toplevel` names that folder (both compared once resolved). A folder
// below the top, inside a home that is itself a work tree for instance, is
// not: the repository there is another's. A bare repository, a
// repository's own folder and a folder outside any repository are not
// either.
bool work_tree_top(const std::filesystem::path& dir, std::chrono::nanoseconds limit);

// The path's text with backslashes turned into slashes; only absolute paths
// can be handed on ("chemin WSL non traduisible : {}" otherwise).
Result<std::string> linux_path(const std::filesystem::path& path);

// "Execution directe": commands run directly on the host, the only transport.
std::string_view transport_label();

// HOME as a path, none when it is not set, empty or relative: a relative
// HOME would name a folder under whatever the current folder is.
std::optional<std::filesystem::path> user_home_runtime();

// The host form of a path: on Linux the path itself.
std::filesystem::path host_path(const std::filesystem::path& path);

}  // namespace vorlane::platform
