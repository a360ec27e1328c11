// What the demonstration's action nodes need of the agent framework (agno): a model
// handle, an agent over it, a streaming run, and a chunk's text.
#pragma once
#include "pyutil/python_call.hpp"

namespace kestrun::demo::agent {

struct Names {
    pyutil::Ref Agent, Ollama;  // the classes, as the module binds them
    pyutil::Ref id, model, description, markdown, run, stream, content;
    pyutil::Ref kw_model_handle;  // ("id",)
    pyutil::Ref kw_agent;         // ("model", "description", "markdown")
    pyutil::Ref kw_run;           // ("stream",)

    bool init() {
        using pyutil::intern;
        using pyutil::keyword_names;
        return intern(Agent, "Agent") && intern(Ollama, "Ollama") && intern(id, "id") && intern(model, "model") &&
               intern(description, "description") && intern(markdown, "markdown") && intern(run, "run") &&
               intern(stream, "stream") && intern(content, "content") && keyword_names(kw_model_handle, id) &&
               keyword_names(kw_agent, model, description, markdown) && keyword_names(kw_run, stream);
    }
};

// Ollama(id=model_id): a model handle.
inline pyutil::Ref make_ollama(PyObject* ollama_class, PyObject* model_id, const Names& n) {
    PyObject* argv[] = {nullptr, model_id};
    return pyutil::Ref::steal(
        PyObject_Vectorcall(ollama_class, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_model_handle.get()));
}

// Agent(model=model, description=description, markdown=True).
inline pyutil::Ref make_agent(PyObject* agent_class, PyObject* model, PyObject* description, const Names& n) {
    PyObject* argv[] = {nullptr, model, description, Py_True};
    return pyutil::Ref::steal(
        PyObject_Vectorcall(agent_class, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_agent.get()));
}

// agent.run(user_input, stream=True): the response stream, not yet read.
inline pyutil::Ref run_streaming(PyObject* agent, PyObject* user_input, const Names& n) {
    PyObject* argv[] = {agent, user_input, Py_True};
    return pyutil::Ref::steal(
        PyObject_VectorcallMethod(n.run.get(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_run.get()));
}

// chunk.content: the next piece of the answer.
inline pyutil::Ref content_of(PyObject* chunk, const Names& n) {
    return pyutil::Ref::steal(PyObject_GetAttr(chunk, n.content.get()));
}

}  // namespace kestrun::demo::agent
