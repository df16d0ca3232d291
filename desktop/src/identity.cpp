#include "identity.hpp"

#include <fmt/format.h>

// The build passes these in; the defaults are this version's values.
#ifndef VORLANE_DESKTOP_VERSION
#define VORLANE_DESKTOP_VERSION "0.7.0"
#endif
#ifndef VORLANE_DESKTOP_COMMIT
#define VORLANE_DESKTOP_COMMIT "6377d347"
#endif
#ifndef VORLANE_DESKTOP_ARCHITECTURE
#define VORLANE_DESKTOP_ARCHITECTURE "x86_64"
#endif
#ifndef VORLANE_DESKTOP_PROFILE
#define VORLANE_DESKTOP_PROFILE "release"
#endif

namespace vorlane::desktop {

namespace {
// The platform as the title shows it; the identity record keeps "linux".
constexpr const char* kPlatformTitle = "Linux";
}  // namespace

AppIdentityDto app_identity() {
    return AppIdentityDto{
        .version = VORLANE_DESKTOP_VERSION,
        .commit = VORLANE_DESKTOP_COMMIT,
        .platform = "linux",
        .architecture = VORLANE_DESKTOP_ARCHITECTURE,
        .profile = VORLANE_DESKTOP_PROFILE,
    };
}

std::string window_title() {
    const AppIdentityDto id = app_identity();
    return fmt::format("Vorlane v{} [{}] - {}", id.version, id.commit, kPlatformTitle);
}

}  // namespace vorlane::desktop
