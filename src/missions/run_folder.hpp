#pragma once
// Mission ids and the run folder a team mission leaves behind: one reply file
// per contributor, the synthesis, and two journals that the shadow forecast
// reads back to compare arrangements of agents on the same task.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vorlane::runner {

// "m" and the lower-case hexadecimal SipHash-1-3 (zero key) of the task's
// bytes, a 0xFF byte and a fresh unique id (8 bytes, little-endian): two calls
// with one task give two ids.
std::string mission_id(std::string_view task);

// The FNV-1a 64-bit hash of the task's bytes in 16 lower-case hexadecimal
// digits: equal tasks share a key.
std::string task_key(std::string_view task);

// The unsigned number after the last "-" of a bus message's file name ending
// in ".md" (the writer's unique id, its writing time in nanoseconds), or 0.
std::uint64_t ts_from_path(const std::filesystem::path& path);

// One collected contribution.
struct Contribution {
    std::string agent;
    std::string answer;
    std::uint64_t seconds = 0;
};

// What the journals say of one run.
struct RunSummary {
    std::string id;
    std::string task;
    std::vector<std::string> agents;  // as written in the mission
    const std::vector<Contribution>* contributions = nullptr;
    std::uint64_t cloud_tokens = 0;
    std::uint64_t local_tokens = 0;
    std::uint64_t mean_delay_s = 0;
    std::string judge_success;  // "true", "false" or "unknown"
};

// The text of journal.md.
std::string journal_md(const RunSummary& run);
// The text of journal.tsv: its header and one row.
std::string journal_tsv(const RunSummary& run);

// "reponse-{agent}.md" in the run folder.
std::filesystem::path reply_file(const std::filesystem::path& run_dir, std::string_view agent);

// Makes the run folder and its parents. The error names the folder and the
// cause in French: "dossier de la mission « {folder} » non créé : {cause}".
Result<void> make_run_folder(const std::filesystem::path& run_dir);

// Writes a run-folder file whole: through a temporary file renamed over it,
// so a write that fails (a full disk, a file-size limit) leaves the file as
// it was, or absent, never cut short. The error is the cause in French.
Result<void> write_run_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vorlane::runner
