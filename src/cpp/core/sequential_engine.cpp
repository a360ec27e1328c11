#include "sequential_engine.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "gil_release.hpp"
#include "gil_slices.hpp"
#include "load/description_file.hpp"
#include "load/xml_loader.hpp"
#include "nodes/entry_values.hpp"
#include "observe/observed_trees.hpp"
#include "observe/tree_observer.hpp"
#include "python_names.hpp"
#include "signal_poll.hpp"

namespace kestrun::core {

namespace {

// How the registry of observed trees names this engine, and hands it to Python when
// it is its own owner.
py::object engine_as_python(const void* engine) {
    return py::cast(const_cast<SequentialEngine*>(static_cast<const SequentialEngine*>(engine)),
                    py::return_value_policy::reference);
}

observed_trees::EngineHandle handle_of(const SequentialEngine* engine) { return {engine, &engine_as_python}; }

// Sets one of the engine's flags for a scope: false again however the scope is left.
class RaisedFlag {
public:
    explicit RaisedFlag(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~RaisedFlag() { flag_ = false; }
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;

private:
    bool& flag_;
};

}  // namespace

SequentialEngine::~SequentialEngine() {
    // Out of the registry before the tree dies: destroying it may run Python code.
    observed_trees::forget(handle_of(this));
}

Tree& SequentialEngine::loaded_tree(const char* operation) const {
    if (!tree_) {
        throw std::runtime_error(std::string(operation) + ": no tree loaded (call create_tree_from_text first)");
    }
    return *tree_;
}

void SequentialEngine::refuse_while_busy(const char* operation) const {
    if (ticking_) {
        throw std::runtime_error(std::string(operation) + ": the tree is being ticked");
    }
    if (loading_) {
        throw std::runtime_error(std::string(operation) + ": a tree is being loaded");
    }
}

void SequentialEngine::register_action_behavior(const std::string& action_id, py::object functor,
                                                py::handle ports_list) {
    refuse_while_busy("register_action_behavior");
    registry_.add(action_id, std::move(functor), ports_list);
}

void SequentialEngine::add_substitution_rule(const std::string& pattern, py::handle replacement) {
    refuse_while_busy("add_substitution_rule");
    if (PyUnicode_Check(replacement.ptr())) {
        std::string id = replacement.cast<std::string>();
        if (id.empty()) {
            throw py::value_error("add_substitution_rule: the replacement ID is empty");
        }
        rules_.add(pattern, Substitute{std::move(id), nullptr});
        return;
    }
    if (!py::isinstance<TestNodeSpec>(replacement)) {
        throw py::type_error(std::string("add_substitution_rule: replacement must be a registered ID (str) or a "
                                         "TestNodeConfig, not ") +
                             Py_TYPE(replacement.ptr())->tp_name);
    }
    // A copy: changing the config afterwards changes no rule, as there.
    auto spec = std::make_shared<const TestNodeSpec>(replacement.cast<const TestNodeSpec&>());
    rules_.add(pattern, Substitute{{}, std::move(spec)});
}

void SequentialEngine::clear_substitution_rules() {
    refuse_while_busy("clear_substitution_rules");
    rules_.clear();
}

void SequentialEngine::register_refused_action(const std::string& action_id, py::handle error) {
    refuse_while_busy("register_refused_action");
    std::string why = py::str(error);
    if (PyExceptionInstance_Check(error.ptr())) {
        why = type_name_of(error) + ": " + why;
    }
    registry_.add_refused(action_id, std::move(why));
}

namespace {

// The description as UTF-8. A str holding lone surrogates is passed on with
// them encoded, for the loader to refuse with their line and element.
std::string description_text(py::handle xml) {
    if (PyBytes_Check(xml.ptr()) || PyByteArray_Check(xml.ptr())) {
        throw py::type_error(
            "create_tree_from_text: the description must be a str, not bytes (decode it first: the "
            "encoding its declaration names is not honoured)");
    }
    if (!PyUnicode_Check(xml.ptr())) {
        throw py::type_error(std::string("create_tree_from_text: the description must be a str, not ") +
                             Py_TYPE(xml.ptr())->tp_name);
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(xml.ptr(), &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    const auto encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(xml.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) {
        throw py::error_already_set();
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

}  // namespace

void SequentialEngine::load(const char* operation, const std::string& text, const std::string& file) {
    if (status_readers_ > 0) {
        // get_tree_status hands the GIL over while it walks the tree: it must stay.
        throw std::runtime_error(std::string(operation) + ": the tree's status is being read");
    }
    const RaisedFlag in_load(loading_);
    std::unique_ptr<Tree> loaded;
    {
        // Building touches no Python object (nodes make theirs in finish_tree), so
        // other threads run meanwhile, however big the tree. A failed build leaves
        // no Python object to release.
        GilLetGo no_gil;
        loaded = build_tree(text, std::filesystem::u8path(file), registry_, rules_);
    }
    finish_tree(*loaded);
    // Swap before the old tree dies: destroying it may run arbitrary Python code.
    loaded->observation->hooks().set_gate(breakpoints_);
    py::object observer = py::cast(TreeObserver(loaded->observation));
    tree_.swap(loaded);
    tick_count_ = 0;
    last_status_ = NodeStatus::IDLE;  // [core-nodes]
    observed_trees::loaded(handle_of(this), tree_->observation, std::move(observer));
}

void SequentialEngine::create_tree_from_text(py::handle xml) {
    refuse_while_busy("create_tree_from_text");
    load("create_tree_from_text", description_text(xml), {});
}

void SequentialEngine::create_tree_from_file(const std::string& path) {
    refuse_while_busy("create_tree_from_file");
    DescriptionFile contents;
    {
        GilLetGo no_gil;  // a slow disk or a huge file stalls no other thread
        contents = read_description_file(std::filesystem::u8path(path));
    }
    if (!contents.error.empty()) {
        throw std::runtime_error("create_tree_from_file: cannot read '" + clip(path) + "': " + contents.error);
    }
    refuse_while_busy("create_tree_from_file");  // another thread may have begun a load meanwhile
    load("create_tree_from_file", contents.text, path);
}

NodeStatus SequentialEngine::tick_root(Tree& tree, TickContext& context) {
    context.begin_tick();
    TreeObservation& observation = *tree.observation;
    const WritingStatuses writing(observation);
    observation.begin_tick();
    // Ended also when the tick raises, so observers never see it in progress for ever.
    struct EndTick {
        TreeObservation& observation;
        const long long& count;
        bool native;
        ~EndTick() {
            if (native) {
                observation.end_native_writes();
            }
            observation.end_tick(count);
        }
    } end_tick{observation, tick_count_, ticking_without_gil_};
    if (ticking_without_gil_) {
        observation.begin_native_writes();
    }
    const NodeStatus status = tree.root().tick();
    ++tick_count_;
    return status;
}

NodeStatus SequentialEngine::tick_once_here(Tree& tree, GilSlices& slices) {
    TickContext& context = *tree.context;
    NodeStatus status = tick_root(tree, context);
    // A tree may ask for re-ticks for ever (a Repeat without a limit around one that
    // wakes the tree up): past kMaxReTicks, or once interrupted, the call ends RUNNING
    // with the wake-up still pending, so that a tick loop goes on at once and a stop or
    // a Ctrl-C gets in between. The GIL is handed over between re-ticks.
    long long re_ticks = 0;
    while (status == NodeStatus::RUNNING && context.woken()) {
        if (++re_ticks > kMaxReTicks || interrupted_.load(std::memory_order_acquire)) {
            context.emit_wake_up();
            break;
        }
        slices.step();
        status = tick_root(tree, context);
    }
    if (is_completed(status)) {
        const WritingStatuses writing(*tree.observation);
        tree.root().reset_status();
    }
    last_status_ = status;
    return status;
}

bool SequentialEngine::runs_python(Tree& tree) {
    if (!tree.runs_python) {
        tree.runs_python = std::any_of(tree.nodes.begin(), tree.nodes.end(),
                                       [](const std::unique_ptr<Node>& node) { return node->needs_python(); });
    }
    return *tree.runs_python;
}

TickContext& SequentialEngine::prepared(Tree& tree) {
    if (!tree.context) {
        tree.context = std::make_unique<TickContext>(wake_up_, clock_);
        for (const auto& node : tree.nodes) {
            node->attach(*tree.context);
        }
        wake_up_->clear();  // a signal meant for the previous tree
    }
    return *tree.context;
}

template <typename Ticks>
auto SequentialEngine::ticking(const char* operation, bool loop, SignalPoll& signals, Ticks ticks) {
    Tree& tree = loaded_tree(operation);
    if (ticking_) {
        throw std::runtime_error(std::string(operation) + ": the tree is already being ticked");
    }
    refuse_while_busy(operation);
    const RaisedFlag in_tick(ticking_);
    prepared(tree);
    // A tick that runs Python code keeps the GIL from its start to its end. Letting it
    // go around every action hands it to nobody: this thread takes it straight back for
    // the next action, and a waiting thread starves. Held, CPython itself hands it over
    // at its switch interval while the actions run Python code. Only native work that
    // may take long lets it go: a loop of ticks, or one tick of a large tree.
    const bool release = !runs_python(tree) && (loop || tree.nodes.size() >= kLargeNativeTree);
    // Scripts and re-ticks pause through `slices`: a tick that keeps the GIL gives it
    // up for a moment whenever it has held it for a switch interval.
    GilSlices slices(!release, &signals);
    const script::ScopedPauses pauses(&slices);
    try {
        if (release) {
            const RaisedFlag in_tick_without_gil(ticking_without_gil_);
            GilLetGo no_gil;
            return ticks(tree, true, slices);
        }
        return ticks(tree, false, slices);
    } catch (const TreeInterrupted&) {
        throw;  // the tree stays as the last tick left it, ready to go on
    } catch (...) {
        const WritingStatuses writing(*tree.observation);
        tree.root().reset();
        last_status_ = NodeStatus::IDLE;
        throw;
    }
}

void SequentialEngine::end_loop_if_interrupted() const {
    if (interrupted_.load(std::memory_order_acquire)) {
        throw TreeInterrupted();
    }
}

void SequentialEngine::wait_for_progress(TickContext& context, bool gil_released, SignalPoll& signals) {
    if (context.continued()) {
        return;  // RUNNING only so that the tick could end
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point until = now + (context.polled() ? kPollInterval : kLongestSleep);
    if (const auto deadline = context.next_deadline()) {
        if (!context.manual_clock()) {
            until = std::min(until, *deadline);
        } else if (*deadline <= context.now()) {
            until = now;  // due already; otherwise the clock's advance() wakes us
        }
    }
    if (until > now) {
        const auto stop = [this] { return interrupted_.load(std::memory_order_acquire); };
        if (gil_released) {
            wake_up_->wait_until(until, stop);
        } else {
            GilLetGo no_gil;
            wake_up_->wait_until(until, stop);
        }
    }
    end_loop_if_interrupted();
    signals.after_wait();
}

py::object SequentialEngine::tick_once() {
    SignalPoll signals;
    return statuses_.to_python(ticking("tick_once", false, signals, [this](Tree& tree, bool, GilSlices& slices) {
        return tick_once_here(tree, slices);
    }));
}

long long SequentialEngine::tick_until(NodeStatus wanted) {
    const char* operation = wanted == NodeStatus::SUCCESS ? "tick_until_success" : "tick_until_failure";
    SignalPoll signals;
    return ticking(operation, true, signals, [this, wanted, &signals](Tree& tree, bool gil_released, GilSlices& slices) {
        const long long first = tick_count_;
        for (;;) {
            const NodeStatus status = tick_once_here(tree, slices);
            if (status == wanted) {
                return tick_count_ - first;
            }
            end_loop_if_interrupted();
            signals.after_tick();
            if (status == NodeStatus::RUNNING) {
                wait_for_progress(*tree.context, gil_released, signals);
            }
        }
    });
}

py::list SequentialEngine::tick_n_times(py::handle requested) {
    if (!PyLong_Check(requested.ptr()) || PyBool_Check(requested.ptr())) {
        throw py::type_error(std::string("tick_n_times: n must be an int, not ") + Py_TYPE(requested.ptr())->tp_name);
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(requested.ptr(), &overflow);
    if (overflow > 0 || count > kMaxTicksPerCall) {
        throw py::value_error("tick_n_times: n=" + clip(std::string(py::str(requested)), 40) +
                              " is more ticks than one call serves (at most " + std::to_string(kMaxTicksPerCall) + ")");
    }
    SignalPoll signals;
    const auto ticks = [this, count, &signals](Tree& tree, bool, GilSlices& slices) {
        std::vector<NodeStatus> results;
        results.reserve(static_cast<std::size_t>(std::clamp(count, 0LL, 4096LL)));
        for (long long i = 0; i < count; ++i) {
            results.push_back(tick_once_here(tree, slices));
            end_loop_if_interrupted();
            signals.after_tick();
        }
        return results;
    };
    const std::vector<NodeStatus> statuses = ticking("tick_n_times", true, signals, ticks);
    py::list list(statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        list[i] = statuses_.to_python(statuses[i]);
    }
    return list;
}

namespace {

py::object steal_or_throw(PyObject* made) {
    if (!made) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

void set_item(PyObject* dict, const py::object& key, PyObject* value) {
    if (PyDict_SetItem(dict, key.ptr(), value) < 0) {
        throw py::error_already_set();
    }
}

py::object utf8(const std::string& text) {
    return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

}  // namespace

py::dict SequentialEngine::get_tree_status() const {
    Tree& tree = loaded_tree("get_tree_status");
    // A tree of many nodes takes a while: the GIL is handed over between nodes, and
    // meanwhile no load may replace the tree.
    ++status_readers_;
    struct Done {
        int& readers;
        ~Done() { --readers; }
    } done{status_readers_};
    GilSlices slices(true, nullptr);
    const StatusObjects::StatusKeys& keys = statuses_.keys();
    // The names of a tree of up to kNamedNodes nodes are made once (the first read makes
    // them as it goes) and kept with it: a pair per node, then the tree's name. A larger
    // tree's are made on every read, as its map takes long to build anyway, and keeping
    // them would hold as much memory again as one map.
    const auto count = static_cast<Py_ssize_t>(tree.nodes.size());
    const bool keep_names = count <= kNamedNodes;
    const bool named = keep_names && static_cast<bool>(tree.status_names);
    py::object names = named ? tree.status_names : keep_names ? steal_or_throw(PyTuple_New(count + 1)) : py::object();
    py::object nodes = steal_or_throw(PyList_New(count));
    const NodeStatus root_status = tree.root().status() == NodeStatus::IDLE ? last_status_ : tree.root().status();
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Node& node = *tree.nodes[static_cast<std::size_t>(i)];
        py::object name, type;
        if (named) {
            PyObject* pair = PyTuple_GET_ITEM(names.ptr(), i);
            name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0));
            type = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1));
        } else {
            name = utf8(node.name());
            type = utf8(node.type());
            if (keep_names) {
                py::object pair = steal_or_throw(PyTuple_Pack(2, name.ptr(), type.ptr()));
                PyTuple_SET_ITEM(names.ptr(), i, pair.release().ptr());
            }
        }
        py::object entry = steal_or_throw(PyDict_New());
        set_item(entry.ptr(), keys.name, name.ptr());
        set_item(entry.ptr(), keys.type, type.ptr());
        set_item(entry.ptr(), keys.status, statuses_.borrowed(i == 0 ? root_status : node.status()));
        PyList_SET_ITEM(nodes.ptr(), i, entry.release().ptr());
        slices.step();
    }
    py::object tree_name = named ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names.ptr(), count))
                                 : utf8(tree.main_tree_id);
    if (keep_names && !named) {
        PyTuple_SET_ITEM(names.ptr(), count, py::object(tree_name).release().ptr());
        tree.status_names = names;
    }
    py::dict status;
    set_item(status.ptr(), keys.tree_name, tree_name.ptr());
    set_item(status.ptr(), keys.status, statuses_.borrowed(root_status));
    set_item(status.ptr(), keys.tick_count, steal_or_throw(PyLong_FromLongLong(tick_count_)).ptr());
    set_item(status.ptr(), keys.nodes, nodes.ptr());
    return status;
}

py::object SequentialEngine::get_blackboard_data(const std::string& key) const {
    const EntryPtr entry = loaded_tree("get_blackboard_data").blackboard.find(key);
    py::object value = entry ? python_value(*entry) : py::object();
    if (!value) {
        return py::none();
    }
    return value;
}

void SequentialEngine::set_blackboard_data(const std::string& key, py::object value) {
    store_python(*loaded_tree("set_blackboard_data").blackboard.entry(key), std::move(value));
}

py::dict SequentialEngine::get_all_blackboard_data() const {
    const BlackboardScope& blackboard = loaded_tree("get_all_blackboard_data").blackboard;
    py::dict all;
    for (const std::string& key : blackboard.keys()) {
        const EntryPtr entry = blackboard.find(key);
        if (py::object value = python_value(*entry)) {
            all[py::str(key)] = std::move(value);
        }
    }
    return all;
}

void SequentialEngine::reset_tree() {
    Tree& tree = loaded_tree("reset_tree");
    if (ticking_) {
        throw std::runtime_error("reset_tree: the tree is being ticked");
    }
    prepared(tree);
    last_status_ = NodeStatus::IDLE;
    const WritingStatuses writing(*tree.observation);
    // Running nodes are halted as BehaviorTree.CPP's haltTree halts them (Python
    // actions hear of it); then every node forgets its memory too.
    struct ResetAfter {
        Node& root;
        ~ResetAfter() { root.reset(); }
    } reset_after{tree.root()};
    if (tree.root().status() == NodeStatus::RUNNING) {
        tree.root().halt();
    }
}

py::object SequentialEngine::observer() const {
    if (!tree_) {
        throw std::runtime_error("observer: no tree is loaded");
    }
    return py::cast(TreeObserver(tree_->observation));
}

void SequentialEngine::watch_as(py::handle owner, py::handle tree_id) {
    observed_trees::set_owner(handle_of(this), owner, tree_id);
}

void SequentialEngine::register_scripting_enum(const std::string& name, long long value) {
    refuse_while_busy("register_scripting_enum");
    registry_.add_enum(name, value);
}

void SequentialEngine::register_scripting_enums(py::handle enum_type) {
    if (!py::hasattr(enum_type, "__members__")) {
        throw py::type_error("register_scripting_enums: expected an enum class, got " + type_name_of(enum_type));
    }
    refuse_while_busy("register_scripting_enums");
    const py::dict members = py::dict(enum_type.attr("__members__"));
    for (auto [name, member] : members) {
        registry_.add_enum(name.cast<std::string>(), py::int_(member.attr("value")).cast<long long>());
    }
}

}  // namespace kestrun::core
