/*
 * Makes a pane look held by another live process. A forked child that only sleeps supplies a real
 * pid and start mark, from which the constructor builds the owner text that is later written into
 * the pane's option. Ending kills and reaps the child but leaves the option set.
 */
#include "support/pane_holder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pilot/pane_lease.hpp"
#include "support/clock.hpp"
#include "support/stale_files.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::testing {

ForeignPaneHolder::ForeignPaneHolder() {
    pid_ = ::fork();
    if (pid_ == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_GT(pid_, 0) << "fork";
    std::optional<stale_files::ProcessMark> mark;
    for (int i = 0; i < 200 && pid_ > 0 && !(mark = stale_files::mark_of(static_cast<std::uint32_t>(pid_))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(mark) << "the holder's start cannot be read";
    if (mark) owner_ = interprocess_lock::owner_text_of(*mark, message::now_stamp(), message::unique_id());
}

ForeignPaneHolder::~ForeignPaneHolder() { end(); }

void ForeignPaneHolder::hold(PrivateTmux& tmux, const std::string& target) const {
    tmux.tmux({"set-option", "-p", "-t", target, std::string(pilot::LEASE_OPTION), owner_});
}

void ForeignPaneHolder::end() {
    // Keeps a failed fork's -1 from reaching kill, where it would signal every process it may, and
    // makes a second end harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace vorlane::testing
