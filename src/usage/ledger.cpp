#include "usage/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "support/files.hpp"
#include "support/text.hpp"
#include "usage/newest_window.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"

namespace vorlane::usage_ledger {

namespace fs = std::filesystem;

namespace {

// Threads of one process queue here rather than polling the lease folder;
// the wait is bounded like the lease's own, with the same message.
std::timed_mutex LEDGER_LOCK;
constexpr auto kLockWait = std::chrono::seconds(5);

// Both locks of a ledger writer, released in reverse order (lease, then mutex).
struct WriterLocks {
    std::unique_lock<std::timed_mutex> guard;
    interprocess_lock::InterprocessLock lease;
};

Result<WriterLocks> take_locks(const fs::path& root) {
    std::unique_lock guard(LEDGER_LOCK, std::defer_lock);
    if (!guard.try_lock_for(kLockWait)) return fail(interprocess_lock::busy_message(kLedgerLock));
    auto lease = interprocess_lock::InterprocessLock::acquire(ledger_dir(root), kLedgerLock);
    if (!lease) return fail(lease.error());
    return WriterLocks{std::move(guard), std::move(*lease)};
}

Result<void> append_unlocked(const fs::path& root, const UsageObservation& observation) {
    auto line = observation.to_line();
    if (!line) return fail(line.error());
    const fs::path file = ledger_file(root);
    if (auto w = files::append_line(file, *line, 0666); !w) return fail(files::failure_text(file, w.error()));
    std::error_code ignored;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
    return {};
}

Result<void> prune_unlocked(const fs::path& root) {
    auto kept = list(root, kMaxWindow);
    if (kept.size() <= kKeptObservations) return {};
    static_assert(kPrunedObservations < kKeptObservations);
    // Oldest first; equal times keep the order in which list gave them.
    std::stable_sort(kept.begin(), kept.end(), [](const UsageObservation& a, const UsageObservation& b) {
        return a.recorded_at < b.recorded_at;
    });
    std::string data;
    for (auto it = kept.end() - kPrunedObservations; it != kept.end(); ++it) {
        auto line = it->to_line();
        if (!line) return fail(line.error());
        data += *line;
        data += '\n';
    }
    // A new file renamed over the ledger: a crash or a full disk midway
    // leaves the previous ledger whole.
    if (auto w = files::write_atomic(ledger_file(root), data); !w) return fail(files::error_text(w.error()));
    return {};
}

}  // namespace

// The observation `record` stores: cleaned, sealed and validated, before
// any lock is taken.
Result<UsageObservation> build_observation(const UsageObservationInput& input) {
    const std::uint64_t end = input.finished_at.value_or(message::now_stamp());
    UsageObservation o;
    o.elapsed_secs = input.started_at && *input.started_at <= end ? end - *input.started_at : 0;

    for (const auto& agent : input.agents) {
        auto cleaned = clean_id(agent, "agent");
        if (!cleaned) return fail(cleaned.error());
        o.agents.push_back(std::move(*cleaned));
    }
    std::sort(o.agents.begin(), o.agents.end());
    o.agents.erase(std::unique(o.agents.begin(), o.agents.end()), o.agents.end());

    const std::string_view given_arrangement = text::trim(input.arrangement);
    o.arrangement = given_arrangement.empty() ? text::join(o.agents, "+")
                                              : keep_id_chars(given_arrangement, "+-._", kMaxArrangementBytes);
    o.surface = is_known_surface(input.surface) ? input.surface : default_surface();

    o.schema = std::string(kObservationSchema);
    o.observation_id = "uo" + std::to_string(message::unique_id());
    o.recorded_at = message::now_stamp();

    auto project = clean_id(input.project_id, "projet");
    if (!project) return fail(project.error());
    o.project_id = std::move(*project);
    auto run = clean_id(input.run_id, "run");
    if (!run) return fail(run.error());
    o.run_id = std::move(*run);
    if (input.execution_id) {
        auto execution = clean_id(*input.execution_id, "execution");
        if (!execution) return fail(execution.error());
        o.execution_id = std::move(*execution);
    }

    o.intent = input.intent;
    o.task_class = input.task_class;
    o.terminal_status = input.terminal_status;
    o.monthly_cost_status = input.monthly_cost_status;
    o.turns_total = input.turns_total;
    o.gate_runs = input.gate_runs;
    o.retries = input.retries;
    o.failovers = input.failovers;
    o.human_interventions = input.human_interventions;
    o.gate_success = input.gate_success;
    if (input.quota_before) o.quota_before = clean_quota(*input.quota_before);
    if (input.quota_after) o.quota_after = clean_quota(*input.quota_after);
    o.token_kind = is_recorded_token_kind(input.token_kind) ? input.token_kind : default_token_kind();
    o.measured_prompt_tokens = input.measured_prompt_tokens;
    o.measured_generated_tokens = input.measured_generated_tokens;
    o.raw_content_stored = false;
    o.personal_paths_stored = false;

    auto seal = o.compute_sha256();
    if (!seal) return fail(seal.error());
    o.observation_sha256 = std::move(*seal);
    if (auto v = o.validate(); !v) return fail(v.error());
    return o;
}

namespace {

// Whether the ledger holds more valid observations than it keeps. Read
// without a lock: the lines are counted first, so that a ledger below the
// bound (the usual case) is never parsed; the prune itself counts again under
// the lease.
bool more_lines_than_kept(const fs::path& root) {
    std::size_t lines = 0;
    (void)files::for_each_line(ledger_file(root), files::kMaxLineBytes, [&](std::string_view) { ++lines; });
    return lines > kKeptObservations;
}

bool over_bound(const fs::path& root) {
    if (!more_lines_than_kept(root)) return false;
    std::size_t valid = 0;
    for_each_valid(root, [&](UsageObservation&&, std::size_t) { ++valid; });
    return valid > kKeptObservations;
}

}  // namespace

fs::path ledger_dir(const fs::path& root) { return root / "usage"; }
fs::path ledger_file(const fs::path& root) { return ledger_dir(root) / "observations.jsonl"; }

Result<UsageObservation> record(const fs::path& root, const UsageObservationInput& input) {
    std::error_code ec;
    fs::create_directories(ledger_dir(root), ec);
    if (ec) return fail(files::error_text(ec));
    auto o = build_observation(input);
    if (!o) return fail(o.error());
    // The lease covers the append alone: what comes before touches no
    // shared file, and the prune below takes the lease again only when the
    // ledger has gone over its bound.
    {
        auto locks = take_locks(root);
        if (!locks) return fail(locks.error());
        if (auto a = append_unlocked(root, *o); !a) return fail(a.error());
    }
    // The observation is stored: a prune that cannot be made now (the lease
    // busy, a full disk) is left to a later recording and fails nothing.
    if (over_bound(root)) (void)prune(root);
    return o;
}

Result<UsageObservation> record_with_retries(const fs::path& root, const UsageObservationInput& input) {
    Result<UsageObservation> stored = record(root, input);
    for (int attempt = 1; attempt < kRecordAttempts && !stored; ++attempt) stored = record(root, input);
    return stored;
}

void for_each_valid(const fs::path& root, const std::function<void(UsageObservation&&, std::size_t line)>& visit) {
    std::size_t n = 0;
    // A line that does not read (bad UTF-8 included) is skipped alone.
    (void)files::for_each_line(ledger_file(root), files::kMaxLineBytes, [&](std::string_view line) {
        const std::size_t at = n++;
        if (auto o = UsageObservation::read_valid(line)) visit(std::move(*o), at);
    });
}

std::vector<UsageObservation> list(const fs::path& root, std::size_t limit) {
    // The ledger is read once, line by line, and never held whole.
    NewestWindow<UsageObservation> best(std::clamp<std::size_t>(limit, 1, kMaxWindow));
    for_each_valid(root, [&](UsageObservation&& o, std::size_t at) { best.offer(o.recorded_at, at, std::move(o)); });
    return best.take();
}

std::optional<UsageObservation> last_of_run(const fs::path& root, std::string_view run_id) {
    auto cleaned = clean_id(run_id, "run");
    if (!cleaned) return std::nullopt;
    std::optional<UsageObservation> last;
    for_each_valid(root, [&](UsageObservation&& o, std::size_t) {
        if (o.run_id == *cleaned) last = std::move(o);
    });
    return last;
}

Result<void> prune(const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(ledger_file(root), ec)) return {};
    auto locks = take_locks(root);
    if (!locks) return fail(locks.error());
    // Recorders that went over the bound together all come here: the first
    // prunes, and the others find the ledger short again without parsing it.
    if (!more_lines_than_kept(root)) return {};
    return prune_unlocked(root);
}

Result<void> append_observation(const fs::path& root, const UsageObservation& observation) {
    auto locks = take_locks(root);
    if (!locks) return fail(locks.error());
    return append_unlocked(root, observation);
}

}  // namespace vorlane::usage_ledger
