#pragma once

#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

#include "trace/observation.hpp"
#include "trace/transition_ring.hpp"

namespace kestrun::core {

namespace py = pybind11;

// One recording of a tree's transitions (TransitionRecording): the tick writes into
// its ring, any thread drains it. Closing it (or dropping it) stops the writes; what
// was recorded before can still be drained.
class TransitionRecording {
public:
    TransitionRecording(std::shared_ptr<TreeObservation> observation, long long capacity);
    ~TransitionRecording();
    TransitionRecording(const TransitionRecording&) = delete;
    TransitionRecording& operator=(const TransitionRecording&) = delete;

    long long started_at_us() const { return started_at_us_; }
    // [(µs since started_at_us, uid, status)], oldest first.
    py::list drain();
    std::uint64_t dropped() const { return ring_->dropped(); }
    void close();

    static constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

private:
    std::shared_ptr<TreeObservation> observation_;
    std::shared_ptr<TransitionRing> ring_;
    int slot_ = -1;
    long long started_at_us_;
    // Stamps to microseconds: the stamp and the steady clock side by side at the start;
    // each drain measures the stamps' rate against the steady clock since then.
    std::uint64_t start_stamp_;
    long long start_steady_ns_;
};

}  // namespace kestrun::core
