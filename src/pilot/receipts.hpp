#pragma once
// Pilot receipts: the durable summary of one finished run, written by the
// callers of the loop under "<root>/pilot/receipts" and read back as history.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "pilot/loop.hpp"
#include "pilot/pilot_config.hpp"
#include "support/result.hpp"

namespace vorlane::pilot {

struct PilotReceipt {
    std::string run_id;
    std::string agent;
    std::string project;
    std::string reason;
    bool success = false;
    std::uint32_t turns = 0;
    std::uint32_t gate_runs = 0;
    std::uint64_t finished_at = 0;
};

// "<run id>.receipt": the name of a run's receipt in its folder.
std::string receipt_file_name(std::string_view run_id);

// Writes "<root>/pilot/receipts/<run id>.receipt" whole and returns its path.
Result<std::filesystem::path> persist_receipt(const std::filesystem::path& root, const PilotConfig& config,
                                              const PilotReport& report);

// The receipt of the run `run_id`, when one was written and reads back
// (a run id that cannot name a file has none).
std::optional<PilotReceipt> load_receipt(const std::filesystem::path& root, std::string_view run_id);

// The receipts, newest first (folder order among equal times), at most `max`.
// Never fails: what cannot be read is skipped or read as empty.
std::vector<PilotReceipt> list_receipts(const std::filesystem::path& root, std::size_t max);

}  // namespace vorlane::pilot
