#pragma once
// The one French rendering of the system's error causes (errno values and
// the error codes built from them), used wherever vorlane shows a platform
// error to a person.

#include <string>
#include <string_view>
#include <system_error>

namespace vorlane::syserr {

// The cause named in French, e.g. "fichier ou dossier introuvable" for
// ENOENT; a value without a French name gives "erreur système N". Never
// the C library's English text.
std::string text(int errno_value);

// The same for an error code: errno values (generic or system category) by
// their French name, other categories by their own message.
std::string text(const std::error_code& ec);

// A cause another program passed on in the C library's words (tmux's
// "(Permission denied)"), in French when it is the text of a known errno
// value; any other text comes back unchanged.
std::string from_c_library_text(std::string_view cause);

}  // namespace vorlane::syserr
