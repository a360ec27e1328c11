#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node_status.hpp"
#include "trace/node_hooks.hpp"
#include "trace/transition_ring.hpp"

namespace kestrun::core {

struct Tree;
class TreeDescription;
class ActionCallWrapper;  // actions/action_calls.hpp

enum class NodeKind : std::uint8_t { ACTION, CONDITION, CONTROL, DECORATOR, SUBTREE };

const char* kind_name(NodeKind kind);

using Shown = std::uint8_t;

// What a node shows to observers: its status, and for an IDLE node the status it
// had before (Groot2's encoding: 0..4 the status, 10 + s an IDLE node that was s).
// One byte, so a reader on another thread always sees a status and its `was`
// from the same write.
inline Shown shown_status(NodeStatus before, NodeStatus now) {
    return now != NodeStatus::IDLE ? static_cast<Shown>(now) : static_cast<Shown>(10 + static_cast<int>(before));
}

// What observers may read of one loaded tree from any thread, at any time, without
// the engine's lock and without the worker's help. The tick writes it with atomic
// stores only; observers share it (shared_ptr), so it outlives the tree it describes.
class TreeObservation {
public:
    // The names are the node's own: read them under the same rule as shown().
    struct NodeInfo {
        std::uint32_t uid;
        std::uint32_t parent_uid;  // 0 for the root
        const std::string* name;
        const std::string* id;
        NodeKind kind;
    };

    TreeObservation(std::string main_tree_id, std::vector<NodeInfo> nodes);

    const std::string& tree_id() const { return tree_id_; }
    const std::vector<NodeInfo>& nodes() const { return nodes_; }
    // The nodes' full paths in uid order (set once, before the tree first ticks).
    const std::vector<std::string>& paths() const { return paths_; }
    void set_paths(std::vector<std::string> paths) { paths_ = std::move(paths); }
    std::size_t size() const { return nodes_.size(); }

    // What the node with this uid (1-based) shows. The slots are the nodes' own, so
    // read them only with the GIL held, after alive() said true, and without letting
    // the GIL go in between: a tree is destroyed with the GIL held, and it says it has
    // stopped before any of its nodes goes.
    Shown shown(std::uint32_t uid) const { return slots_[uid - 1]->load(std::memory_order_acquire); }
    void set_slots(std::vector<const std::atomic<Shown>*> slots, const Tree& tree) {
        slots_ = std::move(slots);
        tree_ = &tree;
    }

    // The uid of the deepest node whose tick is in progress (0 between ticks).
    void set_current(std::uint32_t uid) { current_.store(uid, std::memory_order_relaxed); }
    std::uint32_t current() const { return current_.load(std::memory_order_relaxed); }

    // Around each tick of the root, on the ticking thread.
    void begin_tick() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        tick_began_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        last_began_ns_.store(tick_began_ns_, std::memory_order_relaxed);
        ticking_.store(true, std::memory_order_release);
    }
    void end_tick(long long tick_count) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const long long end = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        last_duration_ns_.store(end - tick_began_ns_, std::memory_order_relaxed);
        tick_count_.store(tick_count, std::memory_order_relaxed);
        current_.store(0, std::memory_order_relaxed);
        ticking_.store(false, std::memory_order_release);
    }

    struct TickInfo {
        long long tick_count;
        bool ticking;
        std::uint32_t current;
        std::optional<double> last_tick_began;  // epoch seconds
        std::optional<double> last_tick_seconds;
    };
    TickInfo tick_info() const;

    // How the tree was written, for observers (observe/tree_description.hpp): set once,
    // when the tree is built, before any observer sees it.
    TreeDescription& description() const { return *description_; }
    void set_description(std::shared_ptr<TreeDescription> description) { description_ = std::move(description); }

    // The tree itself, for its blackboards: the same rule as for shown() (the GIL
    // held throughout, after alive() said true).
    const Tree& tree() const { return *tree_; }

    // Native values are written without the GIL only by a tick that runs without it;
    // such a tick and a reader of the blackboards keep out of each other's way. The
    // tick waits (for a reader's copy, microseconds) only while a reader is inside.
    void begin_native_writes() {
        in_native_writes_ = true;
        lockless_.store(true, std::memory_order_seq_cst);
        while (board_readers_.load(std::memory_order_seq_cst) > 0) {
            lockless_.store(false, std::memory_order_seq_cst);
            while (board_readers_.load(std::memory_order_acquire) > 0) {
                std::this_thread::yield();
            }
            lockless_.store(true, std::memory_order_seq_cst);
        }
    }
    void end_native_writes() {
        in_native_writes_ = false;
        lockless_.store(false, std::memory_order_release);
    }

    NodeHooks& hooks() { return hooks_; }

    // What wraps the calls of the tree's Python actions, if anything (kActionCalls says
    // whether). Both with the GIL held: every action call holds it.
    std::shared_ptr<ActionCallWrapper> action_calls() const { return action_calls_; }
    void set_action_calls(std::shared_ptr<ActionCallWrapper> wrapper) {
        action_calls_ = std::move(wrapper);
        if (action_calls_) {
            extra_work_.fetch_or(kActionCalls, std::memory_order_release);
        } else {
            extra_work_.fetch_and(~kActionCalls, std::memory_order_release);
        }
    }
    // On the ticking thread: the hook at (uid, position), if one is set. A paused node
    // lets blackboard readers in meanwhile.
    std::optional<NodeStatus> fire_hook(std::uint32_t uid, int position) {
        const bool native = in_native_writes_;
        if (native) {
            end_native_writes();
        }
        const std::optional<NodeStatus> given = hooks_.fire(uid, position);
        if (native) {
            begin_native_writes();
        }
        return given;
    }
    // A reader says it is there, then waits for the end of the tick in progress, if it
    // runs without the GIL (until lockless() is false); ticks after it wait for the reader.
    void begin_board_read() { board_readers_.fetch_add(1, std::memory_order_seq_cst); }
    bool lockless() const { return lockless_.load(std::memory_order_seq_cst); }
    void end_board_read() { board_readers_.fetch_sub(1, std::memory_order_release); }

    bool alive() const { return alive_.load(std::memory_order_acquire); }
    // Says the tree has stopped, then waits for the status readers inside (they read a few
    // bytes and never wait): after it returns, no reader touches a node of the tree. The
    // GIL is held here (trees are destroyed with it); the readers hold none, so the wait
    // lasts only their read.
    void mark_stopped() {
        alive_.store(false, std::memory_order_seq_cst);
        while (status_readers_.load(std::memory_order_seq_cst) > 0) {
            std::this_thread::yield();
        }
    }
    // A reader of the status bytes that holds no GIL: between a true begin_status_read()
    // and end_status_read(), shown() is safe without the GIL (the tree waits to go).
    bool begin_status_read() {
        status_readers_.fetch_add(1, std::memory_order_seq_cst);
        if (!alive_.load(std::memory_order_seq_cst)) {
            status_readers_.fetch_sub(1, std::memory_order_release);
            return false;
        }
        return true;
    }
    void end_status_read() { status_readers_.fetch_sub(1, std::memory_order_release); }

    // What the tick must do besides storing statuses: one relaxed load per change tells
    // it (bits kRecordingShift.. are the recordings running, one bit each).
    static constexpr int kMaxRecordings = 16;
    static constexpr int kRecordingShift = 16;
    static constexpr std::uint32_t kHooksActive = 1;
    static constexpr std::uint32_t kActionCalls = 2;  // action_calls() is set
    std::uint32_t extra_work() const { return extra_work_.load(std::memory_order_relaxed); }

    // On the ticking thread, for a change of status while some recording runs. Kept out
    // of line, so that the tick's own code stays as small as it was without recordings.
    __attribute__((noinline)) void record(std::uint32_t uid, NodeStatus status, std::uint32_t work) {
        const std::uint64_t stamp = transition_stamp();
        for (std::uint32_t running = work >> kRecordingShift; running != 0; running &= running - 1) {
            // seq_cst pairs with stop_recording: a ring it took out is never written after it looked.
            TransitionRing* ring = rings_[__builtin_ctz(running)].load(std::memory_order_seq_cst);
            if (ring != nullptr) {
                ring->push(stamp, uid, status);
            }
        }
    }

    // Brackets everything on the ticking thread that may change statuses (a tick of the
    // root, a reset): a ring taken out while the writer is inside is freed only once it
    // has left.
    void enter_writing() { writing_.store(true, std::memory_order_seq_cst); }
    void leave_writing() {
        left_.store(left_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        writing_.store(false, std::memory_order_release);
    }

    // Observer side: a new ring of `capacity` records the tick writes to from now on;
    // `slot` receives its place for stop_recording. RuntimeError when kMaxRecordings run.
    std::shared_ptr<TransitionRing> start_recording(std::size_t capacity, int& slot);
    void stop_recording(int slot);

private:
    void free_retired_locked();

    std::string tree_id_;
    std::vector<NodeInfo> nodes_;
    std::vector<std::string> paths_;
    std::vector<const std::atomic<Shown>*> slots_;
    const Tree* tree_ = nullptr;
    std::atomic<int> board_readers_{0};
    std::atomic<int> status_readers_{0};
    std::atomic<bool> lockless_{false};
    std::shared_ptr<TreeDescription> description_;
    // Steady clock against the wall clock, taken once: a tick reads only the steady one.
    long long epoch_offset_ns_;
    long long tick_began_ns_ = 0;  // the ticking thread's own copy
    std::atomic<long long> last_began_ns_{-1};
    std::atomic<long long> last_duration_ns_{-1};
    std::atomic<long long> tick_count_{0};
    std::atomic<std::uint32_t> current_{0};
    std::atomic<bool> ticking_{false};
    std::atomic<bool> alive_{true};

    std::atomic<std::uint32_t> extra_work_{0};
    NodeHooks hooks_{nodes_.size(), extra_work_, kHooksActive};
    std::shared_ptr<ActionCallWrapper> action_calls_;
    bool in_native_writes_ = false;  // the ticking thread's own
    std::atomic<TransitionRing*> rings_[kMaxRecordings] = {};
    std::atomic<bool> writing_{false};
    std::atomic<std::uint64_t> left_{0};
    // Observer side, under recording_lock_: the rings in use, and those taken out
    // while the writer was inside (with how often it had left by then).
    std::mutex recording_lock_;
    std::shared_ptr<TransitionRing> owned_[kMaxRecordings];
    struct Retired {
        std::shared_ptr<TransitionRing> ring;
        std::uint64_t left;
    };
    std::vector<Retired> retired_;
};

// Brackets a stretch of the ticking thread that may change statuses.
class WritingStatuses {
public:
    explicit WritingStatuses(TreeObservation& observation) : observation_(observation) {
        observation_.enter_writing();
    }
    ~WritingStatuses() { observation_.leave_writing(); }
    WritingStatuses(const WritingStatuses&) = delete;
    WritingStatuses& operator=(const WritingStatuses&) = delete;

private:
    TreeObservation& observation_;
};

}  // namespace kestrun::core
