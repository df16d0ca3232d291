#include "operator/consultation_prompts.hpp"

#include "operator/execution.hpp"
#include "pilot/git_boundary_record.hpp"
#include "support/clock.hpp"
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
constexpr std::string_view kBaselineUnreadable = "ligne de base de la consultation illisible";

bool nonce_like(const std::string& s) {
    if (s.empty() || s.size() > 96) return false;
    for (char c : s)
        if (!(c >= '0' && c <= '9')) return false;
    return true;
}

}  // namespace

fs::path consultation_prompts_path(const fs::path& root, std::string_view execution_id) {
    return executions_dir(root) / ("." + std::string(execution_id) + ".prompts");
}

Result<std::map<std::string, std::string>> record_consultation_prompts(const fs::path& root,
                                                                       std::string_view execution_id,
                                                                       const std::vector<std::string>& agents) {
    const fs::path path = consultation_prompts_path(root, execution_id);
    std::map<std::string, std::string> recorded;
    auto text = files::read(path, kRecordBytes);
    if (text) {
        auto parsed = json::parse_strict(*text);
        if (!parsed || !parsed->is_object()) return fail(std::string(kUnreadable));
        for (const auto& [agent, nonce] : parsed->items()) {
            if (!nonce.is_string() || !nonce_like(nonce.get<std::string>())) return fail(std::string(kUnreadable));
            recorded[agent] = nonce.get<std::string>();
        }
    } else if (text.error() != std::errc::no_such_file_or_directory) {
        return fail(files::error_text(text.error()));
    }

    std::map<std::string, std::string> nonces;
    bool drawn = false;
    for (const std::string& agent : agents) {
        if (auto found = recorded.find(agent); found != recorded.end()) {
            nonces[agent] = found->second;
        } else {
            nonces[agent] = std::to_string(message::unique_id());
            recorded[agent] = nonces[agent];
            drawn = true;
        }
    }
    if (drawn) {
        std::error_code ec;
        fs::create_directories(executions_dir(root), ec);
        if (ec) return fail(files::error_text(ec));
        json::Json out = json::Json::object();
        for (const auto& [agent, nonce] : recorded) out[agent] = nonce;
        if (auto written = files::write_atomic(path, out.dump()); !written)
            return fail(files::error_text(written.error()));
    }
    return nonces;
}

fs::path consultation_baseline_path(const fs::path& root, std::string_view execution_id) {
    return executions_dir(root) / ("." + std::string(execution_id) + ".baseline");
}

Result<pilot::GitBoundary> consultation_baseline(const fs::path& root, std::string_view execution_id,
                                                 const fs::path& project_root) {
    const fs::path path = consultation_baseline_path(root, execution_id);
    auto bytes = files::read(path, kBaselineBytes);
    if (bytes) {
        auto boundary = pilot::decode_boundary(*bytes);
        if (!boundary || boundary->project_dir != project_root) return fail(std::string(kBaselineUnreadable));
        return std::move(*boundary);
    }
    if (bytes.error() != std::errc::no_such_file_or_directory) return fail(files::error_text(bytes.error()));
    auto boundary = pilot::GitBoundary::read_only(project_root);
    if (!boundary) return fail(boundary.error());
    std::error_code ec;
    fs::create_directories(executions_dir(root), ec);
    if (ec) return fail(files::error_text(ec));
    if (auto written = files::write_atomic(path, pilot::encode_boundary(*boundary)); !written)
        return fail(files::error_text(written.error()));
    return std::move(*boundary);
}

void forget_consultation_prompts(const fs::path& root, std::string_view execution_id) {
    std::error_code ec;
    fs::remove(consultation_prompts_path(root, execution_id), ec);
    fs::remove(consultation_baseline_path(root, execution_id), ec);
}

}  // namespace vorlane::operator_execution
