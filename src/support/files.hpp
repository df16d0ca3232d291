#pragma once
// Whole-file reads and writes. State and record files are never written in
// place: a uniquely named temporary file in the same folder is written,
// fsynced and given its final mode, then renamed over the target, so a reader
// sees either the old content or the new one, never a mix or nothing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/result.hpp"

namespace vorlane::files {

namespace fs = std::filesystem;

// A descriptor closed on every path; it moves, never copies.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

inline constexpr unsigned kRecordMode = 0600;
// The mode of an ordinary user file: 0666 less the process's umask, for the
// writers below that take a mode. A file written with it is a person's file
// in their own folder: its write sweeps only its own temporary files there,
// never other files' (see stale_files::sweep_stale_temps).
inline constexpr unsigned kUmaskMode = ~0u;

// Readers of files that others write take only regular files and bound what
// they hold: a FIFO never blocks them, /dev/zero never fills the memory.
// The default bound of a file read whole, far above any record we write.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
// The bound of one line of a JSON-lines file (journal, usage ledger).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The bytes written to the terminal `path` (a character device, such as a
// tmux pane's pseudo-terminal) that the program reading it has not read yet.
// The terminal is opened without blocking and without becoming the caller's
// controlling terminal, and is never read: its reader loses nothing.
// Anything but a character device fails with errc::invalid_argument.
FileResult<std::size_t> terminal_unread_bytes(const fs::path& path);

// Opens `path` for reading only when it is a regular file (links followed).
// The open does not block (a FIFO without writer would hold it for ever);
// anything else than a regular file (a folder, a FIFO, a socket, a device)
// fails with not_regular_file(). The caller owns the descriptor.
FileResult<int> open_regular(const fs::path& path);

// The whole content of a regular file of at most `max_bytes` bytes. A larger
// file fails with errc::file_too_large, without reading more than the bound
// and one byte; what is not a regular file fails as in open_regular.
FileResult<std::string> read(const fs::path& path, std::size_t max_bytes = kMaxFileBytes);

// Streams the lines of a regular file in order: split at "\n", one "\r"
// before it dropped, the last line kept when it has no "\n". A line longer
// than `max_line` bytes is skipped whole and never held. The view handed to
// `visit` lives until the next call. Fails only when the file cannot be
// opened (as open_regular) or a read fails half-way.
FileResult<void> for_each_line(const fs::path& path, std::size_t max_line,
                               const std::function<void(std::string_view)>& visit);
// The same from an open descriptor, read from its current offset to its end
// (the caller keeps and closes it): for readers that must open several files
// first and then read them as they were when opened.
FileResult<void> for_each_line(int fd, std::size_t max_line, const std::function<void(std::string_view)>& visit);

// The file's text when it can be read and is valid UTF-8, else the empty text:
// for records whose readers treat a missing or damaged file as empty.
std::string read_text_or_empty(const fs::path& path);

// True when `name` may stand inside a single file name without leaving its
// folder or hiding characters: not empty, not "." or "..", no "/" and no
// control character.
bool is_safe_name_part(std::string_view name);

// The first `max_bytes` bytes of a regular file (all of it when shorter),
// read without loading the rest; what is not a regular file fails as in
// open_regular, without ever blocking on it.
FileResult<std::string> read_prefix(const fs::path& path, std::size_t max_bytes);

// Writes `data` to a new temporary file beside `path` and renames it over `path`.
// A folder at `path` is refused with not_regular_file(), nothing written, as
// by write_atomic_keep_bak and replace_atomic; anything else there (a FIFO,
// a link) is replaced, never written through.
FileResult<void> write_atomic(const fs::path& path, std::string_view data,
                              unsigned mode = kRecordMode);

// Like write_atomic, but first keeps the current file as "<path>.bak" by hard
// link (or copy when links are refused), so `path` itself never goes missing.
FileResult<void> write_atomic_keep_bak(const fs::path& path, std::string_view data,
                                       unsigned mode = kRecordMode);

// Replaces a record that must never be found missing: the current file is
// kept as "<path>.bak" (write_atomic_keep_bak) for the instant of the swap,
// and that copy is removed afterwards, whether the swap was made or failed.
FileResult<void> replace_atomic(const fs::path& path, std::string_view data, unsigned mode = kRecordMode);

// Creates `path` only if nothing exists there yet (O_EXCL), written whole and fsynced.
// True when a path is given and something exists there (links followed; a
// path that cannot be examined counts as absent). Runs, cancellable waits and
// long requests poll their stop or cancel file with this one test.
bool stop_requested(const std::optional<fs::path>& stop_file);

// Fails with errc::file_exists when something is there.
FileResult<void> create_exclusive(const fs::path& path, std::string_view data,
                                  unsigned mode = kRecordMode);

// Renames `from` to `to` with renameat2's `flags` (RENAME_NOREPLACE,
// RENAME_EXCHANGE, or 0): 0, or the system's error number.
int rename_flagged(const fs::path& from, const fs::path& to, unsigned flags);

// Whether `inner` is `outer` or lies below it, name by name: neither path
// is resolved, so both should be named alike (absolute, canonical).
bool path_within(const fs::path& inner, const fs::path& outer);

// Publishes `data` at `path` by writing a temporary file and renaming it into
// place without replacing an existing file (renameat2 RENAME_NOREPLACE).
FileResult<void> publish_new(const fs::path& path, std::string_view data,
                             unsigned mode = kRecordMode);

// Appends one line (a line feed is added) to a file of lines with a single
// write(2) on an O_APPEND descriptor. A writer killed in the middle of an
// append that crossed a page can leave the file without its last line feed;
// the line then starts on a line of its own, so it never merges with the torn
// one. Writers need not serialise their appends: each write lands whole after
// the ones before it, and a line found glued to a torn one that was cut while
// this append was on its way is written again on a line of its own. A writer
// that looks while another's line is still being written takes it for a torn
// one and leaves a blank line, which readers of such files skip. A write that
// fails part-way (a full disk, a file-size limit) leaves no piece of the line:
// the file is cut back to where the append began, and the error is the one
// the system gave for the write that could not go on (EFBIG, ENOSPC…).
//
// Only a regular file is appended to (open_for_append): a FIFO, a socket, a
// device, a folder or a link at `path` is refused, nothing written, nothing
// blocked.
FileResult<void> append_line(const fs::path& path, std::string_view line, unsigned mode = 0666);
// The error a read or write of something other than a regular file gets; its
// text is "n'est pas un fichier ordinaire".
std::error_code not_regular_file();

// The cause of a failed read or write of `path` as shown to a person: for
// something that is not a regular file, "« {file name} » n'est pas un
// fichier ordinaire ({path})", naming the record; any other cause as
// error_text gives it.
std::string failure_text(const fs::path& path, const std::error_code& ec);

// Opens `path` for appending and reading, creating it with `mode` when it is
// absent, and keeps it only when it is a regular file: a FIFO (opened without
// waiting for a reader), socket, device, folder or symbolic link there (a
// dangling one included) gives not_regular_file(). The one open of every
// writer that appends records.
FileResult<Fd> open_for_append(const fs::path& path, unsigned mode = 0666);

// The same on a descriptor the caller opened with O_APPEND (and for reading,
// so that the byte before the line can be looked at) and keeps.
FileResult<void> append_line(int fd, std::string_view line);

// Calls `visit` with every entry of `dir` in the order the folder lists
// them. A folder that cannot be opened, or whose listing fails half-way, is
// an error: a part of a folder is never taken for the whole.
FileResult<void> for_each_entry(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& visit);

// The entries of `dir` whose extension is exactly `extension` (".state": so
// neither "x.state.bak" nor a bare ".state"), in the order the folder lists
// them; errors as in for_each_entry.
FileResult<std::vector<fs::path>> entries_with_extension(const fs::path& dir, std::string_view extension);

// A temporary file name beside `path`: ".<name>.<writer mark>.<unique id>.tmp",
// the writer's mark telling its process exactly (stale_files::ProcessMark).
fs::path temp_path_for(const fs::path& path);

// ---- folders reached through a descriptor, never by following a link ----
// A folder held open (O_DIRECTORY | O_NOFOLLOW) stays the same folder
// whatever is later put at its path: what is made, read and removed in it
// through the descriptor never lands in a folder a link names.

// Opens the folder `name` of the folder open at `dir_fd` (AT_FDCWD: `name`
// is a path) without following a link: a link there fails with ELOOP,
// anything else than a folder with ENOTDIR. The caller owns the descriptor.
FileResult<int> open_folder_at(int dir_fd, const fs::path& name);

// The whole content of the regular file `name` of the folder open at
// `dir_fd`, read as `read` does, the file opened without following a link
// (ELOOP for a link).
FileResult<std::string> read_at(int dir_fd, const fs::path& name, std::size_t max_bytes = kMaxFileBytes);

// The first `max_bytes` bytes of the file open at `fd`, read from its start
// whatever the descriptor's offset (the descriptor is left as it was).
FileResult<std::string> read_prefix(int fd, std::size_t max_bytes);
// At most `max_bytes` of an open file from byte `from` on.
FileResult<std::string> read_from(int fd, std::size_t from, std::size_t max_bytes);

// The names of the entries of the folder open at `dir_fd` ("." and ".."
// left out), in the order the folder lists them; a listing that fails
// half-way is an error.
FileResult<std::vector<std::string>> entry_names_at(int dir_fd);

// Removes everything in the folder open at `dir_fd` and leaves the folder:
// a link in it is removed as the link itself, a folder in it is opened
// without following and emptied before it goes. Failures are ignored.
void remove_contents_at(int dir_fd);

// Removes the folder held open at `folder_fd`: its content through the
// descriptor, then its entry `name` in the folder open at `parent_fd`
// (AT_FDCWD: `name` is a path), only while that entry is still the folder
// held (the same device and inode), never what took its place. Failures are
// ignored.
void remove_held_folder(int folder_fd, int parent_fd, const fs::path& name);

// The short upper-camel-case name of a file error's kind (NotFound,
// PermissionDenied, AlreadyExists, StorageFull, ...), as shown in messages.
std::string error_kind_name(const std::error_code& ec);

// The error's cause in French (syserr::text), as shown where the platform's
// message is passed on.
std::string error_text(const std::error_code& ec);

// "{what} ({error's kind}) : {cause} {place} « {folder} »": a refusal that
// names the cause a person can act on and the folder it concerns.
std::string refusal_text(std::string_view what, const std::error_code& ec, std::string_view place,
                         const fs::path& folder);

// What is at a path a folder is expected at: nothing (or a path under a
// file), something that is no folder, or a folder this user may list and
// enter; the system's error when it cannot be looked at or into.
enum class FolderState { Absent, NotFolder, Readable };
FileResult<FolderState> folder_state(const fs::path& path);

}  // namespace vorlane::files
