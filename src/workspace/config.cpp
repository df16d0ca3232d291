#include "workspace/config.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace vorlane::config {

namespace fs = std::filesystem;

Workspace Workspace::resolve() {
    if (const char* v = std::getenv("VORLANE_HOME"); v && text::is_valid_utf8(v)) return Workspace{fs::path(v)};
    if (const char* home = std::getenv("HOME")) return Workspace{fs::path(home) / ".vorlane"};
    return Workspace{fs::path(".") / ".vorlane"};
}

FileResult<void> Workspace::ensure() const {
    for (const fs::path& dir : {bus_dir(), global_dir(), vault_dir()}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(ec);
    }
    return {};
}

}  // namespace vorlane::config
