#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "actions/action_behavior.hpp"
#include "load/substitution_rules.hpp"
#include "manual_clock.hpp"
#include "nodes/tree.hpp"
#include "signal_poll.hpp"
#include "status_objects.hpp"

namespace kestrun::core {

namespace py = pybind11;

class GilSlices;

// What a tick loop raises once interrupt() was called (Python: TreeInterrupted).
class TreeInterrupted : public std::runtime_error {
public:
    TreeInterrupted() : std::runtime_error("tick loop interrupted") {}
};

// One tree and the actions it may use. Used by one thread at a time, so there is
// no lock; engines share nothing mutable, so different engines tick in parallel.
// Every method is entered with the GIL held. A tick keeps it while the tree holds
// any node that needs Python; native-only ticking lets it go when it may take long.
class SequentialEngine {
public:
    // `clock`: the manual clock every timer of its trees reads; null for the steady clock.
    explicit SequentialEngine(std::shared_ptr<ManualClock> clock = nullptr)
        : clock_(std::move(clock)), statuses_(StatusObjects::get()) {}
    ~SequentialEngine();
    SequentialEngine(const SequentialEngine&) = delete;
    SequentialEngine& operator=(const SequentialEngine&) = delete;

    void register_action_behavior(const std::string& action_id, py::object functor, py::handle ports_list);
    // Keeps a registration refused elsewhere (`error`: its exception, or a str) for the
    // trees that use action_id: they fail to load naming it, other trees load and run.
    void register_refused_action(const std::string& action_id, py::handle error);
    void register_scripting_enum(const std::string& name, long long value);
    void register_scripting_enums(py::handle enum_type);
    // Rules for the trees loaded from now on: `replacement` is a registered ID (str) or a
    // TestNodeConfig, copied now.
    void add_substitution_rule(const std::string& pattern, py::handle replacement);
    void clear_substitution_rules();
    const std::shared_ptr<ManualClock>& clock() const { return clock_; }
    // `xml` must be a str (bytes are refused: their encoding would be a guess).
    void create_tree_from_text(py::handle xml);
    // Reads the file as UTF-8; its <include>s resolve against its folder.
    void create_tree_from_file(const std::string& path);

    py::object tick_once();
    long long tick_until(NodeStatus wanted);
    // `count` is a Python int; more than kMaxTicksPerCall is refused up front.
    py::list tick_n_times(py::handle count);

    // The only operations another thread may call while one ticks: a tick loop
    // (tick_until_*, tick_n_times) ends after the tick in progress, raising
    // TreeInterrupted, and so does every loop after it until clear_interrupt().
    // A node paused at a breakpoint goes on too (and none pauses until clear_interrupt()).
    void interrupt() noexcept {
        interrupted_.store(true, std::memory_order_release);
        wake_up_->nudge();
        breakpoints_->interrupt(true);
    }
    void clear_interrupt() noexcept {
        interrupted_.store(false, std::memory_order_release);
        breakpoints_->interrupt(false);
    }
    // From any thread, when the tree's stop begins: a node paused at a breakpoint goes
    // on, and none pauses again on this engine.
    void release_breakpoints() noexcept { breakpoints_->stop(); }

    py::dict get_tree_status() const;
    py::object get_blackboard_data(const std::string& key) const;
    void set_blackboard_data(const std::string& key, py::object value);
    py::dict get_all_blackboard_data() const;
    void reset_tree();

    // A TreeObserver of the loaded tree (any thread may use it, at any time).
    py::object observer() const;
    // From a ThreadEngine's worker, right after it made this engine: the tree is
    // listed by watched_trees() as `owner`'s (held weakly) tree `tree_id`.
    void watch_as(py::handle owner, py::handle tree_id);

    // The statuses of one tick_n_times call are kept in a list: a count beyond
    // this asks for gigabytes, and for hours of ticking.
    static constexpr long long kMaxTicksPerCall = 100000000;
    // Re-ticks one tick_once makes at most after wake-ups: far more than any tree that
    // ends needs (BehaviorTree.CPP's tickOnce has no bound), a fraction of a second for
    // a small tree that asks for them for ever.
    static constexpr long long kMaxReTicks = 1000000;

private:
    Tree& loaded_tree(const char* operation) const;
    void refuse_while_busy(const char* operation) const;
    // Builds the tree with the GIL let go, then makes it this engine's tree.
    void load(const char* operation, const std::string& text, const std::string& file);
    // A native-only tree at least this large is ticked without the GIL even for one tick.
    static constexpr std::size_t kLargeNativeTree = 4096;
    // get_tree_status keeps the names of trees up to this size between calls.
    static constexpr long kNamedNodes = 4096;
    // A tick loop whose tree is RUNNING sleeps until the next timer or wake-up, but
    // no longer than this when a node polls (BehaviorTree.CPP's tickWhileRunning
    // default), and no longer than kLongestSleep otherwise.
    static constexpr std::chrono::milliseconds kPollInterval{10};
    static constexpr std::chrono::milliseconds kLongestSleep{50};

    // Runs `ticks(tree, gil_released)` (a loop of ticks when `loop`), letting the GIL
    // go only for native-only work that may take long; after an exception the whole
    // tree is reset so it stays usable, and the exception goes on unchanged.
    template <typename Ticks>
    auto ticking(const char* operation, bool loop, SignalPoll& signals, Ticks ticks);
    static bool runs_python(Tree& tree);
    TickContext& prepared(Tree& tree);
    // BehaviorTree.CPP's tickOnce: ticks the root, and again for as long as it is
    // RUNNING and a node asked for a wake-up (or a timer expired) during the tick.
    NodeStatus tick_once_here(Tree& tree, GilSlices& slices);
    // Between the ticks of a loop whose tree is RUNNING.
    void wait_for_progress(TickContext& context, bool gil_released, SignalPoll& signals);
    NodeStatus tick_root(Tree& tree, TickContext& context);
    void end_loop_if_interrupted() const;

    ActionRegistry registry_;
    SubstitutionRules rules_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<Tree> tree_;
    long long tick_count_ = 0;
    // What the root returned last; the root itself is IDLE again after it finished,
    // as in BehaviorTree.CPP, but the status map reports how it finished.
    NodeStatus last_status_ = NodeStatus::IDLE;
    std::shared_ptr<WakeUpSignal> wake_up_ = std::make_shared<WakeUpSignal>();
    // Set while a tick runs, so that a functor calling back into its own engine
    // (or a second thread misusing it) cannot replace the tree under the tick.
    bool ticking_ = false;
    // Set while a tree loads without the GIL: another thread may then call in,
    // and must neither tick, load nor change the registry the load reads.
    bool loading_ = false;
    // Calls of get_tree_status in progress (it lets the GIL go between nodes).
    mutable int status_readers_ = 0;
    std::atomic<bool> interrupted_{false};
    // Set while ticks run with the GIL let go: their native writes then keep out of
    // the way of observers reading the blackboards.
    bool ticking_without_gil_ = false;
    std::shared_ptr<BreakpointGate> breakpoints_ = std::make_shared<BreakpointGate>();
    const StatusObjects& statuses_;
};

}  // namespace kestrun::core
