/*
 * Stores the outcome of each run as a small text file of "key=value" lines and reads such files
 * back, one by run id or the latest of them all. Writing and loading build the path with the same
 * two helpers, and the keys written by persist_receipt are the ones read_receipt asks for, so a
 * renamed key has to change on both sides. Reading is lenient: a missing or malformed number
 * becomes 0, and only a missing run id discards the file.
 */
#include "pilot/receipts.hpp"

#include <algorithm>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;

namespace {

// Bounds the project name alone; the other values are written at full length.
constexpr std::size_t kProjectChars = 80;

fs::path receipts_dir(const fs::path& root) { return root / "pilot" / "receipts"; }

// One value per line: a line break inside a value would make a line of its own.
std::string one_line(std::string_view value) {
    std::string out(value);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

std::string value_of(const std::vector<std::string_view>& lines, std::string_view key) {
    for (auto line : lines)
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
    return {};
}

// A receipt file read back; nothing when it holds no run id.
std::optional<PilotReceipt> read_receipt(const fs::path& path) {
    const std::string content = files::read_text_or_empty(path);
    const auto lines = text::lines(content);
    PilotReceipt r;
    r.run_id = value_of(lines, "run_id");
    if (r.run_id.empty()) return std::nullopt;
    r.agent = value_of(lines, "agent");
    r.project = value_of(lines, "project");
    r.reason = value_of(lines, "reason");
    // Anything but the exact word "true", a missing line included, reads as a failed run.
    r.success = value_of(lines, "success") == "true";
    r.turns = text::parse_u32(value_of(lines, "turns"), true).value_or(0);
    r.gate_runs = text::parse_u32(value_of(lines, "gate_runs"), true).value_or(0);
    r.finished_at = text::parse_u64(value_of(lines, "finished_at"), true).value_or(0);
    return r;
}

}  // namespace

std::optional<PilotReceipt> load_receipt(const fs::path& root, std::string_view run_id) {
    // The id becomes part of a file name, so it is checked before any path is built from it.
    if (!files::is_safe_name_part(run_id)) return std::nullopt;
    auto r = read_receipt(receipts_dir(root) / receipt_file_name(run_id));
    // The file must also name the run it was asked for, so a receipt copied or renamed to another
    // id is not taken for that run's.
    if (!r || r->run_id != run_id) return std::nullopt;
    return r;
}

std::string receipt_file_name(std::string_view run_id) { return std::string(run_id) + ".receipt"; }

Result<fs::path> persist_receipt(const fs::path& root, const PilotConfig& config, const PilotReport& report) {
    const fs::path dir = receipts_dir(root);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("création reçus : " + files::error_text(ec));
    const std::string project = text::take_chars(project_name(config.project_dir), kProjectChars);
    const std::string body = "run_id=" + one_line(report.run_id) + "\nagent=" + one_line(config.passport.agent) +
                             "\nproject=" + one_line(project) + "\nreason=" + std::string(report.reason.id()) +
                             "\nsuccess=" + (report.reason.success() ? "true" : "false") +
                             "\nturns=" + std::to_string(report.turns) +
                             "\ngate_runs=" + std::to_string(report.gate_runs) +
                             "\nfinished_at=" + std::to_string(message::now_stamp()) + "\n";
    // The name depends on the run id alone, so a second receipt for the same run goes to the same
    // path.
    const fs::path path = dir / receipt_file_name(report.run_id);
    if (auto w = files::write_atomic(path, body); !w) return fail("écriture reçu : " + files::error_text(w.error()));
    return path;
}

std::vector<PilotReceipt> list_receipts(const fs::path& root, std::size_t max) {
    std::vector<PilotReceipt> receipts;
    auto paths = files::entries_with_extension(receipts_dir(root), ".receipt");
    // A folder that cannot be listed gives an empty list, not an error.
    if (!paths) return receipts;
    for (const fs::path& path : *paths)
        if (auto r = read_receipt(path)) receipts.push_back(std::move(*r));
    // Newest first; receipts with equal times keep the order in which the files were listed, and
    // one whose time could not be read counts as 0 and sinks to the end.
    std::stable_sort(receipts.begin(), receipts.end(),
                     [](const PilotReceipt& a, const PilotReceipt& b) { return a.finished_at > b.finished_at; });
    // Cut only after sorting, so the oldest go: times 10, 30 and 20 with a max of 2 leave 30 and
    // 20.
    if (receipts.size() > max) receipts.resize(max);
    return receipts;
}

}  // namespace vorlane::pilot
