#pragma once
// The build identity of vorlane-desktop, fixed when the program is built,
// and the window title made from it.

#include <string>

#include "records.hpp"

namespace vorlane::desktop {

// version, commit, platform, architecture and profile, in that order.
AppIdentityDto app_identity();

// "Vorlane v{version} [{commit}] - Linux".
std::string window_title();

}  // namespace vorlane::desktop
