#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "node_status.hpp"
#include "trace/reached_uids.hpp"

namespace kestrun::core {

// What lets a node paused at a breakpoint go, whatever tree its engine holds: the
// engine's interrupt() (until clear_interrupt()) and the start of its tree's stop
// (for good). One per engine; its lock also guards the hooks of the engine's trees.
class BreakpointGate {
public:
    void interrupt(bool on) {
        interrupted_.store(on, std::memory_order_release);
        if (on) {
            wake_all();
        }
    }
    void stop() {
        stopping_.store(true, std::memory_order_release);
        wake_all();
    }
    bool open() const {
        return interrupted_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire);
    }
    void wake_all() {
        std::lock_guard<std::mutex> guard(lock);
        woken.notify_all();
    }

    std::mutex lock;
    std::condition_variable woken;

private:
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> stopping_{false};
};

// The hooks Groot2 sets on a tree's nodes, as BehaviorTree.CPP's Groot2Publisher keeps
// them: before (PRE) or after (POST) a node's own tick, a BREAKPOINT pauses the tick
// until it is unlocked, and a REPLACE gives the node a result; either way the result
// given (a SUCCESS or FAILURE) stands for the node's own. A `once` hook goes after it
// fired. The tick thread pauses with the GIL let go.
class NodeHooks {
public:
    enum Position { PRE = 0, POST = 1 };
    enum Mode { BREAKPOINT = 0, REPLACE = 1 };
    struct Settings {
        std::uint32_t uid;
        int position;
        int mode;
        bool once;
        NodeStatus desired;
        bool enabled;
        bool paused = false;  // in list(): a node waits at this breakpoint now
    };

    // `active` is the bit of the tree's extra work that says some hook may fire.
    NodeHooks(std::size_t node_count, std::atomic<std::uint32_t>& extra_work, std::uint32_t active)
        : node_count_(node_count), extra_work_(extra_work), active_(active) {}

    void set_gate(std::shared_ptr<BreakpointGate> gate) { gate_ = std::move(gate); }

    // Observer side. False for a uid the tree does not have, or no such hook.
    bool set(const Settings& settings);
    bool remove(std::uint32_t uid, int position);
    void remove_all();
    void enable(bool enabled);
    bool unlock(std::uint32_t uid, int position, NodeStatus desired, bool remove);
    std::vector<Settings> list();
    // The uids of the nodes paused at a breakpoint since the last call, oldest first.
    std::vector<std::uint32_t> take_reached_breakpoints();
    // The uids of the nodes whose hooks of either mode fired since the last call, oldest
    // first: what Groot2's publisher announces.
    std::vector<std::uint32_t> take_fired();
    struct Dropped {
        std::uint64_t reached_breakpoints;
        std::uint64_t fired;
    };
    Dropped dropped();

    // Tick side: runs the hook at (uid, position), if any; the status it gives
    // instead of the node's own, if it gives one.
    std::optional<NodeStatus> fire(std::uint32_t uid, int position);

private:
    struct Hook {
        Settings settings;
        bool ready = false;     // unlocked
        bool removed = false;   // taken out (or replaced) while it may be paused
        bool remove_when_done = false;
        int waiting = 0;        // ticks paused at it now
    };
    static std::uint64_t key(std::uint32_t uid, int position) {
        return static_cast<std::uint64_t>(uid) << 1 | static_cast<std::uint64_t>(position);
    }
    void update_active_locked();
    // Waits, the gate's lock held by `lock`, until the hook may go on.
    void pause(Hook& hook, std::unique_lock<std::mutex>& lock);

    const std::size_t node_count_;
    std::atomic<std::uint32_t>& extra_work_;
    const std::uint32_t active_;
    std::shared_ptr<BreakpointGate> gate_ = std::make_shared<BreakpointGate>();
    // Under the gate's lock.
    std::map<std::uint64_t, std::shared_ptr<Hook>> hooks_;
    bool enabled_ = true;
    ReachedUids reached_breakpoints_;
    ReachedUids fired_;
};

}  // namespace kestrun::core
