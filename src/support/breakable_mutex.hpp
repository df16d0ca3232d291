#pragma once
// A mutex around a value that is marked broken for good when its holder
// fails abruptly (an exception leaves while the lock is held). A broken mutex
// refuses every later use, so its callers answer their fixed
// "… indisponible" text instead of trusting a half-changed value.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vorlane::sync {

template <class T>
class BreakableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
            other.owner_ = nullptr;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class BreakableMutex;
        explicit Guard(BreakableMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        BreakableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The value under the lock, or none when the mutex is broken.
    std::optional<Guard> lock() {
        Guard guard(*this);
        if (broken_) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

private:
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    T value_{};
};

}  // namespace vorlane::sync
