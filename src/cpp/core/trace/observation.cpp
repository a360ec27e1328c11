#include "trace/observation.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestrun::core {

const char* kind_name(NodeKind kind) {
    switch (kind) {
        case NodeKind::ACTION:
            return "Action";
        case NodeKind::CONDITION:
            return "Condition";
        case NodeKind::CONTROL:
            return "Control";
        case NodeKind::DECORATOR:
            return "Decorator";
        case NodeKind::SUBTREE:
            return "SubTree";
    }
    return "Action";
}

namespace {

long long steady_to_epoch_offset_ns() {
    using namespace std::chrono;
    const long long steady = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    const long long wall = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return wall - steady;
}

}  // namespace

TreeObservation::TreeObservation(std::string main_tree_id, std::vector<NodeInfo> nodes)
    : tree_id_(std::move(main_tree_id)),
      nodes_(std::move(nodes)),
      epoch_offset_ns_(steady_to_epoch_offset_ns()) {}

TreeObservation::TickInfo TreeObservation::tick_info() const {
    TickInfo info;
    info.ticking = ticking_.load(std::memory_order_acquire);
    info.current = info.ticking ? current_.load(std::memory_order_relaxed) : 0;
    info.tick_count = tick_count_.load(std::memory_order_relaxed);
    const long long began = last_began_ns_.load(std::memory_order_relaxed);
    if (began >= 0) {
        info.last_tick_began = static_cast<double>(began + epoch_offset_ns_) / 1e9;
    }
    const long long took = last_duration_ns_.load(std::memory_order_relaxed);
    if (took >= 0) {
        info.last_tick_seconds = static_cast<double>(took) / 1e9;
    }
    return info;
}

std::shared_ptr<TransitionRing> TreeObservation::start_recording(std::size_t capacity, int& slot) {
    auto ring = std::make_shared<TransitionRing>(capacity);
    std::lock_guard<std::mutex> guard(recording_lock_);
    free_retired_locked();
    for (int i = 0; i < kMaxRecordings; ++i) {
        if (!owned_[i]) {
            owned_[i] = ring;
            rings_[i].store(ring.get(), std::memory_order_seq_cst);
            extra_work_.fetch_or(1u << (kRecordingShift + i), std::memory_order_release);
            slot = i;
            return ring;
        }
    }
    throw std::runtime_error("record: " + std::to_string(kMaxRecordings) + " recordings of tree '" + tree_id_ +
                             "' are running already (close one first)");
}

void TreeObservation::stop_recording(int slot) {
    std::lock_guard<std::mutex> guard(recording_lock_);
    if (slot < 0 || slot >= kMaxRecordings || !owned_[slot]) {
        return;
    }
    extra_work_.fetch_and(~(1u << (kRecordingShift + slot)), std::memory_order_release);
    rings_[slot].store(nullptr, std::memory_order_seq_cst);
    // The writer reads the ring's place after it said it was inside (both seq_cst):
    // if it is not inside now, it will find the place empty.
    if (writing_.load(std::memory_order_seq_cst)) {
        retired_.push_back({std::move(owned_[slot]), left_.load(std::memory_order_acquire)});
    }
    owned_[slot].reset();
    free_retired_locked();
}

void TreeObservation::free_retired_locked() {
    if (retired_.empty()) {
        return;
    }
    const bool writing = writing_.load(std::memory_order_seq_cst);
    const std::uint64_t left = left_.load(std::memory_order_acquire);
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [&](const Retired& one) { return !writing || left > one.left; }),
                   retired_.end());
}

}  // namespace kestrun::core
