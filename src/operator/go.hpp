#pragma once
// The user's conversational GO: it authorises exactly one execution of one
// exact request, bound by two digests to the project configuration and the
// set of workers that were approved, and claims the request. The same
// digests are checked again before an executor touches any agent.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "operator/availability.hpp"
#include "operator/execution.hpp"
#include "operator/request.hpp"
#include "operator/team.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/projects.hpp"

namespace vorlane::operator_execution {

struct AuthorizeResult {
    OperatorExecution execution;
    // True when the execution already bound to the request was returned.
    bool deduplicated = false;
};

// What an executor works under, computed now.
struct ExecutionContract {
    projects::ProjectProfile profile;
    std::filesystem::path project_root;  // canonical
    std::vector<operator_::OperatorTargetBinding> bindings;
};

// SHA-256 of "project-contract-v1" and seven fields of the profile, one a line.
std::string project_contract_digest(const projects::ProjectProfile& profile);
// SHA-256 of "operator-workers-v1" and the bound agents' names, sorted, one a
// line; the targets do not count.
std::string worker_contract_digest(const std::vector<operator_::OperatorTargetBinding>& bindings);

// Takes a fresh availability snapshot and authorises with it.
Result<AuthorizeResult> authorize(const config::Workspace& ws, std::string_view request_id,
                                  std::string_view request_sha256, std::string_view confirmation);
Result<AuthorizeResult> authorize_with_availability(const config::Workspace& ws, std::string_view request_id,
                                                    std::string_view request_sha256, std::string_view confirmation,
                                                    const operator_::OperatorAvailabilitySnapshot& snapshot);

// Checks that the request, the project and the workers are still those of
// the GO; takes a fresh availability snapshot. Changes nothing.
Result<ExecutionContract> revalidate_contract(const config::Workspace& ws, const OperatorExecution& execution,
                                              const operator_::OperatorRequest& request);
Result<ExecutionContract> revalidate_contract_with_availability(
    const config::Workspace& ws, const OperatorExecution& execution, const operator_::OperatorRequest& request,
    const operator_::OperatorAvailabilitySnapshot& snapshot);

}  // namespace vorlane::operator_execution
