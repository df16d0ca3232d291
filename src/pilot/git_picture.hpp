#pragma once
// Taking the Git boundary's pictures: what one path holds, and what a Git
// folder holds, each file read only when its identity no longer tells.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pilot/git_boundary.hpp"

namespace vorlane::pilot::boundary {

enum class ObjectFormat { None, Sha1, Sha256 };

// One path as the boundary sees it: its fingerprint and, when an object
// format is given, how Git would name its content ("f:" or "l:" and the
// blob id) had it been committed as it is.
struct Observation {
    PathFingerprint print;
    std::optional<std::string> content;
    bool present = false;  // something is there, readable or not
    bool folder = false;
};

// Reads the path itself (a link is not followed). With `known`, a file whose
// identity is still the one `known` records is not read again (and no
// content is named). Gives up with a Missing print once a stop is asked.
Observation observe(const std::filesystem::path& path, ObjectFormat format, const PathFingerprint* known = nullptr);

// Every path under each of `roots` (absolute), each root included, by its
// absolute path: its kind, mode and identity, and for a file whose bytes
// decide something (see `content_read`), its content, read again only when
// its identity changed since `known`. A pipe or a device is never opened.
// Nothing but the pictured paths is read. Empty, with `stopped` set, once a
// stop is asked.
using Picture = std::map<std::string, PathFingerprint>;
Picture take_picture(const std::vector<std::filesystem::path>& roots, const Picture* known, bool& stopped);

// The id of every object a pack's index file (version 2) names, one after the
// other in binary; nothing when the file is no such index.
std::optional<std::string> pack_index_ids(const std::filesystem::path& index_file, ObjectFormat format);

}  // namespace vorlane::pilot::boundary
