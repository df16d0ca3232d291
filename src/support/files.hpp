#pragma once
// Whole-file reads and writes. State and record files are never written in
// place: a uniquely named temporary file in the same folder is written,
// fsynced and given its final mode, then renamed over the target, so a reader
// sees either the old content or the new one, never a mix or nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/result.hpp"

namespace vorlane::files {

namespace fs = std::filesystem;

inline constexpr unsigned kRecordMode = 0600;

FileResult<std::string> read(const fs::path& path);

// The file's text when it can be read and is valid UTF-8, else the empty text:
// for records whose readers treat a missing or damaged file as empty.
std::string read_text_or_empty(const fs::path& path);

// True when `name` may stand inside a single file name without leaving its
// folder or hiding characters: not empty, not "." or "..", no "/" and no
// control character.
bool is_safe_name_part(std::string_view name);

// The first `max_bytes` bytes of the file (all of it when shorter), read
// without loading the rest.
FileResult<std::string> read_prefix(const fs::path& path, std::size_t max_bytes);

// Like read_prefix, for files that others write: only a regular file is read
// (a FIFO, device or folder is refused with errc::invalid_argument, without
// ever blocking on it).
FileResult<std::string> read_regular_prefix(const fs::path& path, std::size_t max_bytes);

// Writes `data` to a new temporary file beside `path` and renames it over `path`.
FileResult<void> write_atomic(const fs::path& path, std::string_view data,
                              unsigned mode = kRecordMode);

// Like write_atomic, but first keeps the current file as "<path>.bak" by hard
// link (or copy when links are refused), so `path` itself never goes missing.
FileResult<void> write_atomic_keep_bak(const fs::path& path, std::string_view data,
                                       unsigned mode = kRecordMode);

// Creates `path` only if nothing exists there yet (O_EXCL), written whole and fsynced.
// True when a path is given and something exists there (links followed; a
// path that cannot be examined counts as absent). Runs, cancellable waits and
// long requests poll their stop or cancel file with this one test.
bool stop_requested(const std::optional<fs::path>& stop_file);

// Fails with errc::file_exists when something is there.
FileResult<void> create_exclusive(const fs::path& path, std::string_view data,
                                  unsigned mode = kRecordMode);

// Publishes `data` at `path` by writing a temporary file and renaming it into
// place without replacing an existing file (renameat2 RENAME_NOREPLACE).
FileResult<void> publish_new(const fs::path& path, std::string_view data,
                             unsigned mode = kRecordMode);

// Appends `data` with a single write(2) on an O_APPEND descriptor.
FileResult<void> append(const fs::path& path, std::string_view data, unsigned mode = 0666);

// The entries of `dir` whose extension is exactly `extension` (".state": so
// neither "x.state.bak" nor a bare ".state"), in the order the folder lists
// them. Entries that cannot be read are skipped; an unreadable folder is an error.
FileResult<std::vector<fs::path>> entries_with_extension(const fs::path& dir, std::string_view extension);

// A temporary file name beside `path`: ".<name>.<pid>.<unique id>.tmp".
fs::path temp_path_for(const fs::path& path);

// The short upper-camel-case name of a file error's kind (NotFound,
// PermissionDenied, AlreadyExists, StorageFull, ...), as shown in messages.
std::string error_kind_name(const std::error_code& ec);

// The error's system text, as shown where the platform's message is passed on.
std::string error_text(const std::error_code& ec);

}  // namespace vorlane::files
