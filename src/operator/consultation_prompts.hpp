#pragma once
// What the consultation records before it types anything into a pane: the
// nonce of each bound agent's team prompt. An executor killed at any instant
// after that leaves a record from which its successor knows which prompt may
// be in each pane, so that it takes the reply the client gave (or is still
// giving) rather than prompting the client a second time.
//
// "<executions folder>/.<id>.prompts", one JSON object written whole: the
// SHA-256 of the consultation's saved baseline ("baseline_sha256") and the
// agents' nonces ("nonces"); ids, nonces and a digest only, never a pane or a
// text. It lives as long as the consultation: sealing or ending the
// execution removes it, and the consultation's baseline with it.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/git_boundary.hpp"
#include "support/result.hpp"

namespace vorlane::operator_execution {

std::filesystem::path consultation_prompts_path(const std::filesystem::path& root, std::string_view execution_id);

// The nonce of each of `agents`: the one recorded by an earlier run of the
// consultation, else a fresh one. The record, tied to the baseline whose
// digest is `baseline_sha256`, holds them all, durably, before this returns;
// an error when it cannot be read or written ("relevé des prompts de
// consultation illisible", or the system's text).
Result<std::map<std::string, std::string>> record_consultation_prompts(const std::filesystem::path& root,
                                                                       std::string_view execution_id,
                                                                       const std::vector<std::string>& agents,
                                                                       std::string_view baseline_sha256);

// The read-only Git boundary of the consultation, taken once, before its
// first prompt: "<executions folder>/.<id>.baseline", a first line naming
// its execution ({"execution_id": …}) then the boundary's bytes, written
// whole and durably before this returns. Every later run of the consultation
// (its executor killed and taken over, however many times) reads that one
// back rather than taking another, so that a write made while no executor
// watched is still a change.
//
// Once the consultation's prompts may have gone out (its prompts record is
// there, or `prompts_may_be_out` when the caller knows the consultation had
// begun) no baseline is ever taken again: the saved one is the only judge,
// and without it the consultation can no longer be checked. A saved file
// that is a link or not a regular file, that names another execution, or
// whose digest is not the one its prompts record holds, is refused, named.
// Errors: those, the boundary's own, the system's text, or "ligne de base
// de la consultation illisible" (also when it was taken of another folder
// than `project_root`).
struct ConsultationBaseline {
    pilot::GitBoundary boundary;
    // The SHA-256 (hex) of the saved file's bytes.
    std::string sha256;
};
Result<ConsultationBaseline> consultation_baseline(const std::filesystem::path& root, std::string_view execution_id,
                                                   const std::filesystem::path& project_root,
                                                   bool prompts_may_be_out);

std::filesystem::path consultation_baseline_path(const std::filesystem::path& root, std::string_view execution_id);

// Removes the records of the consultation, its prompts and its baseline
// (errors ignored).
void forget_consultation_prompts(const std::filesystem::path& root, std::string_view execution_id);

}  // namespace vorlane::operator_execution
