#include "workplan/run_files.hpp"

#include <string>

#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::orchestrator {

namespace fs = std::filesystem;

namespace {

Result<fs::path> run_file(const fs::path& root, std::string_view run_id, std::string_view extension) {
    if (auto ok = validate_run_id(run_id); !ok) return std::unexpected(ok.error());
    return root / "pilot" / "plans" / (std::string(run_id) + std::string(extension));
}

}  // namespace

Result<void> validate_run_id(std::string_view run_id) {
    if (run_id.empty() || run_id.size() > kMaxRunIdBytes) return fail("identifiant de plan invalide");
    for (char c : run_id)
        if (!text::is_id_char(c)) return fail("identifiant de plan invalide");
    return {};
}

Result<fs::path> state_file(const fs::path& root, std::string_view run_id) { return run_file(root, run_id, ".state"); }

Result<fs::path> stop_file(const fs::path& root, std::string_view run_id) { return run_file(root, run_id, ".stop"); }

Result<fs::path> request_stop(const fs::path& root, std::string_view run_id) {
    auto path = stop_file(root, run_id);
    if (!path) return path;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    // Only the file's existence matters; writing it whole keeps it from ever being half there.
    if (auto w = files::write_atomic(*path, "stop\n"); !w) return fail(files::error_text(w.error()));
    return path;
}

}  // namespace vorlane::orchestrator
