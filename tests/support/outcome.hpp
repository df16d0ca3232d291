#pragma once
// Tables of cases that mix successes and refusals compare one text per case.

#include <string>

#include "support/result.hpp"

namespace vorlane::testing {

// The French message of a failed result, or the empty text on success.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string() : r.error();
}

}  // namespace vorlane::testing
