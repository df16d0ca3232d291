#include "support/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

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

// The folders this process holds: the descriptor each Folder holds open
// (the Folder closes it, after taking it out of here), with its path.
std::map<int, std::string>& registry() {
    static std::map<int, std::string> held;
    return held;
}

// The folder's content goes through its descriptor, then its entry, only
// while the path still names that very folder.
void remove_tree(const std::string& path, int fd) { files::remove_held_folder(fd, AT_FDCWD, path); }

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
    const auto error = [](int e) { return fail(files::error_text(std::error_code(e, std::generic_category()))); };
    // Made, opened and registered under the registry's lock, so that a stop
    // signal at any instant finds it.
    std::lock_guard lock(registry_mutex());
    if (::mkdtemp(name.data()) == nullptr) return error(errno);
    // Opened at once, never following a link, and checked to be the folder
    // just made for this user alone: from now on it is reached only by this
    // descriptor.
    files::Fd fd{::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st{};
    int e = fd.fd < 0 ? errno : ::fstat(fd.fd, &st) != 0 ? errno : 0;
    if (e == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) e = EPERM;
    if (e != 0) {
        // What is at the name may not be the folder made: nothing in it is
        // touched, and only an empty folder goes (never a link).
        ::rmdir(name.c_str());
        return error(e);
    }
    registry().emplace(fd.fd, name);
    return Folder(fs::path(name), fd.release());
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
}

Folder::~Folder() {
    if (fd_ < 0) return;
    std::lock_guard lock(registry_mutex());
    // Already removed when the process is ending (remove_all): nothing is
    // there to remove again.
    if (registry().erase(fd_) > 0) remove_tree(path_.string(), fd_);
    ::close(fd_);
}

void remove_all() {
    std::lock_guard lock(registry_mutex());
    // The descriptors stay open, their Folders close them.
    for (const auto& [fd, path] : registry()) remove_tree(path, fd);
    registry().clear();
}

void sweep(std::string_view prefix) { stale_files::sweep_marked_folders(temporary_folder(), prefix); }

}  // namespace vorlane::scratch
