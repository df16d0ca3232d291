/*
 * Names a mission, turns its summary into the two journal texts and puts run-folder files on disk.
 * The id mixes a fresh unique number into the hash so each run gets its own folder, while the task
 * key hashes the task alone so runs of the same task can be matched. The journal functions only
 * build text; the folder must exist before a file is written into it, and both disk steps hand
 * failures back as French text.
 */
#include "missions/run_folder.hpp"

#include <fmt/format.h>

#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::runner {

namespace fs = std::filesystem;

std::string mission_id(std::string_view task) {
    std::string bytes(task);
    // 0xFF occurs in no valid UTF-8 text, so it marks where the task ends and the eight id bytes
    // begin.
    bytes.push_back('\xff');
    std::uint64_t id = message::unique_id();
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<char>(id & 0xff));
        id >>= 8;
    }
    // The hash is not zero-padded, so the id's length varies, up to 17 characters with the "m".
    return fmt::format("m{:x}", digest::siphash13(0, 0, bytes));
}

std::string task_key(std::string_view task) { return fmt::format("{:016x}", digest::fnv1a64(task)); }

// For example "x-12.md" and "12.md" both give 12. The 0 given for other names makes the caller
// count a delay of zero seconds.
std::uint64_t ts_from_path(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || !text::is_valid_utf8(name)) return 0;
    if (name.size() <= 2 || !name.ends_with(".md")) return 0;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
    const std::size_t dash = stem.rfind('-');
    const std::string_view part = dash == std::string_view::npos ? stem : stem.substr(dash + 1);
    return text::parse_u64(part, true).value_or(0);
}

std::string journal_md(const RunSummary& run) {
    std::string out = fmt::format("# Mission #{}\ntâche : {}\néquipe : {}\n\n", run.id, run.task,
                                  text::join(run.agents, ", "));
    // A null contributions pointer is accepted and reported as zero replies.
    std::size_t count = 0;
    if (run.contributions) {
        count = run.contributions->size();
        for (const auto& c : *run.contributions) out += fmt::format("- {} : {}s\n", c.agent, c.seconds);
    }
    out += fmt::format("\nréponses : {} · tokens mesurés localement ou estimés cloud : ~{} · délai moyen {}s\n", count,
                       run.cloud_tokens + run.local_tokens, run.mean_delay_s);
    return out;
}

// The key stands in for the task because its hexadecimal digits cannot hold a tab or a line break,
// which would split the row.
std::string journal_tsv(const RunSummary& run) {
    return fmt::format("arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\n{}\t{}\t{}\t{}\t{}\t{}\n",
                       text::join(run.agents, "+"), task_key(run.task), run.cloud_tokens, run.local_tokens,
                       run.mean_delay_s, run.judge_success);
}

// The agent's name goes into the file name unchanged, so a name from outside must be cleaned by
// the caller first.
fs::path reply_file(const fs::path& run_dir, std::string_view agent) {
    return run_dir / ("reponse-" + std::string(agent) + ".md");
}

Result<void> make_run_folder(const fs::path& run_dir) {
    std::error_code ec;
    fs::create_directories(run_dir, ec);
    if (!ec) return {};
    // A file where a folder of the path should be (a "runs" that is a file)
    // is said as such; the other causes as the files module tells them.
    const bool file_in_the_way = ec == std::errc::not_a_directory || ec == std::errc::file_exists;
    return fail(fmt::format("dossier de la mission « {} » non créé : {}", text::escape_controls(run_dir.native()),
                            file_in_the_way ? "un fichier occupe la place d'un dossier de ce chemin"
                                            : files::error_text(ec)));
}

Result<void> write_run_file(const fs::path& path, std::string_view content) {
    // The files are the person's to read and keep: their mode is their umask's.
    if (auto w = files::write_atomic(path, content, files::kUmaskMode); !w) return fail(files::failure_text(path, w.error()));
    return {};
}

}  // namespace vorlane::runner
