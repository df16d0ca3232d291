#pragma once
// The GTK 3 / WebKit2GTK window shell of vorlane-desktop.

namespace vorlane::desktop::shell {

// Builds the context, opens the window `main` on the embedded page, serves
// the page's commands and events until the window is closed, then ends the
// process with status 0 (101 when the window cannot be started).
[[noreturn]] void run();

}  // namespace vorlane::desktop::shell
