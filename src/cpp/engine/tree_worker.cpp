// A tree's worker: builds the tree's own engine, loads the tree, serves its commands
// until the stop marker, and reports a failure through the record.
#include "tree_worker.hpp"

#include <structmember.h>

#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "fast_paths.hpp"
#include "messages.hpp"
#include "name_equality.hpp"
#include "posted_commands.hpp"
#include "pyutil/native_function.hpp"
#include "tree_record.hpp"

namespace kestrun::engine {
namespace {

struct WorkerEntry {
    PyObject_HEAD vectorcallfunc vectorcall;
    RuntimeData* rt;  // owned by `runtime`
    PyObject* runtime;
    PyObject* engine_ref;
    PyObject* trees;
    PyObject* registrations;
    PyObject* cond;
};

// Marks the worker as ended, so that no caller waits for it any more; the lock held.
void mark_ended_locked(TreeState& st, PyObject* why) {
    st.worker_ended = true;
    st.worker_ident.store(0);  // thread ids are reused once a thread has ended
    blocking::leave_crowding(st);  // nobody asks this tree any more: its pair is not busy
    if (why) st.end_message = pyutil::Ref::borrow(why);
    answer_leftovers(st);
    blocking::notify(st, PY_SSIZE_T_MAX);
}

void mark_ended(TreeState& st, PyObject* why) {
    blocking::ConditionLock lock(st);
    mark_ended_locked(st, why);
}

// The worker's engine, where a stop can reach it while the worker serves its tree.
class EngineShown {
public:
    EngineShown(TreeState& st, const pyutil::Ref& engine) : st_(st) { st_.engine = engine; }
    ~EngineShown() {
        const pyutil::Ref gone = st_.engine;  // the worker's own reference outlives this one
        st_.engine.reset();
        st_.loop_interrupted = false;
    }
    EngineShown(const EngineShown&) = delete;
    EngineShown& operator=(const EngineShown&) = delete;

private:
    TreeState& st_;
};

// A registration the tree's engine refuses (a functor that is not callable, a port type
// or descriptor it does not accept: TypeError or ValueError) fails only the trees that use
// its action id, which the engine keeps the error for. Anything else, or an engine that
// cannot keep it, lets the registration's own error end the worker. The error is set.
bool keep_refusal(const CoreEngineByName& engine, PyObject* action_id) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    pyutil::CaughtError refused = pyutil::CaughtError::take();
    if (engine.register_refused_action(action_id, refused.value_or_none())) return true;
    PyErr_Clear();
    refused.raise_again();
    return false;
}

bool register_actions(const CoreEngineByName& engine, PyObject* registrations) {
    // Walked now, entry by entry: an action appended while we walk is still seen.
    pyutil::Ref entries = pyutil::Ref::steal(PyObject_GetIter(registrations));
    if (!entries) return false;
    while (pyutil::Ref entry = pyutil::Ref::steal(PyIter_Next(entries.get()))) {
        pyutil::Ref parts = unpack_exactly(entry.get(), 3);
        if (!parts) return false;
        PyObject* action_id = PyTuple_GET_ITEM(parts.get(), 0);
        if (!engine.register_action_behavior(action_id, PyTuple_GET_ITEM(parts.get(), 1),
                                             PyTuple_GET_ITEM(parts.get(), 2)) &&
            !keep_refusal(engine, action_id))
            return false;
    }
    return !PyErr_Occurred();
}

// What the worker's log lines while it serves `command` are attributed to: the command
// type when it is one of ours, else _process_command (a caller's text is not a name).
PyObject* command_operation(RuntimeData& rt, PyObject* command) {
    const Names& n = rt.names;
    PyObject* type = PyDict_Check(command) ? PyDict_GetItemWithError(command, n.type.get()) : nullptr;
    if (!type && PyErr_Occurred()) PyErr_Clear();
    PyObject* known = type ? known_command(n, type) : nullptr;
    return known ? known : n.m_process_command.get();
}

// Whether the answer to a command served in place is small and holds only what the
// core made (a status, a count, the status map of a tree of at most kKeptNodes nodes,
// some 13 KiB): nothing of a caller's that would end up freed by us, and little memory
// kept a while, even by thousands of idle trees.
constexpr Py_ssize_t kKeptNodes = 32;

bool keep_answer(const Names& n, PyObject* operation, PyObject* triple) {
    if (operation == n.cmd_tick_once.get() || operation == n.cmd_tick_until_success.get() ||
        operation == n.cmd_tick_until_failure.get())
        return true;
    if (operation != n.cmd_get_status.get() || !PyTuple_CheckExact(triple) || PyTuple_GET_SIZE(triple) != 3)
        return false;
    PyObject* status = PyTuple_GET_ITEM(triple, 2);
    PyObject* nodes = PyDict_CheckExact(status) ? PyDict_GetItemWithError(status, n.nodes.get()) : nullptr;
    if (!nodes && PyErr_Occurred()) PyErr_Clear();
    return nodes && PyList_CheckExact(nodes) && PyList_GET_SIZE(nodes) <= kKeptNodes;
}

// Whether `engine_class` is the core's own engine, whose answers hold only objects it
// made (a class put in its place may answer with anything of a caller's).
bool is_core_engine(PyObject* engine_class) {
    pyutil::Ref module = pyutil::Ref::steal(PyObject_GetAttrString(engine_class, "__module__"));
    const bool core = module && PyUnicode_Check(module.get()) &&
                      PyUnicode_CompareWithASCIIString(module.get(), "kestrun._core") == 0 &&
                      PyType_Check(engine_class);
    PyErr_Clear();
    return core;
}

// An equal copy of a str tree id, for the triples the worker makes: a caller changes
// the reference count of its own id object on every call, and a triple holding that
// object would move its cache line between the two threads' CPUs twice a command. Any
// other id (or one the interpreter shares anyway, of one character) is used as it is.
pyutil::Ref private_copy(PyObject* tree_id) {
    if (!PyUnicode_CheckExact(tree_id) || PyUnicode_GET_LENGTH(tree_id) < 2) return pyutil::Ref::borrow(tree_id);
    return pyutil::Ref::steal(
        PyUnicode_FromKindAndData(PyUnicode_KIND(tree_id), PyUnicode_DATA(tree_id), PyUnicode_GET_LENGTH(tree_id)));
}

// Serves one command through the engine's own _process_command (so that an override
// is honoured), or directly once the engine is gone. `operation` is command_operation's
// answer for it; `in_place` tells whether it was served here (no override).
bool serve_command(RuntimeData& rt, const WorkerContext& ctx, PyObject* engine, PyObject* command, PyObject* tree_id,
                   PyObject* result, PyObject* operation, bool& in_place) {
    const pyutil::OperationScope scope(operation);
    // The engine's own _process_command is done in place (after the same argument checks).
    // Whether it is ours is read with the engine borrowed (no code runs meanwhile): the
    // engine's reference count is its callers' to change, not also ours on every command.
    {
        const pyutil::BorrowedWeakTarget owner(ctx.engine_ref);
        if (!owner.ok()) return false;
        in_place = owner.get() == Py_None || is_own(rt, owner.get(), OwnMethod::process_command);
    }
    if (!in_place) {
        pyutil::Ref owner = pyutil::weak_target(ctx.engine_ref);  // the engine just seen: no code ran since
        return owner &&
               pyutil::call_method(owner.get(), rt.names.m_process_command.get(), engine, command, tree_id, result);
    }
    PyObject* known = operation == rt.names.m_process_command.get() ? nullptr : operation;
    return check_arg(command, "command", Kind::dict) && check_arg(result, "result", Kind::list) &&
           process_command(rt, engine, command, tree_id, result, known);
}

// Serves the first posted command into a result list of its own (the result slot may
// hold a blocking caller's answer not yet taken), then hands its answer to its `done`.
// The cause a blocking caller's answer may be waiting with is kept aside meanwhile.
bool serve_posted(RuntimeData& rt, const WorkerContext& ctx, TreeState& st, PyObject* engine, PyObject* tree_id) {
    const PostedCommand job = std::move(st.posted.front());
    st.posted.pop_front();
    pyutil::Ref result = pyutil::Ref::steal(PyList_New(1));
    if (!result) return false;
    PyList_SET_ITEM(result.get(), 0, Py_NewRef(Py_None));
    if (st.stops_pending > 0) interrupt_loop(rt, st, job.command.get());
    pyutil::Ref kept_cause_of = std::move(st.cause_of), kept_cause = std::move(st.cause);
    bool in_place = false;
    const bool served = serve_command(rt, ctx, engine, job.command.get(), tree_id, result.get(),
                                      command_operation(rt, job.command.get()), in_place);
    pyutil::Ref triple = pyutil::Ref::borrow(PyList_GET_ITEM(result.get(), 0));
    pyutil::Ref cause = st.cause_of.get() == triple.get() ? st.cause : pyutil::Ref();
    st.cause_of = std::move(kept_cause_of);
    st.cause = std::move(kept_cause);
    if (!served) return false;
    pyutil::Ref parts = unpack_exactly(triple.get(), 3);
    if (!parts) return false;
    pyutil::Ref value = pyutil::Ref::borrow(PyTuple_GET_ITEM(parts.get(), 2));
    const int is_error = equals_name(PyTuple_GET_ITEM(parts.get(), 0), rt.names.error.get());
    if (is_error < 0) return false;
    // A stop ended the tick loop this command was in: say so, as a blocking caller hears it.
    if (is_error && st.loop_interrupted && cause && is_tree_interrupted(cause.get())) {
        value = compose(Msg::stopped_in_loop, {tree_id});
        if (!value) return false;
    }
    call_done(job.done.get(), is_error ? rt.names.error.get() : rt.names.value.get(), value.get(), cause.get());
    return true;
}

// Builds the tree, then serves commands until the stop marker. False with an error set
// when anything fails; served_cond is the tree's condition once the record was found.
bool build_and_serve(RuntimeData& rt, const WorkerContext& ctx, PyObject* tree_id, PyObject* xml_text,
                     pyutil::Ref& served_cond) {
    PyObject* trees = ctx.trees;
    PyObject* registrations = ctx.registrations;
    // A creation that failed after our thread began asks us to end without a word.
    TreeState* own = ctx.cond ? &tree_state(ctx.cond) : nullptr;
    auto undone = [own] { return own && own->stop_requested.load(); };
    if (undone()) return true;
    pyutil::Ref engine_class = global(rt, rt.names.SequentialEngine.get());
    if (!engine_class) return false;
    pyutil::Ref owner = ctx.engine_ref ? pyutil::weak_target(ctx.engine_ref) : pyutil::Ref();
    if (ctx.engine_ref && !owner) return false;
    pyutil::Ref engine_obj = new_core_engine(rt, engine_class.get(), owner.get());
    if (!engine_obj) return false;
    const CoreEngineByName engine(engine_obj.get(), rt.core);
    if (owner && owner.get() != Py_None && !engine.watch_as(owner.get(), tree_id)) return false;
    if (!register_actions(engine, registrations) || !apply_substitution_rules(rt, engine_obj.get(), owner.get()) ||
        !engine.create_tree_from_text(xml_text))
        return false;
    owner = pyutil::Ref();  // the tree must not keep its engine alive

    TreeRecord rec;
    if (!read_record(rt, trees, tree_id, rec)) {
        if (!undone()) return false;
        PyErr_Clear();
        return true;
    }
    // The id may have been made again for another tree, which has a worker of its own.
    if (own && rec.state != own) return true;
    served_cond = rec.cond;
    TreeState& st = *rec.state;
    st.worker_ident.store(PyThread_get_thread_ident());
    const ServingHere serving(rt, st);
    const EngineShown shown(st, engine_obj);
    // The lock is let go only inside the wait: the wait after a notify hands the lock,
    // and the GIL when it can, straight to the caller it lets go.
    blocking::ConditionLock lock(st);
    // The last small answer the core made (keep_answer; never one of an engine class put
    // in the core's place), kept until the next command comes: its caller has let it go
    // by then, so it is freed here, on the thread that made it, just before the next
    // answer is made. The memory it returns to the interpreter's allocator and free lists
    // then stays with this thread's CPU instead of moving to the caller's and back on
    // every command.
    pyutil::Ref last_answer;
    const bool answers_made_by_core = is_core_engine(engine_class.get());
    const pyutil::Ref served_id = private_copy(tree_id);
    if (!served_id) return false;
    for (;;) {
        pyutil::Ref command;
        for (;;) {
            command = slot_get(rec.command.get());
            if (!command) return false;
            // Once a stop has begun, posted commands wait for its marker, which refuses
            // them as it refuses blocking callers that have not handed theirs over.
            const bool stop_begun = st.stopping || st.stops_pending > 0;
            if (command.get() != Py_None || st.stop_requested.load() || (!st.posted.empty() && !stop_begun)) break;
            st.worker_idle = true;  // a poster wakes us from now on
            // A stop that gives up again does not say so: look at the posted ones again soon.
            blocking::wait(st, st.posted.empty() ? -1 : 0.01, blocking::OnSignal::ignore, blocking::WaitRole::serving);
            st.worker_idle = false;
        }
        if (command.get() == Py_False || st.stop_requested.load()) return true;  // the marker stays in its slot
        if (command.get() == Py_None) {
            // A blocking caller's command goes first; an awaited one when none waits.
            last_answer.reset();
            if (!serve_posted(rt, ctx, st, engine_obj.get(), served_id.get())) return false;
            if (st.inherited) return true;
            continue;
        }
        last_answer.reset();
        // A stop that began before this loop could not reach it: it ends after its
        // first tick.
        if (st.stops_pending > 0) interrupt_loop(rt, st, command.get());
        PyObject* operation = command_operation(rt, command.get());
        bool in_place = false;
        if (!serve_command(rt, ctx, engine_obj.get(), command.get(), served_id.get(), rec.result.get(), operation,
                           in_place))
            return false;
        if (in_place && answers_made_by_core) {
            last_answer = slot_get(rec.result.get());
            if (!last_answer) return false;
            if (!keep_answer(rt.names, operation, last_answer.get())) last_answer.reset();
        }
        if (!slot_set(rec.command.get(), Py_None)) return false;
        blocking::notify(st, 1);
        // A tick that forked: in the child this thread has no tree of its own to serve.
        if (st.inherited) return true;
    }
}

// The worker's failure report: logged, then left in the result slot for the caller.
// Returns the message (null if the report itself failed, with that error set).
pyutil::Ref report_failure(RuntimeData& rt, PyObject* trees, PyObject* tree_id, const pyutil::CaughtError& error) {
    pyutil::Ref message = compose(Msg::worker_failed, {tree_id, error.value_or_none()});
    if (!message || !log(rt, Level::error, message.get())) return {};
    TreeRecord rec;
    if (!read_record(rt, trees, tree_id, rec)) return {};
    pyutil::Ref triple = pyutil::Ref::steal(PyTuple_Pack(3, rt.names.error.get(), tree_id, message.get()));
    if (!triple) return {};
    blocking::ConditionLock lock(*rec.state);
    if (!slot_set(rec.result.get(), triple.get())) return {};
    keep_cause(*rec.state, triple.get(), error);
    mark_ended_locked(*rec.state, message.get());
    return message;
}

PyObject* entry_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<WorkerEntry*>(callable);
    if (PyVectorcall_NARGS(nargsf) != 2 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        return raise(PyExc_TypeError, Msg::worker_arguments);
    }
    const WorkerContext ctx{self->engine_ref, self->trees, self->registrations, self->cond};
    return run_tree(*self->rt, ctx, args[0], args[1]);
}

int entry_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<WorkerEntry*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->runtime);
    Py_VISIT(self->engine_ref);
    Py_VISIT(self->trees);
    Py_VISIT(self->registrations);
    Py_VISIT(self->cond);
    return 0;
}

int entry_clear(PyObject* obj) {
    auto* self = reinterpret_cast<WorkerEntry*>(obj);
    Py_CLEAR(self->runtime);
    Py_CLEAR(self->engine_ref);
    Py_CLEAR(self->trees);
    Py_CLEAR(self->registrations);
    Py_CLEAR(self->cond);
    return 0;
}

void entry_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    entry_clear(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* entry_repr(PyObject* obj) { return PyUnicode_FromFormat("<tree worker ThreadEngine._run_tree at %p>", obj); }

// threading names a thread after its target: "Thread-N (_run_tree)".
PyObject* entry_name(PyObject*, void*) { return PyUnicode_FromString("_run_tree"); }

PyGetSetDef entry_getset[] = {
    {"__name__", entry_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef entry_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(WorkerEntry, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(entry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(entry_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
    {Py_tp_members, entry_members},
    {Py_tp_getset, entry_getset},
    {0, nullptr},
};

PyType_Spec entry_spec = {
    "kestrun.engine.thread_engine.TreeWorker",
    sizeof(WorkerEntry),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    entry_slots,
};

}  // namespace

PyObject* make_worker_entry_type() { return PyType_FromSpec(&entry_spec); }

pyutil::Ref new_worker_entry(RuntimeData& rt, PyObject* runtime, PyObject* engine, PyObject* trees,
                             PyObject* registrations, PyObject* cond) {
    pyutil::Ref engine_ref = pyutil::Ref::steal(PyWeakref_NewRef(engine, nullptr));
    if (!engine_ref) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(rt.worker_entry_type.get());
    pyutil::Ref obj = pyutil::Ref::steal(type->tp_alloc(type, 0));
    if (!obj) return {};
    auto* self = reinterpret_cast<WorkerEntry*>(obj.get());
    self->vectorcall = entry_vectorcall;
    self->rt = &rt;
    self->runtime = Py_NewRef(runtime);
    self->engine_ref = engine_ref.release();
    self->trees = Py_NewRef(trees);
    self->registrations = Py_NewRef(registrations);
    self->cond = Py_NewRef(cond);
    return obj;
}

PyObject* run_tree(RuntimeData& rt, const WorkerContext& ctx, PyObject* tree_id, PyObject* xml_text) {
    if (!check_arg(tree_id, "tree_id", Kind::str) || !check_arg(xml_text, "xml_text", Kind::str)) return nullptr;
    const pyutil::OperationScope operation(rt.names.m_run_tree.get());
    PyObject* trees = ctx.trees;
    PyObject* cond = ctx.cond;
    if (cond) tree_state(cond).worker_ident.store(PyThread_get_thread_ident());
    pyutil::Ref served_cond = pyutil::Ref::borrow(cond);
    if (build_and_serve(rt, ctx, tree_id, xml_text, served_cond)) {
        if (served_cond) mark_ended(tree_state(served_cond.get()), nullptr);
        Py_RETURN_NONE;
    }
    pyutil::CaughtError error = pyutil::CaughtError::take();
    if (cond && tree_state(cond).stop_requested.load()) {
        // Told to end (its creation was undone, or teardown ran on this very worker):
        // nobody is left to hear about a failure.
        mark_ended(tree_state(cond), nullptr);
        Py_RETURN_NONE;
    }
    if (PyErr_GivenExceptionMatches(error.type.get(), PyExc_Exception)) {
        if (report_failure(rt, trees, tree_id, error)) Py_RETURN_NONE;
        // The report failed: its own error ends the thread, after we let callers go.
        error = pyutil::CaughtError::take();
    }
    // Nothing will answer from here on; say why to whoever asks next, then let the
    // error end the thread.
    if (served_cond) {
        pyutil::Ref why = compose(Msg::worker_failed, {tree_id, error.value_or_none()});
        if (!why) PyErr_Clear();
        mark_ended(tree_state(served_cond.get()), why.get());
    }
    error.raise_again();
    return nullptr;
}

PyObject* m_run_tree(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "xml_text", Kind::str)) return nullptr;
    pyutil::Ref trees = trees_of(rt, a[0]);
    pyutil::Ref registrations =
        trees ? pyutil::Ref::steal(PyObject_GetAttr(a[0], rt.names.action_registrations.get())) : pyutil::Ref();
    pyutil::Ref engine_ref = registrations ? pyutil::Ref::steal(PyWeakref_NewRef(a[0], nullptr)) : pyutil::Ref();
    if (!engine_ref) return nullptr;
    const WorkerContext ctx{engine_ref.get(), trees.get(), registrations.get(), nullptr};
    return run_tree(rt, ctx, a[1], a[2]);
}

}  // namespace kestrun::engine
