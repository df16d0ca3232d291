#pragma once
// What the consultation records before it types anything into a pane: the
// nonce of each bound agent's team prompt. An executor killed at any instant
// after that leaves a record from which its successor knows which prompt may
// be in each pane, so that it takes the reply the client gave (or is still
// giving) rather than prompting the client a second time.
//
// "<executions folder>/.<id>.prompts", one JSON object of agent names to
// nonces, written whole; ids and nonces only, never a pane or a text. It
// lives as long as the consultation: sealing or ending the execution removes
// it, and the consultation's baseline with it.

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
// consultation, else a fresh one. The record holds them all, durably, before
// this returns; an error when it cannot be read or written ("relevé des
// prompts de consultation illisible", or the system's text).
Result<std::map<std::string, std::string>> record_consultation_prompts(const std::filesystem::path& root,
                                                                       std::string_view execution_id,
                                                                       const std::vector<std::string>& agents);

// The read-only Git boundary of the consultation, taken once, before its
// first prompt: "<executions folder>/.<id>.baseline", written whole and
// durably before this returns. Every later run of the consultation (its
// executor killed and taken over, however many times) reads that one back
// rather than taking another, so that a write made while no executor
// watched is still a change. Errors: the boundary's own, the system's text,
// or "ligne de base de la consultation illisible" (also when it was taken
// of another folder than `project_root`).
Result<pilot::GitBoundary> consultation_baseline(const std::filesystem::path& root, std::string_view execution_id,
                                                 const std::filesystem::path& project_root);

std::filesystem::path consultation_baseline_path(const std::filesystem::path& root, std::string_view execution_id);

// Removes the records of the consultation, its prompts and its baseline
// (errors ignored).
void forget_consultation_prompts(const std::filesystem::path& root, std::string_view execution_id);

}  // namespace vorlane::operator_execution
