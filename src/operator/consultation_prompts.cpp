/*
 * Keeps two files for each consultation, the Git baseline of the project and the nonces of its
 * prompts, and ties them together by the digest of the baseline file. A run calls
 * consultation_baseline first, then gives the digest it returns to record_consultation_prompts,
 * and may type prompts once it has the nonces. A later run goes through the same calls and gets
 * the saved values back. A missing file can mean a fresh start, but a damaged or mismatched one is
 * an error and is not replaced. forget_consultation_prompts ends the pair.
 */
#include "operator/consultation_prompts.hpp"

#include <fcntl.h>

#include "operator/execution.hpp"
#include "pilot/git_boundary_record.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

// A few agents' names and nonces: anything larger is not this record.
constexpr std::size_t kRecordBytes = 16 * 1024;
constexpr std::string_view kUnreadable = "relevé des prompts de consultation illisible";
// A boundary holds Git's index, which a large project's makes large.
constexpr std::size_t kBaselineBytes = 256 * 1024 * 1024;
// The first line of a saved baseline, naming its execution.
constexpr std::size_t kBaselineHeaderBytes = 1024;
constexpr std::string_view kBaselineUnreadable = "ligne de base de la consultation illisible";
constexpr std::string_view kCannotCheck = "la consultation ne peut plus être vérifiée : ";

// Accepts 1 to 96 ASCII digits: "20481" passes, while "", "-5" and "12 " do not.
bool nonce_like(const std::string& s) {
    if (s.empty() || s.size() > 96) return false;
    for (char c : s)
        if (!(c >= '0' && c <= '9')) return false;
    return true;
}

// What the prompts record holds.
struct PromptsRecord {
    // Covers the whole baseline file, its header line included, not just the boundary's bytes.
    std::string baseline_sha256;
    std::map<std::string, std::string> nonces;
};

// Reads a record of the consultation that vorlane wrote itself: a link or
// anything but a regular file there is not one.
FileResult<std::string> read_own_record(const fs::path& path, std::size_t max_bytes) {
    return files::read_at(AT_FDCWD, path, max_bytes);
}

// Tells a wrong kind of file from a failed read, so that callers can answer with their own message
// instead of the system's. The link level error is what POSIX gives when an open refuses to follow
// a link.
bool not_a_regular_file(const std::error_code& ec) {
    return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::invalid_argument ||
           ec == files::not_regular_file();
}

// None when there is no record.
Result<std::optional<PromptsRecord>> read_prompts(const fs::path& path) {
    auto text = read_own_record(path, kRecordBytes);
    if (!text) {
        // Only a missing file means "no record". Taking another failure for absence would draw new
        // nonces and lead to a second prompt in the same pane.
        if (text.error() == std::errc::no_such_file_or_directory) return std::optional<PromptsRecord>();
        if (not_a_regular_file(text.error())) return fail(std::string(kUnreadable));
        return fail(files::error_text(text.error()));
    }
    auto parsed = json::parse_strict(*text);
    // Exactly two members are expected, so a record with an extra key is refused rather than read
    // in part.
    if (!parsed || !parsed->is_object() || parsed->size() != 2) return fail(std::string(kUnreadable));
    const auto digest = parsed->find("baseline_sha256");
    const auto nonces = parsed->find("nonces");
    if (digest == parsed->end() || !digest->is_string() || nonces == parsed->end() || !nonces->is_object())
        return fail(std::string(kUnreadable));
    auto sha = digest::normalize_sha256_hex(digest->get<std::string>());
    // The digest must already be in its normalized spelling, since it is later compared as plain
    // text with a freshly computed one.
    if (!sha || *sha != digest->get<std::string>()) return fail(std::string(kUnreadable));
    PromptsRecord record;
    record.baseline_sha256 = std::move(*sha);
    for (const auto& [agent, nonce] : nonces->items()) {
        if (!nonce.is_string() || !nonce_like(nonce.get<std::string>())) return fail(std::string(kUnreadable));
        record.nonces[agent] = nonce.get<std::string>();
    }
    return std::optional<PromptsRecord>(std::move(record));
}

// The baseline's name as a person finds it in the workspace.
std::string baseline_named(const fs::path& root, std::string_view execution_id) {
    // lexically_relative works on the text of the paths alone, so the name can be given even when
    // the file is gone.
    return "« " + consultation_baseline_path(root, execution_id).lexically_relative(root).string() + " »";
}

// JSON escapes a line feed inside a string and dump() without indentation stays on one line, so
// the first line feed in the file ends the header.
std::string baseline_header(std::string_view execution_id) {
    json::Json header = json::Json::object();
    header["execution_id"] = std::string(execution_id);
    return header.dump() + "\n";
}

// The saved baseline, when there is one, checked against its execution and
// against the digest its prompts record holds (when there is a record).
Result<std::optional<ConsultationBaseline>> read_baseline(const fs::path& root, std::string_view execution_id,
                                                          const fs::path& project_root,
                                                          const std::optional<PromptsRecord>& prompts) {
    const std::string named = baseline_named(root, execution_id);
    auto bytes = read_own_record(consultation_baseline_path(root, execution_id), kBaselineBytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<ConsultationBaseline>();
        if (not_a_regular_file(bytes.error()))
            return fail(std::string(kCannotCheck) + "la ligne de base " + named + " n'est pas un fichier ordinaire");
        return fail(files::error_text(bytes.error()));
    }
    const std::string_view all = *bytes;
    // The search is limited to the first 1024 bytes: a large file with no header is refused
    // without being scanned to its end.
    const std::size_t eol = all.substr(0, kBaselineHeaderBytes).find('\n');
    if (eol == std::string_view::npos) return fail(std::string(kBaselineUnreadable));
    auto header = json::parse_strict(all.substr(0, eol));
    if (!header || !header->is_object() || header->size() != 1 || !header->contains("execution_id") ||
        !(*header)["execution_id"].is_string())
        return fail(std::string(kBaselineUnreadable));
    // Checked apart from the header's form, so that a file copied from another execution gets a
    // message that says so.
    if ((*header)["execution_id"].get<std::string>() != execution_id)
        return fail(std::string(kCannotCheck) + "la ligne de base " + named + " est celle d'une autre exécution");
    auto boundary = pilot::decode_boundary(all.substr(eol + 1));
    // The boundary carries the folder it was taken of; comparing against another project would be
    // meaningless, so a different path is refused.
    if (!boundary || boundary->project_dir != project_root) return fail(std::string(kBaselineUnreadable));
    // Hashes the same bytes, header and boundary, that consultation_baseline hashed when it wrote
    // them, so a change in either part shows.
    std::string sha = digest::sha256_hex(all);
    // Without a prompts record there is no digest to compare with, and the baseline is accepted on
    // its header and boundary alone.
    if (prompts && prompts->baseline_sha256 != sha)
        return fail(std::string(kCannotCheck) + "la ligne de base " + named + " n'est pas celle prise avant ses prompts");
    return std::optional<ConsultationBaseline>(ConsultationBaseline{std::move(*boundary), std::move(sha)});
}

}  // namespace

fs::path consultation_prompts_path(const fs::path& root, std::string_view execution_id) {
    return executions_dir(root) / ("." + std::string(execution_id) + ".prompts");
}

Result<std::map<std::string, std::string>> record_consultation_prompts(const fs::path& root,
                                                                       std::string_view execution_id,
                                                                       const std::vector<std::string>& agents,
                                                                       std::string_view baseline_sha256) {
    const fs::path path = consultation_prompts_path(root, execution_id);
    auto read = read_prompts(path);
    if (!read) return fail(read.error());
    // With no record yet, the caller's digest is adopted and the comparison below holds trivially;
    // it can fail only for a record read back.
    PromptsRecord recorded = read->value_or(PromptsRecord{std::string(baseline_sha256), {}});
    if (recorded.baseline_sha256 != baseline_sha256)
        return fail(std::string(kCannotCheck) + "la ligne de base " + baseline_named(root, execution_id) +
                    " n'est pas celle prise avant ses prompts");

    // Holds the requested agents only, while the record keeps all it ever had. With a=11 and b=22
    // on file, asking for b and c returns b=22 and a new c, and the file then holds a, b and c.
    std::map<std::string, std::string> nonces;
    // A first record is written even for an empty list of agents: its mere presence forbids
    // consultation_baseline from taking another baseline.
    bool drawn = !read->has_value();
    for (const std::string& agent : agents) {
        if (auto found = recorded.nonces.find(agent); found != recorded.nonces.end()) {
            nonces[agent] = found->second;
        } else {
            // Written as decimal digits, the form that read_prompts demands when it reads the
            // nonce back.
            nonces[agent] = std::to_string(message::unique_id());
            recorded.nonces[agent] = nonces[agent];
            drawn = true;
        }
    }
    // When every nonce was found the file is left as it is. When one was drawn, a failed write
    // returns an error and no nonces, so the caller has none to type.
    if (drawn) {
        std::error_code ec;
        fs::create_directories(executions_dir(root), ec);
        if (ec) return fail(files::error_text(ec));
        json::Json out = json::Json::object();
        out["baseline_sha256"] = recorded.baseline_sha256;
        out["nonces"] = json::Json::object();
        for (const auto& [agent, nonce] : recorded.nonces) out["nonces"][agent] = nonce;
        if (auto written = files::write_atomic(path, out.dump()); !written)
            return fail(files::error_text(written.error()));
    }
    return nonces;
}

// The id goes into the file name as given, so the caller must pass the same one to every function
// here to reach the same pair of files.
fs::path consultation_baseline_path(const fs::path& root, std::string_view execution_id) {
    return executions_dir(root) / ("." + std::string(execution_id) + ".baseline");
}

Result<ConsultationBaseline> consultation_baseline(const fs::path& root, std::string_view execution_id,
                                                   const fs::path& project_root, bool prompts_may_be_out) {
    auto prompts = read_prompts(consultation_prompts_path(root, execution_id));
    if (!prompts) return fail(prompts.error());
    auto saved = read_baseline(root, execution_id, project_root, *prompts);
    if (!saved) return fail(saved.error());
    // A saved baseline is returned whether or not prompts went out. The first star opens the
    // Result, the second the optional.
    if (*saved) return std::move(**saved);
    // Taken now, a baseline would already hold whatever a client wrote since
    // the prompts went out: the consultation could no longer see it.
    if (*prompts || prompts_may_be_out)
        return fail(std::string(kCannotCheck) + "sa ligne de base " + baseline_named(root, execution_id) +
                    " a disparu après ses prompts");
    // Reached only with no baseline, no prompts record and a caller who rules out earlier prompts.
    auto boundary = pilot::GitBoundary::read_only(project_root);
    if (!boundary) return fail(boundary.error());
    std::error_code ec;
    fs::create_directories(executions_dir(root), ec);
    if (ec) return fail(files::error_text(ec));
    const std::string bytes = baseline_header(execution_id) + pilot::encode_boundary(*boundary);
    // A run killed after this write but before its prompts record leaves a baseline alone, which
    // the next run reads back and uses.
    if (auto written = files::write_atomic(consultation_baseline_path(root, execution_id), bytes); !written)
        return fail(files::error_text(written.error()));
    return ConsultationBaseline{std::move(*boundary), digest::sha256_hex(bytes)};
}

void forget_consultation_prompts(const fs::path& root, std::string_view execution_id) {
    std::error_code ec;
    // The prompts go first. Stopping between the two removals leaves a baseline without prompts,
    // which can still be read; the other order could leave prompts without a baseline, which
    // consultation_baseline refuses.
    fs::remove(consultation_prompts_path(root, execution_id), ec);
    fs::remove(consultation_baseline_path(root, execution_id), ec);
}

}  // namespace vorlane::operator_execution
