#include "pilot/git_boundary_record.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;

// A boundary read back is the one written, bytes that are no UTF-8 included
// (Git names paths by their bytes); anything else is refused, never read as
// a boundary with nothing captured, which would take every change for the
// person's own.
class BoundaryRecord : public testing::TempWorkspace {};

TEST_F(BoundaryRecord, ReadsBackWhatItWroteAndRefusesAnythingElse) {
    testing::TempGitRepo r;
    r.write("src/lib.rs", "fn main() {}\n");
    r.write("notes/plan.md", "plan\n");
    r.commit_all("base");
    r.write("notes/\xff\xfe.txt", "déjà là\n");
    auto boundary = GitBoundary::read_only(r.path());
    ASSERT_TRUE(boundary) << boundary.error();
    ASSERT_EQ(boundary->snapshot.count("notes/\xff\xfe.txt"), 1u);
    const std::string bytes = encode_boundary(*boundary);
    const auto kept = decode_boundary(bytes);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->snapshot, boundary->snapshot);
    EXPECT_EQ(kept->index, boundary->index);

    r.write("notes/\xff\xfe.txt", "changé\n");
    r.write("notes/nouveau.txt", "x\n");
    const auto offending = kept->violations();
    ASSERT_TRUE(offending) << offending.error();
    // Named as the boundary names such a path, its bytes shown as U+FFFD.
    EXPECT_EQ(*offending, (std::vector<std::string>{"notes/nouveau.txt", "notes/\uFFFD\uFFFD.txt"}));

    const std::string refused[] = {
        "",
        bytes.substr(0, bytes.size() / 2),
        bytes + "x",
        "{\"project_dir\": \"/tmp\"}",
        encode_boundary(GitBoundary{}).substr(1),
    };
    for (const auto& b : refused) EXPECT_FALSE(decode_boundary(b)) << b.size();
}

}  // namespace
}  // namespace vorlane::pilot
