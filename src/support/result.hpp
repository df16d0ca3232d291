#pragma once
// The one error convention of the code base: a value, or a French message.

#include <expected>
#include <string>
#include <system_error>

namespace vorlane {

template <class T>
using Result = std::expected<T, std::string>;

// File operations that hand the platform's error back unchanged.
template <class T>
using FileResult = std::expected<T, std::error_code>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace vorlane
