#pragma once
// The `window` newest entries met while the ledger is read once, in listing
// order: newest first, equal times in file order. The heap orders small keys
// only; each value is moved once into its slot and once out, however often
// the heap reorders (an observation is a few hundred bytes of text: moving it
// at every step of a heap costs more than reading it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlane::usage_ledger {

template <class T>
class NewestWindow {
public:
    // Room for the whole window is set aside at once (a window is bounded):
    // its values never move while it fills.
    explicit NewestWindow(std::size_t window) : window_(window) {
        keys_.reserve(window);
        values_.reserve(window);
    }

    void offer(std::uint64_t recorded_at, std::size_t line, T&& value) {
        const Key key{recorded_at, line, 0};
        if (keys_.size() == window_) {
            if (window_ == 0 || !before(key, keys_.front())) return;
            std::pop_heap(keys_.begin(), keys_.end(), before);
            const std::size_t slot = keys_.back().slot;
            values_[slot] = std::move(value);
            keys_.back() = {recorded_at, line, slot};
        } else {
            keys_.push_back({recorded_at, line, values_.size()});
            values_.push_back(std::move(value));
        }
        std::push_heap(keys_.begin(), keys_.end(), before);
    }

    // The kept values in no particular order, for what counts them.
    const std::vector<T>& kept() const { return values_; }

    // The kept values in listing order; the window is left empty.
    std::vector<T> take() {
        std::sort(keys_.begin(), keys_.end(), before);
        std::vector<T> out;
        out.reserve(keys_.size());
        for (const Key& k : keys_) out.push_back(std::move(values_[k.slot]));
        keys_.clear();
        values_.clear();
        return out;
    }

private:
    struct Key {
        std::uint64_t recorded_at = 0;
        std::size_t line = 0;
        std::size_t slot = 0;
    };
    // Listing order; on the heap, the worst kept entry is on top.
    static bool before(const Key& a, const Key& b) {
        if (a.recorded_at != b.recorded_at) return a.recorded_at > b.recorded_at;
        return a.line < b.line;
    }

    std::size_t window_;
    std::vector<Key> keys_;
    std::vector<T> values_;
};

}  // namespace vorlane::usage_ledger
