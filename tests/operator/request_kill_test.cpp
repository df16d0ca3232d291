#include <gtest/gtest.h>

#include "operator/operator_fixtures.hpp"
#include "support/files.hpp"
#include "support/kill_at_random.hpp"
#include "support/text.hpp"

namespace vorlane::operator_ {
namespace {

using testing::make_request;
namespace fs = std::filesystem;

class RequestStoreKills : public testing::OperatorWorkspace {
protected:
    std::string write(std::uint64_t n) const {
        auto r = with_exclusive_lock(ws(), [&]() -> Result<void> {
            return persist_unlocked(ws(), make_request("k" + std::to_string(n)));
        });
        return r ? std::string() : r.error();
    }
};

// Writers of the Operator requests killed at random instants: the next write
// goes through at once, nothing acknowledged is missing, and the next write
// sweeps what the killed ones left (their temporary files and private lease
// folders).
TEST_F(RequestStoreKills, AKilledWriterNeverBlocksTheNextAndLeavesNothingBehind) {
    vorlane::testing::KillProbe probe;
    probe.rounds = vorlane::testing::kill_rounds(30);
    probe.write = [this](std::uint64_t n) { return write(n); };
    probe.read_back = [this] {
        std::set<std::uint64_t> held;
        for (const auto& r : list_unlocked(ws()))
            if (auto n = text::parse_u64(std::string_view(r.request_id).substr(1))) held.insert(*n);
        return held;
    };
    ASSERT_EQ(vorlane::testing::kill_writers_at_random(probe), "");

    ASSERT_EQ(write(1), "");  // this process's first write in the store
    const fs::path dir = requests_dir(ws());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp") left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    // Nor anything of the lease once its holder has released it.
    EXPECT_FALSE(fs::exists(dir / ".operator.lease"));
    EXPECT_FALSE(fs::exists(dir / ".operator.lease.d"));
}

}  // namespace
}  // namespace vorlane::operator_
