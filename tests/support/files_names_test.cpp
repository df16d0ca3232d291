// Reading record text leniently and telling which names may stand in a file name.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/fixtures.hpp"

namespace vorlane::files {
namespace {

using vorlane::testing::TempDir;
using vorlane::testing::write_file;

TEST(FilesReadTextOrEmpty, EmptyForMissingOrNonUtf8Files) {
    TempDir dir;
    write_file(dir / "ok.txt", "texte é\n");
    // The byte 0xff occurs nowhere in valid UTF-8, so this one byte makes the whole text be
    // refused, the readable "a" included.
    write_file(dir / "bad.txt", "a\xff");
    EXPECT_EQ(read_text_or_empty(dir / "ok.txt"), "texte é\n");
    EXPECT_EQ(read_text_or_empty(dir / "bad.txt"), "");
    EXPECT_EQ(read_text_or_empty(dir / "missing.txt"), "");
    EXPECT_EQ(read_text_or_empty(dir.path()), "");  // a folder
}

// Only the exact names "." and ".." lead elsewhere, so "..x" is accepted. Slashes, control
// characters and the empty name are refused, while accented letters pass. The NUL case gives its
// length, 3, because a plain literal would end at "a" and be accepted.
TEST(FilesSafeNamePart, RefusesWhatCouldLeaveTheFolder) {
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"codex", true},           {"qwen2.5:latest@proj", true}, {"élève", true}, {"..x", true},
        {"", false},               {".", false},                  {"..", false},   {"../x", false},
        {"a/b", false},            {"/abs", false},               {"a\nb", false}, {"a\tb", false},
        {std::string("a\0b", 3), false}, {"a\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_name_part(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace vorlane::files
