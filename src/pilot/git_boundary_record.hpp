#pragma once
// A captured Git boundary kept as bytes, and read back: work that spans
// several processes (an executor killed and resumed) judges every change
// against the one boundary taken at its start, never against a later
// capture that would already hold what was written meanwhile.
//
// The bytes are CBOR, every text a byte string (paths, Git's index and
// configuration are bytes, not always UTF-8); nothing of the boundary is
// left out, nested repositories' own boundaries included.

#include <optional>
#include <string>
#include <string_view>

#include "pilot/git_boundary.hpp"

namespace vorlane::pilot {

std::string encode_boundary(const GitBoundary& boundary);

// None when the bytes are not a boundary this module wrote (cut short,
// another format, repositories nested deeper than any capture makes them).
std::optional<GitBoundary> decode_boundary(std::string_view bytes);

}  // namespace vorlane::pilot
