#pragma once
// Another vorlane process holding a pane's lease: a live process other than
// the test's (a forked child that only waits), named in the pane's lease as
// a vorlane process that types there would name itself. Its lease is never
// taken over while it lives; once it ends, it is a dead holder's.

#include <sys/types.h>

#include <string>

#include "support/fixtures.hpp"

namespace vorlane::testing {

class ForeignPaneHolder {
public:
    ForeignPaneHolder();
    ~ForeignPaneHolder();
    ForeignPaneHolder(const ForeignPaneHolder&) = delete;
    ForeignPaneHolder& operator=(const ForeignPaneHolder&) = delete;

    pid_t pid() const { return pid_; }
    // The owner text of the lease it holds.
    const std::string& owner() const { return owner_; }
    // Names it as the holder of the lease of the pane `target`.
    void hold(PrivateTmux& tmux, const std::string& target) const;
    // Ends the process (its lease then names a dead holder).
    void end();

private:
    pid_t pid_ = -1;
    std::string owner_;
};

}  // namespace vorlane::testing
