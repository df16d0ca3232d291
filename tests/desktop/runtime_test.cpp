// The worker pool of the long commands and the failure rule of blocking work.
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace vorlane::desktop {
namespace {

// Each test declares its pool last, so the pool joins its threads before the
// state their jobs captured goes away.
TEST(WorkerPool, AJobThatRunsLongDoesNotHoldTheOthersBack) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> long_started;
    std::promise<int> a, b, c;
    WorkerPool pool(4);
    pool.submit([&] {
        long_started.set_value();
        released.wait();
    });
    long_started.get_future().wait();
    // Three short jobs submitted at once each get a thread while the long one waits.
    pool.submit([&] { a.set_value(1); });
    pool.submit([&] { b.set_value(2); });
    pool.submit([&] { c.set_value(3); });
    EXPECT_EQ(a.get_future().get() + b.get_future().get() + c.get_future().get(), 6);
    release.set_value();
}

TEST(WorkerPool, JobsBeyondTheBoundWaitTheirTurn) {
    std::vector<int> order;
    std::promise<void> done;
    WorkerPool pool(1);
    pool.submit([&] { order.push_back(1); });
    pool.submit([&] { order.push_back(2); });
    pool.submit([&] {
        order.push_back(3);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(BlockingWork, AnAbruptFailureBecomesTheCommandsText) {
    const auto failed = run_blocking("diagnostic runtime interrompu", []() -> Result<int> {
        throw std::runtime_error("plus de mémoire");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "diagnostic runtime interrompu : plus de mémoire");
    const auto refused = run_blocking("x interrompu", []() -> Result<int> { return fail("refus du corps"); });
    EXPECT_EQ(refused.error(), "refus du corps");
    EXPECT_EQ(*run_blocking("x interrompu", []() -> Result<int> { return 7; }), 7);
}

}  // namespace
}  // namespace vorlane::desktop
