#pragma once
// What the two Operator stores share: one record per file in one folder,
// listed by reading every file, newest update first.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace vorlane::operator_ {

// The records of the files of `dir` whose extension is exactly `extension`
// (so ".bak", ".tmp" and other files are passed over) that `parse` accepts;
// files that cannot be read or parsed are skipped. Sorted by `updated_at`
// descending, then by the id (`id` member) descending in byte order; stable.
template <class Record, class Parse>
std::vector<Record> read_records(const std::filesystem::path& dir, std::string_view extension, Parse parse,
                                 std::string Record::*id) {
    std::vector<Record> out;
    auto entries = files::entries_with_extension(dir, extension);
    if (!entries) return out;
    for (const auto& path : *entries) {
        auto content = files::read(path);
        if (!content) continue;
        if (std::optional<Record> r = parse(*content)) out.push_back(std::move(*r));
    }
    std::stable_sort(out.begin(), out.end(), [id](const Record& a, const Record& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.*id > b.*id;
    });
    return out;
}

}  // namespace vorlane::operator_
