#include "support/scratch.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/stale_files.hpp"

namespace vorlane::scratch {

namespace fs = std::filesystem;

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::set<std::string>& registry() {
    static std::set<std::string> held;
    return held;
}

void remove_tree(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

fs::path temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
    return fs::path("/tmp");
}

Result<Folder> Folder::make(std::string_view prefix) {
    std::string name = (temporary_folder() / (std::string(prefix) + stale_files::mark_text(stale_files::self_mark()) +
                                              ".XXXXXX"))
                           .string();
    static const bool hooked = [] {
        process::at_children_ended(remove_all);
        return true;
    }();
    (void)hooked;
    // Made and registered under the registry's lock, so that a stop signal
    // at any instant finds it.
    {
        std::lock_guard lock(registry_mutex());
        if (::mkdtemp(name.data()) == nullptr)
            return fail(files::error_text(std::error_code(errno, std::generic_category())));
        registry().insert(name);
    }
    return Folder(fs::path(name));
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

Folder::~Folder() {
    if (path_.empty()) return;
    std::lock_guard lock(registry_mutex());
    remove_tree(path_);
    registry().erase(path_.string());
}

void remove_all() {
    std::lock_guard lock(registry_mutex());
    for (const std::string& folder : registry()) remove_tree(folder);
    registry().clear();
}

void sweep(std::string_view prefix) { stale_files::sweep_marked_folders(temporary_folder(), prefix); }

}  // namespace vorlane::scratch
