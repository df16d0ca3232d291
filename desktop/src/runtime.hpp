#pragma once
// The asynchronous side of the desktop: a bounded pool of worker threads on
// which the long commands run, and the rule that turns a blocking job that
// failed abruptly into its command's "… interrompu : {}" text.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/result.hpp"

namespace vorlane::desktop {

// Threads are started on demand up to `max_threads`; jobs beyond that wait
// in arrival order. The destructor lets the running and queued jobs finish.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t max_threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The description of an exception that ended a job.
std::string failure_description(const std::exception_ptr& failure);

// Runs a command's blocking work. Its own failures come back unchanged; an
// exception escaping it becomes "{interrupted} : {description}".
template <class F>
auto run_blocking(std::string_view interrupted, F&& work) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(work)();
    } catch (...) {
        return fail(std::string(interrupted) + " : " + failure_description(std::current_exception()));
    }
}

}  // namespace vorlane::desktop
