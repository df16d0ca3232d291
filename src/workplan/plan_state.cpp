/*
 * Turns the progress of a plan run into text and back, and decides what a run starts from.
 * render_state and parse_state are two halves of one format, so a field moved or renamed in one
 * must follow in the other; persist_state and load_state put the file around them. prepare_state
 * builds on both: a new run gets a fresh state on disk, while a resume loads the stored one,
 * compares it with the present settings and settles the tasks left running.
 */
#include "workplan/plan_state.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <fmt/core.h>

#include "diagnostics/redaction.hpp"
#include "pilot/pilot_config.hpp"
#include "pilot/receipts.hpp"
#include "support/saturating.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::orchestrator {

namespace fs = std::filesystem;

namespace {

// Keeps tabs and line breaks (and everything else but identifier characters) out of the file.
std::string clean(std::string_view value) { return diagnostics::clean_id_chars(value, kStateFieldChars); }

// The value of the first line "key=…"; empty when there is none.
std::string header(const std::vector<std::string_view>& lines, std::string_view key) {
    // The '=' must come right after the key, so that a search for "project" passes over a
    // "project_digest=" line.
    for (std::string_view line : lines)
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
    return {};
}

// Reads the fields by position, in the order render_state writes them. A task not yet routed has
// an empty agent and reason, so the split has to count empty fields or the later ones would shift.
Result<TaskState> parse_task_line(std::string_view body) {
    const std::vector<std::string> f = text::split(body, "\t");
    // The eighth field (tried agents) and the ninth (execution profile) may be absent and then
    // stay empty.
    if (f.size() < 7 || f.size() > 9) return fail("ligne de tâche d'état invalide");
    TaskState t;
    t.id = f[0];
    t.agent = f[1];
    auto status = parse_task_status(f[2]);
    if (!status) return fail("statut de tâche inconnu");
    t.status = *status;
    t.reason = f[3];
    auto attempts = text::parse_u32(f[4], true);
    if (!attempts) return fail("attempts invalides");
    auto turns = text::parse_u32(f[5], true);
    if (!turns) return fail("turns invalides");
    auto gate_runs = text::parse_u32(f[6], true);
    if (!gate_runs) return fail("gate_runs invalides");
    t.attempts = *attempts;
    t.turns = *turns;
    t.gate_runs = *gate_runs;
    // An empty list is written as an empty field; the check on the name keeps it from coming back
    // as one agent without a name.
    if (f.size() >= 8)
        for (std::string& name : text::split(f[7], ":"))
            if (!name.empty()) t.tried_agents.push_back(std::move(name));
    if (f.size() == 9) t.execution_profile_id = f[8];
    return t;
}

// The outcome of an attempt cut short by the end of its process. The
// receipt is written before the state of the attempt's end: when it is
// there, the attempt did end, and only its state was not written.
void settle_interrupted(const fs::path& root, std::string_view run_id, TaskState& t) {
    // The receipt must name the agent of the interrupted attempt; one from another agent is
    // ignored and the task gets the interrupted outcome below.
    if (t.attempts > 0)
        if (auto receipt = pilot::load_receipt(root, attempt_run_id(run_id, t.id, t.attempts));
            receipt && receipt->agent == t.agent) {
            t.status = receipt->success ? TaskStatus::Succeeded : TaskStatus::Failed;
            t.reason = receipt->reason;
            t.turns = saturating_add(t.turns, receipt->turns);
            t.gate_runs = saturating_add(t.gate_runs, receipt->gate_runs);
            return;
        }
    t.status = TaskStatus::Failed;
    if (t.reason.starts_with(kPromptSentPrefix)) {
        // The turns before the marked one were delivered; the marked one is
        // counted by the resume that finds its prompt in the agent's pane.
        const std::uint32_t marked =
            text::parse_u32(std::string_view(t.reason).substr(kPromptSentPrefix.size()), false).value_or(1);
        // With "prompt_sent_3", turns 1 and 2 are added and turn 3 is left out. A number that
        // can't be read counts as 1 and adds nothing; the test for 0 keeps the unsigned
        // subtraction from wrapping round.
        t.turns = saturating_add(t.turns, marked > 0 ? marked - 1 : 0u);
        t.reason = std::string(kInterruptedAfterPrompt);
    } else if (t.reason != kInterruptedAfterPrompt) {
        // A reason that already says the prompt may have gone out is kept, since the plain one
        // would let a resume ask for the same work again.
        t.reason = std::string(kInterrupted);
    }
}

}  // namespace

std::string_view to_string(TaskStatus status) {
    switch (status) {
        case TaskStatus::Pending: return "pending";
        case TaskStatus::Running: return "running";
        case TaskStatus::Succeeded: return "succeeded";
        case TaskStatus::Failed: return "failed";
    }
    return "pending";
}

std::optional<TaskStatus> parse_task_status(std::string_view word) {
    // Compares with the words of to_string, so both directions share one spelling; a new status
    // must join this list or its files will not load.
    for (TaskStatus s : {TaskStatus::Pending, TaskStatus::Running, TaskStatus::Succeeded, TaskStatus::Failed})
        if (word == to_string(s)) return s;
    return std::nullopt;
}

std::string render_state(const PlanState& state) {
    std::string out;
    out += fmt::format("schema={}\n", kPlanStateSchema);
    out += fmt::format("run_id={}\n", clean(state.run_id));
    out += fmt::format("plan_digest={}\n", clean(state.plan_digest));
    out += fmt::format("project={}\n", clean(state.project));
    out += fmt::format("project_digest={}\n", clean(state.project_digest));
    out += fmt::format("execution_policy_sha256={}\n", clean(state.execution_policy_sha256));
    out += fmt::format("started_at={}\n", state.started_at);
    out += fmt::format("updated_at={}\n", state.updated_at);
    out += fmt::format("completed={}\n", state.completed ? "true" : "false");
    // clean runs on the joined agent list, so its limit covers the list as a whole and not each
    // name.
    for (const TaskState& t : state.tasks)
        out += fmt::format("task={}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", clean(t.id), clean(t.agent),
                           to_string(t.status), clean(t.reason), t.attempts, t.turns, t.gate_runs,
                           clean(text::join(t.tried_agents, ":")), clean(t.execution_profile_id));
    return out;
}

Result<PlanState> parse_state(std::string_view content) {
    const std::vector<std::string_view> lines = text::lines(content);
    // Checked before any other field, so that a file of another schema is refused as such and not
    // read under the wrong layout.
    if (header(lines, "schema") != kPlanStateSchema) return fail("schéma d'état de plan inconnu");
    PlanState state;
    for (std::string_view line : lines) {
        if (!line.starts_with("task=")) continue;
        auto task = parse_task_line(line.substr(5));
        // One bad task line rejects the whole file; dropping it would leave a list that no longer
        // matches the plan.
        if (!task) return std::unexpected(task.error());
        state.tasks.push_back(std::move(*task));
    }
    state.run_id = header(lines, "run_id");
    state.plan_digest = header(lines, "plan_digest");
    state.project = header(lines, "project");
    state.project_digest = header(lines, "project_digest");
    state.execution_policy_sha256 = header(lines, "execution_policy_sha256");
    auto started = text::parse_u64(header(lines, "started_at"), true);
    if (!started) return fail("started_at invalide");
    auto updated = text::parse_u64(header(lines, "updated_at"), true);
    if (!updated) return fail("updated_at invalide");
    state.started_at = *started;
    state.updated_at = *updated;
    state.completed = header(lines, "completed") == "true";
    return state;
}

// Hashes the path and nothing inside the folder: edits to the project keep the digest, a move or
// rename changes it. The path must be canonical, or two spellings of one folder would differ.
std::string project_digest(const fs::path& canonical_project) {
    return digest::fnv1a64_text(text::decode_lossy(canonical_project.native()));
}

Result<fs::path> persist_state(const fs::path& root, const PlanState& state) {
    auto path = state_file(root, state.run_id);
    if (!path) return path;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    if (auto w = files::replace_atomic(*path, render_state(state)); !w)
        return fail(files::failure_text(*path, w.error()));
    // A writer killed inside a write leaves its temporary names behind (the
    // new version, or the current one linked aside for the backup); every
    // successful write clears those of writers that have ended, so a run
    // that goes on leaves none, however long its process has been alive.
    stale_files::sweep_stale_temps(path->parent_path(), path->filename().native(),
                                   stale_files::SweepScope::OwnTemps);
    return path;
}

Result<PlanState> prepare_state(const PlanConfig& settings, std::string_view plan_digest) {
    auto path = state_file(settings.home, settings.run_id);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // canonical resolves links and requires the folder to exist, so a missing project stops new
    // and resumed runs alike before any state is read or written.
    const fs::path canonical = fs::canonical(settings.project, ec);
    if (ec) return fail("projet cible non résolu : " + files::error_text(ec));
    const std::string project = project_digest(canonical);
    auto seal = execution_profile::policy_sha256(settings.policy);
    if (!seal) return std::unexpected(seal.error());

    if (!settings.resume) {
        struct stat st{};
        // lstat does not follow links, so even a dangling link under this name counts as an
        // existing state.
        if (::lstat(path->c_str(), &st) == 0)
            return fail("un état existe déjà pour " + settings.run_id +
                        " ; utilise la reprise ou un nouvel identifiant");
        const std::uint64_t now = message::now_stamp();
        PlanState state;
        state.run_id = settings.run_id;
        state.plan_digest = std::string(plan_digest);
        state.project = settings.project_name.value_or(pilot::project_name(settings.project));
        state.project_digest = project;
        state.execution_policy_sha256 = *seal;
        for (const workplan::PlanTask& task : settings.plan.tasks) {
            TaskState t;
            t.id = task.id;
            state.tasks.push_back(std::move(t));
        }
        state.started_at = now;
        state.updated_at = now;
        // The run has not begun: nothing of it is kept, so nothing waits
        // for a resume.
        if (auto written = persist_state(settings.home, state); !written)
            return fail("état initial du plan non écrit : " + written.error() + " ; rien n'a été lancé");
        if (settings.after_write) settings.after_write("state");
        return state;
    }

    auto state = load_state(*path);
    if (!state) return state;
    if (state->plan_digest != plan_digest) return fail("reprise refusée : le Work Plan a changé");
    if (state->run_id != settings.run_id) return fail("reprise refusée : identifiant d'état incohérent");
    if (state->project_digest != project) return fail("reprise refusée : le projet cible a changé");
    // A stored state without a seal takes the present one, which binds later resumes once the
    // state is written; a different seal is refused.
    if (state->execution_policy_sha256.empty())
        state->execution_policy_sha256 = *seal;
    else if (state->execution_policy_sha256 != *seal)
        return fail("reprise refusée : la politique d'exécution a changé");
    // This form of std::equal also compares lengths, so an added or removed task fails as well as
    // a reordered one: stored a, b against planned b, a is refused.
    const bool same_tasks = std::equal(state->tasks.begin(), state->tasks.end(), settings.plan.tasks.begin(),
                                       settings.plan.tasks.end(),
                                       [](const TaskState& s, const workplan::PlanTask& t) { return s.id == t.id; });
    if (!same_tasks) return fail("reprise refusée : liste des tâches incohérente");
    // Runs after all the checks, so a refused resume looks up no receipt. Tasks with another
    // status keep what was stored.
    for (TaskState& t : state->tasks)
        if (t.status == TaskStatus::Running) settle_interrupted(settings.home, state->run_id, t);
    // Even a run that had completed counts as open again until finish_report marks its end.
    state->completed = false;
    return state;
}

Result<PlanState> load_state(const fs::path& path) {
    auto bytes = files::read(path);
    if (!bytes) return fail(files::failure_text(path, bytes.error()));
    if (!text::is_valid_utf8(*bytes)) return fail("état de plan illisible : texte UTF-8 invalide");
    return parse_state(*bytes);
}

std::vector<PlanState> list_states(const fs::path& root, std::size_t max) {
    std::vector<PlanState> out;
    if (max == 0) return out;
    auto entries = files::entries_with_extension(root / "pilot" / "plans", ".state");
    if (!entries) return out;
    for (const fs::path& p : *entries)
        if (auto s = load_state(p)) out.push_back(std::move(*s));
    std::stable_sort(out.begin(), out.end(),
                     [](const PlanState& a, const PlanState& b) { return a.updated_at > b.updated_at; });
    // Cut only after sorting: the update times are known once the files are loaded, so max limits
    // the result and not the number of files read.
    if (out.size() > max) out.resize(max);
    return out;
}

}  // namespace vorlane::orchestrator
