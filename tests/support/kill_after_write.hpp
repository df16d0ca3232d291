#pragma once
// A process killed (SIGKILL) right after one of its writes, on a condition:
// the file just written holds what that write put there. Every record of the
// stores is swapped in by a rename and every journal or ledger line is
// appended and closed; in a test program that uses this, both calls are seen
// the moment they return, so that no later write slips in before the kill.
// They pass straight through in any process that did not arm the kill.

#include <filesystem>
#include <functional>
#include <string_view>

namespace vorlane::testing {

using WriteReached = std::function<bool(const std::filesystem::path& written)>;

// Runs `work` in a forked child that dies right after the first write for
// which `reached` holds; true when it died there, false when `work` ended
// without reaching it.
bool killed_after_write(const WriteReached& reached, const std::function<void()>& work);

// Runs `arm`, then `work`, in a forked child that dies with its parent;
// true when the child ended killed by SIGKILL. What arms a kill seam.
bool killed_in_child(const std::function<void()>& arm, const std::function<void()>& work);

// Whether `file` can be read and holds `needle`.
bool file_holds(const std::filesystem::path& file, std::string_view needle);

}  // namespace vorlane::testing
