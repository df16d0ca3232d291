#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>

#include "support/stale_files.hpp"
#include "support/system_error.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::files {

bool stop_requested(const std::optional<fs::path>& stop_file) {
    struct stat st{};
    return stop_file && ::stat(stop_file->c_str(), &st) == 0;
}

namespace {

class NotRegularCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "vorlane-files"; }
    std::string message(int) const override { return "n'est pas un fichier ordinaire"; }
};

}  // namespace

std::error_code not_regular_file() {
    static const NotRegularCategory category;
    return {1, category};
}

std::string failure_text(const fs::path& path, const std::error_code& ec) {
    if (ec != not_regular_file()) return error_text(ec);
    return "« " + text::escape_controls(text::decode_lossy(path.filename().native())) +
           " » n'est pas un fichier ordinaire (" + text::escape_controls(text::decode_lossy(path.native())) + ")";
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The error of an open that failed: a socket cannot be opened at all (ENXIO)
// and a folder cannot be opened for writing (EISDIR): neither is a regular
// file. A link refused by O_NOFOLLOW (ELOOP) is not one either.
std::error_code open_error(bool link_refused = false) {
    const int e = errno;
    if (e == ENXIO || e == EISDIR || (link_refused && e == ELOOP)) return not_regular_file();
    return {e, std::generic_category()};
}

FileResult<void> write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void sync_parent(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Each process sweeps a folder's stale temporary files at its first write
// there, and again only after a while: one listing per folder, not per write.
// A person's folder is swept for the one file written, so per file.
void sweep_now_and_then(const fs::path& path, stale_files::SweepScope scope) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string key = scope == stale_files::SweepScope::OwnTemps ? dir.native() : path.native();
    if (stale_files::sweep_due(key)) stale_files::sweep_stale_temps(dir, path.filename().native(), scope);
}

// Writes a complete temporary file beside `path`: content, fsync, final mode.
FileResult<fs::path> write_temp(const fs::path& path, std::string_view data, unsigned mode) {
    const bool umask_mode = mode == kUmaskMode;
    // A file of the person's own mode lives in their folder, beside files
    // vorlane never wrote.
    sweep_now_and_then(path, umask_mode ? stale_files::SweepScope::ThisFileOnly : stale_files::SweepScope::OwnTemps);
    const fs::path tmp = temp_path_for(path);
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, umask_mode ? 0666 : 0600)};
    if (f.fd < 0) return std::unexpected(last_error());
    auto fail_with = [&](std::error_code ec) -> FileResult<fs::path> {
        ::close(f.release());
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
    };
    if (auto w = write_all(f.fd, data); !w) return fail_with(w.error());
    if (::fsync(f.fd) != 0) return fail_with(last_error());
    if (!umask_mode && ::fchmod(f.fd, mode) != 0) return fail_with(last_error());
    if (::close(f.release()) != 0) {
        const auto ec = last_error();
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
    }
    return tmp;
}

}  // namespace

fs::path temp_path_for(const fs::path& path) { return stale_files::temp_name_for(path, message::unique_id()); }

FileResult<int> open_regular(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer would wait for one. It has
    // no effect on the reads of a regular file.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(open_error());
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
    return f.release();
}

FileResult<std::size_t> terminal_unread_bytes(const fs::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(last_error());
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISCHR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    int pending = 0;
    if (::ioctl(f.fd, FIONREAD, &pending) != 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(std::max(pending, 0));
}

namespace {

// Reads into `out` from offset `got` up to `want` bytes in all; returns the
// bytes now held.
FileResult<std::size_t> read_upto(int fd, std::string& out, std::size_t got, std::size_t want) {
    while (got < want) {
        const ssize_t n = ::read(fd, out.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The whole of an open file, at most `max_bytes` (file_too_large past
// them). The size tells how much room to make; the reads themselves decide,
// as the file may grow meanwhile and /proc files tell no size: a large bound
// costs nothing for a small file.
FileResult<std::string> read_whole(int fd, std::size_t max_bytes) {
    struct stat st{};
    std::size_t hint = 4096;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size) + 1;
    std::string out;
    std::size_t got = 0;
    const std::size_t limit = max_bytes + 1;  // one byte more tells a file over the bound
    while (true) {
        const std::size_t want = std::min(limit, std::max(hint, got * 2));
        out.resize(want);
        auto r = read_upto(fd, out, got, want);
        if (!r) return std::unexpected(r.error());
        const bool at_end = *r < want;
        got = *r;
        if (got > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
        if (at_end || want == limit) break;
    }
    out.resize(got);
    return out;
}

}  // namespace

FileResult<std::string> read(const fs::path& path, std::size_t max_bytes) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    Fd f{*fd};
    return read_whole(f.fd, max_bytes);
}

FileResult<void> for_each_line(const fs::path& path, std::size_t max_line,
                               const std::function<void(std::string_view)>& visit) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    Fd f{*fd};
    return for_each_line(f.fd, max_line, visit);
}

FileResult<void> for_each_line(int fd, std::size_t max_line, const std::function<void(std::string_view)>& visit) {
    constexpr std::size_t kChunk = 256 * 1024;
    // Room for one chunk after the longest line that may be carried over.
    std::string buf(kChunk + max_line + 1, '\0');
    std::size_t begin = 0;  // start of the pending, incomplete line
    std::size_t end = 0;    // end of the bytes read so far
    bool skipping = false;  // inside a line already known to be too long
    auto hand_on = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
    };
    while (true) {
        if (buf.size() - end < kChunk) {
            // Move the pending line to the front to make room.
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        ssize_t n;
        do n = ::read(fd, buf.data() + end, buf.size() - end);
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        std::size_t scan = end;
        end += static_cast<std::size_t>(n);
        while (const void* hit = std::memchr(buf.data() + scan, '\n', end - scan)) {
            const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
            if (!skipping && nl - begin <= max_line) hand_on(std::string_view(buf.data() + begin, nl - begin));
            skipping = false;
            begin = scan = nl + 1;
        }
        if (skipping || end - begin > max_line) {
            // Too long already: drop what is held and skip to its end.
            skipping = true;
            begin = end = 0;
        }
    }
    if (!skipping && end > begin) hand_on(std::string_view(buf.data() + begin, end - begin));
    return {};
}

std::string read_text_or_empty(const fs::path& path) {
    auto text = read(path);
    if (!text || !text::is_valid_utf8(*text)) return {};
    return std::move(*text);
}

bool is_safe_name_part(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

FileResult<std::string> read_prefix(const fs::path& path, std::size_t max_bytes) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    Fd f{*fd};
    std::string out(max_bytes, '\0');
    auto got = read_upto(f.fd, out, 0, max_bytes);
    if (!got) return std::unexpected(got.error());
    out.resize(*got);
    return out;
}

FileResult<void> write_atomic(const fs::path& path, std::string_view data, unsigned mode) {
    auto tmp = write_temp(path, data, mode);
    if (!tmp) return std::unexpected(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        const auto ec = open_error();
        ::unlink(tmp->c_str());
        return std::unexpected(ec);
    }
    sync_parent(path);
    return {};
}

FileResult<void> write_atomic_keep_bak(const fs::path& path, std::string_view data, unsigned mode) {
    auto tmp = write_temp(path, data, mode);
    if (!tmp) return std::unexpected(tmp.error());
    auto abandon = [&](std::error_code ec) -> FileResult<void> {
        ::unlink(tmp->c_str());
        return std::unexpected(ec);
    };
    fs::path bak = path;
    bak += ".bak";
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return abandon(not_regular_file());
        // Keep the current version as .bak without ever removing `path`: link
        // it under a temporary name, then rename that over the old .bak.
        const fs::path bak_tmp = temp_path_for(bak);
        if (::link(path.c_str(), bak_tmp.c_str()) != 0) {
            std::error_code ec;
            fs::copy_file(path, bak_tmp, fs::copy_options::overwrite_existing, ec);
            if (ec) return abandon(ec);
        }
        if (::rename(bak_tmp.c_str(), bak.c_str()) != 0) {
            const auto ec = last_error();
            ::unlink(bak_tmp.c_str());
            return abandon(ec);
        }
    } else if (errno != ENOENT) {
        return abandon(last_error());
    }
    if (::rename(tmp->c_str(), path.c_str()) != 0) return abandon(open_error());
    sync_parent(path);
    return {};
}

FileResult<void> replace_atomic(const fs::path& path, std::string_view data, unsigned mode) {
    auto written = write_atomic_keep_bak(path, data, mode);
    // Whether the new version is in place or the old one stayed, the copy
    // has served: none is left behind.
    fs::path bak = path;
    bak += ".bak";
    ::unlink(bak.c_str());
    return written;
}

FileResult<void> create_exclusive(const fs::path& path, std::string_view data, unsigned mode) {
    const bool umask_mode = mode == kUmaskMode;
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, umask_mode ? 0666 : 0600)};
    if (f.fd < 0) return std::unexpected(last_error());
    auto undo = [&](std::error_code ec) -> FileResult<void> {
        ::close(f.release());
        ::unlink(path.c_str());
        return std::unexpected(ec);
    };
    if (auto w = write_all(f.fd, data); !w) return undo(w.error());
    if (::fsync(f.fd) != 0) return undo(last_error());
    if (!umask_mode && ::fchmod(f.fd, mode) != 0) return undo(last_error());
    if (::close(f.release()) != 0) return std::unexpected(last_error());
    sync_parent(path);
    return {};
}

int rename_flagged(const fs::path& from, const fs::path& to, unsigned flags) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
    return errno;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

FileResult<void> publish_new(const fs::path& path, std::string_view data, unsigned mode) {
    auto tmp = write_temp(path, data, mode);
    if (!tmp) return std::unexpected(tmp.error());
    if (const int e = rename_flagged(*tmp, path, RENAME_NOREPLACE); e != 0) {
        ::unlink(tmp->c_str());
        return std::unexpected(std::error_code(e, std::generic_category()));
    }
    sync_parent(path);
    return {};
}

FileResult<Fd> open_for_append(const fs::path& path, unsigned mode) {
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a reader, and
    // is then refused below. O_NOFOLLOW: a link (dangling or not) is never
    // written through, so no append lands outside the folder it was meant for.
    const int flags = O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    Fd f{::open(path.c_str(), flags, mode)};
    if (f.fd < 0) return std::unexpected(open_error(/*link_refused=*/true));
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
    // Regular files never block; later writes go as usual.
    if (const int fl = ::fcntl(f.fd, F_GETFL); fl >= 0) (void)::fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK);
    return f;
}

FileResult<void> append_line(const fs::path& path, std::string_view line, unsigned mode) {
    auto opened = open_for_append(path, mode);
    if (!opened) return std::unexpected(opened.error());
    Fd f = std::move(*opened);
    if (auto w = append_line(f.fd, line); !w) return w;
    if (::close(f.release()) != 0) return std::unexpected(last_error());
    return {};
}

namespace {

// Writes `data` at the end of a file opened with O_APPEND, whole or not at
// all. A write cut short (a full disk, a file-size limit) is followed by one
// for the rest, which fails with the system's own cause; the file is then cut
// back to where this append began. Should another writer's append have
// landed after the piece meanwhile, the piece stays, as cutting it would cut
// that one: readers skip it.
FileResult<void> append_whole(int fd, std::string_view data) {
    std::size_t done = 0;
    off_t start = -1, end = -1;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        const std::error_code cause = n < 0 ? last_error() : std::make_error_code(std::errc::no_space_on_device);
        if (n <= 0) {
            struct stat st{};
            if (done > 0 && start >= 0 && ::fstat(fd, &st) == 0 && st.st_size == end) (void)!::ftruncate(fd, start);
            return std::unexpected(cause);
        }
        done += static_cast<std::size_t>(n);
        // With O_APPEND the offset is the end of what was just written.
        end = ::lseek(fd, 0, SEEK_CUR);
        if (start < 0 && end >= 0) start = end - n;
    }
    return {};
}

}  // namespace

FileResult<void> append_line(int fd, std::string_view line) {
    // A few tries: each needs a writer killed in the middle of its own
    // append, right beside this one.
    constexpr int kTries = 4;
    std::string data;
    data.reserve(line.size() + 2);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        struct stat st{};
        char last = '\n';
        if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
        data.clear();
        if (last != '\n') data += '\n';
        data.append(line);
        data += '\n';
        if (auto w = append_whole(fd, data); !w) return w;
        if (data.front() == '\n') return {};
        // Appends to one file follow each other whole, so the byte before
        // this one is final: a line feed, unless a writer was killed in the
        // middle of the append just before, after the look above. The line
        // then reads glued to the torn one and is written again.
        const off_t after = ::lseek(fd, 0, SEEK_CUR);
        const off_t start = after - static_cast<off_t>(data.size());
        if (after < 0 || start <= 0 || ::pread(fd, &last, 1, start - 1) != 1 || last == '\n') return {};
    }
    return {};
}

FileResult<void> for_each_entry(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec);
    // A failed step leaves the iterator at its end with `ec` set: the listing
    // is then known to be partial and is refused as a whole.
    for (; it != fs::directory_iterator(); it.increment(ec)) visit(*it);
    if (ec) return std::unexpected(ec);
    return {};
}

FileResult<std::vector<fs::path>> entries_with_extension(const fs::path& dir, std::string_view extension) {
    std::vector<fs::path> out;
    auto listed = for_each_entry(dir, [&](const fs::directory_entry& e) {
        if (e.path().extension() == extension) out.push_back(e.path());
    });
    if (!listed) return std::unexpected(listed.error());
    return out;
}

FileResult<int> open_folder_at(int dir_fd, const fs::path& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

FileResult<std::string> read_at(int dir_fd, const fs::path& name, std::size_t max_bytes) {
    Fd f{::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(open_error());
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
    return read_whole(f.fd, max_bytes);
}

FileResult<std::string> read_prefix(int fd, std::size_t max_bytes) { return read_from(fd, 0, max_bytes); }

FileResult<std::string> read_from(int fd, std::size_t from, std::size_t max_bytes) {
    std::string out(max_bytes, '\0');
    std::size_t got = 0;
    while (got < max_bytes) {
        const ssize_t n = ::pread(fd, out.data() + got, max_bytes - got, static_cast<off_t>(from + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

FileResult<std::vector<std::string>> entry_names_at(int dir_fd) {
    // A listing of its own: a duplicate would share (and move) the held
    // descriptor's position.
    const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::unexpected(last_error());
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        const auto ec = last_error();
        ::close(own);
        return std::unexpected(ec);
    }
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int failed = errno;
    ::closedir(d);
    if (failed != 0) return std::unexpected(std::error_code(failed, std::generic_category()));
    return names;
}

namespace {

// Folders nested deeper than this inside a removed folder are left: each
// level holds a descriptor while its content goes.
constexpr int kMaxRemoveDepth = 64;

void remove_contents_at(int dir_fd, int depth) {
    const auto names = entry_names_at(dir_fd);
    if (!names) return;
    for (const std::string& name : *names) {
        // A link, a file or anything else but a folder goes as itself.
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        if (depth >= kMaxRemoveDepth) continue;
        auto sub = open_folder_at(dir_fd, name);
        if (!sub) continue;
        Fd held{*sub};
        remove_contents_at(held.fd, depth + 1);
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

void remove_contents_at(int dir_fd) { remove_contents_at(dir_fd, 0); }

void remove_held_folder(int folder_fd, int parent_fd, const fs::path& name) {
    remove_contents_at(folder_fd);
    struct stat held{}, named{};
    if (::fstat(folder_fd, &held) == 0 && ::fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

std::string error_kind_name(const std::error_code& ec) {
    switch (ec.value()) {
        case ENOENT: return "NotFound";
        case EACCES: case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case ENOSPC: case EDQUOT: return "StorageFull";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case EINVAL: return "InvalidInput";
        case ENAMETOOLONG: return "InvalidFilename";
        case EBUSY: return "ResourceBusy";
        case EXDEV: return "CrossesDevices";
        case EINTR: return "Interrupted";
        case ETIMEDOUT: return "TimedOut";
        case EMLINK: return "TooManyLinks";
        case ELOOP: return "FilesystemLoop";
        case EFBIG: return "FileTooLarge";
        case EAGAIN: return "WouldBlock";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}

std::string error_text(const std::error_code& ec) { return syserr::text(ec); }

std::string refusal_text(std::string_view what, const std::error_code& ec, std::string_view place,
                         const fs::path& folder) {
    return std::string(what) + " (" + error_kind_name(ec) + ") : " + error_text(ec) + " " + std::string(place) +
           " « " + text::escape_controls(folder.native()) + " »";
}

FileResult<FolderState> folder_state(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return FolderState::Absent;
        if (errno == ENOTDIR) return FolderState::NotFolder;
        return std::unexpected(last_error());
    }
    if (!S_ISDIR(st.st_mode)) return FolderState::NotFolder;
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return std::unexpected(last_error());
    return FolderState::Readable;
}

}  // namespace vorlane::files
