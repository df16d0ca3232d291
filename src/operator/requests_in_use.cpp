#include "operator/request.hpp"

namespace vorlane::operator_ {

// No execution record exists yet in this build: no request is held by one.
std::set<std::string> requests_in_use(const config::Workspace&) { return {}; }

}  // namespace vorlane::operator_
