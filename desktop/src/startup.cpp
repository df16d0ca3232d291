/*
 * Runs the window-free start-up steps: one builds the application context on a thread of its own
 * and hands it back, the other prepares the workspace and recovers earlier builds. A failed
 * context ends the process, while a failed workspace step is only reported.
 */
#include "startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "resume.hpp"
#include "slots.hpp"
#include "workspace/config.hpp"
#include "workspace_gate.hpp"
#include "support/system_error.hpp"

namespace vorlane::desktop {

namespace {

// Shared by both threads without a lock: the new thread writes it, and the starter reads it only
// after the join.
struct ContextJob {
    std::optional<AppContext> context;
};

void* build_context(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    // Linux accepts at most 15 characters here, exactly this name's length.
    pthread_setname_np(pthread_self(), "gen-context-new");
    // An exception leaving a thread's start function would terminate the process, so it becomes an
    // empty context.
    try {
        job->context = build_app_context();
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

}  // namespace

AppContext build_context_on_start_thread() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{8} << 20);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        // `pthread_create` returns its error number instead of setting `errno`.
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", vorlane::syserr::text(created).c_str());
        std::exit(kStartFailureStatus);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "le contexte d'application généré a échoué pendant sa création\n");
        std::exit(kStartFailureStatus);
    }
    return std::move(*job.context);
}

void prepare_workspace(std::FILE* err) {
    const config::Workspace ws = config::Workspace::resolve();
    // No folder of it is made before it is known to lie apart from every
    // project the desktop knows; the verdicts stay for the window's thread.
    if (auto made = make_workspace(ws); !made) {
        std::fprintf(err, "Vorlane continuity init: %s\n", made.error().c_str());
        return;
    }
    recover_at_startup(engine_slots(), ws, err);
}

}  // namespace vorlane::desktop
