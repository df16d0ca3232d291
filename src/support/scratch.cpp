#include "support/scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"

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

void sweep(std::string_view prefix) {
    std::vector<fs::path> litter;
    (void)files::for_each_entry(temporary_folder(), [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) return;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return;
        const auto mark = stale_files::parse_mark(rest.substr(0, dot));
        if (!mark || *mark == stale_files::self_mark() || !stale_files::mark_gone(*mark)) return;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            litter.push_back(entry.path());
    });
    for (const fs::path& folder : litter) remove_tree(folder);
}

}  // namespace vorlane::scratch
