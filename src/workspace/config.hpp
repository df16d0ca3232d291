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

    // Creates bus, bus/global and vault (with parents); the first error is returned.
    FileResult<void> ensure() const;

    std::filesystem::path bus_dir() const { return root / "bus"; }
    std::filesystem::path global_dir() const { return root / "bus" / "global"; }
    std::filesystem::path vault_dir() const { return root / "vault"; }
};

}  // namespace vorlane::config
