/*
 * Picks the workspace root from the environment, checks that it can be read and creates its
 * subfolders. Readers go through open(), which is resolve() followed by check_readable(); writers
 * call make_ready(), which runs check_readable() and then ensure(). A root that does not exist
 * passes the check, so reading creates nothing and only ensure() makes folders.
 */
#include "workspace/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/platform.hpp"

namespace vorlane::config {

namespace fs = std::filesystem;

Workspace Workspace::resolve() {
    // An empty VORLANE_HOME is accepted and gives an empty root, which folder() turns into "."; a
    // value that is not UTF-8 is skipped like an unset one.
    if (const char* v = std::getenv("VORLANE_HOME"); v && text::is_valid_utf8(v)) return Workspace{fs::path(v)};
    // An empty or relative HOME is none: it would name a folder under
    // whatever the current folder is.
    if (auto home = platform::user_home_runtime()) return Workspace{*home / ".vorlane"};
    return Workspace{fs::path(".") / ".vorlane"};
}

Result<Workspace> Workspace::open() {
    Workspace ws = resolve();
    if (auto ok = ws.check_readable(); !ok) return std::unexpected(ok.error());
    return ws;
}

Result<void> Workspace::check_readable() const {
    const fs::path folder = this->folder();
    const std::string shown = "espace de travail illisible : « " + text::decode_lossy(folder.native()) + " »";
    auto state = files::folder_state(folder);
    if (!state) return fail(shown + " (" + files::error_text(state.error()) + ")");
    if (*state == files::FolderState::NotFolder) return fail(shown + " n'est pas un dossier");
    return {};  // readable, or not made yet: nothing recorded so far
}

fs::path Workspace::named_folder() const {
    if (!root.empty()) return root;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? fs::path(".") : here;
}

// Stops at the first failure and leaves the folders already made; one that exists is no error, so
// the call can be repeated.
FileResult<void> Workspace::ensure() const {
    for (const fs::path& dir : {bus_dir(), global_dir(), vault_dir()}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(ec);
    }
    return {};
}

Result<void> Workspace::make_ready() const {
    // Checked first, so that a root that is no folder gets its own refusal rather than a creation
    // error.
    if (auto ok = check_readable(); !ok) return ok;
    if (auto made = ensure(); !made)
        return fail(files::refusal_text("espace de travail non inscriptible", made.error(), "dans", folder()));
    return {};
}

}  // namespace vorlane::config
