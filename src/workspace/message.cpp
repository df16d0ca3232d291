#include "workspace/message.hpp"

#include <chrono>

namespace vorlane::message {

std::atomic<std::uint64_t> SEQ{0};

std::uint64_t now_nanos() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::uint64_t now_stamp() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t unique_id() {
    const std::uint64_t now = now_nanos();
    std::uint64_t prev = SEQ.load();
    while (true) {
        const std::uint64_t candidate = now > prev ? now : prev + 1;
        if (SEQ.compare_exchange_weak(prev, candidate)) return candidate;
    }
}

}  // namespace vorlane::message
