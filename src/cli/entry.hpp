#pragma once
// The entry of `vorlane`: the command word, its dispatch, the help texts.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/command_values.hpp"
#include "workspace/config.hpp"

namespace vorlane {

using Args = std::vector<std::string>;

// One command word and its handler (the arguments after the word).
struct CommandEntry {
    std::string_view word;
    std::function<CmdResult(const Args&)> run;
};

// The words that are built; a word not listed answers "commande inconnue".
const std::vector<CommandEntry>& command_table();

// Writes text to standard output and flushes it, so progress shows at once
// and nothing is left behind in the buffer when a command stops the process.
void write_out(std::string_view text);
// The same without escaping, for the program's own terminal styling (bold):
// every value inside must already have its control characters escaped.
void write_out_styled(std::string_view text);

// The workspace resolved, found readable (config::Workspace::open) and its
// folders created; a folder that cannot be made gives the system's text.
Result<config::Workspace> ensured_workspace();

// A path as a one-line value: write_out keeps line breaks and tabs, which
// in a path (the workspace's, a message's) would split or shift its line.
std::string shown_path(const std::filesystem::path& path);

// "-h" or "--help".
bool is_help_flag(std::string_view arg);

// "true" or "false", as the commands print flags.
inline const char* bool_word(bool b) { return b ? "true" : "false"; }

void print_help();
void print_loop_help();
void print_orchestrate_help();

// Runs the program with its arguments (program path first) and returns the exit status.
int main_entry(const std::vector<std::string>& argv);

}  // namespace vorlane
