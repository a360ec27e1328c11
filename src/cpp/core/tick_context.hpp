#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "manual_clock.hpp"

namespace kestrun::core {

// BehaviorTree.CPP's wake-up signal: a node asks for its tree to be ticked again
// soon (an async control moving on, an action finishing elsewhere). One per
// engine; TreeNode handles share it, so Python threads can signal it at any time.
class WakeUpSignal {
public:
    // From any thread: sets the signal and wakes a tick loop waiting for it.
    void emit() {
        pending_.store(true, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex_);
        woken_.notify_all();
    }
    // From the ticking thread, during a tick: nobody waits then, so no lock.
    void emit_from_tick() { pending_.store(true, std::memory_order_relaxed); }
    // Consumes the signal; true when it was set.
    bool take() {
        return pending_.load(std::memory_order_relaxed) && pending_.exchange(false, std::memory_order_acq_rel);
    }
    void clear() { pending_.store(false, std::memory_order_relaxed); }
    // Wakes a waiter without setting the signal, for it to look at `stop` again.
    void nudge() {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_.notify_all();
    }
    // Sleeps until the signal is set (and consumes it), `until` passes or `stop()` holds.
    template <typename Stop>
    bool wait_until(Clock::time_point until, Stop stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        woken_.wait_until(lock, until, [&] { return pending_.load(std::memory_order_acquire) || stop(); });
        lock.unlock();
        return take();
    }

private:
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};

// One node's deadline (Sleep, Delay, Timeout, a test node's delay). Ticks never wait
// for it: the node returns RUNNING until it has passed, and tick loops sleep until the
// earliest one. It reads the steady clock, or the tree's manual clock when its engine
// has one (set when the node is attached), which then wakes the tree once it is due.
class Timer {
public:
    Clock::time_point deadline;
    bool armed = false;
    bool noticed = false;  // its expiry already caused a re-tick

    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void use_manual_clock(std::shared_ptr<ManualClock> clock, std::shared_ptr<WakeUpSignal> wake_up) {
        manual_ = std::make_unique<Manual>(Manual{std::move(clock), std::move(wake_up), 0});
    }
    Clock::time_point now() const { return manual_ ? manual_->clock->now() : Clock::now(); }
    void start(Clock::duration delay) {
        // A century stands for "never" and keeps the deadline from overflowing the clock.
        constexpr Clock::duration kLongest = std::chrono::hours(24 * 365 * 100);
        if (__builtin_expect(manual_ != nullptr, 0)) {
            start_manual(delay < kLongest ? delay : kLongest);
            return;
        }
        deadline = Clock::now() + std::min(delay, kLongest);
        armed = true;
        noticed = false;
    }
    void cancel() {
        if (__builtin_expect(manual_ != nullptr, 0) && armed) {
            manual_->clock->disarm(manual_->ticket);
        }
        armed = false;
    }
    bool expired() const { return armed && now() >= deadline; }

private:
    // What a timer on a manual clock keeps; the steady clock's timers keep a null pointer only.
    struct Manual {
        std::shared_ptr<ManualClock> clock;
        std::shared_ptr<WakeUpSignal> wake_up;
        std::uint64_t ticket;
    };
    void start_manual(Clock::duration delay) {
        cancel();
        deadline = manual_->clock->now() + delay;
        armed = true;
        noticed = false;
        manual_->ticket = manual_->clock->arm(deadline, manual_->wake_up);
    }
    std::unique_ptr<Manual> manual_;
};

// What the nodes of one tree share while ticking: the wake-up signal, the timers,
// and whether the last tick left something that only polling moves on.
class TickContext {
public:
    explicit TickContext(std::shared_ptr<WakeUpSignal> wake_up, std::shared_ptr<ManualClock> clock = nullptr)
        : wake_up_(std::move(wake_up)), clock_(std::move(clock)) {}

    void add_timer(Timer* timer) {
        if (clock_) {
            timer->use_manual_clock(clock_, wake_up_);
        }
        timers_.push_back(timer);
    }
    // The time the tree's timers read: the manual clock's, else the steady clock's.
    Clock::time_point now() const { return clock_ ? clock_->now() : Clock::now(); }
    bool manual_clock() const { return clock_ != nullptr; }
    void emit_wake_up() { wake_up_->emit_from_tick(); }
    const std::shared_ptr<WakeUpSignal>& wake_up() const { return wake_up_; }

    // A node that returns RUNNING for a reason no signal or timer will announce
    // (a Python action, WaitValueUpdate, KeepRunningUntilFailure, a Loop) says so:
    // tick loops then tick again after a short while instead of sleeping until the
    // next deadline.
    void poll_again() { polled_ = true; }
    // A node that returns RUNNING only to let the tick end (Repeat without a limit)
    // says so: tick loops then tick again at once.
    void continue_now() { continued_ = true; }
    void begin_tick() {
        polled_ = false;
        continued_ = false;
    }
    bool polled() const { return polled_; }
    bool continued() const { return continued_; }

    // After a tick that returned RUNNING: whether to tick again at once, as
    // BehaviorTree.CPP's tickOnce does when the wake-up signal was emitted. A timer
    // that expired counts once, as its callback emits the signal once there.
    bool woken() {
        if (wake_up_->take()) {
            return true;
        }
        if (timers_.empty()) {
            return false;
        }
        const Clock::time_point now = this->now();
        bool due = false;
        for (Timer* timer : timers_) {
            if (timer->armed && !timer->noticed && now >= timer->deadline) {
                timer->noticed = true;
                due = true;
            }
        }
        return due;
    }
    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        for (const Timer* timer : timers_) {
            if (timer->armed && !timer->noticed && (!next || timer->deadline < *next)) {
                next = timer->deadline;
            }
        }
        return next;
    }

private:
    std::shared_ptr<WakeUpSignal> wake_up_;
    std::shared_ptr<ManualClock> clock_;
    std::vector<Timer*> timers_;
    bool polled_ = false;
    bool continued_ = false;
};

}  // namespace kestrun::core
