/*
 * Holds the data that crosses from the engine to the page as plain structs with public members. A
 * struct's kName gives its type name, and its static fields() pairs JSON keys with pointers to
 * members, which lets one generic serializer handle them all. A member left out of fields() still
 * compiles but never reaches the page. Larger records contain smaller ones directly, in vectors or
 * in optionals, so the smaller ones stand first. Nothing here checks a value or ties two members
 * together: whoever fills a record must keep its members consistent.
 */
#pragma once
// The records that the desktop sends to its page: every command result that
// is a record and every event payload. Keys and their order are the page's
// contract; `wire::to_json` writes every key, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wire.hpp"

namespace vorlane::desktop {

using wire::field;

// Application and environment records

// The build identity.
struct AppIdentityDto {
    // Static, so the name belongs to the type and takes no room in an object. It is not listed in
    // fields() and is therefore no key of the JSON object.
    static constexpr std::string_view kName = "AppIdentityDto";
    // The five parts are plain strings, so none can be sent as null: a part that nobody sets goes
    // out as an empty string.
    std::string version;
    std::string commit;
    std::string platform;
    std::string architecture;
    std::string profile;

    // Builds the table from member pointers, which belong to the type and not to an object, so one
    // table serves any instance. The members may differ in type, as in the records below, which a
    // tuple can hold and an array could not. The deduced return type means that it cannot be
    // called to initialize another static member inside the struct.
    static constexpr auto fields() {
        return std::tuple{field("version", &AppIdentityDto::version),
                          field("commit", &AppIdentityDto::commit),
                          field("platform", &AppIdentityDto::platform),
                          field("architecture", &AppIdentityDto::architecture),
                          field("profile", &AppIdentityDto::profile)};
    }
};

// One agent of the roster.
struct AgentInfo {
    // An aggregate like the other records here: no constructor, so it can be filled member by
    // member or with a braced list in declaration order.
    static constexpr std::string_view kName = "AgentInfo";
    std::string id;
    std::string display;
    std::string kind;
    // False until set, so an agent is shown as free only where the filling code says so. Inside
    // this struct the name hides the C library function of the same name.
    bool free = false;
    // Null tells the page that no model is named, which an empty string would leave open.
    std::optional<std::string> model;

    static constexpr auto fields() {
        return std::tuple{field("id", &AgentInfo::id),
                          field("display", &AgentInfo::display),
                          field("kind", &AgentInfo::kind),
                          field("free", &AgentInfo::free),
                          field("model", &AgentInfo::model)};
    }
};

// One agent session file of the workspace.
struct SessionDto {
    // Here the model is a plain string, unlike in AgentInfo: a session without one can only send
    // an empty string, so the page has to test for emptiness and not for null.
    static constexpr std::string_view kName = "SessionDto";
    std::string id;
    std::string model;
    std::string project;
    // A session counts as offline unless the filling code has found otherwise.
    bool online = false;

    static constexpr auto fields() {
        return std::tuple{field("id", &SessionDto::id),
                          field("model", &SessionDto::model),
                          field("project", &SessionDto::project),
                          field("online", &SessionDto::online)};
    }
};

// One message file of the bus.
struct FlowDto {
    // Carries the whole message, body included, so a list of these grows with the text of the
    // messages and not just with their number.
    static constexpr std::string_view kName = "FlowDto";
    std::string from;
    std::string to;
    std::string ts;
    std::string subject;
    // Carried beside the body and not computed from it, so code that shortens the body must decide
    // which length it reports. Bytes and characters also differ in UTF-8: "été" has 3 characters,
    // but size() of its string is 5.
    std::uint64_t chars = 0;
    std::string body;

    static constexpr auto fields() {
        return std::tuple{field("from", &FlowDto::from),
                          field("to", &FlowDto::to),
                          field("ts", &FlowDto::ts),
                          field("subject", &FlowDto::subject),
                          field("chars", &FlowDto::chars),
                          field("body", &FlowDto::body)};
    }
};

// The readiness of the machine for agent runs.
struct RuntimeStatusDto {
    // The readiness flags start false, so a check that was skipped or failed early reads as not
    // ready.
    static constexpr std::string_view kName = "RuntimeStatusDto";
    std::string host;
    std::string transport;
    bool home_ready = false;
    bool workspace_ready = false;
    bool git_ready = false;
    bool tmux_installed = false;
    // Zero by default, so it needs tmux_installed beside it: no session on a machine with tmux and
    // no tmux at all give the same 0.
    std::uint32_t tmux_sessions = 0;
    bool policy_ready = false;
    std::string policy_digest;
    std::string policy_mode;
    std::uint64_t policy_profiles = 0;
    // A stored verdict, not derived from the flags above. Changing one of them after this is set
    // leaves the verdict as it was.
    bool healthy = false;
    std::string note;

    // The camel-case keys are written by hand: renaming home_ready does not rename "homeReady",
    // and a misspelt key still compiles.
    static constexpr auto fields() {
        return std::tuple{field("host", &RuntimeStatusDto::host),
                          field("transport", &RuntimeStatusDto::transport),
                          field("homeReady", &RuntimeStatusDto::home_ready),
                          field("workspaceReady", &RuntimeStatusDto::workspace_ready),
                          field("gitReady", &RuntimeStatusDto::git_ready),
                          field("tmuxInstalled", &RuntimeStatusDto::tmux_installed),
                          field("tmuxSessions", &RuntimeStatusDto::tmux_sessions),
                          field("policyReady", &RuntimeStatusDto::policy_ready),
                          field("policyDigest", &RuntimeStatusDto::policy_digest),
                          field("policyMode", &RuntimeStatusDto::policy_mode),
                          field("policyProfiles", &RuntimeStatusDto::policy_profiles),
                          field("healthy", &RuntimeStatusDto::healthy),
                          field("note", &RuntimeStatusDto::note)};
    }
};

// Settings records

// One declared budget line.
struct BudgetDto {
    // The amounts are three independent values; the struct does not work out one from the others.
    static constexpr std::string_view kName = "BudgetDto";
    std::string agent;
    // Null is not the same as 0: the first says that no total is declared, the second that the
    // total is nothing.
    std::optional<std::uint64_t> total;
    std::uint64_t spent = 0;
    // Unsigned, so it cannot express an overrun. With a total of 100 and 130 spent, a plain
    // subtraction would wrap to 18446744073709551586 instead of giving -30; the comparison has to
    // come first.
    std::optional<std::uint64_t> remaining;

    static constexpr auto fields() {
        return std::tuple{field("agent", &BudgetDto::agent),
                          field("total", &BudgetDto::total),
                          field("spent", &BudgetDto::spent),
                          field("remaining", &BudgetDto::remaining)};
    }
};

// One subscription observation, its monthly cost flattened.
struct SubscriptionRowDto {
    // Flattened means that the cost has no object of its own: its status, bounds, currency and
    // source are keys of the row and have to be read together.
    static constexpr std::string_view kName = "SubscriptionRowDto";
    std::string agent;
    std::string provider;
    std::string client;
    std::optional<std::string> plan_id;
    std::string plan_source;
    std::string cost_status;
    // Both bounds are whole numbers and each may be null on its own. A 0 is an amount; an unknown
    // amount must stay null.
    std::optional<std::uint64_t> min_minor;
    std::optional<std::uint64_t> max_minor;
    std::optional<std::string> currency;
    std::string cost_source;
    std::optional<std::string> effective_date;
    std::string detail;

    // The status and the source are plain strings and stay present when the amounts are null, so
    // the page can still say why no amount is shown.
    static constexpr auto fields() {
        return std::tuple{field("agent", &SubscriptionRowDto::agent),
                          field("provider", &SubscriptionRowDto::provider),
                          field("client", &SubscriptionRowDto::client),
                          field("planId", &SubscriptionRowDto::plan_id),
                          field("planSource", &SubscriptionRowDto::plan_source),
                          field("costStatus", &SubscriptionRowDto::cost_status),
                          field("minMinor", &SubscriptionRowDto::min_minor),
                          field("maxMinor", &SubscriptionRowDto::max_minor),
                          field("currency", &SubscriptionRowDto::currency),
                          field("costSource", &SubscriptionRowDto::cost_source),
                          field("effectiveDate", &SubscriptionRowDto::effective_date),
                          field("detail", &SubscriptionRowDto::detail)};
    }
};

// The plan and monthly cost of each cloud agent.
struct SubscriptionStatusDto {
    // One observation time and one catalogue date cover the whole answer, while a row may carry an
    // effective date of its own.
    static constexpr std::string_view kName = "SubscriptionStatusDto";
    std::string catalog_effective_date;
    std::uint64_t observed_at = 0;
    // An empty vector is an empty list and not an absent value, so the page can loop over it
    // without a null test.
    std::vector<SubscriptionRowDto> rows;

    static constexpr auto fields() {
        return std::tuple{field("catalogEffectiveDate", &SubscriptionStatusDto::catalog_effective_date),
                          field("observedAt", &SubscriptionStatusDto::observed_at),
                          field("rows", &SubscriptionStatusDto::rows)};
    }
};

// One agent recommendation of the usage ledger.
struct UsageRecommendDto {
    // One entry of UsageSnapshotDto's list, which holds these by value.
    static constexpr std::string_view kName = "UsageRecommendDto";
    std::string agent;
    std::uint32_t trials = 0;
    std::uint32_t wins = 0;
    // Stored beside wins and trials, not computed on reading. With 0 trials, dividing as doubles
    // gives NaN, which JSON cannot represent, so the filling code needs a value of its own for
    // that case.
    double rate = 0;
    // Two separate ends instead of one margin, so the interval need not be symmetric: a rate of
    // 0.8 can stand with 0.49 and 0.94.
    double wilson_lo = 0;
    double wilson_hi = 0;
    std::string kind;

    static constexpr auto fields() {
        return std::tuple{field("agent", &UsageRecommendDto::agent),
                          field("trials", &UsageRecommendDto::trials),
                          field("wins", &UsageRecommendDto::wins),
                          field("rate", &UsageRecommendDto::rate),
                          field("wilsonLo", &UsageRecommendDto::wilson_lo),
                          field("wilsonHi", &UsageRecommendDto::wilson_hi),
                          field("kind", &UsageRecommendDto::kind)};
    }
};

// The usage summary, the health score and the recommendations.
struct UsageSnapshotDto {
    // A flat picture of counts at one moment. The struct does not require succeeded and failed to
    // add up to count.
    static constexpr std::string_view kName = "UsageSnapshotDto";
    std::uint64_t count = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t projects = 0;
    // Whole seconds: a mean of 12.5 cannot be held and becomes 12 or 13, as the filling code
    // rounds.
    std::uint64_t mean_elapsed_secs = 0;
    // Gives the two token totals their meaning: a total of 0 from 0 observations says that nothing
    // was measured, not that nothing was used.
    std::uint64_t measured_token_observations = 0;
    std::uint64_t measured_prompt_tokens_total = 0;
    std::uint64_t measured_generated_tokens_total = 0;
    std::uint64_t cloud_runs = 0;
    std::uint64_t local_only_runs = 0;
    std::uint64_t cloud_gate_success = 0;
    std::uint64_t cloud_mean_elapsed_secs = 0;
    std::uint64_t arrangements = 0;
    // False until set, with the explanation in the string below; whoever changes one has to change
    // the other.
    bool ready_for_ml = false;
    std::string ready_for_ml_reason;
    // An 8-bit value, at most 255. The type is usually an alias of unsigned char, so inserting it
    // into a stream prints a character; it must be widened first to print 65 as "65" and not as
    // "A".
    std::uint8_t health_score = 0;
    bool health_ok = false;
    std::string health_detail;
    // Nested records are written through their own fields(), so a key added to UsageRecommendDto
    // also appears inside this snapshot.
    std::vector<UsageRecommendDto> recommend;

    static constexpr auto fields() {
        return std::tuple{field("count", &UsageSnapshotDto::count),
                          field("succeeded", &UsageSnapshotDto::succeeded),
                          field("failed", &UsageSnapshotDto::failed),
                          field("projects", &UsageSnapshotDto::projects),
                          field("meanElapsedSecs", &UsageSnapshotDto::mean_elapsed_secs),
                          field("measuredTokenObservations", &UsageSnapshotDto::measured_token_observations),
                          field("measuredPromptTokensTotal", &UsageSnapshotDto::measured_prompt_tokens_total),
                          field("measuredGeneratedTokensTotal", &UsageSnapshotDto::measured_generated_tokens_total),
                          field("cloudRuns", &UsageSnapshotDto::cloud_runs),
                          field("localOnlyRuns", &UsageSnapshotDto::local_only_runs),
                          field("cloudGateSuccess", &UsageSnapshotDto::cloud_gate_success),
                          field("cloudMeanElapsedSecs", &UsageSnapshotDto::cloud_mean_elapsed_secs),
                          field("arrangements", &UsageSnapshotDto::arrangements),
                          field("readyForMl", &UsageSnapshotDto::ready_for_ml),
                          field("readyForMlReason", &UsageSnapshotDto::ready_for_ml_reason),
                          field("healthScore", &UsageSnapshotDto::health_score),
                          field("healthOk", &UsageSnapshotDto::health_ok),
                          field("healthDetail", &UsageSnapshotDto::health_detail),
                          field("recommend", &UsageSnapshotDto::recommend)};
    }
};

// The autonomy grant of one project.
struct AutonomyStatusDto {
    // Says whether a grant exists, whether it is in force, how far it is used and which policy it
    // names, so the page need not work any of it out.
    static constexpr std::string_view kName = "AutonomyStatusDto";
    // Separate from active, so the page can tell a grant that exists but is not in force from no
    // grant at all.
    bool configured = false;
    bool active = false;
    std::string project_id;
    // A plain number, so a missing grant sends 0 and not null; configured has to be read first.
    std::uint64_t expires_at = 0;
    // Both counters are 16-bit and end at 65535. Subtracting them in C++ is done in int, so 3
    // allowed minus 5 used gives -2 and does not wrap, unlike the 64-bit amounts of BudgetDto.
    std::uint16_t transitions_used = 0;
    std::uint16_t max_transitions = 0;
    std::vector<std::string> allowed_agents;
    std::string policy_sha256;
    std::string detail;

    static constexpr auto fields() {
        return std::tuple{field("configured", &AutonomyStatusDto::configured),
                          field("active", &AutonomyStatusDto::active),
                          field("projectId", &AutonomyStatusDto::project_id),
                          field("expiresAt", &AutonomyStatusDto::expires_at),
                          field("transitionsUsed", &AutonomyStatusDto::transitions_used),
                          field("maxTransitions", &AutonomyStatusDto::max_transitions),
                          field("allowedAgents", &AutonomyStatusDto::allowed_agents),
                          field("policySha256", &AutonomyStatusDto::policy_sha256),
                          field("detail", &AutonomyStatusDto::detail)};
    }
};

// One project offered to the page.
struct ProjectDto {
    // Local and remote locations share one record. None of these strings can be null, so a
    // location that does not apply is an empty string.
    static constexpr std::string_view kName = "ProjectDto";
    std::string id;
    std::string name;
    std::string kind;
    std::string local_path;
    std::string remote_alias;
    std::string remote_path;
    // Order and duplicates are kept as given in these three lists: a vector neither sorts nor
    // merges.
    std::vector<std::string> allowed_paths;
    std::vector<std::string> gates;
    std::vector<std::string> preferred_agents;
    std::string notes;
    // Both flags start false, so a project whose state was not looked up is shown as neither
    // configured nor ready for git.
    bool configured = false;
    bool git_ready = false;

    static constexpr auto fields() {
        return std::tuple{field("id", &ProjectDto::id),
                          field("name", &ProjectDto::name),
                          field("kind", &ProjectDto::kind),
                          field("localPath", &ProjectDto::local_path),
                          field("remoteAlias", &ProjectDto::remote_alias),
                          field("remotePath", &ProjectDto::remote_path),
                          field("allowedPaths", &ProjectDto::allowed_paths),
                          field("gates", &ProjectDto::gates),
                          field("preferredAgents", &ProjectDto::preferred_agents),
                          field("notes", &ProjectDto::notes),
                          field("configured", &ProjectDto::configured),
                          field("gitReady", &ProjectDto::git_ready)};
    }
};

// Diagnostics record

// The health score of the diagnostic journal.
struct DiagnosticsHealthDto {
    // Resembles the health part of UsageSnapshotDto but uses the keys "score" and "healthy" where
    // that one has "healthScore" and "healthOk", so page code for one does not read the other.
    static constexpr std::string_view kName = "DiagnosticsHealthDto";
    // Starts at 0 with healthy false, so a record that nobody fills does not look like good news.
    std::uint8_t score = 0;
    bool healthy = false;
    std::uint64_t open_incidents = 0;
    std::uint64_t stale_runs = 0;
    std::uint64_t recent_errors = 0;
    // A list and not one string, so several causes can be shown separately.
    std::vector<std::string> reasons;

    static constexpr auto fields() {
        return std::tuple{field("score", &DiagnosticsHealthDto::score),
                          field("healthy", &DiagnosticsHealthDto::healthy),
                          field("openIncidents", &DiagnosticsHealthDto::open_incidents),
                          field("staleRuns", &DiagnosticsHealthDto::stale_runs),
                          field("recentErrors", &DiagnosticsHealthDto::recent_errors),
                          field("reasons", &DiagnosticsHealthDto::reasons)};
    }
};

// Measurement records (snake-case keys where the views read them so)

// One row of the skill ledger.
struct SkillDto {
    // Holds rate, wins and trials in that order, whereas UsageRecommendDto puts trials before
    // wins. Both are 32-bit counts, so a braced list copied from one to the other compiles with
    // the two exchanged: 3 wins of 10 would read as 10 wins of 3.
    static constexpr std::string_view kName = "SkillDto";
    std::string agent;
    std::string role;
    double rate = 0;
    std::uint32_t wins = 0;
    std::uint32_t trials = 0;

    // The keys are single words, so the snake-case and camel-case forms are the same here.
    static constexpr auto fields() {
        return std::tuple{field("agent", &SkillDto::agent),
                          field("role", &SkillDto::role),
                          field("rate", &SkillDto::rate),
                          field("wins", &SkillDto::wins),
                          field("trials", &SkillDto::trials)};
    }
};

// The predicted arrangement.
struct SuggestDto {
    // The advised arrangement with two figures and the basis for them; enough_data tells the page
    // how much weight to give them.
    static constexpr std::string_view kName = "SuggestDto";
    std::string arrangement;
    double expected_pct = 0;
    double floor_pct = 0;
    // False until set, so a suggestion counts as thinly supported unless the filling code states
    // otherwise.
    bool enough_data = false;
    std::string basis;

    // The underscores belong to the keys. Changing "expected_pct" to "expectedPct" for uniformity
    // would leave the view without its value and raise no error on this side.
    static constexpr auto fields() {
        return std::tuple{field("arrangement", &SuggestDto::arrangement),
                          field("expected_pct", &SuggestDto::expected_pct),
                          field("floor_pct", &SuggestDto::floor_pct),
                          field("enough_data", &SuggestDto::enough_data),
                          field("basis", &SuggestDto::basis)};
    }
};

// The no-AI forecast of one arrangement.
struct ShadowDto {
    // Figures that could not be estimated stay null, while risk and note are strings and remain
    // present to explain the gap.
    static constexpr std::string_view kName = "ShadowDto";
    std::string arrangement;
    // Putting 0 where nothing is known would announce a run that costs nothing.
    std::optional<std::uint64_t> cloud_tk;
    std::optional<std::uint64_t> local_tk;
    // Testing the optional asks whether there is an estimate, not whether it is above zero: one
    // that holds 0.0 tests true.
    std::optional<double> delay_s_est;
    std::string risk;
    std::string note;

    static constexpr auto fields() {
        return std::tuple{field("arrangement", &ShadowDto::arrangement),
                          field("cloud_tk", &ShadowDto::cloud_tk),
                          field("local_tk", &ShadowDto::local_tk),
                          field("delay_s_est", &ShadowDto::delay_s_est),
                          field("risk", &ShadowDto::risk),
                          field("note", &ShadowDto::note)};
    }
};

// Local run records

// One role assignment of a local cooperation.
struct AssignDto {
    // Two strings of the same type, so a braced list with the agent and the role exchanged
    // compiles unnoticed.
    static constexpr std::string_view kName = "AssignDto";
    std::string agent;
    std::string role;

    static constexpr auto fields() {
        return std::tuple{field("agent", &AssignDto::agent),
                          field("role", &AssignDto::role)};
    }
};

// One local model's proposal (also a review: CritiqueDto).
struct DraftDto {
    // Used for both the drafts and the critiques of CoopDto, so a member added for one shows up in
    // the other as well.
    static constexpr std::string_view kName = "DraftDto";
    std::string agent;
    std::string model;
    std::string text;

    static constexpr auto fields() {
        return std::tuple{field("agent", &DraftDto::agent),
                          field("model", &DraftDto::model),
                          field("text", &DraftDto::text)};
    }
};

// The outcome of a local cooperation.
struct CoopDto {
    // Keeps the stages of a cooperation side by side: who was given which role, what was proposed,
    // how it was criticized and the answer drawn from it.
    static constexpr std::string_view kName = "CoopDto";
    std::string task;
    // A list of pairs and not a map, so the same agent may hold several roles.
    std::vector<AssignDto> dispatch;
    // Nothing links the three lists by position. A draft is matched to its role by the agent's
    // name, not by its index.
    std::vector<DraftDto> drafts;
    std::vector<DraftDto> critiques;
    std::string final_answer;
    std::string synthesizer;

    // "final_answer" keeps its underscore although the key is read beside single-word ones.
    static constexpr auto fields() {
        return std::tuple{field("task", &CoopDto::task),
                          field("dispatch", &CoopDto::dispatch),
                          field("drafts", &CoopDto::drafts),
                          field("critiques", &CoopDto::critiques),
                          field("final_answer", &CoopDto::final_answer),
                          field("synthesizer", &CoopDto::synthesizer)};
    }
};

// The judged score of one arrangement.
struct ArenaRowDto {
    // One line of the result table; ArenaResultDto holds these in the order in which they were
    // added.
    static constexpr std::string_view kName = "ArenaRowDto";
    std::string label;
    double rate = 0;
    // The lower and upper ends are stored as they are; nothing here ensures that ci_lo is below
    // rate or that rate is below ci_hi.
    double ci_lo = 0;
    double ci_hi = 0;
    // Tokens and delay are floating-point, so they can hold an average such as 812.5, which the
    // integer counts elsewhere could not.
    double tokens = 0;
    double delay = 0;
    std::uint32_t n = 0;
    std::uint32_t successes = 0;

    static constexpr auto fields() {
        return std::tuple{field("label", &ArenaRowDto::label),
                          field("rate", &ArenaRowDto::rate),
                          field("ci_lo", &ArenaRowDto::ci_lo),
                          field("ci_hi", &ArenaRowDto::ci_hi),
                          field("tokens", &ArenaRowDto::tokens),
                          field("delay", &ArenaRowDto::delay),
                          field("n", &ArenaRowDto::n),
                          field("successes", &ArenaRowDto::successes)};
    }
};

// The outcome of a local arena.
struct ArenaResultDto {
    // The rows serve the table, while the advice and the report are finished text that the page
    // does not have to assemble.
    static constexpr std::string_view kName = "ArenaResultDto";
    std::vector<ArenaRowDto> rows;
    std::string reco;
    // Goes into JSON as one string, its line breaks and quotes escaped, and comes out unchanged
    // when the page parses it.
    std::string report_md;

    static constexpr auto fields() {
        return std::tuple{field("rows", &ArenaResultDto::rows),
                          field("reco", &ArenaResultDto::reco),
                          field("report_md", &ArenaResultDto::report_md)};
    }
};

// The outcome of a local construction.
struct LocalConstructUiResult {
    // The type name lacks the Dto ending of its neighbours; anything that looks it up by name has
    // to use it exactly so.
    static constexpr std::string_view kName = "LocalConstructUiResult";
    // The three flags are independent. A dry run may pass its gate and still not be promoted, so
    // gate_passed alone does not say that a file reached its place.
    bool promoted = false;
    bool dry_run = false;
    bool gate_passed = false;
    std::uint32_t turns_used = 0;
    // The three paths are plain strings, so one that was never reached is empty and not null. They
    // have to be read together with the flags above.
    std::string relative_path;
    std::string final_path;
    std::string staged_path;
    std::uint64_t bytes_written = 0;
    std::optional<std::string> language;
    std::string token_kind;
    // Null means not measured and 0 means measured as zero; token_kind travels with the two counts
    // and is present even when both are null.
    std::optional<std::uint64_t> measured_prompt_tokens;
    std::optional<std::uint64_t> measured_generated_tokens;
    // Output of a program can contain bytes that are not valid UTF-8, while JSON text exchanged
    // between programs has to be UTF-8, so the text must be decoded before it is stored here.
    std::string gate_output;
    std::string model;

    static constexpr auto fields() {
        return std::tuple{field("promoted", &LocalConstructUiResult::promoted),
                          field("dryRun", &LocalConstructUiResult::dry_run),
                          field("gatePassed", &LocalConstructUiResult::gate_passed),
                          field("turnsUsed", &LocalConstructUiResult::turns_used),
                          field("relativePath", &LocalConstructUiResult::relative_path),
                          field("finalPath", &LocalConstructUiResult::final_path),
                          field("stagedPath", &LocalConstructUiResult::staged_path),
                          field("bytesWritten", &LocalConstructUiResult::bytes_written),
                          field("language", &LocalConstructUiResult::language),
                          field("tokenKind", &LocalConstructUiResult::token_kind),
                          field("measuredPromptTokens", &LocalConstructUiResult::measured_prompt_tokens),
                          field("measuredGeneratedTokens", &LocalConstructUiResult::measured_generated_tokens),
                          field("gateOutput", &LocalConstructUiResult::gate_output),
                          field("model", &LocalConstructUiResult::model)};
    }
};

// Whether a consultation or local-run slot holds a run.
struct RunStatusDto {
    // One shape for two slots. It does not say which slot it describes, so the page has to know
    // that from the command it called.
    static constexpr std::string_view kName = "RunStatusDto";
    bool active = false;
    // Expected to be null when active is false. The struct does not enforce it, so the filling
    // code sets the flag and these values from one reading of the slot.
    std::optional<std::string> run_id;
    std::optional<std::uint64_t> started_at;
    // Only this status has a deadline; those of the pilot and plan slots give a start time and no
    // end.
    std::optional<std::uint64_t> deadline_at;

    static constexpr auto fields() {
        return std::tuple{field("active", &RunStatusDto::active),
                          field("runId", &RunStatusDto::run_id),
                          field("startedAt", &RunStatusDto::started_at),
                          field("deadlineAt", &RunStatusDto::deadline_at)};
    }
};

// Pilot records

// One tmux pane seen as an agent channel.
struct PilotPaneDto {
    // Joins where the pane is, what runs in it, what it may be used for and which execution
    // profile was seen there, so the page can offer or refuse it without a second call.
    static constexpr std::string_view kName = "PilotPaneDto";
    std::string target;
    std::string label;
    std::string agent_id;
    // Null when the pane is tied to no project; current_path is still sent, so the page can show
    // where the pane stands.
    std::optional<std::string> project_id;
    std::string current_path;
    std::string current_command;
    std::string state;
    std::string detail;
    // Kept apart from write_ready, since a pane may be fit for a consultation but not for changing
    // files. Both start false, so a pane is offered for neither until it has been checked.
    bool consultation_ready = false;
    bool write_ready = false;
    bool managed_worker = false;
    std::string provider_id;
    std::string client_id;
    // Model and mode may be unknown and are then null. Provider, client, effort and quota state
    // are plain strings, which say "unknown" only through their text.
    std::optional<std::string> model_id;
    std::optional<std::string> mode_id;
    std::string effort;
    std::string quota_state;
    std::string profile_source;

    // With this many members, mostly strings, a pair that joins a key to the wrong member compiles
    // without complaint; compare both halves when adding one.
    static constexpr auto fields() {
        return std::tuple{field("target", &PilotPaneDto::target),
                          field("label", &PilotPaneDto::label),
                          field("agentId", &PilotPaneDto::agent_id),
                          field("projectId", &PilotPaneDto::project_id),
                          field("currentPath", &PilotPaneDto::current_path),
                          field("currentCommand", &PilotPaneDto::current_command),
                          field("state", &PilotPaneDto::state),
                          field("detail", &PilotPaneDto::detail),
                          field("consultationReady", &PilotPaneDto::consultation_ready),
                          field("writeReady", &PilotPaneDto::write_ready),
                          field("managedWorker", &PilotPaneDto::managed_worker),
                          field("providerId", &PilotPaneDto::provider_id),
                          field("clientId", &PilotPaneDto::client_id),
                          field("modelId", &PilotPaneDto::model_id),
                          field("modeId", &PilotPaneDto::mode_id),
                          field("effort", &PilotPaneDto::effort),
                          field("quotaState", &PilotPaneDto::quota_state),
                          field("profileSource", &PilotPaneDto::profile_source)};
    }
};

// The outcome of a pilot loop.
struct PilotRunDto {
    // Answers the call that ran the loop, whereas PilotReceiptDto describes a finished run later
    // and therefore also names the agent, project and end time.
    static constexpr std::string_view kName = "PilotRunDto";
    std::string run_id;
    bool success = false;
    // Text meant for display. Code that has to decide something should read success and not
    // compare this wording.
    std::string reason;
    std::uint32_t turns = 0;
    // Counted apart from the turns because a gate check and a prompt are separate loop events, so
    // the two numbers need not match.
    std::uint32_t gate_runs = 0;

    static constexpr auto fields() {
        return std::tuple{field("runId", &PilotRunDto::run_id),
                          field("success", &PilotRunDto::success),
                          field("reason", &PilotRunDto::reason),
                          field("turns", &PilotRunDto::turns),
                          field("gateRuns", &PilotRunDto::gate_runs)};
    }
};

// The pilot slot.
struct PilotStatusDto {
    // Has the shape of the plan slot's status plus the agent, since a pilot run drives a single
    // one.
    static constexpr std::string_view kName = "PilotStatusDto";
    bool active = false;
    // The three optionals describe the same occupant, so they have to come from one look at the
    // slot; read separately, they could mix two runs.
    std::optional<std::string> run_id;
    std::optional<std::string> agent;
    std::optional<std::uint64_t> started_at;

    static constexpr auto fields() {
        return std::tuple{field("active", &PilotStatusDto::active),
                          field("runId", &PilotStatusDto::run_id),
                          field("agent", &PilotStatusDto::agent),
                          field("startedAt", &PilotStatusDto::started_at)};
    }
};

// One pilot receipt.
struct PilotReceiptDto {
    // Repeats success, reason and the counters of PilotRunDto instead of containing it, so the
    // keys lie flat and a member added there does not appear here.
    static constexpr std::string_view kName = "PilotReceiptDto";
    std::string run_id;
    std::string agent;
    std::string project;
    // Stands before success here but after it in PilotRunDto, so a braced list cannot be carried
    // over from one to the other.
    std::string reason;
    bool success = false;
    std::uint32_t turns = 0;
    std::uint32_t gate_runs = 0;
    std::uint64_t finished_at = 0;

    static constexpr auto fields() {
        return std::tuple{field("runId", &PilotReceiptDto::run_id),
                          field("agent", &PilotReceiptDto::agent),
                          field("project", &PilotReceiptDto::project),
                          field("reason", &PilotReceiptDto::reason),
                          field("success", &PilotReceiptDto::success),
                          field("turns", &PilotReceiptDto::turns),
                          field("gateRuns", &PilotReceiptDto::gate_runs),
                          field("finishedAt", &PilotReceiptDto::finished_at)};
    }
};

// Work Plan records

// One task of a plan preview.
struct PlanPreviewTaskDto {
    // orchestrator_preview fills this with designated initializers, which need an aggregate and
    // follow the declaration order. Adding a constructor, or moving role above routing, stops that
    // call from compiling.
    static constexpr std::string_view kName = "PlanPreviewTaskDto";
    std::string id;
    std::string agent;
    std::vector<std::string> fallback_agents;
    // The preview puts "fixed" here when the plan leaves the routing empty, so the page has no
    // blank case to handle.
    std::string routing;
    std::string role;
    // Null when the plan names no pane for the task; the pane then has to come from the bindings
    // sent with the start request.
    std::optional<std::string> target;
    // The number of gates that apply, not the number written in the task: a task without gates of
    // its own carries the plan's count.
    std::uint64_t gate_count = 0;

    static constexpr auto fields() {
        return std::tuple{field("id", &PlanPreviewTaskDto::id),
                          field("agent", &PlanPreviewTaskDto::agent),
                          field("fallbackAgents", &PlanPreviewTaskDto::fallback_agents),
                          field("routing", &PlanPreviewTaskDto::routing),
                          field("role", &PlanPreviewTaskDto::role),
                          field("target", &PlanPreviewTaskDto::target),
                          field("gateCount", &PlanPreviewTaskDto::gate_count)};
    }
};

// A parsed and valid Work Plan.
struct PlanPreviewDto {
    // Exists only for a plan that could be read and passed validation; otherwise the command
    // answers an error and no half-filled preview.
    static constexpr std::string_view kName = "PlanPreviewDto";
    std::string mission;
    std::string digest;
    std::uint64_t max_duration_min = 0;
    // Passed on exactly as the plan writes it, so it may hold more than the two required
    // approvals, or blanks and capitals that the check ignores.
    std::vector<std::string> require_human_approval;
    // False does not block the preview, but orchestrator_start refuses the same plan.
    bool approval_contract_ready = false;
    std::vector<PlanPreviewTaskDto> tasks;

    static constexpr auto fields() {
        return std::tuple{field("mission", &PlanPreviewDto::mission),
                          field("digest", &PlanPreviewDto::digest),
                          field("maxDurationMin", &PlanPreviewDto::max_duration_min),
                          field("requireHumanApproval", &PlanPreviewDto::require_human_approval),
                          field("approvalContractReady", &PlanPreviewDto::approval_contract_ready),
                          field("tasks", &PlanPreviewDto::tasks)};
    }
};

// The outcome of a Work Plan run or of a build.
struct PlanRunDto {
    // The orchestrator commands fill the run's part and leave the journey members at their
    // defaults, so for a plain plan run both journey keys are null and recoverable is false.
    static constexpr std::string_view kName = "PlanRunDto";
    std::string run_id;
    bool success = false;
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    // Passed on from the orchestrator's report as it is, like the reason below; null when the
    // report names no task.
    std::optional<std::string> failed_task;
    std::optional<std::string> reason;
    // Relative to the workspace with forward slashes, such as plans/m7.state. Empty when the run
    // was refused before its task loop.
    std::string state_file;
    // Holds at most 200 entries from a plan run. It is empty when nothing changed and also when
    // the listing could not be made.
    std::vector<std::string> worktree_changes;
    std::optional<std::string> journey_id;
    std::optional<std::string> journey_status;
    bool recoverable = false;
    // orchestrator_start and orchestrator_run_held answer "not_applicable" here.
    std::string continuity_status;

    static constexpr auto fields() {
        return std::tuple{field("runId", &PlanRunDto::run_id),
                          field("success", &PlanRunDto::success),
                          field("completedTasks", &PlanRunDto::completed_tasks),
                          field("totalTasks", &PlanRunDto::total_tasks),
                          field("failedTask", &PlanRunDto::failed_task),
                          field("reason", &PlanRunDto::reason),
                          field("stateFile", &PlanRunDto::state_file),
                          field("worktreeChanges", &PlanRunDto::worktree_changes),
                          field("journeyId", &PlanRunDto::journey_id),
                          field("journeyStatus", &PlanRunDto::journey_status),
                          field("recoverable", &PlanRunDto::recoverable),
                          field("continuityStatus", &PlanRunDto::continuity_status)};
    }
};

// One task line of a plan state.
struct PlanTaskStateDto {
    // orchestrator_history fills this with a positional braced list, so the order of the members
    // is part of that call. Exchanging two strings such as status and reason still compiles and
    // silently swaps what the page shows.
    static constexpr std::string_view kName = "PlanTaskStateDto";
    std::string id;
    // Comes from the agent in the stored task state, whereas the preview's agent is the one
    // written in the plan. The keys differ accordingly: "selectedAgent" here, "agent" there.
    std::string selected_agent;
    std::string status;
    std::string reason;
    // Copied from the stored state and not counted from events.
    std::uint32_t attempts = 0;
    std::string execution_profile_id;

    static constexpr auto fields() {
        return std::tuple{field("id", &PlanTaskStateDto::id),
                          field("selectedAgent", &PlanTaskStateDto::selected_agent),
                          field("status", &PlanTaskStateDto::status),
                          field("reason", &PlanTaskStateDto::reason),
                          field("attempts", &PlanTaskStateDto::attempts),
                          field("executionProfileId", &PlanTaskStateDto::execution_profile_id)};
    }
};

// One persisted plan state.
struct PlanStateDto {
    // One row of the plan history, joining what was stored for a run with what can be done with it
    // now.
    static constexpr std::string_view kName = "PlanStateDto";
    std::string run_id;
    std::string project;
    // The stored flag alone does not tell whether a run may be resumed: one that is not completed
    // may still be going in a live process. The offer takes that into account.
    bool completed = false;
    std::uint64_t updated_at = 0;
    // Kept in the order of the stored state, so the page can list the tasks without sorting them.
    std::vector<PlanTaskStateDto> tasks;
    // What the view may offer: "running" (a live process holds the run, this
    // one or another), "finished" or "resumable".
    std::string offer;

    static constexpr auto fields() {
        return std::tuple{field("runId", &PlanStateDto::run_id),
                          field("project", &PlanStateDto::project),
                          field("completed", &PlanStateDto::completed),
                          field("updatedAt", &PlanStateDto::updated_at),
                          field("tasks", &PlanStateDto::tasks),
                          field("offer", &PlanStateDto::offer)};
    }
};

// The Work Plan slot.
struct PlanSlotStatusDto {
    // Reports only whether the slot is taken, by which run and since when; how far that run has
    // got comes through PlanEventDto.
    static constexpr std::string_view kName = "PlanSlotStatusDto";
    bool active = false;
    // Null together with started_at when nobody holds the slot; 0 or an empty string would look
    // like values.
    std::optional<std::string> run_id;
    std::optional<std::uint64_t> started_at;

    static constexpr auto fields() {
        return std::tuple{field("active", &PlanSlotStatusDto::active),
                          field("runId", &PlanSlotStatusDto::run_id),
                          field("startedAt", &PlanSlotStatusDto::started_at)};
    }
};

// Dozezariz records

// The sealed consultation.
struct OrchConsultationReceipt {
    // Ties a consultation to its project, task, specification and team, three of them by a digest,
    // so a later step can tell whether what it was given is still the same.
    static constexpr std::string_view kName = "OrchConsultationReceipt";
    std::string consultation_id;
    std::string consultation_run_id;
    std::string project_id;
    // The digests are stored text. Changing the synthesis or any other member does not renew them.
    std::string task_sha256;
    std::string spec_sha256;
    std::string team_sha256;
    std::string intent;
    // Null when no Operator request stands behind the consultation.
    std::optional<std::string> operator_request_id;
    std::string synthesis;
    std::uint64_t expires_at = 0;

    // The member synthesis goes out under the key "spec", the one key here that does not follow
    // its member's name. A search for "synthesis" on the page's side will not find it.
    static constexpr auto fields() {
        return std::tuple{field("consultationId", &OrchConsultationReceipt::consultation_id),
                          field("consultationRunId", &OrchConsultationReceipt::consultation_run_id),
                          field("projectId", &OrchConsultationReceipt::project_id),
                          field("taskSha256", &OrchConsultationReceipt::task_sha256),
                          field("specSha256", &OrchConsultationReceipt::spec_sha256),
                          field("teamSha256", &OrchConsultationReceipt::team_sha256),
                          field("intent", &OrchConsultationReceipt::intent),
                          field("operatorRequestId", &OrchConsultationReceipt::operator_request_id),
                          field("spec", &OrchConsultationReceipt::synthesis),
                          field("expiresAt", &OrchConsultationReceipt::expires_at)};
    }
};

// The one-time GO of a build: the token that the page hands back to
// `orch_build`, good until `expiresAt` and for one build only.
struct OrchBuildAuthorizationDto {
    // Describes the authorization to the page. The record itself enforces neither the time limit
    // nor the single use.
    static constexpr std::string_view kName = "OrchBuildAuthorizationDto";
    std::string token;
    // An unset value is 0, which any comparison with the present time takes as expired.
    std::uint64_t expires_at = 0;
    // True by default, unlike most flags in these records. It is a value to display: clearing it
    // changes only what the page is told.
    bool one_shot = true;

    static constexpr auto fields() {
        return std::tuple{field("token", &OrchBuildAuthorizationDto::token),
                          field("expiresAt", &OrchBuildAuthorizationDto::expires_at),
                          field("oneShot", &OrchBuildAuthorizationDto::one_shot)};
    }
};

// The state of one consulted agent.
struct OrchAgentStateDto {
    // One entry per agent, so the page can show which ones have answered and which are still
    // awaited.
    static constexpr std::string_view kName = "OrchAgentStateDto";
    std::string agent;
    std::string state;
    // A plain number, unlike the optional deadline of RunStatusDto: an agent without a deadline is
    // sent as 0 and never as null.
    std::uint64_t deadline_at = 0;
    std::string detail;

    static constexpr auto fields() {
        return std::tuple{field("agent", &OrchAgentStateDto::agent),
                          field("state", &OrchAgentStateDto::state),
                          field("deadlineAt", &OrchAgentStateDto::deadline_at),
                          field("detail", &OrchAgentStateDto::detail)};
    }
};

// One agent's collected answer.
struct ResponseDto {
    // Has two of DraftDto's three members but is a type of its own. One does not convert to the
    // other, and the page finds no model here.
    static constexpr std::string_view kName = "ResponseDto";
    std::string agent;
    std::string text;

    static constexpr auto fields() {
        return std::tuple{field("agent", &ResponseDto::agent),
                          field("text", &ResponseDto::text)};
    }
};

// The continuation advice of the execution policy.
struct OrchContinuationDto {
    // Advice only: it names the present agent and profile and, where there is one, the agent and
    // profile to move to.
    static constexpr std::string_view kName = "OrchContinuationDto";
    std::string action;
    std::string current_agent;
    std::string current_profile;
    // Optional like target_profile, since an action need not lead to another agent. The struct
    // allows one without the other, so the filling code has to set them as a pair.
    std::optional<std::string> target_agent;
    std::optional<std::string> target_profile;
    std::string reason;
    // False by default, so it has to be set wherever a person must agree: leaving it out tells the
    // page that no confirmation is needed.
    bool requires_confirmation = false;
    // Apart from the confirmation, so advice can be sound and still have to wait.
    bool executable_now = false;

    static constexpr auto fields() {
        return std::tuple{field("action", &OrchContinuationDto::action),
                          field("currentAgent", &OrchContinuationDto::current_agent),
                          field("currentProfile", &OrchContinuationDto::current_profile),
                          field("targetAgent", &OrchContinuationDto::target_agent),
                          field("targetProfile", &OrchContinuationDto::target_profile),
                          field("reason", &OrchContinuationDto::reason),
                          field("requiresConfirmation", &OrchContinuationDto::requires_confirmation),
                          field("executableNow", &OrchContinuationDto::executable_now)};
    }
};

// The recovery view of the kept build.
struct OrchRecoveryDto {
    // The members start empty or at zero, but such a bare record is not the idle view:
    // idle_recovery also sets the status and the message that the page shows.
    static constexpr std::string_view kName = "OrchRecoveryDto";
    bool available = false;
    std::optional<std::string> run_id;
    std::optional<std::string> journey_id;
    std::optional<std::string> project_id;
    std::string status;
    // Stands beside max_retries so the page can show, for example, 2 of 5. The struct neither
    // compares nor limits the two.
    std::uint32_t retry_count = 0;
    std::uint32_t max_retries = 0;
    // A 0 here means that no time is set, so the page must not show it as a date.
    std::uint64_t next_retry_at = 0;
    std::string last_reason;
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    std::optional<std::string> failed_task;
    // Agents and profiles are separate lists. Nothing promises that the first profile belongs to
    // the first agent.
    std::vector<std::string> ready_agents;
    std::vector<std::string> ready_profiles;
    std::vector<std::string> waiting_agents;
    // Two permissions and not one, because a build may have to wait for a person although it could
    // technically go on. Both start false.
    bool can_auto_resume = false;
    bool can_manual_resume = false;
    // Held by value inside the optional, which needs the complete type, so OrchContinuationDto has
    // to stay above this struct.
    std::optional<OrchContinuationDto> continuation;
    std::string message;

    static constexpr auto fields() {
        return std::tuple{field("available", &OrchRecoveryDto::available),
                          field("runId", &OrchRecoveryDto::run_id),
                          field("journeyId", &OrchRecoveryDto::journey_id),
                          field("projectId", &OrchRecoveryDto::project_id),
                          field("status", &OrchRecoveryDto::status),
                          field("retryCount", &OrchRecoveryDto::retry_count),
                          field("maxRetries", &OrchRecoveryDto::max_retries),
                          field("nextRetryAt", &OrchRecoveryDto::next_retry_at),
                          field("lastReason", &OrchRecoveryDto::last_reason),
                          field("completedTasks", &OrchRecoveryDto::completed_tasks),
                          field("totalTasks", &OrchRecoveryDto::total_tasks),
                          field("failedTask", &OrchRecoveryDto::failed_task),
                          field("readyAgents", &OrchRecoveryDto::ready_agents),
                          field("readyProfiles", &OrchRecoveryDto::ready_profiles),
                          field("waitingAgents", &OrchRecoveryDto::waiting_agents),
                          field("canAutoResume", &OrchRecoveryDto::can_auto_resume),
                          field("canManualResume", &OrchRecoveryDto::can_manual_resume),
                          field("continuation", &OrchRecoveryDto::continuation),
                          field("message", &OrchRecoveryDto::message)};
    }
};

// What the recovery tick did: the view after it, and the outcome of the
// build it resumed (null when none).
struct OrchRecoveryTickDto {
    // Gives the page the new view and the result in one answer, so it need not ask again after a
    // tick and risk seeing a later state.
    static constexpr std::string_view kName = "OrchRecoveryTickDto";
    // Present in every answer, also when no build is kept; the page can read its status without a
    // null test.
    OrchRecoveryDto recovery;
    bool resumed = false;
    // The same record as that of a directly started run, so the page can show a resumed build with
    // the same code. It is declared further up because the optional needs the complete type.
    std::optional<PlanRunDto> result;

    static constexpr auto fields() {
        return std::tuple{field("recovery", &OrchRecoveryTickDto::recovery),
                          field("resumed", &OrchRecoveryTickDto::resumed),
                          field("result", &OrchRecoveryTickDto::result)};
    }
};

// Operator lane records

// One agent of an Operator request bound to its exact pane or local worker.
struct OperatorTargetBindingDto {
    // Keeps the exact target and not just the agent, since one agent may be open in several panes.
    static constexpr std::string_view kName = "OperatorTargetBindingDto";
    std::string agent_id;
    std::string target;

    static constexpr auto fields() {
        return std::tuple{field("agentId", &OperatorTargetBindingDto::agent_id),
                          field("target", &OperatorTargetBindingDto::target)};
    }
    // Compares both strings exactly, capitals and blanks included, and C++ derives != from it.
    // Vectors of bindings can therefore be compared directly, but two lists with the same pairs in
    // another order are unequal.
    friend bool operator==(const OperatorTargetBindingDto&, const OperatorTargetBindingDto&) = default;
};

// The page's view of one Operator request.
struct OperatorRequestDto {
    // A view for display: changing a copy of it does not change the request it describes.
    static constexpr std::string_view kName = "OperatorRequestDto";
    std::string request_id;
    std::string project_id;
    std::string intent;
    std::string task;
    // Carried beside the task text and not computed here, so code that edits the task in this
    // record would leave a digest that no longer matches.
    std::string task_sha256;
    std::vector<std::string> selected_agents;
    std::uint64_t created_at = 0;
    // Compared with created_at it gives the whole lifetime of the request; what is left of it
    // depends on the present time.
    std::uint64_t expires_at = 0;
    std::string status;
    std::string request_sha256;
    // Null as long as there is nothing to explain, for example while a request is merely waiting.
    std::optional<std::string> reason;
    // A separate list from selected_agents. Entries are to be matched by agent and not by
    // position, because nothing here keeps the two in step.
    std::vector<OperatorTargetBindingDto> target_bindings;

    static constexpr auto fields() {
        return std::tuple{field("requestId", &OperatorRequestDto::request_id),
                          field("projectId", &OperatorRequestDto::project_id),
                          field("intent", &OperatorRequestDto::intent),
                          field("task", &OperatorRequestDto::task),
                          field("taskSha256", &OperatorRequestDto::task_sha256),
                          field("selectedAgents", &OperatorRequestDto::selected_agents),
                          field("createdAt", &OperatorRequestDto::created_at),
                          field("expiresAt", &OperatorRequestDto::expires_at),
                          field("status", &OperatorRequestDto::status),
                          field("requestSha256", &OperatorRequestDto::request_sha256),
                          field("reason", &OperatorRequestDto::reason),
                          field("targetBindings", &OperatorRequestDto::target_bindings)};
    }
};

// The Operator lane as the page sees it.
struct OperatorLaneStatusDto {
    // Distinguishes the request that is armed from the one that is active, so the page can show
    // both stages besides those still pending.
    static constexpr std::string_view kName = "OperatorLaneStatusDto";
    bool enabled = false;
    // Meaningful only while enabled is true; a lane that is off sends 0 and not null.
    std::uint64_t enabled_until = 0;
    bool one_shot = true;
    std::optional<std::string> armed_request_id;
    // Belongs with active_until: when this is null, the time beside it says nothing.
    std::optional<std::string> active_request_id;
    std::uint64_t active_until = 0;
    // Holds complete requests, task text and bindings included, so the page can show them without
    // another call.
    std::vector<OperatorRequestDto> pending;

    static constexpr auto fields() {
        return std::tuple{field("enabled", &OperatorLaneStatusDto::enabled),
                          field("enabledUntil", &OperatorLaneStatusDto::enabled_until),
                          field("oneShot", &OperatorLaneStatusDto::one_shot),
                          field("armedRequestId", &OperatorLaneStatusDto::armed_request_id),
                          field("activeRequestId", &OperatorLaneStatusDto::active_request_id),
                          field("activeUntil", &OperatorLaneStatusDto::active_until),
                          field("pending", &OperatorLaneStatusDto::pending)};
    }
};

// Event payloads

// One event of a Work Plan run or of a build.
struct PlanEventDto {
    // PlanObserver value-initializes one of these for each event, so whatever a branch does not
    // set is empty, zero or null and never left over from the event before.
    static constexpr std::string_view kName = "PlanEventDto";
    std::string run_id;
    // Null for the start and the end of a plan, which belong to no single task.
    std::optional<std::string> task_id;
    // PlanObserver sets it only for routed, task_started and failover. In the other events it is
    // null, so the page has to remember the agent of the task.
    std::optional<std::string> agent;
    std::string kind;
    // PlanObserver sends "running", "green", "red" or "blocked". "red" belongs to a gate check,
    // and a task or plan that fails ends as "blocked".
    std::string status;
    std::string message;
    // The running count after this event, skipped tasks included; the finished event carries the
    // report's own figure instead.
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;

    static constexpr auto fields() {
        return std::tuple{field("runId", &PlanEventDto::run_id),
                          field("taskId", &PlanEventDto::task_id),
                          field("agent", &PlanEventDto::agent),
                          field("kind", &PlanEventDto::kind),
                          field("status", &PlanEventDto::status),
                          field("message", &PlanEventDto::message),
                          field("completedTasks", &PlanEventDto::completed_tasks),
                          field("totalTasks", &PlanEventDto::total_tasks)};
    }
};

// One event of a pilot loop.
struct PilotEventDto {
    // The empty braces after the strings change no value, since a string starts empty anyway; they
    // give each member an initializer, so a braced list that names only some of them leaves the
    // others well defined.
    static constexpr std::string_view kName = "PilotEventDto";
    std::string run_id{};
    std::string kind{};
    std::uint32_t turn = 0;
    std::string status{};
    std::string message{};
    // PilotObserver keeps its counter per run, so this number starts again with a new run and must
    // be read together with the run it belongs to.
    std::uint32_t gate_runs = 0;

    static constexpr auto fields() {
        return std::tuple{field("runId", &PilotEventDto::run_id),
                          field("kind", &PilotEventDto::kind),
                          field("turn", &PilotEventDto::turn),
                          field("status", &PilotEventDto::status),
                          field("message", &PilotEventDto::message),
                          field("gateRuns", &PilotEventDto::gate_runs)};
    }
};

// A review of a proposal: the same three keys as a proposal.
using CritiqueDto = DraftDto;

// The recovery view when no build is kept.
OrchRecoveryDto idle_recovery();

}  // namespace vorlane::desktop
