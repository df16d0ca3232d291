#include "pilot/worker_profiles.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace vorlane::pilot {
namespace {

// What a client printed before it exited, as its dead pane shows it.
TEST(ExitedClientMessage, KeepsTheClientsOwnFirstParagraph) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Today's grok given an option it does not know (captured from grok-cli 0.0.34).
        {testing::read_file(testing::fixture("screens/real/grok-exited-unknown-option.txt")),
         "error: unknown option '--permission-mode'"},
        {"\n❌ Error: API key required. Set GROK_API_KEY environment variable\n\nPane is dead (status 1, Sun)\n",
         "❌ Error: API key required. Set GROK_API_KEY environment variable"},
        {"error: unexpected argument '--x' found\n  tip: use '-- --x'\n\nUsage: codex [OPTIONS]\n",
         "error: unexpected argument '--x' found tip: use '-- --x'"},
        {"un\ndeux\ntrois\nquatre\n", "un deux trois"},
        {"bip\x1b[31m rouge\n", "bip\\u001b[31m rouge"},
        {"Pane is dead (status 2, Sun Dec 13 01:35:28 2026)\n", ""},
        {"", ""},
    };
    for (const auto& [capture, message] : cases) EXPECT_EQ(exited_client_message(capture), message) << capture;

    const std::string long_line(400, 'e');
    const std::string cut = exited_client_message(long_line + "\n");
    EXPECT_EQ(cut, std::string(300, 'e') + "…");
}

}  // namespace
}  // namespace vorlane::pilot
