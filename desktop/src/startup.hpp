#pragma once
// The parts of start-up that need no window: building the application
// context on its own thread, and the workspace step of the start-up hook.

#include <cstdio>

#include "app_context.hpp"

namespace vorlane::desktop {

// Builds the application context on a dedicated thread with an 8 MiB stack
// and waits for it. A thread that cannot be created or a build that fails
// abruptly is reported on standard error and ends the program with status 101.
AppContext build_context_on_start_thread();

// Resolves the workspace and makes sure its folders exist, unless it lies in
// a project the desktop knows, then pauses the builds that a previous
// process left running, as interrupted; writes "Vorlane continuity init: {}"
// (the refusal or the file system's error; no recovery then) or "Vorlane
// continuity recovery: {}" on `err` when a step fails. Never stops the
// start-up.
void prepare_workspace(std::FILE* err);

// The exit status of a start-up that could not go on.
inline constexpr int kStartFailureStatus = 101;

}  // namespace vorlane::desktop
