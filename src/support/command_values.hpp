#pragma once
// What every command of the front end shares, kept in the core because both
// programs read option values the same way.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vorlane {

// The outcome of a command: success, or an error whose display text is exactly
// its French message.
using CmdResult = Result<void>;

// The error value carrying one French message.
std::unexpected<std::string> io_other(std::string message);

// Writes `usage` and a newline on standard error and returns the error that
// makes the entry exit with status 1 without adding "erreur : ".
std::unexpected<std::string> usage_exit(std::string_view usage);
// The error that makes the entry exit with status 1 and print nothing more:
// the command has already shown why it failed.
std::unexpected<std::string> quiet_failure();
// True for the error that usage_exit and quiet_failure return.
bool is_usage_exit(const std::string& error);

// The sender identity of bus messages: VORLANE_ME when set and valid UTF-8
// (unchanged, even empty), else "zudar".
std::string me();

// An unsigned decimal option value: optional leading "+", then digits only,
// no overflow. Fails with "valeur invalide pour {} : {}".
Result<std::uint64_t> parse_num(std::string_view value, std::string_view option);
// The 32-bit form, always for "--max-turns".
Result<std::uint32_t> parse_num_u32(std::string_view value);

// A monthly amount typed by a person ("19,9", "19.90", "12.", "20") in minor
// units: digits, then at most two decimals after "." or ",", no sign, no
// thousands separator. "montant mensuel invalide" for anything else,
// "montant mensuel trop élevé" when it does not fit 64 bits in minor units.
Result<std::uint64_t> parse_monthly_minor(std::string_view value);

}  // namespace vorlane
