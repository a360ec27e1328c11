#include "trace/transition_ring.hpp"

#include <algorithm>

namespace kestrun::core {

TransitionRing::TransitionRing(std::size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {}

std::vector<TransitionRing::Record> TransitionRing::drain() {
    std::lock_guard<std::mutex> guard(read_lock_);
    const std::uint64_t published = published_.load(std::memory_order_acquire);
    const std::uint64_t oldest_kept = published > capacity_ ? published - capacity_ : 0;
    const std::uint64_t first = std::max(read_, oldest_kept);
    std::vector<Record> copied;
    copied.reserve(static_cast<std::size_t>(published - first));
    for (std::uint64_t index = first; index < published; ++index) {
        const Slot& slot = slots_[static_cast<std::size_t>(index % capacity_)];
        const std::uint32_t what = slot.what.load(std::memory_order_relaxed);
        copied.push_back({slot.stamp.load(std::memory_order_relaxed), what >> 8, static_cast<NodeStatus>(what & 0xff)});
    }
    // Records the writer claimed while we copied may have taken the places of the
    // oldest ones we copied: those are dropped.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t claimed = claimed_.load(std::memory_order_relaxed);
    const std::uint64_t intact = std::max(first, claimed > capacity_ ? claimed - capacity_ : 0);
    const std::size_t torn = static_cast<std::size_t>(std::min(intact, published) - first);
    copied.erase(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(torn));
    dropped_ += std::min(intact, published) - read_;
    read_ = published;
    return copied;
}

std::uint64_t TransitionRing::dropped() const {
    std::lock_guard<std::mutex> guard(read_lock_);
    // Also what was written over since the last drain.
    const std::uint64_t published = published_.load(std::memory_order_acquire);
    const std::uint64_t oldest_kept = published > capacity_ ? published - capacity_ : 0;
    return dropped_ + (oldest_kept > read_ ? oldest_kept - read_ : 0);
}

}  // namespace kestrun::core
