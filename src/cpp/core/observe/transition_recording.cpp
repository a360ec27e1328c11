#include "observe/transition_recording.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "status_objects.hpp"

namespace kestrun::core {

namespace {

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TransitionRecording::TransitionRecording(std::shared_ptr<TreeObservation> observation, long long capacity)
    : observation_(std::move(observation)) {
    if (capacity < 1 || static_cast<unsigned long long>(capacity) > kMaxCapacity) {
        throw py::value_error("record: capacity must be between 1 and " + std::to_string(kMaxCapacity) + ", not " +
                              std::to_string(capacity));
    }
    started_at_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    start_steady_ns_ = steady_ns();
    start_stamp_ = transition_stamp();
    ring_ = observation_->start_recording(static_cast<std::size_t>(capacity), slot_);
}

TransitionRecording::~TransitionRecording() { close(); }

void TransitionRecording::close() {
    if (slot_ >= 0) {
        observation_->stop_recording(slot_);
        slot_ = -1;
    }
}

py::list TransitionRecording::drain() {
    const std::vector<TransitionRing::Record> records = ring_->drain();
    py::list list(records.size());
    if (records.empty()) {
        return list;
    }
#if defined(__x86_64__) || defined(__i386__)
    // The stamps' rate, over the whole recording so far: at least 50 µs of it, for a
    // rate good to a few parts in ten thousand.
    std::uint64_t stamp_now;
    long long steady_now;
    do {
        stamp_now = transition_stamp();
        steady_now = steady_ns();
    } while (steady_now - start_steady_ns_ < 50000);
    const double ns_per_stamp =
        static_cast<double>(steady_now - start_steady_ns_) / static_cast<double>(stamp_now - start_stamp_);
#else
    const double ns_per_stamp = 1.0;
#endif
    const StatusObjects& statuses = StatusObjects::get();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TransitionRing::Record& record = records[i];
        // A writer that had not yet seen the recording start may stamp a record a
        // moment before it: that is time 0.
        const double ns = record.stamp > start_stamp_
                              ? static_cast<double>(record.stamp - start_stamp_) * ns_per_stamp
                              : 0.0;
        list[i] = py::make_tuple(static_cast<long long>(ns / 1000.0), record.uid, statuses.to_python(record.status));
    }
    return list;
}

}  // namespace kestrun::core
