#pragma once
// What several desktop tests share: an application handle whose events go
// nowhere and whose dialogs are always declined, and git run in a folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "support/fixtures.hpp"

namespace vorlane::desktop::testing_app {

class NoEvents final : public EventSink {
public:
    void emit(std::string_view, const json::OrderedJson&) noexcept override {}
};

class NoConsent final : public ConsentDialog {
public:
    bool ask(const ConsentQuestion&) override { return false; }
};

// `git -C dir ARGS…`; a failure fails the test; its standard output.
inline std::string git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", dir.string()};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = testing::run_program("git", all);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace vorlane::desktop::testing_app
