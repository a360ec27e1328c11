#include "tree_state.hpp"

#include <unistd.h>

#include "engine/engine_function.hpp"
#include "messages.hpp"

namespace kestrun::engine {

TreeState::TreeState(RuntimeData& runtime_data, PyObject* id)
    : tree_id(pyutil::Ref::borrow(id)), rt(&runtime_data), runtime(pyutil::Ref::borrow(runtime_data.owner)) {
    gil_turns = runtime_data.gil_turns.get();
    crowding = runtime_data.cpu_crowding.get();
    next_live = rt->live_trees;
    if (next_live) next_live->prev_live = this;
    rt->live_trees = this;
}

TreeState::~TreeState() {
    blocking::leave_crowding(*this);  // now: the runtime may go with our reference to it
    if (prev_live) prev_live->next_live = next_live;
    else rt->live_trees = next_live;
    if (next_live) next_live->prev_live = prev_live;
}

int TreeState::traverse(visitproc visit, void* arg) {
    Py_VISIT(end_message.get());
    Py_VISIT(cause_of.get());
    Py_VISIT(cause.get());
    Py_VISIT(tree_id.get());
    Py_VISIT(made_command.get());
    Py_VISIT(made_result.get());
    Py_VISIT(engine.get());
    Py_VISIT(runtime.get());
    for (const PostedCommand& job : posted) {
        Py_VISIT(job.command.get());
        Py_VISIT(job.done.get());
    }
    return 0;
}

// The runtime stays: the list of live trees needs it until this state is gone.
void TreeState::clear() {
    end_message.reset();
    cause_of.reset();
    cause.reset();
    engine.reset();
    posted.clear();
    // Only an unreachable condition is cleared: nobody borrows its slots any more.
    made_command.reset();
    made_result.reset();
}

void keep_cause(TreeState& st, PyObject* triple, const pyutil::CaughtError& error) {
    if (!error.value) return;
    if (error.traceback) PyException_SetTraceback(error.value.get(), error.traceback.get());
    st.cause_of = pyutil::Ref::borrow(triple);
    st.cause = error.value;
}

TreeState* tree_served_here(RuntimeData& rt) {
    const unsigned long me = PyThread_get_thread_ident();
    // `plain_thread` remembers the last thread found not to be a worker, which spares repeated
    // calls from it the map look-up.
    if (me == rt.plain_thread || rt.workers.empty()) return nullptr;
    const auto found = rt.workers.find(me);
    if (found != rt.workers.end()) return found->second;
    rt.plain_thread = me;
    return nullptr;
}

ServingHere::ServingHere(RuntimeData& rt, TreeState& st) : rt_(rt), ident_(PyThread_get_thread_ident()) {
    rt_.workers[ident_] = &st;
    // This thread may have been remembered as a plain one before it began to serve; left so,
    // tree_served_here would keep answering null for it.
    rt_.plain_thread = 0;
}

ServingHere::~ServingHere() { rt_.workers.erase(ident_); }

namespace {

bool is_tick_loop(RuntimeData& rt, PyObject* command) {
    if (!PyDict_CheckExact(command)) return false;
    PyObject* type = PyDict_GetItemWithError(command, rt.names.type.get());
    if (!type) {
        PyErr_Clear();
        return false;
    }
    for (const pyutil::Ref* loop : {&rt.names.cmd_tick_until_success, &rt.names.cmd_tick_until_failure}) {
        const int same = PyObject_RichCompareBool(type, loop->get(), Py_EQ);
        if (same < 0) PyErr_Clear();
        if (same > 0) return true;
    }
    return false;
}

}  // namespace

bool interrupt_loop(RuntimeData& rt, TreeState& st, PyObject* command) {
    const pyutil::Ref engine = st.engine;
    // Whatever the command, a node paused at a breakpoint must not keep the stop waiting.
    if (engine && !CoreEngineByName(engine.get(), rt.core).release_breakpoints()) PyErr_Clear();
    if (!engine || st.loop_interrupted || !is_tick_loop(rt, command)) return false;
    if (!CoreEngineByName(engine.get(), rt.core).interrupt()) {
        PyErr_Clear();  // a core that can't: the stop waits for the loop, as it always did
        return false;
    }
    st.loop_interrupted = true;
    return true;
}

void withdraw_interrupt(RuntimeData& rt, TreeState& st) {
    if (!st.loop_interrupted || st.stops_pending > 0) return;  // another stop still wants it
    pyutil::SavedError error;
    if (const pyutil::Ref engine = st.engine) CoreEngineByName(engine.get(), rt.core).clear_interrupt();
    st.loop_interrupted = false;
}

bool explain_out_of_reach(const TreeState& st, PyObject* tree_id, pyutil::Ref& why) {
    if (st.inherited) {
        pyutil::Ref parent = pyutil::Ref::steal(PyLong_FromLong(st.parent_pid));
        why = parent ? compose(Msg::worker_in_parent, {tree_id, parent.get()}) : pyutil::Ref();
        return false;
    }
    why = compose(Msg::interpreter_exiting, {tree_id});
    return false;
}

void forget_workers_after_fork(RuntimeData& rt) {
    blocking::forget_signal_thread();
    // The threads these name are the parent's.
    rt.workers.clear();
    rt.plain_thread = 0;
    if (rt.gil_turns) rt.gil_turns->reset_after_fork();
    if (rt.cpu_crowding) rt.cpu_crowding->reset_after_fork();
    const long parent = static_cast<long>(getppid());
    for (TreeState* st = rt.live_trees; st; st = st->next_live) {
        blocking::reset_after_fork(*st);
        st->send_gate.reset_after_fork();
        st->inherited = true;
        st->parent_pid = parent;
        st->worker_ended = true;
        st->worker_ident.store(0);
        st->orphaned.store(false);
        st->stop_claimed = false;
        st->waiting_on = nullptr;
        // Their answers would go to the parent's event loops.
        st->posted.clear();
        st->worker_idle = false;
        // The parent's worker may have been in the middle of a tick: its engine is not
        // ours to tear down (its own locks may be held), so this copy keeps it.
        st->engine.release();
    }
}

namespace {

PyObject* after_fork_in_child(RuntimeData& rt, PyObject* const*) {
    forget_workers_after_fork(rt);
    Py_RETURN_NONE;
}

const pyutil::FunctionSpec kAfterForkInChild = {
    "_after_fork_in_child", nullptr, {}, 0, {}, with_runtime<after_fork_in_child>,
};

}  // namespace

bool watch_forks(RuntimeData& rt) {
    pyutil::Ref module_name = pyutil::Ref::borrow(PyDict_GetItemString(rt.globals.get(), "__name__"));
    if (!module_name) {
        PyErr_SetString(PyExc_RuntimeError, "the module has no __name__");
        return false;
    }
    pyutil::Ref hook = new_engine_function(rt, kAfterForkInChild, nullptr, module_name.get());
    pyutil::Ref os = hook ? pyutil::Ref::steal(PyImport_ImportModule("os")) : pyutil::Ref();
    pyutil::Ref register_at_fork =
        os ? pyutil::Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : pyutil::Ref();
    pyutil::Ref no_args = register_at_fork ? pyutil::Ref::steal(PyTuple_New(0)) : pyutil::Ref();
    pyutil::Ref kwargs =
        no_args ? pyutil::Ref::steal(Py_BuildValue("{s:O}", "after_in_child", hook.get())) : pyutil::Ref();
    return kwargs && pyutil::Ref::steal(PyObject_Call(register_at_fork.get(), no_args.get(), kwargs.get()));
}

}  // namespace kestrun::engine
