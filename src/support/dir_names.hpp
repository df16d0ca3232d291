#pragma once
// The names of a folder, listed without building a path for each: for the
// folders that hold one file per record, where the listing is the cost.

#include <filesystem>
#include <functional>
#include <string_view>

#include "support/result.hpp"

namespace vorlane::files {

// Calls `visit` with each entry's name ("." and ".." left out) and whether it
// is a regular file (a symbolic link is not, whatever it points to). Fails
// with the error of opening or reading the folder; a listing that fails
// midway is refused as a whole.
FileResult<void> for_each_name(const std::filesystem::path& dir,
                               const std::function<void(std::string_view name, bool regular)>& visit);

}  // namespace vorlane::files
