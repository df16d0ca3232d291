/*
 * Walks a folder with readdir and hands each name to a callback, asking for an entry's status only
 * when the listing gives no type.
 */
#include "support/dir_names.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vorlane::files {

FileResult<void> for_each_name(const std::filesystem::path& dir,
                               const std::function<void(std::string_view name, bool regular)>& visit) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return std::unexpected(std::error_code(errno, std::generic_category()));
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, and
        // `visit` may have changed it.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular = entry->d_type == DT_REG;
        // Some file systems do not give the type in the listing.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = ::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        visit(name, regular);
    }
    // Saved before closedir, which may overwrite it.
    const int error = errno;
    ::closedir(folder);
    if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
    return {};
}

}  // namespace vorlane::files
