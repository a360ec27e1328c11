#include "pyutil/native_function.hpp"

#include "pyutil/py_ref.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <structmember.h>

namespace kestrun::pyutil {
namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    void* context;  // owned by `owner`
    PyObject* owner;
    PyObject* globals;
    PyObject* params;  // tuple of interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;
    PyObject* module;
    PyObject* dict;
};

thread_local PyObject* innermost_operation = nullptr;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

std::string plural(Py_ssize_t n, const char* word) { return std::string(word) + (n == 1 ? "" : "s"); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how Python lists missing arguments.
Ref join_names(const std::vector<PyObject*>& names) {
    Ref out = Ref::steal(PyUnicode_FromString(""));
    for (size_t i = 0; out && i < names.size(); ++i) {
        const char* sep = i == 0 ? "" : (names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", "));
        out = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", out.get(), sep, names[i]));
    }
    return out;
}

PyObject* too_many_positional(FunctionObject* f, Py_ssize_t given) {
    const FunctionSpec& s = *f->spec;
    const int required = s.nparams - s.ndefaults;
    const int positional = s.nparams - s.nkwonly;
    if (positional == required) {
        PyErr_Format(PyExc_TypeError, "%U() takes %d positional %s but %zd %s given", f->qualname, positional,
                     plural(positional, "argument").c_str(), given, given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes from %d to %d positional arguments but %zd %s given", f->qualname,
                     required, positional, given, given == 1 ? "was" : "were");
    }
    return nullptr;
}

int param_index(FunctionObject* f, PyObject* keyword) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(f->params, i) == keyword) return static_cast<int>(i);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), keyword) == 0) return static_cast<int>(i);
    return -1;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(callable);
    const FunctionSpec& s = *f->spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound[kMaxParams] = {};
    const int positional = s.nparams - s.nkwonly;
    for (Py_ssize_t i = 0; i < nargs && i < positional; ++i) bound[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const int index = param_index(f, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, keyword);
            return nullptr;
        }
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, keyword);
            return nullptr;
        }
        bound[index] = args[nargs + k];
    }
    // Python reports keyword mistakes before a surplus of positional arguments.
    if (nargs > positional) return too_many_positional(f, nargs);
    std::vector<PyObject*> missing;
    for (int i = 0; i < s.nparams; ++i) {
        if (bound[i]) continue;
        if (i >= s.nparams - s.ndefaults) bound[i] = Py_None;
        else missing.push_back(PyTuple_GET_ITEM(f->params, i));
    }
    if (!missing.empty()) {
        Ref listed = join_names(missing);
        if (!listed) return nullptr;
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional %s: %U", f->qualname, missing.size(),
                     plural(static_cast<Py_ssize_t>(missing.size()), "argument").c_str(), listed.get());
        return nullptr;
    }
    const OperationScope operation(f->name);  // the function holds its name for the call
    return s.impl(f->context, bound);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// inspect.signature() honours __signature__; it is built from the live annotations.
PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = parameter ? Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature")) : Ref();
    Ref kind = signature ? Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD")) : Ref();
    Ref keyword_only = kind ? Ref::steal(PyObject_GetAttrString(parameter.get(), "KEYWORD_ONLY")) : Ref();
    Ref empty = keyword_only ? Ref::steal(PyObject_GetAttrString(parameter.get(), "empty")) : Ref();
    Ref list = empty ? Ref::steal(PyList_New(0)) : Ref();
    if (!list) return nullptr;
    const FunctionSpec& s = *f->spec;
    PyObject* annotations = f->annotations && PyDict_Check(f->annotations) ? f->annotations : nullptr;
    for (int i = 0; i < s.nparams; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->params, i);
        PyObject* annotation = annotations ? PyDict_GetItemWithError(annotations, name) : nullptr;
        if (!annotation && PyErr_Occurred()) return nullptr;
        Ref kwargs =
            Ref::steal(Py_BuildValue("{s:O,s:O}", "default", i >= s.nparams - s.ndefaults ? Py_None : empty.get(),
                                     "annotation", annotation ? annotation : empty.get()));
        if (!kwargs) return nullptr;
        Ref posargs = Ref::steal(PyTuple_Pack(2, name, i < s.nparams - s.nkwonly ? kind.get() : keyword_only.get()));
        Ref param = posargs ? Ref::steal(PyObject_Call(parameter.get(), posargs.get(), kwargs.get())) : Ref();
        if (!param || PyList_Append(list.get(), param.get()) < 0) return nullptr;
    }
    PyObject* returns = annotations ? PyDict_GetItemString(annotations, "return") : nullptr;
    Ref empty_return = Ref::steal(PyObject_GetAttrString(signature.get(), "empty"));
    if (!empty_return) return nullptr;
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "return_annotation", returns ? returns : empty_return.get()));
    Ref posargs = kwargs ? Ref::steal(PyTuple_Pack(1, list.get())) : Ref();
    return posargs ? PyObject_Call(signature.get(), posargs.get(), kwargs.get()) : nullptr;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    const FunctionSpec& s = *f->spec;
    if (s.nkwonly == 0) Py_RETURN_NONE;
    Ref defaults = Ref::steal(PyDict_New());
    if (!defaults) return nullptr;
    for (int i = s.nparams - s.nkwonly; i < s.nparams; ++i) {
        if (PyDict_SetItem(defaults.get(), PyTuple_GET_ITEM(f->params, i), Py_None) < 0) return nullptr;
    }
    return defaults.release();
}

// __name__ and __qualname__ stay strings, as on a Python function.
template <PyObject* FunctionObject::*Field>
PyObject* get_text(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->*Field);
}

template <PyObject* FunctionObject::*Field>
int set_text(PyObject* self, PyObject* value, void* closure) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
        return -1;
    }
    Py_SETREF(as_function(self)->*Field, Py_NewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// The namespace our names are looked up in, as typing.get_type_hints expects.
PyObject* get_globals(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->globals) Py_RETURN_NONE;
    return Py_NewRef(f->globals);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->owner);
    Py_VISIT(f->globals);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->module);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->module);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->params);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_text<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_text<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "kestrun.engine.thread_engine.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

PyObject* current_operation() noexcept { return innermost_operation; }

OperationScope::OperationScope(PyObject* name) noexcept : outer_(innermost_operation) { innermost_operation = name; }

OperationScope::~OperationScope() { innermost_operation = outer_; }

PyObject* make_function_type() { return PyType_FromSpec(&function_spec); }

PyObject* new_function(const FunctionHome& home, const FunctionSpec& spec, const char* qualname_prefix,
                       PyObject* module_name) {
    auto* type = reinterpret_cast<PyTypeObject*>(home.type);
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    FunctionObject* f = as_function(self.get());
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->context = home.context;
    f->owner = Py_NewRef(home.owner);
    f->globals = Py_XNewRef(home.globals);
    f->module = Py_NewRef(module_name);
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname =
        qualname_prefix ? PyUnicode_FromFormat("%s.%s", qualname_prefix, spec.name) : PyUnicode_FromString(spec.name);
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    f->params = PyTuple_New(spec.nparams);
    f->annotations = PyDict_New();
    if (!f->name || !f->qualname || !f->doc || !f->params || !f->annotations) return nullptr;
    for (int i = 0; i < spec.nparams; ++i) {
        PyObject* param = PyUnicode_InternFromString(spec.params[i]);
        if (!param) return nullptr;
        PyTuple_SET_ITEM(f->params, i, param);
    }
    for (int i = 0; i < spec.nannotations; ++i) {
        Ref text = Ref::steal(PyUnicode_FromString(spec.annotations[i].text));
        if (!text || PyDict_SetItemString(f->annotations, spec.annotations[i].param, text.get()) < 0) return nullptr;
    }
    // Keyword-only parameters' defaults are no part of __defaults__, as in Python.
    if (const int positional_defaults = spec.ndefaults - spec.nkwonly; positional_defaults > 0) {
        f->defaults = PyTuple_New(positional_defaults);
        if (!f->defaults) return nullptr;
        for (int i = 0; i < positional_defaults; ++i) PyTuple_SET_ITEM(f->defaults, i, Py_NewRef(Py_None));
    } else {
        f->defaults = Py_NewRef(Py_None);
    }
    return self.release();
}

}  // namespace kestrun::pyutil
