#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "node_status.hpp"

namespace kestrun::core {

// The time stamp of a transition, as cheap as the machine makes it: the time-stamp
// counter on x86 (steady across cores where the kernel uses it as its clock), the
// steady clock's nanoseconds elsewhere. Readers turn stamps into microseconds.
inline std::uint64_t transition_stamp() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// A bounded ring of status transitions with one writer (the tick) and any number of
// readers taking turns. The writer never allocates, locks or waits: when the ring is
// full it writes over the oldest record, and a reader that finds a record written
// over while it copied it drops it and counts it.
class TransitionRing {
public:
    struct Record {
        std::uint64_t stamp;
        std::uint32_t uid;
        NodeStatus status;
    };

    explicit TransitionRing(std::size_t capacity);

    // The tick's side.
    void push(std::uint64_t stamp, std::uint32_t uid, NodeStatus status) noexcept {
        const std::uint64_t index = written_;
        // Announced before the slot is written: a reader who then sees the slot's new
        // contents also sees that it was claimed (the fences pair up).
        claimed_.store(index + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        Slot& slot = slots_[position_];
        slot.stamp.store(stamp, std::memory_order_relaxed);
        slot.what.store(uid << 8 | static_cast<std::uint32_t>(status), std::memory_order_relaxed);
        if (++position_ == capacity_) {
            position_ = 0;
        }
        written_ = index + 1;
        published_.store(index + 1, std::memory_order_release);
    }

    // A reader's side: every record since the last drain, oldest first; the records
    // lost meanwhile are added to dropped().
    std::vector<Record> drain();
    std::uint64_t dropped() const;
    std::size_t capacity() const { return capacity_; }

private:
    struct Slot {
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<std::uint32_t> what{0};
    };

    const std::size_t capacity_;
    std::unique_ptr<Slot[]> slots_;
    // The writer's own counters.
    std::uint64_t written_ = 0;
    std::size_t position_ = 0;
    std::atomic<std::uint64_t> claimed_{0};
    std::atomic<std::uint64_t> published_{0};
    // The readers' side.
    mutable std::mutex read_lock_;
    std::uint64_t read_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace kestrun::core
