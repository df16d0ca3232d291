#include "cli/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane {

namespace {

constexpr const char* kHelp[] = {
    "Vorlane v0 — orchestration multi-agent IA",
    "",
    "USAGE : vorlane <commande> [args]   (expéditeur = $VORLANE_ME, défaut « zudar »)",
    "",
    "COMMANDES",
    "  send <agent> <sujet> [corps…]   ligne directe vers un agent",
    "  broadcast <sujet> [corps…]      chat global (tous les agents)",
    "  inbox <agent>                   messages en attente",
    "  watch <agent>                   veille jusqu'à un nouveau message",
    "  roster                          agents connus (cloud / local / GPU)",
    "  role <role>                     meilleur agent mesuré pour un rôle",
    "  serve [port]                    cockpit web (défaut 8770)",
    "  mcp                             serveur MCP stdio de diagnostic read-only",
    "  operator-mcp                    MCP de préparation (jamais d'approbation ni d'exécution)",
    "  diagnostics [options]           --incidents|--errors|--health|--prune-stale|--archive-incidents",
    "  agent-run <id> [model]          agent local vivant via Ollama",
    "  cooperate <tâche…>              les modèles LOCAUX coopèrent auto (brouillons → synthèse)",
    "  dispatch <tâche…>               répartit une tâche aux agents FORFAIT (Grok/Codex/Zudar) via fichiers",
    "  collect [n]                     rassemble les réponses des agents au chef",
    "  conduct <tâche…> [--wait s]     qwen CHEF : dispatch + veille + assemble (mission #id, métriques)",
    "  join <modèle> [--project nom]   enregistre CETTE fenêtre comme session (inbox unique)",
    "  sessions                        liste les sessions d'IA enregistrées + statut",
    "  clients [observe]               préflight tmux ; observe re-lit profils/quota live",
    "  run <mission.toml>              exécute une mission reproductible (artefacts + journal)",
    "  compare <A.toml> <B.toml>       duel N runs + IC Wilson (juge : compile/exécute/tests)",
    "  arena <mission.toml> [arr…]     lineup classé + reco (arrangements custom : \"qwen\" \"qwen,phi\")",
    "  leaderboard                     mémoire de compétence apprise des runs jugés",
    "  suggest [tâche…]                prédit l'arrangement suffisant (d'après l'expérience)",
    "  ladder [n]                      échelle de capacité : jusqu'où le juge/le local tient",
    "  firewall <prompt…>              control plane : scanne un prompt avant injection (suspend si danger)",
    "  plan <validate|digest|export-canonical>  Work Plan portable + empreinte SHA-256",
    "  loop [options] <objectif…>      agent→gate→feedback borné jusqu'au vert",
    "  orchestrate <run|resume|stop|history>  exécute un Work Plan multi-session reprenable",
    "  proofrig-offline [n]          preuve du pipe de mesure (correct vs cassé)",
    "  proofrig-multi [n]            multi-arrangements offline + ledger d'usage",
    "  local-construct --path|paths …  Ollama → 1–3 fichiers → gate → promo",
    "  shadow <tâche> [arrangements…] simule coût/délai/risque sans lancer d'IA",
    "  budget [agent total consommé]  déclare / affiche les budgets de forfait manuels",
    "  subscriptions [show|refresh|set|clear] détecte plans et coûts mensuels prouvés",
    "  policy [show|…]                politique modèle/mode/quota et échelle de relève",
    "  autonomy [show|issue|revoke|…]  consentement autonome borné (reprise/failover)",
    "  usage [show|recommend|record]  ledger d'usage + reco déterministe (sans ML)",
    "  status                          espace de travail + compteurs",
    "  help",
};

// The usage of the two words the help text keeps quiet about, in its own form.
constexpr std::pair<std::string_view, std::string_view> kUnlistedUsage[] = {
    {"operator-control-mcp", "operator-control-mcp"},
    {"operator-execute", "operator-execute <execution-id>"},
};

// The words that give "-h" and "--help" a meaning of their own: each prints
// its full usage when it meets one among its options.
constexpr std::string_view kOwnHelp[] = {"loop", "local-construct"};

// The words whose arguments after the first are free text (a message's
// subject and body, a task, a prompt): there "-h" is the text's own, and
// only right after the word does it ask for help.
constexpr std::string_view kFreeText[] = {"send",     "broadcast", "dispatch", "cooperate",
                                          "conduct",  "firewall",  "shadow",   "suggest"};

// The error of the first write to standard output that failed (a full
// disk, a reader gone), 0 while every write went through.
int output_error = 0;

// The line of the help text that shows `word`'s arguments, without its indent.
std::optional<std::string_view> usage_line(std::string_view word) {
    for (std::string_view line : kHelp) {
        if (!line.starts_with("  ")) continue;
        const std::string_view rest = line.substr(2);
        if (rest.starts_with(word) && (rest.size() == word.size() || rest[word.size()] == ' ')) return rest;
    }
    for (const auto& [unlisted, usage] : kUnlistedUsage)
        if (unlisted == word) return usage;
    return std::nullopt;
}

}  // namespace

void write_out(std::string_view raw) {
    // Values read from files or arguments end up in what is printed: their
    // control characters are shown escaped, never played by the terminal.
    write_out_styled(text::escape_controls(raw, true));
}

std::string shown_path(const std::filesystem::path& path) { return text::escape_controls(path.native()); }

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

void write_out_styled(std::string_view text) {
    const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if ((std::fflush(stdout) != 0 || !whole) && output_error == 0) output_error = errno != 0 ? errno : EIO;
}

Result<config::Workspace> ensured_workspace() {
    auto ws = config::Workspace::open();
    if (!ws) return ws;
    if (auto ok = ws->make_ready(); !ok) return io_other(std::move(ok.error()));
    return ws;
}

void print_help() {
    std::string out;
    for (const char* line : kHelp) {
        out += line;
        out += '\n';
    }
    write_out(out);
}

void print_loop_help() {
    std::fputs(
        "usage : vorlane loop --agent <id> [--target <tmux>] [--project <dir>]\n"
        "       [--gate <commande>] [--allow <chemin>] [--max-turns N] [--timeout s]\n"
        "       [--turn-timeout s] [--gate-timeout s] [--settle s] [--poll s]\n"
        "       <objectif…>\n"
        "\n"
        "       vorlane loop --plan <work.toml> --task <id> --target <tmux>\n"
        "\n"
        "       vorlane loop stop <run-id>\n",
        stdout);
    std::fflush(stdout);
}

void print_orchestrate_help() {
    std::fputs(
        "usage : vorlane orchestrate run <work.toml> [--project <dir>]\n"
        "       [--target agent=cible-tmux]... [--max-turns N] [--timeout s]\n"
        "       [--turn-timeout s] [--gate-timeout s] [--settle s] [--poll s]\n"
        "\n"
        "       vorlane orchestrate resume <run-id> <work.toml> [mêmes options]\n"
        "       vorlane orchestrate stop <run-id>\n"
        "       vorlane orchestrate history\n",
        stdout);
    std::fflush(stdout);
}

namespace {

int run_word(const std::vector<std::string>& argv) {
    if (argv.size() < 2) {
        print_help();
        return 1;
    }
    const std::string& word = argv[1];
    if (word == "help" || is_help_flag(word)) {
        print_help();
        return 0;
    }
    const Args args(argv.begin() + 2, argv.end());
    for (const auto& a : args) {
        if (!text::is_valid_utf8(a)) {
            std::fprintf(stderr, "erreur : argument illisible (UTF-8 attendu)\n");
            return 1;
        }
    }
    for (const auto& entry : command_table()) {
        if (entry.word != word) continue;
        // "-h" or "--help" right after a word, or anywhere after a sub-word,
        // a file, a name or an option, asks for the word's usage: nothing is
        // run, so the workspace is not touched, and "--help" never becomes a
        // run to stop, a file to read, a session name or a port. The words
        // with a help of their own print it whatever follows the flag.
        const auto flag = std::ranges::find_if(args, is_help_flag);
        const bool free_text = std::ranges::find(kFreeText, word) != std::end(kFreeText);
        const bool own_help = std::ranges::find(kOwnHelp, word) != std::end(kOwnHelp);
        const bool asks_help = flag != args.end() && (flag == args.begin() || !free_text);
        if (asks_help && !own_help) {
            if (word == "orchestrate" && flag != args.begin()) {
                print_orchestrate_help();
                return 0;
            }
            if (const auto usage = usage_line(word)) {
                write_out(fmt::format("usage : vorlane {}\n", *usage));
                return 0;
            }
        }
        CmdResult result = entry.run(asks_help ? Args{*flag} : args);
        std::fflush(stdout);
        if (!result) {
            if (is_usage_exit(result.error())) return 1;
            std::fprintf(stderr, "erreur : %s\n", text::escape_controls(result.error(), true).c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "commande inconnue : %s\n\n", text::escape_controls(word).c_str());
    print_help();
    return 1;
}

}  // namespace

int main_entry(const std::vector<std::string>& argv) {
    errno = 0;
    const int status = run_word(argv);
    // What a command printed is its answer: printed nowhere (a full disk, a
    // closed pipe), the command did not do what it was asked, and says so
    // where it still can.
    if (std::fflush(stdout) != 0 && output_error == 0) output_error = errno != 0 ? errno : EIO;
    if (output_error == 0 && std::ferror(stdout)) output_error = EIO;
    if (output_error == 0) return status;
    std::fprintf(stderr, "erreur : sortie standard non écrite : %s\n",
                 files::error_text(std::error_code(output_error, std::generic_category())).c_str());
    return 1;
}

}  // namespace vorlane
