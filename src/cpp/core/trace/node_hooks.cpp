#include "trace/node_hooks.hpp"

#include <Python.h>

#include <exception>
#include <utility>

#include "gil_release.hpp"
#include "signal_poll.hpp"

namespace kestrun::core {

void NodeHooks::update_active_locked() {
    if (enabled_ && !hooks_.empty()) {
        extra_work_.fetch_or(active_, std::memory_order_release);
    } else {
        extra_work_.fetch_and(~active_, std::memory_order_release);
    }
}

bool NodeHooks::set(const Settings& settings) {
    if (settings.uid == 0 || settings.uid > node_count_) {
        return false;
    }
    auto hook = std::make_shared<Hook>();
    hook->settings = settings;
    hook->remove_when_done = settings.once;
    std::lock_guard<std::mutex> guard(gate_->lock);
    std::shared_ptr<Hook>& place = hooks_[key(settings.uid, settings.position)];
    if (place) {
        place->removed = true;  // a node paused at the old one goes on
    }
    place = std::move(hook);
    update_active_locked();
    gate_->woken.notify_all();
    return true;
}

bool NodeHooks::remove(std::uint32_t uid, int position) {
    std::lock_guard<std::mutex> guard(gate_->lock);
    const auto found = hooks_.find(key(uid, position));
    if (found == hooks_.end()) {
        return false;
    }
    found->second->removed = true;
    hooks_.erase(found);
    update_active_locked();
    gate_->woken.notify_all();
    return true;
}

void NodeHooks::remove_all() {
    std::lock_guard<std::mutex> guard(gate_->lock);
    for (auto& [_, hook] : hooks_) {
        hook->removed = true;
    }
    hooks_.clear();
    update_active_locked();
    gate_->woken.notify_all();
}

void NodeHooks::enable(bool enabled) {
    std::lock_guard<std::mutex> guard(gate_->lock);
    enabled_ = enabled;
    update_active_locked();
    gate_->woken.notify_all();
}

bool NodeHooks::unlock(std::uint32_t uid, int position, NodeStatus desired, bool remove) {
    std::lock_guard<std::mutex> guard(gate_->lock);
    const auto found = hooks_.find(key(uid, position));
    if (found == hooks_.end()) {
        return false;
    }
    Hook& hook = *found->second;
    hook.settings.desired = desired;
    hook.remove_when_done |= remove;
    if (hook.settings.mode == BREAKPOINT) {
        hook.ready = true;
        gate_->woken.notify_all();
    }
    return true;
}

std::vector<NodeHooks::Settings> NodeHooks::list() {
    std::lock_guard<std::mutex> guard(gate_->lock);
    std::vector<Settings> all;
    all.reserve(hooks_.size());
    for (const auto& [_, hook] : hooks_) {
        all.push_back(hook->settings);
        all.back().enabled = hook->settings.enabled && enabled_;
        all.back().paused = hook->waiting > 0;
    }
    return all;
}

std::vector<std::uint32_t> NodeHooks::take_reached_breakpoints() {
    std::lock_guard<std::mutex> guard(gate_->lock);
    return reached_breakpoints_.take();
}

std::vector<std::uint32_t> NodeHooks::take_fired() {
    std::lock_guard<std::mutex> guard(gate_->lock);
    return fired_.take();
}

NodeHooks::Dropped NodeHooks::dropped() {
    std::lock_guard<std::mutex> guard(gate_->lock);
    return {reached_breakpoints_.dropped(), fired_.dropped()};
}

std::optional<NodeStatus> NodeHooks::fire(std::uint32_t uid, int position) {
    std::unique_lock<std::mutex> lock(gate_->lock);
    const auto found = hooks_.find(key(uid, position));
    if (found == hooks_.end() || !enabled_ || !found->second->settings.enabled) {
        return std::nullopt;
    }
    // Held here, so that the hook outlives its removal while this tick uses it.
    const std::shared_ptr<Hook> hook = found->second;
    if (hook->settings.mode == BREAKPOINT) {
        if (gate_->open()) {
            return std::nullopt;  // goes on as if there were no hook: nothing to announce
        }
        fired_.push(uid);
        reached_breakpoints_.push(uid);
        // The GIL goes while the node waits (it is held when the tree runs Python code),
        // and is taken back only after the gate's lock is let go: observers take that
        // lock with the GIL held.
        PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
        const auto may_go_on = [&] {
            return hook->ready || hook->removed || !hook->settings.enabled || !enabled_ || gate_->open();
        };
        std::exception_ptr raised;
        ++hook->waiting;  // paused here until it may go on
        if (on_main_thread()) {
            // Signals reach only the main thread, and only through their Python handlers:
            // it looks for them as the tick loops do, the gate's lock let go meanwhile.
            // What a handler raises (Ctrl-C's KeyboardInterrupt) ends the pause and the tick.
            while (!raised && !gate_->woken.wait_for(lock, kSignalCheckInterval, may_go_on)) {
                lock.unlock();
                try {
                    run_signal_handlers();  // takes the GIL for the handlers, lets it go after
                } catch (...) {
                    raised = std::current_exception();
                }
                lock.lock();
            }
        } else {
            gate_->woken.wait(lock, may_go_on);  // the GIL not held
        }
        --hook->waiting;
        hook->ready = false;
        if (raised) {
            lock.unlock();
            if (saved != nullptr) {
                take_gil_back(saved);
            }
            std::rethrow_exception(raised);
        }
        const bool go_on = !hook->removed && hook->settings.enabled && enabled_ && !gate_->open();
        std::optional<NodeStatus> result;
        if (go_on) {
            result = hook->settings.desired;
            if (hook->remove_when_done) {
                hooks_.erase(key(uid, position));
                update_active_locked();
            }
        }
        lock.unlock();
        if (saved != nullptr) {
            take_gil_back(saved);  // parks instead of ending the thread once the interpreter finalizes
        }
        return result;
    }
    fired_.push(uid);
    const NodeStatus result = hook->settings.desired;
    if (hook->remove_when_done) {
        hooks_.erase(found);
        update_active_locked();
    }
    return result;
}

}  // namespace kestrun::core
