#pragma once
// The workspace of the view tests: an existing, empty workspace folder, and a
// private tmux server of the test's own, so that the views which look at
// agent sessions never reach the user's.
#include <filesystem>

#include "support/fixtures.hpp"
#include "workspace/config.hpp"

namespace vorlane::testing {

class ViewWorkspace : public TempWorkspace {
protected:
    PrivateTmux tmux_;
    config::Workspace ws() const { return config::Workspace{root()}; }
    void SetUp() override {
        TempWorkspace::SetUp();
        std::filesystem::create_directories(root());
    }
};

}  // namespace vorlane::testing
