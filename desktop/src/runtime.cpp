#include "runtime.hpp"

#include <stdexcept>

namespace vorlane::desktop {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Each idle thread takes one queued job; a job more than there are
        // idle threads gets a thread of its own while the bound allows.
        if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
            threads_.emplace_back([this] { work(); });
            return;
        }
    }
    ready_.notify_one();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (jobs_.empty()) {
            if (stopping_) return;
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        // A job answers its own failures; nothing may escape the thread.
        try {
            job();
        } catch (...) {
        }
        lock.lock();
    }
}

std::string failure_description(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "échec inattendu du travailleur";
    }
}

}  // namespace vorlane::desktop
