#pragma once
// Relief workers for a kept build under an autonomy grant: when a worker of
// the build is under quota pressure and the continuation policy advises a
// change that its adapter may confirm, the official client of the advised
// agent is started in a dedicated tmux session with the advised model and
// mode, sealed as a write worker once it shows that profile, and one
// transition of the grant is spent. The next recovery view then finds it.

#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/continuity.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::desktop {

// "vorlane-{agent}-profile-{project, up to 24 of its letters, digits, - and _}-{10 hex digits of the profile's identity digest}".
std::string profile_worker_session(std::string_view project_id, const execution_profile::ExecutionProfile& profile);

// The profiles of the build's ready, managed write workers in its project.
Result<std::vector<execution_profile::ExecutionProfile>> recovery_observed_profiles(
    const config::Workspace& ws, const continuity::ContinuityState& state);

// True once a relief worker with the advised profile is confirmed ready;
// false when no relief applies; a French text when one applies but fails.
Result<bool> prepare_autonomous_profile(const config::Workspace& ws, const continuity::ContinuityState& state);

}  // namespace vorlane::desktop
