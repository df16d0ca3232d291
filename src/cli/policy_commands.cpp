/*
 * Carries the commands that show or change the continuation policy, manage autonomy grants, scan a
 * prompt and report the workspace's folders and inboxes. Policy and grants are tied by a seal, the
 * SHA-256 of the policy: grants are issued, consumed and judged active against the current one.
 * cmd_policy reads the tmux clients first when seeding, then lets update_policy apply
 * change_policy to the stored policy. cmd_autonomy loads the policy and its seal before it looks
 * at its sub-command. Both end by printing the resulting state through the text functions here.
 */
#include "cli/policy_commands.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "pilot/pane_listing.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/control.hpp"
#include "workspace/projects.hpp"

namespace vorlane {

namespace {

namespace ep = execution_profile;

constexpr std::string_view kPolicyUsage =
    "usage : vorlane policy [show|mode …|minimum …|allow …|seed-profiles|profile …|remove …]";
constexpr std::string_view kAutonomyUsage =
    "usage : vorlane autonomy [show [projet]|issue <projet> [--agents zudar,grok,qwen] [--hours 24] "
    "[--max-retries 5] [--max-transitions 16]|revoke <projet>|consume <projet> <transition> [agent]]";

// Agent, provider, client and project arguments.
std::string identifier(std::string_view value) { return text::ascii_lower(text::trim(value)); }

// The effort named by a person, the word unknown included.
std::optional<ep::EffortLevel> effort_argument(std::string_view value) {
    // The parser gives an unknown level both for the word "unknown" and for a word it cannot read,
    // so the raw text is looked at again to tell them apart: " Unknown " is accepted, a
    // misspelling gives nothing.
    const ep::EffortLevel level = ep::EffortLevel::parse(value);
    if (level.known() || identifier(value) == "unknown") return level;
    return std::nullopt;
}

// One level lower for efforts of medium and above.
std::optional<ep::EffortLevel> one_level_lower(ep::EffortLevel level) {
    // The step down is a subtraction on the enum's number, so it relies on the levels being
    // numbered one after the other in rising order. The guard keeps it from going below the first
    // level.
    if (!level.at_least(ep::EffortLevel::Medium)) return std::nullopt;
    return ep::EffortLevel(static_cast<ep::EffortLevel::Value>(level.value() - 1));
}

// The profiles seen on the live clients and how many clients showed one.
struct SeenProfiles {
    std::vector<ep::ProfilePreference> profiles;
    // Counts only the clients whose effort was known; it is also the offset added to the
    // priorities in seen_profiles.
    std::uint16_t clients = 0;
};

// Reads the live clients for seed-profiles; fails unless every inspection
// succeeds. Done before the policy's lock is taken: tmux may take seconds.
Result<SeenProfiles> seen_profiles() {
    auto panes = pilot::list_tmux_panes();
    if (!panes) return io_other(panes.error());
    SeenProfiles seen;
    // One number serves twice: as the count of clients and as the offset that keeps their
    // priorities apart and in the order of the panes.
    std::uint16_t& n = seen.clients;
    for (const auto& pane : *panes) {
        const auto agent = pilot::pane_client_name(pane, false);
        // A pane in which no client is recognised is passed over; it is not an error.
        if (!agent) continue;
        auto r = pilot::inspect_tmux_client(pane.pane_id, *agent);
        if (!r) return io_other(r.error());
        const ep::ExecutionProfile& p = r->profile;
        // Skipped before the count, so a client without a known effort adds no profile and uses up
        // no priority.
        if (!p.effort.known()) continue;
        // The first client gets 50 for the profile seen and 80 for its lowered variant, the second
        // 51 and 81. Lower numbers are listed first, so for up to thirty clients every profile
        // seen comes ahead of every lowered one.
        seen.profiles.push_back({p.agent_id, p.provider_id, p.client_id, p.model_id, p.mode_id, p.effort,
                                 static_cast<std::uint16_t>(50 + n)});
        // The variant keeps agent, provider, client and model, and takes the word of the lower
        // effort as its mode. A client below medium gets no variant but is still counted.
        if (auto lower = one_level_lower(p.effort))
            seen.profiles.push_back({p.agent_id, p.provider_id, p.client_id, p.model_id, std::string(lower->word()),
                                     *lower, static_cast<std::uint16_t>(80 + n)});
        ++n;
    }
    // Finding no usable client is an error, so that the policy is not rewritten for an empty
    // seeding.
    if (n == 0) return io_other("aucun client zudar/codex/grok prêt pour seed-profiles");
    return seen;
}

// Applies the sub-command to the policy; false when it only shows it. `seen`
// holds what seed-profiles read of the clients.
Result<bool> change_policy(const Args& args, ep::ContinuationPolicy& policy, const SeenProfiles& seen) {
    // Almost every branch asks for an exact number of words, so a known sub-command with too few
    // or too many falls through to the usage text at the end.
    const std::string sub = args.empty() ? "show" : args[0];
    const std::size_t n = args.size();
    if (sub == "show" && n <= 1) return false;
    if (sub == "mode" && n == 2) {
        // Both spellings end up the same: "some-mode" is stored as "some_mode".
        policy.mode_change = text::replace_all(text::trim(args[1]), "-", "_");
        return true;
    }
    if (sub == "allow" && n == 3) {
        // The value is read before the option's name is compared, so when both are wrong the
        // boolean is the one reported.
        auto value = parse_policy_bool(args[2]);
        if (!value) return std::unexpected(value.error());
        const std::string& option = args[1];
        if (option == "lower_effort") policy.allow_lower_effort = *value;
        else if (option == "model_switch") policy.allow_model_switch = *value;
        else if (option == "agent_switch") policy.allow_agent_switch = *value;
        else if (option == "local") policy.allow_local = *value;
        else return io_other("option attendue : lower_effort, model_switch, agent_switch ou local");
        return true;
    }
    if (sub == "minimum" && n == 3) {
        // The word "unknown" is accepted as a minimum, whereas a declared profile below must name
        // a known effort.
        const auto effort = effort_argument(args[2]);
        if (!effort) return io_other("niveau d'effort inconnu");
        const std::string& cls = args[1];
        if (cls == "simple") policy.simple_minimum_effort = *effort;
        else if (cls == "hard") policy.hard_minimum_effort = *effort;
        else if (cls == "review") policy.review_minimum_effort = *effort;
        else return io_other("classe attendue : simple, hard ou review");
        return true;
    }
    // The words are agent, provider, client, model, mode, effort and an optional priority. A "-"
    // leaves model or mode unset, which policy_text shows as "défaut".
    if (sub == "profile" && (n == 7 || n == 8)) {
        const ep::EffortLevel effort = ep::EffortLevel::parse(args[6]);
        if (!effort.known()) return io_other("un profil déclaré exige un effort connu");
        // The priority when none is given; it sorts behind the 50 and 80 that the first seeded
        // client gets.
        std::uint16_t priority = 100;
        if (n == 8) {
            const auto p = text::parse_u32(args[7]);
            // The field holds 16 bits: 70000 is refused here, where the cast alone would have
            // stored 4464.
            if (!p || *p > 0xFFFF) return io_other("priorité invalide");
            priority = static_cast<std::uint16_t>(*p);
        }
        ep::declare_profile(policy, {identifier(args[1]), identifier(args[2]), identifier(args[3]),
                                     policy_optional(args[4]), policy_optional(args[5]), effort, priority});
        return true;
    }
    if (sub == "remove" && n == 4) {
        // Removing nothing is an error, so a mistyped name is not mistaken for a profile taken
        // away.
        if (ep::remove_profiles(policy, identifier(args[1]), policy_optional(args[2]), policy_optional(args[3])) == 0)
            return io_other("profil déclaré introuvable");
        return true;
    }
    if (sub == "seed-profiles") {
        // Only merges what cmd_policy has already read; this runs while the policy's lock is held,
        // so no tmux call belongs here.
        for (const auto& p : seen.profiles) ep::put_observed_profile(policy, p);
        write_out(fmt::format("profils seedés depuis {} client(s) live\n", seen.clients));
        return true;
    }
    return io_other(std::string(kPolicyUsage));
}

// Reads pairs starting at 2, after `issue` and the project. Options left out keep the defaults of
// GrantRequest, and a repeated option keeps its last value.
Result<autonomy::GrantRequest> grant_options(const Args& args) {
    autonomy::GrantRequest req;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        const std::string& option = args[i];
        const bool known = option == "--hours" || option == "--agents" || option == "--max-retries" ||
                           option == "--max-transitions";
        if (!known || i + 1 >= args.size()) return io_other("option inconnue : " + text::escape_controls(option));
        const std::string& value = args[i + 1];
        if (option == "--hours") {
            const auto hours = text::parse_u64(value);
            if (!hours) return io_other("--hours attend un entier");
            // One hour to seven days. The bound is tested before the product, so the seconds
            // cannot overflow: 24 hours give 86400, the longest grant 604800.
            if (*hours < 1 || *hours > 168) return io_other("--hours doit être entre 1 et 168");
            req.lifetime_seconds = *hours * 3600;
        } else if (option == "--agents") {
            req.agents = text::split(value, ",");
        } else {
            const auto number = text::parse_u32(value);
            // The two remaining options share the parser and the 16-bit limit of 65535; this flag
            // picks both the message and the field to fill.
            const bool retries = option == "--max-retries";
            if (!number || *number > 0xFFFF)
                return io_other(retries ? "--max-retries invalide" : "--max-transitions invalide");
            (retries ? req.max_retries : req.max_transitions) = static_cast<std::uint16_t>(*number);
        }
    }
    return req;
}

// Expects a word already trimmed and lower-cased, as cmd_autonomy passes it. Failover and local
// also have a long form; any other word gives nothing, and the caller lists the accepted ones.
std::optional<autonomy::AutonomyTransition> transition_of(std::string_view word) {
    using T = autonomy::AutonomyTransition;
    if (word == "resume") return T::Resume;
    if (word == "retry") return T::Retry;
    if (word == "failover" || word == "agent_failover") return T::AgentFailover;
    if (word == "local" || word == "local_fallback") return T::LocalFallback;
    if (word == "model_switch") return T::ModelSwitch;
    if (word == "mode_switch") return T::ModeSwitch;
    return std::nullopt;
}

// Goes through the projects of the workspace, all of them or the one asked for. A project without
// a grant is mentioned only when it was named, to keep the full listing short.
CmdResult autonomy_show(const config::Workspace& ws, const Args& args, std::string_view seal, std::uint64_t now) {
    const std::optional<std::string> wanted = args.size() == 2 ? std::optional(identifier(args[1])) : std::nullopt;
    std::string out;
    std::size_t counted = 0;
    for (const auto& project : projects::list(ws)) {
        if (wanted && project.id != *wanted) continue;
        if (auto grant = autonomy::load(ws.root, project.id)) {
            out += autonomy_grant_text(*grant, seal, now);
            ++counted;
        } else if (wanted) {
            out += fmt::format("aucun grant pour {} · politique {}\n", text::escape_controls(project.id), seal.substr(0, 12));
            ++counted;
        }
    }
    // Reached with nothing counted in two cases: no project has a grant, or the name asked for
    // matches no project. The seal is cut to 12 characters for display only.
    if (counted == 0) out += fmt::format("aucun grant autonome · politique actuelle {}\n", seal.substr(0, 12));
    write_out(out);
    return {};
}

}  // namespace

// The "-" lets a person skip a positional word and still give the ones after it. " High " becomes
// "high"; blank text counts as not given.
std::optional<std::string> policy_optional(std::string_view value) {
    const std::string_view v = text::trim(value);
    if (v.empty() || v == "-") return std::nullopt;
    return text::ascii_lower(v);
}

// Takes English and French words in any case, with blanks around them. Anything else is an error
// rather than false, so a typing slip does not quietly switch a permission off.
Result<bool> parse_policy_bool(std::string_view value) {
    const std::string v = identifier(value);
    for (const char* yes : {"1", "on", "yes", "oui", "true"})
        if (v == yes) return true;
    for (const char* no : {"0", "no", "off", "non", "false"})
        if (v == no) return false;
    return io_other("booléen attendu : true ou false");
}

// The seal is worked out first, since the title shows its first 12 characters; if that fails there
// is no text at all.
Result<std::string> policy_text(const ep::ContinuationPolicy& policy) {
    auto seal = ep::policy_sha256(policy);
    if (!seal) return io_other(seal.error());
    std::string out = fmt::format("── POLITIQUE DE CONTINUITÉ · {} ──\n", seal->substr(0, 12));
    out += fmt::format("mode={} · minimum simple={} hard={} review={}\n", text::escape_controls(policy.mode_change),
                       policy.simple_minimum_effort.word(), policy.hard_minimum_effort.word(),
                       policy.review_minimum_effort.word());
    out += fmt::format("replis : effort={} modèle={} agent={} local={}\n", bool_word(policy.allow_lower_effort),
                       bool_word(policy.allow_model_switch), bool_word(policy.allow_agent_switch), bool_word(policy.allow_local));
    if (policy.profiles.empty()) {
        out += "aucun profil alternatif déclaré\n";
    } else {
        // Sorts a copy, so the policy handed in keeps its order. The sort is stable: profiles of
        // equal priority stay in the order in which the policy holds them.
        auto sorted = policy.profiles;
        std::stable_sort(sorted.begin(), sorted.end(), [](const ep::ProfilePreference& a, const ep::ProfilePreference& b) {
            return a.priority < b.priority;
        });
        for (const auto& p : sorted)
            out += fmt::format("  #{:<3} {} · {} / {} · modèle={} · mode={} · effort={}\n", p.priority, p.agent_id,
                               p.provider_id, p.client_id, p.model_id.value_or("défaut"), p.mode_id.value_or("défaut"),
                               p.effort.word());
    }
    out += "Les runs déjà autorisés refuseront toute dérive de cette empreinte.\n";
    return out;
}

// Active or not is decided by active_for against the seal and the time given. The match with the
// policy is shown separately, comparing the whole seal, so a reader can tell whether a changed
// policy plays a part in an inactive grant.
std::string autonomy_grant_text(const autonomy::AutonomyGrant& g, std::string_view seal, std::uint64_t now) {
    const bool active = g.active_for(g.project_id, std::nullopt, seal, now);
    const auto& p = g.permissions;
    std::string out = fmt::format("── GRANT {} · {} ──\n", g.project_id, active ? "ACTIF" : "INACTIF");
    out += fmt::format("id={} · transitions {}/{} · retries max={}\n", g.grant_id.substr(0, 16), g.transitions_used,
                       g.max_transitions, g.max_retries);
    // The times are unsigned, so the remainder is taken only while the end lies ahead: with an end
    // at 100 and now at 160 it shows 0, not a huge number.
    out += fmt::format("agents={} · expire_dans={}s · policy_match={}\n", text::join(g.allowed_agents, ","),
                       g.expires_at > now ? g.expires_at - now : 0, bool_word(g.policy_sha256 == seal));
    out += fmt::format("perms: resume={} retry={} failover={} local={} model={} mode={}\n", bool_word(p.auto_resume),
                       bool_word(p.auto_retry), bool_word(p.auto_agent_failover), bool_word(p.auto_local_fallback),
                       bool_word(p.auto_model_switch), bool_word(p.auto_mode_switch));
    if (g.revoked_at) out += fmt::format("révoqué_à={}\n", *g.revoked_at);
    return out;
}

// Showing loads the policy; every other word goes through update_policy, with change_policy as the
// edit. Either way the policy that comes back is printed with its new seal.
CmdResult cmd_policy(const Args& args) {
    // A change is made on the policy as stored at that instant, under its
    // lock; showing it takes none, and makes nothing.
    const bool shows_only = args.empty() || (args[0] == "show" && args.size() == 1);
    auto ws = shows_only ? config::Workspace::open() : ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    SeenProfiles seen;
    // Filled before update_policy is called and captured by the lambda below; for the other
    // sub-commands it stays empty and unread.
    if (!args.empty() && args[0] == "seed-profiles") {
        auto read = seen_profiles();
        if (!read) return std::unexpected(read.error());
        seen = std::move(*read);
    }
    // An error returned by change_policy, such as the usage text, comes back through update_policy
    // and is reported by the test just below.
    auto policy = shows_only ? ep::load_policy(ws->root) : ep::update_policy(ws->root, [&](ep::ContinuationPolicy& p) {
        return change_policy(args, p, seen);
    });
    if (!policy) return io_other(policy.error());
    auto text = policy_text(*policy);
    if (!text) return std::unexpected(text.error());
    write_out(*text);
    return {};
}

// The seal is needed by every sub-command, so a policy that cannot be read or hashed stops them
// all, `revoke` included.
CmdResult cmd_autonomy(const Args& args) {
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    auto policy = ep::load_policy(ws->root);
    if (!policy) return io_other(policy.error());
    auto seal = ep::policy_sha256(*policy);
    if (!seal) return io_other(seal.error());
    // Taken once, so the time used to issue, revoke or consume is the same one the printed grant
    // is judged by.
    const std::uint64_t now = message::now_stamp();

    const std::string sub = args.empty() ? "show" : args[0];
    const std::size_t n = args.size();
    if (sub == "show" && n <= 2) return autonomy_show(*ws, args, *seal, now);
    if (sub == "issue" && n >= 2) {
        const std::string project = identifier(args[1]);
        // Only `issue` looks the project up here. `revoke` and `consume` pass the name on and
        // report whatever error the autonomy call gives.
        if (!projects::find(*ws, project)) return io_other("projet inconnu : " + text::escape_controls(project));
        auto request = grant_options(args);
        if (!request) return std::unexpected(request.error());
        auto grant = autonomy::issue_project_grant(ws->root, project, *request, *seal, now);
        if (!grant) return io_other(grant.error());
        write_out(fmt::format("grant émis pour {}\n", project) + autonomy_grant_text(*grant, *seal, now));
        return {};
    }
    if (sub == "revoke" && n == 2) {
        const std::string project = identifier(args[1]);
        auto grant = autonomy::revoke(ws->root, project, now);
        if (!grant) return io_other(grant.error());
        write_out(fmt::format("grant révoqué pour {}\n", text::escape_controls(project)) + autonomy_grant_text(*grant, *seal, now));
        return {};
    }
    if (sub == "consume" && (n == 3 || n == 4)) {
        const std::string project = identifier(args[1]);
        const std::string word = identifier(args[2]);
        // The word is resolved before consume_transition is called, so an unknown one cannot use
        // up a transition.
        const auto kind = transition_of(word);
        if (!kind)
            return io_other("transition inconnue : " + text::escape_controls(word) +
                            " (resume|retry|failover|local|model_switch|mode_switch)");
        const std::optional<std::string> agent = n == 4 ? std::optional(identifier(args[3])) : std::nullopt;
        // Consumes against the current seal and time. The grant that comes back is printed, so the
        // person sees the updated count of transitions.
        auto grant = autonomy::consume_transition(ws->root, project, std::nullopt, *seal, now, *kind, agent);
        if (!grant) return io_other(grant.error());
        write_out(fmt::format("transition consommée sur {}\n", text::escape_controls(project)) +
                  autonomy_grant_text(*grant, *seal, now));
        return {};
    }
    // Reached for an unknown sub-command and also for a known one with the wrong number of words.
    return io_other(std::string(kAutonomyUsage));
}

// Joins the words with spaces, so a prompt is scanned as one text whether or not it was quoted.
// What was found is told in the printed text only: the result is a success in both cases.
CmdResult cmd_firewall(const Args& args) {
    const std::string prompt = text::join(args, " ");
    // Trimmed for this test alone, so a prompt of blanks counts as missing while the scan receives
    // the text untouched.
    if (text::trim(prompt).empty()) return usage_exit("usage : vorlane firewall <prompt à vérifier…>");
    const auto found = control::firewall_scan(prompt);
    if (found.empty()) {
        write_out("🛡️  pare-feu : PROPRE — le lancement humain reste requis avant injection.\n");
        return {};
    }
    std::string out = fmt::format("🚫 pare-feu : {} risque(s) → mission SUSPENDUE :\n", found.size());
    for (auto threat : found) out += fmt::format("   • {}\n", control::label(threat));
    write_out(out);
    return {};
}

CmdResult cmd_status(const Args&) {
    // Only read: what exists is shown, nothing is made.
    auto ws = config::Workspace::open();
    if (!ws) return std::unexpected(ws.error());
    std::string out = "Vorlane — espace de travail\n";
    // An empty root is the current folder: every line names that folder.
    const config::Workspace named{ws->named_folder()};
    out += fmt::format("  racine : {}\n", shown_path(named.root));
    out += fmt::format("  bus    : {}\n", shown_path(named.bus_dir()));
    out += fmt::format("  global : {}\n", shown_path(named.global_dir()));
    out += fmt::format("  vault  : {}  (mémoire commune Obsidian)\n", shown_path(named.vault_dir()));
    const bus::Bus bus{ws->root};
    for (const auto& a : agent::roster()) {
        // An inbox that cannot be read ends the command, while an empty one just gets no line. The
        // text is written only after the loop, so a failure here shows no partial status.
        auto inbox = bus.inbox_if_made(a.name);
        if (!inbox) return io_other(files::error_text(inbox.error()));
        if (!inbox->empty()) out += fmt::format("  inbox {} : {}\n", a.name, inbox->size());
    }
    write_out(out);
    return {};
}

}  // namespace vorlane
