#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrun::core {

// The uids of the nodes whose hooks fired, oldest first, until someone drains them: at most
// kCapacity kept, the oldest dropped (and counted) past it, so that a hook that fires on every
// tick and nobody who asks cost a few KiB, not memory without end. The capacity is about
// ZeroMQ's default send high-water mark (1000 messages), past which a PUB socket drops
// announcements anyway. Not thread-safe: its owner's lock guards it.
class ReachedUids {
public:
    static constexpr std::size_t kCapacity = 1024;

    void push(std::uint32_t uid) {
        if (ring_.size() < kCapacity) {
            ring_.push_back(uid);  // grows only up to kCapacity, and only once hooks fire
            return;
        }
        ring_[oldest_] = uid;
        oldest_ = (oldest_ + 1) % kCapacity;
        ++dropped_;
    }

    // Everything kept, oldest first; empties the buffer.
    std::vector<std::uint32_t> take() {
        std::vector<std::uint32_t> taken;
        taken.reserve(ring_.size());
        for (std::size_t i = 0; i < ring_.size(); ++i) {
            taken.push_back(ring_[(oldest_ + i) % ring_.size()]);
        }
        ring_.clear();
        oldest_ = 0;
        return taken;
    }

    // How many were dropped unread since the tree was loaded.
    std::uint64_t dropped() const { return dropped_; }

private:
    std::vector<std::uint32_t> ring_;
    std::size_t oldest_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace kestrun::core
