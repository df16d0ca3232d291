#pragma once
// The workspace folder that holds every file of both programs.

#include <filesystem>
#include <system_error>

#include "support/result.hpp"

namespace vorlane::config {

struct Workspace {
    std::filesystem::path root;

    // VORLANE_HOME when set and valid UTF-8 (even empty), else $HOME/.vorlane,
    // else ./.vorlane. Reads the environment only.
    static Workspace resolve();

    // The workspace resolved, once it is known to be one this user can read:
    // a root that does not exist yet is an empty workspace; a root that is no
    // folder, or one this user may not list, is an error in French. Every
    // command that reads the workspace starts here, so that none of them
    // shows an unreadable workspace as an empty one.
    static Result<Workspace> open();

    // The check of open() for this root; creates nothing.
    Result<void> check_readable() const;

    // Creates bus, bus/global and vault (with parents); the first error is returned.
    FileResult<void> ensure() const;

    // The workspace made for a command that writes in it, told in one
    // wording by every front end: check_readable()'s refusal, else ensure()'s
    // failure as "espace de travail non inscriptible ({kind}) : {cause} dans
    // « {folder} »".
    Result<void> make_ready() const;

    // The root as a folder to write in: an empty root is the current folder.
    std::filesystem::path folder() const { return root.empty() ? std::filesystem::path(".") : root; }

    // The folder the root names, for the lines that show it: an empty root
    // is the current folder, named by its absolute path ("." when the
    // current folder cannot be known).
    std::filesystem::path named_folder() const;

    std::filesystem::path bus_dir() const { return root / "bus"; }
    std::filesystem::path global_dir() const { return root / "bus" / "global"; }
    std::filesystem::path vault_dir() const { return root / "vault"; }
};

}  // namespace vorlane::config
