// Function objects written in C++ that look to Python like functions written in Python
// (name, qualified name, docstring, string annotations, defaults, a working
// inspect.signature, binding as methods, arguments by position or by name). Built-in
// functions can't carry annotations, hence a type of our own.
#pragma once
#include <Python.h>

#include <initializer_list>

namespace kestrun::pyutil {

// context: what the function's owner lends it (see FunctionHome); args holds one
// borrowed reference per declared parameter, defaults filled in.
using FunctionImpl = PyObject* (*)(void* context, PyObject* const* args);

constexpr int kMaxParams = 6;

struct Annotation {
    const char* param;  // "return" for the result
    const char* text;
};

// A function's definition. The counts of parameters and annotations are taken from the
// lists given, so a table of specs states each list once.
struct FunctionSpec {
    const char* name;
    const char* doc;  // null: no docstring
    const char* params[kMaxParams] = {};
    int nparams = 0;
    int ndefaults;  // how many trailing parameters default to None
    int nkwonly = 0;  // how many of those are keyword-only (the last ones)
    Annotation annotations[kMaxParams + 1] = {};
    int nannotations = 0;
    FunctionImpl impl;

    constexpr FunctionSpec(const char* name_, const char* doc_, std::initializer_list<const char*> params_,
                           int ndefaults_, std::initializer_list<Annotation> annotations_, FunctionImpl impl_)
        : name(name_), doc(doc_), ndefaults(ndefaults_), impl(impl_) {
        for (const char* param : params_) params[nparams++] = param;
        for (const Annotation& annotation : annotations_) annotations[nannotations++] = annotation;
    }
    // The same, with the last `nkwonly_` parameters (all defaulting to None) keyword-only.
    constexpr FunctionSpec(const char* name_, const char* doc_, std::initializer_list<const char*> params_,
                           int ndefaults_, std::initializer_list<Annotation> annotations_, FunctionImpl impl_,
                           int nkwonly_)
        : FunctionSpec(name_, doc_, params_, ndefaults_, annotations_, impl_) {
        nkwonly = nkwonly_;
    }
};

// Where a function lives: its type (from make_function_type), the object that owns
// `context` (held by the function for its whole life, so the context outlives every
// call), and the namespace its annotations are resolved in (its __globals__). Borrowed.
struct FunctionHome {
    PyObject* type;
    PyObject* owner;
    void* context;
    PyObject* globals;
};

PyObject* make_function_type();

// A new function object for `spec` (which must outlive it). qualname_prefix: null, or
// the class name a method is defined in.
PyObject* new_function(const FunctionHome& home, const FunctionSpec& spec, const char* qualname_prefix,
                       PyObject* module_name);

// The operation this thread is in: the innermost function of ours being called, or what
// an OperationScope named (borrowed; null outside any). Log lines are attributed to it.
PyObject* current_operation() noexcept;

// Names the operation of this thread for the scope's life; scopes nest. `name` must
// outlive the scope.
class OperationScope {
public:
    explicit OperationScope(PyObject* name) noexcept;
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    PyObject* outer_;
};

}  // namespace kestrun::pyutil
