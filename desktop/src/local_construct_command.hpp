#pragma once
// The Atelier's "Construction locale": one to three project files written by
// a local model behind a gate command. It takes no engine slot and can run
// beside any engine.

#include "records.hpp"
#include "requests.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// Completes the panel's request, builds the files and records one usage
// observation per file. A red gate is a result, not an error.
Result<LocalConstructUiResult> local_construct_run(const LocalConstructUiRequest& request);

}  // namespace vorlane::desktop
